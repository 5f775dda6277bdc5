// The event trace, end to end: each case starts the trace in a child process
// (tracing starts once per process), records through the same calls as the
// collector, ends with exit so that the exit handler runs, and the parent
// reads the file back with its own decoder of the record layout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "diag/eventlog.h"
#include "runtime_fixture.h"
#include "test_support.h"
#include "vesk/misc.h"
#include "vesk/state.h"

extern "C" value vesk_eventlog_pause(value unit);
extern "C" value vesk_eventlog_resume(value unit);

namespace {

struct record {
  uint64_t time;
  uint32_t pid;
  uint32_t type;
  uint64_t value;  // count or flush duration
  unsigned id;     // phase, counter kind or bucket
};

struct trace_file {
  bool header_ok = false;
  std::vector<record> records;
  size_t trailing_bytes = 0;
};

uint64_t le(const std::string &s, size_t at, int n)
{
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | uint8_t(s[at + size_t(i)]);
  return v;
}

trace_file decode(const std::string &bytes)
{
  trace_file t;
  t.header_ok = bytes.size() >= 8 && bytes.compare(0, 4, "\xC1\x1F\xFC\xC1") == 0 && le(bytes, 4, 2) == 1 &&
                le(bytes, 6, 2) == 0;
  size_t pos = 8;
  while (pos + 16 <= bytes.size()) {
    record r{le(bytes, pos, 8), uint32_t(le(bytes, pos + 8, 4)), uint32_t(le(bytes, pos + 12, 4)), 0, 0};
    size_t p = pos + 16, len = 0;
    switch (r.type) {
      case 0: case 1: len = 2; break;
      case 2: len = 10; break;
      case 3: len = 9; break;
      case 4: len = 8; break;
      default: ADD_FAILURE() << "unknown event type " << r.type; return t;
    }
    if (p + len > bytes.size()) break;
    if (r.type <= 1) r.id = unsigned(le(bytes, p, 2));
    if (r.type == 2) r.value = le(bytes, p, 8), r.id = unsigned(le(bytes, p + 8, 2));
    if (r.type == 3) r.value = le(bytes, p, 8), r.id = uint8_t(bytes[p + 8]);
    if (r.type == 4) r.value = le(bytes, p, 8);
    t.records.push_back(r);
    pos = p + len;
  }
  t.trailing_bytes = bytes.size() > pos ? bytes.size() - pos : 0;
  return t;
}

// "e5" for an entry of phase 5, "x5" an exit, "c12=7" a counter, "a19=2" an
// allocation count, "F" a flush record: a trace in one line.
std::string shape(const trace_file &t)
{
  std::string s;
  for (const record &r : t.records) {
    if (!s.empty()) s += ' ';
    switch (r.type) {
      case 0: s += "e" + std::to_string(r.id); break;
      case 1: s += "x" + std::to_string(r.id); break;
      case 2: s += "c" + std::to_string(r.id) + "=" + std::to_string(r.value); break;
      case 3: s += "a" + std::to_string(r.id) + "=" + std::to_string(r.value); break;
      default: s += "F"; break;
    }
  }
  return s;
}

struct child_result {
  int status;  // exit code, or 128 + signal
  pid_t pid;
  std::string err;
};

// Runs body in a child process inside dir, with the trace's environment
// variables set as given (null: unset) and the trace started; the child then
// calls exit(0), which runs the trace's exit handler.
child_result run_traced(const lorv_test::TempDir &dir, const char *enabled, const char *prefix,
                        const std::function<void()> &body = [] {}, const std::function<void()> &before = [] {})
{
  lorv_test::start_runtime_memory();
  std::string err_path = dir.file(".stderr");
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
    if (chdir(dir.path().c_str()) != 0) _exit(100);
    unsetenv("LORV_EVENTLOG_ENABLED");
    unsetenv("LORV_EVENTLOG_PREFIX");
    if (enabled != nullptr) setenv("LORV_EVENTLOG_ENABLED", enabled, 1);
    if (prefix != nullptr) setenv("LORV_EVENTLOG_PREFIX", prefix, 1);
    before();
    vesk_eventlog_init();
    body();
    exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  child_result r{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), pid,
                 lorv_test::read_file(err_path)};
  unlink(err_path.c_str());
  return r;
}

std::string trace_name(pid_t pid) { return "vesk-" + std::to_string(pid) + ".eventlog"; }

trace_file read_trace(const lorv_test::TempDir &dir, pid_t pid)
{
  return decode(lorv_test::read_file(dir.file(trace_name(pid))));
}

std::vector<std::string> files_in(const lorv_test::TempDir &dir)
{
  std::vector<std::string> names;
  lorv_test::ProcessResult r = lorv_test::run_process("/bin/ls", {"ls", "-A", dir.path()}, {});
  size_t start = 0;
  for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
    names.push_back(r.out.substr(start, nl - start));
  return names;
}

void record_entries(int n)
{
  for (int i = 0; i < n; i++) vesk_ev_begin(VESK_EV_GC_MAJOR);
}

TEST(EventTrace, NothingIsCreatedWhenNotAsked)
{
  lorv_test::TempDir dir;
  child_result r = run_traced(dir, nullptr, "trace", [] { record_entries(3); });
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(files_in(dir).empty());
}

// 4097 events: a full batch written when the 4097th arrives, then the last
// one at exit, each batch closed by a flush record; every record carries
// the start-up pid, and time stamps grow within a batch.
TEST(EventTrace, FullBufferIsWrittenAsOneBatch)
{
  lorv_test::TempDir dir;
  child_result r = run_traced(dir, "1", nullptr, [] { record_entries(VESK_EV_BUFFER_EVENTS + 1); });
  ASSERT_EQ(r.status, 0) << r.err;
  trace_file t = read_trace(dir, r.pid);
  ASSERT_TRUE(t.header_ok);
  EXPECT_EQ(t.trailing_bytes, 0u);
  ASSERT_EQ(t.records.size(), size_t(VESK_EV_BUFFER_EVENTS + 3));
  EXPECT_EQ(t.records[VESK_EV_BUFFER_EVENTS].type, 4u);
  EXPECT_EQ(t.records[VESK_EV_BUFFER_EVENTS + 1].type, 0u);
  EXPECT_EQ(t.records.back().type, 4u);
  // Started well under a second ago.
  EXPECT_LT(t.records.front().time, uint64_t(1000000000));
  for (size_t i = 0; i < t.records.size(); i++) {
    EXPECT_EQ(t.records[i].pid, uint32_t(r.pid));
    if (i > 0 && t.records[i].type != 4 && t.records[i - 1].type != 4) {
      EXPECT_LE(t.records[i - 1].time, t.records[i].time) << "record " << i;
    }
  }
  // A flush record is stamped when its batch began to be written: after the
  // batch's events, before the next batch's.
  EXPECT_GE(t.records[VESK_EV_BUFFER_EVENTS].time, t.records[VESK_EV_BUFFER_EVENTS - 1].time);
  EXPECT_LE(t.records[VESK_EV_BUFFER_EVENTS].time, t.records[VESK_EV_BUFFER_EVENTS + 1].time);
}

TEST(EventTrace, RecordsOfEveryKind)
{
  struct shape_case {
    const char *name;
    std::function<void()> body;
    const char *expected;  // "F" at the end is the exit handler's batch
  } cases[] = {
      {"phases", [] { vesk_ev_begin(VESK_EV_MINOR); vesk_ev_end(VESK_EV_MINOR); }, "e24 x24 F"},
      {"counter with a 64-bit value", [] { vesk_ev_counter(VESK_EV_C_PROMOTED, uint64_t(1) << 40); },
       "c12=1099511627776 F"},
      {"two flushes write the events once", [] { vesk_ev_begin(1); vesk_ev_flush(); vesk_ev_flush(); },
       "e1 F F F"},
      {"the histogram in bucket order, zero sizes never",
       [] {
         for (vesk_uintnat s : {100u, 0u, 9u, 10u, 99u, 5000u, 1u, 9u}) vesk_ev_alloc(s);
         vesk_ev_alloc_flush();
         vesk_ev_alloc_flush();
       },
       "a1=1 a9=2 a10=1 a18=1 a19=2 F"},
      {"pause writes out and drops what follows",
       [] {
         vesk_ev_begin(2);
         vesk_eventlog_pause(VESK_UNIT);
         vesk_ev_begin(3);
         vesk_ev_alloc(5);
         vesk_eventlog_pause(VESK_UNIT);
         vesk_eventlog_resume(VESK_UNIT);
         vesk_ev_alloc_flush();
         vesk_ev_end(2);
       },
       "e2 F x2 F"},
      {"disable writes out, and nothing is recorded after",
       [] {
         vesk_ev_begin(4);
         vesk_eventlog_disable();
         vesk_ev_end(4);
         vesk_eventlog_resume(VESK_UNIT);
         vesk_ev_end(4);
         vesk_eventlog_disable();
       },
       "e4 F"},
      {"a second start-up changes nothing",
       [] {
         vesk_ev_begin(6);
         vesk_eventlog_init();
         vesk_ev_end(6);
       },
       "e6 x6 F"},
  };
  for (const shape_case &c : cases) {
    SCOPED_TRACE(c.name);
    lorv_test::TempDir dir;
    child_result r = run_traced(dir, "1", nullptr, c.body);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    trace_file t = read_trace(dir, r.pid);
    EXPECT_TRUE(t.header_ok);
    EXPECT_EQ(shape(t), c.expected);
  }
}

TEST(EventTrace, AllocationBuckets)
{
  const struct {
    vesk_uintnat wosize;
    unsigned bucket;
  } cases[] = {{1, 1}, {9, 9}, {10, 10}, {19, 10}, {20, 11}, {99, 18}, {100, 19}, {4194303, 19}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.wosize);
    EXPECT_EQ(vesk_ev_alloc_bucket(c.wosize), c.bucket);
  }
}

// A trace started paused holds its header alone until the program resumes it.
TEST(EventTrace, StartedPaused)
{
  lorv_test::TempDir dir;
  child_result quiet = run_traced(dir, "paused", nullptr, [] { record_entries(5); });
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(lorv_test::read_file(dir.file(trace_name(quiet.pid))), std::string("\xC1\x1F\xFC\xC1\x01\x00\x00\x00", 8));
  child_result resumed = run_traced(dir, "p", nullptr, [] {
    record_entries(2);
    vesk_eventlog_resume(VESK_UNIT);
    vesk_ev_end(VESK_EV_GC_MAJOR);
  });
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(shape(read_trace(dir, resumed.pid)), "x5 F");
}

// The name comes from the prefix and the pid; the CTF metadata lands beside
// the trace, in the trace's own directory.
TEST(EventTrace, FileNamesAndMetadata)
{
  lorv_test::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("traces").c_str(), 0755), 0);
  child_result r = run_traced(dir, "1", "traces/run");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(decode(lorv_test::read_file(dir.file("traces/run." + std::to_string(r.pid) + ".eventlog"))).header_ok);
  std::string tsdl_source = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/tests/unit/")) +
                            "/runtime/diag/eventlog.tsdl";
  std::string metadata = lorv_test::read_file(dir.file("traces/metadata"));
  EXPECT_EQ(metadata, lorv_test::read_file(tsdl_source));
  EXPECT_EQ(metadata.compare(0, 13, "/* CTF 1.8 */"), 0);

  child_result plain = run_traced(dir, "1", nullptr);
  ASSERT_EQ(plain.status, 0) << plain.err;
  std::vector<std::string> names = files_in(dir);
  EXPECT_NE(std::find(names.begin(), names.end(), trace_name(plain.pid)), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "metadata"), names.end());
  // Nothing temporary is left behind.
  EXPECT_EQ(names.size(), 3u);

  // A file of that name that is not CTF metadata is the user's, and stays;
  // an older CTF metadata is brought up to date.
  const struct {
    const char *before;
    bool replaced;
  } cases[] = {{"my notes", false}, {"/* CTF 1.8 */ older", true}, {"", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.before);
    lorv_test::TempDir other;
    other.write("metadata", c.before);
    child_result again = run_traced(other, "1", nullptr);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(lorv_test::read_file(other.file("metadata")), c.replaced ? metadata : std::string(c.before));
  }
}

// What may stand at the trace's name: the trace is written only into a
// regular file of the user with no other link, never through a symbolic
// link, and opening it never blocks. The descriptor is not inherited by
// commands the program runs.
TEST(EventTrace, UnsafeFilesAreRefused)
{
  using maker = void (*)(const std::string &dir, const std::string &name);
  struct place_case {
    const char *name;
    maker make;
    bool accepted;
  } cases[] = {
      {"nothing there", [](const std::string &, const std::string &) {}, true},
      {"old trace of ours",
       [](const std::string &, const std::string &n) {
         FILE *f = fopen(n.c_str(), "w");
         fputs("an older trace, longer than the new one", f);
         fclose(f);
       },
       true},
      {"symbolic link", [](const std::string &d, const std::string &n) { (void)!symlink((d + "/victim").c_str(), n.c_str()); },
       false},
      {"second link of a file", [](const std::string &d, const std::string &n) { (void)!link((d + "/victim").c_str(), n.c_str()); },
       false},
      {"fifo", [](const std::string &, const std::string &n) { (void)!mkfifo(n.c_str(), 0600); }, false},
      {"directory", [](const std::string &, const std::string &n) { (void)!mkdir(n.c_str(), 0700); }, false},
  };
  for (const place_case &c : cases) {
    SCOPED_TRACE(c.name);
    lorv_test::TempDir dir;
    dir.write("victim", "keep");
    child_result r = run_traced(
        dir, "1", nullptr,
        [] {
          int fd = fileno(static_cast<FILE *>(Vesk_state->eventlog_out));
          if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC)) _exit(3);
          vesk_ev_begin(0);
        },
        [&] { c.make(dir.path(), dir.file(trace_name(getpid()))); });
    EXPECT_EQ(lorv_test::read_file(dir.file("victim")), "keep");
    if (c.accepted) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(shape(read_trace(dir, r.pid)), "e0 F");
    } else {
      EXPECT_EQ(r.status, 128 + SIGABRT);
      EXPECT_EQ(r.err, "Fatal error: eventlog: could not open trace for writing\n");
    }
  }
}

// A failed write stops tracing with one warning; the program goes on, and
// the exit handler finds nothing left to close or free (the sanitizer
// build would see a second fclose or free).
TEST(EventTrace, WriteFailureDisablesTracing)
{
  lorv_test::TempDir dir;
  child_result r = run_traced(dir, "1", nullptr, [] {
    vesk_runtime_warnings = 1;
    signal(SIGXFSZ, SIG_IGN);
    // Room for the header and a few records only.
    struct rlimit limit = {200, 200};
    setrlimit(RLIMIT_FSIZE, &limit);
    record_entries(VESK_EV_BUFFER_EVENTS + 10);
    if (vesk_ev_recording || Vesk_state->eventlog_enabled || Vesk_state->eventlog_out != nullptr) _exit(3);
    vesk_ev_flush();
    vesk_eventlog_disable();
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "[lorv] (use Sys.enable_runtime_warnings to control these warnings)\n"
            "[lorv] error while writing trace file, disabling eventlog\n");
  trace_file t = read_trace(dir, r.pid);
  EXPECT_TRUE(t.header_ok);
  EXPECT_LE(lorv_test::read_file(dir.file(trace_name(r.pid))).size(), 200u);
}

// Before a fork the runtime makes, the buffer is written out: the child
// inherits an empty buffer and the file, so no event appears twice.
TEST(EventTrace, FlushBeforeForkKeepsEventsOnce)
{
  lorv_test::TempDir dir;
  child_result r = run_traced(dir, "1", nullptr, [] {
    vesk_ev_begin(1);
    vesk_ev_end(1);
    vesk_eventlog_flush_before_fork();
    // Nothing buffered: nothing written.
    vesk_eventlog_flush_before_fork();
    pid_t pid = fork();
    if (pid == 0) {
      vesk_ev_begin(2);
      exit(0);
    }
    waitpid(pid, nullptr, 0);
    vesk_ev_begin(3);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  trace_file t = read_trace(dir, r.pid);
  EXPECT_EQ(shape(t), "e1 x1 F e2 F e3 F");
  for (const record &rec : t.records) EXPECT_EQ(rec.pid, uint32_t(r.pid));
}

}  // namespace
