/* listmap: map and fold_left over a list of 100000 integers, 100 rounds.
   Cells come from malloc; each round's mapped list is freed after the fold.
   map is the textbook non-tail-recursive one, fold_left a loop. */
#include <stdio.h>
#include <stdlib.h>

struct cell {
  int head;
  struct cell *tail;
};

static struct cell *cons(int head, struct cell *tail)
{
  struct cell *c = malloc(sizeof *c);
  if (!c) {
    perror("malloc");
    exit(1);
  }
  c->head = head;
  c->tail = tail;
  return c;
}

static struct cell *map(int (*f)(int), const struct cell *l)
{
  if (!l)
    return NULL;
  int r = f(l->head);
  return cons(r, map(f, l->tail));
}

static int fold_left(int (*f)(int, int), int acc, const struct cell *l)
{
  for (; l; l = l->tail)
    acc = f(acc, l->head);
  return acc;
}

static void release(struct cell *l)
{
  while (l) {
    struct cell *next = l->tail;
    free(l);
    l = next;
  }
}

static int succ(int x) { return x + 1; }
static int add_mod(int acc, int x) { return (acc + x) % 1000000007; }

int main(void)
{
  struct cell *l = NULL;
  for (int i = 100000; i >= 1; i--)
    l = cons(i, l);
  int s = 0;
  for (int round = 0; round < 100; round++) {
    struct cell *l2 = map(succ, l);
    s = fold_left(add_mod, 0, l2);
    release(l2);
  }
  printf("%d\n", s);
  release(l);
  return 0;
}
