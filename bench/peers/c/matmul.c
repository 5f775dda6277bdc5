/* matmul: the product of two 200x200 matrices of doubles, 20 times; the sum
   of the product's elements printed as an integer. */
#include <stdio.h>

#define N 200

static double a[N][N], b[N][N], c[N][N];

int main(void)
{
  for (int i = 0; i < N; i++)
    for (int j = 0; j < N; j++) {
      a[i][j] = (double)((i * j) % 7);
      b[i][j] = (double)((i + j) % 5);
    }
  for (int rep = 0; rep < 20; rep++)
    for (int i = 0; i < N; i++)
      for (int j = 0; j < N; j++) {
        double s = 0.0;
        for (int k = 0; k < N; k++) s += a[i][k] * b[k][j];
        c[i][j] = s;
      }
  double s = 0.0;
  for (int i = 0; i < N; i++)
    for (int j = 0; j < N; j++) s += c[i][j];
  printf("%d\n", (int)s);
  return 0;
}
