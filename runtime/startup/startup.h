// Start-up and program loading: what other subsystems may call.
#ifndef VESK_STARTUP_STARTUP_H
#define VESK_STARTUP_STARTUP_H

#include <locale.h>

#include "vesk/startup.h"

// A builtin primitive's definition: one line, "VESK_PRIM value vesk_<name>(<parameters>)".
// The build collects these lines into the primitive tables.
#define VESK_PRIM extern "C" VESK_API

extern "C" {

// The hidden name of vesk_global_data, for the interpreter (VESK_LOCAL_ALIAS).
VESK_INTERNAL extern value vesk_global_data_local;

// The primitive table: entry i is the function of primitive number i.
VESK_INTERNAL extern struct ext_table vesk_prim_table;

// Directories searched for shared libraries of primitives (entries point
// into buffers owned elsewhere: never free them through the table).
VESK_INTERNAL extern struct ext_table vesk_shared_libs_path;

// The file debug information is read from, when VESK_DEBUG_FILE names one.
VESK_INTERNAL extern char *vesk_cds_file;

// The number-formatting locale ("C" conventions for numbers only).
VESK_INTERNAL extern locale_t vesk_locale;
VESK_INTERNAL void vesk_init_locale(void);
VESK_INTERNAL void vesk_free_locale(void);

// The library directory: LORVLIB, else VESKLIB, else the built-in one.
VESK_INTERNAL const char *vesk_get_stdlib_location(void);
// Appends the lines of the loader configuration file to vesk_shared_libs_path;
// returns the buffer they point into, or null when there is no such file.
VESK_INTERNAL char *vesk_parse_ld_conf(void);

// Fills the primitive table from the PRIM names (each followed by a zero
// byte), builtin primitives first, then the libraries of DLLS found along the
// search path extended with DLPT. lib_path and libs may be null.
VESK_INTERNAL void vesk_build_primitive_table(const char *lib_path, const char *libs, const char *req_prims);
VESK_INTERNAL void vesk_build_primitive_table_builtin(void);
VESK_INTERNAL void vesk_free_shared_libs(void);
VESK_INTERNAL char *vesk_search_dll_in_path(struct ext_table *path, const char *name);
VESK_INTERNAL void *vesk_dlopen(const char *libname, int for_execution, int global);
VESK_INTERNAL void vesk_dlclose(void *handle);
VESK_INTERNAL void *vesk_dlsym(void *handle, const char *name);
VESK_INTERNAL void *vesk_globalsym(const char *name);
VESK_INTERNAL const char *vesk_dlerror(void);

}  // extern "C"

namespace vesk {

// Launcher state shared with the executable reader: the -m flag, and the
// magic of the last trailer read, for the wrong-magic message.
extern bool launcher_show_magic;
extern char launcher_magic[13];

// Sets the backtrace level as the b parameter and the -b option do.
void record_backtraces(vesk_intnat level);

}  // namespace vesk

#endif
