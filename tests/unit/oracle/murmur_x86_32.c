/* Prints the 32-bit x86 MurmurHash3 of byte strings, computed by the
   system's libmurmurhash: an implementation independent of the runtime's,
   used as the oracle of the hash tests. A host (64-bit) program, because
   the library is not packaged for i386.

   Input: one case per line, "SEED HEX" where SEED is an unsigned decimal
   word and HEX the bytes in hexadecimal ("-" for none). Output: one line per
   case, the hash as an unsigned decimal word. */
#include <murmurhash.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int hex_digit(int c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int main(void)
{
  static char line[1 << 16];
  static unsigned char bytes[1 << 15];
  while (fgets(line, sizeof line, stdin) != NULL) {
    unsigned long seed;
    char hex[sizeof line];
    if (sscanf(line, "%lu %s", &seed, hex) != 2) return 2;
    size_t len = 0;
    if (strcmp(hex, "-") != 0) {
      size_t digits = strlen(hex);
      if (digits % 2 != 0) return 2;
      for (size_t i = 0; i < digits; i += 2) {
        int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return 2;
        bytes[len++] = (unsigned char)(hi * 16 + lo);
      }
    }
    uint32_t out[1];
    lmmh_x86_32(bytes, (unsigned int)len, (uint32_t)seed, out);
    printf("%lu\n", (unsigned long)out[0]);
  }
  return 0;
}
