// Start-up and program loading: what other subsystems may call.
#ifndef VESK_STARTUP_STARTUP_H
#define VESK_STARTUP_STARTUP_H

#include <locale.h>
#include <stddef.h>

#include "memory/memory.h"
#include "memory/primitives.h"
#include "vesk/startup.h"

extern "C" {

// Directories searched for shared libraries of primitives (entries point
// into buffers owned elsewhere: never free them through the table).
VESK_INTERNAL extern struct ext_table vesk_shared_libs_path;

// The file debug information is read from, when VESK_DEBUG_FILE names one.
VESK_INTERNAL extern char *vesk_cds_file;

// The number-formatting locale ("C" conventions for numbers only).
VESK_INTERNAL extern locale_t vesk_locale;
VESK_INTERNAL void vesk_init_locale(void);
VESK_INTERNAL void vesk_free_locale(void);

// The start-up steps from an executable's checked section table up to its
// first instruction, which is not run: the code loaded and threaded, its
// debug information, the primitive table, the global data. The collector
// and the interpreter are running. The fuzz target of whole executables
// calls this alone, once per input.
VESK_INTERNAL void vesk_load_executable(int fd, struct bytecode_trailer *trailer);

// The library directory: LORVLIB, else VESKLIB, else the built-in one.
VESK_INTERNAL const char *vesk_get_stdlib_location(void);
// Appends the lines of the loader configuration file to vesk_shared_libs_path;
// returns the buffer they point into, or null when there is no such file.
VESK_INTERNAL char *vesk_parse_ld_conf(void);
// Appends the installed directory of libraries of primitives (the install
// prefix's lib/lorv, fixed at build time) to vesk_shared_libs_path.
VESK_INTERNAL void vesk_add_installed_lib_dir(void);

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
// Opens libm, once, where the executable binds it on first use (lorvrun:
// launcher/libm.cpp); absent elsewhere. Called before a library of
// primitives is opened, so that it finds libm's functions as it would if the
// executable named libm.
VESK_INTERNAL __attribute__((weak)) void vesk_load_libm(void);

}  // extern "C"

namespace vesk {

// Launcher state shared with the executable reader: the -m flag, and the
// magic of the last trailer read, for the wrong-magic message.
extern bool launcher_show_magic;
extern char launcher_magic[13];

// Sets the backtrace level as the b parameter and the -b option do.
void record_backtraces(vesk_intnat level);

// Results of seek_section_inside_file besides a length.
constexpr int32_t SECTION_ABSENT = -1;
constexpr int32_t SECTION_OUTSIDE_FILE = -2;
// Positions fd at the start of the last section called name (4 characters
// compared) and returns its length; SECTION_ABSENT when there is none, and
// SECTION_OUTSIDE_FILE when it does not lie wholly inside the file.
int32_t seek_section_inside_file(int fd, bytecode_trailer *trailer, const char *name);

// The text of a PRIM, DLLS or DLPT section: names, each followed by a zero
// byte, ending at an empty name or after len bytes. text[len] is a zero byte,
// so a last name cut short by the end is still terminated. A null text is
// an absent section.
struct name_list {
  const char *text;
  size_t len;
};
// Reads the whole section called name (fatal "error reading section %s" when
// it does not lie inside the file); a null text when there is none.
name_list read_name_list(int fd, bytecode_trailer *trailer, const char *name);
// vesk_build_primitive_table over lists whose walks stop at their length.
void build_primitive_table(name_list lib_path, name_list libs, name_list req_prims);
// Makes every primitive number below count safe to call. A number the PRIM
// section did not give stays outside the table's count, so that
// vesk_dynlink_add_primitive still hands it out next, but calling it before
// that is a fatal error instead of a jump through whatever the storage held.
void reserve_primitive_numbers(uint64_t count);

}  // namespace vesk

#endif
