// The event trace: a buffer of timestamped events in memory, written out in
// batches to one binary file per process.
//
// The file (all integers little-endian, records back to back): a stream
// header of 8 bytes (magic C1 1F FC C1, format version 1 on 2 bytes, stream
// id 0 on 2 bytes), then event records of a 16-byte header (timestamp in ns
// since start-up on 8 bytes, the start-up process id on 4, the event type on
// 4) and the payload of the type. Every batch ends with a flush record whose
// timestamp is the moment its writing began. eventlog.tsdl describes the same
// layout for CTF readers; the runtime writes it as "metadata" beside every
// trace.
//
// Ownership: the buffer and the stream exist from start-up until the exit
// handler, vesk_eventlog_disable or a failed write releases them; each
// release nulls its pointer, so a second one finds nothing to release.
// vesk_ev_recording is set only while both exist and tracing is neither
// disabled nor paused. Once released, tracing never starts again in the
// process: a second start-up finds the trace already initialised.
//
// Trust: the file name is predictable (its directory may be shared), so it
// is opened without following a symbolic link, without blocking on a FIFO,
// not inherited by commands the program runs, and written only if it is a
// regular file of the user with no other link; it is truncated only after
// those checks.
#include "diag/eventlog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "memory/primitives.h"
#include "vesk/misc.h"
#include "vesk/state.h"

namespace {

#include "eventlog_metadata.inc"

constexpr uint32_t stream_magic = 0xC1FC1FC1u;
constexpr uint16_t format_version = 1;
constexpr size_t file_name_bsz = 4096;
constexpr size_t event_header_bsz = 16;
// The longest payload: a count and a counter kind.
constexpr size_t payload_max_bsz = 10;

struct trace_event {
  uint64_t timestamp;
  int32_t pid;
  uint32_t type;
  uint16_t phase;
  uint16_t counter_kind;
  uint8_t alloc_bucket;
  uint64_t counter_value;
};

struct event_buffer {
  vesk_uintnat count;
  trace_event events[VESK_EV_BUFFER_EVENTS];
};

event_buffer *buffer = nullptr;
// Set by the first start-up that asked for a trace.
bool initialised = false;

FILE *trace_out() { return static_cast<FILE *>(Vesk_state->eventlog_out); }

void update_recording()
{
  struct Vesk_state *s = Vesk_state;
  vesk_ev_recording = s->eventlog_enabled && !s->eventlog_paused && buffer != nullptr && s->eventlog_out != nullptr;
}

uint64_t monotonic_ns()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

uint64_t since_startup() { return monotonic_ns() - uint64_t(Vesk_state->eventlog_startup_timestamp); }

unsigned char *put16(unsigned char *p, uint16_t v)
{
  p[0] = uint8_t(v), p[1] = uint8_t(v >> 8);
  return p + 2;
}

unsigned char *put32(unsigned char *p, uint32_t v)
{
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
  return p + 4;
}

unsigned char *put64(unsigned char *p, uint64_t v)
{
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
  return p + 8;
}

// One record in the file's form; returns its length.
size_t encode_record(unsigned char *out, uint64_t timestamp, uint32_t pid, const trace_event &ev)
{
  unsigned char *p = put64(out, timestamp);
  p = put32(p, pid);
  p = put32(p, ev.type);
  switch (ev.type) {
    case VESK_EV_ENTRY:
    case VESK_EV_EXIT: p = put16(p, ev.phase); break;
    case VESK_EV_COUNTER: p = put16(put64(p, ev.counter_value), ev.counter_kind); break;
    case VESK_EV_ALLOC: p = put64(p, ev.counter_value), *p++ = ev.alloc_bucket; break;
    case VESK_EV_FLUSH: p = put64(p, ev.counter_value); break;
    default: break;
  }
  return size_t(p - out);
}

// Releases the buffer and the stream, whichever still exist.
void release_trace()
{
  struct Vesk_state *s = Vesk_state;
  s->eventlog_enabled = 0;
  vesk_ev_recording = 0;
  if (buffer != nullptr) {
    vesk_stat_free(buffer);
    buffer = nullptr;
  }
  if (s->eventlog_out != nullptr) {
    fclose(trace_out());
    s->eventlog_out = nullptr;
  }
}

void fail_writing()
{
  if (vesk_runtime_warnings_active()) fputs("[lorv] error while writing trace file, disabling eventlog\n", stderr);
  release_trace();
}

// Writes the buffered events and a flush record, then flushes the stream.
// On a failed write, tracing stops and nothing more is written.
void write_out()
{
  FILE *out = trace_out();
  if (buffer == nullptr || out == nullptr) return;
  uint32_t pid = uint32_t(Vesk_state->eventlog_startup_pid);
  uint64_t batch_start = since_startup();
  unsigned char record[event_header_bsz + payload_max_bsz];
  for (vesk_uintnat i = 0; i < buffer->count; i++) {
    const trace_event &ev = buffer->events[i];
    size_t n = encode_record(record, ev.timestamp, pid, ev);
    if (fwrite(record, 1, n, out) != n) return fail_writing();
  }
  trace_event flush{};
  flush.type = VESK_EV_FLUSH;
  flush.counter_value = since_startup() - batch_start;
  size_t n = encode_record(record, batch_start, pid, flush);
  if (fwrite(record, 1, n, out) != n || fflush(out) != 0) return fail_writing();
  buffer->count = 0;
}

void write_out_at_exit()
{
  if (Vesk_state == nullptr) return;
  if (Vesk_state->eventlog_enabled && !Vesk_state->eventlog_paused) write_out();
  release_trace();
}

// The file name of the trace; fatal when it does not fit.
void make_file_name(char *name, long pid)
{
  const char *prefix = vesk_secure_getenv("LORV_EVENTLOG_PREFIX");
  int n = prefix != nullptr ? snprintf(name, file_name_bsz, "%s.%ld.eventlog", prefix, pid)
                            : snprintf(name, file_name_bsz, "vesk-%ld.eventlog", pid);
  if (n < 0 || size_t(n) >= file_name_bsz) vesk_fatal_error("eventlog: specified LORV_EVENTLOG_PREFIX is too long");
}

bool write_all(int fd, const char *data, size_t len)
{
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n, len -= size_t(n);
  }
  return true;
}

// Whether the file at path holds exactly text.
bool holds_text(const char *path, const char *text, size_t len)
{
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) == len;
  char chunk[4096];
  for (size_t done = 0; same && done < len;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0 || done + size_t(n) > len || memcmp(chunk, text + done, size_t(n)) != 0) same = false;
    else done += size_t(n);
  }
  close(fd);
  return same;
}

// Whether a file at path may be replaced by the metadata: there is none, or
// it is CTF metadata too (an older version of ours, say). Any other file of
// that name is the user's, and stays.
bool may_hold_metadata(const char *path)
{
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) return false;
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  static const char ctf_start[] = "/* CTF 1.8 */";
  char start[sizeof ctf_start - 1];
  bool ours = read(fd, start, sizeof start) == ssize_t(sizeof start) && memcmp(start, ctf_start, sizeof start) == 0;
  close(fd);
  return ours;
}

// The CTF metadata, as "metadata" in the directory of the trace, so that
// the directory can be read as a CTF trace. Written through a temporary
// file and renamed, so that a reader or a second process never sees half
// of it; left alone when already there, and never put in the place of a
// file of that name that is not CTF metadata. A failure costs only the
// warning.
void write_metadata_beside(const char *trace_name)
{
  char path[file_name_bsz], tmp[file_name_bsz];
  const char *slash = strrchr(trace_name, '/');
  int dir_len = slash == nullptr ? 0 : int(slash - trace_name + 1);
  size_t len = strlen(eventlog_metadata);
  snprintf(path, sizeof path, "%.*smetadata", dir_len, trace_name);
  if (holds_text(path, eventlog_metadata, len)) return;
  if (!may_hold_metadata(path)) {
    if (vesk_runtime_warnings_active()) fprintf(stderr, "[lorv] eventlog: %s is not CTF metadata, left alone\n", path);
    return;
  }
  int n = snprintf(tmp, sizeof tmp, "%.*s.metadata.%ld.tmp", dir_len, trace_name, long(getpid()));
  int fd = n > 0 && size_t(n) < sizeof tmp ? vesk_open_own_regular_file(tmp) : -1;
  bool done = fd >= 0 && write_all(fd, eventlog_metadata, len);
  if (fd >= 0 && close(fd) != 0) done = false;
  if (done && rename(tmp, path) == 0) return;
  if (fd >= 0) unlink(tmp);
  if (vesk_runtime_warnings_active()) fprintf(stderr, "[lorv] eventlog: could not write %s\n", path);
}

}  // namespace

extern "C" {

VESK_INTERNAL int vesk_open_own_regular_file(const char *name)
{
  int fd = open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ftruncate(fd, 0) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}


VESK_INTERNAL int vesk_ev_recording = 0;
VESK_INTERNAL vesk_uintnat vesk_instr_alloc_jump = 0;
VESK_INTERNAL uint64_t vesk_ev_alloc_histogram[VESK_EV_ALLOC_BUCKETS];

VESK_INTERNAL void vesk_eventlog_init(void)
{
  struct Vesk_state *s = Vesk_state;
  if (initialised) return;
  const char *setting = vesk_secure_getenv("LORV_EVENTLOG_ENABLED");
  if (setting != nullptr) {
    s->eventlog_enabled = 1;
    if (setting[0] == 'p') s->eventlog_paused = 1;
  } else if (!s->eventlog_enabled) {
    return;
  }
  initialised = true;
  s->eventlog_startup_timestamp = int64_t(monotonic_ns());
  s->eventlog_startup_pid = getpid();

  char name[file_name_bsz];
  make_file_name(name, long(s->eventlog_startup_pid));
  int fd = vesk_open_own_regular_file(name);
  FILE *out = fd < 0 ? nullptr : fdopen(fd, "wb");
  if (out == nullptr) vesk_fatal_error("eventlog: could not open trace for writing");
  s->eventlog_out = out;

  unsigned char header[8];
  put16(put16(put32(header, stream_magic), format_version), 0);
  if (fwrite(header, 1, sizeof header, out) != sizeof header || fflush(out) != 0) {
    s->eventlog_enabled = 0;
    fclose(out);
    s->eventlog_out = nullptr;
  }

  buffer = static_cast<event_buffer *>(vesk_stat_alloc_noexc(sizeof(event_buffer)));
  if (buffer == nullptr) vesk_fatal_error("eventlog: could not allocate event buffer");
  buffer->count = 0;
  memset(vesk_ev_alloc_histogram, 0, sizeof vesk_ev_alloc_histogram);
  atexit(write_out_at_exit);
  if (s->eventlog_out != nullptr) write_metadata_beside(name);
  update_recording();
}

VESK_INTERNAL void vesk_eventlog_disable(void)
{
  struct Vesk_state *s = Vesk_state;
  if (s->eventlog_enabled && !s->eventlog_paused) write_out();
  release_trace();
}

VESK_INTERNAL void vesk_eventlog_flush_before_fork(void)
{
  // An embedder may fork before the runtime has a state record.
  if (Vesk_state == nullptr) return;
  if (buffer != nullptr && buffer->count > 0 && vesk_ev_recording) write_out();
  else if (trace_out() != nullptr) fflush(trace_out());
}

VESK_INTERNAL void vesk_ev_record(uint32_t type, uint16_t phase, uint16_t kind, uint8_t bucket, uint64_t count)
{
  if (!vesk_ev_recording) return;
  if (buffer->count == VESK_EV_BUFFER_EVENTS) {
    write_out();
    // A failed write stopped tracing.
    if (!vesk_ev_recording) return;
  }
  trace_event &ev = buffer->events[buffer->count];
  ev.type = type;
  ev.phase = phase;
  ev.counter_kind = kind;
  ev.alloc_bucket = bucket;
  ev.counter_value = count;
  ev.pid = 0;
  ev.timestamp = since_startup();
  buffer->count++;
}

VESK_INTERNAL void vesk_ev_record_alloc_histogram(void)
{
  for (unsigned b = 1; b < VESK_EV_ALLOC_BUCKETS; b++) {
    if (vesk_ev_alloc_histogram[b] == 0) continue;
    vesk_ev_record(VESK_EV_ALLOC, 0, 0, uint8_t(b), vesk_ev_alloc_histogram[b]);
  }
  // Every counter starts again, bucket 0 included (it never counts).
  memset(vesk_ev_alloc_histogram, 0, sizeof vesk_ev_alloc_histogram);
}

VESK_INTERNAL void vesk_ev_write_out_and_flush(void)
{
  if (vesk_ev_recording) write_out();
}

}  // extern "C"

VESK_PRIM value vesk_eventlog_pause(value unit)
{
  struct Vesk_state *s = Vesk_state;
  if (s->eventlog_enabled && !s->eventlog_paused) {
    s->eventlog_paused = 1;
    update_recording();
    write_out();
  }
  (void)unit;
  return VESK_UNIT;
}

VESK_PRIM value vesk_eventlog_resume(value unit)
{
  struct Vesk_state *s = Vesk_state;
  if (s->eventlog_enabled) {
    s->eventlog_paused = 0;
    update_recording();
  }
  (void)unit;
  return VESK_UNIT;
}
