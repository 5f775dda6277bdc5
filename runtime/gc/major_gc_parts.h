// What the files of the major collector share among themselves: the state
// of the current cycle and the steps each file provides. Only major_gc.cpp,
// mark.cpp, ephemerons.cpp and sweep.cpp include it.
//
// Colours during a cycle. Marking turns every block reachable from the roots
// BLACK; blocks allocated from the start of marking to the end of cleaning
// are BLACK too, so that once marking is done no BLACK block points to a
// WHITE one and every WHITE block of the major heap is garbage. Sweeping
// frees the WHITE blocks and turns the BLACK ones WHITE for the next cycle.
// Marking stays correct while the program runs between slices because the
// write barrier darkens every value it overwrites during marking: what was
// reachable when the cycle started stays reachable to the marker.
#ifndef VESK_GC_MAJOR_GC_PARTS_H
#define VESK_GC_MAJOR_GC_PARTS_H

#include "gc/major_gc.h"
#include "gc/minor_gc.h"
#include "vesk/address_class.h"

namespace vesk::major {

// Words accounted to marking in this cycle.
extern vesk_uintnat cycle_marked_words;
// No block has been darkened since the ephemeron list was last examined
// from the settled part to its end.
extern bool ephe_marking_stable;
// Link fields (vesk_ephe_list_head or field 0 of an ephemeron): the one
// holding the next ephemeron to examine, and the one ending the part of the
// list whose ephemerons are settled (their datum is alive or empty).
extern value *ephe_cursor;
extern value *ephe_settled_end;
// First chunk that may hold a rescan range left by pruning the mark stack.
extern char *rescan_chunk;
// The chunk being swept; vesk_gc_sweep_hp is the next header in it.
extern char *sweep_chunk;

// Work counters are in words; a step may take them below zero.
void mark_slice(vesk_intnat work);
void clean_slice(vesk_intnat work);
void sweep_slice(vesk_intnat work);
void start_sweeping();

// Marks field i of block v (see mark.cpp); in_ephemeron for the datum of an
// ephemeron, whose young fields go to ephe_ref_table.
void mark_field(value v, mlsize_t i, bool in_ephemeron, vesk_intnat *work);
// Examines the ephemeron at ephe_cursor, which exists.
void examine_ephemeron(vesk_intnat *work);

inline header_t colour_of(value block) { return VESK_COLOR_HD(VESK_HD_VAL(block)); }

// Predicates for the assertions at phase boundaries, defined in checking
// builds only; each walks the whole major heap. Some block of the major
// heap has the colour:
bool heap_holds_colour(header_t colour);
// The chunk list is in increasing address order, as sweeping needs.
bool chunks_are_in_address_order();
// The mark stack is empty and no chunk keeps a range to rescan.
bool marking_is_done();

// The closure holding an infix pointer, or the block itself.
inline value enclosing_block(value v)
{
  header_t hd = VESK_HD_VAL(v);
  return VESK_TAG_HD(hd) == TAG_INFIX ? v - value(VESK_WOSIZE_HD(hd) * sizeof(value)) : v;
}

inline bool is_heap_block(value v) { return VESK_IS_BLOCK(v) && VESK_IS_IN_HEAP(v); }

// A forward block whose result is f may be bypassed: f is a block whose tag
// can be read and cannot be mistaken for something else (another forward
// block, an unforced lazy value or a float).
inline bool forward_may_be_bypassed(value f)
{
  if (!VESK_IS_BLOCK(f) || !VESK_IS_IN_VALUE_AREA(f)) return false;
  tag_t tag = VESK_TAG_VAL(f);
  return tag != TAG_FORWARD && tag != TAG_LAZY && tag != TAG_DOUBLE;
}

inline void add_to_ephe_ref_table(value e, mlsize_t offset)
{
  vesk_table *tbl = Vesk_state->ephe_ref_table;
  if (uintptr_t(tbl->ptr) >= uintptr_t(tbl->limit)) vesk_realloc_ephe_ref_table(tbl);
  *reinterpret_cast<vesk_ephe_ref_elt *>(tbl->ptr) = {e, offset};
  tbl->ptr += sizeof(vesk_ephe_ref_elt);
}

}  // namespace vesk::major

#endif
