// Whole programs run by lorvrun: built with the assembler and the standard
// library, run as a separate process, checked on their output and status.
// These cover what needs a real process: libraries of primitives found
// through each search route, and signals sent from outside.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lorvasm.h"
#include "test_support.h"

using lorv_test::TempDir;

namespace {

const std::string lorvrun = LORVRUN_PATH;
const std::string ext_library = LORVTEST_EXT_PATH;
const std::string stdlib_dir = LORV_STDLIB_DIR;

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
  // The search resumes after the inserted text, so a replacement that itself contains the pattern
  // is not expanded again. The pattern must not be empty, or the loop would not advance.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// Assembles source (with the standard library on the include path) into dir.
std::string build(const TempDir &dir, const std::string &name, const std::string &source)
{
  lorvasm::AssembleResult r = lorvasm::assemble_string(source, dir.file(name + ".s"), {stdlib_dir});
  // A failed assembly or write is recorded without stopping the test, and the path is returned
  // either way. An empty string from write_executable means success.
  EXPECT_TRUE(r.ok) << r.error;
  std::string path = dir.file(name);
  EXPECT_EQ(lorvasm::write_executable(path, r.bytes), "");
  return path;
}

// Prints the greeting of the C library, then exits with 0.
const char *greeting_program = R"(
.include "stdlib.s"
@DIRECTIVES@
.global name = "world"
main:
    LOAD_GLOBAL name
    EXT_CALL1 ext_greeting
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LOAD_INT 0
    JUMP std_exit
)";

struct RouteCase {
  const char *name;
  const char *directives;          // @LIB@ is the library's directory
  // @LIB@ is expanded here and in env as well, while @DIR@, the temporary directory itself, is
  // expanded in env only.
  std::vector<std::string> options;  // before the program
  std::vector<std::string> env;
  bool write_ld_conf;
};

// googletest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const RouteCase &c, std::ostream *os) { *os << c.name; }

class LibraryRoute : public ::testing::TestWithParam<RouteCase> {};

TEST_P(LibraryRoute, FindsTheLibrary)
{
  const RouteCase &c = GetParam();
  TempDir dir;
  mkdir(dir.file("lib").c_str(), 0755);
  std::string libdir = dir.file("lib");
  // The library is copied into a fresh directory, so its location is known only through the route
  // that the case sets up.
  dir.write("lib/lorvtest_ext.so", lorv_test::read_file(ext_library), 0755);
  if (c.write_ld_conf) dir.write("ld.conf", libdir + "\n");
  // The directives go in first because they may contain @LIB@ themselves; in the other order that
  // placeholder would stay in the source.
  std::string source = replace_all(replace_all(greeting_program, "@DIRECTIVES@", c.directives), "@LIB@", libdir);
  std::string prog = build(dir, "prog", source);
  std::vector<std::string> argv{lorvrun};
  for (const std::string &o : c.options) argv.push_back(replace_all(o, "@LIB@", libdir));
  argv.push_back(prog);
  // The list starts from PATH alone, so a search variable appears in it only when the case
  // supplies one.
  std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  for (const std::string &e : c.env) env.push_back(replace_all(replace_all(e, "@LIB@", libdir), "@DIR@", dir.path()));
  lorv_test::ProcessResult r = lorv_test::run_process(lorvrun, argv, env, dir.path());
  EXPECT_EQ(r.out, "hello, world\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// The /nonexistent entries come before the real directory, so those cases pass only if the search
// goes on past a directory that is missing. The name with a slash gives the full path, leaving
// nothing to search for.
const RouteCase route_cases[] = {
    {"IncludeOption", ".dll \"lorvtest_ext\"", {"-I", "@LIB@"}, {}, false},
    {"Environment", ".dll \"lorvtest_ext\"", {}, {"VESK_LD_LIBRARY_PATH=/nonexistent:@LIB@"}, false},
    {"DlptSection", ".dll \"lorvtest_ext\"\n.dllpath \"/nonexistent\"\n.dllpath \"@LIB@\"", {}, {}, false},
    {"LdConf", ".dll \"lorvtest_ext\"", {}, {"LORVLIB=@DIR@"}, true},
    {"NameWithASlash", ".dll \"@LIB@/lorvtest_ext\"", {}, {}, false},
};
// The case name becomes part of the test name, so it must be unique and limited to letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Routes, LibraryRoute, ::testing::ValuesIn(route_cases),
                         [](const ::testing::TestParamInfo<RouteCase> &info) { return info.param.name; });

TEST(LibraryAtRunTime, OpenedLookedUpAndAddedAsAPrimitive)
{
  TempDir dir;
  // The program opens the library, adds ext_greeting as primitive N (the
  // next number after its own) and calls it by that number.
  std::string source = R"(
.include "stdlib.s"
.global path = "@PATH@"
.global symbol = "ext_greeting"
.global name = "run time"
main:
    LOAD_GLOBAL path
    PUSH
    LOAD_INT 0
    EXT_CALL2 vesk_dynlink_open_lib
    PUSH
    LOAD_GLOBAL symbol
    PUSH
    LOAD_SLOT1
    EXT_CALL2 vesk_dynlink_lookup_symbol
    EXT_CALL1 vesk_dynlink_add_primitive
    JUMP_IF_NE @N@, wrong_number
    LOAD_GLOBAL name
    EXT_CALL1 @N@
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    JUMP std_exit
wrong_number:
    LOAD_INT 3
    JUMP std_exit
)";
  source = replace_all(source, "@PATH@", ext_library);
  // The primitives the program names come first; the added one is next.
  lorvasm::AssembleResult probe = lorvasm::assemble_string(replace_all(source, "@N@", "0"), "probe.s", {stdlib_dir});
  // Stops here on failure, since the primitive count is read from the assembled bytes.
  ASSERT_TRUE(probe.ok) << probe.error;
  // Numbers start at 0, so the count of named primitives is also the number the next one gets.
  // Putting 0 for @N@ in the probe leaves that count unchanged, because a numeric operand names no
  // primitive.
  size_t n = lorvasm::prim_names(probe.bytes).size();
  std::string prog = build(dir, "prog", replace_all(source, "@N@", std::to_string(n)));
  lorv_test::ProcessResult r = lorv_test::run_process(lorvrun, {lorvrun, prog}, {"PATH=/usr/bin:/bin"}, dir.path());
  // If the added primitive got another number, the program would take the wrong_number branch,
  // print nothing and exit with 3.
  EXPECT_EQ(r.out, "hello, run time");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// Runs a program, waits for a line on its standard output, sends signals,
// then collects the rest.
struct SignalRun {
  std::string out;
  // The exit code, or 128 plus the signal number if a signal killed the program; -1 until it has
  // been collected.
  int status;
};

SignalRun run_with_signals(const std::string &prog, const std::vector<int> &signals)
{
  int out_pipe[2];
  EXPECT_EQ(pipe(out_pipe), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // Standard output becomes the pipe, after which both original descriptors are redundant.
    // Standard error is left alone, so messages there never appear in the collected output.
    dup2(out_pipe[1], 1);
    close(out_pipe[0]);
    close(out_pipe[1]);
    execl(lorvrun.c_str(), lorvrun.c_str(), prog.c_str(), static_cast<char *>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from the
    // test process, and 125 marks the failure in the status.
    _exit(125);
  }
  // The parent must give up its write end, or the reads below would never see end of file after
  // the program exits.
  close(out_pipe[1]);
  SignalRun result{"", -1};
  char buf[256];
  // The program says "ready" once its handlers are installed.
  while (result.out.find('\n') == std::string::npos) {
    ssize_t n = read(out_pipe[0], buf, sizeof buf);
    // Also leaves the loop when the program ends before printing a whole line, so an early crash
    // does not block the test here.
    if (n <= 0) break;
    result.out.append(buf, size_t(n));
  }
  for (int sig : signals) {
    kill(pid, sig);
    // The pause gives one handler time to run before the next signal is sent. Signals pending
    // together need not be handled in the order they were sent, and the tests check that order.
    usleep(50000);
  }
  // Reading to end of file comes before waitpid, because a program blocked on a full pipe could
  // not exit.
  for (;;) {
    ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    result.out.append(buf, size_t(n));
  }
  close(out_pipe[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // This follows the shell's convention: death by SIGINT, signal 2, gives 130, which cannot be
  // mistaken for the statuses 0 and 2 that the tests expect.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

// Handlers print their signal's name; the loop polls until both have run.
const char *signal_program = R"(
.include "stdlib.s"
.global count = 0
.global usr1 = "usr1\n"
.global int = "int\n"
.global ready = "ready\n"
main:
    MAKE_CLOSURE 0, on_usr1
    ALLOC1 0
    PUSH
    LOAD_INT -12
    EXT_CALL2 vesk_install_signal_handler
    MAKE_CLOSURE 0, on_int
    ALLOC1 0
    PUSH
    LOAD_INT -6
    EXT_CALL2 vesk_install_signal_handler
    LOAD_GLOBAL ready
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL stdout
    EXT_CALL1 vesk_ml_flush
loop:
    POLL
    LOAD_GLOBAL count
    JUMP_IF_GT 2, loop
@AFTER@
    LOAD_INT 0
    JUMP std_exit
on_usr1:
    LOAD_GLOBAL usr1
    JUMP handled
on_int:
    LOAD_GLOBAL int
handled:
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL stdout
    EXT_CALL1 vesk_ml_flush
    LOAD_GLOBAL count
    INT_ADD_IMM 1
    STORE_GLOBAL count
    LEAVE 1
)";

TEST(ProgramSignals, HandlersRunAtSafePointsAsTheSignalsArrive)
{
  TempDir dir;
  std::string prog = build(dir, "prog", replace_all(signal_program, "@AFTER@", ""));
  // Each handler adds 1 to count and the loop repeats while 2 is greater than count, so the
  // program exits only after both signals are handled.
  SignalRun r = run_with_signals(prog, {SIGUSR1, SIGINT});
  EXPECT_EQ(r.out, "ready\nusr1\nint\n");
  EXPECT_EQ(r.status, 0);
  // With the signals swapped the output swaps too, so the order comes from arrival and not from
  // the order in which the handlers were installed.
  r = run_with_signals(prog, {SIGINT, SIGUSR1});
  EXPECT_EQ(r.out, "ready\nint\nusr1\n");
}

TEST(ProgramSignals, AHandlerThatRaisesEndsTheProgramFromTheSafePoint)
{
  TempDir dir;
  std::string source = replace_all(signal_program, "@AFTER@", "");
  // The pattern must match the text of signal_program exactly. If it did not, the handler would
  // print as usual, count would stop at 1 after the single signal, and the test would wait forever
  // for the program to end.
  source = replace_all(source, "on_int:\n    LOAD_GLOBAL int\n", "on_int:\n    LOAD_GLOBAL Not_found\n    THROW\n");
  std::string prog = build(dir, "prog", source);
  SignalRun r = run_with_signals(prog, {SIGINT});
  EXPECT_EQ(r.out, "ready\n");
  // Status 2 is that of an uncaught exception; a normal exit through std_exit would give 0.
  EXPECT_EQ(r.status, 2);
}

// More than a buffer's worth of output, every byte checked.
TEST(ProgramChannels, OutputLargerThanTheBufferArrivesWhole)
{
  TempDir dir;
  std::string prog = build(dir, "count", R"(
.include "stdlib.s"
main:
    LOAD_INT 0
next:
    PUSH
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 10
    PUSH
    LOAD_GLOBAL stdout
    EXT_CALL2 vesk_ml_output_char
    LOAD_SLOT0
    INT_ADD_IMM 1
    DROP 1
    JUMP_IF_GT 20000, next
    LOAD_INT 0
    JUMP std_exit
)");
  std::string want;
  for (int i = 0; i < 20000; i++) want += std::to_string(i) + "\n";
  // Guards the premise of the test. The numbers take 20 + 270 + 3600 + 45000 + 60000 = 108890
  // bytes with their newlines, well past 65536.
  ASSERT_GT(want.size(), 65536u);
  lorv_test::ProcessResult r = lorv_test::run_process(lorvrun, {lorvrun, prog}, {"PATH=/usr/bin:/bin"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), want.size());
  // Compares inside EXPECT_TRUE so that a mismatch does not print both long strings; the size
  // check above gives the first hint.
  EXPECT_TRUE(r.out == want) << "the output differs from the expected bytes";
}

// Lines and characters read from a pipe, with a last line without newline.
TEST(ProgramChannels, LinesAndCharactersFromAPipe)
{
  TempDir dir;
  // The program takes one character, then reads lines until the end-of-input exception reaches
  // at_end. Both reads use the same channel, so the first line must start just after the character
  // already taken.
  std::string prog = build(dir, "echo", R"(
.include "stdlib.s"
.global prefix = "> "
.global newline = "\n"
.global eof = "end\n"
main:
    ; the first character, as a number
    LOAD_GLOBAL stdin
    EXT_CALL1 vesk_ml_input_char
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_GLOBAL newline
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    PUSH_HANDLER at_end
next:
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL read_line
    CALL1
    PUSH
    LOAD_GLOBAL prefix
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL newline
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    JUMP next
at_end:
    LOAD_GLOBAL eof
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    JUMP std_exit
)");
  // The X comes back as its code, 88. The empty line must yield a bare prefix, and the
  // unterminated last line must be delivered before the end of input is raised.
  std::string input = "Xfirst line\n\nthird, a longer line " + std::string(3000, 'y') + "\nlast without newline";
  lorv_test::ProcessResult r =
      lorv_test::run_process(lorvrun, {lorvrun, prog}, {"PATH=/usr/bin:/bin"}, dir.path(), input);
  EXPECT_EQ(r.out, "88\n> first line\n> \n> third, a longer line " + std::string(3000, 'y') +
                       "\n> last without newline\nend\n");
  EXPECT_EQ(r.status, 0) << r.err;
}

// Hundreds of millions of short-lived blocks in a small, bounded memory,
// under each free-list policy.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char *churn_count = "30000000";  // the sanitizers make each block slower
#else
// Each block has two fields and a header, 12 bytes with 4-byte words, so this count allocates
// about 3.6 GB in total, far above the limit checked below.
constexpr const char *churn_count = "300000000";
#endif

TEST(ProgramMemory, ShortLivedBlocksKeepThePeakResidentSizeBounded)
{
  TempDir dir;
  std::string source = R"(
.include "stdlib.s"
main:
    LOAD_INT @COUNT@
churn:
    JUMP_IF_EQ 0, churned
    PUSH
    PUSH
    ALLOC2 0
    LOAD_SLOT0
    INT_ADD_IMM -1
    DROP 1
    JUMP churn
churned:
    LOAD_INT 0
    JUMP std_exit
)";
  std::string prog = build(dir, "churn", replace_all(source, "@COUNT@", churn_count));
  for (const char *policy : {"a=0", "a=1", "a=2"}) {
    pid_t pid = fork();
    if (pid == 0) {
      // Set in the child only, so the policy does not carry over to the test process or to the
      // next round.
      setenv("LORVRUNPARAM", policy, 1);
      execl(lorvrun.c_str(), lorvrun.c_str(), prog.c_str(), static_cast<char *>(nullptr));
      _exit(125);
    }
    int wstatus = 0;
    struct rusage usage {};
    // wait4 reports the usage of this child alone, whereas getrusage for children would give the
    // largest peak among all those waited for so far.
    wait4(pid, &wstatus, 0, &usage);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << policy;
#if !defined(__SANITIZE_ADDRESS__)
    // Linux gives ru_maxrss in KiB, so the limit is 32 MiB. It is not checked under
    // AddressSanitizer, whose shadow memory and delayed frees add to the resident size.
    EXPECT_LT(usage.ru_maxrss, 32 * 1024) << policy << ": peak resident size in KiB";
#endif
  }
}

}  // namespace
