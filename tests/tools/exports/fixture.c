/* An executable exporting what include/vesk/fixture.h declares and one
   builtin primitive, which it lists on -p. Defining NAME_VIS as "hidden"
   hides one of them; defining STRAY exports one name more. Defining
   LIBRARY_VARIABLE refers to the C library's stderr, which a
   position-dependent executable holds a copy of and exports. */
#include <stdio.h>
#include <string.h>

#define VIS(v) __attribute__((visibility(v)))
#ifndef FUNCTION_VIS
#define FUNCTION_VIS "default"
#endif
#ifndef SPREAD_VIS
#define SPREAD_VIS "default"
#endif
#ifndef VARIABLE_VIS
#define VARIABLE_VIS "default"
#endif
#ifndef HOOK_VIS
#define HOOK_VIS "default"
#endif
#ifndef TABLE_VIS
#define TABLE_VIS "default"
#endif
#ifndef PRIM_VIS
#define PRIM_VIS "default"
#endif

VIS(FUNCTION_VIS) int vesk_fx_function(int n) { return n; }
VIS(SPREAD_VIS) char *vesk_fx_spread(const char *a, const char *b) { return (char *)(a ? a : b); }
VIS(VARIABLE_VIS) int vesk_fx_variable = 1;
VIS(HOOK_VIS) void (*vesk_fx_hook)(const char *format, int n) = 0;
VIS(TABLE_VIS) const char *const vesk_fx_table[] = {"vesk_fx_prim", 0};
VIS(PRIM_VIS) int vesk_fx_prim(int n) { return n; }
#ifdef STRAY
VIS("default") int vesk_fx_stray(int n) { return n; }
#endif

int main(int argc, char **argv)
{
  if (argc == 2 && strcmp(argv[1], "-p") == 0) printf("%s\n", vesk_fx_table[0]);
#ifdef LIBRARY_VARIABLE
  if (argc == 3) fputs(argv[2], stderr);
#endif
  return vesk_fx_function(0);
}
