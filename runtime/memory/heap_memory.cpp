// Raw memory for the heap, and dependent memory.
#include <sys/mman.h>

#include <cstdint>

#include "memory/memory.h"
#include "vesk/fail.h"

namespace {

using vesk::huge_page_bsz;
using vesk::page_bsz;
using vesk::round_down;
using vesk::round_up;

// Obtains page-aligned chunks for the major heap, either from the static allocator or as huge-page
// mappings, and places a head just below the address it returns. The head keeps the raw block and
// the size, which is all that vesk_free_for_heap needs to release the chunk. The rest is aligned
// static allocation, word counters for dependent memory and the conversion of flag lists.
constexpr uintptr_t head_bsz = sizeof(heap_chunk_head);

}  // namespace

extern "C" {

VESK_API vesk_uintnat vesk_dependent_size = 0;
VESK_API vesk_uintnat vesk_dependent_allocated = 0;

VESK_INTERNAL void *vesk_stat_alloc_aligned_noexc(size_t size, int modulo, void **raw)
{
  size_t total;
  if (vesk::add_overflows(size, page_bsz, &total)) return nullptr;
  void *block = vesk_stat_alloc_noexc(total);
  if (block == nullptr) return nullptr;
  *raw = block;
  // The result lies at most one page past block, which the extra page covers. With block 10000 and
  // modulo 24 it is 8192 + 4096 - 24 = 12264, and 12264 + 24 is 3 × 4096.
  uintptr_t r = round_down(uintptr_t(block) + uintptr_t(modulo), page_bsz) + page_bsz - uintptr_t(modulo);
  return reinterpret_cast<void *>(r);
}

VESK_INTERNAL void *vesk_stat_alloc_aligned(size_t size, int modulo, void **raw)
{
  void *p = vesk_stat_alloc_aligned_noexc(size, modulo, raw);
  if (p == nullptr && size != 0) vesk_raise_out_of_memory();
  return p;
}

VESK_INTERNAL char *vesk_alloc_for_heap(vesk_uintnat request_bsz)
{
  if (request_bsz > vesk_heap_chunk_max_bsz) return nullptr;
  if (vesk_use_huge_pages) {
    // The head takes the first six words of the mapping.
    if (request_bsz > UINT32_MAX - head_bsz - huge_page_bsz) return nullptr;
    // The whole mapping is used, so a chunk may exceed the request: 1 MiB yields one 4194304-byte
    // page and a size of 4194280.
    uintptr_t map_bsz = round_up(uintptr_t(request_bsz + head_bsz), huge_page_bsz);
    void *block = mmap(nullptr, map_bsz, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    char *chunk = static_cast<char *>(block) + head_bsz;
    heap_chunk_head *head = vesk_chunk_head(chunk);
    head->raw_block = block;
    head->size = vesk_uintnat(map_bsz - head_bsz);
    // The first address is above the end, which makes the rescan range empty.
    head->rescan_first = chunk + head->size;
    head->rescan_end = chunk;
    return chunk;
  }
  if (request_bsz > UINT32_MAX - 2 * page_bsz - head_bsz) return nullptr;
  uintptr_t size = round_up(uintptr_t(request_bsz), page_bsz);
  // The chunk starts more than 24 and at most 4096 + 24 bytes into the block, so both the head and
  // size bytes fit.
  void *block = vesk_stat_alloc_noexc(size + page_bsz + head_bsz);
  if (block == nullptr) return nullptr;
  // The first page boundary with room for the head before it.
  char *chunk = reinterpret_cast<char *>(round_down(uintptr_t(block) + head_bsz, page_bsz) + page_bsz);
  heap_chunk_head *head = vesk_chunk_head(chunk);
  head->raw_block = block;
  head->size = vesk_uintnat(size);
  head->rescan_first = chunk + size;
  head->rescan_end = chunk;
  return chunk;
}

VESK_INTERNAL void vesk_free_for_heap(char *chunk)
{
  heap_chunk_head *head = vesk_chunk_head(chunk);
  // The release follows the current setting, so vesk_use_huge_pages must not change while chunks
  // exist. Adding the head back gives the mapped length.
  if (vesk_use_huge_pages) munmap(head->raw_block, head->size + head_bsz);
  else vesk_stat_free(head->raw_block);
}

VESK_API void vesk_alloc_dependent_memory(vesk_uintnat bytes)
{
  vesk_dependent_size += bytes / 4;
  vesk_dependent_allocated += bytes / 4;
}

VESK_API void vesk_free_dependent_memory(vesk_uintnat bytes)
{
  vesk_uintnat words = bytes / 4;
  // Stops at zero instead of wrapping; vesk_dependent_allocated is a running total and is not
  // reduced.
  vesk_dependent_size = vesk_dependent_size < words ? 0 : vesk_dependent_size - words;
}

VESK_API int vesk_convert_flag_list(vesk_intnat list, const int32_t *table)
{
  int flags = 0;
  // Each element is an index into table, which must have an entry for it: indexes 0 and 2 with the
  // table {1, 2, 4} give 5.
  for (value l = list; VESK_IS_BLOCK(l); l = VESK_FIELD(l, 1)) flags |= table[VESK_INTVAL(VESK_FIELD(l, 0))];
  return flags;
}

}  // extern "C"
