// Marking: darkening, the mark stack with its growth and pruning, rescanning
// and the mark slice.
//
// A block on the mark stack is BLACK and its fields from next_field on may
// still point to WHITE blocks. When the stack is full and may not grow, its
// entries are dropped and each chunk records the range of headers that held
// them (rescan_first .. rescan_end): rescanning pushes every BLACK block of
// the range again, so nothing dropped is lost, only scanned twice. Chunks
// before rescan_chunk in the chunk list have an empty range.
#include <cstdlib>

#include "diag/eventlog.h"
#include "gc/finalise.h"
#include "gc/major_gc_parts.h"
#include "gc/major_heap.h"
#include "gc/memprof.h"
#include "gc/roots.h"
#include "memory/check.h"
#include "memory/memory.h"

namespace vesk::major {

vesk_uintnat cycle_marked_words = 0;
bool ephe_marking_stable = true;
char *rescan_chunk = nullptr;

}  // namespace vesk::major

namespace {

using namespace vesk::major;

static_assert(sizeof(vesk_mark_entry) == 8, "an entry is two words: the size messages count 16 bytes per two");

// Blocks darkened through fields by the mark slice in progress, for the
// trace.
vesk_uintnat slice_darkened = 0;

// At most this many leading fields are looked at before a push: enough that
// small leaf blocks never occupy the stack, few enough to stay cheap.
constexpr mlsize_t push_lookahead = 8;

inline char *header_address(value block) { return reinterpret_cast<char *>(block) - sizeof(value); }

inline bool needs_no_marking(value field) { return VESK_IS_INT(field) || vesk::is_young(field); }

bool try_grow(vesk_mark_stack *stack)
{
  size_t capacity, bytes;
  if (vesk::mul_overflows(stack->capacity, 2, &capacity) ||
      vesk::mul_overflows(capacity, sizeof(vesk_mark_entry), &bytes))
    return false;
  vesk_gc_message(VESK_GC_MSG_STACK_SIZES, "Growing mark stack to %luk bytes\n", (unsigned long)(bytes / 1024));
  auto *entries = static_cast<vesk_mark_entry *>(vesk_stat_resize_noexc(stack->entries, bytes));
  if (entries == nullptr) return false;
  stack->entries = entries;
  stack->capacity = capacity;
  return true;
}

struct chunk_range {
  uintptr_t start;
  uintptr_t end;
  char *chunk;
};

int compare_ranges(const void *a, const void *b)
{
  uintptr_t x = static_cast<const chunk_range *>(a)->start, y = static_cast<const chunk_range *>(b)->start;
  return x < y ? -1 : x > y;
}

// The chunk holding the address: by binary search in ranges when there are
// any, else by walking the chunk list.
char *chunk_of(uintptr_t a, const chunk_range *ranges, size_t count)
{
  if (ranges == nullptr) {
    for (char *c = vesk_heap_start; c != nullptr; c = vesk_chunk_head(c)->next)
      if (a >= uintptr_t(c) && a < uintptr_t(c) + vesk_chunk_head(c)->size) return c;
    return nullptr;
  }
  size_t lo = 0, hi = count;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (ranges[mid].end <= a) lo = mid + 1;
    else hi = mid;
  }
  return lo < count && a >= ranges[lo].start ? ranges[lo].chunk : nullptr;
}

inline bool has_rescan_range(char *chunk)
{
  heap_chunk_head *head = vesk_chunk_head(chunk);
  return uintptr_t(head->rescan_first) <= uintptr_t(head->rescan_end);
}

// Drops every entry, widening the rescan range of each entry's chunk to
// cover its block.
void prune(vesk_mark_stack *stack)
{
  size_t count = 0;
  for (char *c = vesk_heap_start; c != nullptr; c = vesk_chunk_head(c)->next) count++;
  // Without room for the lookup table the chunk list is walked instead.
  auto *ranges = static_cast<chunk_range *>(vesk_stat_alloc_noexc(count * sizeof(chunk_range)));
  if (ranges != nullptr) {
    size_t i = 0;
    for (char *c = vesk_heap_start; c != nullptr; c = vesk_chunk_head(c)->next, i++)
      ranges[i] = {uintptr_t(c), uintptr_t(c) + vesk_chunk_head(c)->size, c};
    qsort(ranges, count, sizeof(chunk_range), compare_ranges);
  }
  // Entries come in runs from one chunk: the previous entry's chunk is
  // tried before the lookup.
  char *chunk = nullptr;
  uintptr_t chunk_start = 0, chunk_end = 0;
  for (vesk_uintnat k = 0; k < stack->count; k++) {
    char *hp = header_address(stack->entries[k].block);
    if (uintptr_t(hp) < chunk_start || uintptr_t(hp) >= chunk_end) {
      chunk = chunk_of(uintptr_t(hp), ranges, count);
      if (chunk == nullptr) continue;
      chunk_start = uintptr_t(chunk);
      chunk_end = uintptr_t(chunk) + vesk_chunk_head(chunk)->size;
    }
    heap_chunk_head *head = vesk_chunk_head(chunk);
    if (uintptr_t(hp) < uintptr_t(head->rescan_first)) head->rescan_first = hp;
    if (uintptr_t(hp) > uintptr_t(head->rescan_end)) head->rescan_end = hp;
    VESK_ASSERT(vesk::is_within(head->rescan_first, chunk, chunk + head->size) &&
                    vesk::is_within(head->rescan_end, chunk, chunk + head->size),
                "a rescan range lies inside its chunk");
  }
  vesk_stat_free(ranges);
  vesk_gc_message(VESK_GC_MSG_STACK_SIZES, "Mark stack overflow.\n");
  stack->count = 0;
  // A range left by an earlier pruning and not yet rescanned counts too.
  rescan_chunk = nullptr;
  for (char *c = vesk_heap_start; c != nullptr && rescan_chunk == nullptr; c = vesk_chunk_head(c)->next)
    if (has_rescan_range(c)) rescan_chunk = c;
}

// The stack is full: double it while it stays below 1/64 of the heap,
// otherwise prune it.
void make_room(vesk_mark_stack *stack)
{
  uint64_t stack_wsz = 2 * uint64_t(stack->capacity);
  if (stack_wsz < uint64_t(vesk_uintnat(Vesk_state->stat_heap_wsz)) / 64 && try_grow(stack)) return;
  vesk_gc_message(VESK_GC_MSG_STACK_SIZES, "No room for growing mark stack. Pruning..\n");
  prune(stack);
}

// Pushes block b to be scanned from field first on, skipping the leading
// fields among the next eight that need no marking. With a work counter
// (only when first is 0), the skipped fields are accounted, and a block
// with nothing left costs its whole size.
inline void push_from(value b, mlsize_t first, vesk_intnat *work)
{
  mlsize_t size = VESK_WOSIZE_VAL(b);
  mlsize_t look_end = size - first < push_lookahead ? size : first + push_lookahead;
  mlsize_t i = first;
  while (i < look_end && needs_no_marking(VESK_FIELD(b, i))) i++;
  if (i >= size) {
    if (work != nullptr) *work -= vesk_intnat(size + 1);
    return;
  }
  if (work != nullptr) *work -= vesk_intnat(i - first);
  vesk_mark_stack *stack = Vesk_state->mark_stack;
  if (stack->count == stack->capacity) make_room(stack);
  VESK_ASSERT(stack->count < stack->capacity, "a push has room on the mark stack");
  VESK_ASSERT(vesk::colour_is(b, BLACK), "a block on the mark stack is BLACK");
  stack->entries[stack->count++] = {b, i};
}

// Walks the rescan range of rescan_chunk, pushing its BLACK scannable
// blocks, until the stack is a quarter full; then the range starts at the
// next block not pushed.
void rescan()
{
  char *chunk = rescan_chunk;
  heap_chunk_head *head = vesk_chunk_head(chunk);
  vesk_mark_stack *stack = Vesk_state->mark_stack;
  char *hp = head->rescan_first;
  VESK_ASSERT(!has_rescan_range(chunk) || (vesk::is_within(head->rescan_first, chunk, chunk + head->size) &&
                                           vesk::is_within(head->rescan_end, chunk, chunk + head->size)),
              "a rescan range lies inside its chunk");
  while (uintptr_t(hp) <= uintptr_t(head->rescan_end)) {
    header_t hd = *reinterpret_cast<header_t *>(hp);
    if (VESK_COLOR_HD(hd) == BLACK && VESK_TAG_HD(hd) < TAG_NO_SCAN) {
      if (stack->count >= stack->capacity / 4) {
        head->rescan_first = hp;
        return;
      }
      push_from(value(hp + sizeof(value)), 0, nullptr);
    }
    hp += (VESK_WOSIZE_HD(hd) + 1) * sizeof(value);
  }
  head->rescan_first = chunk + head->size;
  head->rescan_end = chunk;
  rescan_chunk = head->next;
}

// Blackens a WHITE block (already resolved from an infix pointer).
inline void blacken(value block, header_t hd)
{
  ephe_marking_stable = false;
  VESK_HD_VAL(block) = hd | BLACK;
}

// Nothing is left to mark: move on by subphase. Returns false when the mark
// phase is over.
bool advance_subphase(vesk_intnat *work)
{
  if (vesk_gc_subphase == SUBPHASE_MARK_ROOTS) {
    // Every root was darkened when the cycle started.
    vesk_ev_begin(VESK_EV_MARK_ROOTS);
    vesk_ev_end(VESK_EV_MARK_ROOTS);
    vesk_gc_subphase = SUBPHASE_MARK_MAIN;
    return true;
  }
  if (*ephe_cursor != 0) {
    examine_ephemeron(work);
    return true;
  }
  if (!ephe_marking_stable) {
    // Something was darkened meanwhile: ephemerons passed over as having a
    // WHITE key may now have all their keys alive.
    ephe_marking_stable = true;
    ephe_cursor = ephe_settled_end;
    return true;
  }
  if (vesk_gc_subphase == SUBPHASE_MARK_MAIN) {
    // Values watched by functions called with them are decided now, and
    // the dead ones darkened, so the functions get whole values.
    vesk_ev_begin(VESK_EV_MARK_MAIN);
    vesk_final_update_mark_phase();
    ephe_cursor = ephe_settled_end;
    vesk_gc_subphase = SUBPHASE_MARK_FINAL;
    vesk_ev_end(VESK_EV_MARK_MAIN);
    return true;
  }
  VESK_ASSERT(marking_is_done(), "marking ends with an empty mark stack and nothing to rescan");
  vesk_ev_begin(VESK_EV_MARK_FINAL);
  vesk_gc_phase = PHASE_CLEAN;
  vesk_final_update_clean_phase();
  vesk_memprof_update_clean_phase();
  if (vesk_ephe_list_head != 0) ephe_cursor = &vesk_ephe_list_head;
  else start_sweeping();
  vesk_ev_end(VESK_EV_MARK_FINAL);
  return false;
}

// Field i of v: a forward block there is bypassed when its result allows
// it (the forward block itself is still marked, since others may point to
// it); a WHITE target turns BLACK and, if it has fields, is pushed.
inline void mark_field_at(value v, mlsize_t i, bool in_ephemeron, vesk_intnat *work)
{
  value c = VESK_FIELD(v, i);
  if (!is_heap_block(c)) return;
  header_t hd = VESK_HD_VAL(c);
  if (VESK_TAG_HD(hd) == TAG_FORWARD) {
    value f = VESK_FIELD(c, 0);
    if (VESK_IS_INT(f)) {
      if (!in_ephemeron) VESK_FIELD(v, i) = f;
    } else if (forward_may_be_bypassed(f)) {
      VESK_FIELD(v, i) = f;
      if (vesk::is_young(f)) {
        if (in_ephemeron) add_to_ephe_ref_table(v, i);
        else vesk::add_to_ref_table(Vesk_state->ref_table, &VESK_FIELD(v, i));
      }
    }
  } else if (VESK_TAG_HD(hd) == TAG_INFIX) {
    c = enclosing_block(c);
    hd = VESK_HD_VAL(c);
  }
  if (VESK_COLOR_HD(hd) != WHITE) return;
  blacken(c, hd);
  slice_darkened++;
  if (VESK_TAG_HD(hd) >= TAG_NO_SCAN) *work -= vesk_intnat(VESK_WOSIZE_HD(hd) + 1);
  else push_from(c, 0, work);
}

// A root: a WHITE heap block turns BLACK and, if it has fields, is pushed.
inline void darken_value(value v)
{
  if (!is_heap_block(v)) return;
  v = enclosing_block(v);
  header_t hd = VESK_HD_VAL(v);
  if (VESK_COLOR_HD(hd) != WHITE) return;
  blacken(v, hd);
  cycle_marked_words += VESK_WOSIZE_HD(hd) + 1;
  if (VESK_TAG_HD(hd) < TAG_NO_SCAN) push_from(v, 0, nullptr);
}

// The stack's words at the start of a cycle; integers, a large share of a
// deep stack, are rejected before the page-table lookup.
void darken_words(value *from, value *to)
{
  for (value *p = from; p < to; p++) {
    value v = *p;
    if (VESK_IS_BLOCK(v)) darken_value(v);
  }
}

// The mark slice's working state in locals: the mark stack's entries,
// count and capacity, the minor heap's bounds and the count of darkened
// blocks. The stack record's fields cannot stay in registers otherwise,
// since every header the slice blackens might alias them. store() publishes
// the copies before anything else reads or changes the stack (growth,
// pruning, rescanning, the ephemerons, the end of the slice); load() takes
// them back. Pushes, darkening and the work accounting are those of
// push_from and mark_field_at.
struct slice_marker {
  vesk_mark_stack *stack;
  vesk_mark_entry *entries;
  vesk_uintnat count;
  vesk_uintnat capacity;
  uintptr_t young_low;   // young_start + 1
  uintptr_t young_span;  // young_end - young_start - 1, or 0 with no minor heap
  vesk_uintnat darkened = 0;  // also whether the ephemerons must be looked at again
  vesk_uintnat tail_fields = 0;  // last fields marked instead of a push, for the trace

  slice_marker() : stack(Vesk_state->mark_stack)
  {
    uintptr_t start = uintptr_t(Vesk_state->young_start), end = uintptr_t(Vesk_state->young_end);
    young_low = start + 1;
    young_span = end > start ? end - start - 1 : 0;
    load();
  }
  void load()
  {
    entries = stack->entries;
    count = stack->count;
    capacity = stack->capacity;
  }
  void store()
  {
    stack->count = count;
    if (darkened != 0) ephe_marking_stable = false;
    slice_darkened += darkened;
    darkened = 0;
  }
  bool is_young(value v) const { return uintptr_t(v) - young_low < young_span; }
  bool no_marking(value field) const { return VESK_IS_INT(field) || is_young(field); }

  void push(value b, mlsize_t i)
  {
    if (count == capacity) [[unlikely]] {
      store();
      make_room(stack);
      load();
    }
    VESK_ASSERT(count < capacity, "a push has room on the mark stack");
    VESK_ASSERT(vesk::colour_is(b, BLACK), "a block on the mark stack is BLACK");
    entries[count++] = {b, i};
  }
  // push_from(b, first, nullptr)
  void push_rest(value b, mlsize_t first)
  {
    mlsize_t size = VESK_WOSIZE_VAL(b);
    mlsize_t look_end = size - first < push_lookahead ? size : first + push_lookahead;
    mlsize_t i = first;
    while (i < look_end && no_marking(VESK_FIELD(b, i))) i++;
    if (i < size) push(b, i);
  }
  // push_from(b, 0, &work) for a block of wosize fields
  void push_plain(value b, mlsize_t size, vesk_intnat &work)
  {
    mlsize_t look_end = size < push_lookahead ? size : push_lookahead;
    mlsize_t i = 0;
    while (i < look_end && no_marking(VESK_FIELD(b, i))) i++;
    if (i >= size) {
      work -= vesk_intnat(size + 1);
      return;
    }
    work -= vesk_intnat(i);
    push(b, i);
  }
  // push_plain, except that a block of two fields whose first field needs
  // no marking (a pair of a key and a string, a list cell of integers) is
  // not pushed: its last field is marked at once, as popping the block
  // would do, with the same work (the block's size and one).
  void push_new(value b, mlsize_t size, vesk_intnat &work)
  {
    if (size != 2) {
      push_plain(b, size, work);
      return;
    }
    if (!no_marking(VESK_FIELD(b, 0))) {
      push(b, 0);
      return;
    }
    value c = VESK_FIELD(b, 1);
    if (no_marking(c)) {
      work -= 3;
      return;
    }
    if (is_heap_block(c)) {
      header_t hd = VESK_HD_VAL(c);
      // Infix and forward targets are left to the pop.
      if (unsigned(VESK_TAG_HD(hd)) - TAG_INFIX > unsigned(TAG_FORWARD - TAG_INFIX)) {
        work -= 3;
        tail_fields++;
        if (VESK_COLOR_HD(hd) != WHITE) return;
        VESK_HD_VAL(c) = hd | BLACK;
        darkened++;
        if (VESK_TAG_HD(hd) >= TAG_NO_SCAN) work -= vesk_intnat(VESK_WOSIZE_HD(hd) + 1);
        else push_plain(c, VESK_WOSIZE_HD(hd), work);
        return;
      }
    }
    work -= 1;
    push(b, 1);
  }
  // mark_field_at(v, i, false, &work) for the field at fp.
  void mark_field(value *fp, vesk_intnat &work)
  {
    value c = *fp;
    if (!is_heap_block(c)) return;
    header_t hd = VESK_HD_VAL(c);
    // One comparison sends both TAG_INFIX and TAG_FORWARD off the common path.
    if (unsigned(VESK_TAG_HD(hd)) - TAG_INFIX <= unsigned(TAG_FORWARD - TAG_INFIX)) [[unlikely]] {
      if (VESK_TAG_HD(hd) == TAG_FORWARD) {
        value f = VESK_FIELD(c, 0);
        if (VESK_IS_INT(f)) {
          *fp = f;
        } else if (forward_may_be_bypassed(f)) {
          *fp = f;
          if (vesk::is_young(f)) vesk::add_to_ref_table(Vesk_state->ref_table, fp);
        }
      } else {
        c = enclosing_block(c);
        hd = VESK_HD_VAL(c);
      }
    }
    if (VESK_COLOR_HD(hd) != WHITE) return;
    VESK_HD_VAL(c) = hd | BLACK;
    darkened++;
    if (VESK_TAG_HD(hd) >= TAG_NO_SCAN) work -= vesk_intnat(VESK_WOSIZE_HD(hd) + 1);
    else push_new(c, VESK_WOSIZE_HD(hd), work);
  }
};

}  // namespace

namespace vesk::major {

void mark_field(value v, mlsize_t i, bool in_ephemeron, vesk_intnat *work)
{
  mark_field_at(v, i, in_ephemeron, work);
}

// Scans fields until the work is spent: one unit per field and one per
// finished block, plus what marking the targets costs. A block cut short
// goes back on the stack from its next field. Fields scanned are counted
// per block (first_field is where the current block's scan began), so that
// the trace's count costs nothing per field.
void mark_slice(vesk_intnat work)
{
  vesk_gc_message(VESK_GC_MSG_SLICE_WORK, "Marking %ld words\n", long(work));
  vesk_gc_message(VESK_GC_MSG_SLICE_WORK, "Subphase = %d\n", int(vesk_gc_subphase));
  cycle_marked_words += vesk_uintnat(work);
  slice_darkened = 0;
  slice_marker m;
  vesk_uintnat fields_scanned = 0;
  uint64_t fields_left = 0;
  bool cut_short = false;
  for (;;) {
    if (work <= 0) break;
    if (m.count > 0) {
      vesk_mark_entry entry = m.entries[--m.count];
      VESK_ASSERT(m.count < m.capacity, "the mark stack's count stays within its capacity");
      VESK_ASSERT(vesk::colour_is(entry.block, BLACK), "a block on the mark stack is BLACK");
      value current = entry.block;
      mlsize_t next_field = entry.next_field, end = VESK_WOSIZE_VAL(current);
      // A block truncated since it was pushed may have nothing left.
      if (next_field >= end) continue;
      value *fp = &VESK_FIELD(current, next_field), *fields_end = &VESK_FIELD(current, end);
      for (;;) {
        m.mark_field(fp++, work);
        work--;
        if (fp >= fields_end) break;
        if (work <= 0) {
          mlsize_t cut = mlsize_t(fp - &VESK_FIELD(current, 0));
          fields_scanned += cut - next_field;
          fields_left = end - cut;
          m.push_rest(current, cut);
          cut_short = true;
          break;
        }
      }
      if (cut_short) break;
      work--;
      fields_scanned += end - next_field;
      continue;
    }
    m.store();
    if (rescan_chunk != nullptr) {
      rescan();
      m.load();
      continue;
    }
    // Through a copy: work itself stays out of memory.
    vesk_intnat subphase_work = work;
    bool more = advance_subphase(&subphase_work);
    work = subphase_work;
    m.load();
    if (!more) {
      cycle_marked_words -= vesk_uintnat(work);
      work = 0;
      break;
    }
  }
  m.store();
  cycle_marked_words -= vesk_uintnat(work);
  fields_scanned += m.tail_fields;
  if (vesk_ev_recording) [[unlikely]] {
    vesk_ev_counter(VESK_EV_C_MARK_FIELDS, fields_scanned);
    vesk_ev_counter(VESK_EV_C_MARK_POINTERS, slice_darkened);
    if (cut_short) vesk_ev_counter(VESK_EV_C_MARK_REMAINING, fields_left);
  }
}

}  // namespace vesk::major

extern "C" {

// A scanning action: only the value matters, not where it is stored.
VESK_INTERNAL void vesk_darken(value v, value *p)
{
  (void)p;
  darken_value(v);
}

VESK_INTERNAL void vesk_darken_all_roots_start(void) { vesk::do_roots_split(vesk_darken, darken_words); }

VESK_INTERNAL vesk_intnat vesk_darken_all_roots_slice(vesk_intnat work) { return work; }

// Called with an empty stack (compaction runs between cycles).
VESK_INTERNAL void vesk_shrink_mark_stack(void)
{
  vesk_mark_stack *stack = Vesk_state->mark_stack;
  VESK_ASSERT(stack->count == 0, "the mark stack shrinks only when empty");
  vesk_gc_message(VESK_GC_MSG_STACK_SIZES, "Shrinking mark stack to %luk bytes\n",
                  (unsigned long)(VESK_MARK_STACK_INIT_CAPACITY * sizeof(vesk_mark_entry) / 1024));
  auto *entries = static_cast<vesk_mark_entry *>(
      vesk_stat_resize_noexc(stack->entries, VESK_MARK_STACK_INIT_CAPACITY * sizeof(vesk_mark_entry)));
  if (entries == nullptr) {
    vesk_gc_message(VESK_GC_MSG_STACK_SIZES, "Mark stack shrinking failed");
    return;
  }
  stack->entries = entries;
  stack->capacity = VESK_MARK_STACK_INIT_CAPACITY;
}

}  // extern "C"
