/* exn: an exception raised and caught on every other iteration. C has no
   exceptions; setjmp/longjmp is its non-local exit, the value carried in a
   variable beside the jump buffer. */
#include <setjmp.h>
#include <stdio.h>

static jmp_buf *handler;
static int raised;

static void raise_e(int k)
{
  raised = k;
  longjmp(*handler, 1);
}

static int body(int i)
{
  if ((i & 1) == 0)
    raise_e(i);
  return i;
}

int main(void)
{
  int s = 0;
  for (int i = 0; i < 10000000; i++) {
    jmp_buf here;
    jmp_buf *saved = handler;
    int r;
    handler = &here;
    if (setjmp(here) == 0)
      r = body(i);
    else
      r = raised;
    handler = saved;
    s = (s + r) % 1000000007;
  }
  printf("%d\n", s);
  return 0;
}
