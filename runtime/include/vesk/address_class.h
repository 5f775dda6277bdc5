/* vesk/address_class.h: the page table, which tells heap pointers from others. */
#ifndef VESK_ADDRESS_CLASS_H
#define VESK_ADDRESS_CLASS_H

#include "vesk/value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kind bits of a 4096-byte page. */
#define PAGE_IN_HEAP 1
#define PAGE_IN_YOUNG 2
#define PAGE_IN_STATIC_DATA 4

/* Two levels: 512 pointers indexed by address bits 23-31, each to 2048 kind
   bytes indexed by bits 12-22. Unused regions share one all-zero array. */
#define VESK_PAGE_TABLE_TOP_ENTRIES 512
#define VESK_PAGE_TABLE_LEAF_ENTRIES 2048
VESK_API extern unsigned char *vesk_page_table[VESK_PAGE_TABLE_TOP_ENTRIES];

static inline int vesk_page_kind(const void *addr)
{
  uintptr_t a = (uintptr_t)addr;
  return vesk_page_table[a >> 23][(a >> 12) & 2047];
}

#define VESK_IS_IN_HEAP(a) ((vesk_page_kind((const void *)(a)) & PAGE_IN_HEAP) != 0)
#define VESK_IS_IN_HEAP_OR_YOUNG(a) ((vesk_page_kind((const void *)(a)) & (PAGE_IN_HEAP | PAGE_IN_YOUNG)) != 0)
#define VESK_IS_IN_VALUE_AREA(a) \
  ((vesk_page_kind((const void *)(a)) & (PAGE_IN_HEAP | PAGE_IN_YOUNG | PAGE_IN_STATIC_DATA)) != 0)

VESK_API int vesk_page_table_initialize(vesk_uintnat size_hint);
VESK_API int vesk_page_table_add(int kind, void *start, void *end);
VESK_API int vesk_page_table_remove(int kind, void *start, void *end);

#ifdef __cplusplus
}
#endif

#endif
