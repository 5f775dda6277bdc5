// System interface primitives, run against a temporary directory. Failures
// are caught by a bytecode handler around the call, so the exception and its
// message can be inspected in-process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "gc/globroots.h"
#include "interp/signals.h"
#include "interp_harness.h"
#include "prims/sys.h"
#include "test_support.h"
#include "vesk/alloc.h"
#include "vesk/custom.h"
#include "vesk/io.h"
#include "vesk/misc.h"
#include "vesk/startup.h"

extern "C" {
// These primitives are called straight from C++ with heap values as arguments. C linkage carries
// no parameter types, so the linker would not notice a prototype here that disagrees with its
// definition; the two have to be changed together.
value vesk_sys_open(value path, value flags, value perm);
value vesk_sys_close(value fd);
value vesk_sys_file_exists(value path);
value vesk_sys_is_directory(value path);
value vesk_sys_remove(value path);
value vesk_sys_rename(value old_path, value new_path);
value vesk_sys_chdir(value path);
value vesk_sys_mkdir(value path, value perm);
value vesk_sys_rmdir(value path);
value vesk_sys_getcwd(value unit);
value vesk_sys_read_directory(value path);
value vesk_sys_getenv(value name);
value vesk_sys_unsafe_getenv(value name);
value vesk_sys_system_command(value cmd);
value vesk_sys_argv(value unit);
value vesk_sys_get_argv(value unit);
value vesk_sys_modify_argv(value new_argv);
value vesk_sys_time(value unit);
value vesk_sys_time_include_children(value include_children);
value vesk_sys_random_seed(value unit);
value vesk_sys_isatty(value chan);
value vesk_terminfo_rows(value chan);
value vesk_sys_const_big_endian(value unit);
value vesk_sys_const_word_size(value unit);
value vesk_sys_const_int_size(value unit);
value vesk_sys_const_max_wosize(value unit);
value vesk_sys_const_ostype_unix(value unit);
value vesk_sys_const_ostype_win32(value unit);
value vesk_sys_const_ostype_cygwin(value unit);
value vesk_sys_const_backend_type(value unit);
value vesk_sys_const_naked_pointers_checked(value unit);
value vesk_sys_get_config(value unit);
value vesk_runtime_variant(value unit);
}

using lorv_test::GlobalData;
using lorv_test::Program;
using lorv_test::TempDir;

namespace {

// Positions of the builtin exceptions in the global data.
constexpr int SYS_ERROR = 1;
constexpr int INVALID_ARGUMENT = 3;
constexpr int NOT_FOUND = 6;
constexpr int SYS_BLOCKED_IO = 9;

// Copies by length rather than up to a terminator, so a NUL byte inside the string reaches the
// primitive. The tests on names with an embedded NUL depend on this.
value lorv_string(const std::string &s) { return vesk_alloc_initialized_string(mlsize_t(s.size()), s.data()); }

// The counterpart of lorv_string: it takes the length from the heap string, so messages that quote
// a name with a NUL byte are compared in full.
std::string string_of(value s) { return std::string(VESK_STRING_VAL(s), vesk_string_length(s)); }

// The language's list of open-flag constructors. Builds nothing outside the
// heap, so that it may run where a raise can jump over it.
value flag_list(const int *flags, size_t count)
{
  value list = VESK_INT(0);
  // Runs backwards because each new cell goes in front of the list made so far. For {WRONLY,
  // CREAT} the cell for CREAT is made first and points to the empty list, then the cell for WRONLY
  // points to it.
  for (size_t i = count; i > 0; i--) {
    value cell = vesk_alloc_small(2, 0);
    VESK_FIELD(cell, 0) = VESK_INT(flags[i - 1]);
    VESK_FIELD(cell, 1) = list;
    list = cell;
  }
  return list;
}
value flag_list(std::initializer_list<int> flags) { return flag_list(flags.begin(), flags.size()); }
// For flags that come from a test table. The vector belongs to the caller, so this overload suits
// calls made outside run_guarded, while the initializer list one is used inside guarded bodies.
value flag_list(const std::vector<int> &flags) { return flag_list(flags.data(), flags.size()); }
// The order is part of the interface: an enumerator's number is what flag_list stores and the
// primitive receives. RDONLY is 0 and NONBLOCK is 8, so 9 is the first number outside the range.
enum OpenFlag { RDONLY, WRONLY, APPEND, CREAT, TRUNC, EXCL, BINARY, TEXT, NONBLOCK };

// The call under test: a plain function of values prepared beforehand, so
// that no frame a raise jumps over holds anything to destroy.
using body_fn = value (*)(value *args);
// The bytecode can only pass plain values to a primitive, so the C++ function to call and its
// arguments travel through these globals. They hold one call at a time, which means that
// run_guarded must not be nested.
body_fn guarded_body;
value guarded_args[3];
bool guarded_raised;

// Ignores its own argument, the 0 loaded by the program only because EXT_CALL1 needs one, and
// takes the real arguments from guarded_args.
value prim_run(value) { return guarded_body(guarded_args); }
// Reached only through the handler label, with the exception as its argument. Handing the
// exception back makes it the result of the program, so run_guarded gets it from the same place as
// a normal result.
value prim_caught(value exn)
{
  guarded_raised = true;
  return exn;
}

// The flag is needed because the value alone does not tell the two endings apart: an exception is
// an ordinary value too.
struct Outcome {
  bool raised;
  value v;  // the result, or the exception
};

// Runs body under a bytecode handler. If body returns, the program pops the handler and halts with
// the result. If body raises, control jumps to h, where test_caught sets guarded_raised and passes
// the exception on. Both paths end in HALT, so p.run() returns normally either way.
Outcome run_guarded(body_fn body, value a = VESK_UNIT, value b = VESK_UNIT, value c = VESK_UNIT)
{
  static const lorv_test::primitive_map prims = {{"test_run", reinterpret_cast<void *>(prim_run)},
                                                 {"test_caught", reinterpret_cast<void *>(prim_caught)}};
  Program p("PUSH_HANDLER h\nLOAD_INT 0\nEXT_CALL1 test_run\nPOP_HANDLER\nHALT\nh: EXT_CALL1 test_caught\nHALT",
            prims);
  guarded_body = body;
  guarded_args[0] = a, guarded_args[1] = b, guarded_args[2] = c;
  // Has to be cleared before each run, since prim_caught only ever sets it; otherwise a test that
  // makes several calls would see the raise of an earlier one.
  guarded_raised = false;
  value r = p.run();
  return {guarded_raised, r};
}

class SysTest : public ::testing::Test {
 protected:
  // Expects a block with the exception's identity in field 0 and the message in field 1. The
  // assertions go from the outside in, so that no field is read from a value that is not a block.
  // A failed assertion leaves only this helper, and the calling test goes on.
  void expect_sys_error(const Outcome &o, const std::string &message)
  {
    ASSERT_TRUE(o.raised) << "no exception";
    ASSERT_TRUE(VESK_IS_BLOCK(o.v));
    ASSERT_EQ(VESK_FIELD(o.v, 0), globals.exception(SYS_ERROR)) << "not Sys_error";
    EXPECT_EQ(string_of(VESK_FIELD(o.v, 1)), message);
  }
  // An exception without an argument is the entry of the global data itself, not a block wrapped
  // around it, so the value is compared directly.
  void expect_constant_exception(const Outcome &o, int position)
  {
    ASSERT_TRUE(o.raised) << "no exception";
    EXPECT_EQ(o.v, globals.exception(position));
  }
  std::string path(const std::string &name) const { return dir.file(name); }
  // Asks the system directly instead of vesk_sys_file_exists, so the outcome of one primitive is
  // not judged by another. A stat that fails for whatever reason counts as absent.
  bool exists(const std::string &name) const
  {
    struct stat st;
    return stat(path(name).c_str(), &st) == 0;
  }

  GlobalData globals;
  TempDir dir;
};

// Restores the working directory at the end of the scope.
class CwdGuard {
 public:
  // Keeps a descriptor rather than a path, so returning needs no name lookup. It must be
  // constructed before the test changes directory. O_CLOEXEC keeps the descriptor out of the
  // commands that some tests run.
  CwdGuard() : fd_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  // As a local of the test body, the guard is destroyed before the fixture's members, so the
  // process has left the temporary directory by the time dir goes away. ADD_FAILURE is used
  // because the ASSERT macros return from the function, which GoogleTest does not support in a
  // destructor.
  ~CwdGuard()
  {
    if (fchdir(fd_) != 0) ADD_FAILURE() << "cannot restore the working directory";
    close(fd_);
  }

 private:
  int fd_;
};

std::string noent_text() { return strerror(ENOENT); }

// A fixture of one regular file "file" and one directory "dir" holding "inner".
class SysPathTest : public SysTest {
 protected:
  void SetUp() override
  {
    dir.write("file", "contents");
    // Must come before the write of "dir/inner", which needs its parent directory.
    ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
    dir.write("dir/inner", "");
  }
};

// One failing call and what it must leave behind. GoogleTest builds a new fixture for every row,
// so rows are independent and a name such as "missing" can be used again.
struct PathErrorCase {
  const char *name;
  body_fn call;         // on args[0] = the path, args[1] = a second path or flag list
  const char *path;     // relative to the fixture; may hold a NUL byte as "\\0"
  const char *second;   // for rename; null otherwise
  int err;              // the expected errno text
  bool prefixed;        // whether the message starts with the path
  const char *intact;   // a name the failed call must leave in place, or null
  const char *absent;   // a name the failed call must not create, or null
};

// Table entries are C strings and would end at a real NUL, so the NUL is spelled as a backslash
// and a zero. The entry for "file\\0x" becomes six characters: f, i, l, e, NUL, x. A backslash
// before anything else is kept.
std::string unescape_nul(const char *s)
{
  std::string out;
  for (; *s != '\0'; s++) {
    // Looking at s[1] stays within the string: s[0] is not the terminator here, so s[1] is at
    // worst the terminator itself.
    if (s[0] == '\\' && s[1] == '0') {
      out.push_back('\0');
      // Steps onto the '0'; the loop's own increment then moves past it.
      s++;
    } else {
      out.push_back(*s);
    }
  }
  return out;
}

// The adapters below give primitives of differing arity the one signature that run_guarded takes.
// The permission is 0 here because it matters only when a file is created.
value call_open_rdonly(value *a) { return vesk_sys_open(a[0], flag_list({RDONLY}), VESK_INT(0)); }
// EXCL turns an existing file into an EEXIST error; with CREAT alone the call would open that
// file, as the CreateExistingKeepsIt row shows.
value call_open_create_excl(value *a) { return vesk_sys_open(a[0], flag_list({WRONLY, CREAT, EXCL}), VESK_INT(0600)); }
value call_is_directory(value *a) { return vesk_sys_is_directory(a[0]); }
value call_remove(value *a) { return vesk_sys_remove(a[0]); }
value call_chdir(value *a) { return vesk_sys_chdir(a[0]); }
value call_mkdir(value *a) { return vesk_sys_mkdir(a[0], VESK_INT(0700)); }
value call_rmdir(value *a) { return vesk_sys_rmdir(a[0]); }
value call_read_directory(value *a) { return vesk_sys_read_directory(a[0]); }
value call_rename(value *a) { return vesk_sys_rename(a[0], a[1]); }

class SysPathErrors : public SysPathTest, public ::testing::WithParamInterface<PathErrorCase> {};

TEST_P(SysPathErrors, RaiseSysErrorWithTheSystemText)
{
  const PathErrorCase &c = GetParam();
  // Some rows call chdir. Should one of them succeed against expectation, the guard still brings
  // the process back before later tests run.
  CwdGuard cwd;
  std::string p = path(unescape_nul(c.path));
  // Rows without a second path pass an empty string, which their adapters never read.
  std::string second = c.second != nullptr ? path(unescape_nul(c.second)) : "";
  Outcome o = run_guarded(c.call, lorv_string(p), lorv_string(second));
  std::string text = strerror(c.err);
  // The prefix is the whole path, with any NUL byte in it. For "file\\0x" the expected message is
  // the full path up to "file", the NUL, "x", then ": " and the system's text, so a message cut at
  // the NUL would fail.
  expect_sys_error(o, c.prefixed ? p + ": " + text : text);
  if (c.intact != nullptr) {
    EXPECT_TRUE(exists(c.intact)) << c.intact << " was removed";
  }
  if (c.absent != nullptr) {
    EXPECT_FALSE(exists(c.absent)) << c.absent << " was created";
  }
}

// The expected numbers are those of Linux: it answers EISDIR when a directory is unlinked, where
// POSIX names EPERM. A rename that fails in the system has no prefix, since two paths are
// involved, but a NUL in one of the names is reported with that name.
const PathErrorCase path_error_cases[] = {
    // Missing files.
    {"OpenMissing", call_open_rdonly, "missing", nullptr, ENOENT, true, nullptr, "missing"},
    {"IsDirectoryMissing", call_is_directory, "missing", nullptr, ENOENT, true, nullptr, nullptr},
    {"RemoveMissing", call_remove, "missing", nullptr, ENOENT, true, nullptr, nullptr},
    {"ChdirMissing", call_chdir, "missing", nullptr, ENOENT, true, nullptr, nullptr},
    {"MkdirInMissingParent", call_mkdir, "missing/sub", nullptr, ENOENT, true, nullptr, "missing"},
    {"RmdirMissing", call_rmdir, "missing", nullptr, ENOENT, true, nullptr, nullptr},
    {"ReadDirectoryMissing", call_read_directory, "missing", nullptr, ENOENT, true, nullptr, nullptr},
    {"RenameMissingHasNoPrefix", call_rename, "missing", "other", ENOENT, false, nullptr, "other"},
    // Other errors carry their own text.
    {"OpenExclusiveExisting", call_open_create_excl, "file", nullptr, EEXIST, true, "file", nullptr},
    {"MkdirExisting", call_mkdir, "dir", nullptr, EEXIST, true, "dir/inner", nullptr},
    {"RmdirNotEmpty", call_rmdir, "dir", nullptr, ENOTEMPTY, true, "dir/inner", nullptr},
    {"RemoveDirectory", call_remove, "dir", nullptr, EISDIR, true, "dir/inner", nullptr},
    {"ReadDirectoryOfFile", call_read_directory, "file", nullptr, ENOTDIR, true, nullptr, nullptr},
    {"RenameDirectoryOntoFile", call_rename, "dir", "file", ENOTDIR, false, "dir/inner", nullptr},
    // A NUL byte hides the rest of the name from the system: the whole name
    // is missing, even when the part before the NUL exists.
    {"OpenWithNul", call_open_rdonly, "file\\0x", nullptr, ENOENT, true, nullptr, nullptr},
    {"IsDirectoryWithNul", call_is_directory, "dir\\0x", nullptr, ENOENT, true, nullptr, nullptr},
    {"RemoveWithNul", call_remove, "file\\0x", nullptr, ENOENT, true, "file", nullptr},
    {"ChdirWithNul", call_chdir, "dir\\0x", nullptr, ENOENT, true, nullptr, nullptr},
    {"MkdirWithNul", call_mkdir, "new\\0x", nullptr, ENOENT, true, nullptr, "new"},
    {"RmdirWithNul", call_rmdir, "dir\\0x", nullptr, ENOENT, true, "dir", nullptr},
    {"ReadDirectoryWithNul", call_read_directory, "dir\\0x", nullptr, ENOENT, true, nullptr, nullptr},
    {"RenameOldWithNul", call_rename, "file\\0x", "other", ENOENT, true, "file", "other"},
};
// The name column becomes part of the test's name, so it must be unique within the table and
// consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, SysPathErrors, ::testing::ValuesIn(path_error_cases),
                         [](const ::testing::TestParamInfo<PathErrorCase> &info) { return info.param.name; });

TEST_F(SysPathTest, RenameWithNulInTheNewNameReportsThatName)
{
  // The NUL is added as a one-character string because appending the literal "\0x" would stop at
  // its first byte and add nothing.
  std::string bad = path("other") + std::string(1, '\0') + "x";
  Outcome o = run_guarded(call_rename, lorv_string(path("file")), lorv_string(bad));
  // The first name is valid and exists, so a message that starts with the second one shows that
  // both names are checked and the offending one is reported.
  expect_sys_error(o, bad + ": " + noent_text());
  EXPECT_TRUE(exists("file"));
  EXPECT_FALSE(exists("other"));
}

TEST_F(SysPathTest, ChdirChangesTheDirectoryGetcwdReports)
{
  CwdGuard cwd;
  // getcwd reports a path free of symbolic links, while the temporary directory may have been
  // reached through one. realpath brings the expected path to the same form; it allocates the
  // result, which is copied before it is freed.
  char *real = realpath(path("dir").c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  std::string expected = real;
  free(real);
  EXPECT_EQ(vesk_sys_chdir(lorv_string(path("dir"))), VESK_UNIT);
  EXPECT_EQ(string_of(vesk_sys_getcwd(VESK_UNIT)), expected);
  EXPECT_EQ(vesk_sys_file_exists(lorv_string("inner")), VESK_TRUE) << "relative names follow the new directory";
}

TEST_F(SysPathTest, GetcwdOfARemovedDirectoryHasNoPrefix)
{
  // The guard goes back through its descriptor, which works even though the current directory no
  // longer has a name.
  CwdGuard cwd;
  ASSERT_EQ(mkdir(path("gone").c_str(), 0700), 0);
  ASSERT_EQ(chdir(path("gone").c_str()), 0);
  // Linux allows an empty directory to be removed while it is the current one; asking for its path
  // afterwards fails with ENOENT. The primitive was given no name, hence the bare system text.
  ASSERT_EQ(rmdir(path("gone").c_str()), 0);
  expect_sys_error(run_guarded([](value *) { return vesk_sys_getcwd(VESK_UNIT); }), noent_text());
}

TEST_F(SysPathTest, FileExistsAndIsDirectory)
{
  // The last row needs an explicit length of 6 (four letters, the NUL and "x"), as the constructor
  // would otherwise stop at the NUL. For a missing name file_exists answers false, whereas
  // is_directory raises, as the error table requires.
  struct Case {
    std::string name;
    value exists;
  } cases[] = {{"file", VESK_TRUE},
               {"dir", VESK_TRUE},
               {"dir/inner", VESK_TRUE},
               {"missing", VESK_FALSE},
               {std::string("file\0x", 6), VESK_FALSE}};
  for (const Case &c : cases) EXPECT_EQ(vesk_sys_file_exists(lorv_string(path(c.name))), c.exists) << c.name;
  EXPECT_EQ(vesk_sys_is_directory(lorv_string(path("dir"))), VESK_TRUE);
  EXPECT_EQ(vesk_sys_is_directory(lorv_string(path("file"))), VESK_FALSE);
}

TEST_F(SysPathTest, RemoveRenameMkdirRmdirChangeTheFileSystem)
{
  EXPECT_EQ(vesk_sys_rename(lorv_string(path("file")), lorv_string(path("moved"))), VESK_UNIT);
  EXPECT_FALSE(exists("file"));
  EXPECT_EQ(lorv_test::read_file(path("moved")), "contents");
  EXPECT_EQ(vesk_sys_remove(lorv_string(path("moved"))), VESK_UNIT);
  EXPECT_FALSE(exists("moved"));

  // Neither mode has group or other bits, so a usual umask such as 022 takes nothing away: 0700 &
  // ~022 is still 0700. Each round removes "made" again, because the next mkdir would otherwise
  // fail with EEXIST.
  for (int perm : {0700, 0500}) {
    EXPECT_EQ(vesk_sys_mkdir(lorv_string(path("made")), VESK_INT(perm)), VESK_UNIT);
    struct stat st;
    ASSERT_EQ(stat(path("made").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, mode_t(perm));
    EXPECT_EQ(vesk_sys_rmdir(lorv_string(path("made"))), VESK_UNIT);
    EXPECT_FALSE(exists("made"));
  }
}

// Opening: each flag list gives the descriptor the matching status flags.
struct OpenCase {
  const char *name;
  std::vector<int> flags;
  int access;              // O_RDONLY, O_WRONLY
  int status_bits;         // bits of F_GETFL that must be set
  std::string after;       // the file's contents after opening
};

class SysOpenFlags : public SysPathTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(SysOpenFlags, SetTheDescriptorStatus)
{
  const OpenCase &c = GetParam();
  // Called without a handler, since no row is expected to raise. The fixture has already created
  // "file", so the permission has no effect, even in the row with CREAT.
  value fd_value = vesk_sys_open(lorv_string(path("file")), flag_list(c.flags), VESK_INT(0600));
  ASSERT_TRUE(VESK_IS_INT(fd_value));
  int fd = int(VESK_INTVAL(fd_value));
  ASSERT_GE(fd, 0);
  int status = fcntl(fd, F_GETFL);
  EXPECT_EQ(status & O_ACCMODE, c.access);
  EXPECT_EQ(status & c.status_bits, c.status_bits);
  // These two bits must be present when asked for and absent otherwise. In the NonBlocking row
  // only O_APPEND is left to check here; in the ReadOnly row both are. Other status bits are not
  // judged, as the system may add some of its own.
  const int optional_bits = O_APPEND | O_NONBLOCK;
  EXPECT_EQ(status & optional_bits & ~c.status_bits, 0) << "a bit no flag asked for";
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "commands must not inherit the file";
  EXPECT_EQ(vesk_sys_close(fd_value), VESK_UNIT);
  // F_GETFD fails on a number that is not open. Nothing opens a file between the close and this
  // check, so the number cannot have been taken again.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor is closed";
  EXPECT_EQ(lorv_test::read_file(path("file")), c.after);
}

const OpenCase open_cases[] = {
    {"ReadOnly", {RDONLY}, O_RDONLY, 0, "contents"},
    {"WriteOnly", {WRONLY}, O_WRONLY, 0, "contents"},
    {"Append", {APPEND}, O_WRONLY, O_APPEND, "contents"},
    {"Truncate", {WRONLY, TRUNC}, O_WRONLY, 0, ""},
    {"NonBlocking", {RDONLY, NONBLOCK}, O_RDONLY, O_NONBLOCK, "contents"},
    {"BinaryAndTextAddNothing", {RDONLY, BINARY, TEXT}, O_RDONLY, 0, "contents"},
    {"CreateExistingKeepsIt", {WRONLY, CREAT}, O_WRONLY, 0, "contents"},
};
INSTANTIATE_TEST_SUITE_P(Table, SysOpenFlags, ::testing::ValuesIn(open_cases),
                         [](const ::testing::TestParamInfo<OpenCase> &info) { return info.param.name; });

TEST_F(SysTest, OpenCreatesWithThePermissionGiven)
{
  for (int perm : {0600, 0400}) {
    // The number is written in decimal, so 0600 gives "created384" and 0400 gives "created256".
    // The names must differ because EXCL refuses an existing file.
    std::string name = "created" + std::to_string(perm);
    value fd = vesk_sys_open(lorv_string(path(name)), flag_list({WRONLY, CREAT, EXCL}), VESK_INT(perm));
    struct stat st;
    ASSERT_EQ(fstat(int(VESK_INTVAL(fd)), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // A mode of 0400 does not stop this call from opening the new file for writing: the mode of a
    // newly created file governs later opens only.
    EXPECT_EQ(st.st_mode & 0777, mode_t(perm));
    vesk_sys_close(fd);
  }
}

TEST_F(SysTest, OpenRefusesAFlagOutsideTheTable)
{
  dir.write("file", "");
  // 9 is one past NONBLOCK, the last flag, -1 lies below the first, and 1000 is far outside. A
  // valid flag comes before the bad one, so the check has to cover the whole list and not just its
  // head.
  for (int bad : {9, -1, 1000}) {
    Outcome o = run_guarded([](value *a) { return vesk_sys_open(a[0], a[1], VESK_INT(0600)); },
                            lorv_string(path("file")), flag_list({RDONLY, bad}));
    ASSERT_TRUE(o.raised) << bad;
    EXPECT_EQ(VESK_FIELD(o.v, 0), globals.exception(INVALID_ARGUMENT)) << bad;
  }
}

TEST_F(SysTest, CloseOfABadDescriptorIsIgnored) { EXPECT_EQ(vesk_sys_close(VESK_INT(-1)), VESK_UNIT); }

TEST_F(SysTest, ReadDirectoryListsEveryNameOnce)
{
  // More names than the table first has room for.
  std::set<std::string> expected;
  // With the subdirectory added below, 121 names have to come back.
  for (int i = 0; i < 120; i++) {
    std::string name = "entry" + std::to_string(i);
    dir.write(name, "");
    expected.insert(name);
  }
  ASSERT_EQ(mkdir(path("subdir").c_str(), 0700), 0);
  expected.insert("subdir");
  value names = vesk_sys_read_directory(lorv_string(dir.path()));
  ASSERT_EQ(VESK_TAG_VAL(names), 0u);
  // A multiset keeps repeats, so a name listed twice makes the comparison fail, where a plain set
  // would hide it. Sorting also removes the order of the listing, which the file system chooses.
  std::multiset<std::string> listed;
  for (mlsize_t i = 0; i < VESK_WOSIZE_VAL(names); i++) {
    value name = VESK_FIELD(names, i);
    ASSERT_EQ(VESK_TAG_VAL(name), unsigned(TAG_STRING));
    listed.insert(string_of(name));
  }
  EXPECT_EQ(listed, std::multiset<std::string>(expected.begin(), expected.end())) << "no \".\" nor \"..\"";
}

TEST_F(SysTest, ReadDirectoryOfAnEmptyDirectoryIsEmpty)
{
  value names = vesk_sys_read_directory(lorv_string(dir.path()));
  EXPECT_EQ(VESK_WOSIZE_VAL(names), 0u);
}

TEST_F(SysTest, ReadDirectoryFunctionAppendsToTheTable)
{
  dir.write("a", "");
  dir.write("b", "");
  struct ext_table table;
  // Starts with a capacity of 0, so even the first entry has to make the table grow.
  vesk_ext_table_init(&table, 0);
  vesk_ext_table_add(&table, vesk_stat_strdup("kept"));
  ASSERT_EQ(vesk_read_directory(dir.path().c_str(), &table), 0);
  // The one entry added by hand plus the two files. Entry 0 must still be "kept"; the files may
  // follow in either order, which is why they are compared as a set.
  ASSERT_EQ(table.count, 3);
  EXPECT_STREQ(static_cast<char *>(table.entries[0]), "kept");
  std::set<std::string> added = {static_cast<char *>(table.entries[1]), static_cast<char *>(table.entries[2])};
  EXPECT_EQ(added, (std::set<std::string>{"a", "b"}));
  // Cleared first so that the ENOENT checked below can only come from the failing call. That call
  // must also leave the table's three entries as they were.
  errno = 0;
  EXPECT_EQ(vesk_read_directory(path("missing").c_str(), &table), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(table.count, 3);
  vesk_ext_table_free(&table, 1);
}

// SysEnvironment.

struct EnvCase {
  const char *name;
  body_fn lookup;
};

value call_getenv(value *a) { return vesk_sys_getenv(a[0]); }
value call_unsafe_getenv(value *a) { return vesk_sys_unsafe_getenv(a[0]); }

// Runs the same tests on both lookup primitives. The environment belongs to the whole process, so
// SetUp overwrites or removes whatever was inherited, and TearDown takes the variables out again
// for later tests and the commands they start.
class SysEnvironment : public SysTest, public ::testing::WithParamInterface<EnvCase> {
 protected:
  void SetUp() override
  {
    setenv("LORV_SYS_TEST_SET", "some value", 1);
    setenv("LORV_SYS_TEST_EMPTY", "", 1);
    unsetenv("LORV_SYS_TEST_UNSET");
  }
  void TearDown() override
  {
    unsetenv("LORV_SYS_TEST_SET");
    unsetenv("LORV_SYS_TEST_EMPTY");
  }
};

TEST_P(SysEnvironment, FindsSetVariablesOnly)
{
  body_fn lookup = GetParam().lookup;
  Outcome set = run_guarded(lookup, lorv_string("LORV_SYS_TEST_SET"));
  ASSERT_FALSE(set.raised);
  EXPECT_EQ(string_of(set.v), "some value");
  Outcome empty = run_guarded(lookup, lorv_string("LORV_SYS_TEST_EMPTY"));
  ASSERT_FALSE(empty.raised) << "an empty value is a value";
  EXPECT_EQ(string_of(empty.v), "");
  // An unset variable raises the constant Not_found exception. The lookup after it passes a length
  // of 19: 17 letters of the name, the NUL and "x". A lookup that stopped at the NUL would find
  // the variable set above.
  expect_constant_exception(run_guarded(lookup, lorv_string("LORV_SYS_TEST_UNSET")), NOT_FOUND);
  // The part before the NUL names a set variable: still not found.
  expect_constant_exception(run_guarded(lookup, lorv_string(std::string("LORV_SYS_TEST_SET\0x", 19))), NOT_FOUND);
}

TEST_P(SysEnvironment, ReturnsACopy)
{
  // The temporary array lives until the end of this full expression, long enough for the lookup to
  // read its argument. The variable is changed only afterwards, so a result that still pointed
  // into the environment would show "changed".
  value v = GetParam().lookup(std::array<value, 1>{lorv_string("LORV_SYS_TEST_SET")}.data());
  setenv("LORV_SYS_TEST_SET", "changed", 1);
  EXPECT_EQ(string_of(v), "some value");
}

const EnvCase env_cases[] = {{"Secure", call_getenv}, {"Unsafe", call_unsafe_getenv}};
INSTANTIATE_TEST_SUITE_P(Table, SysEnvironment, ::testing::ValuesIn(env_cases),
                         [](const ::testing::TestParamInfo<EnvCase> &info) { return info.param.name; });

// Commands.

TEST_F(SysTest, SystemCommandGivesTheExitStatus)
{
  // $$ is the shell's own process id, so the last two commands end by a signal and have no exit
  // code. They are reported as 255, the same as a plain "exit 255".
  struct Case {
    const char *cmd;
    vesk_intnat status;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", 255}, {"kill -TERM $$", 255}};
  for (const Case &c : cases) EXPECT_EQ(vesk_sys_system_command(lorv_string(c.cmd)), VESK_INT(c.status)) << c.cmd;
}

TEST_F(SysTest, SystemCommandRunsInTheWorkingDirectory)
{
  CwdGuard cwd;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EXPECT_EQ(vesk_sys_system_command(lorv_string("echo ran > out")), VESK_INT(0));
  EXPECT_EQ(lorv_test::read_file(path("out")), "ran\n");
}

TEST_F(SysTest, SystemCommandWithNulIsRefused)
{
  CwdGuard cwd;
  // Makes the temporary directory current so that, if part of the command did run, "made" would
  // appear where exists() looks for it.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // The length 19 counts "touch made" (10), the NUL (1) and "; exit 3" (8). Cut at the NUL, the
  // string would still be a valid command that creates a file, so the absence of that file proves
  // that the command was refused whole.
  std::string cmd("touch made\0; exit 3", 19);
  expect_sys_error(run_guarded([](value *a) { return vesk_sys_system_command(a[0]); }, lorv_string(cmd)),
                   cmd + ": " + strerror(EINVAL));
  EXPECT_FALSE(exists("made")) << "nothing ran";
}

// Errors.

struct ErrorCase {
  const char *name;
  int err;
  const char *prefix;  // null: no prefix
  const char *expected_prefix;
};

class SysErrorMessages : public SysTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(SysErrorMessages, JoinPrefixAndSystemText)
{
  const ErrorCase &c = GetParam();
  // The integer 0 stands for "no prefix". It differs from an empty string, which is still a prefix
  // and gives a message that starts with ": ".
  value prefix = c.prefix != nullptr ? lorv_string(c.prefix) : VESK_INT(0);
  Outcome o = run_guarded(
      [](value *a) -> value {
        // Set inside the guarded body, immediately before the call that reads it, because the
        // interpreter runs in between and may change errno. vesk_sys_error does not return, so the
        // lambda has no return statement and must spell out its result type.
        errno = int(VESK_INTVAL(a[1]));
        vesk_sys_error(a[0]);
      },
      prefix, VESK_INT(c.err));
  expect_sys_error(o, std::string(c.expected_prefix) + strerror(c.err));
}

// The row with "%s" and "%n" requires the prefix to be copied as it stands and never used as a
// format. An error number unknown to the system must still give the text that strerror makes up
// for it.
const ErrorCase error_cases[] = {
    {"NoPrefix", EACCES, nullptr, ""},
    {"Prefix", EACCES, "some/file", "some/file: "},
    {"PrefixIsNotAFormat", EPERM, "50%s %n", "50%s %n: "},
    {"EmptyPrefix", EBADF, "", ": "},
    {"UnknownErrno", 4000, "x", "x: "},
};
INSTANTIATE_TEST_SUITE_P(Table, SysErrorMessages, ::testing::ValuesIn(error_cases),
                         [](const ::testing::TestParamInfo<ErrorCase> &info) { return info.param.name; });

// EAGAIN is the one number tested here that becomes a constant exception, which carries neither
// prefix nor text. The others take the same form as with vesk_sys_error, including the integer 0
// for no prefix.
TEST_F(SysTest, IoErrorOnEagainIsBlockedIo)
{
  body_fn io_error = [](value *a) -> value {
    errno = int(VESK_INTVAL(a[1]));
    vesk_sys_io_error(a[0]);
  };
  expect_constant_exception(run_guarded(io_error, lorv_string("chan"), VESK_INT(EAGAIN)), SYS_BLOCKED_IO);
  expect_sys_error(run_guarded(io_error, lorv_string("chan"), VESK_INT(EBADF)), std::string("chan: ") + strerror(EBADF));
  expect_sys_error(run_guarded(io_error, VESK_INT(0), VESK_INT(EPIPE)), strerror(EPIPE));
}

// Every call that may block runs in a blocking section, left again before
// the primitive returns or raises.
int blocking_entries, blocking_exits, deepest_nesting;
// Entries minus exits is the current depth, and the largest depth is kept. Enter, leave, enter
// gives 2 - 1 = 1, while two entries in a row give 2 - 0 = 2.
void count_enter()
{
  blocking_entries++;
  deepest_nesting = std::max(deepest_nesting, blocking_entries - blocking_exits);
}
void count_leave() { blocking_exits++; }

TEST_F(SysPathTest, BlockingCallsRunInBlockingSections)
{
  // The rows share one fixture and run in order: "rename" makes the file that "remove" deletes,
  // and "mkdir" makes the directory that "rmdir" removes. Moving a row can turn a succeeding call
  // into a failing one without a test failure.
  struct Case {
    const char *name;
    body_fn call;
    std::string arg0, arg1;
  } cases[] = {
      {"open", call_open_rdonly, path("file"), ""},
      {"open failing", call_open_rdonly, path("missing"), ""},
      {"file_exists", [](value *a) { return vesk_sys_file_exists(a[0]); }, path("file"), ""},
      {"is_directory", call_is_directory, path("dir"), ""},
      {"rename", call_rename, path("file"), path("renamed")},
      {"rename failing", call_rename, path("missing"), path("other")},
      {"mkdir", call_mkdir, path("made"), ""},
      {"rmdir", call_rmdir, path("made"), ""},
      {"remove", call_remove, path("renamed"), ""},
      {"chdir", call_chdir, ".", ""},
      {"read_directory", call_read_directory, path("dir"), ""},
      {"read_directory failing", call_read_directory, path("missing"), ""},
      {"system", [](value *a) { return vesk_sys_system_command(a[0]); }, "exit 1", ""},
      {"close", [](value *) { return vesk_sys_close(VESK_INT(-1)); }, "", ""},
  };
  void (*saved_enter)(void) = vesk_enter_blocking_section_hook;
  void (*saved_leave)(void) = vesk_leave_blocking_section_hook;
  for (const Case &c : cases) {
    // The strings are allocated before the hooks go in, so only what happens during the guarded
    // run is counted.
    value a = lorv_string(c.arg0), b = lorv_string(c.arg1);
    blocking_entries = blocking_exits = deepest_nesting = 0;
    vesk_enter_blocking_section_hook = count_enter;
    vesk_leave_blocking_section_hook = count_leave;
    // The outcome is dropped on purpose: failing rows raise, and the counts must balance for them
    // just the same.
    run_guarded(c.call, a, b);
    vesk_enter_blocking_section_hook = saved_enter;
    vesk_leave_blocking_section_hook = saved_leave;
    // A primitive may use several sections one after another, so only a minimum is set. The two
    // checks after it require every section to be left again and none to be opened inside another.
    EXPECT_GE(blocking_entries, 1) << c.name;
    EXPECT_EQ(blocking_exits, blocking_entries) << c.name;
    EXPECT_EQ(deepest_nesting, 1) << c.name;
  }
}

// Program arguments.

class SysArgvTest : public SysTest {
 protected:
  // vesk_sys_init stores the pointer it is given, and the tests pass arrays on their own stack.
  // Without the restore in TearDown, vesk_exe_name would point into a finished test.
  void SetUp() override { saved_exe_name_ = vesk_exe_name; }
  void TearDown() override { vesk_exe_name = saved_exe_name_; }

 private:
  char *saved_exe_name_ = nullptr;
};

// The scan takes a plain function pointer, which cannot carry state, so the callback collects the
// roots in this global.
std::vector<value> global_root_values;
void record_root(value v, value *) { global_root_values.push_back(v); }

// Scans anew on every call and compares the values themselves, so an equal but separate array does
// not count as a match.
bool is_a_global_root(value v)
{
  global_root_values.clear();
  vesk_scan_global_roots(record_root);
  return std::find(global_root_values.begin(), global_root_values.end(), v) != global_root_values.end();
}

TEST_F(SysArgvTest, InitCopiesTheArgumentsIntoARootedArray)
{
  char exe[] = "prog.exe";
  char first[] = "first", second[] = "";
  char *argv[] = {first, second, nullptr};
  vesk_sys_init(exe, argv);
  first[0] = 'X';  // the array holds copies
  // The name is kept by pointer, unlike the arguments, which are copied. get_argv, however,
  // returns a heap copy of it, as checked below.
  EXPECT_EQ(vesk_exe_name, exe);

  value args = vesk_sys_argv(VESK_UNIT);
  // The array ends at the null pointer, which is not counted; an empty argument is kept as an
  // element.
  ASSERT_EQ(VESK_WOSIZE_VAL(args), 2u);
  EXPECT_EQ(string_of(VESK_FIELD(args, 0)), "first");
  EXPECT_EQ(string_of(VESK_FIELD(args, 1)), "");
  EXPECT_EQ(vesk_sys_argv(VESK_UNIT), args) << "the array itself, not a copy";
  EXPECT_TRUE(is_a_global_root(args));

  value pair = vesk_sys_get_argv(VESK_UNIT);
  ASSERT_EQ(VESK_WOSIZE_VAL(pair), 2u);
  EXPECT_EQ(string_of(VESK_FIELD(pair, 0)), "prog.exe");
  EXPECT_NE(VESK_STRING_VAL(VESK_FIELD(pair, 0)), exe) << "a copy of the name";
  EXPECT_EQ(VESK_FIELD(pair, 1), args);
}

TEST_F(SysArgvTest, ModifyReplacesTheRootedArray)
{
  char exe[] = "prog";
  char only[] = "only";
  char *argv[] = {only, nullptr};
  vesk_sys_init(exe, argv);
  // Fetched before the replacement, as no primitive gives it back later. Afterwards it is only
  // compared with the roots and never read, since nothing keeps it alive any more.
  value old_args = vesk_sys_argv(VESK_UNIT);
  const char *replacement_names[] = {"a", "b", "c", nullptr};
  value replacement = vesk_copy_string_array(replacement_names);
  EXPECT_EQ(vesk_sys_modify_argv(replacement), VESK_UNIT);
  EXPECT_EQ(vesk_sys_argv(VESK_UNIT), replacement);
  EXPECT_EQ(VESK_FIELD(vesk_sys_get_argv(VESK_UNIT), 1), replacement);
  EXPECT_TRUE(is_a_global_root(replacement));
  EXPECT_FALSE(is_a_global_root(old_args));
}

TEST_F(SysArgvTest, EmptyArgumentVectorGivesAnEmptyArray)
{
  char exe[] = "prog";
  char *argv[] = {nullptr};
  vesk_sys_init(exe, argv);
  EXPECT_EQ(VESK_WOSIZE_VAL(vesk_sys_argv(VESK_UNIT)), 0u);
}

// Time.

TEST_F(SysTest, ProcessorTimeLiesBetweenEarlierAndLaterReadings)
{
  // A child that has been waited for counts towards the children's time.
  ASSERT_EQ(vesk_sys_system_command(lorv_string("exit 0")), VESK_INT(0));
  // Taken after the only child has been waited for. No other child runs in this test, so
  // children_s stays the same for all the readings below.
  struct rusage children;
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &children), 0);
  double children_s = double(children.ru_utime.tv_sec) + double(children.ru_utime.tv_usec) / 1e6 +
                      double(children.ru_stime.tv_sec) + double(children.ru_stime.tv_usec) / 1e6;
  // volatile keeps the compiler from dropping the loop, which is there to use some processor time
  // between the first two readings.
  volatile double sink = 0;
  // The order of these calls is the test: processor time never goes back, so each reading is
  // bounded by the one before and the one after. Moving a call means changing the comparisons
  // below.
  double before = vesk_sys_time_unboxed(VESK_UNIT);
  for (int i = 0; i < 200000; i++) sink = sink + i;
  double own = vesk_sys_time_include_children_unboxed(VESK_FALSE);
  value boxed = vesk_sys_time(VESK_UNIT);
  value boxed_own = vesk_sys_time_include_children(VESK_FALSE);
  double with_children = vesk_sys_time_include_children_unboxed(VESK_TRUE);
  value boxed_with_children = vesk_sys_time_include_children(VESK_TRUE);
  double after = vesk_sys_time_unboxed(VESK_UNIT);

  ASSERT_EQ(VESK_TAG_VAL(boxed), unsigned(TAG_DOUBLE));
  ASSERT_EQ(VESK_TAG_VAL(boxed_with_children), unsigned(TAG_DOUBLE));
  EXPECT_GE(before, 0.0);
  EXPECT_LE(before, own);
  EXPECT_LE(own, vesk_double_val(boxed));
  EXPECT_LE(vesk_double_val(boxed), vesk_double_val(boxed_own));
  EXPECT_LE(vesk_double_val(boxed_own), after);
  const double rounding = 1e-9;
  // The reading with children was taken after own and before the last one, so it lies between
  // those two plus children_s. With own 0.020, children 0.003 and after 0.021, it must be within
  // 0.023 and 0.024. The tolerance is for adding doubles in a different order.
  EXPECT_GE(with_children, own + children_s - rounding);
  EXPECT_LE(with_children, after + children_s + rounding);
  EXPECT_GE(vesk_double_val(boxed_with_children), with_children - rounding);
}

// Random seed.

TEST_F(SysTest, RandomSeedIsTwelveBytesFromTheDevice)
{
  if (access("/dev/urandom", R_OK) != 0) GTEST_SKIP() << "no /dev/urandom";
  value seed = vesk_sys_random_seed(VESK_UNIT);
  value other = vesk_sys_random_seed(VESK_UNIT);
  ASSERT_EQ(VESK_TAG_VAL(seed), 0u);
  ASSERT_EQ(VESK_WOSIZE_VAL(seed), 12u);
  // Stays true only if all twelve elements agree. For random bytes the chance of that is 1 in
  // 2^96, so a match means that the seed does not vary.
  bool same = true;
  for (mlsize_t i = 0; i < 12; i++) {
    ASSERT_TRUE(VESK_IS_INT(VESK_FIELD(seed, i)));
    EXPECT_GE(VESK_INTVAL(VESK_FIELD(seed, i)), 0);
    EXPECT_LE(VESK_INTVAL(VESK_FIELD(seed, i)), 255);
    same = same && VESK_FIELD(seed, i) == VESK_FIELD(other, i);
  }
  EXPECT_FALSE(same) << "two seeds of 96 random bits";
}

TEST_F(SysTest, RandomSeedWithoutTheDeviceIsTimeAndProcessIds)
{
  auto seed_without_descriptors = [] {
    // dup returns the lowest free number, so every number below it is in use. With 0, 1 and 2 open
    // it gives 3, and a limit of 3 allows only 0 to 2. From then on no file can be opened, the
    // random device included.
    int lowest_free = dup(0);  // allow no descriptor at or above it
    rlimit lim;
    // The hard limit is lowered too, which an unprivileged process cannot undo. This is harmless
    // because the lambda runs only in the child process of the exit test.
    lim.rlim_cur = lim.rlim_max = rlim_t(lowest_free);
    setrlimit(RLIMIT_NOFILE, &lim);
    value seed = vesk_sys_random_seed(VESK_UNIT);
    // Each check has its own return code, so the exit status in a failure report tells which one
    // failed.
    if (VESK_WOSIZE_VAL(seed) != 4) return 1;
    if (VESK_FIELD(seed, 0) >= VESK_INT(1000000) || VESK_FIELD(seed, 0) < VESK_INT(0)) return 2;
    if (VESK_FIELD(seed, 2) != VESK_INT(getpid()) || VESK_FIELD(seed, 3) != VESK_INT(getppid())) return 3;
    return 0;
  };
  // The child calls _exit so that it skips the exit handlers and static destructors inherited from
  // the test program. The process ids are compared inside the child as well, so they are the
  // child's own.
  EXPECT_EXIT(_exit(seed_without_descriptors()), ::testing::ExitedWithCode(0), "");
}

// Terminal.

// A channel value around a record of which only the descriptor is set: the
// terminal primitives read nothing else.
struct custom_operations fake_channel_ops = {"_chan", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// The block holds just the pointer, and sizeof record is the size of that pointer, not of the
// channel. The record must therefore outlive the value, which is why the tests make theirs static.
value fake_channel(struct channel *record)
{
  value chan = vesk_alloc_custom(&fake_channel_ops, sizeof record, 0, 1);
  VESK_CHANNEL_VAL(chan) = record;
  return chan;
}

TEST_F(SysTest, TerminalQueriesOfAPipeFail)
{
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  static struct channel record;
  record.fd = fds[0];
  value chan = fake_channel(&record);
  EXPECT_EQ(vesk_sys_isatty(chan), VESK_FALSE);
  EXPECT_EQ(vesk_terminfo_rows(chan), VESK_INT(-1));
  EXPECT_EQ(vesk_num_rows_fd(fds[0]), -1);
  // A descriptor that is not open gives the same -1 as one that is not a terminal.
  EXPECT_EQ(vesk_num_rows_fd(-1), -1);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(SysTest, TerminalQueriesOfATerminalReportItsRows)
{
  // O_NOCTTY, here and in the open below, keeps the pseudo-terminal from becoming the controlling
  // terminal of the test process. The other end can be opened only after grantpt and unlockpt;
  // where any of these steps fails, the test is skipped.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master == -1 || grantpt(master) != 0 || unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminals";
  int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  struct winsize size = {};
  // Rows and columns differ, so a query that returned the wrong field would give 100 and fail.
  size.ws_row = 42;
  size.ws_col = 100;
  ASSERT_EQ(ioctl(terminal, TIOCSWINSZ, &size), 0);
  static struct channel record;
  record.fd = terminal;
  value chan = fake_channel(&record);
  EXPECT_EQ(vesk_sys_isatty(chan), VESK_TRUE);
  EXPECT_EQ(vesk_terminfo_rows(chan), VESK_INT(42));
  EXPECT_EQ(vesk_num_rows_fd(terminal), 42);
  close(terminal);
  close(master);
}

// Platform constants and configuration.

TEST_F(SysTest, PlatformConstants)
{
  // The sizes belong together: a 32-bit word leaves 31 bits for an integer, and the largest block
  // size, 4194303, is 2^22 - 1. A port to another word size has to change all three, along with
  // the 32 in the configuration test.
  struct Case {
    const char *name;
    value (*constant)(value);
    value expected;
  } cases[] = {
      {"big_endian", vesk_sys_const_big_endian, VESK_FALSE},
      {"word_size", vesk_sys_const_word_size, VESK_INT(32)},
      {"int_size", vesk_sys_const_int_size, VESK_INT(31)},
      {"max_wosize", vesk_sys_const_max_wosize, VESK_INT(4194303)},
      {"ostype_unix", vesk_sys_const_ostype_unix, VESK_TRUE},
      {"ostype_win32", vesk_sys_const_ostype_win32, VESK_FALSE},
      {"ostype_cygwin", vesk_sys_const_ostype_cygwin, VESK_FALSE},
      {"backend_type", vesk_sys_const_backend_type, VESK_INT(1)},
      {"naked_pointers_checked", vesk_sys_const_naked_pointers_checked, VESK_FALSE},
  };
  for (const Case &c : cases) EXPECT_EQ(c.constant(VESK_UNIT), c.expected) << c.name;
}

TEST_F(SysTest, ConfigurationAndVariant)
{
  value config = vesk_sys_get_config(VESK_UNIT);
  ASSERT_EQ(VESK_TAG_VAL(config), 0u);
  ASSERT_EQ(VESK_WOSIZE_VAL(config), 3u);
  EXPECT_EQ(string_of(VESK_FIELD(config, 0)), "Unix");
  EXPECT_EQ(VESK_FIELD(config, 1), VESK_INT(32));
  EXPECT_EQ(VESK_FIELD(config, 2), VESK_FALSE);
  EXPECT_EQ(string_of(vesk_runtime_variant(VESK_UNIT)), "i");
}

}  // namespace
