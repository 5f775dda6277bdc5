// Extensible tables of pointers, and the secure environment lookup.
#include <cstdlib>
#include <cstring>

#include "memory/memory.h"
#include "vesk/fail.h"

extern "C" {

// Growable arrays of untyped pointers, whose first count slots are in use: init must come before
// any add, and the caller chooses, through free_entries, whether the pointed-to blocks die with
// the table.
VESK_API void vesk_ext_table_init(struct ext_table *tbl, int initial_capacity)
{
  tbl->count = 0;
  tbl->capacity = initial_capacity;
  tbl->entries = nullptr;
  if (initial_capacity <= 0) return;
  size_t bytes;
  if (vesk::mul_overflows(size_t(initial_capacity), sizeof(void *), &bytes)) vesk_raise_out_of_memory();
  tbl->entries = static_cast<void **>(vesk_stat_alloc(bytes));
}

VESK_API int vesk_ext_table_add(struct ext_table *tbl, void *data)
{
  if (tbl->count >= tbl->capacity) {
    // An empty capacity counts as 1 before doubling, so 0 grows to 2, and 8 to 16 on the ninth
    // add.
    int capacity = tbl->capacity > 0 ? tbl->capacity : 1;
    size_t bytes;
    // Both overflow checks precede any write to the table, so a raise leaves it unchanged.
    if (__builtin_mul_overflow(capacity, 2, &capacity) ||
        vesk::mul_overflows(size_t(capacity), sizeof(void *), &bytes))
      vesk_raise_out_of_memory();
    tbl->entries = static_cast<void **>(vesk_stat_resize(tbl->entries, bytes));
    tbl->capacity = capacity;
  }
  int index = tbl->count;
  tbl->entries[index] = data;
  tbl->count++;
  return index;
}

VESK_API void vesk_ext_table_remove(struct ext_table *tbl, void *data)
{
  // Removing an entry that is not there does nothing.
  for (int i = 0; i < tbl->count; i++) {
    // Matches by address, not content, and only the first duplicate goes.
    if (tbl->entries[i] != data) continue;
    vesk_stat_free(tbl->entries[i]);
    // Later entries shift down, so indices that add returned for them become stale: removing index
    // 1 of 5 moves three pointers.
    memmove(&tbl->entries[i], &tbl->entries[i + 1], size_t(tbl->count - i - 1) * sizeof(void *));
    tbl->count--;
    return;
  }
}

VESK_API void vesk_ext_table_clear(struct ext_table *tbl, int free_entries)
{
  if (free_entries) {
    for (int i = 0; i < tbl->count; i++) vesk_stat_free(tbl->entries[i]);
  }
  // The array and its capacity stay for reuse.
  tbl->count = 0;
}

VESK_API void vesk_ext_table_free(struct ext_table *tbl, int free_entries)
{
  vesk_ext_table_clear(tbl, free_entries);
  vesk_stat_free(tbl->entries);
  tbl->entries = nullptr;
  // Zero capacity makes a later add allocate afresh.
  tbl->capacity = 0;
}

VESK_API char *vesk_secure_getenv(const char *name) { return secure_getenv(name); }

}  // extern "C"
