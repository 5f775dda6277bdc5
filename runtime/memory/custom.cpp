// Custom blocks: the registry of operations records and allocation with the
// accounting of memory held outside the heap.
#include <cstring>

#include "diag/eventlog.h"
#include "gc/major_gc.h"
#include "gc/major_heap.h"
#include "gc/memprof.h"
#include "gc/minor_gc.h"
#include "memory/alloc.h"
#include "memory/memory.h"
#include "memory/pending.h"
#include "vesk/custom.h"
#include "vesk/fail.h"

namespace {

// Allocates blocks that carry a pointer to an operations record, and charges the memory they hold
// outside the heap to the collector so that it runs sooner. Small blocks start in the minor heap
// and can force a minor collection, while larger ones go straight to the major heap. Two linked
// lists of cells remember the records, one searched by id and the other by finalizer function. The
// public allocators differ in the budgets they pass to alloc_custom_block, and
// vesk_adjust_gc_speed accumulates the major share.
struct custom_ops_cell {
  custom_operations *ops;
  custom_ops_cell *next;
};

// Newest first; cells are never freed while the program runs.
custom_ops_cell *registry = nullptr;
custom_ops_cell *final_records = nullptr;

custom_ops_cell *push_cell(custom_ops_cell *list, custom_operations *ops)
{
  auto *cell = static_cast<custom_ops_cell *>(vesk_stat_alloc_noexc(sizeof(custom_ops_cell)));
  if (cell == nullptr) vesk_raise_out_of_memory();
  cell->ops = ops;
  cell->next = list;
  return cell;
}

value alloc_custom_block(custom_operations *ops, vesk_uintnat bsz, vesk_uintnat mem, vesk_uintnat max_major,
                         vesk_uintnat mem_minor, vesk_uintnat max_minor)
{
  // One word for the operations pointer, plus the payload rounded up to 4-byte words: a bsz of 10
  // gives 1 + 13 / 4 = 4 words.
  mlsize_t wosize = 1 + (mlsize_t(bsz) + 3) / 4;
  // For a bsz near the largest word the sum above can wrap to a tiny size, so an oversized request
  // is given a size that is bound to fail below.
  if (bsz > 4 * vesk_uintnat(MAX_WOSIZE)) wosize = MAX_WOSIZE + 1;
  value result = 0;
  local_root_frame roots;
  // The collection dispatched below may move the new block, so result is registered as a root and
  // read back afterwards.
  vesk_push_local_roots1(&roots, &result);
  if (wosize <= MAX_YOUNG_WOSIZE) {
    result = vesk::alloc_small(wosize, TAG_CUSTOM);
    VESK_CUSTOM_OPS_VAL(result) = ops;
    if (mem != 0 || ops->finalize != nullptr) {
      // Only the part beyond mem_minor is charged to the major heap at once; mem_minor itself goes
      // into the custom table entry with max_major.
      if (mem > mem_minor) vesk_adjust_gc_speed(mem - mem_minor, max_major);
      vesk::add_to_custom_table(Vesk_state->custom_table, result, mem_minor, max_major);
      if (mem_minor != 0) {
        double budget = max_minor == 0 ? 1.0 : double(max_minor);
        // Each block adds its fraction of the minor budget: with a budget of 131000, blocks of
        // 8192 add about 0.063 each, and the sixteenth passes 1.0.
        Vesk_state->extra_heap_resources_minor += double(mem_minor) / budget;
        if (Vesk_state->extra_heap_resources_minor > 1.0) {
          Vesk_state->requested_minor_gc = 1;
          vesk_gc_dispatch();
        }
      }
    }
  } else {
    result = wosize > MAX_WOSIZE ? 0 : vesk_alloc_major_block_noexc(wosize, TAG_CUSTOM);
    if (result == 0) {
      // The frame lives on this C stack, so it must be unlinked before a raise leaves the
      // function.
      vesk_pop_local_roots(&roots);
      if (Vesk_state->in_minor_collection) vesk_fatal_error("out of memory");
      vesk_raise_out_of_memory();
    }
    VESK_CUSTOM_OPS_VAL(result) = ops;
    vesk_adjust_gc_speed(mem, max_major);
    result = vesk_check_urgent_gc(result);
  }
  vesk_pop_local_roots(&roots);
  return result;
}

}  // namespace

extern "C" {

VESK_API vesk_uintnat vesk_custom_major_ratio = 44;
VESK_API vesk_uintnat vesk_custom_minor_ratio = 100;
VESK_API vesk_uintnat vesk_custom_minor_max_bsz = 8192;

VESK_API void vesk_register_custom_operations(custom_operations *ops) { registry = push_cell(registry, ops); }

VESK_API custom_operations *vesk_find_custom_operations(const char *id)
{
  for (custom_ops_cell *c = registry; c != nullptr; c = c->next)
    if (strcmp(c->ops->id, id) == 0) return c->ops;
  return nullptr;
}

// Returns one shared record per finalizer, creating it on first use. These records stay out of the
// registry, so a lookup by id does not find them.
VESK_API custom_operations *vesk_final_custom_operations(void (*finalize)(value v))
{
  for (custom_ops_cell *c = final_records; c != nullptr; c = c->next)
    if (c->ops->finalize == finalize) return c->ops;
  auto *ops = static_cast<custom_operations *>(vesk_stat_alloc_noexc(sizeof(custom_operations)));
  if (ops == nullptr) vesk_raise_out_of_memory();
  *ops = {};
  ops->id = "_final";
  ops->finalize = finalize;
  final_records = push_cell(final_records, ops);
  return ops;
}

VESK_API void vesk_init_custom_operations(void)
{
  vesk_register_custom_operations(&vesk_int32_ops);
  vesk_register_custom_operations(&vesk_nativeint_ops);
  vesk_register_custom_operations(&vesk_int64_ops);
  vesk_register_custom_operations(&vesk_ba_ops);
}

VESK_API value vesk_alloc_custom(custom_operations *ops, vesk_uintnat bsz, vesk_uintnat mem, vesk_uintnat max)
{
  return alloc_custom_block(ops, bsz, mem, max, mem, max);
}

VESK_API value vesk_alloc_custom_mem(custom_operations *ops, vesk_uintnat bsz, vesk_uintnat mem)
{
  vesk_uintnat mem_minor = mem < vesk_custom_minor_max_bsz ? mem : vesk_custom_minor_max_bsz;
  // Widened to 64 bits because 4 times the word count may not fit in 32. A heap of 150000 words
  // gives 4000 × 44 = 176000 at the default ratio.
  vesk_uintnat max_major = vesk::saturating_mul(
      vesk_uintnat(4 * uint64_t(vesk_uintnat(Vesk_state->stat_heap_wsz)) / 150), vesk_custom_major_ratio);
  vesk_uintnat max_minor =
      vesk::saturating_mul(vesk_uintnat(4 * uint64_t(Vesk_state->minor_heap_wsz) / 100), vesk_custom_minor_ratio);
  value v = alloc_custom_block(ops, bsz, mem, max_major, mem_minor, max_minor);
  if (vesk_memprof_sampling) [[unlikely]] vesk_memprof_track_custom(v, mem);
  return v;
}

VESK_API value vesk_alloc_final(mlsize_t wosize, void (*finalize)(value v), vesk_uintnat mem, vesk_uintnat max)
{
  return vesk_alloc_custom(vesk_final_custom_operations(finalize), 4 * wosize, mem, max);
}

VESK_API void vesk_adjust_gc_speed(vesk_uintnat res, vesk_uintnat max)
{
  if (max == 0) max = 1;
  // Clamping limits one call to a contribution of 1.0, as the zero check above prevents a division
  // by zero.
  if (res > max) res = max;
  vesk_extra_heap_resources += double(res) / double(max);
  if (vesk_extra_heap_resources > 1.0) {
    vesk_ev_counter(VESK_EV_C_MAJOR_FROM_RESOURCES, 1);
    vesk_extra_heap_resources = 1.0;
    vesk_request_major_slice();
  }
}

}  // extern "C"
