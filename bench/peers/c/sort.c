/* sort: 200000 pairs (int, string) sorted with qsort and a comparator (the
   key, then the string). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Fills an array with pseudo-random pairs, sorts it, then folds the sorted order into a checksum.
   Pairs that compare equal have identical contents, so the order qsort leaves them in cannot
   change the output. */
struct pair {
  int key;
  char s[4];
};

/* The state stays below 524288, so the largest intermediate is 1029 * 524287 + 12345 = 539503668,
   which fits an int. */
static int next_x(int x) { return (1029 * x + 12345) % 524288; }

static int compare_pairs(const void *a, const void *b)
{
  const struct pair *p = a, *q = b;
  if (p->key != q->key) return p->key < q->key ? -1 : 1;
  return strcmp(p->s, q->s);
}

int main(void)
{
  enum { n = 200000 };
  struct pair *pairs = malloc(n * sizeof *pairs);
  if (!pairs) {
    perror("malloc");
    return 1;
  }
  int x = 42;
  for (int i = 0; i < n; i++) {
    int x1 = next_x(x), x2 = next_x(x1);
    /* Dividing a state below 524288 by 512 gives keys from 0 to 1023, so many keys repeat and the
       string decides. */
    pairs[i].key = x1 / 512;
    pairs[i].s[0] = (char)(97 + x2 / 16 % 16);
    pairs[i].s[1] = (char)(97 + x2 / 512 % 16);
    pairs[i].s[2] = (char)(97 + x2 / 16384 % 16);
    pairs[i].s[3] = 0;
    x = x2;
  }
  qsort(pairs, n, sizeof *pairs, compare_pairs);
  int h = 0;
  for (int i = 0; i < n; i++) {
    h = (h * 31 + pairs[i].key) % 1000003;
    for (int j = 0; j < 3; j++) h = (h * 31 + (unsigned char)pairs[i].s[j]) % 1000003;
  }
  printf("%d\n%d %s\n", h, pairs[0].key, pairs[0].s);
  free(pairs);
  return 0;
}
