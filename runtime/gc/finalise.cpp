// Finalisation functions registered by the program.
//
// Two tables watch values: final_first calls its functions with the value,
// final_last with unit. Each table keeps its entries in registration order;
// the entries below old_count were there when the last minor collection
// ended, so their function and value lie in the major heap; the entries from
// old_count on are the young part. The minor collector decides only the
// young part and the major collector only the old part.
//
// An entry whose value was found dead moves into a batch of the to-do list,
// a FIFO of batches. Everything in the to-do list is a root until its
// function has been called; the values of the tables are not roots.
// Functions run only from the pending actions at a safe point: the
// collectors only queue them.
#include "gc/finalise.h"

#include "gc/major_gc.h"
#include "gc/minor_gc.h"
#include "memory/memory.h"
#include "memory/pending.h"
#include "memory/primitives.h"
#include "vesk/address_class.h"
#include "vesk/callback.h"
#include "vesk/fail.h"

namespace {

struct final_entry {
  value function;
  value target;        // the watched block; for an infix pointer its closure
  vesk_uintnat offset;  // bytes from target to the value the function receives
};

struct final_table {
  final_entry *entries;
  vesk_uintnat old_count;
  vesk_uintnat count;
  vesk_uintnat capacity;
};

struct final_batch {
  final_batch *next;
  vesk_intnat size;  // items still to run: items 0 .. size - 1
  final_entry items[];
};

// Entries of a finaliser table at its first registration; it then doubles.
// Few programs register more, and the table never shrinks.
constexpr vesk_uintnat first_capacity = 30;

final_table final_first = {};
final_table final_last = {};
final_batch *batch_head = nullptr;
final_batch *batch_tail = nullptr;
// Set while a function runs: a run never nests, unless the running function
// calls the release primitive.
bool running_finalisers = false;

// A batch of k items appended to the to-do list. Runs inside a collection,
// where running out of memory cannot be reported to the program.
final_batch *add_batch(vesk_uintnat k)
{
  size_t bytes;
  if (vesk::mul_overflows(k, sizeof(final_entry), &bytes) ||
      vesk::add_overflows(bytes, sizeof(final_batch), &bytes))
    vesk_fatal_error("out of memory");
  auto *batch = static_cast<final_batch *>(vesk_stat_alloc_noexc(bytes));
  if (batch == nullptr) vesk_fatal_error("out of memory");
  batch->next = nullptr;
  batch->size = vesk_intnat(k);
  if (batch_tail != nullptr) {
    batch_tail->next = batch;
    batch_tail = batch;
  } else {
    batch_head = batch_tail = batch;
    // A running function's loop picks the batch up itself.
    if (!running_finalisers) vesk_set_action_pending();
  }
  return batch;
}

// Moves the entries of t at indices [from, count) that are_dead says died
// into a new batch (for final_last with unit as value), keeping the order of
// the others. Returns the batch, or null when nothing died.
template <typename Dead>
final_batch *take_dead(final_table *t, vesk_uintnat from, vesk_uintnat to, bool called_with_value, Dead are_dead)
{
  vesk_uintnat k = 0;
  for (vesk_uintnat i = from; i < to; i++)
    if (are_dead(t->entries[i].target)) k++;
  if (k == 0) return nullptr;
  final_batch *batch = add_batch(k);
  vesk_uintnat kept = from, item = 0;
  for (vesk_uintnat i = from; i < to; i++) {
    final_entry e = t->entries[i];
    if (are_dead(e.target)) {
      if (!called_with_value) e.target = VESK_UNIT, e.offset = 0;
      batch->items[item++] = e;
    } else {
      t->entries[kept++] = e;
    }
  }
  // The entries behind the range move down behind the kept ones.
  for (vesk_uintnat i = to; i < t->count; i++) t->entries[kept++] = t->entries[i];
  t->count = kept;
  return batch;
}

// The major collector's decision over the old part of t.
void decide_old_part(final_table *t, bool called_with_value)
{
  vesk_uintnat old = t->old_count;
  auto white = [](value target) { return VESK_COLOR_HD(VESK_HD_VAL(target)) == WHITE; };
  final_batch *batch = take_dead(t, 0, old, called_with_value, white);
  if (batch == nullptr) return;
  t->old_count = old - vesk_uintnat(batch->size);
  // The value and everything it reaches survive this cycle: the function
  // may use them.
  if (called_with_value)
    for (vesk_intnat i = 0; i < batch->size; i++) vesk_darken(batch->items[i].target, nullptr);
}

void register_final(final_table *t, value f, value v)
{
  if (!VESK_IS_BLOCK(v) || !VESK_IS_IN_HEAP_OR_YOUNG(v)) vesk_invalid_argument("Gc.finalise");
  tag_t tag = VESK_TAG_VAL(v);
  if (tag == TAG_LAZY || tag == TAG_FORWARD || tag == TAG_DOUBLE) vesk_invalid_argument("Gc.finalise");
  if (t->count >= t->capacity) {
    if (t->entries == nullptr) {
      t->entries = static_cast<final_entry *>(vesk_stat_alloc(first_capacity * sizeof(final_entry)));
      t->capacity = first_capacity;
    } else {
      size_t capacity, bytes;
      void *grown = nullptr;
      if (!vesk::mul_overflows(t->capacity, 2, &capacity) &&
          !vesk::mul_overflows(capacity, sizeof(final_entry), &bytes))
        grown = vesk_stat_resize_noexc(t->entries, bytes);
      if (grown == nullptr) vesk_raise_out_of_memory();
      t->entries = static_cast<final_entry *>(grown);
      t->capacity = capacity;
    }
  }
  final_entry &e = t->entries[t->count];
  e = {f, v, 0};
  if (tag == TAG_INFIX) {
    e.offset = VESK_WOSIZE_VAL(v) * sizeof(value);
    e.target = v - value(e.offset);
  }
  t->count++;
}

void visit_functions(final_table *t, vesk_uintnat from, scanning_action f)
{
  for (vesk_uintnat i = from; i < t->count; i++) f(t->entries[i].function, &t->entries[i].function);
}

}  // namespace

extern "C" {

VESK_API void (*vesk_finalise_begin_hook)(void) = nullptr;
VESK_API void (*vesk_finalise_end_hook)(void) = nullptr;

VESK_INTERNAL value vesk_final_do_calls_exn(void)
{
  if (running_finalisers || batch_head == nullptr) return VESK_UNIT;
  if (vesk_finalise_begin_hook != nullptr) vesk_finalise_begin_hook();
  vesk_gc_message(VESK_GC_MSG_FINALISERS, "Calling finalisation functions.\n");
  for (;;) {
    final_batch *batch = batch_head;
    if (batch == nullptr) break;
    if (batch->size == 0) {
      batch_head = batch->next;
      if (batch_head == nullptr) batch_tail = nullptr;
      vesk_stat_free(batch);
      continue;
    }
    // The item leaves the to-do list before its call: the callback's own
    // frame keeps the function and its argument alive.
    final_entry item = batch->items[--batch->size];
    value arg = item.target + value(item.offset);
    running_finalisers = true;
    value res = vesk_callbackN_exn(item.function, 1, &arg);
    running_finalisers = false;
    if (VESK_IS_EXCEPTION_RESULT(res)) return res;
  }
  vesk_gc_message(VESK_GC_MSG_FINALISERS, "Done calling finalisation functions.\n");
  if (vesk_finalise_end_hook != nullptr) vesk_finalise_end_hook();
  return VESK_UNIT;
}

VESK_INTERNAL void vesk_final_do_roots(scanning_action f)
{
  visit_functions(&final_first, 0, f);
  visit_functions(&final_last, 0, f);
  for (final_batch *b = batch_head; b != nullptr; b = b->next) {
    for (vesk_intnat i = 0; i < b->size; i++) {
      f(b->items[i].function, &b->items[i].function);
      f(b->items[i].target, &b->items[i].target);
    }
  }
}

VESK_INTERNAL void vesk_final_oldify_young_roots(void)
{
  for (vesk_uintnat i = final_first.old_count; i < final_first.count; i++) {
    final_entry &e = final_first.entries[i];
    vesk_oldify_one(e.function, &e.function);
    vesk_oldify_one(e.target, &e.target);
  }
  visit_functions(&final_last, final_last.old_count, vesk_oldify_one);
}

VESK_INTERNAL void vesk_final_update_minor_roots(void)
{
  final_table *t = &final_last;
  // A young value died when its header is not 0 (0 marks a promoted block).
  auto died_young = [](value target) { return vesk::is_young(target) && VESK_HD_VAL(target) != 0; };
  take_dead(t, t->old_count, t->count, false, died_young);
  for (vesk_uintnat i = t->old_count; i < t->count; i++) {
    final_entry &e = t->entries[i];
    if (vesk::is_young(e.target)) e.target = VESK_FIELD(e.target, 0);
  }
}

VESK_INTERNAL void vesk_final_empty_young(void)
{
  final_first.old_count = final_first.count;
  final_last.old_count = final_last.count;
}

VESK_INTERNAL void vesk_final_update_mark_phase(void) { decide_old_part(&final_first, true); }

VESK_INTERNAL void vesk_final_update_clean_phase(void) { decide_old_part(&final_last, false); }

VESK_INTERNAL void vesk_final_invert_finalisable_values(scanning_action invert)
{
  final_table *tables[] = {&final_first, &final_last};
  for (final_table *t : tables)
    for (vesk_uintnat i = 0; i < t->count; i++) invert(t->entries[i].target, &t->entries[i].target);
}

VESK_INTERNAL void vesk_final_invariant_check(void) {}

VESK_INTERNAL void vesk_final_get_counts(struct vesk_final_counts *out)
{
  out->first_count = final_first.count;
  out->first_old = final_first.old_count;
  out->last_count = final_last.count;
  out->last_old = final_last.old_count;
  out->queued = 0;
  for (final_batch *b = batch_head; b != nullptr; b = b->next) out->queued += vesk_uintnat(b->size);
}

}  // extern "C"

VESK_PRIM value vesk_final_register(value f, value v)
{
  register_final(&final_first, f, v);
  return VESK_UNIT;
}

VESK_PRIM value vesk_final_register_called_without_value(value f, value v)
{
  register_final(&final_last, f, v);
  return VESK_UNIT;
}

VESK_PRIM value vesk_final_release(value unit)
{
  (void)unit;
  running_finalisers = false;
  if (batch_head != nullptr) vesk_set_action_pending();
  return VESK_UNIT;
}
