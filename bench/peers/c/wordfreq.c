/* wordfreq: count the words of a generated text of about 5 MB in a hash
   table with chaining (FNV-1a, doubled past two entries per bucket); keys
   point into the text. The text: 1250000 words, each followed by one space;
   a word is a skewed choice k among about 32000, spelt in base 26 least
   significant letter first. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Generates a text in memory, splits it at spaces and counts each distinct word in a chained hash
   table, then scans the table for totals and the most frequent word. Entries hold pointers into
   the text and no terminator, so the text must outlive the table and every comparison needs the
   length. */
struct entry {
  const char *word;
  size_t len;
  long count;
  struct entry *next;
};

static struct entry **buckets;
static size_t nbuckets = 16, size;

static uint32_t fnv1a(const char *s, size_t len)
{
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < len; i++) h = (h ^ (unsigned char)s[i]) * 16777619u;
  return h;
}

/* Relinks the existing entries into a table twice as large, so pointers to entries stay valid. The
   bucket count must remain a power of two, because n - 1 is used as a bit mask. */
static void grow(void)
{
  size_t n = 2 * nbuckets;
  struct entry **nb = calloc(n, sizeof *nb);
  for (size_t i = 0; i < nbuckets; i++) {
    for (struct entry *e = buckets[i], *next; e != NULL; e = next) {
      /* Saved first, since linking the entry into its new chain overwrites next. */
      next = e->next;
      size_t j = fnv1a(e->word, e->len) & (n - 1);
      e->next = nb[j];
      nb[j] = e;
    }
  }
  free(buckets);
  buckets = nb;
  nbuckets = n;
}

static struct entry *find(const char *w, size_t len)
{
  for (struct entry *e = buckets[fnv1a(w, len) & (nbuckets - 1)]; e != NULL; e = e->next)
    if (e->len == len && memcmp(e->word, w, len) == 0) return e;
  return NULL;
}

static void add(const char *w, size_t len)
{
  struct entry *e = find(w, len);
  if (e != NULL) {
    e->count++;
    return;
  }
  e = malloc(sizeof *e);
  size_t i = fnv1a(w, len) & (nbuckets - 1);
  *e = (struct entry){w, len, 1, buckets[i]};
  buckets[i] = e;
  /* With 16 buckets the 33rd distinct word triggers the first doubling. It comes after the
     insertion, because growing makes index i stale. */
  if (++size > 2 * nbuckets) grow();
}

static int before(const struct entry *a, const struct entry *b)
{
  size_t n = a->len < b->len ? a->len : b->len;
  int c = memcmp(a->word, b->word, n);
  return c < 0 || (c == 0 && a->len < b->len);
}

int main(void)
{
  char *text = malloc(6000000);
  size_t pos = 0;
  uint32_t x = 42;
  for (int i = 0; i < 1250000; i++) {
    x = (x * 69069u + 1) & 0x3fffffffu;
    uint32_t r = x >> 12;
    /* Multiplying two 9-bit halves favours small values; the largest k is 511 * 511 >> 3 = 32640. */
    uint32_t k = ((r >> 9) * (r & 511)) >> 3;
    /* Testing at the end gives k = 0 the word "a"; k = 26 yields "ab". */
    do {
      text[pos++] = (char)('a' + k % 26);
      k /= 26;
    } while (k != 0);
    text[pos++] = ' ';
  }

  buckets = calloc(nbuckets, sizeof *buckets);
  for (size_t i = 0; i < pos;) {
    size_t j = i;
    while (text[j] != ' ') j++;
    add(text + i, j - i);
    i = j + 1;
  }

  long words = 0, once = 0;
  const struct entry *best = NULL;
  for (size_t i = 0; i < nbuckets; i++) {
    for (const struct entry *e = buckets[i]; e != NULL; e = e->next) {
      words += e->count;
      if (e->count == 1) once++;
      /* Breaking ties by byte order, a prefix first, makes the winner independent of the order of
         buckets and chains. */
      if (best == NULL || e->count > best->count || (e->count == best->count && before(e, best))) best = e;
    }
  }
  printf("words: %ld\ndistinct: %zu\nonce: %ld\ntop: %.*s %ld\n", words, size, once, (int)best->len, best->word,
         best->count);
  /* "nope" would need k = 80821, beyond the generator's range, so it exercises the lookup of an
     absent word. */
  const char *probes[] = {"a", "e", "zz", "qqq", "nope"};
  for (int i = 0; i < 5; i++) {
    const struct entry *e = find(probes[i], strlen(probes[i]));
    printf("%s: %ld\n", probes[i], e != NULL ? e->count : 0L);
  }
  return 0;
}
