// Named values: a hash table of 13 chains of entries, each holding its value
// in a registered generational global root. Entries are never freed, so the
// address of a stored value stays valid.
#include <cstring>

#include "memory/primitives.h"
#include "startup/named_values.h"
#include "vesk/roots.h"

namespace {

// A program registers a handful of named values (at-exit functions, the
// exceptions the runtime raises): a small prime keeps every chain short.
constexpr unsigned named_value_buckets = 13;

struct named_value_entry {
  value stored_value;
  named_value_entry *chain;
  char name[1];  // as long as the name and its terminator
};

named_value_entry *named_value_table[named_value_buckets] = {};

unsigned bucket_of(const char *name)
{
  uint32_t h = 0;
  for (const char *p = name; *p != 0; p++) h = h * 19 + uint32_t(static_cast<signed char>(*p));
  return h % named_value_buckets;
}

named_value_entry *find_entry(const char *name)
{
  for (named_value_entry *e = named_value_table[bucket_of(name)]; e != nullptr; e = e->chain)
    if (strcmp(e->name, name) == 0) return e;
  return nullptr;
}

}  // namespace

VESK_PRIM value vesk_register_named_value(value name, value val)
{
  const char *text = VESK_STRING_VAL(name);
  named_value_entry *existing = find_entry(text);
  if (existing != nullptr) {
    vesk_modify_generational_global_root(&existing->stored_value, val);
    return VESK_UNIT;
  }
  size_t name_len = strlen(text);
  // A string is at most 4 * MAX_WOSIZE bytes: the size cannot wrap. The
  // allocation is outside the heap, so name and val do not move.
  auto *e = static_cast<named_value_entry *>(vesk_stat_alloc(offsetof(named_value_entry, name) + name_len + 1));
  memcpy(e->name, text, name_len + 1);
  e->stored_value = val;
  unsigned bucket = bucket_of(e->name);
  e->chain = named_value_table[bucket];
  named_value_table[bucket] = e;
  vesk_register_generational_global_root(&e->stored_value);
  return VESK_UNIT;
}

extern "C" {

VESK_INTERNAL value *vesk_named_value(const char *name)
{
  named_value_entry *e = find_entry(name);
  return e != nullptr ? &e->stored_value : nullptr;
}

VESK_INTERNAL void vesk_iterate_named_values(void (*f)(value *stored, char *name))
{
  for (named_value_entry *head : named_value_table)
    for (named_value_entry *e = head; e != nullptr; e = e->chain) f(&e->stored_value, e->name);
}

}  // extern "C"
