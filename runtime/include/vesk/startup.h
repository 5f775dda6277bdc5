/* vesk/startup.h: start-up, exit and the bytecode executable file. */
#ifndef VESK_STARTUP_H
#define VESK_STARTUP_H

#include "vesk/value.h"
#include "vesk/misc.h"
#include "vesk/version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Launcher start-up: returns when the program's code has returned normally. */
VESK_API void vesk_main(char **argv);
/* Start-up of an executable that carries its code and data inside itself. */
VESK_API void vesk_startup_code(uint32_t *code, vesk_intnat code_size, char *data, vesk_intnat data_size,
                                char *section_table, vesk_intnat section_table_size, int pooling,
                                char **argv);
VESK_API value vesk_startup_code_exn(uint32_t *code, vesk_intnat code_size, char *data,
                                     vesk_intnat data_size, char *section_table,
                                     vesk_intnat section_table_size, int pooling, char **argv);
VESK_API int vesk_startup_aux(int pooling);
VESK_API void vesk_shutdown(void);
/* The only way the runtime ends the process normally. */
VESK_API VESK_NORETURN void vesk_do_exit(int retcode);
VESK_API void vesk_init_domain(void);
VESK_API void vesk_parse_lorvrunparam(void);

/* Run-time parameters, set from LORVRUNPARAM before anything else starts. */
VESK_API extern vesk_uintnat vesk_init_policy;
VESK_API extern vesk_uintnat vesk_cleanup_on_exit;
VESK_API extern vesk_uintnat vesk_init_heap_wsz;
VESK_API extern vesk_uintnat vesk_use_huge_pages;
VESK_API extern vesk_uintnat vesk_init_heap_chunk_sz;
VESK_API extern vesk_uintnat vesk_init_max_stack_wsz;
VESK_API extern vesk_uintnat vesk_init_custom_major_ratio;
VESK_API extern vesk_uintnat vesk_init_custom_minor_ratio;
VESK_API extern vesk_uintnat vesk_init_custom_minor_max_bsz;
VESK_API extern vesk_uintnat vesk_init_percent_free;
VESK_API extern vesk_uintnat vesk_init_max_percent_free;
VESK_API extern vesk_uintnat vesk_parser_trace;
VESK_API extern vesk_uintnat vesk_init_minor_heap_wsz;
VESK_API extern vesk_uintnat vesk_trace_level;
VESK_API extern vesk_uintnat vesk_init_major_window;

/* The bytecode executable: sections, then an 8-byte entry per section, then
   the 16-byte trailer (section count and VESK_EXEC_MAGIC), all integers
   big-endian. */
#define VESK_TRAILER_SIZE 16

struct section_entry {
  char name[4];
  uint32_t length;
};

struct bytecode_trailer {
  uint32_t section_count;
  char magic[12];
  struct section_entry *sections;
};

enum {
  OPEN_NOT_FOUND = -1,
  OPEN_NOT_BYTECODE = -2,
  OPEN_BAD_MAGIC = -3,
  OPEN_NO_DESCRIPTORS = -4
};

VESK_API extern char *vesk_exe_name;
/* The main code, threaded in place, and its length in bytes. */
VESK_API extern uint32_t *vesk_start_code;
VESK_API extern vesk_intnat vesk_code_size;
/* The program's global data: a block of tag 0 whose first fields are the
   builtin exceptions. Null until the DATA section has been read. */
VESK_API extern value vesk_global_data;
VESK_API extern char *vesk_section_table;
VESK_API extern vesk_intnat vesk_section_table_size;

VESK_API int vesk_attempt_open(char **name, struct bytecode_trailer *trailer, int do_open_script);
VESK_API void vesk_read_section_descriptors(int fd, struct bytecode_trailer *trailer);
VESK_API int32_t vesk_seek_optional_section(int fd, struct bytecode_trailer *trailer, const char *name);
VESK_API int32_t vesk_seek_section(int fd, struct bytecode_trailer *trailer, const char *name);
VESK_API char *vesk_read_section_contents(int fd, struct bytecode_trailer *trailer, const char *name);
VESK_API char *vesk_executable_name(void);
VESK_API char *vesk_search_exe_in_path(const char *name);
VESK_API char *vesk_search_in_path(struct ext_table *path, const char *name);
VESK_API char *vesk_decompose_path(struct ext_table *tbl, const char *path);

/* Builtin primitives: two parallel tables in increasing byte order of the
   names, each ended by a null entry. */
typedef void (*vesk_primitive)(void);
VESK_API extern const vesk_primitive vesk_builtin_cprim[];
VESK_API extern const char *const vesk_names_of_builtin_cprim[];

#ifdef __cplusplus
}
#endif

#endif
