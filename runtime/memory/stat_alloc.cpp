// The static allocator: every runtime-owned block outside the heap.
//
// Every block carries two link words in front of the user's pointer. A block
// made while the pool exists is linked into the pool's ring; any other block
// has null links. Pool membership is therefore a property of the block, not
// of the moment it is freed: blocks made before the pool (the state record,
// the trace buffer) are released safely while the pool exists, and pooled
// blocks still allocated at teardown are released with the pool.
#include "memory/memory.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "vesk/fail.h"

namespace {

struct pool_link {
  pool_link *next;
  pool_link *prev;
};
static_assert(sizeof(pool_link) == 8);

// Head of the ring, or null when pooling is off.
pool_link *stat_pool = nullptr;

pool_link *link_of(void *p) { return static_cast<pool_link *>(p) - 1; }
void *user_of(pool_link *b) { return b + 1; }

void link_after_head(pool_link *b)
{
  if (stat_pool == nullptr) {
    b->next = b->prev = nullptr;
    return;
  }
  b->next = stat_pool->next;
  b->prev = stat_pool;
  stat_pool->next->prev = b;
  stat_pool->next = b;
}

void unlink(pool_link *b)
{
  if (b->next == nullptr) return;
  b->prev->next = b->next;
  b->next->prev = b->prev;
}

}  // namespace

extern "C" {

VESK_API void vesk_stat_create_pool(void)
{
  if (stat_pool != nullptr) return;
  stat_pool = static_cast<pool_link *>(malloc(sizeof(pool_link)));
  if (stat_pool == nullptr) vesk_fatal_error("out of memory");
  stat_pool->next = stat_pool->prev = stat_pool;
}

VESK_API void vesk_stat_destroy_pool(void)
{
  if (stat_pool == nullptr) return;
  // Cut the ring after its last block, then release the list from the head.
  stat_pool->prev->next = nullptr;
  pool_link *b = stat_pool;
  stat_pool = nullptr;
  while (b != nullptr) {
    pool_link *next = b->next;
    free(b);
    b = next;
  }
}

VESK_API void *vesk_stat_alloc_noexc(size_t size)
{
  size_t total;
  if (vesk::add_overflows(size, sizeof(pool_link), &total)) return nullptr;
  auto *b = static_cast<pool_link *>(malloc(total));
  if (b == nullptr) return nullptr;
  link_after_head(b);
  return user_of(b);
}

VESK_API void *vesk_stat_alloc(size_t size)
{
  void *p = vesk_stat_alloc_noexc(size);
  if (p == nullptr && size != 0) vesk_raise_out_of_memory();
  return p;
}

VESK_API void *vesk_stat_calloc_noexc(size_t count, size_t size)
{
  size_t total;
  if (vesk::mul_overflows(count, size, &total)) return nullptr;
  void *p = vesk_stat_alloc_noexc(total);
  if (p != nullptr) memset(p, 0, total);
  return p;
}

VESK_API void vesk_stat_free(void *p)
{
  if (p == nullptr) return;
  pool_link *b = link_of(p);
  unlink(b);
  free(b);
}

VESK_API void *vesk_stat_resize_noexc(void *p, size_t size)
{
  if (p == nullptr) return vesk_stat_alloc_noexc(size);
  size_t total;
  if (vesk::add_overflows(size, sizeof(pool_link), &total)) return nullptr;
  pool_link *old = link_of(p);
  bool pooled = old->next != nullptr;
  auto *b = static_cast<pool_link *>(realloc(old, total));
  if (b == nullptr) return nullptr;
  if (pooled) {
    // The neighbours still point at the old address: re-point them.
    b->next->prev = b;
    b->prev->next = b;
  }
  return user_of(b);
}

VESK_API void *vesk_stat_resize(void *p, size_t size)
{
  void *q = vesk_stat_resize_noexc(p, size);
  if (q == nullptr) vesk_raise_out_of_memory();
  return q;
}

VESK_API char *vesk_stat_strdup_noexc(const char *s)
{
  size_t len = strlen(s) + 1;
  auto *copy = static_cast<char *>(vesk_stat_alloc_noexc(len));
  if (copy != nullptr) memcpy(copy, s, len);
  return copy;
}

VESK_API char *vesk_stat_strdup(const char *s)
{
  char *copy = vesk_stat_strdup_noexc(s);
  if (copy == nullptr) vesk_raise_out_of_memory();
  return copy;
}

VESK_API char *vesk_stat_strconcat(int n, ...)
{
  va_list args;
  size_t total = 1;
  va_start(args, n);
  for (int i = 0; i < n; i++) {
    if (vesk::add_overflows(total, strlen(va_arg(args, const char *)), &total)) {
      va_end(args);
      vesk_raise_out_of_memory();
    }
  }
  va_end(args);
  auto *result = static_cast<char *>(vesk_stat_alloc(total));
  char *out = result;
  va_start(args, n);
  for (int i = 0; i < n; i++) {
    const char *s = va_arg(args, const char *);
    size_t len = strlen(s);
    memcpy(out, s, len);
    out += len;
  }
  va_end(args);
  *out = '\0';
  return result;
}

}  // extern "C"
