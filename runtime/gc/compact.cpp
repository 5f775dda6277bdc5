// Heap compaction by pointer inversion.
//
// Every reference to a live block is threaded onto a chain that starts at
// the block's header word: the header word holds a link to the last field
// threaded, that field holds a link to the one before, and the first field
// threaded holds the block's true header. A link is a GRAY word, a colour
// no header has outside compaction, so the end of a chain is the first word
// that is not GRAY. Infix pointers hang on the infix header they point
// behind, not on the header of their closure. Once every reference is
// threaded, one walk in chunk-list order gives each live block its new
// address and unwinds its chains with it; a second walk, making the same
// choices in the same order, moves the blocks. Nothing else may read the
// heap between the threading and the end of the move.
//
// A block never lands in a chunk after its own, nor after its own position
// in its own chunk, so every move goes towards the start of the chunk list
// and never overwrites a block that has not been copied yet.
#include "gc/compact.h"

#include "diag/eventlog.h"
#include "gc/memprof.h"

#include <cstring>

#include "gc/finalise.h"
#include "gc/freelist.h"
#include "gc/gc_ctrl.h"
#include "gc/major_gc.h"
#include "gc/major_heap.h"
#include "gc/minor_gc.h"
#include "gc/roots.h"
#include "gc/verify.h"
#include "memory/memory.h"
#include "vesk/address_class.h"

namespace {

// The least increment, in words, by which the heap grows.
constexpr vesk_uintnat heap_increment_min_wsz = VESK_HEAP_CHUNK_MIN_WSZ;
// A chunk with less room than one two-word block is full for good.
constexpr vesk_uintnat full_chunk_margin_bsz = 2 * sizeof(value);

heap_chunk_head *head_of(char *chunk) { return vesk_chunk_head(chunk); }
char *next_chunk(char *chunk) { return head_of(chunk)->next; }
char *chunk_end(char *chunk) { return chunk + head_of(chunk)->size; }
vesk_uintnat room_left_bsz(char *chunk) { return head_of(chunk)->size - head_of(chunk)->compact_alloc; }

header_t *header_at(char *hp) { return reinterpret_cast<header_t *>(hp); }
char *block_end(char *hp, header_t true_hd) { return hp + (VESK_WOSIZE_HD(true_hd) + 1) * sizeof(value); }

// Links: bits 10-31 of the field address stay in place, bits 2-9 go to
// bits 0-7, and bits 8-9 hold GRAY.
bool is_link(header_t w) { return VESK_COLOR_HD(w) == GRAY; }
header_t link_to(value *field)
{
  uintptr_t a = uintptr_t(field);
  return header_t((a & ~uintptr_t(0x3ff)) | ((a & 0x3fc) >> 2) | GRAY);
}
value *field_of_link(header_t link)
{
  return reinterpret_cast<value *>((uintptr_t(link) & ~uintptr_t(0x3ff)) | ((uintptr_t(link) << 2) & 0x3fc));
}

header_t true_header(header_t w)
{
  while (is_link(w)) w = header_t(*field_of_link(w));
  return w;
}

// Live after a finished cycle: WHITE; 0 is a fragment (a lone header).
bool is_live(header_t true_hd) { return true_hd != 0 && VESK_COLOR_HD(true_hd) == WHITE; }

void invert_pointer_at(value *p)
{
  value q = *p;
  if (!VESK_IS_BLOCK(q) || !VESK_IS_IN_VALUE_AREA(q)) return;
  header_t *hp = reinterpret_cast<header_t *>(q) - 1;
  header_t h = *hp;
  switch (VESK_COLOR_HD(h)) {
    case GRAY: break;
    case WHITE:
      // A closure outside the heap keeps its infix pointers as they are.
      if (VESK_TAG_HD(h) == TAG_INFIX && VESK_COLOR_HD(*(hp - VESK_WOSIZE_HD(h))) == BLACK) return;
      break;
    default: return;  // BLUE cannot be referenced; BLACK lies outside the heap
  }
  *p = value(h);
  *hp = link_to(p);
}

// Bits 1-23 of a closure's information word, clipped to the block.
mlsize_t closure_env_start(value closure, mlsize_t wosize)
{
  mlsize_t start = (vesk_uintnat(VESK_FIELD(closure, 1)) >> 1) & 0x7fffff;
  return start < wosize ? start : wosize;
}

void thread_heap_chunk(char *chunk)
{
  char *end = chunk_end(chunk);
  for (char *hp = chunk; uintptr_t(hp) < uintptr_t(end);) {
    header_t hd = true_header(*header_at(hp));
    char *next = block_end(hp, hd);
    if (VESK_COLOR_HD(hd) == WHITE && VESK_TAG_HD(hd) < TAG_ABSTRACT) {
      value block = value(hp + sizeof(value));
      mlsize_t wosize = VESK_WOSIZE_HD(hd);
      mlsize_t first = VESK_TAG_HD(hd) == TAG_CLOSURE ? closure_env_start(block, wosize) : 0;
      for (mlsize_t i = first; i < wosize; i++) invert_pointer_at(&VESK_FIELD(block, i));
    }
    hp = next;
  }
}

// Ephemerons are abstract blocks, skipped by the heap walk; field 0 links
// them and is threaded as the link that leads to the next one.
void thread_ephemerons()
{
  value *link = &vesk_ephe_list_head;
  value e = *link;
  while (e != 0 && VESK_IS_BLOCK(e)) {
    mlsize_t wosize = VESK_WOSIZE_HD(true_header(VESK_HD_VAL(e)));
    if (wosize >= 2) {
      for (mlsize_t i = 1; i < wosize; i++)
        if (VESK_FIELD(e, i) != vesk_ephe_none) invert_pointer_at(&VESK_FIELD(e, i));
    }
    value next = VESK_FIELD(e, 0);
    invert_pointer_at(link);
    link = &VESK_FIELD(e, 0);
    e = next;
  }
}

// The destination cursor: chunks before it are full for good.
struct destination {
  char *cursor;
};

// First fit from the cursor. The cursor never passes the chunk being
// walked, so a block always finds room in its own chunk at the latest.
char *place_block(destination &dest, char *own_chunk, vesk_uintnat bsz)
{
  while (dest.cursor != own_chunk && room_left_bsz(dest.cursor) < full_chunk_margin_bsz)
    dest.cursor = next_chunk(dest.cursor);
  char *chunk = dest.cursor;
  while (room_left_bsz(chunk) < bsz) {
    if (chunk == own_chunk) vesk_fatal_error("compaction: a live block finds no room up to its own place");
    chunk = next_chunk(chunk);
  }
  char *new_hp = chunk + head_of(chunk)->compact_alloc;
  head_of(chunk)->compact_alloc += bsz;
  return new_hp;
}

void reset_compact_alloc()
{
  for (char *c = vesk_heap_start; c != nullptr; c = next_chunk(c)) head_of(c)->compact_alloc = 0;
}

// Stores target into every field on the chain that starts at *chain_head
// and puts the true header back.
void unwind_chain(header_t *chain_head, value target)
{
  header_t w = *chain_head;
  while (is_link(w)) {
    value *field = field_of_link(w);
    w = header_t(*field);
    *field = target;
  }
  *chain_head = w;
}

// The functions of a closure follow each other as code pointer and
// information word, plus a third word for arity 2 and more, and each one
// after the first is preceded by its infix header.
void unwind_infix_chains(value closure, mlsize_t wosize, char *new_hp)
{
  mlsize_t env_start = closure_env_start(closure, wosize);
  mlsize_t i = 0;
  while (i + 2 < env_start) {
    vesk_uintnat arity = vesk_uintnat(VESK_FIELD(closure, i + 1)) >> 24;
    mlsize_t j = i + (arity <= 1 ? 2 : 3);
    if (j >= env_start) break;
    unwind_chain(reinterpret_cast<header_t *>(&VESK_FIELD(closure, j)), value(new_hp + (j + 2) * sizeof(value)));
    i = j + 1;
  }
}

void assign_new_addresses()
{
  reset_compact_alloc();
  destination dest{vesk_heap_start};
  for (char *c = vesk_heap_start; c != nullptr; c = next_chunk(c)) {
    char *end = chunk_end(c);
    for (char *hp = c; uintptr_t(hp) < uintptr_t(end);) {
      header_t hd = true_header(*header_at(hp));
      char *next = block_end(hp, hd);
      if (is_live(hd)) {
        char *new_hp = place_block(dest, c, vesk_uintnat(next - hp));
        unwind_chain(header_at(hp), value(new_hp + sizeof(value)));
        if (VESK_TAG_HD(hd) == TAG_CLOSURE) unwind_infix_chains(value(hp + sizeof(value)), VESK_WOSIZE_HD(hd), new_hp);
      }
      hp = next;
    }
  }
}

void move_blocks()
{
  reset_compact_alloc();
  destination dest{vesk_heap_start};
  for (char *c = vesk_heap_start; c != nullptr; c = next_chunk(c)) {
    char *end = chunk_end(c);
    for (char *hp = c; uintptr_t(hp) < uintptr_t(end);) {
      header_t hd = *header_at(hp);
      char *next = block_end(hp, hd);
      if (is_live(hd)) {
        vesk_uintnat bsz = vesk_uintnat(next - hp);
        char *new_hp = place_block(dest, c, bsz);
        if (new_hp != hp) memmove(new_hp, hp, bsz);
      }
      hp = next;
    }
  }
}

// Keeps emptied chunks only while the free space falls short of what the
// live data are allowed.
void release_empty_chunks()
{
  vesk_uintnat live_wsz = 0, free_wsz = 0;
  for (char *c = vesk_heap_start; c != nullptr; c = next_chunk(c)) {
    if (head_of(c)->compact_alloc == 0) continue;
    live_wsz += head_of(c)->compact_alloc / sizeof(value);
    free_wsz += room_left_bsz(c) / sizeof(value);
  }
  uint64_t target_wsz = uint64_t(live_wsz / 100 + 1) * vesk_percent_free;
  for (char *c = vesk_heap_start; c != nullptr;) {
    char *next = next_chunk(c);
    if (head_of(c)->compact_alloc == 0) {
      if (free_wsz < target_wsz) free_wsz += head_of(c)->size / sizeof(value);
      else vesk_shrink_heap(c);
    }
    c = next;
  }
}

// The sweeper and the allocation colour judge "already swept" by address
// while walking chunks in list order, so the list must follow addresses
// whenever the mutator runs. A recompaction puts its fresh chunk first
// wherever it lies; this restores the order, which the free-list rebuild
// also needs.
void link_chunks_in_address_order()
{
  char *sorted = nullptr;
  for (char *c = vesk_heap_start; c != nullptr;) {
    char *next = next_chunk(c);
    char **link = &sorted;
    while (*link != nullptr && uintptr_t(*link) < uintptr_t(c)) link = &head_of(*link)->next;
    head_of(c)->next = *link;
    *link = c;
    c = next;
  }
  vesk_heap_start = sorted;
}

bool chunks_in_address_order()
{
  for (char *c = vesk_heap_start; c != nullptr && next_chunk(c) != nullptr; c = next_chunk(c))
    if (uintptr_t(next_chunk(c)) <= uintptr_t(c)) return false;
  return true;
}

void rebuild_free_list()
{
  vesk_fl_p_init_merge();
  for (char *c = vesk_heap_start; c != nullptr; c = next_chunk(c)) {
    vesk_uintnat left = room_left_bsz(c);
    if (left == 0) continue;
    vesk_fl_p_make_free_blocks(reinterpret_cast<value *>(c + head_of(c)->compact_alloc), left / sizeof(value), 1,
                               WHITE);
  }
}

void do_compaction(vesk_intnat new_policy)
{
  vesk_gc_message(VESK_GC_MSG_COMPACTION, "Compacting heap...\n");
  vesk_fl_reset_and_switch_policy(new_policy);

  vesk_do_roots(vesk_invert_root, 1);
  vesk_final_invert_finalisable_values(vesk_invert_root);
  vesk_memprof_invert_tracked();
  for (char *c = vesk_heap_start; c != nullptr; c = next_chunk(c)) thread_heap_chunk(c);
  thread_ephemerons();

  assign_new_addresses();
  move_blocks();
  release_empty_chunks();
  link_chunks_in_address_order();
  rebuild_free_list();

  Vesk_state->stat_compactions++;
  vesk_shrink_mark_stack();
  vesk_gc_message(VESK_GC_MSG_COMPACTION, "done.\n");
}

vesk_uintnat heap_increment_wsz(vesk_uintnat heap_wsz)
{
  return vesk_major_heap_increment > 1000 ? vesk_major_heap_increment
                                          : vesk::saturating_mul(heap_wsz / 100, vesk_major_heap_increment);
}

// A heap in huge pages that fits one page: recompacting it gains nothing.
bool heap_fits_one_huge_page(vesk_uintnat heap_wsz)
{
  return vesk_use_huge_pages && uint64_t(heap_wsz) * sizeof(value) <= vesk::huge_page_bsz;
}

// The size of the fresh chunk for a second pass, or 0 when a second pass
// cannot halve the heap.
vesk_uintnat recompaction_target_wsz()
{
  vesk_uintnat heap_wsz = vesk_uintnat(Vesk_state->stat_heap_wsz);
  vesk_uintnat live_wsz = heap_wsz - vesk_fl_cur_wsz;
  uint64_t target = uint64_t(live_wsz) + uint64_t(live_wsz / 100 + 1) * vesk_percent_free + 1024;
  if (target < heap_increment_min_wsz) target = heap_increment_min_wsz;
  vesk_uintnat incr = heap_increment_wsz(heap_wsz);
  if (target < incr) target = incr;
  if (heap_fits_one_huge_page(heap_wsz)) return 0;
  if (target >= heap_wsz / 2) return 0;
  return vesk_uintnat(target);
}

// A fresh chunk in front of the list, all BLUE and unknown to the policy,
// or null.
char *add_fresh_first_chunk(vesk_uintnat wsz)
{
  char *chunk = vesk_alloc_for_heap(wsz * sizeof(value));
  if (chunk == nullptr) return nullptr;
  heap_chunk_head *head = head_of(chunk);
  vesk_fl_p_make_free_blocks(reinterpret_cast<value *>(chunk), head->size / sizeof(value), 0, BLUE);
  if (vesk_page_table_add(PAGE_IN_HEAP, chunk, chunk + head->size) != 0) {
    vesk_page_table_remove(PAGE_IN_HEAP, chunk, chunk + head->size);
    vesk_free_for_heap(chunk);
    return nullptr;
  }
  head->next = vesk_heap_start;
  vesk_heap_start = chunk;
  struct Vesk_state *s = Vesk_state;
  s->stat_heap_chunks++;
  s->stat_heap_wsz += vesk_intnat(head->size / sizeof(value));
  if (s->stat_heap_wsz > s->stat_top_heap_wsz) s->stat_top_heap_wsz = s->stat_heap_wsz;
  return chunk;
}

void check_after_compaction()
{
  if (vesk_gc_check_level < 1) return;
  if (!chunks_in_address_order()) vesk_fatal_error("compaction left the chunk list out of address order");
  vesk_verify_heap();
}

unsigned long overhead_for_message(double overhead)
{
  if (!(overhead >= 0.0)) return 0;
  if (overhead >= 4294967295.0) return 4294967295ul;
  return (unsigned long)overhead;
}

}  // namespace

extern "C" {

// A scanning action: what is inverted is the root's address, not its value.
VESK_INTERNAL void vesk_invert_root(value v, value *p)
{
  (void)v;
  invert_pointer_at(p);
}

VESK_INTERNAL void vesk_compact_heap(vesk_intnat new_policy)
{
  vesk_ev_begin(VESK_EV_COMPACTION);
  do_compaction(new_policy);
  vesk_ev_end(VESK_EV_COMPACTION);

  vesk_uintnat target_wsz = recompaction_target_wsz();
  if (target_wsz != 0) {
    vesk_gc_message(VESK_GC_MSG_COMPACTION, "Recompacting heap (target=%luk words)\n",
                    (unsigned long)(target_wsz / 1024));
    if (add_fresh_first_chunk(target_wsz) != nullptr) {
      vesk_ev_begin(VESK_EV_RECOMPACTION);
      do_compaction(-1);
      vesk_ev_end(VESK_EV_RECOMPACTION);
    }
  }
  check_after_compaction();
}

VESK_INTERNAL void vesk_compact_heap_maybe(double previous_overhead)
{
  struct Vesk_state *s = Vesk_state;
  if (vesk_percent_max > 999999) return;
  if (s->stat_major_collections <= 2) return;
  vesk_uintnat heap_wsz = vesk_uintnat(s->stat_heap_wsz);
  vesk_uintnat incr = heap_increment_wsz(heap_wsz);
  if (incr < heap_increment_min_wsz) incr = heap_increment_min_wsz;
  if (uint64_t(heap_wsz) <= 2 * uint64_t(incr)) return;
  if (heap_fits_one_huge_page(heap_wsz)) return;
  if (previous_overhead < double(vesk_percent_max)) return;

  vesk_gc_message(VESK_GC_MSG_COMPACT_TRIGGER, "Automatic compaction triggered.\n");
  vesk_empty_minor_heap();
  vesk_gc_message(VESK_GC_MSG_MAJOR_CYCLE, "Finishing major GC cycle (triggered by compaction)\n");
  vesk_finish_major_cycle();
  s->stat_forced_major_collections++;

  double free_wsz = double(vesk_fl_cur_wsz);
  double overhead = free_wsz * 100.0 / (double(s->stat_heap_wsz) - free_wsz);
  vesk_gc_message(VESK_GC_MSG_COMPACT_TRIGGER, "Current overhead: %lu%%\n", overhead_for_message(overhead));
  if (overhead >= double(vesk_percent_max)) vesk_compact_heap(-1);
  else vesk_gc_message(VESK_GC_MSG_COMPACT_TRIGGER, "Automatic compaction aborted.\n");
}

}  // extern "C"
