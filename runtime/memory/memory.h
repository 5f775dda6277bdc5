// Values and memory: what other subsystems may call.
#ifndef VESK_MEMORY_MEMORY_H
#define VESK_MEMORY_MEMORY_H

#include "vesk/misc.h"
#include "vesk/startup.h"
#include "vesk/state.h"
#include "vesk/value.h"

#include <cstddef>

namespace vesk {

// Overflow-checked size arithmetic for every allocation size that may come
// from outside input: on a 32-bit host a wrapped sum allocates a tiny block
// that is then filled with the full amount.
inline bool add_overflows(size_t a, size_t b, size_t *sum) { return __builtin_add_overflow(a, b, sum); }
inline bool mul_overflows(size_t a, size_t b, size_t *product)
{
  return __builtin_mul_overflow(a, b, product);
}

// A product that saturates at the largest word instead of wrapping: for
// budgets and sizes scaled by tuning values a program may set to anything.
inline vesk_uintnat saturating_mul(vesk_uintnat a, vesk_uintnat b)
{
  uint64_t product = uint64_t(a) * b;
  return product > UINT32_MAX ? vesk_uintnat(UINT32_MAX) : vesk_uintnat(product);
}

// Heap chunks and static tables are laid out in pages of this many bytes,
// the unit of the page table.
constexpr uintptr_t page_bsz = 4096;
// The huge page of the H parameter: chunks are mapped in multiples of it.
constexpr uintptr_t huge_page_bsz = 4194304;

// n rounded to a multiple of unit. For round_up the caller keeps
// n + unit - 1 within T.
template <typename T> constexpr T round_down(T n, T unit) { return n / unit * unit; }
template <typename T> constexpr T round_up(T n, T unit) { return round_down(T(n + unit - 1), unit); }

}  // namespace vesk

extern "C" {

// The hidden name of vesk_global_data (vesk/startup.h), for the
// interpreter's global loads (VESK_LOCAL_ALIAS).
VESK_INTERNAL extern value vesk_global_data_local;

// The state record itself. It is a static object rather than a block, so
// that the runtime's code, which is position-dependent, reaches its slots
// at fixed addresses instead of loading Vesk_state first (the interpreter's
// inline allocations and stack checks). Vesk_state points at it from
// vesk_init_domain on; its slots are meaningful only from then.
VESK_INTERNAL extern struct Vesk_state vesk_state_record;

// The six words just below a major-heap chunk's first byte.
struct heap_chunk_head {
  void *raw_block;         // what is released: the allocator's block or the mapping
  vesk_uintnat compact_alloc;  // bytes used in this chunk by compaction
  vesk_uintnat size;       // bytes, head excluded
  char *next;              // next chunk of the heap, or null
  char *rescan_first;      // blocks from here to rescan_end are rescanned after pruning
  char *rescan_end;
};
static_assert(sizeof(heap_chunk_head) == 24);

inline heap_chunk_head *vesk_chunk_head(char *chunk) { return reinterpret_cast<heap_chunk_head *>(chunk) - 1; }

VESK_API extern vesk_uintnat vesk_use_huge_pages;
// A chunk is asked for at most 1 GiB: offsets within a chunk must stay far
// below the 2 GiB that a 32-bit pointer difference can express. A larger
// heap or increment is made of several chunks.
constexpr vesk_uintnat vesk_heap_chunk_max_bsz = vesk_uintnat(1) << 30;
// A new chunk of at least request_bsz bytes (at most vesk_heap_chunk_max_bsz)
// with its head filled, or null.
VESK_INTERNAL char *vesk_alloc_for_heap(vesk_uintnat request_bsz);
VESK_INTERNAL void vesk_free_for_heap(char *chunk);

// Aligned static blocks: r + modulo is a multiple of 4096.
VESK_INTERNAL void *vesk_stat_alloc_aligned_noexc(size_t size, int modulo, void **raw);
VESK_INTERNAL void *vesk_stat_alloc_aligned(size_t size, int modulo, void **raw);

}  // extern "C"

#endif
