// The chunks of the major heap: start-up, growth and removal, and the
// allocation of major blocks from the free list.
//
// Every word of a chunk belongs to exactly one block, and blocks follow each
// other without gaps. A fresh chunk is cut into free blocks of at most
// MAX_WOSIZE words; the list handed to the free-list policy is linked through
// field 0, ends with null, and field 1 of its first block points to its last.
//
// A heap or an increment larger than a chunk may be (vesk_heap_chunk_max_bsz)
// is made of several chunks, each but the last of the largest size.
#include "gc/major_heap.h"

#include "gc/freelist.h"
#include "gc/major_gc.h"
#include "vesk/address_class.h"

namespace {

constexpr vesk_uintnat max_block_whsize = vesk_uintnat(MAX_WOSIZE) + 1;  // 2^22 words with the header
constexpr vesk_uintnat max_chunk_wsz = vesk_heap_chunk_max_bsz / sizeof(value);
static_assert(max_chunk_wsz > max_block_whsize && max_chunk_wsz - VESK_HEAP_CHUNK_MIN_WSZ > VESK_HEAP_CHUNK_MIN_WSZ,
              "every request fits one chunk, and a remainder of the smallest size leaves a full chunk before it");

// The size of the next chunk when wsz words are still to be added: whole
// chunks first, and never a last one below the smallest chunk size.
vesk_uintnat next_chunk_wsz(vesk_uintnat wsz)
{
  if (wsz <= max_chunk_wsz) return wsz < VESK_HEAP_CHUNK_MIN_WSZ ? VESK_HEAP_CHUNK_MIN_WSZ : wsz;
  vesk_uintnat rest = wsz - max_chunk_wsz;
  return rest < VESK_HEAP_CHUNK_MIN_WSZ ? max_chunk_wsz - VESK_HEAP_CHUNK_MIN_WSZ : max_chunk_wsz;
}

void add_chunk_to_statistics(vesk_uintnat wsz)
{
  struct Vesk_state *s = Vesk_state;
  s->stat_heap_chunks++;
  s->stat_heap_wsz += vesk_intnat(wsz);
  if (s->stat_heap_wsz > s->stat_top_heap_wsz) s->stat_top_heap_wsz = s->stat_heap_wsz;
}

// Cuts a fresh chunk into BLUE blocks and returns the first (field 1 of it
// points to the last).
value cut_into_free_blocks(char *chunk)
{
  vesk_uintnat remaining = vesk_chunk_head(chunk)->size / sizeof(value);
  auto *hp = reinterpret_cast<header_t *>(chunk);
  value first = value(hp + 1);
  value previous = 0;
  while (remaining - 1 > MAX_WOSIZE) {
    *hp = VESK_MAKE_HEADER(MAX_WOSIZE, 0, BLUE);
    value block = value(hp + 1);
    if (previous != 0) VESK_FIELD(previous, 0) = block;
    previous = block;
    hp += max_block_whsize;
    remaining -= max_block_whsize;
  }
  *hp = VESK_MAKE_HEADER(remaining - 1, 0, BLUE);
  value last = value(hp + 1);
  if (previous != 0) VESK_FIELD(previous, 0) = last;
  VESK_FIELD(last, 0) = 0;
  VESK_FIELD(first, 1) = last;
  return first;
}

}  // namespace

extern "C" {

VESK_INTERNAL char *vesk_heap_start = nullptr;
VESK_API vesk_uintnat vesk_percent_free = 120;
VESK_API vesk_uintnat vesk_major_heap_increment = 15;

VESK_INTERNAL vesk_uintnat vesk_clip_heap_chunk_wsz(vesk_uintnat wsz)
{
  vesk_uintnat increment = vesk_major_heap_increment > 1000
                               ? vesk_major_heap_increment
                               : vesk::saturating_mul(vesk_uintnat(Vesk_state->stat_heap_wsz) / 100,
                                                      vesk_major_heap_increment);
  vesk_uintnat result = wsz;
  if (result < VESK_HEAP_CHUNK_MIN_WSZ) result = VESK_HEAP_CHUNK_MIN_WSZ;
  if (result < increment) result = increment;
  return result;
}

VESK_INTERNAL int vesk_add_to_heap(char *chunk)
{
  struct Vesk_state *s = Vesk_state;
  heap_chunk_head *head = vesk_chunk_head(chunk);
  vesk_gc_message(VESK_GC_MSG_HEAP_GROWTH, "Growing heap to %luk bytes\n",
                  (unsigned long)((4 * uint64_t(vesk_uintnat(s->stat_heap_wsz)) + head->size) / 1024));
  if (vesk_page_table_add(PAGE_IN_HEAP, chunk, chunk + head->size) != 0) {
    vesk_page_table_remove(PAGE_IN_HEAP, chunk, chunk + head->size);
    return -1;
  }
  // Insert before the first chunk whose address is not below this one.
  char **link = &vesk_heap_start;
  while (*link != nullptr && uintptr_t(*link) < uintptr_t(chunk)) link = &vesk_chunk_head(*link)->next;
  head->next = *link;
  *link = chunk;
  add_chunk_to_statistics(head->size / sizeof(value));
  return 0;
}

VESK_INTERNAL void vesk_shrink_heap(char *chunk)
{
  if (chunk == vesk_heap_start) return;
  struct Vesk_state *s = Vesk_state;
  heap_chunk_head *head = vesk_chunk_head(chunk);
  s->stat_heap_wsz -= vesk_intnat(head->size / sizeof(value));
  vesk_gc_message(VESK_GC_MSG_HEAP_GROWTH, "Shrinking heap to %ldk words\n", long(s->stat_heap_wsz / 1024));
  s->stat_heap_chunks--;
  char **link = &vesk_heap_start;
  while (*link != chunk) link = &vesk_chunk_head(*link)->next;
  *link = head->next;
  vesk_page_table_remove(PAGE_IN_HEAP, chunk, chunk + head->size);
  vesk_free_for_heap(chunk);
}

}  // extern "C"

namespace {

// One more chunk of wsz words (at most a chunk's largest size), its free
// blocks handed to the free-list policy; false when it cannot be had.
bool add_free_chunk(vesk_uintnat wsz)
{
  char *chunk = vesk_alloc_for_heap(wsz * sizeof(value));
  if (chunk == nullptr) return false;
  value blocks = cut_into_free_blocks(chunk);
  if (vesk_add_to_heap(chunk) != 0) {
    vesk_free_for_heap(chunk);
    return false;
  }
  vesk_fl_p_add_blocks(blocks);
  return true;
}

// Adds chunks until wsz more words are in the heap; the words not added.
vesk_uintnat add_free_chunks(vesk_uintnat wsz)
{
  while (wsz > 0) {
    vesk_uintnat chunk_wsz = next_chunk_wsz(wsz);
    if (!add_free_chunk(chunk_wsz)) break;
    wsz = chunk_wsz >= wsz ? 0 : wsz - chunk_wsz;
  }
  return wsz;
}

}  // namespace

extern "C" {

VESK_INTERNAL int vesk_expand_heap(mlsize_t request_wsz)
{
  // Sizes saturate instead of wrapping: a huge overhead setting must give a
  // failed allocation, never a chunk smaller than the request.
  uint64_t over = uint64_t(request_wsz) + uint64_t(request_wsz / 100) * vesk_percent_free;
  if (over > UINT32_MAX / sizeof(value)) {
    vesk_gc_message(VESK_GC_MSG_HEAP_GROWTH, "No room for growing heap\n");
    return -1;
  }
  vesk_uintnat wsz = vesk_clip_heap_chunk_wsz(vesk_uintnat(over));
  // The first chunk holds the request; the increment beyond it is kept
  // for as far as memory allows.
  vesk_uintnat first_wsz = next_chunk_wsz(wsz);
  if (wsz > UINT32_MAX / sizeof(value) || !add_free_chunk(first_wsz)) {
    vesk_gc_message(VESK_GC_MSG_HEAP_GROWTH, "No room for growing heap\n");
    return -1;
  }
  if (wsz > first_wsz && add_free_chunks(wsz - first_wsz) != 0)
    vesk_gc_message(VESK_GC_MSG_HEAP_GROWTH, "No room for growing heap further\n");
  return 0;
}

VESK_INTERNAL void vesk_init_major_heap(vesk_uintnat bsz)
{
  struct Vesk_state *s = Vesk_state;
  vesk_uintnat heap_wsz = vesk_clip_heap_chunk_wsz(bsz / sizeof(value));
  vesk_uintnat first_wsz = next_chunk_wsz(heap_wsz);
  s->stat_heap_wsz = s->stat_top_heap_wsz = vesk_intnat(first_wsz);
  vesk_heap_start = vesk_alloc_for_heap(first_wsz * sizeof(value));
  if (vesk_heap_start == nullptr) vesk_fatal_error("cannot allocate initial major heap");
  heap_chunk_head *head = vesk_chunk_head(vesk_heap_start);
  head->next = nullptr;
  s->stat_heap_chunks = 1;
  s->stat_heap_wsz = s->stat_top_heap_wsz = vesk_intnat(head->size / sizeof(value));
  if (vesk_page_table_add(PAGE_IN_HEAP, vesk_heap_start, vesk_heap_start + head->size) != 0)
    vesk_fatal_error("cannot allocate initial page table");
  vesk_fl_p_init_merge();
  vesk_fl_p_make_free_blocks(reinterpret_cast<value *>(vesk_heap_start), mlsize_t(s->stat_heap_wsz), 1, WHITE);
  vesk_gc_phase = PHASE_IDLE;
  auto *stack = static_cast<vesk_mark_stack *>(vesk_stat_alloc_noexc(sizeof(vesk_mark_stack)));
  if (stack == nullptr) vesk_fatal_error("not enough memory for the mark stack");
  stack->entries = static_cast<vesk_mark_entry *>(
      vesk_stat_alloc_noexc(VESK_MARK_STACK_INIT_CAPACITY * sizeof(vesk_mark_entry)));
  if (stack->entries == nullptr) vesk_fatal_error("not enough memory for the mark stack");
  stack->count = 0;
  stack->capacity = VESK_MARK_STACK_INIT_CAPACITY;
  s->mark_stack = stack;
  // A heap larger than a chunk: the other chunks, all of it or nothing.
  if (heap_wsz > first_wsz && add_free_chunks(heap_wsz - first_wsz) != 0)
    vesk_fatal_error("cannot allocate initial major heap");
  vesk_allocated_words = 0;
  vesk_extra_heap_resources = 0.0;
  for (double &bucket : vesk_major_ring) bucket = 0.0;
}

VESK_INTERNAL value vesk_alloc_major_block_noexc(mlsize_t wosize, tag_t tag)
{
  return vesk::alloc_major_block_noexc(wosize, tag);
}

}  // extern "C"

namespace vesk {

value alloc_major_block_after_growth(mlsize_t wosize, tag_t tag)
{
  if (vesk_expand_heap(wosize) != 0) return 0;
  header_t *hp = vesk_fl_p_allocate_local(wosize);
  // A fresh chunk always holds room; if it does not, give up rather than
  // write through a null header address.
  if (hp == nullptr) return 0;
  return finish_major_block(hp, wosize, tag);
}

}  // namespace vesk
