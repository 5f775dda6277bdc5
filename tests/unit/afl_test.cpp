// The fuzzer support: the set-up's checks of the environment and of the
// shared-memory segment, the coverage map and its reset, and the fork-server
// loop driven over pipes by a fake fuzzer that plays afl-fuzz's side of the
// protocol. The set-up runs once per process, so every case that calls it
// runs in a child forked for it: this process never calls it itself.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vesk/afl.h"
#include "vesk/fail.h"

namespace {

constexpr int fd_from_fuzzer = 198;
constexpr int fd_to_fuzzer = 199;

// A private segment of the given size, created by this user, removed at the
// end of the scope (it lives on while a process still has it attached).
class Segment {
 public:
  explicit Segment(size_t size, int mode = 0600) : id_(shmget(IPC_PRIVATE, size, IPC_CREAT | mode)) {}
  ~Segment()
  {
    if (id_ >= 0) shmctl(id_, IPC_RMID, nullptr);
  }
  Segment(const Segment &) = delete;
  Segment &operator=(const Segment &) = delete;
  int id() const { return id_; }
  std::string id_text() const { return std::to_string(id_); }

 private:
  int id_;
};

// The set-up with __AFL_SHM_ID set to text, or unset when text is null, and
// no fork server: a closed 199 makes it let the program run in the process.
// Called only in death tests' children.
void setup_with(const char *text)
{
  if (text == nullptr) unsetenv("__AFL_SHM_ID");
  else setenv("__AFL_SHM_ID", text, 1);
  close(fd_to_fuzzer);
  vesk_setup_afl(VESK_UNIT);
}

TEST(AflSetup, ABadSegmentIdIsFatal)
{
  // A decimal number that fits a segment id, and nothing else.
  const char *const bad_ids[] = {"12x", "", "-1", "+5", " 7", "7 ", "0x10", "2147483648", "99999999999999999999"};
  for (const char *id : bad_ids) {
    SCOPED_TRACE(std::string("__AFL_SHM_ID=\"") + id + "\"");
    EXPECT_EXIT(setup_with(id), ::testing::KilledBySignal(SIGABRT), "^Fatal error: afl-fuzz: bad shm id\n$");
  }
}

TEST(AflSetup, ASegmentThatCannotHoldTheMapOrIsGoneIsRefused)
{
  Segment small(VESK_AFL_MAP_SIZE - 1);
  Segment removed(VESK_AFL_MAP_SIZE);
  ASSERT_GE(small.id(), 0);
  ASSERT_GE(removed.id(), 0);
  std::string removed_id = removed.id_text();
  shmctl(removed.id(), IPC_RMID, nullptr);
  const std::string refused[] = {small.id_text(), removed_id};
  for (const std::string &id : refused) {
    SCOPED_TRACE("__AFL_SHM_ID=" + id);
    EXPECT_EXIT(setup_with(id.c_str()), ::testing::KilledBySignal(SIGABRT),
                "^Fatal error: afl-fuzz: could not attach shm area\n$");
  }
}

// Another user's segment, writable by everyone, is still not this process's
// map: whoever created it may use it for something else.
TEST(AflSetup, AnotherUsersSegmentIsRefused)
{
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make a segment that another user can attach";
  Segment foreign(VESK_AFL_MAP_SIZE, 0666);
  ASSERT_GE(foreign.id(), 0);
  std::string id = foreign.id_text();
  auto as_nobody = [&] {
    if (setresuid(65534, 65534, 65534) != 0) _exit(3);
    setup_with(id.c_str());
  };
  EXPECT_EXIT(as_nobody(), ::testing::KilledBySignal(SIGABRT), "^Fatal error: afl-fuzz: could not attach shm area\n$");
}

// Outside the fuzzer the set-up only marks itself as run: an uncaught
// exception still exits with 2, and a later call does nothing even with a
// bad id in the environment.
TEST(AflSetup, WithoutTheVariableOnlyMarksItselfAsRun)
{
  auto check = [] {
    setup_with(nullptr);
    if (vesk_abort_on_uncaught_exn != 0) _exit(10);
    setup_with("12x");
    _exit(vesk_abort_on_uncaught_exn == 0 ? 0 : 11);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

// Without a listener on 199 the program runs once in the process: the map
// is the segment, marked in use, and an uncaught exception is to abort (the
// launcher's test under the fuzzer sees the abort itself). A second
// call does nothing, not even the hello, though 199 now leads somewhere.
TEST(AflSetup, WithoutAForkServerTheProgramRunsOnceAttached)
{
  Segment map(VESK_AFL_MAP_SIZE);
  ASSERT_GE(map.id(), 0);
  std::string id = map.id_text();
  auto check = [&] {
    unsigned char *unattached = vesk_afl_area_ptr;
    setup_with(id.c_str());
    auto *seen = static_cast<unsigned char *>(shmat(map.id(), nullptr, SHM_RDONLY));
    if (seen == reinterpret_cast<unsigned char *>(-1) || vesk_afl_area_ptr == unattached) _exit(10);
    vesk_afl_area_ptr[4321] = 7;
    if (seen[0] != 1 || seen[4321] != 7) _exit(11);
    if (vesk_abort_on_uncaught_exn != 1) _exit(12);
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0 || dup2(pipe_fds[1], fd_to_fuzzer) < 0) _exit(13);
    vesk_setup_afl(VESK_UNIT);
    close(fd_to_fuzzer);
    close(pipe_fds[1]);
    char byte;
    _exit(read(pipe_fds[0], &byte, 1) == 0 ? 0 : 14);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

// The coverage map before any attachment: the whole map is there, zeroed.
TEST(AflSetup, TheUnattachedMapIsWholeAndZero)
{
  auto check = [] {
    for (size_t i = 0; i < VESK_AFL_MAP_SIZE; i++)
      if (vesk_afl_area_ptr[i] != 0) _exit(10);
    vesk_afl_area_ptr[VESK_AFL_MAP_SIZE - 1] = 1;
    _exit(vesk_afl_prev_loc == 0 ? 0 : 11);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

// The edge scheme that instrumented code uses: each location counts the
// edge from the previous one, the previous location being kept halved.
TEST(AflMap, RecordingAndResetting)
{
  std::vector<unsigned char> map(VESK_AFL_MAP_SIZE, 0);
  unsigned char *saved_area = vesk_afl_area_ptr;
  vesk_uintnat saved_prev = vesk_afl_prev_loc;
  vesk_afl_area_ptr = map.data();
  vesk_afl_prev_loc = 0;

  struct {
    vesk_uintnat location;
    size_t counted;  // the byte the record must increment
  } const steps[] = {
      {0x1234, 0x1234},                  // from location 0
      {0x1234, 0x1234 ^ (0x1234 >> 1)},  // the same location again: another edge
      {0x31234, 0x1234 ^ (0x1234 >> 1)}, // reduced to the map: the same edge once more
      {0xffff, 0xffff ^ (0x1234 >> 1)},
  };
  std::vector<unsigned char> expected(VESK_AFL_MAP_SIZE, 0);
  for (const auto &step : steps) {
    SCOPED_TRACE(step.location);
    vesk_afl_record_location(step.location);
    expected[step.counted]++;
    EXPECT_EQ(map, expected);
    EXPECT_EQ(vesk_afl_prev_loc, (step.location & (VESK_AFL_MAP_SIZE - 1)) >> 1);
  }

  EXPECT_EQ(vesk_reset_afl_instrumentation(VESK_BOOL(0)), VESK_UNIT);
  EXPECT_EQ(vesk_afl_prev_loc, 0u);
  EXPECT_EQ(map, expected) << "a partial reset left the map alone";
  vesk_afl_prev_loc = 99;
  map.back() = 5;
  EXPECT_EQ(vesk_reset_afl_instrumentation(VESK_BOOL(1)), VESK_UNIT);
  EXPECT_EQ(vesk_afl_prev_loc, 0u);
  EXPECT_EQ(map, std::vector<unsigned char>(VESK_AFL_MAP_SIZE, 0));

  vesk_afl_area_ptr = saved_area;
  vesk_afl_prev_loc = saved_prev;
}

// afl-fuzz's side of the protocol, over two pipes that the server sees as
// 198 and 199. Reads give up after a few seconds rather than hang the suite.
class FakeFuzzer {
 public:
  FakeFuzzer() : map_(VESK_AFL_MAP_SIZE) {}
  ~FakeFuzzer()
  {
    if (to_server_ >= 0) close(to_server_);
    if (from_server_ >= 0) close(from_server_);
    if (server_ > 0) {
      kill(server_, SIGKILL);
      waitpid(server_, nullptr, 0);
    }
    if (area_ != nullptr) shmdt(area_);
    if (server_errors_ >= 0) close(server_errors_);
  }

  // Starts the server: a child that calls the set-up, and whose forked
  // children each run run_case and exit with its result.
  bool start(int (*run_case)(const unsigned char *area))
  {
    if (map_.id() < 0) return false;
    area_ = static_cast<unsigned char *>(shmat(map_.id(), nullptr, 0));
    if (area_ == reinterpret_cast<unsigned char *>(-1)) {
      area_ = nullptr;
      return false;
    }
    // Gone with the last process that has it attached, even if this test is
    // killed; until then the server can still attach it by its id.
    shmctl(map_.id(), IPC_RMID, nullptr);
    int down[2], up[2], err[2];
    if (pipe(down) != 0 || pipe(up) != 0 || pipe(err) != 0) return false;
    fflush(nullptr);
    server_ = fork();
    if (server_ < 0) return false;
    if (server_ == 0) {
      if (dup2(down[0], fd_from_fuzzer) < 0 || dup2(up[1], fd_to_fuzzer) < 0 || dup2(err[1], 2) < 0) _exit(100);
      close(down[0]), close(down[1]), close(up[0]), close(up[1]), close(err[0]), close(err[1]);
      setenv("__AFL_SHM_ID", std::to_string(map_.id()).c_str(), 1);
      vesk_setup_afl(VESK_UNIT);
      // A test case: what the program would do.
      _exit(run_case(vesk_afl_area_ptr));
    }
    close(down[0]);
    close(up[1]);
    close(err[1]);
    server_errors_ = err[0];
    to_server_ = down[1];
    from_server_ = up[0];
    return true;
  }

  unsigned char *area() { return area_; }
  pid_t server() const { return server_; }

  bool send(uint32_t message) { return write(to_server_, &message, 4) == 4; }
  // The next message from the server; false at its end or after a timeout.
  bool receive(uint32_t *message)
  {
    struct pollfd ready = {from_server_, POLLIN, 0};
    if (poll(&ready, 1, 10000) != 1) return false;
    return read(from_server_, message, 4) == 4;
  }

  // Closes the channel, which must end the server; returns its wait status
  // and sets *errors to what it wrote on standard error.
  int close_and_wait_server(std::string *errors)
  {
    close(to_server_);
    close(from_server_);
    to_server_ = from_server_ = -1;
    int status = 0;
    waitpid(server_, &status, 0);
    server_ = -1;
    char buffer[256];
    ssize_t got;
    while ((got = read(server_errors_, buffer, sizeof buffer)) > 0) errors->append(buffer, size_t(got));
    return status;
  }

 private:
  Segment map_;
  unsigned char *area_ = nullptr;
  int to_server_ = -1, from_server_ = -1, server_errors_ = -1;
  pid_t server_ = -1;
};

// What a test case does is chosen by the fuzzer through byte 1 of the map.
enum Case : unsigned char {
  EXIT_WITH_FD_REPORT = 1,  // exits 0 when 198 and 199 are closed and the map is marked in use
  STOP_THEN_EXIT_5 = 2,     // stops itself; once resumed, exits 5
  ABORT = 3,                // dies of SIGABRT
  STOP_FOREVER = 4,         // stops itself; resumed, it stops again
};

int run_case(const unsigned char *area)
{
  // The child writes the map the fuzzer sees: byte 2 counts the runs.
  vesk_afl_area_ptr[2]++;
  switch (area[1]) {
  case EXIT_WITH_FD_REPORT: {
    bool closed = fcntl(fd_from_fuzzer, F_GETFD) < 0 && fcntl(fd_to_fuzzer, F_GETFD) < 0;
    return closed && area[0] == 1 ? 0 : 1;
  }
  case STOP_THEN_EXIT_5: raise(SIGSTOP); return 5;
  case ABORT: abort();
  case STOP_FOREVER:
    for (;;) raise(SIGSTOP);
  default: return 99;
  }
}

struct Report {
  uint32_t pid = 0;
  int status = 0;
};

TEST(AflForkServer, ServesEachTestCaseInAFreshChild)
{
  FakeFuzzer fuzzer;
  ASSERT_TRUE(fuzzer.start(run_case));
  uint32_t hello = 1;
  ASSERT_TRUE(fuzzer.receive(&hello));
  EXPECT_EQ(hello, 0u);
  unsigned char *area = fuzzer.area();
  EXPECT_EQ(area[0], 1) << "the server marks the map in use";

  // As afl-fuzz does, the map is cleared before each go: each child marks
  // it in use again.
  auto run = [&](Case what, uint32_t go) {
    area[0] = 0;
    area[1] = what;
    Report report;
    EXPECT_TRUE(fuzzer.send(go));
    uint32_t status = 0;
    EXPECT_TRUE(fuzzer.receive(&report.pid));
    EXPECT_TRUE(fuzzer.receive(&status));
    report.status = int(status);
    return report;
  };

  // Ended children: the message after each status is both the killed flag
  // (ignored: the child has ended) and the go for the next test case.
  std::vector<uint32_t> pids;
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    Report r = run(EXIT_WITH_FD_REPORT, i == 0 ? 0xdeadbeef : 0);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status;
    EXPECT_NE(r.pid, uint32_t(fuzzer.server()));
    for (uint32_t earlier : pids) EXPECT_NE(r.pid, earlier);
    pids.push_back(r.pid);
  }
  EXPECT_EQ(area[2], 3) << "each child wrote into the fuzzer's map";

  Report aborted = run(ABORT, 0);
  EXPECT_TRUE(WIFSIGNALED(aborted.status) && WTERMSIG(aborted.status) == SIGABRT) << aborted.status;

  // A child that stops itself is resumed, and reported again, unless killed.
  Report stopped = run(STOP_THEN_EXIT_5, 0);
  ASSERT_TRUE(WIFSTOPPED(stopped.status)) << stopped.status;
  ASSERT_TRUE(fuzzer.send(0));
  uint32_t pid = 0, status = 0;
  ASSERT_TRUE(fuzzer.receive(&pid));
  ASSERT_TRUE(fuzzer.receive(&status));
  EXPECT_EQ(pid, stopped.pid) << "the same child runs the next test case";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;

  Report killed = run(STOP_FOREVER, 0);
  ASSERT_TRUE(WIFSTOPPED(killed.status)) << killed.status;
  ASSERT_EQ(kill(pid_t(killed.pid), SIGKILL), 0);
  Report after = run(EXIT_WITH_FD_REPORT, 1);
  EXPECT_NE(after.pid, killed.pid) << "a killed child is replaced";
  EXPECT_TRUE(WIFEXITED(after.status) && WEXITSTATUS(after.status) == 0) << after.status;
  errno = 0;
  EXPECT_EQ(kill(pid_t(killed.pid), 0), -1) << "the server reaped the killed child";
  EXPECT_EQ(errno, ESRCH);

  std::string errors;
  int server_status = fuzzer.close_and_wait_server(&errors);
  EXPECT_TRUE(WIFSIGNALED(server_status) && WTERMSIG(server_status) == SIGABRT)
      << "the server ends with a fatal error when the fuzzer goes away: " << server_status;
  EXPECT_EQ(errors, "Fatal error: reading from afl-fuzz\n");
}

// The killed flag concerns a stopped child only: after a child that has
// ended, a nonzero flag is just the go for the next one (waiting for the
// ended child once more would fail).
TEST(AflForkServer, AKilledFlagOnAnEndedChildIsIgnored)
{
  FakeFuzzer fuzzer;
  ASSERT_TRUE(fuzzer.start(run_case));
  uint32_t hello = 1, pid = 0, status = 0;
  ASSERT_TRUE(fuzzer.receive(&hello));
  fuzzer.area()[1] = EXIT_WITH_FD_REPORT;
  for (uint32_t flag : {0u, 1u, 1u}) {
    SCOPED_TRACE(flag);
    ASSERT_TRUE(fuzzer.send(flag));
    ASSERT_TRUE(fuzzer.receive(&pid));
    ASSERT_TRUE(fuzzer.receive(&status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

}  // namespace
