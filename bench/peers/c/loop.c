/* loop: a while loop over two locals, s = (s + i) land 0xFFFFFF. */
#include <stdio.h>

int main(void)
{
  /* volatile bound: the loop is run, not computed at compile time. */
  volatile int n = 100000000;
  int limit = n;
  int s = 0, i = 0;
  while (i < limit) {
    s = (s + i) & 0xFFFFFF;
    i = i + 1;
  }
  printf("%d\n", s);
  return 0;
}
