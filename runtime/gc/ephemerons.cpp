// The collector's side of ephemerons: marking data through live keys, and
// the clean phase that erases dead keys and unlinks dead ephemerons.
//
// An ephemeron is a TAG_ABSTRACT block: field 0 links the list of all
// ephemerons, field 1 is the datum, fields 2 and up the keys; an empty slot
// holds vesk_ephe_none. Its fields are never scanned as those of other
// blocks: the datum is marked only once the ephemeron and all its keys are
// BLACK, and keys are never marked through it.
//
// During marking the list is cut in two at ephe_settled_end: before it, the
// settled ephemerons, whose datum is alive or empty and needs no more look;
// from it, those whose datum may still die. A full pass over the unsettled
// part with nothing darkened meanwhile (ephe_marking_stable) means no datum
// there can become alive any more: marking of ephemerons is complete.
//
// Between the end of marking and the end of the clean phase a WHITE key of
// the major heap is dead but may not have been erased yet; readers erase it
// on access (vesk_ephe_clean_keys). After the clean phase the list holds no
// WHITE ephemeron, so sweeping never frees a linked one.
#include "gc/major_gc_parts.h"
#include "vesk/misc.h"

namespace vesk::major {

value *ephe_cursor = &vesk_ephe_list_head;
value *ephe_settled_end = &vesk_ephe_list_head;

}  // namespace vesk::major

namespace {

using namespace vesk::major;

// The slot is empty or holds something that cannot die in this heap.
inline bool outside_major_heap(value v) { return v == vesk_ephe_none || !is_heap_block(v); }

// Moves e, at ephe_cursor, to the end of the settled part.
void settle(value e)
{
  if (ephe_settled_end == ephe_cursor) {
    ephe_cursor = ephe_settled_end = &VESK_FIELD(e, 0);
    return;
  }
  *ephe_cursor = VESK_FIELD(e, 0);
  VESK_FIELD(e, 0) = *ephe_settled_end;
  *ephe_settled_end = e;
  ephe_settled_end = &VESK_FIELD(e, 0);
}

// Key i of e, with a forward block in front of it bypassed; returns whether
// it is alive as far as marking knows.
bool key_is_marked(value e, mlsize_t i)
{
  value key = VESK_FIELD(e, i);
  if (outside_major_heap(key)) return true;
  if (VESK_TAG_VAL(key) == TAG_FORWARD) {
    value f = VESK_FIELD(key, 0);
    if (forward_may_be_bypassed(f)) {
      VESK_FIELD(e, i) = f;
      if (vesk::is_young(f)) add_to_ephe_ref_table(e, i);
      key = f;
      if (!is_heap_block(key)) return true;
    }
  }
  return colour_of(enclosing_block(key)) != WHITE;
}

}  // namespace

namespace vesk::major {

void examine_ephemeron(vesk_intnat *work)
{
  value e = *ephe_cursor;
  value datum = VESK_FIELD(e, 1);
  if (outside_major_heap(datum) || colour_of(enclosing_block(datum)) != WHITE) {
    *work -= 1;
    settle(e);
    return;
  }
  mlsize_t size = VESK_WOSIZE_VAL(e);
  if (colour_of(e) == WHITE || size <= 2) {
    *work -= 3;
    // An ephemeron not reached yet may still be: it stays unsettled.
    if (colour_of(e) == WHITE) ephe_cursor = &VESK_FIELD(e, 0);
    else mark_field(e, 1, true, work);
    return;
  }
  for (mlsize_t i = 2; i < size; i++) {
    if (!key_is_marked(e, i)) {
      *work -= vesk_intnat(i + 2);
      ephe_cursor = &VESK_FIELD(e, 0);
      return;
    }
  }
  *work -= vesk_intnat(size + 1);
  // The datum is now BLACK (or bypassed to its target): the next look at e
  // settles it.
  mark_field(e, 1, true, work);
}

// Unlinks the ephemerons that died and erases the dead keys of the others.
void clean_slice(vesk_intnat work)
{
  vesk_gc_message(VESK_GC_MSG_SLICE_WORK, "Cleaning %ld words\n", long(work));
  while (work > 0) {
    value e = *ephe_cursor;
    if (e == 0) {
      start_sweeping();
      return;
    }
    if (colour_of(e) == WHITE) {
      *ephe_cursor = VESK_FIELD(e, 0);
      work -= 1;
    } else {
      mlsize_t size = VESK_WOSIZE_VAL(e);
      vesk_ephe_clean_keys(e, 2, size);
      ephe_cursor = &VESK_FIELD(e, 0);
      work -= vesk_intnat(size + 1);
    }
  }
}

}  // namespace vesk::major

extern "C" {

VESK_INTERNAL value vesk_ephe_list_head = 0;

VESK_INTERNAL void vesk_ephe_clean_keys(value e, mlsize_t first, mlsize_t end)
{
  bool erased = false;
  for (mlsize_t k = first; k < end; k++) {
    value key = VESK_FIELD(e, k);
    if (key == vesk_ephe_none || !VESK_IS_BLOCK(key) || !VESK_IS_IN_VALUE_AREA(key)) continue;
    while (VESK_TAG_VAL(key) == TAG_FORWARD && forward_may_be_bypassed(VESK_FIELD(key, 0))) {
      key = VESK_FIELD(key, 0);
      VESK_FIELD(e, k) = key;
      if (vesk::is_young(key)) add_to_ephe_ref_table(e, k);
    }
    value block = enclosing_block(key);
    if (VESK_IS_IN_HEAP(block) && colour_of(block) == WHITE) {
      VESK_FIELD(e, k) = vesk_ephe_none;
      erased = true;
    }
  }
  if (erased && VESK_FIELD(e, 1) != vesk_ephe_none) VESK_FIELD(e, 1) = vesk_ephe_none;
}

}  // extern "C"
