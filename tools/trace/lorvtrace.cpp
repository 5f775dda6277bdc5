// lorvtrace: reads the event traces that lorvrun writes (LORV_EVENTLOG_ENABLED)
// and prints a summary of them for people, or turns them into Chrome
// trace-event JSON, which Perfetto and chrome://tracing show as a timeline.
//
//   lorvtrace summary TRACE...         collections, slices, compactions and the
//                                      allocation histogram of each trace
//   lorvtrace json [-o OUT] TRACE...   every event, one process per trace
//
// The file: a stream header of 8 bytes (magic C1 1F FC C1, version 1, stream
// id 0), then records of a 16-byte header (timestamp in ns since the traced
// process started, process id, type; little-endian) and a payload chosen by
// the type. A trace cut short (a process killed while writing) is read up to
// its last whole record, with a warning. Each trace is read on its own: its
// times count from its own process's start.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr unsigned char stream_magic[4] = {0xC1, 0x1F, 0xFC, 0xC1};
constexpr unsigned format_version = 1;
constexpr size_t header_bsz = 8, record_header_bsz = 16;

enum event_type : uint32_t { ev_entry = 0, ev_exit = 1, ev_counter = 2, ev_alloc = 3, ev_flush = 4 };

const char *const phase_names[] = {
    "compaction", "recompaction", "Gc.set", "Gc.stat", "Gc.minor", "Gc.major", "Gc.full_major",
    "Gc.compact", "major slice", "cycle start", "sweep", "mark roots", "mark main", "mark final",
    "mark", nullptr, "roots: global data", nullptr, "roots: local", "roots: global", "roots: finalisers",
    "roots: memory profiler", "roots: hook", "cycle end", "minor collection", "minor: local roots",
    "minor: ref table", "minor: copy", "minor: finish", "minor: reset", "Gc.major_slice"};
constexpr unsigned phase_count = sizeof phase_names / sizeof phase_names[0];
constexpr unsigned phase_compaction = 0, phase_recompaction = 1, phase_major_slice = 8, phase_minor = 24;

const char *const counter_names[] = {
    "alloc jumps", "minor from alloc", "minor from make_vect", "minor from resize", "minor from ephemeron",
    "minor from memprof", "mark remaining", "mark fields", "mark pointers", "extra resources (1e-6)",
    "mark work", "sweep work", "promoted words", "major from alloc", "major from resources",
    "ref table full", "ephe ref table full", "custom table full"};
constexpr unsigned counter_count = sizeof counter_names / sizeof counter_names[0];
constexpr unsigned alloc_buckets = 20;

struct event {
  uint64_t time_ns;
  uint32_t pid;
  uint32_t type;
  uint16_t id;     // phase or counter kind
  uint8_t bucket;  // allocation bucket
  uint64_t value;  // count, or a flush's duration
};

struct trace {
  std::string path;
  std::vector<event> events;
  bool truncated = false;
};

uint64_t get_le(const unsigned char *p, int n)
{
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

size_t payload_bsz(uint32_t type)
{
  switch (type) {
    case ev_entry:
    case ev_exit: return 2;
    case ev_counter: return 10;
    case ev_alloc: return 9;
    case ev_flush: return 8;
    default: return SIZE_MAX;
  }
}

std::string phase_name(unsigned id)
{
  if (id < phase_count && phase_names[id] != nullptr) return phase_names[id];
  return "phase " + std::to_string(id);
}

std::string counter_name(unsigned id)
{
  if (id < counter_count) return counter_names[id];
  return "counter " + std::to_string(id);
}

std::string bucket_sizes(unsigned b)
{
  if (b < 10) return std::to_string(b);
  if (b < alloc_buckets - 1) return std::to_string((b - 9) * 10) + "-" + std::to_string((b - 9) * 10 + 9);
  return "100+";
}

// Reads a whole trace; false with a message on stderr when it is not one.
bool read_trace(const std::string &path, trace &t)
{
  t.path = path;
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    fprintf(stderr, "lorvtrace: %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  std::vector<unsigned char> bytes;
  unsigned char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  bool read_error = ferror(f) != 0;
  fclose(f);
  if (read_error) {
    fprintf(stderr, "lorvtrace: %s: read error\n", path.c_str());
    return false;
  }
  if (bytes.size() < header_bsz || memcmp(bytes.data(), stream_magic, 4) != 0) {
    fprintf(stderr, "lorvtrace: %s: not an event trace (no stream header)\n", path.c_str());
    return false;
  }
  unsigned version = unsigned(get_le(&bytes[4], 2));
  if (version != format_version) {
    fprintf(stderr, "lorvtrace: %s: trace format version %u, this tool reads %u\n", path.c_str(), version,
            format_version);
    return false;
  }
  size_t pos = header_bsz;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < record_header_bsz) {
      t.truncated = true;
      break;
    }
    const unsigned char *p = &bytes[pos];
    event ev{};
    ev.time_ns = get_le(p, 8);
    ev.pid = uint32_t(get_le(p + 8, 4));
    ev.type = uint32_t(get_le(p + 12, 4));
    size_t len = payload_bsz(ev.type);
    if (len == SIZE_MAX) {
      fprintf(stderr, "lorvtrace: %s: unknown event type %" PRIu32 " at offset %zu\n", path.c_str(), ev.type, pos);
      return false;
    }
    if (bytes.size() - pos - record_header_bsz < len) {
      t.truncated = true;
      break;
    }
    p += record_header_bsz;
    switch (ev.type) {
      case ev_entry:
      case ev_exit: ev.id = uint16_t(get_le(p, 2)); break;
      case ev_counter: ev.value = get_le(p, 8), ev.id = uint16_t(get_le(p + 8, 2)); break;
      case ev_alloc: ev.value = get_le(p, 8), ev.bucket = p[8]; break;
      default: ev.value = get_le(p, 8); break;
    }
    t.events.push_back(ev);
    pos += record_header_bsz + len;
  }
  if (t.truncated) fprintf(stderr, "lorvtrace: %s: the trace ends inside a record; read up to it\n", path.c_str());
  return true;
}

// Durations in ns of the completed spans of one phase: each exit closes the
// latest entry of its phase still open.
std::vector<uint64_t> phase_durations(const trace &t, unsigned phase)
{
  std::vector<uint64_t> open, done;
  for (const event &ev : t.events) {
    if ((ev.type != ev_entry && ev.type != ev_exit) || ev.id != phase) continue;
    if (ev.type == ev_entry) {
      open.push_back(ev.time_ns);
    } else if (!open.empty()) {
      done.push_back(ev.time_ns >= open.back() ? ev.time_ns - open.back() : 0);
      open.pop_back();
    }
  }
  return done;
}

void print_span_row(const char *what, std::vector<uint64_t> d)
{
  uint64_t total = 0, max = 0;
  for (uint64_t x : d) total += x, max = std::max(max, x);
  double median = 0;
  if (!d.empty()) {
    std::sort(d.begin(), d.end());
    size_t m = d.size() / 2;
    median = d.size() % 2 ? double(d[m]) : (double(d[m - 1]) + double(d[m])) / 2;
  }
  printf("  %-22s %8zu %14.3f %12.3f %12.3f\n", what, d.size(), double(total) / 1e3, median / 1e3, double(max) / 1e3);
}

void summarise(const trace &t)
{
  size_t batches = 0;
  for (const event &ev : t.events) batches += ev.type == ev_flush;
  uint64_t last = t.events.empty() ? 0 : t.events.back().time_ns;
  printf("%s: process %" PRIu32 ", %zu events in %zu batches, %.3f ms%s\n", t.path.c_str(),
         t.events.empty() ? 0 : t.events.front().pid, t.events.size(), batches, double(last) / 1e6,
         t.truncated ? " (cut short)" : "");
  printf("  %-22s %8s %14s %12s %12s\n", "", "count", "total (us)", "median (us)", "max (us)");
  print_span_row("minor collections", phase_durations(t, phase_minor));
  print_span_row("major slices", phase_durations(t, phase_major_slice));
  std::vector<uint64_t> compactions = phase_durations(t, phase_compaction);
  print_span_row("compactions", compactions);
  std::vector<uint64_t> recompactions = phase_durations(t, phase_recompaction);
  if (!recompactions.empty()) print_span_row("recompactions", recompactions);

  uint64_t histogram[alloc_buckets] = {};
  for (const event &ev : t.events)
    if (ev.type == ev_alloc && ev.bucket < alloc_buckets) histogram[ev.bucket] += ev.value;
  printf("  major-heap allocations by size in words:\n");
  printf("  %8s %8s %14s\n", "bucket", "words", "allocations");
  uint64_t total = 0;
  for (unsigned b = 1; b < alloc_buckets; b++) {
    if (histogram[b] == 0) continue;
    total += histogram[b];
    printf("  %8u %8s %14" PRIu64 "\n", b, bucket_sizes(b).c_str(), histogram[b]);
  }
  printf("  %8s %8s %14" PRIu64 "\n", "total", "", total);
}

void json_string(FILE *out, const std::string &s)
{
  fputc('"', out);
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') fprintf(out, "\\%c", c);
    else if (c < 0x20) fprintf(out, "\\u%04x", c);
    else fputc(c, out);
  }
  fputc('"', out);
}

// Chrome trace-event format: phases as begin/end pairs ("B"/"E"), counters
// and allocation counts as counter events ("C"), the writing of each batch
// as a complete event ("X"). Times are in microseconds. Each trace is a
// process of its own (its recorded pid; the trace's index when two traces
// share one).
bool write_json(FILE *out, const std::vector<trace> &traces)
{
  fputs("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n", out);
  bool first = true;
  std::map<uint32_t, int> pid_uses;
  for (size_t i = 0; i < traces.size(); i++) {
    const trace &t = traces[i];
    uint32_t pid = t.events.empty() ? uint32_t(i) : t.events.front().pid;
    if (pid_uses[pid]++ > 0) pid = uint32_t(i);
    auto begin = [&](const char *ph, uint64_t ns) {
      fprintf(out, "%s{\"ph\":\"%s\",\"pid\":%" PRIu32 ",\"tid\":%" PRIu32 ",\"ts\":%" PRIu64 ".%03u", first ? "" : ",\n",
              ph, pid, pid, ns / 1000, unsigned(ns % 1000));
      first = false;
    };
    begin("M", 0);
    fputs(",\"name\":\"process_name\",\"args\":{\"name\":", out);
    json_string(out, t.path);
    fputs("}}", out);
    for (const event &ev : t.events) {
      switch (ev.type) {
        case ev_entry:
        case ev_exit:
          begin(ev.type == ev_entry ? "B" : "E", ev.time_ns);
          fputs(",\"cat\":\"gc\",\"name\":", out);
          json_string(out, phase_name(ev.id));
          fputs("}", out);
          break;
        case ev_counter:
          begin("C", ev.time_ns);
          fputs(",\"cat\":\"counter\",\"name\":", out);
          json_string(out, counter_name(ev.id));
          fprintf(out, ",\"args\":{\"value\":%" PRIu64 "}}", ev.value);
          break;
        case ev_alloc:
          begin("C", ev.time_ns);
          fputs(",\"cat\":\"alloc\",\"name\":", out);
          json_string(out, "alloc " + bucket_sizes(ev.bucket) + " words");
          fprintf(out, ",\"args\":{\"count\":%" PRIu64 "}}", ev.value);
          break;
        default:
          begin("X", ev.time_ns);
          fprintf(out, ",\"cat\":\"trace\",\"name\":\"flush\",\"dur\":%" PRIu64 ".%03u}", ev.value / 1000,
                  unsigned(ev.value % 1000));
          break;
      }
    }
  }
  fputs("\n]}\n", out);
  return fflush(out) == 0 && ferror(out) == 0;
}

int usage()
{
  fputs("usage: lorvtrace summary TRACE...\n"
        "       lorvtrace json [-o OUT] TRACE...\n",
        stderr);
  return 2;
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc < 2) return usage();
  std::string command = argv[1];
  std::string out_path;
  int first = 2;
  if (command == "json" && argc > 3 && strcmp(argv[2], "-o") == 0) {
    out_path = argv[3];
    first = 4;
  }
  if ((command != "summary" && command != "json") || first >= argc) return usage();
  std::vector<trace> traces(size_t(argc - first));
  for (int i = first; i < argc; i++)
    if (!read_trace(argv[i], traces[size_t(i - first)])) return 1;
  if (command == "summary") {
    for (size_t i = 0; i < traces.size(); i++) {
      if (i > 0) putchar('\n');
      summarise(traces[i]);
    }
    return fflush(stdout) == 0 ? 0 : 1;
  }
  FILE *out = out_path.empty() ? stdout : fopen(out_path.c_str(), "w");
  if (out == nullptr) {
    fprintf(stderr, "lorvtrace: %s: %s\n", out_path.c_str(), strerror(errno));
    return 1;
  }
  bool ok = write_json(out, traces);
  if (out != stdout && fclose(out) != 0) ok = false;
  if (!ok) fprintf(stderr, "lorvtrace: error while writing the JSON\n");
  return ok ? 0 : 1;
}
