// The memory tracker: LORV_MEMPROF runs the statistical memory profiler
// over a whole program run, without changing the program, and writes at
// exit the sampled allocations per call stack in the folded-stack format
// that flame-graph tools read ("root;...;leaf count" per line): one file of
// everything sampled, one of what was still live at exit.
//
// The profiler reports to a tracker of closures. Ours are three closures
// whose code is a static fragment, LOAD_SLOT0; EXT_CALL1 p; LEAVE 1, where
// p numbers one of the C functions below, appended to the primitive table
// when the tracker starts (the table is only ever appended to). The
// allocation callback (fields 0 and 1) counts the samples against the
// block's call stack and returns Some id, id numbering a record of the
// block's stack and samples; the promotion callback keeps id; the
// deallocation callback (fields 3 and 4) takes the samples off the live
// count and frees the record. So the profiler's user data are integers and
// the tracker keeps nothing in the heap.
//
// Invariants:
// - every call stack seen (its code addresses and the allocation's source)
//   is one site; site i's frames are frames[sites[i].first_frame ...] in the
//   order the profiler gives them, innermost first;
// - a site's live count is the sum of the samples of its block records in
//   use; a record is in use from its allocation callback to its
//   deallocation callback, which the profiler makes at most once;
// - all memory comes from the block allocator and none of it is freed
//   before exit: the results are written from it.
//
// Frames are named at exit from the debug information (the main program's
// events are read when the tracker starts, before anything is sampled):
// the definition name, else file:line, else the code offset. Stacks that
// name alike merge into one line. The counts are the samples, or the bytes
// they stand for (samples / rate x word size, rounded), as the setting asks.
//
// The results are written by vesk_do_exit and vesk_shutdown, after a final
// collection so that "live" means still reachable; an exit by any other
// path (an uncaught exception, exit from native code) writes them from an
// atexit handler, with the live counts as the profiler last knew them.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "diag/debuginfo.h"
#include "diag/eventlog.h"
#include "gc/major_gc.h"
#include "gc/memprof.h"
#include "gc/minor_gc.h"
#include "interp/interp.h"
#include "memory/check.h"
#include "memory/primitives.h"
#include "startup/code.h"
#include "startup/memtrack.h"
#include "startup/startup.h"
#include "vesk/alloc.h"

extern "C" {
// The profiler's start primitive (gc/memprof.cpp).
value vesk_memprof_start(value lambda, value callstack_size, value tracker);
}

namespace {

// ---- The setting ----

constexpr const char setting_name[] = "LORV_MEMPROF";
// One sampled word in a thousand: a sample per 4 kB allocated on average, so
// a site that allocates a megabyte shows with about 250 samples (6 % error),
// and cheap enough for a whole run: a sample costs a walk of the call stack
// and a callback (the binary-trees benchmark runs 40 % longer).
constexpr double default_rate = 1e-3;
// Deep enough for most programs' allocation sites; a deeper stack keeps its
// innermost frames and gets a "[truncated]" root.
constexpr vesk_intnat default_stack_frames = 128;
// More frames than any stack a sample can usefully hold.
constexpr vesk_intnat max_stack_frames = 1 << 20;

enum count_unit { UNIT_BYTES, UNIT_SAMPLES };

struct setting {
  double rate = default_rate;
  vesk_intnat stack_frames = default_stack_frames;
  count_unit unit = UNIT_BYTES;
  const char *out = nullptr;  // the prefix; null for memprof.PID
  size_t out_len = 0;
};

[[noreturn]] VESK_PRINTF_LIKE(1, 2) void setting_error(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  fprintf(stderr, "%s: ", setting_name);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  exit(127);
}

bool item_is(const char *item, size_t len, const char *key, const char **val, size_t *val_len)
{
  size_t key_len = strlen(key);
  if (len <= key_len || strncmp(item, key, key_len) != 0 || item[key_len] != '=') return false;
  *val = item + key_len + 1;
  *val_len = len - key_len - 1;
  return true;
}

// The items are key=value, separated by commas: rate=R (0 < R <= 1),
// stack=N (0 to max_stack_frames), unit=bytes|samples, out=PREFIX.
setting parse_setting(const char *text)
{
  setting st;
  const char *p = text;
  while (*p != '\0') {
    const char *end = strchr(p, ',');
    size_t len = end != nullptr ? size_t(end - p) : strlen(p);
    const char *val;
    size_t val_len;
    char buf[64];
    if (len == 0) {
      // An empty item (",," or a trailing comma) says nothing.
    } else if (item_is(p, len, "rate", &val, &val_len)) {
      if (val_len >= sizeof buf) setting_error("rate=%.*s is not a number", int(val_len), val);
      memcpy(buf, val, val_len);
      buf[val_len] = '\0';
      char *num_end;
      double r = strtod_l(buf, &num_end, vesk_locale);
      if (num_end == buf || *num_end != '\0') setting_error("rate=%s is not a number", buf);
      if (!(r > 0.0 && r <= 1.0)) setting_error("rate=%s is not within (0, 1]", buf);
      st.rate = r;
    } else if (item_is(p, len, "stack", &val, &val_len)) {
      vesk_intnat n = 0;
      if (val_len == 0) setting_error("stack= needs a number of frames");
      for (size_t i = 0; i < val_len; i++) {
        if (val[i] < '0' || val[i] > '9') setting_error("stack=%.*s is not a number of frames", int(val_len), val);
        n = n * 10 + (val[i] - '0');
        if (n > max_stack_frames)
          setting_error("stack=%.*s is above %ld frames", int(val_len), val, long(max_stack_frames));
      }
      st.stack_frames = n;
    } else if (item_is(p, len, "unit", &val, &val_len)) {
      if (val_len == 5 && strncmp(val, "bytes", 5) == 0) st.unit = UNIT_BYTES;
      else if (val_len == 7 && strncmp(val, "samples", 7) == 0) st.unit = UNIT_SAMPLES;
      else setting_error("unit=%.*s is neither bytes nor samples", int(val_len), val);
    } else if (item_is(p, len, "out", &val, &val_len)) {
      if (val_len == 0) setting_error("out= needs a file name prefix");
      st.out = val;
      st.out_len = val_len;
    } else {
      setting_error("unknown item '%.*s' (expected rate=, stack=, unit= or out=)", int(len), p);
    }
    p += len;
    if (*p == ',') p++;
  }
  return st;
}

// ---- What the tracker records ----

constexpr unsigned source_count = 3;  // ordinary, unmarshalled, custom

struct site {
  uint32_t hash;
  uint32_t first_frame;
  uint32_t frame_count;
  uint32_t source;
  uint64_t total_samples;
  uint64_t live_samples;
};

// A tracked block: its site and samples (at least 1); a free record has no
// samples and holds the next free one in site (free_record_end ends the
// list).
struct block_record {
  uint32_t site;
  uint32_t n_samples;
};
constexpr uint32_t free_record_end = UINT32_MAX;

struct tracker_state {
  bool running = false;
  bool finished = false;
  pid_t owner = 0;
  double rate = 0.0;
  vesk_intnat stack_frames = 0;
  count_unit unit = UNIT_BYTES;
  FILE *alloc_file = nullptr;
  FILE *live_file = nullptr;
  char *alloc_name = nullptr;
  char *live_name = nullptr;

  uintptr_t *frames = nullptr;
  uint32_t frame_len = 0, frame_cap = 0;
  site *sites = nullptr;
  uint32_t site_len = 0, site_cap = 0;
  // Open addressing: slot holds a site index + 1, 0 when empty; the
  // capacity is a power of two, at most half full.
  uint32_t *index = nullptr;
  uint32_t index_cap = 0;
  block_record *records = nullptr;
  uint32_t record_len = 0, record_cap = 0;
  uint32_t free_record = free_record_end;
  // Samples the tracker could not record for lack of memory.
  uint64_t dropped_samples = 0;
};

tracker_state tracker;

// Grows a block-allocator array of elements of size elt to hold at least
// need; false when it cannot.
bool grow_array(void **array, uint32_t *cap, uint32_t need, size_t elt)
{
  if (need <= *cap) return true;
  uint64_t new_cap = *cap == 0 ? 64 : uint64_t(*cap) * 2;
  while (new_cap < need) new_cap *= 2;
  if (new_cap > UINT32_MAX / 2 || new_cap * elt > SIZE_MAX / 2) return false;
  void *p = vesk_stat_resize_noexc(*array, size_t(new_cap * elt));
  if (p == nullptr) return false;
  *array = p;
  *cap = uint32_t(new_cap);
  return true;
}

uint32_t hash_stack(value callstack, mlsize_t n, uint32_t source)
{
  // FNV-1a over the frame words and the source.
  uint32_t h = 2166136261u ^ source;
  for (mlsize_t i = 0; i < n; i++) {
    h ^= uint32_t(VESK_FIELD(callstack, i));
    h *= 16777619u;
  }
  return h;
}

bool same_stack(const site &s, value callstack, mlsize_t n, uint32_t source)
{
  if (s.frame_count != n || s.source != source) return false;
  for (mlsize_t i = 0; i < n; i++)
    if (tracker.frames[s.first_frame + i] != uintptr_t(VESK_FIELD(callstack, i))) return false;
  return true;
}

bool rehash(uint32_t new_cap)
{
  uint32_t *idx = static_cast<uint32_t *>(vesk_stat_alloc_noexc(size_t(new_cap) * sizeof(uint32_t)));
  if (idx == nullptr) return false;
  memset(idx, 0, size_t(new_cap) * sizeof(uint32_t));
  for (uint32_t i = 0; i < tracker.site_len; i++) {
    uint32_t slot = tracker.sites[i].hash & (new_cap - 1);
    while (idx[slot] != 0) slot = (slot + 1) & (new_cap - 1);
    idx[slot] = i + 1;
  }
  vesk_stat_free(tracker.index);
  tracker.index = idx;
  tracker.index_cap = new_cap;
  return true;
}

// The site of a call stack (a block of code addresses with their low bit
// set) and source, created when new; UINT32_MAX when there is no memory.
uint32_t find_site(value callstack, uint32_t source)
{
  mlsize_t n = VESK_WOSIZE_VAL(callstack);
  uint32_t h = hash_stack(callstack, n, source);
  if (tracker.index_cap != 0) {
    uint32_t slot = h & (tracker.index_cap - 1);
    while (tracker.index[slot] != 0) {
      const site &s = tracker.sites[tracker.index[slot] - 1];
      if (s.hash == h && same_stack(s, callstack, n, source)) return tracker.index[slot] - 1;
      slot = (slot + 1) & (tracker.index_cap - 1);
    }
  }
  if (n > UINT32_MAX - tracker.frame_len) return UINT32_MAX;
  if (uint64_t(tracker.site_len + 1) * 2 > tracker.index_cap &&
      !rehash(tracker.index_cap == 0 ? 256 : tracker.index_cap * 2))
    return UINT32_MAX;
  if (!grow_array(reinterpret_cast<void **>(&tracker.sites), &tracker.site_cap, tracker.site_len + 1, sizeof(site)) ||
      !grow_array(reinterpret_cast<void **>(&tracker.frames), &tracker.frame_cap, tracker.frame_len + uint32_t(n),
                  sizeof(uintptr_t)))
    return UINT32_MAX;
  uint32_t id = tracker.site_len++;
  site &s = tracker.sites[id];
  s.hash = h;
  s.first_frame = tracker.frame_len;
  s.frame_count = uint32_t(n);
  s.source = source;
  s.total_samples = 0;
  s.live_samples = 0;
  for (mlsize_t i = 0; i < n; i++) tracker.frames[tracker.frame_len++] = uintptr_t(VESK_FIELD(callstack, i));
  uint32_t slot = h & (tracker.index_cap - 1);
  while (tracker.index[slot] != 0) slot = (slot + 1) & (tracker.index_cap - 1);
  tracker.index[slot] = id + 1;
  return id;
}

uint32_t new_record(uint32_t site_id, uint32_t n_samples)
{
  uint32_t id;
  if (tracker.free_record != free_record_end) {
    id = tracker.free_record;
    tracker.free_record = tracker.records[id].site;
  } else {
    // Record numbers travel as tagged integers.
    if (tracker.record_len >= uint32_t(INT32_MAX >> 1)) return free_record_end;
    if (!grow_array(reinterpret_cast<void **>(&tracker.records), &tracker.record_cap, tracker.record_len + 1,
                    sizeof(block_record)))
      return free_record_end;
    id = tracker.record_len++;
  }
  tracker.records[id] = {site_id, n_samples};
  return id;
}

// ---- The callbacks ----

// info: (n_samples, wosize, source, callstack). Some id, or None when the
// sample cannot be recorded (the profiler then forgets the block).
value track_allocation(value info)
{
  vesk_intnat n_samples = VESK_INTVAL(VESK_FIELD(info, 0));
  vesk_intnat source = VESK_INTVAL(VESK_FIELD(info, 2));
  value callstack = VESK_FIELD(info, 3);
  VESK_ASSERT(n_samples >= 1 && source >= 0 && source < vesk_intnat(source_count), "an allocation report");
  // A source this tracker does not know is filed as an ordinary allocation.
  if (source < 0 || source >= vesk_intnat(source_count)) source = 0;
  uint32_t site_id = find_site(callstack, uint32_t(source));
  uint32_t id = site_id == UINT32_MAX ? free_record_end : new_record(site_id, uint32_t(n_samples));
  if (id == free_record_end) {
    tracker.dropped_samples += uint64_t(n_samples);
    return VESK_INT(0);
  }
  tracker.sites[site_id].total_samples += uint64_t(n_samples);
  tracker.sites[site_id].live_samples += uint64_t(n_samples);
  return vesk_alloc_some(VESK_INT(vesk_intnat(id)));
}

value track_promotion(value id) { return vesk_alloc_some(id); }

[[maybe_unused]] bool is_record_in_use(vesk_intnat id)
{
  return id >= 0 && uint32_t(id) < tracker.record_len && tracker.records[id].n_samples != 0;
}

value track_deallocation(value idv)
{
  vesk_intnat id = VESK_INTVAL(idv);
  VESK_ASSERT(is_record_in_use(id), "a block is reported dead once, after its allocation");
  block_record &r = tracker.records[id];
  tracker.sites[r.site].live_samples -= r.n_samples;
  r.n_samples = 0;
  r.site = tracker.free_record;
  tracker.free_record = uint32_t(id);
  return VESK_UNIT;
}

// The closures' code: three entries of five words, threaded once; the
// primitive numbers are filled in when the tracker starts.
constexpr int stub_words = 5;
uint32_t stub_code[3 * stub_words] = {
    LOAD_SLOT0, EXT_CALL1, 0, LEAVE, 1,  // allocation
    LOAD_SLOT0, EXT_CALL1, 0, LEAVE, 1,  // promotion
    LOAD_SLOT0, EXT_CALL1, 0, LEAVE, 1,  // deallocation
};
// The closure information word: the environment starts at field 2.
constexpr value stub_closure_info = 5;

// The block of closures, from its making until the profiler holds it.
value tracker_block = VESK_UNIT;

value make_stub_closure(int entry)
{
  value closure = vesk_alloc_small(2, TAG_CLOSURE);
  VESK_FIELD(closure, 0) = value(uintptr_t(&stub_code[entry * stub_words]));
  VESK_FIELD(closure, 1) = stub_closure_info;
  return closure;
}

void build_tracker()
{
  void *const functions[3] = {reinterpret_cast<void *>(&track_allocation), reinterpret_cast<void *>(&track_promotion),
                              reinterpret_cast<void *>(&track_deallocation)};
  for (int i = 0; i < 3; i++)
    stub_code[i * stub_words + 2] = uint32_t(vesk_ext_table_add(&vesk_prim_table, functions[i]));
  vesk_thread_code(stub_code, sizeof stub_code);
  vesk_register_code_fragment(reinterpret_cast<char *>(stub_code),
                              reinterpret_cast<char *>(stub_code) + sizeof stub_code, DIGEST_NONE, nullptr);
  value alloc = VESK_UNIT, promote = VESK_UNIT, dealloc = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots3(&roots, &alloc, &promote, &dealloc);
  alloc = make_stub_closure(0);
  promote = make_stub_closure(1);
  dealloc = make_stub_closure(2);
  tracker_block = vesk_alloc_small(5, 0);
  VESK_FIELD(tracker_block, 0) = alloc;
  VESK_FIELD(tracker_block, 1) = alloc;
  VESK_FIELD(tracker_block, 2) = promote;
  VESK_FIELD(tracker_block, 3) = dealloc;
  VESK_FIELD(tracker_block, 4) = dealloc;
  vesk_pop_local_roots(&roots);
}

// ---- Writing the results ----

// A growable text buffer in the block allocator.
struct text_buf {
  char *text = nullptr;
  uint32_t len = 0, cap = 0;
  bool failed = false;

  void add(const char *s, size_t n)
  {
    if (failed) return;
    if (n > UINT32_MAX / 4 || !grow_array(reinterpret_cast<void **>(&text), &cap, len + uint32_t(n) + 1, 1)) {
      failed = true;
      return;
    }
    memcpy(text + len, s, n);
    len += uint32_t(n);
    text[len] = '\0';
  }
  void add(const char *s) { add(s, strlen(s)); }
};

// Appends a frame name, with the characters that would break a line of the
// format (the separator, line ends and other control characters) replaced.
void add_frame_name(text_buf *buf, const char *name)
{
  for (const char *c = name; *c != '\0'; c++) {
    char ch = (*c == ';' || (unsigned char)*c < 0x20 || *c == 0x7F) ? '_' : *c;
    buf->add(&ch, 1);
  }
}

void add_frame(text_buf *buf, uintptr_t slot)
{
  uintptr_t pc = slot & ~uintptr_t(1);
  location_info loc;
  vesk_debuginfo_location(pc, &loc);
  char tmp[64];
  if (loc.valid && loc.def_name != nullptr && loc.def_name[0] != '\0' && strcmp(loc.def_name, "<old bytecode>") != 0) {
    add_frame_name(buf, loc.def_name);
  } else if (loc.valid) {
    add_frame_name(buf, loc.source_file);
    snprintf(tmp, sizeof tmp, ":%d", loc.line);
    buf->add(tmp);
  } else {
    code_fragment *cf = vesk_find_code_fragment_by_pc(reinterpret_cast<const char *>(pc));
    if (cf == nullptr) snprintf(tmp, sizeof tmp, "0x%lx", static_cast<unsigned long>(pc));
    else if (reinterpret_cast<uintptr_t>(cf->start) == reinterpret_cast<uintptr_t>(vesk_start_code))
      snprintf(tmp, sizeof tmp, "code+0x%lx", static_cast<unsigned long>(pc - uintptr_t(cf->start)));
    else
      snprintf(tmp, sizeof tmp, "fragment%d+0x%lx", cf->number, static_cast<unsigned long>(pc - uintptr_t(cf->start)));
    buf->add(tmp);
  }
}

constexpr const char *const source_frames[source_count] = {nullptr, "[unmarshalled]", "[custom]"};

// Site i's line without its count: the frames root first, then the source.
void add_stack_text(text_buf *buf, const site &s)
{
  bool first = true;
  if (s.frame_count > 0 && vesk_intnat(s.frame_count) >= tracker.stack_frames) {
    buf->add("[truncated]");
    first = false;
  }
  for (uint32_t k = s.frame_count; k > 0; k--) {
    if (!first) buf->add(";");
    add_frame(buf, tracker.frames[s.first_frame + k - 1]);
    first = false;
  }
  if (source_frames[s.source] != nullptr) {
    if (!first) buf->add(";");
    buf->add(source_frames[s.source]);
    first = false;
  }
  if (first) buf->add("[no call stack]");
}

uint64_t count_of(uint64_t samples)
{
  if (tracker.unit == UNIT_SAMPLES) return samples;
  // Rounded to the nearest byte; the estimate is never negative. (No libm
  // call: lorvrun opens libm only when the program needs it.)
  return uint64_t(double(samples) / tracker.rate * double(sizeof(value)) + 0.5);
}

struct named_site {
  uint32_t text_at;
  uint32_t site;
};

// Writes one line per distinct stack text whose samples (total or live) are
// not zero, in the order of the texts; false on a write error.
bool write_folded(FILE *f, const text_buf &texts, const named_site *order, uint32_t n, bool live)
{
  uint32_t i = 0;
  while (i < n) {
    const char *text = texts.text + order[i].text_at;
    uint64_t samples = 0;
    uint32_t j = i;
    for (; j < n && strcmp(texts.text + order[j].text_at, text) == 0; j++) {
      const site &s = tracker.sites[order[j].site];
      samples += live ? s.live_samples : s.total_samples;
    }
    if (samples > 0 && fprintf(f, "%s %llu\n", text, static_cast<unsigned long long>(count_of(samples))) < 0)
      return false;
    i = j;
  }
  return true;
}

void close_output(FILE *f, const char *name, bool written)
{
  int saved = written ? 0 : errno;
  if (fflush(f) != 0 && saved == 0) saved = errno;
  if (ferror(f) && saved == 0) saved = EIO;
  if (fclose(f) != 0 && saved == 0) saved = errno;
  if (saved != 0) fprintf(stderr, "%s: error writing '%s': %s\n", setting_name, name, strerror(saved));
}

void write_results()
{
  text_buf texts;
  named_site *order =
      static_cast<named_site *>(vesk_stat_alloc_noexc(size_t(tracker.site_len) * sizeof(named_site) + 1));
  if (order == nullptr) texts.failed = true;
  for (uint32_t i = 0; i < tracker.site_len && !texts.failed; i++) {
    order[i] = {texts.len, i};
    add_stack_text(&texts, tracker.sites[i]);
    texts.add("", 1);  // keeps the terminating zero byte: the next text starts after it
  }
  bool ok = !texts.failed;
  if (!ok)
    fprintf(stderr, "%s: out of memory while naming the call stacks: the output files are left empty\n", setting_name);
  uint32_t n = ok ? tracker.site_len : 0;
  std::sort(order, order + n, [&texts](const named_site &a, const named_site &b) {
    return strcmp(texts.text + a.text_at, texts.text + b.text_at) < 0;
  });
  errno = 0;
  bool alloc_ok = write_folded(tracker.alloc_file, texts, order, n, false);
  close_output(tracker.alloc_file, tracker.alloc_name, alloc_ok);
  errno = 0;
  bool live_ok = write_folded(tracker.live_file, texts, order, n, true);
  close_output(tracker.live_file, tracker.live_name, live_ok);
  if (tracker.dropped_samples > 0)
    fprintf(stderr, "%s: %llu samples were not recorded for lack of memory\n", setting_name,
            static_cast<unsigned long long>(tracker.dropped_samples));
  vesk_stat_free(order);
  vesk_stat_free(texts.text);
}

FILE *open_output(char **name_out, const setting &st, const char *suffix)
{
  char pid_prefix[32];
  const char *prefix = st.out;
  size_t prefix_len = st.out_len;
  if (prefix == nullptr) {
    snprintf(pid_prefix, sizeof pid_prefix, "memprof.%ld", long(getpid()));
    prefix = pid_prefix;
    prefix_len = strlen(pid_prefix);
  }
  size_t suffix_len = strlen(suffix);
  char *name = static_cast<char *>(vesk_stat_alloc(prefix_len + suffix_len + 1));
  memcpy(name, prefix, prefix_len);
  memcpy(name + prefix_len, suffix, suffix_len + 1);
  // The default name is predictable and the directory may be shared: the file
  // is written only if it is a regular file of the user (never through a
  // symbolic link), and it is not inherited by programs the program runs.
  int fd = vesk_open_own_regular_file(name);
  FILE *f = fd < 0 ? nullptr : fdopen(fd, "w");
  if (f == nullptr && fd >= 0) {
    int err = errno;
    close(fd);
    errno = err;
  }
  *name_out = name;
  return f;
}

[[noreturn]] void cannot_create(const char *name)
{
  int err = errno;
  // The first file is not left behind, empty, when the second fails.
  if (tracker.alloc_file != nullptr) {
    fclose(tracker.alloc_file);
    unlink(tracker.alloc_name);
  }
  setting_error("cannot create '%s': %s", name, strerror(err));
}

void finish_at_exit() { vesk_memtrack_finish(0); }

}  // namespace

extern "C" {

VESK_INTERNAL void vesk_memtrack_start(void)
{
  const char *text = vesk_secure_getenv(setting_name);
  if (text == nullptr || tracker.running) return;
  setting st = parse_setting(text);
  tracker.alloc_file = open_output(&tracker.alloc_name, st, ".alloc.folded");
  if (tracker.alloc_file == nullptr) cannot_create(tracker.alloc_name);
  tracker.live_file = open_output(&tracker.live_name, st, ".live.folded");
  if (tracker.live_file == nullptr) cannot_create(tracker.live_name);
  tracker.rate = st.rate;
  tracker.stack_frames = st.stack_frames;
  tracker.unit = st.unit;
  tracker.owner = getpid();
  // Reads the main program's events now: naming frames at exit then reads
  // no file and allocates nothing in the heap.
  location_info loc;
  vesk_debuginfo_location(uintptr_t(vesk_start_code), &loc);
  build_tracker();
  tracker.running = true;
  atexit(finish_at_exit);
  value lambda = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots2(&roots, &lambda, &tracker_block);
  lambda = vesk_copy_double(st.rate);
  vesk_memprof_start(lambda, VESK_INT(st.stack_frames), tracker_block);
  vesk_pop_local_roots(&roots);
  tracker_block = VESK_UNIT;
}

VESK_INTERNAL void vesk_memtrack_finish(int collect)
{
  if (!tracker.running || tracker.finished || getpid() != tracker.owner) return;
  tracker.finished = true;
  if (collect && vesk_memprof_sampling) {
    vesk_empty_minor_heap();
    vesk_finish_major_cycle();
    vesk_empty_minor_heap();
    vesk_finish_major_cycle();
    // Only the tracker's own callbacks run here; an exception cannot come
    // from them.
    (void)vesk_memprof_handle_postponed_exn();
  }
  vesk_memprof_set_suspended(1);
  write_results();
}

}  // extern "C"
