// The page table: one kind byte per 4096-byte page of the address space.
//
// Every first-level entry points either to the shared all-zero leaf, which
// is never written, or to a private leaf created the first time a page of
// its 8 MiB region gets a kind. Leaves are never released.
#include "vesk/address_class.h"
#include "vesk/misc.h"

namespace {

unsigned char empty_leaf[VESK_PAGE_TABLE_LEAF_ENTRIES];

constexpr uintptr_t page_size = 4096;

int update_pages(int kind, void *start, void *end, bool add)
{
  uintptr_t first = uintptr_t(start) / page_size;
  uintptr_t last = (uintptr_t(end) - 1) / page_size;
  if (uintptr_t(end) <= uintptr_t(start)) return 0;
  for (uintptr_t page = first; page <= last; page++) {
    unsigned char *&leaf = vesk_page_table[page >> 11];
    if (leaf == nullptr || leaf == empty_leaf) {
      if (!add) continue;
      auto *fresh = static_cast<unsigned char *>(vesk_stat_calloc_noexc(VESK_PAGE_TABLE_LEAF_ENTRIES, 1));
      if (fresh == nullptr) return -1;
      leaf = fresh;
    }
    if (add) leaf[page & 2047] |= static_cast<unsigned char>(kind);
    else leaf[page & 2047] &= static_cast<unsigned char>(~kind);
  }
  return 0;
}

}  // namespace

extern "C" {

VESK_API unsigned char *vesk_page_table[VESK_PAGE_TABLE_TOP_ENTRIES] = {};

VESK_API int vesk_page_table_initialize(vesk_uintnat size_hint)
{
  // The table covers the whole address space, so no size needs foreseeing.
  (void)size_hint;
  for (unsigned char *&leaf : vesk_page_table) {
    if (leaf == nullptr) leaf = empty_leaf;
  }
  return 0;
}

VESK_API int vesk_page_table_add(int kind, void *start, void *end) { return update_pages(kind, start, end, true); }

VESK_API int vesk_page_table_remove(int kind, void *start, void *end)
{
  return update_pages(kind, start, end, false);
}

}  // extern "C"
