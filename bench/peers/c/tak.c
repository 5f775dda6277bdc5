/* tak: the Takeuchi function, tak(18, 12, 6) computed 400 times. */
#include <stdio.h>

static int tak(int x, int y, int z)
{
  if (y < x)
    return tak(tak(x - 1, y, z), tak(y - 1, z, x), tak(z - 1, x, y));
  return z;
}

int main(void)
{
  /* volatile: the compiler must not hoist the pure call out of the loop. */
  volatile int x = 18, y = 12, z = 6;
  int r = 0;
  for (int i = 0; i < 400; i++)
    r = tak(x, y, z);
  printf("%d\n", r);
  return 0;
}
