// Major collection state and darkening. The incremental collection itself
// arrives later; until then the collector stays idle.
#include "gc/major_gc.h"

#include "gc/minor_gc.h"
#include "memory/memory.h"
#include "vesk/address_class.h"

namespace {

// Words darkened outside the mark loop in this cycle.
vesk_uintnat cycle_marked_words = 0;

void grow_mark_stack(vesk_mark_stack *stack)
{
  size_t capacity, bytes;
  if (vesk::mul_overflows(stack->capacity, 2, &capacity) ||
      vesk::mul_overflows(capacity, sizeof(vesk_mark_entry), &bytes))
    vesk_fatal_error("mark stack overflow");
  auto *entries = static_cast<vesk_mark_entry *>(vesk_stat_resize_noexc(stack->entries, bytes));
  if (entries == nullptr) vesk_fatal_error("mark stack overflow");
  vesk_gc_message(0x08, "Growing mark stack to %luk bytes\n", (unsigned long)(bytes / 1024));
  stack->entries = entries;
  stack->capacity = capacity;
}

// Pushes b, skipping leading fields among its first eight that need no
// marking (integers and young pointers).
void push_block(value b)
{
  mlsize_t size = VESK_WOSIZE_VAL(b);
  mlsize_t limit = size < 8 ? size : 8;
  mlsize_t i = 0;
  while (i < limit) {
    value f = VESK_FIELD(b, i);
    if (VESK_IS_BLOCK(f) && !vesk::is_young(f)) break;
    i++;
  }
  if (i == size) return;
  vesk_mark_stack *stack = Vesk_state->mark_stack;
  if (stack->count == stack->capacity) grow_mark_stack(stack);
  stack->entries[stack->count++] = {b, i};
}

}  // namespace

extern "C" {
VESK_API vesk_uintnat vesk_gc_phase = PHASE_IDLE;
VESK_API vesk_uintnat vesk_gc_subphase = 0;
VESK_API char *vesk_gc_sweep_hp = nullptr;
VESK_API vesk_uintnat vesk_allocated_words = 0;
VESK_API double vesk_extra_heap_resources = 0.0;
VESK_API double vesk_major_ring[VESK_MAJOR_WINDOW_MAX] = {};
VESK_API int vesk_major_ring_index = 0;
VESK_API int vesk_major_window = 1;

VESK_API void vesk_darken(value v, value *p)
{
  (void)p;
  if (!VESK_IS_BLOCK(v) || !VESK_IS_IN_HEAP(v)) return;
  if (VESK_TAG_VAL(v) == TAG_INFIX) v -= VESK_WOSIZE_VAL(v) * sizeof(value);
  header_t hd = VESK_HD_VAL(v);
  if (VESK_COLOR_HD(hd) != WHITE) return;
  VESK_HD_VAL(v) = (hd & ~header_t(0x300)) | BLACK;
  cycle_marked_words += VESK_WOSIZE_HD(hd) + 1;
  if (VESK_TAG_HD(hd) < TAG_NO_SCAN) push_block(v);
}

// With no marking yet a cycle never starts: a slice finds nothing to do and
// the major heap only grows.
VESK_API void vesk_major_collection_slice(vesk_intnat howmuch) { (void)howmuch; }
}
