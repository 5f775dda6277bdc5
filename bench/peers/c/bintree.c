/* bintree: binary trees after the Benchmarks Game program, min depth 4,
   max depth 16. Nodes come from malloc and are freed after their check. */
#include <stdio.h>
#include <stdlib.h>

/* Builds full binary trees on the heap, counts their nodes recursively and frees them, first one
   deep tree, then many short-lived trees of growing depth while a long-lived one stays allocated.
   A node has either two children or none, so testing the left pointer is enough to recognise a
   leaf. */
struct node {
  struct node *left, *right;
};

static struct node *make(int d)
{
  struct node *t = malloc(sizeof *t);
  if (!t) {
    perror("malloc");
    exit(1);
  }
  if (d == 0) {
    t->left = t->right = NULL;
  } else {
    t->left = make(d - 1);
    t->right = make(d - 1);
  }
  return t;
}

static int check(const struct node *t)
{
  if (!t->left)
    return 1;
  return 1 + check(t->left) + check(t->right);
}

static void release(struct node *t)
{
  if (t->left) {
    release(t->left);
    release(t->right);
  }
  free(t);
}

int main(void)
{
  const int min_depth = 4, max_depth = 16, stretch = max_depth + 1;
  struct node *t = make(stretch);
  printf("stretch tree of depth %d\t check: %d\n", stretch, check(t));
  release(t);
  struct node *long_lived = make(max_depth);
  for (int d = min_depth; d <= max_depth; d += 2) {
    /* Halving the nodes per tree doubles the count, so each depth allocates about 2^21 nodes:
       depth 4 makes 1 << 16 = 65536 trees of 31 nodes, depth 16 makes 1 << 4 = 16 trees of 131071. */
    int niter = 1 << (max_depth - d + min_depth);
    int c = 0;
    for (int i = 0; i < niter; i++) {
      t = make(d);
      c += check(t);
      release(t);
    }
    printf("%d\t trees of depth %d\t check: %d\n", niter, d, c);
  }
  printf("long lived tree of depth %d\t check: %d\n", max_depth, check(long_lived));
  release(long_lived);
  return 0;
}
