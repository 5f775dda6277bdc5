/* vesk/misc.h: memory outside the heap, messages and fatal errors. */
#ifndef VESK_MISC_H
#define VESK_MISC_H

#include <stdarg.h>
#include "vesk/config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Static allocator: every runtime-owned block outside the heap. The "noexc"
   forms return null on failure; the others raise Out_of_memory. */
VESK_API void vesk_stat_create_pool(void);
VESK_API void vesk_stat_destroy_pool(void);
VESK_API void *vesk_stat_alloc_noexc(size_t size);
VESK_API void *vesk_stat_alloc(size_t size);
VESK_API void *vesk_stat_calloc_noexc(size_t count, size_t size);
VESK_API void vesk_stat_free(void *p);
VESK_API void *vesk_stat_resize_noexc(void *p, size_t size);
VESK_API void *vesk_stat_resize(void *p, size_t size);
VESK_API char *vesk_stat_strdup_noexc(const char *s);
VESK_API char *vesk_stat_strdup(const char *s);
VESK_API char *vesk_stat_strconcat(int n, ...);

/* Verbosity-filtered diagnostics on standard error (the v run-time parameter).
   A message is printed when its class bit is set in vesk_verb_gc. */
#define VESK_GC_MSG_MAJOR_CYCLE 0x001     /* start and end of major cycles */
#define VESK_GC_MSG_TICKS 0x002           /* one-character marks per minor collection and slice */
#define VESK_GC_MSG_HEAP_GROWTH 0x004     /* major heap growth and shrinking; deep-recursion overflow */
#define VESK_GC_MSG_STACK_SIZES 0x008     /* interpreter stack, global data and mark stack sizes */
#define VESK_GC_MSG_COMPACTION 0x010      /* heap compaction */
#define VESK_GC_MSG_PARAMS 0x020          /* initial values and changes of the collector parameters */
#define VESK_GC_MSG_SLICE_WORK 0x040      /* the work computations of each major slice */
#define VESK_GC_MSG_FINALISERS 0x080      /* calling of finalisation functions */
#define VESK_GC_MSG_STARTUP_SEARCH 0x100  /* opening the executable and shared libraries */
#define VESK_GC_MSG_COMPACT_TRIGGER 0x200 /* the computation of the compaction trigger */
#define VESK_GC_MSG_EXIT_STATS 0x400      /* statistics printed at exit */
VESK_API extern vesk_uintnat vesk_verb_gc;
VESK_API void vesk_gc_message(int category_bits, const char *format, ...) VESK_PRINTF_LIKE(2, 3);

/* Internal failures: "Fatal error: " and the message on standard error, then abort. */
VESK_API extern void (*vesk_fatal_error_hook)(const char *format, va_list args);
VESK_API VESK_NORETURN void vesk_fatal_error(const char *format, ...) VESK_PRINTF_LIKE(1, 2);

/* Run-time warnings, printed only when enabled ("[lorv] ..."). */
VESK_API extern vesk_uintnat vesk_runtime_warnings;
VESK_API int vesk_runtime_warnings_active(void);

/* Memory outside the heap held by values, in words. */
VESK_API extern vesk_uintnat vesk_dependent_size;
VESK_API extern vesk_uintnat vesk_dependent_allocated;
VESK_API void vesk_alloc_dependent_memory(vesk_uintnat bytes);
VESK_API void vesk_free_dependent_memory(vesk_uintnat bytes);

/* The bitwise OR of table[i] over the constant constructors i of a list. */
VESK_API int vesk_convert_flag_list(vesk_intnat list, const int32_t *table);

/* The environment lookup that ignores the environment of privileged processes. */
VESK_API char *vesk_secure_getenv(const char *name);

/* Extensible array of pointers. */
struct ext_table {
  int count;
  int capacity;
  void **entries;
};
VESK_API void vesk_ext_table_init(struct ext_table *tbl, int initial_capacity);
VESK_API int vesk_ext_table_add(struct ext_table *tbl, void *data);
VESK_API void vesk_ext_table_remove(struct ext_table *tbl, void *data);
VESK_API void vesk_ext_table_clear(struct ext_table *tbl, int free_entries);
VESK_API void vesk_ext_table_free(struct ext_table *tbl, int free_entries);

#ifdef __cplusplus
}
#endif

#endif
