// The registry of code fragments.
//
// Every registered fragment is in both maps: by start address (for lookups
// by pc and walks in address order) and by number. Records are vesk_stat
// blocks owned by the registry. Numbers are never reused.
#include <cstring>

#include "startup/code.h"
#include "memory/skiplist.h"
#include "vesk/md5.h"
#include "vesk/misc.h"

namespace {

skiplist fragments_by_start = {};
skiplist fragments_by_number = {};
// Goes up by one per registration and does not go down on removal: after numbers 0, 1 and 2,
// removing 1 still makes the next one 3.
int next_fragment_number = 0;

code_fragment *fragment_of(vesk_uintnat data) { return reinterpret_cast<code_fragment *>(uintptr_t(data)); }
vesk_uintnat data_of(code_fragment *cf) { return vesk_uintnat(uintptr_t(cf)); }
vesk_uintnat address_key(const char *p) { return vesk_uintnat(uintptr_t(p)); }

// Changing digest_kind along with the bytes is what makes an on-demand digest a one-time cost:
// later requests return the stored 16 bytes and do not see later changes to the code.
void compute_digest(code_fragment *cf)
{
  vesk_md5_block(cf->digest, cf->start, uint32_t(uintptr_t(cf->end) - uintptr_t(cf->start)));
  cf->digest_kind = DIGEST_SUPPLIED;
}

}  // namespace

extern "C" {

VESK_INTERNAL int vesk_register_code_fragment(char *start, char *end, enum digest_status digest_kind,
                                         const unsigned char *digest)
{
  auto *cf = static_cast<code_fragment *>(vesk_stat_alloc(sizeof(code_fragment)));
  cf->start = start;
  cf->end = end;
  // Runs after start and end are set, since compute_digest reads both. The default case covers
  // DIGEST_ON_DEMAND and DIGEST_NONE, which leave the digest bytes uninitialised.
  switch (digest_kind) {
  case DIGEST_AT_ONCE: compute_digest(cf); break;
  case DIGEST_SUPPLIED:
    memcpy(cf->digest, digest, sizeof cf->digest);
    cf->digest_kind = DIGEST_SUPPLIED;
    break;
  default: cf->digest_kind = digest_kind; break;
  }
  cf->number = next_fragment_number++;
  // When the start is already registered, the earlier fragment loses its entry here and can then
  // be found only by number.
  vesk_skiplist_insert(&fragments_by_start, address_key(start), data_of(cf));
  vesk_skiplist_insert(&fragments_by_number, vesk_uintnat(cf->number), data_of(cf));
  return cf->number;
}

VESK_INTERNAL void vesk_remove_code_fragment(struct code_fragment *cf)
{
  // A later fragment with the same start replaced cf in the map by start:
  // that entry is the later fragment's.
  vesk_uintnat data;
  if (vesk_skiplist_find(&fragments_by_start, address_key(cf->start), &data) && fragment_of(data) == cf)
    vesk_skiplist_remove(&fragments_by_start, address_key(cf->start));
  vesk_skiplist_remove(&fragments_by_number, vesk_uintnat(cf->number));
  // Freed last, because both removals take their keys from cf.
  vesk_stat_free(cf);
}

VESK_INTERNAL struct code_fragment *vesk_find_code_fragment_by_pc(const char *pc)
{
  vesk_uintnat start, data;
  // Picks the nearest start at or below pc, so only the end is left to test. With [100, 200) and
  // [300, 400) registered, pc 250 yields the first and fails 250 < 200, giving null.
  if (!vesk_skiplist_find_below(&fragments_by_start, address_key(pc), &start, &data)) return nullptr;
  code_fragment *cf = fragment_of(data);
  return uintptr_t(pc) < uintptr_t(cf->end) ? cf : nullptr;
}

VESK_INTERNAL struct code_fragment *vesk_find_code_fragment_by_num(int number)
{
  vesk_uintnat data;
  if (!vesk_skiplist_find(&fragments_by_number, vesk_uintnat(number), &data)) return nullptr;
  return fragment_of(data);
}

VESK_INTERNAL struct code_fragment *vesk_find_code_fragment_by_digest(const unsigned char *digest)
{
  // Level 0 links every cell in address order, so of several fragments with equal digests the
  // lowest start wins. The walk also computes any on-demand digest it meets.
  for (skipcell *cell = fragments_by_start.links[0]; cell != nullptr; cell = cell->next[0]) {
    code_fragment *cf = fragment_of(cell->data);
    const unsigned char *d = vesk_digest_of_code_fragment(cf);
    if (d != nullptr && memcmp(d, digest, sizeof cf->digest) == 0) return cf;
  }
  return nullptr;
}

VESK_INTERNAL unsigned char *vesk_digest_of_code_fragment(struct code_fragment *cf)
{
  if (cf->digest_kind == DIGEST_NONE) return nullptr;
  if (cf->digest_kind == DIGEST_ON_DEMAND) compute_digest(cf);
  return cf->digest;
}

VESK_INTERNAL void vesk_init_code_fragments(void)
{
  char *start = reinterpret_cast<char *>(vesk_start_code);
  // Hashed at once because threading overwrites the opcode words in place; a digest taken
  // afterwards would differ. vesk_start_code and vesk_code_size must already be set.
  vesk_register_code_fragment(start, start + vesk_code_size, DIGEST_AT_ONCE, nullptr);
}

}  // extern "C"

namespace vesk {

code_fragment *find_code_fragment_by_start(const char *start)
{
  vesk_uintnat data;
  if (!vesk_skiplist_find(&fragments_by_start, address_key(start), &data)) return nullptr;
  return fragment_of(data);
}

}  // namespace vesk
