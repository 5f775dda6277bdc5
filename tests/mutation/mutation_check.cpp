// The mutation check: executables mutated outside their CODE section, each
// run by lorvrun with a time limit. CODE is trusted (the compiler made it);
// every other byte of the file is checked, so whatever a mutant holds,
// lorvrun must end in one of these ways:
//   a clean exit (any status the program chose),
//   a fatal error with its message ("Fatal error: ..."), by the documented
//   abort or by exit status 2 for an exception,
//   a launcher error (status 127 with its message).
// A sanitizer report, a signal other than that abort, or an abort without a
// message is a failure. A run over the time limit is counted apart: mutated
// global data may make a program loop, which is not a fault of the runtime.
//
// The code trusts the global data and the primitives it was compiled with:
// a mutant whose DATA is still a well-formed value, but another one (a
// string where the code expects a closure, a block with fewer fields), or
// whose PRIM still names known primitives, but others or in another order,
// is run by code that misuses them, as a hostile CODE could. So is a mutant
// whose DBUG places the code's events elsewhere: the location primitives
// then answer "unknown" where the code, which was assembled with that debug
// information, reads the fields of a known location. Such a fault is
// counted apart too, when all of these hold: the mutant's DATA, PRIM or DBUG
// differs from the original's, the fault happens while the program runs
// (under run_program, after the start-up), and its innermost frame is
// neither in the collector (its control primitives aside) nor where the
// runtime raises the builtin exceptions (which it reads from the global
// data itself, and which the start-up checks).
//
// A mutant keeps the bytes lorvrun would read as CODE: it is dropped and
// drawn again when the section table it ends with locates CODE elsewhere or
// with other contents. Mutants are drawn from a fixed seed, so a run is
// reproducible from its command line.
//
// Usage: mutation_check --lorvrun PATH [--count N] [--seed S] [--jobs J]
//                       [--timeout SECONDS] [--keep DIR] [--verbose] PROGRAM.byte...
// --verbose also shows (and keeps) the faults of code on changed DATA, PRIM or DBUG.
// Exit status 0 when no mutant failed, 1 otherwise, 2 on a usage error.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t trailer_size = 16;
constexpr size_t stderr_limit = 1 << 16;

// xorshift64*: the same sequence on every platform and library.
struct Random {
  uint64_t state;
  explicit Random(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next()
  {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  }
  // Uniform enough in [0, n) for n far below 2^32.
  size_t below(size_t n) { return n == 0 ? 0 : size_t(next() >> 32) % n; }
};

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void put_be32(uint8_t *p, uint32_t v)
{
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

struct Section {
  std::string name;
  int64_t offset;  // of the contents, from the start of the file; negative when before it
  uint32_t length;
  size_t entry;    // offset of the table entry
};

// The section table as the loader reads it: the trailer's count, the table
// before it, each section's contents before the table in table order,
// found from the end. Empty when the loader would refuse the table (the
// file too short, the table outside it).
std::optional<std::vector<Section>> parse(const Bytes &file)
{
  if (file.size() < trailer_size) return std::nullopt;
  uint64_t count = be32(&file[file.size() - trailer_size]);
  uint64_t table = trailer_size + 8 * count;
  if (table > file.size() || table > INT32_MAX) return std::nullopt;
  size_t table_start = file.size() - size_t(table);
  std::vector<Section> sections;
  for (uint64_t i = 0; i < count; i++) {
    size_t entry = table_start + size_t(8 * i);
    sections.push_back({std::string(reinterpret_cast<const char *>(&file[entry]), 4), 0, be32(&file[entry + 4]), entry});
  }
  int64_t end = int64_t(table_start);
  for (size_t i = sections.size(); i-- > 0;) {
    end -= sections[i].length;
    sections[i].offset = end;
  }
  return sections;
}

// The section the loader would read under that name (the last one), or
// nothing when it would not read one: absent, or not wholly inside the file.
std::optional<Bytes> section_of(const Bytes &file, const char *name)
{
  if (file.size() < 12 || memcmp(&file[file.size() - 12], "Vesk1999X030", 12) != 0) return std::nullopt;
  auto sections = parse(file);
  if (!sections) return std::nullopt;
  for (size_t i = sections->size(); i-- > 0;) {
    const Section &s = (*sections)[i];
    if (s.name != name) continue;
    if (s.offset < 0 || int64_t(file.size()) - s.offset > INT32_MAX) return std::nullopt;
    return Bytes(file.begin() + long(s.offset), file.begin() + long(s.offset + s.length));
  }
  return std::nullopt;
}

std::optional<Bytes> code_of(const Bytes &file) { return section_of(file, "CODE"); }

struct Program {
  std::string path;
  Bytes bytes;
  std::vector<Section> sections;
  Bytes code;
  std::optional<Bytes> data;
  std::optional<Bytes> prims;
  std::optional<Bytes> debug_info;
  // Offsets of every byte outside CODE.
  std::vector<size_t> outside_code;
};

const Section *pick_section(const Program &p, Random &rng, bool code_allowed)
{
  std::vector<const Section *> choices;
  for (const Section &s : p.sections)
    if (code_allowed || s.name != "CODE") choices.push_back(&s);
  return choices.empty() ? nullptr : choices[rng.below(choices.size())];
}

uint32_t interesting_length(uint32_t length, Random &rng)
{
  const uint32_t deltas[] = {1, 2, 3, 4, 7, 8, 16, 255, 256};
  switch (rng.below(6)) {
  case 0: return 0;
  case 1: return 0xFFFFFFFFu;
  case 2: return 0x7FFFFFFFu;
  case 3: return length + deltas[rng.below(std::size(deltas))];
  case 4: return length - deltas[rng.below(std::size(deltas))];
  default: return uint32_t(rng.next());
  }
}

// One mutation of p; describes itself in *what.
Bytes mutate(const Program &p, Random &rng, std::string *what)
{
  Bytes m = p.bytes;
  std::ostringstream d;
  switch (rng.below(9)) {
  case 0:
  case 1: {  // bit flips outside CODE
    int flips = 1 + int(rng.below(4));
    d << "flip bits at";
    for (int i = 0; i < flips; i++) {
      size_t at = p.outside_code[rng.below(p.outside_code.size())];
      int bit = int(rng.below(8));
      m[at] ^= uint8_t(1 << bit);
      d << " " << at << "." << bit;
    }
    break;
  }
  case 2: {  // a byte of a section other than CODE set to a boundary value
    const Section *s = pick_section(p, rng, false);
    if (s == nullptr || s->length == 0) break;
    const uint8_t values[] = {0x00, 0xFF, 0x7F, 0x80, 0x01, 0x40};
    size_t at = s->offset + rng.below(s->length);
    m[at] = values[rng.below(std::size(values))];
    d << "set byte " << at << " of " << s->name << " to " << int(m[at]);
    break;
  }
  case 3: {  // truncation of the file
    size_t cut = rng.below(p.bytes.size());
    m.resize(cut);
    d << "truncate to " << cut << " bytes";
    break;
  }
  case 4: {  // a section's length alone
    const Section *s = pick_section(p, rng, false);
    if (s == nullptr) break;
    uint32_t length = interesting_length(s->length, rng);
    put_be32(&m[s->entry + 4], length);
    d << "length of " << s->name << " set to " << length;
    break;
  }
  case 5: {  // a section's end moved into its neighbour: CODE stays in place
    if (p.sections.size() < 2) break;
    size_t i = rng.below(p.sections.size() - 1);
    const Section &a = p.sections[i], &b = p.sections[i + 1];
    if (a.name == "CODE" || b.name == "CODE") break;
    int64_t shift = int64_t(rng.below(2 * 8 + 1)) - 8;
    if (int64_t(a.length) + shift < 0 || int64_t(b.length) - shift < 0) break;
    put_be32(&m[a.entry + 4], uint32_t(int64_t(a.length) + shift));
    put_be32(&m[b.entry + 4], uint32_t(int64_t(b.length) - shift));
    d << "boundary of " << a.name << " and " << b.name << " moved by " << shift;
    break;
  }
  case 6: {  // bytes inserted into or removed from a section, its length following
    const Section *s = pick_section(p, rng, false);
    if (s == nullptr) break;
    size_t at = s->offset + rng.below(size_t(s->length) + 1);
    if (rng.below(2) == 0 || s->length == 0) {
      size_t n = 1 + rng.below(16);
      Bytes inserted(n);
      for (uint8_t &b : inserted) b = uint8_t(rng.next());
      m.insert(m.begin() + long(at), inserted.begin(), inserted.end());
      put_be32(&m[s->entry + n + 4], uint32_t(s->length + n));
      d << "insert " << n << " bytes at " << at << " in " << s->name;
    } else {
      size_t n = 1 + rng.below(std::min<size_t>(16, s->offset + s->length - at));
      if (at + n > s->offset + s->length) break;
      m.erase(m.begin() + long(at), m.begin() + long(at + n));
      put_be32(&m[s->entry - n + 4], uint32_t(s->length - n));
      d << "remove " << n << " bytes at " << at << " from " << s->name;
    }
    break;
  }
  case 7: {  // raw bytes inserted anywhere, no length changed
    size_t at = rng.below(p.bytes.size() + 1);
    size_t n = 1 + rng.below(8);
    Bytes inserted(n);
    for (uint8_t &b : inserted) b = uint8_t(rng.next());
    m.insert(m.begin() + long(at), inserted.begin(), inserted.end());
    d << "insert " << n << " raw bytes at " << at;
    break;
  }
  default: {  // the trailer or the table: count, magic, a section's name
    size_t count_at = m.size() - trailer_size;
    uint32_t count = be32(&m[count_at]);
    switch (rng.below(3)) {
    case 0: {
      uint32_t v = interesting_length(count, rng);
      put_be32(&m[count_at], v);
      d << "section count set to " << v;
      break;
    }
    case 1: {
      size_t at = count_at + 4 + rng.below(12);
      m[at] ^= uint8_t(1 << rng.below(8));
      d << "magic byte " << at - count_at - 4 << " changed";
      break;
    }
    default: {
      const Section *s = pick_section(p, rng, true);
      if (s == nullptr) break;
      const Section *other = pick_section(p, rng, true);
      memcpy(&m[s->entry], other->name.data(), 4);
      if (other == s) m[s->entry + rng.below(4)] ^= uint8_t(1 << rng.below(8));
      d << "section " << s->name << " renamed " << std::string(reinterpret_cast<char *>(&m[s->entry]), 4);
      break;
    }
    }
    break;
  }
  }
  *what = d.str();
  return m;
}

// A mutant that leaves CODE as lorvrun would read it.
Bytes draw_mutant(const Program &p, Random &rng, std::string *what)
{
  for (;;) {
    Bytes m = mutate(p, rng, what);
    if (what->empty() || m == p.bytes) continue;
    std::optional<Bytes> code = code_of(m);
    if (!code || *code == p.code) return m;
  }
}

enum class verdict { clean_exit, fatal_error, launcher_error, timed_out, changed_data, failed };
constexpr int verdict_count = 6;

const char *verdict_name(verdict v)
{
  switch (v) {
  case verdict::clean_exit: return "clean exit";
  case verdict::fatal_error: return "fatal error";
  case verdict::launcher_error: return "launcher error";
  case verdict::timed_out: return "time limit";
  case verdict::changed_data: return "code on changed DATA, PRIM or DBUG";
  case verdict::failed: return "FAILED";
  }
  return "?";
}

bool contains(const std::string &text, const char *needle) { return text.find(needle) != std::string::npos; }

// A fault of the code on global data or primitives it was not compiled
// with (see the top of the file): the report's stack passes through run_program, and its
// innermost frame is outside the collector and the raising of builtins.
bool fault_of_code_on_data(const std::string &err)
{
  if (!contains(err, " in run_program ")) return false;
  size_t report = err.find("runtime error:");
  if (report == std::string::npos) report = err.find("#0 ");
  if (report == std::string::npos) return false;
  size_t line_start = err.rfind('\n', report);
  line_start = line_start == std::string::npos ? 0 : line_start + 1;
  std::string innermost = err.substr(line_start, err.find('\n', report) - line_start);
  // The primitives of GC control live beside the collector, but are called
  // by the code like any other.
  bool in_collector = contains(innermost, "/runtime/gc/") && !contains(innermost, "/runtime/gc/gc_ctrl.cpp") &&
                      !contains(innermost, "/runtime/gc/gc_stat.cpp");
  return !in_collector && !contains(innermost, "/interp/fail.cpp");
}

verdict classify(int status, bool timed_out, bool data_changed, const std::string &err, std::string *why)
{
  if (contains(err, "Sanitizer") || contains(err, "runtime error:")) {
    if (data_changed && fault_of_code_on_data(err)) return verdict::changed_data;
    *why = "sanitizer report";
    return verdict::failed;
  }
  if (timed_out) return verdict::timed_out;
  bool fatal_message = contains(err, "Fatal error: ");
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    if (sig == SIGABRT && fatal_message) return verdict::fatal_error;
    *why = std::string("signal ") + strsignal(sig) + (sig == SIGABRT ? " without a fatal error message" : "");
    return verdict::failed;
  }
  int code = WEXITSTATUS(status);
  if (code == 2 && fatal_message) return verdict::fatal_error;
  if (code == 127 && !err.empty()) return verdict::launcher_error;
  if (code == 127) {
    *why = "status 127 without a message";
    return verdict::failed;
  }
  return verdict::clean_exit;
}

struct Run {
  pid_t pid;
  size_t index;
  std::chrono::steady_clock::time_point started;
  bool killed;
  bool data_changed;
  std::string file;
  std::string err_file;
  std::string what;
};

pid_t start(const std::string &lorvrun, const std::string &file, const std::string &err_file)
{
  pid_t pid = fork();
  if (pid != 0) return pid;
  int in = open("/dev/null", O_RDONLY);
  int out = open("/dev/null", O_WRONLY);
  int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || err < 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  setpgid(0, 0);
  execl(lorvrun.c_str(), lorvrun.c_str(), file.c_str(), static_cast<char *>(nullptr));
  _exit(126);
}

std::string read_text(const std::string &path, size_t limit)
{
  std::ifstream in(path, std::ios::binary);
  std::string text(limit, '\0');
  in.read(text.data(), std::streamsize(limit));
  text.resize(size_t(in.gcount()));
  return text;
}

bool write_file(const std::string &path, const Bytes &bytes)
{
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out);
}

[[noreturn]] void usage(const char *message)
{
  fprintf(stderr, "mutation_check: %s\n", message);
  fprintf(stderr,
          "usage: mutation_check --lorvrun PATH [--count N] [--seed S] [--jobs J] [--timeout SECONDS]\n"
          "                      [--keep DIR] [--verbose] PROGRAM.byte...\n");
  exit(2);
}

}  // namespace

int main(int argc, char **argv)
{
  std::string lorvrun, keep;
  bool verbose = false;
  size_t count = 300, jobs = 4;
  uint64_t seed = 1;
  double timeout = 10;
  std::vector<Program> programs;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("option " + arg + " needs a value").c_str());
      return argv[++i];
    };
    if (arg == "--lorvrun") {
      lorvrun = value();
    } else if (arg == "--count") {
      count = std::stoul(value());
    } else if (arg == "--seed") {
      seed = std::stoull(value());
    } else if (arg == "--jobs") {
      jobs = std::max<size_t>(1, std::stoul(value()));
    } else if (arg == "--timeout") {
      timeout = std::stod(value());
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--keep") {
      keep = value();
    } else if (!arg.empty() && arg[0] == '-') {
      usage(("unknown option " + arg).c_str());
    } else {
      Program p;
      p.path = arg;
      std::ifstream in(arg, std::ios::binary);
      if (!in) usage(("cannot read " + arg).c_str());
      p.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      auto sections = parse(p.bytes);
      std::optional<Bytes> code = code_of(p.bytes);
      // Only well-formed executables are mutated (every section inside the
      // file, CODE read).
      bool inside = sections.has_value();
      if (inside)
        for (const Section &s : *sections) inside = inside && s.offset >= 0;
      if (!inside || !code) continue;
      p.sections = *sections;
      p.code = *code;
      p.data = section_of(p.bytes, "DATA");
      p.prims = section_of(p.bytes, "PRIM");
      p.debug_info = section_of(p.bytes, "DBUG");
      const Section *code_section = nullptr;
      for (const Section &s : p.sections)
        if (s.name == "CODE") code_section = &s;
      size_t code_start = size_t(code_section->offset);
      for (size_t at = 0; at < p.bytes.size(); at++)
        if (at < code_start || at >= code_start + code_section->length)
          p.outside_code.push_back(at);
      programs.push_back(std::move(p));
    }
  }
  if (lorvrun.empty()) usage("--lorvrun is required");
  if (programs.empty()) usage("no executable to mutate");

  const char *tmp = getenv("TMPDIR");
  std::string work_template = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/lorv-mutants-XXXXXX";
  std::vector<char> work_buf(work_template.begin(), work_template.end());
  work_buf.push_back('\0');
  if (mkdtemp(work_buf.data()) == nullptr) {
    perror("mutation_check: mkdtemp");
    return 2;
  }
  std::string work = work_buf.data();
  if (keep.empty()) keep = work + "/failed";

  // Mutants are drawn in order, before any runs, so that the set does not
  // depend on the number of jobs.
  Random rng(seed);
  size_t counts[verdict_count] = {};
  size_t next = 0, failures = 0;
  std::vector<Run> running;
  auto finish = [&](Run &r, int status) {
    std::string err = read_text(r.err_file, stderr_limit);
    std::string why;
    verdict v = classify(status, r.killed, r.data_changed, err, &why);
    counts[int(v)]++;
    if (v == verdict::failed || v == verdict::timed_out || (v == verdict::changed_data && verbose)) {
      mkdir(keep.c_str(), 0755);
      std::string kept = keep + "/mutant-" + std::to_string(r.index) + ".byte";
      rename(r.file.c_str(), kept.c_str());
      printf("%s: mutant %zu (%s): %s%s%s\n  kept as %s\n", verdict_name(v), r.index, r.what.c_str(),
             why.c_str(), why.empty() ? "" : "\n", err.substr(0, 2000).c_str(), kept.c_str());
      if (v == verdict::failed) failures++;
    } else {
      unlink(r.file.c_str());
    }
    unlink(r.err_file.c_str());
  };
  while (next < count || !running.empty()) {
    while (next < count && running.size() < jobs) {
      const Program &p = programs[rng.below(programs.size())];
      Run r{};
      r.index = next++;
      Bytes m = draw_mutant(p, rng, &r.what);
      r.data_changed = section_of(m, "DATA") != p.data || section_of(m, "PRIM") != p.prims ||
                       section_of(m, "DBUG") != p.debug_info;
      r.what = p.path.substr(p.path.find_last_of('/') + 1) + ": " + r.what;
      r.file = work + "/mutant-" + std::to_string(r.index) + ".byte";
      r.err_file = work + "/mutant-" + std::to_string(r.index) + ".err";
      if (!write_file(r.file, m)) {
        fprintf(stderr, "mutation_check: cannot write %s\n", r.file.c_str());
        return 2;
      }
      r.pid = start(lorvrun, r.file, r.err_file);
      r.started = std::chrono::steady_clock::now();
      running.push_back(r);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (size_t i = 0; i < running.size();) {
      Run &r = running[i];
      int status = 0;
      pid_t done = waitpid(r.pid, &status, WNOHANG);
      if (done == r.pid) {
        finish(r, status);
        running.erase(running.begin() + long(i));
        continue;
      }
      std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - r.started;
      if (!r.killed && elapsed.count() > timeout) {
        kill(-r.pid, SIGKILL);
        kill(r.pid, SIGKILL);
        r.killed = true;
      }
      i++;
    }
  }
  printf("%zu mutants of %zu executables (seed %llu):", count, programs.size(), static_cast<unsigned long long>(seed));
  for (int v = 0; v < verdict_count; v++)
    printf(" %s %zu%s", verdict_name(verdict(v)), counts[v], v + 1 < verdict_count ? "," : "\n");
  if (failures == 0 && counts[int(verdict::timed_out)] == 0) rmdir(keep.c_str());
  rmdir(work.c_str());
  return failures == 0 ? 0 : 1;
}
