// Cooperation with the coverage-guided fuzzer afl-fuzz, an outside tool.
//
// When afl-fuzz runs the process it names a System V shared-memory segment in
// __AFL_SHM_ID, and passes two descriptors: 198, on which it sends 4-byte
// messages, and 199, on which it reads them. The process attaches the
// segment as its coverage map and becomes the fork server: it forks one
// child per test case from the state reached at the end of start-up, reports
// the child's process id and wait status, and resumes a child that stopped
// itself to run the next test case in place (a persistent program) unless
// afl-fuzz says it has killed it. Every message is one read or write of
// exactly 4 bytes in the machine's byte order; anything else ends the server
// with a fatal error, which is how it ends when afl-fuzz goes away.
//
// Trust: the environment variable and the segment come from whoever started
// the process. The id must be a plain decimal number that fits an int, and
// the segment is written only once it is known to hold the whole map and to
// have been created by this user (afl-fuzz creates it with mode 0600 for
// itself): any other segment the user may attach, possibly another
// program's, is refused. The id of an attached segment cannot be reused for
// another segment until it is detached, so checking after attaching sees
// the segment that was attached.
//
// Under the fuzzer an uncaught exception aborts the process, which afl-fuzz
// counts as a crash; an exit with code 2 would be an ordinary run.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "diag/eventlog.h"
#include "memory/primitives.h"
#include "vesk/afl.h"
#include "vesk/fail.h"
#include "vesk/misc.h"

namespace {

constexpr int afl_fd_read = 198;
constexpr int afl_fd_write = 199;

// The map that instrumented code writes into before (or without) the fuzzer.
unsigned char unattached_area[VESK_AFL_MAP_SIZE];

bool setup_has_run = false;

// A non-empty string of decimal digits whose value fits a segment id.
bool parse_shm_id(const char *text, int *id)
{
  if (text[0] == '\0') return false;
  for (const char *p = text; *p != '\0'; p++)
    if (*p < '0' || *p > '9') return false;
  errno = 0;
  char *end = nullptr;
  long parsed = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || parsed > INT_MAX) return false;
  *id = int(parsed);
  return true;
}

unsigned char *attach_map(int id)
{
  void *area = shmat(id, nullptr, 0);
  if (area == reinterpret_cast<void *>(-1)) vesk_fatal_error("afl-fuzz: could not attach shm area");
  struct shmid_ds info;
  bool usable = shmctl(id, IPC_STAT, &info) == 0 && info.shm_segsz >= VESK_AFL_MAP_SIZE &&
                info.shm_perm.cuid == geteuid();
  if (!usable) {
    shmdt(area);
    vesk_fatal_error("afl-fuzz: could not attach shm area");
  }
  return static_cast<unsigned char *>(area);
}

// Seen by afl-fuzz as a map in use even where little code is instrumented.
void mark_map_in_use() { vesk_afl_area_ptr[0] = 1; }

// A message from afl-fuzz; fatal unless it arrives whole.
uint32_t read_message()
{
  uint32_t message;
  if (read(afl_fd_read, &message, sizeof message) != ssize_t(sizeof message))
    vesk_fatal_error("reading from afl-fuzz");
  return message;
}

void write_message(uint32_t message)
{
  if (write(afl_fd_write, &message, sizeof message) != ssize_t(sizeof message))
    vesk_fatal_error("writing to afl-fuzz");
}

int wait_for(pid_t child, int options)
{
  int status = 0;
  if (waitpid(child, &status, options) < 0) vesk_fatal_error("afl-fuzz: waitpid failed");
  return status;
}

// Reports on one child until it has ended or afl-fuzz has killed it.
void serve_child(pid_t child)
{
  for (;;) {
    write_message(uint32_t(child));
    int status = wait_for(child, WUNTRACED);
    write_message(uint32_t(status));
    uint32_t killed = read_message();
    if (!WIFSTOPPED(status)) return;
    if (killed != 0) {
      wait_for(child, 0);
      return;
    }
    // A persistent child stopped itself after a test case: it runs the next one.
    kill(child, SIGCONT);
  }
}

// Never returns in the server; returns in each child, which runs the program.
void run_fork_server()
{
  for (;;) {
    // The child would write the events buffered so far once more.
    vesk_eventlog_flush_before_fork();
    pid_t child = fork();
    if (child < 0) vesk_fatal_error("afl-fuzz: could not fork");
    if (child == 0) {
      close(afl_fd_read);
      close(afl_fd_write);
      // afl-fuzz clears the map before each go, so the mark the set-up made
      // is gone: without it a run of code that records nothing would look
      // like a target without instrumentation, which afl-fuzz refuses.
      mark_map_in_use();
      return;
    }
    serve_child(child);
  }
}

}  // namespace

extern "C" {

VESK_API unsigned char *vesk_afl_area_ptr = unattached_area;
VESK_API vesk_uintnat vesk_afl_prev_loc = 0;

VESK_API value vesk_setup_afl(value unit)
{
  (void)unit;
  if (setup_has_run) return VESK_UNIT;
  setup_has_run = true;
  const char *shm_id_text = vesk_secure_getenv("__AFL_SHM_ID");
  if (shm_id_text == nullptr) return VESK_UNIT;
  vesk_abort_on_uncaught_exn = 1;
  int shm_id = 0;
  if (!parse_shm_id(shm_id_text, &shm_id)) vesk_fatal_error("afl-fuzz: bad shm id");
  vesk_afl_area_ptr = attach_map(shm_id);
  mark_map_in_use();
  uint32_t hello = 0;
  // Without a listener on 199 (afl-fuzz's minimisation mode) the program
  // runs once, in this process.
  if (write(afl_fd_write, &hello, sizeof hello) != ssize_t(sizeof hello)) return VESK_UNIT;
  read_message();
  run_fork_server();
  return VESK_UNIT;
}

VESK_PRIM value vesk_reset_afl_instrumentation(value full)
{
  if (VESK_INTVAL(full) != 0) memset(vesk_afl_area_ptr, 0, VESK_AFL_MAP_SIZE);
  vesk_afl_prev_loc = 0;
  return VESK_UNIT;
}

}  // extern "C"
