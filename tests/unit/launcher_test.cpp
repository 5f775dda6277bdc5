// The launcher as users meet it: options, reports, messages and exit codes,
// checked on standard output, standard error and exit status.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lorvasm.h"
#include "test_support.h"
#include "vesk/startup.h"
#include "vesk/version.h"

using lorv_test::ExecutableImage;
using lorv_test::TempDir;

namespace {

// Defined ahead of launcher_cases because that table builds strings from lorvrun while the program
// starts, and objects in one source file are initialized in the order they are written. Moved
// below the table, this string would be read before it exists.
const std::string lorvrun = LORVRUN_PATH;

// The launcher accepted the file and ran it: the fixture programs only halt.
const std::string STARTED = "<started>";

// One row of launcher_cases. Rows are brace-initialized by position, so a new field belongs at the
// end with a default, as privileged has; put elsewhere it would shift the values of every row.
struct LauncherCase {
  const char *name;
  // Behaves replaces @D@ when the case runs, because the temporary directory gets its name long
  // after this table is built.
  std::vector<std::string> args;  // after argv[0]; @D@ is the fixture directory
  std::vector<std::string> env;   // added to a minimal environment
  // With STARTED here, err and status are not read at all: the run must print nothing on either
  // stream and exit with 0. A program that runs but also warns therefore needs "" here, with its
  // warning in err.
  std::string out;                // expected standard output, or STARTED
  std::string err;                // expected standard error
  int status;
  // Run by a set-user-id copy of lorvrun, started by an unprivileged user
  // made for the test: a privileged process, where the environment is read
  // through the secure lookup and library search takes only absolute
  // directories.
  bool privileged = false;
};

// Test names, not bytes, in listings.
void PrintTo(const LauncherCase &c, std::ostream *os) { *os << c.name; }

// Compared byte for byte by the two help cases, so a change to the wording, spacing or order of
// the launcher's options has to be repeated here.
std::string usage()
{
  return "Usage: lorvrun [<options>] [--] <executable> [<command-line>]\n"
         "Options are:\n"
         "  -b  Set runtime parameter b (detailed exception backtraces)\n"
         "  -config  Print configuration values and exit\n"
         "  -I <dir>  Add <dir> to the list of DLL search directories\n"
         "  -m  Print the magic number of <executable> and exit\n"
         "  -M  Print the magic number expected by this runtime and exit\n"
         "  -p  Print the names of the primitives known to this runtime\n"
         "  -t  Trace the execution of the bytecode interpreter (specify multiple\n"
         "      times to increase verbosity)\n"
         "  -v  Set runtime parameter v=61 (GC event information)\n"
         "  -version  Print version string and exit\n"
         "  -vnum  Print short version number and exit\n"
         "  -help  Display this list of options\n"
         "  --help  Display this list of options\n";
}

// Builds the whole output of -config. The caller gives the directories in the order expected:
// those of -I first, then the lines of ld.conf. An empty name is printed as ".", so the options
// "-I first -I" with an empty argument are expected as {"first", "."}.
std::string config(const std::string &stdlib, const std::vector<std::string> &dirs)
{
  // The sizes and the host are literal text, which ties these cases to a launcher built for 32-bit
  // i686; only the version, the magic number and the installed directory follow the build.
  std::string s = "version: " VESK_VERSION "\n"
                  "standard_library_default: /usr/lib/lorv\n"
                  "standard_library: " + stdlib + "\n"
                  "int_size: 31\nword_size: 32\nos_type: Unix\nhost: i686-pc-linux-gnu\n"
                  "flat_float_array: true\nsupports_afl: true\nwindows_unicode: false\n"
                  "supports_shared_libraries: true\nno_naked_pointers: false\n"
                  "profinfo: false\nprofinfo_width: 0\nexec_magic_number: " VESK_EXEC_MAGIC "\n"
                  "shared_libs_path:\n";
  // Each directory has a line of its own, indented by two spaces; with an empty list only the
  // installed directory remains under the heading.
  for (const std::string &d : dirs) s += "  " + d + "\n";
  // The installation's directory of libraries of primitives comes last.
  s += "  " VESK_INSTALLED_LIB_DIR "\n";
  return s;
}

std::string primitive_names()
{
  // The names come from the table linked into this test program, not from the launcher, so the
  // Primitives case holds only while both are built with the same table. A null pointer ends it.
  std::string s;
  for (int i = 0; vesk_names_of_builtin_cprim[i] != nullptr; i++) s += std::string(vesk_names_of_builtin_cprim[i]) + "\n";
  return s;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
  // The search goes on after the inserted text, so a replacement that itself contains the pattern
  // is not expanded again. With "@D@/x" and "/tmp/a" the result is "/tmp/a/x" and the next search
  // starts at 6. The pattern must not be empty: it would match at every new position and the loop
  // would not end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// The sanitizers' settings of the suite, handed on to the launcher it runs:
// a report fails the case through its standard error or status.
void add_sanitizer_options(std::vector<std::string> &env)
{
  // A variable that is unset here is left out, not passed as empty, so the launcher sees the same
  // state as the test program.
  for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char *v = getenv(name)) env.push_back(std::string(name) + "=" + v);
}

// Fixture files, shared by every case.
class LauncherTest : public ::testing::TestWithParam<LauncherCase> {
 protected:
  // Runs once, before the first case. The names written here are the ones the rows of
  // launcher_cases use, and the directory is also the working directory of each run, so renaming a
  // file means changing its rows too.
  static void SetUpTestSuite()
  {
    dir = new TempDir();
    // Behaves puts this directory first in PATH. What lies here can be found by bare name through
    // the search, while files one level up are reached through the working directory.
    mkdir(dir->file("bin").c_str(), 0755);
    ExecutableImage good = lorv_test::minimal_executable();
    dir->write("prog", good.bytes());
    // A name that starts with a dash would be taken for an option; DoubleDashEndsOptions runs it
    // after "--".
    dir->write("-name", good.bytes());
    ExecutableImage script = good;
    // The interpreter line stands before the image. The file must still be accepted when named on
    // the command line, although Argv0ScriptIsRefused expects the same kind of file to be passed
    // over as argv[0].
    script.prefix = "#!/usr/bin/lorvrun\n";
    dir->write("lorvscript", script.bytes(), 0755);
    ExecutableImage bad_magic = good;
    // Only the magic number differs from a good file, so the message about it cannot be due to
    // anything else. The -m option still has to print it as it stands.
    bad_magic.magic = "Vesk1999X029";
    dir->write("badmagic", bad_magic.bytes());
    dir->write("bin/badmagic2", bad_magic.bytes());
    // Ten bytes, fewer than the twelve characters of a magic number, so there is no trailer to
    // read.
    dir->write("short", "0123456789");
    // A valid trailer with no sections behind it: the file passes as bytecode and the failure
    // comes later, when CODE is looked up.
    dir->write("empty16", ExecutableImage{}.bytes());
    ExecutableImage too_many = good;
    // At 8 bytes an entry, a count of 1000 asks for a table of 8000 bytes, more than the file
    // holds.
    too_many.count_override = 1000;
    dir->write("toomany", too_many.bytes());
    ExecutableImage huge_count = good;
    // A bound check done on the 32-bit product would see a table of 0 bytes and let this count
    // through.
    huge_count.count_override = 0x20000000;  // 8 × count wraps to 0 in 32 bits
    dir->write("hugecount", huge_count.bytes());
    ExecutableImage long_section = good;
    // The first section claims 5000 bytes while its contents stay as they were, so it would reach
    // beyond the file.
    long_section.length_overrides[0] = 5000;
    dir->write("longsection", long_section.bytes());
    ExecutableImage wrapping = good;
    wrapping.length_overrides[0] = 0xFFFFFFFF;  // reads as -1, "absent", in 32 bits
    // Added to the length before it, this gives 0x180000000, of which 32 bits keep 0x80000000.
    // Sums of section lengths have to be checked without such wrapping.
    wrapping.length_overrides[1] = 0x80000001;
    dir->write("wrapping", wrapping.bytes());
    mkdir(dir->file("libdir").c_str(), 0755);
    // The empty line in the middle counts as an entry, printed as ".", and the last line counts
    // although no newline ends it. Both are expected by the -config cases.
    dir->write("libdir/ld.conf", "/opt/one\n\n/opt/two");
    mkdir(dir->file("emptylib").c_str(), 0755);
    dir->write("emptylib/ld.conf", "");
    // Written to bin and nowhere else, so FoundInPath can succeed only through the PATH search.
    dir->write("bin/inpath", good.bytes());
    // A program whose raise has a location, for the backtrace options.
    lorvasm::AssembleResult raises = lorvasm::assemble_string(
        std::string(lorv_test::builtin_exception_globals) +
        "LOAD_GLOBAL Not_found\n.loc \"r.ml\", 2, 3, 8, \"R.f\"\nTHROW\n");
    // A failure here returns from the set-up at once, so the files written below would be missing
    // for the cases that need them.
    ASSERT_TRUE(raises.ok) << raises.error;
    dir->write("raises", std::string(raises.bytes.begin(), raises.bytes.end()));
    // Programs that need the test library of primitives: by bare name, and
    // through a relative directory of their own.
    ExecutableImage uses_ext = good;
    // The explicit length keeps the terminating zero in the section: 8 letters and the zero make
    // 9. Built from the pointer alone, the string would stop before the zero. The two sections
    // below count in the same way, 12 + 1 and 3 + 1.
    uses_ext.sections[1].contents = std::string("ext_pair\0", 9);
    uses_ext.sections.push_back({"DLLS", std::string("lorvtest_ext\0", 13)});
    dir->write("uses_ext", uses_ext.bytes());
    ExecutableImage relative_entry = uses_ext;
    // The entry "lib" is relative and so depends on the working directory. Behaves starts the
    // launcher in the fixture directory, where lib/lorvtest_ext.so is written below.
    relative_entry.sections.push_back({"DLPT", std::string("lib\0", 4)});
    dir->write("uses_ext_relative_dir", relative_entry.bytes());
    std::string ext = lorv_test::read_file(LORVTEST_EXT_PATH);
    mkdir(dir->file("lib").c_str(), 0755);
    dir->write("lib/lorvtest_ext.so", ext);
    mkdir(dir->file("extlib").c_str(), 0755);
    dir->write("extlib/lorvtest_ext.so", ext);
    // The file names its own directory by absolute path, so a process given LORVLIB finds the
    // library whatever its working directory.
    dir->write("extlib/ld.conf", dir->file("extlib") + "\n");
    // The same configuration, but others may rewrite it.
    for (const char *open_dir : {"worldlib", "grouplib"}) {
      mkdir(dir->file(open_dir).c_str(), 0755);
      // Both files point to extlib, where the library does exist. When the cases then fail to load
      // it, the cause is the refused configuration file and not a missing library.
      std::string conf = dir->write(std::string(open_dir) + "/ld.conf", dir->file("extlib") + "\n");
      // 0646 lets others write and 0664 lets the group write, each without the other, so the two
      // checks are tested apart. chmod is used because, unlike the mode given at creation, it is
      // not cut down by the umask.
      chmod(conf.c_str(), open_dir[0] == 'w' ? 0646 : 0664);
    }
  }
  static void TearDownTestSuite()
  {
    // The name is empty unless useradd succeeded, so runs without privileged cases delete nothing.
    // A failed deletion is reported, since the account would stay on the machine.
    if (!test_user.empty()) {
      std::string cmd = "userdel " + test_user + " >/dev/null 2>&1";
      if (system(cmd.c_str()) != 0) ADD_FAILURE() << "could not delete the test user " << test_user;
      test_user.clear();
    }
    delete dir;
    dir = nullptr;
  }

  // Makes, on first use, the unprivileged user and the set-user-id copy of
  // lorvrun (owned by root) that it starts. Returns why it cannot, or "".
  static std::string make_privileged_runner()
  {
    // The initializer of a static local runs once. The first privileged case does the work, and
    // later ones get the same answer, be it success or the reason for skipping, without a second
    // user being made.
    static std::string reason = [] {
      if (geteuid() != 0) return std::string("needs root, to create the unprivileged user of the test");
      struct statvfs fs;
      // On a nosuid mount the kernel ignores the set-user-id bit. The copy would run as an
      // ordinary process, and the cases would then measure the wrong thing.
      if (statvfs(dir->path().c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID) != 0)
        return dir->path() + " is on a file system mounted nosuid";
      // The process number keeps test programs running at the same time from asking for the same
      // account; process 1234 makes "lorvt1234".
      std::string user = "lorvt" + std::to_string(getpid());
      std::string cmd = "useradd --system --no-create-home --shell /usr/sbin/nologin " + user + " >/dev/null 2>&1";
      if (system(cmd.c_str()) != 0) return std::string("useradd could not create the test user");
      // Recorded as soon as the account exists, before the steps that can still fail, so that
      // TearDownTestSuite deletes it in those cases too.
      test_user = user;
      struct passwd *pw = getpwnam(user.c_str());
      if (pw == nullptr) return std::string("the test user was created but cannot be looked up");
      // The numbers are copied out because getpwnam returns a pointer to storage that a later call
      // may overwrite.
      test_uid = int(pw->pw_uid), test_gid = int(pw->pw_gid);
      // Written while the effective user is root, which makes root the owner of the file and so
      // the identity that the set-user-id bit grants.
      setuid_copy = dir->write("lorvrun-setuid", lorv_test::read_file(lorvrun), 0755);
      // The user must reach the copy; the mode is set after writing, which
      // would clear the set-user-id bit.
      if (chmod(setuid_copy.c_str(), 04755) != 0 || chmod(dir->path().c_str(), 0711) != 0)
        return std::string("cannot set the modes of the set-user-id copy");
      // A trial run as the test user, with an empty environment. It shows that the user can reach
      // and execute the copy, so that a problem of the machine leads to a skip and not to a
      // failure in each privileged case.
      lorv_test::ProcessResult probe =
          lorv_test::run_process(setuid_copy, {setuid_copy, "-vnum"}, {}, dir->path(), "", test_uid, test_gid);
      if (probe.status != 0 || probe.out != VESK_VERSION "\n")
        return "the set-user-id copy did not run as the test user (status " + std::to_string(probe.status) + ")";
      return std::string();
    }();
    return reason;
  }

  static TempDir *dir;
  // Both stay empty until make_privileged_runner fills them; TearDownTestSuite relies on that for
  // the user name.
  static std::string test_user, setuid_copy;
  static int test_uid, test_gid;
};

TempDir *LauncherTest::dir = nullptr;
std::string LauncherTest::test_user, LauncherTest::setuid_copy;
int LauncherTest::test_uid = -1, LauncherTest::test_gid = -1;

// Runs one row: makes the privileged copy if the row needs it, fills in the directory name, starts
// the launcher and compares both streams and the status exactly.
TEST_P(LauncherTest, Behaves)
{
  const LauncherCase &c = GetParam();
  std::string exe = lorvrun;
  if (c.privileged) {
    std::string why = make_privileged_runner();
    // Returns from the test and marks it as skipped, so a machine without root shows which cases
    // were not checked.
    if (!why.empty()) GTEST_SKIP() << "no privileged run: " << why;
    exe = setuid_copy;
  }
  // Used on what goes in and on what is expected to come out, since messages repeat the paths they
  // were given.
  auto expand = [&](const std::string &s) { return replace_all(s, "@D@", dir->path()); };
  std::vector<std::string> argv{exe};
  for (const std::string &a : c.args) argv.push_back(expand(a));
  // The environment is built from nothing, so LORVLIB, LORVRUNPARAM and the like in the tester's
  // own shell cannot change a result.
  std::vector<std::string> env{"PATH=" + dir->path() + "/bin:/usr/bin:/bin"};
  for (const std::string &e : c.env) env.push_back(expand(e));
  add_sanitizer_options(env);
  // The working directory is the fixture directory in both forms, which is what lets rows name
  // "prog" or "short" without a path. The privileged form adds the user and group to start as.
  lorv_test::ProcessResult r = c.privileged
                                   ? lorv_test::run_process(exe, argv, env, dir->path(), "", test_uid, test_gid)
                                   : lorv_test::run_process(lorvrun, argv, env, dir->path());
  // The expected text is not compared here: "<started>" is a marker and is not printed by any
  // program.
  if (c.out == STARTED) {
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  } else {
    EXPECT_EQ(r.out, expand(c.out));
    EXPECT_EQ(r.err, expand(c.err));
    EXPECT_EQ(r.status, c.status);
  }
}

std::string not_bytecode(const std::string &file) { return "the file '" + file + "' is not a bytecode executable file\n"; }

std::string no_ext_library()
{
  // The reason names the bare file, as no search directory held the library and the system's
  // loader was left to look for it. The words after "Reason:" are that loader's own.
  return "Fatal error: cannot load shared library lorvtest_ext\n"
         "Reason: lorvtest_ext.so: cannot open shared object file: No such file or directory\n";
}

const std::string no_trace_file = "Fatal error: eventlog: could not open trace for writing\n";
// What the first run-time warning of a process is preceded by.
const std::string warnings_notice = "[lorv] (use Sys.enable_runtime_warnings to control these warnings)\n";

// The backtrace line of the program "raises".
#define RAISED_IN_R "Raised at R.f in file \"r.ml\", line 2, characters 3-8\n"

// Status 127 goes with refusals before loading, 134 with fatal errors of the runtime and 2 with an
// uncaught exception. In the rows that list opening messages, the launcher appears twice because
// it tries argv[0] and then the running executable. In EventTracePrefixTooLong, 4085 + 1 digit +
// 11 for ".1.eventlog" + the final 0 make 4098, over 4096.
const LauncherCase launcher_cases[] = {
    {"NoArgument", {}, {}, "", "no bytecode file specified\n", 127},
    {"OnlyOptions", {"-b", "-t", "-v"}, {}, "", "no bytecode file specified\n", 127},
    {"UnknownOption", {"-x", "prog"}, {}, "", "unknown option -x\n", 127},
    {"SingleDash", {"-", "prog"}, {}, "", "unknown option -\n", 127},
    {"IncludeGluedToDir", {"-Idir", "prog"}, {}, "", "unknown option -Idir\n", 127},
    {"IncludeWithoutDir", {"-I"}, {}, "", "option '-I' needs an argument.\n", 127},
    {"Version", {"-version"}, {}, "The Lorv runtime, version " VESK_VERSION "\n", "", 0},
    {"VersionNumber", {"-vnum"}, {}, VESK_VERSION "\n", "", 0},
    {"Help", {"-help"}, {}, usage(), "", 0},
    {"DoubleDashHelp", {"--help"}, {}, usage(), "", 0},
    {"ExpectedMagic", {"-M"}, {}, VESK_EXEC_MAGIC "\n", "", 0},
    {"OptionsActInOrder", {"-vnum", "-x"}, {}, VESK_VERSION "\n", "", 0},
    {"Primitives", {"-p"}, {}, primitive_names(), "", 0},
    {"Config", {"-config"}, {}, config("/usr/lib/lorv", {}), "", 0},
    {"ConfigDoesNotOpenProgram", {"-config", "nosuch"}, {}, config("/usr/lib/lorv", {}), "", 0},
    {"ConfigWithDirsAndLdConf",
     {"-I", "first", "-I", "", "-config"},
     {"LORVLIB=@D@/libdir"},
     config("@D@/libdir", {"first", ".", "/opt/one", ".", "/opt/two"}),
     "",
     0},
    {"ConfigWithEmptyLdConf", {"-config"}, {"LORVLIB=@D@/emptylib"}, config("@D@/emptylib", {}), "", 0},
    {"ConfigFallsBackToVesklib", {"-config"}, {"VESKLIB=@D@/libdir"}, config("@D@/libdir", {"/opt/one", ".", "/opt/two"}), "", 0},
    {"ProgramMagic", {"-m", "prog"}, {}, VESK_EXEC_MAGIC "\n", "", 0},
    {"WrongMagicStillPrinted", {"-m", "badmagic"}, {}, "Vesk1999X029\n", "", 0},
    {"MagicOfShortFile", {"-m", "short"}, {}, "", not_bytecode("short"), 127},
    {"MissingFile", {"nosuch"}, {}, "", "cannot find file 'nosuch'\n", 127},
    {"MissingFileWithSlash", {"./nosuch"}, {}, "", "cannot find file './nosuch'\n", 127},
    {"BareNameReportedAsFoundInPath", {"badmagic2"}, {}, "",
     "the file '@D@/bin/badmagic2' has not the right magic number: expected " VESK_EXEC_MAGIC ", got Vesk1999X029\n", 127},
    {"ShortFile", {"@D@/short"}, {}, "", not_bytecode("@D@/short"), 127},
    {"WrongMagic",
     {"@D@/badmagic"},
     {},
     "",
     "the file '@D@/badmagic' has not the right magic number: expected " VESK_EXEC_MAGIC ", got Vesk1999X029\n",
     127},
    // The trailer is right, so these are executables with a bad table or a
    // section cut short, not files of another kind.
    {"SectionCountOutsideFile", {"@D@/toomany"}, {}, "", "Fatal error: cannot read section table\n", 134},
    {"SectionCountWrapping", {"@D@/hugecount"}, {}, "", "Fatal error: cannot read section table\n", 134},
    {"SectionOutsideFile", {"@D@/longsection"}, {}, "", "Fatal error: truncated bytecode file\n", 134},
    {"SectionLengthsWrapping", {"@D@/wrapping"}, {}, "", "Fatal error: truncated bytecode file\n", 134},
    {"RunsProgram", {"prog"}, {}, STARTED, "", 0},
    {"BacktraceOptionIsSilent", {"-b", "prog"}, {}, STARTED, "", 0},
    {"BacktraceParameterIsSilent", {"prog"}, {"LORVRUNPARAM=b"}, STARTED, "", 0},
    {"BacktraceLoadedAtStartIsSilent", {"-b", "prog"}, {"LORVRUNPARAM=b=2"}, STARTED, "", 0},
    {"BacktraceOffByDefault", {"raises"}, {}, "", "Fatal error: exception Not_found\n", 2},
    {"BacktraceOptionPrintsTheRaise", {"-b", "raises"}, {}, "", "Fatal error: exception Not_found\n" RAISED_IN_R, 2},
    {"BacktraceParameterOneAsTheOption", {"raises"}, {"LORVRUNPARAM=b=1"}, "", "Fatal error: exception Not_found\n" RAISED_IN_R, 2},
    {"BacktraceParameterTwoReadsAtStart", {"raises"}, {"LORVRUNPARAM=b=2"}, "", "Fatal error: exception Not_found\n" RAISED_IN_R, 2},
    // The options are read after the parameters.
    {"BacktraceOptionOverridesParameter", {"-b", "raises"}, {"LORVRUNPARAM=b=0"}, "", "Fatal error: exception Not_found\n" RAISED_IN_R, 2},
    {"BacktraceParameterOffIsSilent", {"prog"}, {"LORVRUNPARAM=b=0"}, STARTED, "", 0},
    {"EventTraceStartsSilently", {"prog"}, {"LORV_EVENTLOG_ENABLED=1"}, STARTED, "", 0},
    {"EventTracePrefixAloneIsSilent", {"prog"}, {"LORV_EVENTLOG_PREFIX=trace"}, STARTED, "", 0},
    {"BacktraceWithEventTraceParameter", {"-b", "prog"}, {"LORV_EVENTLOG_ENABLED=p"}, STARTED, "", 0},
    {"EventTraceEmptyValueStillAsks", {"prog"}, {"LORV_EVENTLOG_ENABLED=", "LORV_EVENTLOG_PREFIX=@D@/none/t"},
     "", no_trace_file, 134},
    {"EventTraceDirectoryMissing", {"prog"}, {"LORV_EVENTLOG_ENABLED=1", "LORV_EVENTLOG_PREFIX=@D@/none/t"},
     "", no_trace_file, 134},
    {"EventTraceIgnoredWhenPrivileged", {"prog"},
     {"LORV_EVENTLOG_ENABLED=1", "LORV_EVENTLOG_PREFIX=@D@/none/t"}, STARTED, "", 0, true},
    // The name and its terminating 0 fit in 4096 bytes, or not: ".1.eventlog"
    // and a pid of at least one digit follow the prefix.
    {"EventTracePrefixTooLong", {"prog"}, {"LORV_EVENTLOG_ENABLED=1", "LORV_EVENTLOG_PREFIX=" + std::string(4085, 'x')},
     "", "Fatal error: eventlog: specified LORV_EVENTLOG_PREFIX is too long\n", 134},
    {"ConfigAfterProgramBelongsToIt", {"prog", "-config"}, {}, STARTED, "", 0},
    {"DoubleDashEndsOptions", {"--", "-name"}, {}, STARTED, "", 0},
    {"ScriptOnCommandLine", {"lorvscript"}, {}, STARTED, "", 0},
    {"NoSectionsAtAll", {"empty16"}, {}, "", "Fatal error: section `CODE' is missing\n", 134},
    {"FoundInPath", {"inpath"}, {}, STARTED, "", 0},
    {"OpeningMessages",
     {"-m", "inpath"},
     {"LORVRUNPARAM=v=0x100"},
     VESK_EXEC_MAGIC "\n",
     "Opening bytecode executable " + lorvrun + "\nNot a bytecode executable\n"
     "Opening bytecode executable " + lorvrun + "\nNot a bytecode executable\n"
     "Opening bytecode executable @D@/bin/inpath\n",
     0},
    {"MissingFileMessages",
     {"./nosuch"},
     {"LORVRUNPARAM=v=0x100"},
     "",
     "Opening bytecode executable " + lorvrun + "\nNot a bytecode executable\n"
     "Opening bytecode executable " + lorvrun + "\nNot a bytecode executable\n"
     "Opening bytecode executable ./nosuch\nCannot open file\ncannot find file './nosuch'\n",
     127},
    {"VeskrunparamWhenLorvrunparamUnset",
     {"-m", "short"},
     {"VESKRUNPARAM=v=0x100"},
     "",
     "Opening bytecode executable " + lorvrun + "\nNot a bytecode executable\n"
     "Opening bytecode executable " + lorvrun + "\nNot a bytecode executable\n"
     "Opening bytecode executable short\nNot a bytecode executable\n" + not_bytecode("short"),
     127},
    {"VeskrunparamIgnoredWhenLorvrunparamSet",
     {"-m", "short"},
     {"LORVRUNPARAM=", "VESKRUNPARAM=v=0x100"},
     "",
     not_bytecode("short"),
     127},
    // Where libraries are searched, and what a privileged process ignores of
    // it: the caller's environment, and directories that depend on where it
    // was started. Each privileged row has an unprivileged twin that loads.
    {"LibraryThroughLorvlibLdConf", {"uses_ext"}, {"LORVLIB=@D@/extlib"}, STARTED, "", 0},
    {"PrivilegedIgnoresLorvlib", {"uses_ext"}, {"LORVLIB=@D@/extlib"}, "", no_ext_library(), 134, true},
    {"PrivilegedIgnoresVesklib", {"uses_ext"}, {"VESKLIB=@D@/extlib"}, "", no_ext_library(), 134, true},
    {"LibraryThroughVeskLdLibraryPath", {"uses_ext"}, {"VESK_LD_LIBRARY_PATH=@D@/extlib"}, STARTED, "", 0},
    {"PrivilegedIgnoresVeskLdLibraryPath", {"uses_ext"}, {"VESK_LD_LIBRARY_PATH=@D@/extlib"}, "", no_ext_library(), 134,
     true},
    {"RelativeDirectoryEntry", {"uses_ext_relative_dir"}, {}, STARTED, "", 0},
    {"RelativeDirectoryEntryWarnsUnderW", {"uses_ext_relative_dir"}, {"LORVRUNPARAM=W"}, "",
     warnings_notice + "[lorv] shared library lib/lorvtest_ext.so is loaded from a path relative to the current directory\n", 0},
    {"AbsoluteDirectoryDoesNotWarn", {"-I", "@D@/extlib", "uses_ext"}, {"LORVRUNPARAM=W"}, STARTED, "", 0},
    {"WorldWritableLdConfIgnored", {"uses_ext"}, {"LORVLIB=@D@/worldlib"}, "", no_ext_library(), 134},
    {"GroupWritableLdConfIgnored", {"uses_ext"}, {"LORVLIB=@D@/grouplib"}, "", no_ext_library(), 134},
    {"IgnoredLdConfWarnsUnderW", {"uses_ext"}, {"LORVLIB=@D@/worldlib", "LORVRUNPARAM=W"}, "",
     warnings_notice + "[lorv] ignoring the loader configuration file @D@/worldlib/ld.conf: others may write it\n" + no_ext_library(),
     134},
    {"ConfigOmitsAnIgnoredLdConf", {"-config"}, {"LORVLIB=@D@/grouplib"}, config("@D@/grouplib", {}), "", 0},
    {"PrivilegedIgnoresRelativeDirectoryEntry", {"uses_ext_relative_dir"}, {}, "", no_ext_library(), 134, true},
    {"PrivilegedStillTakesAbsoluteDirectories", {"-I", "@D@/extlib", "uses_ext"}, {}, STARTED, "", 0, true},
    {"PrivilegedIgnoresLorvrunparam", {"-m", "short"}, {"LORVRUNPARAM=v=0x100"}, "", not_bytecode("short"), 127, true},
    {"PrivilegedIgnoresVeskrunparam", {"-m", "short"}, {"VESKRUNPARAM=v=0x100"}, "", not_bytecode("short"), 127, true},
};

// The row's name becomes part of the test's name, as in Cases/LauncherTest.Behaves/Version.
// GoogleTest requires such names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LauncherTest, ::testing::ValuesIn(launcher_cases),
                         [](const ::testing::TestParamInfo<LauncherCase> &info) { return info.param.name; });

// Executables malformed outside their CODE section, each by its smallest
// reproducer: every one ends with its message and status, never with a
// sanitizer report or a signal. In a source, @EXN@ is the builtin exceptions'
// declarations and @EXT@ the test library of primitives without ".so".
struct MalformedCase {
  const char *name;
  // Assembly text, turned into an executable by the test itself; @EXN@ and @EXT@ are filled in
  // just before that.
  std::string source;
  // The whole of standard error, compared exactly. There is no field for standard output because
  // it must be empty in each case.
  std::string err;
  int status;
};

void PrintTo(const MalformedCase &c, std::ostream *os) { *os << c.name; }

class MalformedExecutable : public ::testing::TestWithParam<MalformedCase> {};

// Assembles the row's source, writes the result to a directory of its own and runs the launcher on
// it. Sanitizer output would show up as a difference in standard error or in the status.
TEST_P(MalformedExecutable, EndsWithItsMessage)
{
  const MalformedCase &c = GetParam();
  std::string ext = LORVTEST_EXT_PATH;
  // Takes off the three characters of ".so", because a DLLS entry names a library without its
  // suffix. The path must therefore end in exactly that.
  ext = ext.substr(0, ext.size() - 3);
  std::string source = replace_all(replace_all(c.source, "@EXN@", lorv_test::builtin_exception_globals), "@EXT@", ext);
  lorvasm::AssembleResult a = lorvasm::assemble_string(source, std::string(c.name) + ".s", {LORV_STDLIB_DIR});
  // Ends the case here if the source does not assemble, so that an error in the row is not
  // mistaken for one of the launcher.
  ASSERT_TRUE(a.ok) << a.error;
  TempDir dir;
  // Built from the two ends of the byte vector, since the image contains zero bytes at which a C
  // string would stop.
  std::string prog = dir.write("prog", std::string(a.bytes.begin(), a.bytes.end()));
  std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  add_sanitizer_options(env);
  lorv_test::ProcessResult r = lorv_test::run_process(lorvrun, {lorvrun, prog}, env, dir.path());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

// The standard sections after CODE, with the given PRIM, DLLS or DLPT text.
std::string sections_with(const std::string &raw_section)
{
  // The explicit layout fixes the order of the sections. The instructions are not included: each
  // caller appends its own, such as HALT.
  return "@EXN@\n.layout\n.place CODE\n" + raw_section + "\n.place PRIM\n.place DATA\n";
}

// The given DATA section stands in place of the one that would be made from the declarations, and
// comes last of the sections. It ends with HALT, so callers add no instructions.
std::string with_data(const std::string &data_section)
{
  return "@EXN@\n.layout\n.place CODE\n.place PRIM\n" + data_section + "\n    HALT\n";
}

std::string with_exception(const std::string &division_by_zero)
{
  // Swaps one entry of the good declarations and leaves the other eleven alone, so the message
  // must name field 5. The searched text has to match the spelling in builtin_exception_globals;
  // if it did not, nothing would be replaced and the program would simply halt.
  return replace_all(std::string(lorv_test::builtin_exception_globals), "[248: \"Division_by_zero\", -6]", division_by_zero) +
         "    HALT\n";
}

// Expected when the global data is an integer, a string or a block of too few fields: fields 0 to
// 11 must all be there before any one of them is examined.
const std::string not_global_data = "Fatal error: the global data is not a block holding the 12 builtin exceptions\n";
const std::string field5 = "Fatal error: field 5 of the global data is not an exception constructor\n";
const std::string missing_prim = "Fatal error: a C primitive outside the primitive table was called\n";
// The reader's failure ends the run as an uncaught exception, so the rows that use this text
// expect status 2 and not 134.
const std::string truncated_object = "Fatal error: exception Failure(\"input_value: truncated object\")\n";

// Rows that should succeed are here as well: PrimNameWithoutZero exits with 3, the argument of its
// call, which shows that the unterminated name was found. In PrimitiveBeyondTable the second name
// comes after an empty one and must not count, so number 1 is refused. A .setlen changes the
// length recorded for the section placed just before it, not its contents.
const MalformedCase malformed_cases[] = {
    // Name lists whose last name has no zero byte: the name still counts,
    // and the walk ends with the section.
    {"PrimNameWithoutZero",
     "@EXN@\n.layout\n.place CODE\n.section \"PRIM\" \"vesk_sys_exit\"\n.place DATA\n    LOAD_INT 3\n    EXT_CALL1 0\n",
     "", 3},
    {"DlptNameWithoutZero", sections_with(".section \"DLPT\" \"/nonexistent\"") + "    HALT\n", "", 0},
    {"DllsNameWithoutZero", sections_with(".section \"DLLS\" \"@EXT@\"") + "    HALT\n", "", 0},
    // Primitive numbers the PRIM section does not give: its list ends at the
    // empty name, so the table has one entry.
    {"PrimitiveBeyondTable",
     "@EXN@\n.layout\n.place CODE\n.section \"PRIM\" \"vesk_sys_exit\" 0 0 \"vesk_sys_exit\" 0\n.place DATA\n"
     "    LOAD_INT 3\n    EXT_CALL1 1\n",
     missing_prim, 134},
    {"PrimitiveOperandOfCallN", "@EXN@\n.prim vesk_sys_exit\n    LOAD_INT 1\n    PUSH\n    LOAD_INT 2\n    EXT_CALLN 2, 7\n",
     missing_prim, 134},
    {"PrimitiveBeyondTableStorage", "@EXN@\n    LOAD_INT 3\n    EXT_CALL1 4000\n", missing_prim, 134},
    // Far beyond the room left for primitives added at run time: refused at
    // load, before the table would grow to the number's size.
    {"PrimitiveFarBeyondTable", "@EXN@\n    LOAD_INT 3\n    EXT_CALL1 200000000\n",
     "Fatal error: primitive number 200000000 is outside the primitive table of 0 entries\n", 134},
    // Global data without the builtin exceptions in fields 0 to 11.
    {"GlobalDataInteger", ".data 7\n    HALT\n", not_global_data, 134},
    {"GlobalDataThreeFields", ".data [0: 1, 2, 3]\n    HALT\n", not_global_data, 134},
    {"GlobalDataLongString", ".data \"a string of more than twelve words, not a block of fields\"\n    HALT\n",
     not_global_data, 134},
    {"ExceptionAnInteger", with_exception("0"), field5, 134},
    {"ExceptionOfTagZero", with_exception("[0: \"Division_by_zero\", -6]"), field5, 134},
    {"ExceptionNameNotAString", with_exception("[248: 6, -6]"), field5, 134},
    // A DATA section is the reader's whole input, whatever follows it.
    {"DataLengthBeyondSection", with_data(".section \"DATA\" x\"8495A6BE FFFFFFF0 00000001 00000002 00000000\" 1"),
     truncated_object, 2},
    {"DataOneByteShort", with_data(".section \"DATA\" x\"8495A6BE 00000002 00000001 00000002 00000000\" 1"),
     truncated_object, 2},
    {"DataHeaderCutShort", with_data(".section \"DATA\" x\"8495A6BE 00000001\""), truncated_object, 2},
    {"DataEmpty", with_data(".section \"DATA\""), "Fatal error: exception End_of_file\n", 2},
    // Tables and sections reaching outside the file.
    {"TableOutsideFile", "@EXN@\n.count 1000\n    HALT\n", "Fatal error: cannot read section table\n", 134},
    {"CodeOutsideFile", "@EXN@\n.layout\n.place CODE\n.setlen 5000\n.place PRIM\n.place DATA\n    HALT\n",
     "Fatal error: truncated bytecode file\n", 134},
    {"PrimOutsideFile", "@EXN@\n.layout\n.place PRIM\n.setlen 5000\n.place CODE\n.place DATA\n    HALT\n",
     "Fatal error: error reading section PRIM\n", 134},
    {"PrimLengthReadAsMinusOne",
     "@EXN@\n.layout\n.place PRIM\n.setlen 0xFFFFFFFF\n.place CODE\n.place DATA\n    HALT\n",
     "Fatal error: error reading section PRIM\n", 134},
    {"DataOutsideFile", "@EXN@\n.layout\n.place DATA\n.setlen 5000\n.place CODE\n.place PRIM\n    HALT\n",
     "Fatal error: error reading section DATA\n", 134},
};

INSTANTIATE_TEST_SUITE_P(Cases, MalformedExecutable, ::testing::ValuesIn(malformed_cases),
                         [](const ::testing::TestParamInfo<MalformedCase> &info) { return info.param.name; });

// How the launcher finds the bytecode it carries: its own argv[0] and the
// running executable, before any option is looked at.
class SelfLocation : public ::testing::Test {
 protected:
  // A new directory for each test, also used as the working directory, so a file written by one
  // test cannot be found by another.
  TempDir dir;
  // Keeps apart the file that is executed and the name it is told as argv[0], which a shell would
  // normally make agree. The environment holds PATH and nothing else, as the search for a bare
  // argv[0] depends on it.
  lorv_test::ProcessResult run(const std::string &path, const std::string &argv0, const std::vector<std::string> &args,
                               const std::string &path_env)
  {
    std::vector<std::string> argv{argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    return lorv_test::run_process(path, argv, {"PATH=" + path_env}, dir.path());
  }
};

TEST_F(SelfLocation, LauncherWithAppendedSectionsRunsThemAndKeepsOptionsForTheProgram)
{
  // The launcher's own bytes come first and the image after them. This works because the trailer
  // is looked for at the end of the file, so nothing may be written behind it.
  std::string bundled = dir.write("bundled", lorv_test::read_file(lorvrun) + lorv_test::minimal_executable().bytes(), 0755);
  lorv_test::ProcessResult r = run(bundled, bundled, {"-version"}, "/usr/bin:/bin");
  // Empty output is the proof here: had the launcher taken the option itself, it would have
  // printed its version line.
  EXPECT_EQ(r.out, "") << "-version belongs to the bundled program";
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(SelfLocation, Argv0NamingAnExecutableRunsIt)
{
  std::string prog = dir.write("prog", lorv_test::minimal_executable().bytes());
  // The launcher is executed but told that its name is the bytecode file. It must run that file
  // and leave -version to it, hence no output.
  lorv_test::ProcessResult r = run(lorvrun, prog, {"-version"}, "/usr/bin:/bin");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(SelfLocation, Argv0ScriptIsRefused)
{
  ExecutableImage script = lorv_test::minimal_executable();
  // The same image as in the test above apart from this line, so the different outcome comes from
  // the interpreter line alone.
  script.prefix = "#!/usr/bin/lorvrun\n";
  std::string path = dir.write("script", script.bytes(), 0755);
  lorv_test::ProcessResult r = run(lorvrun, path, {"-vnum"}, "/usr/bin:/bin");
  // The printed version shows that the launcher passed over the script and went on to read its own
  // options.
  EXPECT_EQ(r.out, VESK_VERSION "\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(SelfLocation, BareArgv0FoundOnlyInCurrentDirectoryIsNotRun)
{
  // A runnable program with the launcher's own name lies in the working directory, but PATH does
  // not lead there. On the command line a bare name may be taken from the working directory; for
  // argv[0] it must not be.
  dir.write("lorvrun", lorv_test::minimal_executable().bytes());
  lorv_test::ProcessResult r = run(lorvrun, "lorvrun", {"-vnum"}, "/usr/bin:/bin");
  EXPECT_EQ(r.out, VESK_VERSION "\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(SelfLocation, BareArgv0FoundThroughPathIsRun)
{
  mkdir(dir.file("bin").c_str(), 0755);
  dir.write("bin/tool", lorv_test::minimal_executable().bytes());
  // The counterpart of the test above: once PATH names the directory, the bare name leads to the
  // program, and -vnum goes to it unread.
  lorv_test::ProcessResult r = run(lorvrun, "tool", {"-vnum"}, dir.path() + "/bin");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(SelfLocation, EmptyPathEntryStandsForCurrentDirectory)
{
  dir.write("tool", lorv_test::minimal_executable().bytes());
  // The colon at the end makes two entries, "/nonexistent" and an empty one. The first holds
  // nothing, so the program can be found only if the empty one is read as the working directory.
  lorv_test::ProcessResult r = run(lorvrun, "tool", {"-vnum"}, "/nonexistent:");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
