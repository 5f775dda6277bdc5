/* marshal: a tree of 1 048 575 small tuples with strings and floats, written
   to a buffer and read back, 10 times, by a pre-order serializer without
   sharing: a leaf is the byte 'L', an 8-byte string with its length byte and
   a double; a node the byte 'N', a double and its two subtrees. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct node {
  struct node *left, *right; /* both null in a leaf */
  char *str;                 /* a leaf's string */
  double x;
} node;

static node *make(int d)
{
  node *n = malloc(sizeof *n);
  n->x = d;
  if (d == 0) {
    n->left = n->right = NULL;
    n->str = calloc(1, 8);
  } else {
    n->str = NULL;
    n->left = make(d - 1);
    n->right = make(d - 1);
  }
  return n;
}

static long check(const node *n) { return n->left == NULL ? 1 : 1 + check(n->left) + check(n->right); }

static void release(node *n)
{
  if (n->left != NULL) {
    release(n->left);
    release(n->right);
  }
  free(n->str);
  free(n);
}

static char *buf;
static size_t len, cap;

static void put(const void *p, size_t n)
{
  if (len + n > cap) {
    cap = cap == 0 ? 8100 : 2 * cap;
    buf = realloc(buf, cap);
  }
  memcpy(buf + len, p, n);
  len += n;
}

static void write_node(const node *n)
{
  if (n->left == NULL) {
    unsigned char hd[2] = {'L', 8};
    put(hd, 2);
    put(n->str, 8);
    put(&n->x, 8);
  } else {
    put("N", 1);
    put(&n->x, 8);
    write_node(n->left);
    write_node(n->right);
  }
}

static const char *cursor;

static node *read_node(void)
{
  node *n = malloc(sizeof *n);
  if (*cursor++ == 'L') {
    size_t slen = (unsigned char)*cursor++;
    n->str = malloc(slen);
    memcpy(n->str, cursor, slen);
    cursor += slen;
    memcpy(&n->x, cursor, 8);
    cursor += 8;
    n->left = n->right = NULL;
  } else {
    memcpy(&n->x, cursor, 8);
    cursor += 8;
    n->str = NULL;
    n->left = read_node();
    n->right = read_node();
  }
  return n;
}

int main(void)
{
  node *tree = make(19);
  long count = 0;
  for (int i = 0; i < 10; i++) {
    len = 0;
    write_node(tree);
    cursor = buf;
    node *copy = read_node();
    count = check(copy);
    release(copy);
  }
  printf("nodes: %ld\n", count);
  release(tree);
  free(buf);
  return 0;
}
