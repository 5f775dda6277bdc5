/* vesk/fixture.h: a public header with every kind of declaration the export
   check reads, and with those it must not ask an executable to export. */
#ifndef VESK_FIXTURE_H
#define VESK_FIXTURE_H

#define FX_API __attribute__((visibility("default")))
#define FX_TWICE(x) ((x) * 2)

struct fx_record {
  int count;
  void (*visit)(int extern_like);
};

FX_API int vesk_fx_function(int n);
FX_API char *vesk_fx_spread(const char *a,
                            const char *b);
FX_API extern int vesk_fx_variable;
FX_API extern void (*vesk_fx_hook)(const char *format, int n);
FX_API extern const char *const vesk_fx_table[];  /* ended by null */
// a line comment: extern int vesk_fx_commented_out;
/* extern int vesk_fx_also_commented_out; */

static inline int vesk_fx_inline(int n) { return FX_TWICE(n); }

#endif
