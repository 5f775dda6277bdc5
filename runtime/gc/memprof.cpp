// The statistical memory profiler: sampling of allocated words at a rate
// lambda, and the tables of sampled blocks that report to the program's five
// callbacks (allocation in the minor heap, in the major heap, promotion,
// death in the minor heap, death in the major heap).
//
// Sampling. Every allocated word is sampled with probability lambda, so the
// gaps between sampled words are geometric; they come 64 at a time from 64
// xoshiro128+ lanes and a float approximation of the logarithm, with no call
// into the maths library. Minor-heap allocations are sampled by position:
// vesk_memprof_young_trigger is the next sampled word of the minor heap and
// young_limit is never below it, so only the allocation that crosses it
// takes the slow path. Other allocations (major heap, outside memory of
// custom blocks, unmarshalled values) are sampled by counting words against
// next_generic_sample.
//
// The life of an entry. A sampled block gets an entry in the current
// thread's local table, with its call stack as user data. Its allocation
// callback runs later, at a safe point (vesk_memprof_handle_postponed_exn,
// a pending action); its result replaces the user data and the entry moves
// to the global table. The collector then marks it promoted (after the
// minor collection that copies it) or deallocated (after the minor
// collection or the clean phase that finds it dead), and callback_idx is
// moved back so that the promotion and deallocation callbacks run at the
// next safe point. An entry is deleted when a callback raises or returns
// None, and after its deallocation callback; deleted entries are squeezed
// out when a table is compacted.
//
// Invariants:
// - The block word of an entry is weak: the collector never keeps a block
//   alive for the profiler; it is unit once the block is dead or the entry
//   deleted, and a tagged placeholder while a combined minor allocation is
//   not yet done. The user data is a root.
// - Entries of a table before its young_idx hold no minor-heap block and no
//   minor-heap user data; entries before delete_idx are not deleted.
// - Entries of the global table before callback_idx need no callback.
// - A thread that runs a callback is suspended: it takes no samples and runs
//   no other callback, so a table never grows under a running callback
//   (tables may still be compacted or freed by stop, hence the indices in
//   callback_status instead of pointers).
//
// Threads. The generator, the global table and callback_idx are shared; each
// thread has a context with its own local table and suspension, and the
// current one is `local`. Every walk of the collector visits the global
// table, then every context through vesk_memprof_th_ctx_iter_hook (by
// default the current context only, which is all a single thread has).
//
// Why callbacks never run inside an allocation: native code relies on an
// allocation not running the program's code (it holds unrooted pointers and
// half-built blocks), so a sampled block only queues an entry and sets the
// action pending. The one exception is the slow path of an allocation from
// bytecode, a safe point already, which gives the space back, runs the
// callbacks and then allocates again.
#include "gc/memprof.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "diag/backtrace.h"
#include "diag/eventlog.h"
#include "gc/compact.h"
#include "gc/minor_gc.h"
#include "interp/signals.h"
#include "memory/alloc.h"
#include "memory/check.h"
#include "memory/memory.h"
#include "memory/pending.h"
#include "memory/primitives.h"
#include "vesk/address_class.h"
#include "vesk/callback.h"
#include "vesk/fail.h"
#include "vesk/roots.h"
#include "vesk/state.h"

namespace {

constexpr int rand_lanes = 64;
constexpr uint32_t max_gap = 1073741823;  // the largest tagged integer
constexpr vesk_uintnat global_min_capacity = 128;
constexpr vesk_uintnat thread_min_capacity = 16;
// A placeholder is the tagged integer offset + 2^26 + 2^21; the low 16 bits
// give the offset back.
constexpr vesk_intnat placeholder_bias = (vesk_intnat(1) << 26) + (vesk_intnat(1) << 21);
// The call-stack buffer is freed when it is this many frames and more than
// this many times the last stack.
constexpr vesk_intnat callstack_keep_frames = 256;
constexpr vesk_intnat callstack_keep_ratio = 8;

enum : unsigned {
  FLAG_ALLOC_YOUNG = 0x01,
  FLAG_SOURCE_MASK = 0x06,
  FLAG_PROMOTED = 0x08,
  FLAG_DEALLOCATED = 0x10,
  FLAG_CB_PROMOTE_CALLED = 0x20,
  FLAG_CB_DEALLOC_CALLED = 0x40,
  FLAG_DELETED = 0x80,
};

enum : unsigned { SRC_NORMAL = 0, SRC_MARSHAL = 1, SRC_CUSTOM = 2 };

// callback_status when no global entry's callback runs.
constexpr vesk_intnat status_idle = -1;
constexpr vesk_intnat status_local = -2;
constexpr vesk_intnat status_stopped = -3;

// The tracker's fields.
enum : mlsize_t { CB_ALLOC_MINOR = 0, CB_ALLOC_MAJOR = 1, CB_PROMOTE = 2, CB_DEALLOC_MINOR = 3, CB_DEALLOC_MAJOR = 4 };

}  // namespace

struct tracked {
  value block;
  vesk_uintnat n_samples;
  vesk_uintnat wosize;
  value user_data;
  struct memprof_th_ctx *running;
  unsigned flags;
};

struct entry_array {
  tracked *entries;
  vesk_uintnat min_capacity, capacity, len, young_idx, delete_idx;
};

struct memprof_th_ctx {
  int suspended;
  vesk_intnat callback_status;
  entry_array entries;
};

namespace {

double sampling_rate = 0.0;
float geom_scale = 0.0f;
uint32_t lane_s0[rand_lanes], lane_s1[rand_lanes], lane_s2[rand_lanes], lane_s3[rand_lanes];
uint32_t gap_buffer[rand_lanes];
int gap_pos = rand_lanes;
vesk_uintnat next_generic_sample = 0;
bool started = false, seeded = false;
value tracker = VESK_UNIT;
vesk_intnat callstack_size = 0;
value *callstack_buffer = nullptr;
vesk_intnat callstack_capacity = 0;
entry_array entries_global = {nullptr, global_min_capacity, 0, 0, 0, 0};
vesk_uintnat callback_idx = 0;
// Counts the stops, so that code running a callback sees that one happened.
vesk_uintnat stop_count = 0;

}  // namespace

extern "C" {
VESK_API struct memprof_th_ctx vesk_memprof_main_ctx = {0, status_idle, {nullptr, thread_min_capacity, 0, 0, 0, 0}};
}

namespace {

memprof_th_ctx *local = &vesk_memprof_main_ctx;

// ---- The generator ----

uint64_t splitmix64_next(uint64_t *x)
{
  uint64_t z = (*x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void seed_generator()
{
  uint64_t x = 42;
  for (int i = 0; i < rand_lanes; i++) {
    uint64_t t = splitmix64_next(&x);
    lane_s0[i] = uint32_t(t);
    lane_s1[i] = uint32_t(t >> 32);
    t = splitmix64_next(&x);
    lane_s2[i] = uint32_t(t);
    lane_s3[i] = uint32_t(t >> 32);
  }
  gap_pos = rand_lanes;
  seeded = true;
}

// 1 / log1p(-lambda) as a float: 0 at lambda 1, -infinity when the double
// is beyond the float range (a tiny lambda), never a converted overflow.
float geom_scale_of(double lambda)
{
  if (lambda >= 1.0) return 0.0f;
  double scale = 1.0 / log1p(-lambda);
  if (!(scale >= -double(FLT_MAX))) return -INFINITY;
  return float(scale);
}

// The whole batch in straight-line loops over the lanes, which the compiler
// may vectorise.
void refill_gaps()
{
  uint32_t r[rand_lanes];
  for (int i = 0; i < rand_lanes; i++) {
    r[i] = lane_s0[i] + lane_s3[i];
    uint32_t t = lane_s1[i] << 9;
    lane_s2[i] ^= lane_s0[i];
    lane_s3[i] ^= lane_s1[i];
    lane_s1[i] ^= lane_s2[i];
    lane_s0[i] ^= lane_s3[i];
    lane_s2[i] ^= t;
    lane_s3[i] = (lane_s3[i] << 11) | (lane_s3[i] >> 21);
  }
  float b[rand_lanes];
  for (int i = 0; i < rand_lanes; i++) {
    // ln((r + 0.5) / 2^32) from the float's exponent and a cubic in its
    // mantissa, taken as a number in [1, 2).
    float u = float(r[i]) + 0.5f;
    uint32_t bits;
    memcpy(&bits, &u, sizeof bits);
    float e = float(int32_t(bits >> 23));
    uint32_t mantissa_bits = (bits & 0x007FFFFFu) | 0x3F800000u;
    float x;
    memcpy(&x, &mantissa_bits, sizeof x);
    float log = (-111.701724334061f + 0.6931471805f * e) + ((0.107132064797f * x - 0.720478916626f) * x + 2.104659476859f) * x;
    b[i] = 1.0f + log * geom_scale;
  }
  for (int i = 0; i < rand_lanes; i++) {
    // A NaN or a value past the integers' range is the largest gap; the
    // conversion only sees values it can represent.
    float v = b[i];
    uint32_t gap;
    if (!(v < 1073741824.0f)) gap = max_gap;
    else if (v < 1.0f) gap = 1;
    else gap = uint32_t(v);
    gap_buffer[i] = gap;
  }
  gap_pos = 0;
}

uint32_t next_gap()
{
  if (gap_pos == rand_lanes) refill_gaps();
  return gap_buffer[gap_pos++];
}

// How many of the next n counted words are sampled.
vesk_uintnat rand_binom(vesk_uintnat n)
{
  vesk_uintnat count = 0;
  while (next_generic_sample < n) {
    next_generic_sample += next_gap();
    count++;
  }
  next_generic_sample -= n;
  return count;
}

// ---- Tables ----

mlsize_t whsize_of_wosize(mlsize_t wosize) { return wosize + 1; }

bool is_deleted(const tracked &t) { return (t.flags & FLAG_DELETED) != 0; }

[[maybe_unused]] bool table_indices_hold(const entry_array &ea)
{
  return ea.young_idx <= ea.len && ea.delete_idx <= ea.len && ea.len <= ea.capacity;
}

// Room for grow more entries, shrinking a table that is less than a quarter
// full; false when the storage cannot be had (the table is unchanged).
bool ensure_capacity(entry_array *ea, vesk_uintnat grow)
{
  vesk_uintnat new_len = ea->len + grow;
  if (new_len < ea->len) return false;
  if (new_len <= ea->capacity && (ea->capacity <= 4 * new_len || ea->capacity == ea->min_capacity)) return true;
  vesk_uintnat new_capacity = new_len > ea->min_capacity / 2 ? 2 * new_len : ea->min_capacity;
  if (new_capacity < new_len || new_capacity > SIZE_MAX / sizeof(tracked)) return false;
  void *p = vesk_stat_resize_noexc(ea->entries, new_capacity * sizeof(tracked));
  if (p == nullptr) return false;
  ea->entries = static_cast<tracked *>(p);
  ea->capacity = new_capacity;
  return true;
}

void mark_deleted(entry_array *ea, vesk_uintnat i)
{
  tracked *t = &ea->entries[i];
  t->flags |= FLAG_DELETED;
  t->block = VESK_UNIT;
  t->user_data = VESK_UNIT;
  if (i < ea->delete_idx) ea->delete_idx = i;
}

// Squeezes out the deleted entries, keeping every index that points into the
// table (young_idx, callback_idx, a running callback's status) on the same
// entry or the next one kept.
void compact_table(entry_array *ea, bool is_global)
{
  vesk_uintnat j = ea->delete_idx;
  vesk_uintnat new_young = ea->young_idx < j ? ea->young_idx : vesk_uintnat(-1);
  vesk_uintnat new_callback = !is_global || callback_idx < j ? callback_idx : vesk_uintnat(-1);
  for (vesk_uintnat i = ea->delete_idx; i < ea->len; i++) {
    if (i == ea->young_idx) new_young = j;
    if (is_global && i == callback_idx) new_callback = j;
    tracked *t = &ea->entries[i];
    if (is_deleted(*t)) continue;
    if (is_global && t->running != nullptr && t->running->callback_status == vesk_intnat(i))
      t->running->callback_status = vesk_intnat(j);
    ea->entries[j++] = *t;
  }
  if (new_young == vesk_uintnat(-1)) new_young = j;
  if (is_global) callback_idx = new_callback == vesk_uintnat(-1) ? j : new_callback;
  ea->young_idx = new_young;
  ea->len = ea->delete_idx = j;
  ensure_capacity(ea, 0);
  VESK_ASSERT(table_indices_hold(*ea), "a compacted table keeps its indices within it");
}

void free_table(entry_array *ea)
{
  vesk_stat_free(ea->entries);
  ea->entries = nullptr;
  ea->capacity = ea->len = ea->young_idx = ea->delete_idx = 0;
}

// Appends an entry; its index, or -1 when the table cannot grow (the sample
// is dropped).
vesk_intnat new_tracked(entry_array *ea, vesk_uintnat n_samples, vesk_uintnat wosize, unsigned source, bool young,
                        value block, value user_data)
{
  if (!ensure_capacity(ea, 1)) return -1;
  vesk_uintnat i = ea->len++;
  ea->entries[i] = tracked{block, n_samples, wosize, user_data, nullptr, (young ? FLAG_ALLOC_YOUNG : 0u) | (source << 1)};
  return vesk_intnat(i);
}

// Applies f to every thread context's table (through the threading
// library's hook), after the global table.
template <typename F> void for_each_table(F f)
{
  f(&entries_global, true);
  vesk_memprof_th_ctx_iter_hook(
      [](memprof_th_ctx *ctx, void *data) { (*static_cast<F *>(data))(&ctx->entries, false); }, &f);
}

void check_action_pending()
{
  if (local == nullptr || local->suspended) return;
  if (callback_idx < entries_global.len || local->entries.len > 0) vesk_set_action_pending();
}

bool sampling_here() { return vesk_memprof_sampling && local != nullptr && !local->suspended; }

// ---- Call stacks ----

// Fills the buffer with at most callstack_size frames; the count.
vesk_intnat collect_frames()
{
  return vesk_collect_current_callstack(&callstack_buffer, &callstack_capacity, callstack_size);
}

// A large buffer is not kept for small stacks.
void release_callstack_buffer_after(vesk_intnat frames)
{
  if (callstack_capacity > callstack_keep_frames && callstack_capacity > callstack_keep_ratio * frames) {
    vesk_stat_free(callstack_buffer);
    callstack_buffer = nullptr;
    callstack_capacity = 0;
  }
}

void copy_frames(value block, vesk_intnat frames)
{
  // The slots are odd code addresses: integers to the collector, so plain
  // stores need no barrier.
  for (vesk_intnat i = 0; i < frames; i++) VESK_FIELD(block, i) = callstack_buffer[i];
}

// The current call stack as a block of tag 0, allocated in the major heap
// without sampling, collecting or raising; 0 when there is no memory.
value capture_callstack_postponed()
{
  vesk_intnat frames = collect_frames();
  value block = frames == 0 ? VESK_ATOM(0) : vesk_alloc_shr_no_track_noexc(mlsize_t(frames), 0);
  if (block != 0) copy_frames(block, frames);
  release_callstack_buffer_after(frames);
  return block;
}

// The same with an ordinary allocation, which may collect.
value capture_callstack()
{
  vesk_intnat frames = collect_frames();
  value block = vesk_alloc(mlsize_t(frames), 0);
  copy_frames(block, frames);
  release_callstack_buffer_after(frames);
  return block;
}

// Queues a sampled block that is not a minor allocation from bytecode.
void maybe_track_block(value block, vesk_uintnat n_samples, vesk_uintnat wosize, unsigned source)
{
  if (n_samples == 0) return;
  value callstack = capture_callstack_postponed();
  if (callstack == 0) callstack = VESK_ATOM(0);
  new_tracked(&local->entries, n_samples, wosize, source, vesk::is_young(block), block, callstack);
  check_action_pending();
}

// ---- Callbacks ----

bool stopped_since(vesk_uintnat stops) { return stop_count != stops; }

// Runs callback cb of the tracker for entry i of ea with param, storing its
// result. Unit, or the callback's exception result.
value run_callback_exn(entry_array *ea, vesk_uintnat i, mlsize_t cb, value param)
{
  bool is_global = ea == &entries_global;
  // The context that runs the callback, whichever is current meanwhile.
  memprof_th_ctx *ctx = local;
  ctx->callback_status = is_global ? vesk_intnat(i) : status_local;
  ea->entries[i].running = ctx;
  ea->entries[i].user_data = VESK_UNIT;
  value res = vesk_callback_exn(VESK_FIELD(tracker, cb), param);
  if (ctx->callback_status == status_stopped) {
    // Stopped during the callback: its entry is gone.
    ctx->callback_status = status_idle;
    return VESK_IS_EXCEPTION_RESULT(res) ? res : VESK_UNIT;
  }
  if (is_global) i = vesk_uintnat(ctx->callback_status);
  ctx->callback_status = status_idle;
  tracked *t = &ea->entries[i];
  t->running = nullptr;
  if (VESK_IS_EXCEPTION_RESULT(res) || res == VESK_INT(0)) {
    mark_deleted(ea, i);
  } else {
    value data = VESK_FIELD(res, 0);
    t->user_data = data;
    if (VESK_IS_BLOCK(data) && vesk::is_young(data) && i < ea->young_idx) ea->young_idx = i;
    if (is_global && (t->flags & (FLAG_DEALLOCATED | FLAG_CB_DEALLOC_CALLED)) == FLAG_DEALLOCATED && callback_idx > i)
      callback_idx = i;
  }
  return VESK_IS_EXCEPTION_RESULT(res) ? res : VESK_UNIT;
}

// The record passed to an allocation callback: samples, size, source and
// call stack.
value run_alloc_callback_exn(entry_array *ea, vesk_uintnat i)
{
  value info = vesk_alloc_small(4, 0);
  // The allocation may have moved the call stack: read the entry after it.
  tracked *t = &ea->entries[i];
  VESK_FIELD(info, 0) = VESK_INT(vesk_intnat(t->n_samples));
  VESK_FIELD(info, 1) = VESK_INT(vesk_intnat(t->wosize));
  VESK_FIELD(info, 2) = VESK_INT(vesk_intnat((t->flags & FLAG_SOURCE_MASK) >> 1));
  VESK_FIELD(info, 3) = t->user_data;
  return run_callback_exn(ea, i, (t->flags & FLAG_ALLOC_YOUNG) ? CB_ALLOC_MINOR : CB_ALLOC_MAJOR, info);
}

void suspend()
{
  local->suspended = 1;
  vesk_memprof_renew_minor_sample();
}

void resume()
{
  local->suspended = 0;
  vesk_memprof_renew_minor_sample();
  check_action_pending();
}

// ---- Minor allocations from bytecode ----

// The words of block i of a combined allocation, header included.
mlsize_t whsize_of(mlsize_t wosize, int i, const unsigned char *alloc_lens)
{
  return alloc_lens == nullptr ? wosize + 1 : mlsize_t(alloc_lens[i]) + 1;
}

[[maybe_unused]] bool combined_sizes_agree(mlsize_t whsize, int nallocs, const unsigned char *alloc_lens)
{
  if (alloc_lens == nullptr) return nallocs == 1;
  mlsize_t sum = 0;
  for (int i = 0; i < nallocs; i++) sum += mlsize_t(alloc_lens[i]) + 1;
  return sum == whsize;
}

value placeholder_of(vesk_intnat offset) { return VESK_INT(offset + placeholder_bias); }
vesk_intnat offset_of_placeholder(value v) { return VESK_INTVAL(v) & 0xFFFF; }

void track_young_from_bytecode(mlsize_t wosize, int nallocs, unsigned char *alloc_lens)
{
  struct Vesk_state *s = Vesk_state;
  // wosize + 1 words in all; the blocks split them when there are several.
  mlsize_t whsize = wosize + 1;
  VESK_ASSERT(combined_sizes_agree(whsize, nallocs, alloc_lens), "the blocks of a combined allocation fill it");
  // Offsets are in words from the allocation pointer after the allocation.
  vesk_intnat trigger_ofs =
      vesk_intnat((uintptr_t(vesk_memprof_young_trigger) - uintptr_t(s->young_ptr)) / sizeof(value));
  // The heap must be consistent while callbacks run.
  s->young_ptr = reinterpret_cast<value *>(uintptr_t(s->young_ptr) + whsize * sizeof(value));
  suspend();
  double rate_before = sampling_rate;
  vesk_uintnat stops = stop_count;
  vesk_uintnat first_idx = local->entries.len;
  value res = VESK_UNIT;
  vesk_intnat alloc_ofs = vesk_intnat(whsize);
  for (int i = nallocs - 1; i >= 0; i--) {
    vesk_intnat block_ofs = alloc_ofs - vesk_intnat(whsize_of(wosize, i, alloc_lens));
    vesk_uintnat n_samples = 0;
    while (trigger_ofs > block_ofs) {
      trigger_ofs -= vesk_intnat(next_gap());
      n_samples++;
    }
    alloc_ofs = block_ofs;
    if (n_samples == 0) continue;
    value callstack = capture_callstack();
    vesk_intnat idx = new_tracked(&local->entries, n_samples, whsize_of(wosize, i, alloc_lens) - 1, SRC_NORMAL, true,
                                  placeholder_of(block_ofs), callstack);
    if (idx < 0) continue;
    res = run_alloc_callback_exn(&local->entries, vesk_uintnat(idx));
    if (stopped_since(stops)) {
      // The entries sampled so far went with the tables.
      stops = stop_count;
      first_idx = local->entries.len;
      if (sampling_rate != rate_before) {
        rate_before = sampling_rate;
        trigger_ofs = sampling_rate == 0.0 ? 0 : block_ofs - (vesk_intnat(next_gap()) - 1);
      }
    }
    if (VESK_IS_EXCEPTION_RESULT(res)) break;
  }
  bool raised = VESK_IS_EXCEPTION_RESULT(res);
  if (!raised) {
    // The callbacks may have filled the minor heap. One dispatch when the
    // collector's trigger is passed; more only while there is no room at
    // all (a major slice alone frees nothing in the minor heap).
    if (uintptr_t(s->young_ptr) - whsize * sizeof(value) < uintptr_t(s->young_trigger)) {
      vesk_ev_counter(VESK_EV_C_MINOR_FROM_MEMPROF, 1);
      vesk_gc_dispatch();
    }
    while (uintptr_t(s->young_ptr) - uintptr_t(s->young_alloc_start) < whsize * sizeof(value)) {
      vesk_ev_counter(VESK_EV_C_MINOR_FROM_MEMPROF, 1);
      vesk_gc_dispatch();
    }
    s->young_ptr = reinterpret_cast<value *>(uintptr_t(s->young_ptr) - whsize * sizeof(value));
    uintptr_t lowered = uintptr_t(vesk_memprof_young_trigger) - whsize * sizeof(value);
    vesk_memprof_young_trigger = lowered < uintptr_t(s->young_alloc_start) || lowered > uintptr_t(vesk_memprof_young_trigger)
                                     ? s->young_alloc_start
                                     : reinterpret_cast<value *>(lowered);
    vesk_update_young_limit();
  }
  for (vesk_uintnat i = first_idx; i < local->entries.len; i++) {
    tracked *t = &local->entries.entries[i];
    if (is_deleted(*t)) continue;
    tracked copy = *t;
    mark_deleted(&local->entries, i);
    if (!ensure_capacity(&entries_global, 1)) continue;
    if (raised) {
      // The allocation is cancelled, but its callback ran.
      copy.block = VESK_UNIT;
      copy.flags |= FLAG_DEALLOCATED;
    } else {
      copy.block = value(s->young_ptr + offset_of_placeholder(copy.block) + 1);
    }
    vesk_uintnat g = entries_global.len++;
    entries_global.entries[g] = copy;
    if (!raised && callback_idx == g) callback_idx = g + 1;
  }
  compact_table(&local->entries, false);
  resume();
  if (raised) vesk_raise(VESK_EXTRACT_EXCEPTION(res));
}

}  // namespace

extern "C" {

VESK_API value *vesk_memprof_young_trigger = nullptr;
VESK_INTERNAL int vesk_memprof_sampling = 0;

static void iter_current_ctx(vesk_memprof_th_ctx_action f, void *data)
{
  if (local != nullptr) f(local, data);
}

VESK_API void (*vesk_memprof_th_ctx_iter_hook)(vesk_memprof_th_ctx_action f, void *data) = iter_current_ctx;

VESK_INTERNAL void vesk_memprof_renew_minor_sample(void)
{
  struct Vesk_state *s = Vesk_state;
  value *trigger = s->young_alloc_start;
  if (sampling_here()) {
    uint32_t gap = next_gap();
    uintptr_t free_wsz = (uintptr_t(s->young_ptr) - uintptr_t(s->young_alloc_start)) / sizeof(value);
    if (free_wsz >= gap) trigger = s->young_ptr - (gap - 1);
  }
  vesk_memprof_young_trigger = trigger;
  vesk_update_young_limit();
}

VESK_INTERNAL void vesk_memprof_track_young(mlsize_t wosize, int from_bytecode, int nallocs, unsigned char *alloc_lens)
{
  if (!sampling_here()) {
    vesk_memprof_renew_minor_sample();
    return;
  }
  if (from_bytecode) {
    track_young_from_bytecode(wosize, nallocs, alloc_lens);
    return;
  }
  struct Vesk_state *s = Vesk_state;
  // The sampled word at the trigger lies in the new block; the words below
  // it are counted.
  vesk_uintnat below = (uintptr_t(vesk_memprof_young_trigger) - uintptr_t(s->young_ptr)) / sizeof(value);
  vesk_uintnat n_samples = 1 + rand_binom(below - 1);
  vesk_memprof_renew_minor_sample();
  maybe_track_block(value(s->young_ptr + 1), n_samples, wosize, SRC_NORMAL);
}

VESK_INTERNAL void vesk_memprof_track_alloc_shr(value block)
{
  if (!sampling_here()) return;
  maybe_track_block(block, rand_binom(whsize_of_wosize(VESK_WOSIZE_VAL(block))), VESK_WOSIZE_VAL(block), SRC_NORMAL);
}

VESK_INTERNAL void vesk_memprof_track_custom(value block, mlsize_t bytes)
{
  if (!sampling_here()) return;
  maybe_track_block(block, rand_binom(bytes / sizeof(value)), bytes / sizeof(value), SRC_CUSTOM);
}

VESK_INTERNAL void vesk_memprof_track_interned(header_t *first, header_t *end)
{
  if (!sampling_here()) return;
  value callstack = 0;
  header_t *p = first;
  for (;;) {
    uint32_t gap = next_gap();
    if (gap > vesk_uintnat(end - p)) break;
    // The sample is word p + gap - 1: find the block that holds it.
    header_t *next = p + whsize_of_wosize(VESK_WOSIZE_HD(*p));
    while (next < p + gap) {
      p = next;
      next = p + whsize_of_wosize(VESK_WOSIZE_HD(*p));
    }
    if (callstack == 0) callstack = capture_callstack_postponed();
    if (callstack == 0) break;
    value block = value(p + 1);
    vesk_uintnat n_samples = 1 + rand_binom(vesk_uintnat(next - (p + gap)));
    new_tracked(&local->entries, n_samples, VESK_WOSIZE_HD(*p), SRC_MARSHAL, vesk::is_young(block), block, callstack);
    p = next;
  }
  check_action_pending();
}

VESK_INTERNAL value vesk_memprof_handle_postponed_exn(void)
{
  if (local == nullptr || local->suspended) return VESK_UNIT;
  if (callback_idx >= entries_global.len && local->entries.len == 0) return VESK_UNIT;
  suspend();
  value res = VESK_UNIT;
  for (vesk_uintnat i = 0; i < local->entries.len; i++) {
    res = run_alloc_callback_exn(&local->entries, i);
    if (VESK_IS_EXCEPTION_RESULT(res) || local->entries.len == 0) break;
    tracked *t = &local->entries.entries[i];
    if (is_deleted(*t)) continue;
    if (ensure_capacity(&entries_global, 1)) entries_global.entries[entries_global.len++] = *t;
    mark_deleted(&local->entries, i);
  }
  while (!VESK_IS_EXCEPTION_RESULT(res) && callback_idx < entries_global.len) {
    vesk_uintnat i = callback_idx;
    tracked *t = &entries_global.entries[i];
    if (is_deleted(*t) || t->running != nullptr) {
      callback_idx++;
    } else if ((t->flags & (FLAG_PROMOTED | FLAG_CB_PROMOTE_CALLED)) == FLAG_PROMOTED) {
      t->flags |= FLAG_CB_PROMOTE_CALLED;
      res = run_callback_exn(&entries_global, i, CB_PROMOTE, t->user_data);
    } else if ((t->flags & (FLAG_DEALLOCATED | FLAG_CB_DEALLOC_CALLED)) == FLAG_DEALLOCATED) {
      t->flags |= FLAG_CB_DEALLOC_CALLED;
      bool minor = (t->flags & (FLAG_ALLOC_YOUNG | FLAG_PROMOTED)) == FLAG_ALLOC_YOUNG;
      res = run_callback_exn(&entries_global, i, minor ? CB_DEALLOC_MINOR : CB_DEALLOC_MAJOR, t->user_data);
    } else {
      callback_idx++;
    }
  }
  compact_table(&local->entries, false);
  compact_table(&entries_global, true);
  resume();
  return res;
}

VESK_INTERNAL void vesk_memprof_set_suspended(int s)
{
  if (local == nullptr) return;
  local->suspended = s;
  vesk_memprof_renew_minor_sample();
  if (!s) check_action_pending();
}

VESK_INTERNAL void vesk_memprof_oldify_young_roots(void)
{
  for_each_table([](entry_array *ea, bool is_global) {
    for (vesk_uintnat i = is_global ? ea->young_idx : 0; i < ea->len; i++)
      vesk_oldify_one(ea->entries[i].user_data, &ea->entries[i].user_data);
  });
}

VESK_INTERNAL void vesk_memprof_minor_update(void)
{
  if (callback_idx > entries_global.young_idx) {
    callback_idx = entries_global.young_idx;
    check_action_pending();
  }
  for_each_table([](entry_array *ea, bool) {
    for (vesk_uintnat i = ea->young_idx; i < ea->len; i++) {
      tracked *t = &ea->entries[i];
      if (!VESK_IS_BLOCK(t->block) || !vesk::is_young(t->block)) continue;
      if (VESK_HD_VAL(t->block) == 0) {
        t->block = VESK_FIELD(t->block, 0);
        t->flags |= FLAG_PROMOTED;
      } else {
        t->block = VESK_UNIT;
        t->flags |= FLAG_DEALLOCATED;
      }
    }
    ea->young_idx = ea->len;
  });
}

VESK_INTERNAL void vesk_memprof_do_roots(scanning_action f)
{
  struct roots_visit {
    scanning_action f;
    void operator()(entry_array *ea, bool) const
    {
      for (vesk_uintnat i = 0; i < ea->len; i++) f(ea->entries[i].user_data, &ea->entries[i].user_data);
    }
  };
  for_each_table(roots_visit{f});
}

VESK_INTERNAL void vesk_memprof_update_clean_phase(void)
{
  for_each_table([](entry_array *ea, bool) {
    for (vesk_uintnat i = 0; i < ea->len; i++) {
      tracked *t = &ea->entries[i];
      if (VESK_IS_BLOCK(t->block) && VESK_IS_IN_HEAP(t->block) && VESK_COLOR_HD(VESK_HD_VAL(t->block)) == WHITE) {
        t->block = VESK_UNIT;
        t->flags |= FLAG_DEALLOCATED;
      }
    }
  });
  callback_idx = 0;
  check_action_pending();
}

VESK_INTERNAL void vesk_memprof_do_tracked(scanning_action f)
{
  struct block_visit {
    scanning_action f;
    void operator()(entry_array *ea, bool) const
    {
      for (vesk_uintnat i = 0; i < ea->len; i++) {
        value *p = &ea->entries[i].block;
        if (VESK_IS_BLOCK(*p) && VESK_IS_IN_HEAP(*p)) f(*p, p);
      }
    }
  };
  for_each_table(block_visit{f});
}

// Only major-heap blocks move; the minor heap is empty during a compaction.
VESK_INTERNAL void vesk_memprof_invert_tracked(void) { vesk_memprof_do_tracked(vesk_invert_root); }

// ---- Threads ----

VESK_API struct memprof_th_ctx *vesk_memprof_new_th_ctx(void)
{
  auto *ctx = static_cast<memprof_th_ctx *>(vesk_stat_alloc_noexc(sizeof(memprof_th_ctx)));
  if (ctx == nullptr) vesk_raise_out_of_memory();
  *ctx = memprof_th_ctx{0, status_idle, {nullptr, thread_min_capacity, 0, 0, 0, 0}};
  return ctx;
}

VESK_API void vesk_memprof_delete_th_ctx(struct memprof_th_ctx *ctx)
{
  if (ctx->callback_status >= 0) mark_deleted(&entries_global, vesk_uintnat(ctx->callback_status));
  free_table(&ctx->entries);
  if (local == ctx) local = nullptr;
  if (ctx != &vesk_memprof_main_ctx) vesk_stat_free(ctx);
}

VESK_API void vesk_memprof_enter_thread(struct memprof_th_ctx *ctx)
{
  VESK_ASSERT(local == nullptr, "a thread enters only after the previous one left");
  local = ctx;
  vesk_memprof_set_suspended(ctx->suspended);
}

VESK_API void vesk_memprof_leave_thread(void) { local = nullptr; }

// ---- Tests ----

VESK_INTERNAL void vesk_memprof_testing_reseed(double lambda)
{
  seed_generator();
  sampling_rate = lambda;
  geom_scale = geom_scale_of(lambda);
  gap_pos = rand_lanes;
}

VESK_INTERNAL uint32_t vesk_memprof_testing_next_gap(void) { return next_gap(); }

// ---- Primitives ----

VESK_PRIM value vesk_memprof_start(value lv, value szv, value tracker_param)
{
  double lambda = vesk_double_val(lv);
  vesk_intnat size = VESK_INTVAL(szv);
  if (started) vesk_failwith("Gc.Memprof.start: already started.");
  if (size < 0 || !(lambda >= 0.0) || lambda > 1.0) vesk_invalid_argument("Gc.Memprof.start");
  if (!seeded) seed_generator();
  sampling_rate = lambda;
  if (lambda > 0.0) {
    geom_scale = geom_scale_of(lambda);
    gap_pos = rand_lanes;
    next_generic_sample = next_gap() - 1;
  }
  vesk_memprof_sampling = lambda > 0.0;
  started = true;
  vesk_memprof_renew_minor_sample();
  callstack_size = size;
  tracker = tracker_param;
  vesk_register_generational_global_root(&tracker);
  return VESK_UNIT;
}

VESK_PRIM value vesk_memprof_stop(value unit)
{
  (void)unit;
  if (!started) vesk_failwith("Gc.Memprof.stop: not started.");
  free_table(&entries_global);
  vesk_memprof_th_ctx_iter_hook(
      [](memprof_th_ctx *ctx, void *) {
        if (ctx->callback_status != status_idle) ctx->callback_status = status_stopped;
        free_table(&ctx->entries);
      },
      nullptr);
  callback_idx = 0;
  sampling_rate = 0.0;
  vesk_memprof_sampling = 0;
  stop_count++;
  vesk_memprof_renew_minor_sample();
  started = false;
  vesk_remove_generational_global_root(&tracker);
  tracker = VESK_UNIT;
  vesk_stat_free(callstack_buffer);
  callstack_buffer = nullptr;
  callstack_capacity = 0;
  return VESK_UNIT;
}

}  // extern "C"
