// Collector start-up and control: the tuning variables, the control record
// through which programs read and change them, and explicit collections.
//
// The control record is a block of tag 0 whose fields are tagged integers:
// minor heap words, heap increment, space overhead, verbosity, max overhead,
// stack limit, policy, window, custom major ratio, custom minor ratio, custom
// minor size limit. Every tuning variable keeps the clamps of vesk_init_gc
// whichever way it was set: the space overhead and both custom ratios are
// never 0, the window is within 1..50, the minor heap is 4096 to 2^28 words
// in whole kilowords. Other values are stored as given; the heap-growth code
// saturates, so no value can make it wrap.
//
// Each primitive with a trace phase computes its outcome as an exception
// result and raises only at its very end, so that the phase can end first.
// The one exception is Out_of_memory from replacing the minor heap, which
// leaves the phase of Gc.set open in the trace.
#include "gc/gc_ctrl.h"

#include "diag/eventlog.h"
#include "gc/compact.h"
#include "gc/freelist.h"
#include "gc/major_gc.h"
#include "gc/major_heap.h"
#include "gc/minor_gc.h"
#include "interp/signals.h"
#include "interp/stack.h"
#include "memory/primitives.h"
#include "vesk/address_class.h"
#include "vesk/custom.h"
#include "vesk/fail.h"
#include "vesk/startup.h"

namespace {

// Minor heap sizes: below 16 KiB collections come too often to pay for
// their fixed cost; 2^28 words (1 GiB) is as much of a 32-bit address space
// as the minor heap may take.
constexpr vesk_intnat minor_heap_min_wsz = 4096;
constexpr vesk_intnat minor_heap_max_wsz = vesk_intnat(1) << 28;
constexpr mlsize_t control_fields = 11;
// Records shorter than this leave the window alone; shorter than
// control_fields, the custom-block settings. Shorter than
// control_fields_min, they lack settings that are always applied.
constexpr mlsize_t control_fields_with_window = 8;
constexpr mlsize_t control_fields_min = 7;
// Above this the heap increment is a number of words, not a percentage.
constexpr vesk_uintnat increment_percent_max = 1000;
// The overhead reported for a heap with nothing in use: below the setting
// 1000000 that turns automatic compaction off, so any other setting triggers.
constexpr double overhead_estimate_max = 999999.0;


vesk_uintnat norm_window(vesk_intnat w)
{
  if (w < 1) return 1;
  if (w > VESK_MAJOR_WINDOW_MAX) return VESK_MAJOR_WINDOW_MAX;
  return vesk_uintnat(w);
}

vesk_uintnat norm_nonzero(vesk_uintnat n) { return n == 0 ? 1 : n; }

vesk_intnat int_field(value r, mlsize_t i) { return VESK_INTVAL(VESK_FIELD(r, i)); }
vesk_uintnat uint_field(value r, mlsize_t i) { return vesk_uintnat(int_field(r, i)); }

// After an explicit collection: compacts when the free share of the heap
// reaches the max overhead.
void check_overhead()
{
  double free_wsz = double(vesk_fl_cur_wsz);
  double used_wsz = double(Vesk_state->stat_heap_wsz) - free_wsz;
  double estimate = 100.0 * free_wsz / used_wsz;
  if (!(used_wsz > 0.0 && estimate < overhead_estimate_max)) estimate = overhead_estimate_max;
  vesk_gc_message(VESK_GC_MSG_COMPACT_TRIGGER, "Estimated overhead (lower bound) = %lu%%\n", (unsigned long)estimate);
  if (estimate >= double(vesk_percent_max)) {
    vesk_gc_message(VESK_GC_MSG_COMPACT_TRIGGER, "Automatic compaction triggered.\n");
    vesk_compact_heap(-1);
  }
}

// The policy number a compaction switches to: anything but next-fit and
// first-fit is best-fit (-1 would mean "keep the policy").
vesk_intnat policy_to_select(vesk_uintnat requested)
{
  return requested == VESK_POLICY_NEXT_FIT || requested == VESK_POLICY_FIRST_FIT ? vesk_intnat(requested)
                                                                                  : VESK_POLICY_BEST_FIT;
}

void change_policy(vesk_uintnat policy)
{
  vesk_empty_minor_heap();
  vesk_gc_message(VESK_GC_MSG_MAJOR_CYCLE, "Full major GC cycle (changing allocation policy)\n");
  vesk_finish_major_cycle();
  vesk_finish_major_cycle();
  Vesk_state->stat_forced_major_collections++;
  vesk_compact_heap(policy_to_select(policy));
  vesk_gc_message(VESK_GC_MSG_PARAMS, "New allocation policy: %lu\n", (unsigned long)policy);
}

// The settings of a control record, read before anything can move it.
struct control_settings {
  mlsize_t fields;
  vesk_intnat minor_wsz;
  vesk_uintnat increment;
  vesk_uintnat percent_free;
  vesk_uintnat verbosity;
  vesk_uintnat percent_max;
  vesk_uintnat stack_limit;
  vesk_uintnat policy;
  vesk_intnat window;
  vesk_uintnat custom_major;
  vesk_uintnat custom_minor;
  vesk_uintnat custom_minor_bsz;
};

control_settings read_settings(value r)
{
  control_settings c{};
  c.fields = VESK_WOSIZE_VAL(r);
  c.minor_wsz = int_field(r, 0);
  c.increment = uint_field(r, 1);
  c.percent_free = uint_field(r, 2);
  c.verbosity = uint_field(r, 3);
  c.percent_max = uint_field(r, 4);
  c.stack_limit = uint_field(r, 5);
  c.policy = uint_field(r, 6);
  if (c.fields >= control_fields_with_window) c.window = int_field(r, 7);
  if (c.fields >= control_fields) {
    c.custom_major = uint_field(r, 8);
    c.custom_minor = uint_field(r, 9);
    c.custom_minor_bsz = uint_field(r, 10);
  }
  return c;
}

void apply_custom_settings(const control_settings &c)
{
  vesk_uintnat major_ratio = norm_nonzero(c.custom_major);
  if (major_ratio != vesk_custom_major_ratio) {
    vesk_custom_major_ratio = major_ratio;
    vesk_gc_message(VESK_GC_MSG_PARAMS, "New custom major ratio: %lu%%\n", (unsigned long)major_ratio);
  }
  vesk_uintnat minor_ratio = norm_nonzero(c.custom_minor);
  if (minor_ratio != vesk_custom_minor_ratio) {
    vesk_custom_minor_ratio = minor_ratio;
    vesk_gc_message(VESK_GC_MSG_PARAMS, "New custom minor ratio: %lu%%\n", (unsigned long)minor_ratio);
  }
  if (c.custom_minor_bsz != vesk_custom_minor_max_bsz) {
    vesk_custom_minor_max_bsz = c.custom_minor_bsz;
    vesk_gc_message(VESK_GC_MSG_PARAMS, "New custom minor size limit: %lu%%\n", (unsigned long)c.custom_minor_bsz);
  }
}

// Everything but the pending actions; may raise Out_of_memory when the minor
// heap is replaced, after the other settings have been applied.
void apply_settings(const control_settings &c)
{
  // First, so that the messages of this very call follow the new mask.
  vesk_verb_gc = c.verbosity;
  vesk_change_max_stack_size(c.stack_limit);
  vesk_uintnat percent_free = norm_nonzero(c.percent_free);
  if (percent_free != vesk_percent_free) {
    vesk_percent_free = percent_free;
    vesk_gc_message(VESK_GC_MSG_PARAMS, "New space overhead: %lu%%\n", (unsigned long)percent_free);
  }
  if (c.percent_max != vesk_percent_max) {
    vesk_percent_max = c.percent_max;
    vesk_gc_message(VESK_GC_MSG_PARAMS, "New max overhead: %lu%%\n", (unsigned long)c.percent_max);
  }
  if (c.increment != vesk_major_heap_increment) {
    vesk_major_heap_increment = c.increment;
    if (c.increment <= increment_percent_max)
      vesk_gc_message(VESK_GC_MSG_PARAMS, "New heap increment size: %lu%%\n", (unsigned long)c.increment);
    else
      vesk_gc_message(VESK_GC_MSG_PARAMS, "New heap increment size: %luk words\n", (unsigned long)(c.increment / 1024));
  }
  if (c.fields >= control_fields_with_window) {
    int window = int(norm_window(c.window));
    int previous = vesk_major_window;
    vesk_set_major_window(window);
    if (window != previous) vesk_gc_message(VESK_GC_MSG_PARAMS, "New smoothing window size: %d\n", window);
  }
  if (c.fields >= control_fields) apply_custom_settings(c);
  vesk_uintnat minor_wsz = vesk_norm_minor_heap_wsz(c.minor_wsz);
  if (c.policy != vesk_allocation_policy) change_policy(c.policy);
  if (minor_wsz != Vesk_state->minor_heap_wsz) {
    vesk_gc_message(VESK_GC_MSG_PARAMS, "New minor heap size: %zuk words\n", size_t(minor_wsz / 1024));
    vesk_set_minor_heap_size(minor_wsz * sizeof(value));
  }
}

value full_major_exn()
{
  vesk_gc_message(VESK_GC_MSG_MAJOR_CYCLE, "Full major GC cycle (requested by user)\n");
  vesk_empty_minor_heap();
  vesk_finish_major_cycle();
  // Finalisation functions made ready by the first cycle run before the
  // second, which may then collect what they released.
  value res = vesk_process_pending_actions_exn();
  if (VESK_IS_EXCEPTION_RESULT(res)) return res;
  vesk_empty_minor_heap();
  vesk_finish_major_cycle();
  Vesk_state->stat_forced_major_collections++;
  check_overhead();
  return vesk_process_pending_actions_exn();
}

value compaction_exn()
{
  vesk_gc_message(VESK_GC_MSG_COMPACTION, "Heap compaction requested\n");
  vesk_empty_minor_heap();
  vesk_gc_message(VESK_GC_MSG_MAJOR_CYCLE, "Full major GC cycle (compaction)\n");
  vesk_finish_major_cycle();
  value res = vesk_process_pending_actions_exn();
  if (VESK_IS_EXCEPTION_RESULT(res)) return res;
  vesk_empty_minor_heap();
  vesk_finish_major_cycle();
  Vesk_state->stat_forced_major_collections++;
  vesk_compact_heap(-1);
  return vesk_process_pending_actions_exn();
}

}  // namespace

extern "C" {

VESK_API vesk_uintnat vesk_percent_max = 500;
VESK_API vesk_uintnat vesk_huge_fallback_count = 0;

vesk_uintnat vesk_norm_minor_heap_wsz(vesk_intnat wsz)
{
  if (wsz > minor_heap_max_wsz) wsz = minor_heap_max_wsz;
  if (wsz < minor_heap_min_wsz) wsz = minor_heap_min_wsz;
  return vesk::round_up(vesk_uintnat(wsz), vesk_uintnat(1024));
}

VESK_INTERNAL void vesk_init_gc(vesk_uintnat minor_size, vesk_uintnat major_size, vesk_uintnat major_incr,
                           vesk_uintnat percent_fr, vesk_uintnat percent_m, vesk_uintnat window,
                           vesk_uintnat custom_maj, vesk_uintnat custom_min, vesk_uintnat custom_bsz,
                           vesk_uintnat policy)
{
  vesk_page_table_initialize(0);
  vesk_set_minor_heap_size(vesk_norm_minor_heap_wsz(vesk_intnat(minor_size)) * sizeof(value));
  vesk_major_heap_increment = major_incr;
  vesk_percent_free = norm_nonzero(percent_fr);
  vesk_percent_max = percent_m;
  vesk_set_allocation_policy(policy);
  if (major_size < VESK_HEAP_CHUNK_MIN_WSZ) major_size = VESK_HEAP_CHUNK_MIN_WSZ;
  // Words to bytes, whole pages; a size beyond the address space saturates.
  constexpr vesk_uintnat page = vesk::page_bsz;
  vesk_uintnat major_bsz = major_size > (UINT32_MAX - (page - 1)) / 4 ? vesk::round_down(vesk_uintnat(UINT32_MAX), page)
                                                                        : vesk::round_up(major_size * 4, page);
  vesk_init_major_heap(major_bsz);
  vesk_major_window = int(norm_window(vesk_intnat(window)));
  vesk_custom_major_ratio = norm_nonzero(custom_maj);
  vesk_custom_minor_ratio = norm_nonzero(custom_min);
  vesk_custom_minor_max_bsz = custom_bsz;
  vesk_gc_message(VESK_GC_MSG_PARAMS, "Initial minor heap size: %zuk words\n",
                  size_t(Vesk_state->minor_heap_wsz / 1024));
  vesk_gc_message(VESK_GC_MSG_PARAMS, "Initial major heap size: %luk bytes\n", (unsigned long)(major_bsz / 1024));
  vesk_gc_message(VESK_GC_MSG_PARAMS, "Initial space overhead: %lu%%\n", (unsigned long)vesk_percent_free);
  vesk_gc_message(VESK_GC_MSG_PARAMS, "Initial max overhead: %lu%%\n", (unsigned long)vesk_percent_max);
  if (vesk_major_heap_increment > increment_percent_max)
    vesk_gc_message(VESK_GC_MSG_PARAMS, "Initial heap increment: %luk words\n",
                    (unsigned long)(vesk_major_heap_increment / 1024));
  else
    vesk_gc_message(VESK_GC_MSG_PARAMS, "Initial heap increment: %lu%%\n", (unsigned long)vesk_major_heap_increment);
  vesk_gc_message(VESK_GC_MSG_PARAMS, "Initial allocation policy: %lu\n", (unsigned long)vesk_allocation_policy);
  vesk_gc_message(VESK_GC_MSG_PARAMS, "Initial smoothing window: %d\n", vesk_major_window);
}

}  // extern "C"

VESK_PRIM value vesk_gc_get(value unit)
{
  (void)unit;
  value r = vesk_alloc_small(control_fields, 0);
  VESK_FIELD(r, 0) = VESK_INT(Vesk_state->minor_heap_wsz);
  VESK_FIELD(r, 1) = VESK_INT(vesk_major_heap_increment);
  VESK_FIELD(r, 2) = VESK_INT(vesk_percent_free);
  VESK_FIELD(r, 3) = VESK_INT(vesk_verb_gc);
  VESK_FIELD(r, 4) = VESK_INT(vesk_percent_max);
  VESK_FIELD(r, 5) = VESK_INT(vesk_max_stack_size);
  VESK_FIELD(r, 6) = VESK_INT(vesk_allocation_policy);
  VESK_FIELD(r, 7) = VESK_INT(vesk_major_window);
  VESK_FIELD(r, 8) = VESK_INT(vesk_custom_major_ratio);
  VESK_FIELD(r, 9) = VESK_INT(vesk_custom_minor_ratio);
  VESK_FIELD(r, 10) = VESK_INT(vesk_custom_minor_max_bsz);
  return r;
}

VESK_PRIM value vesk_gc_set(value r)
{
  vesk_ev_begin(VESK_EV_GC_SET);
  if (VESK_WOSIZE_VAL(r) < control_fields_min) {
    vesk_ev_end(VESK_EV_GC_SET);
    vesk_invalid_argument("Gc.set");
  }
  apply_settings(read_settings(r));
  value res = vesk_process_pending_actions_exn();
  vesk_ev_end(VESK_EV_GC_SET);
  vesk_raise_if_exception(res);
  return VESK_UNIT;
}

VESK_PRIM value vesk_gc_minor(value unit)
{
  (void)unit;
  vesk_ev_begin(VESK_EV_GC_MINOR);
  vesk_request_minor_gc();
  value res = vesk_process_pending_actions_exn();
  vesk_ev_end(VESK_EV_GC_MINOR);
  vesk_raise_if_exception(res);
  return VESK_UNIT;
}

VESK_PRIM value vesk_gc_major(value unit)
{
  (void)unit;
  vesk_ev_begin(VESK_EV_GC_MAJOR);
  vesk_gc_message(VESK_GC_MSG_MAJOR_CYCLE, "Finishing major GC cycle (requested by user)\n");
  vesk_empty_minor_heap();
  vesk_finish_major_cycle();
  check_overhead();
  value res = vesk_process_pending_actions_exn();
  vesk_ev_end(VESK_EV_GC_MAJOR);
  vesk_raise_if_exception(res);
  return VESK_UNIT;
}

VESK_PRIM value vesk_gc_full_major(value unit)
{
  (void)unit;
  vesk_ev_begin(VESK_EV_GC_FULL_MAJOR);
  value res = full_major_exn();
  vesk_ev_end(VESK_EV_GC_FULL_MAJOR);
  vesk_raise_if_exception(res);
  return VESK_UNIT;
}

VESK_PRIM value vesk_gc_compaction(value unit)
{
  (void)unit;
  vesk_ev_begin(VESK_EV_GC_COMPACTION);
  value res = compaction_exn();
  vesk_ev_end(VESK_EV_GC_COMPACTION);
  vesk_raise_if_exception(res);
  return VESK_UNIT;
}

// An idle collector starts its next cycle only from the collector's
// dispatch, after the minor collection that must come first.
VESK_PRIM value vesk_gc_major_slice(value howmuch)
{
  vesk_ev_begin(VESK_EV_GC_MAJOR_SLICE);
  value res = VESK_UNIT;
  if (vesk_gc_phase == PHASE_IDLE) {
    vesk_request_major_slice();
    res = vesk_process_pending_actions_exn();
  } else {
    vesk_major_collection_slice(VESK_INTVAL(howmuch));
  }
  vesk_ev_end(VESK_EV_GC_MAJOR_SLICE);
  vesk_raise_if_exception(res);
  return VESK_UNIT;
}

VESK_PRIM value vesk_get_minor_free(value unit)
{
  (void)unit;
  struct Vesk_state *s = Vesk_state;
  return VESK_INT(s->young_ptr - s->young_alloc_start);
}

VESK_PRIM value vesk_get_major_bucket(value n)
{
  vesk_intnat i = VESK_INTVAL(n);
  if (i < 0) vesk_invalid_argument("Gc.get_bucket");
  if (i >= vesk_major_window) return VESK_INT(0);
  vesk_intnat bucket = (vesk_major_ring_index + i) % vesk_major_window;
  return VESK_INT(vesk_intnat(vesk_major_ring[bucket] * 1e6));
}

VESK_PRIM value vesk_get_major_credit(value unit)
{
  (void)unit;
  return VESK_INT(vesk_intnat(vesk_major_work_credit * 1e6));
}

VESK_PRIM value vesk_gc_huge_fallback_count(value unit)
{
  (void)unit;
  return VESK_INT(vesk_huge_fallback_count);
}

// The letters are those of the run-time parameters: the text can be given
// back as a parameter string.
VESK_PRIM value vesk_runtime_parameters(value unit)
{
  (void)unit;
  return vesk_alloc_sprintf("a=%d,b=%d,H=%lu,i=%lu,l=%lu,o=%lu,O=%lu,p=%d,s=%zu,t=%lu,v=%lu,w=%d,W=%lu",
                            int(vesk_allocation_policy), int(Vesk_state->backtrace_active),
                            (unsigned long)vesk_use_huge_pages, (unsigned long)vesk_major_heap_increment,
                            (unsigned long)vesk_max_stack_size, (unsigned long)vesk_percent_free,
                            (unsigned long)vesk_percent_max, int(vesk_parser_trace),
                            size_t(Vesk_state->minor_heap_wsz), (unsigned long)vesk_trace_level,
                            (unsigned long)vesk_verb_gc, vesk_major_window, (unsigned long)vesk_runtime_warnings);
}
