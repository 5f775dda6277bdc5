// The search path for shared libraries of primitives and its configuration file.
#include <dlfcn.h>
#include <sys/auxv.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "interp/signals.h"
#include "vesk/alloc.h"
#include "vesk/fail.h"
#include "startup/startup.h"

namespace {

// A loader configuration file is trusted when only its owner may write it
// and that owner is root or the user running the program.
bool is_trusted_config(const struct stat &st)
{
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return st.st_uid == 0 || st.st_uid == getuid() || st.st_uid == geteuid();
}

}  // namespace

extern "C" {

VESK_INTERNAL struct ext_table vesk_shared_libs_path = {0, 0, nullptr};
VESK_INTERNAL struct ext_table vesk_prim_table = {0, 0, nullptr};

VESK_INTERNAL const char *vesk_get_stdlib_location(void)
{
  // The directory decides which libraries get loaded, so a privileged
  // process ignores the environment here too.
  const char *dir = vesk_secure_getenv("LORVLIB");
  if (dir == nullptr) dir = vesk_secure_getenv("VESKLIB");
  if (dir == nullptr) dir = VESK_STDLIB_DIR;
  return dir;
}

VESK_INTERNAL char *vesk_parse_ld_conf(void)
{
  char *name = vesk_stat_strconcat(2, vesk_get_stdlib_location(), "/ld.conf");
  struct stat st;
  if (stat(name, &st) == -1) {
    vesk_stat_free(name);
    return nullptr;
  }
  // The file decides which libraries every program loads: one that others
  // may rewrite is not trusted.
  if (!is_trusted_config(st)) {
    if (vesk_runtime_warnings_active())
      fprintf(stderr, "[lorv] ignoring the loader configuration file %s: others may write it\n", name);
    vesk_stat_free(name);
    return nullptr;
  }
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd == -1) vesk_fatal_error("cannot read loader config file %s", name);
  size_t size = size_t(st.st_size);
  auto *text = static_cast<char *>(vesk_stat_alloc(size + 1));
  // The file may shrink between stat and read: the text ends where reading did.
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, text + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) vesk_fatal_error("error while reading loader config file %s", name);
    if (n == 0) break;
    got += size_t(n);
  }
  text[got] = '\0';
  close(fd);
  vesk_stat_free(name);
  // Lines are taken verbatim; an empty line stands for the current directory,
  // and a last line without a line feed counts only if it is not empty.
  char *line = text;
  for (char *p = text; *p != '\0'; p++) {
    if (*p != '\n') continue;
    *p = '\0';
    vesk_ext_table_add(&vesk_shared_libs_path, line);
    line = p + 1;
  }
  if (*line != '\0') vesk_ext_table_add(&vesk_shared_libs_path, line);
  return text;
}

VESK_INTERNAL void vesk_add_installed_lib_dir(void)
{
  // The directory the installation puts libraries of primitives in, fixed
  // when the runtime was configured: searched last, after everything a user
  // or the executable can choose. An absolute path, so a privileged process
  // keeps it too.
  static char installed_dir[] = VESK_INSTALLED_LIB_DIR;
  vesk_ext_table_add(&vesk_shared_libs_path, installed_dir);
}

}  // extern "C"

namespace {

// Handles of the libraries opened at start-up, in order of opening.
struct ext_table shared_libs = {0, 0, nullptr};

void *open_library(const char *path)
{
  if (vesk_load_libm != nullptr) vesk_load_libm();
  vesk_enter_blocking_section();
  void *handle = vesk_dlopen(path, 1, 1);
  vesk_leave_blocking_section();
  return handle;
}

// Calls f on each name of the list in order. Every step stays inside the
// list's length: the walk never reads past the section it came from.
template <class F> void for_each_name(vesk::name_list list, F f)
{
  if (list.text == nullptr) return;
  size_t at = 0;
  while (at < list.len && list.text[at] != '\0') {
    const char *name = list.text + at;
    f(name);
    at += strnlen(name, list.len - at) + 1;
  }
}

// The list a caller of vesk_build_primitive_table hands over: it ends at its
// first empty name.
vesk::name_list terminated_list(const char *text)
{
  if (text == nullptr) return {nullptr, 0};
  size_t len = 0;
  while (text[len] != '\0') len += strlen(text + len) + 1;
  return {text, len};
}

// Opens every library named in libs (names without directory and ".so").
void open_shared_libs(vesk::name_list libs)
{
  vesk_ext_table_init(&shared_libs, 8);
  for_each_name(libs, [](const char *name) {
    char *file = vesk_stat_strconcat(2, name, ".so");
    char *path = vesk_search_dll_in_path(&vesk_shared_libs_path, file);
    vesk_stat_free(file);
    vesk_gc_message(VESK_GC_MSG_STARTUP_SEARCH, "Loading shared library %s\n", path);
    // Found through an empty or relative entry: whoever can write where the
    // program was started chooses the code.
    if (strchr(path, '/') != nullptr && path[0] != '/' && vesk_runtime_warnings_active())
      fprintf(stderr, "[lorv] shared library %s is loaded from a path relative to the current directory\n", path);
    void *handle = open_library(path);
    vesk_stat_free(path);
    if (handle == nullptr) vesk_fatal_error("cannot load shared library %s\nReason: %s", name, vesk_dlerror());
    vesk_ext_table_add(&shared_libs, handle);
  });
}

// Removes the entries from index first on that are not absolute directories.
void drop_relative_entries(struct ext_table *path, int first)
{
  int kept = first;
  for (int i = first; i < path->count; i++) {
    const char *dir = static_cast<const char *>(path->entries[i]);
    if (dir[0] == '/') path->entries[kept++] = path->entries[i];
  }
  path->count = kept;
}

int count_builtin_primitives()
{
  int count = 0;
  while (vesk_names_of_builtin_cprim[count] != nullptr) count++;
  return count;
}

// The builtin names are in increasing byte order (the build sorts them), so
// a name is found by bisection: every program names dozens of primitives
// among hundreds at start-up.
vesk_primitive lookup_builtin_primitive(const char *name, int builtin_count)
{
  int low = 0, high = builtin_count;
  while (low < high) {
    int mid = low + (high - low) / 2;
    int order = strcmp(name, vesk_names_of_builtin_cprim[mid]);
    if (order == 0) return vesk_builtin_cprim[mid];
    if (order < 0)
      high = mid;
    else
      low = mid + 1;
  }
  return nullptr;
}

vesk_primitive lookup_primitive(const char *name, int builtin_count)
{
  vesk_primitive builtin = lookup_builtin_primitive(name, builtin_count);
  if (builtin != nullptr) return builtin;
  for (int i = 0; i < shared_libs.count; i++) {
    void *sym = vesk_dlsym(shared_libs.entries[i], name);
    if (sym != nullptr) return reinterpret_cast<vesk_primitive>(sym);
  }
  return nullptr;
}

// The entry of a primitive number that the code names and the table does
// not hold. It takes no arguments: whatever the caller passes is left to it.
[[noreturn]] void missing_primitive() { vesk_fatal_error("a C primitive outside the primitive table was called"); }

value abstract_handle(void *handle)
{
  value v = vesk_alloc_small(1, TAG_ABSTRACT);
  VESK_FIELD(v, 0) = value(reinterpret_cast<uintptr_t>(handle));
  return v;
}

void *handle_of(value v) { return reinterpret_cast<void *>(uintptr_t(VESK_FIELD(v, 0))); }

}  // namespace

extern "C" {

VESK_INTERNAL void *vesk_dlopen(const char *libname, int for_execution, int global)
{
  // Loading to run and loading to check the names open a library the same way here.
  (void)for_execution;
  return dlopen(libname, RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
}

VESK_INTERNAL void vesk_dlclose(void *handle) { dlclose(handle); }
VESK_INTERNAL void *vesk_dlsym(void *handle, const char *name) { return dlsym(handle, name); }
VESK_INTERNAL void *vesk_globalsym(const char *name) { return dlsym(RTLD_DEFAULT, name); }
VESK_INTERNAL const char *vesk_dlerror(void)
{
  const char *msg = dlerror();
  return msg != nullptr ? msg : "unknown error";
}

VESK_INTERNAL char *vesk_search_dll_in_path(struct ext_table *path, const char *name)
{
  return vesk_search_in_path(path, name);
}

VESK_INTERNAL void vesk_build_primitive_table(const char *lib_path, const char *libs, const char *req_prims)
{
  vesk::build_primitive_table(terminated_list(lib_path), terminated_list(libs), terminated_list(req_prims));
}

VESK_INTERNAL void vesk_build_primitive_table_builtin(void)
{
  vesk_ext_table_init(&vesk_prim_table, 0x180);
  for (int i = 0; vesk_builtin_cprim[i] != nullptr; i++)
    vesk_ext_table_add(&vesk_prim_table, reinterpret_cast<void *>(vesk_builtin_cprim[i]));
}

VESK_INTERNAL void vesk_free_shared_libs(void)
{
  while (shared_libs.count > 0) vesk_dlclose(shared_libs.entries[--shared_libs.count]);
  vesk_ext_table_free(&shared_libs, 0);
}

}  // extern "C"

namespace vesk {

void build_primitive_table(name_list lib_path, name_list libs, name_list req_prims)
{
  // A privileged process, like the dynamic loader, takes only absolute
  // directories from the executable and the configuration file: an empty or
  // relative entry would search wherever the process was started.
  bool privileged = getauxval(AT_SECURE) != 0;
  // Search order: -I directories, VESK_LD_LIBRARY_PATH, the DLPT section,
  // ld.conf, the installed library directory.
  char *env_path = vesk_decompose_path(&vesk_shared_libs_path, vesk_secure_getenv("VESK_LD_LIBRARY_PATH"));
  for_each_name(lib_path, [privileged](const char *dir) {
    if (!privileged || dir[0] == '/') vesk_ext_table_add(&vesk_shared_libs_path, const_cast<char *>(dir));
  });
  int conf_first = vesk_shared_libs_path.count;
  char *conf_text = vesk_parse_ld_conf();
  if (privileged) drop_relative_entries(&vesk_shared_libs_path, conf_first);
  vesk_add_installed_lib_dir();
  open_shared_libs(libs);
  vesk_ext_table_init(&vesk_prim_table, 0x180);
  int builtin_count = count_builtin_primitives();
  for_each_name(req_prims, [builtin_count](const char *name) {
    vesk_primitive prim = lookup_primitive(name, builtin_count);
    if (prim == nullptr) vesk_fatal_error("unknown C primitive `%s'", name);
    vesk_ext_table_add(&vesk_prim_table, reinterpret_cast<void *>(prim));
  });
  vesk_stat_free(env_path);
  vesk_stat_free(conf_text);
  // The entries point into buffers owned elsewhere: the table never frees them.
  vesk_ext_table_free(&vesk_shared_libs_path, 0);
}

void reserve_primitive_numbers(uint64_t count)
{
  struct ext_table *tbl = &vesk_prim_table;
  if (count <= uint64_t(tbl->count)) return;
  if (count > uint64_t(tbl->capacity)) {
    size_t bytes;
    if (count > uint64_t(INT32_MAX) || mul_overflows(size_t(count), sizeof(void *), &bytes))
      vesk_fatal_error("out of memory");
    void **entries = static_cast<void **>(vesk_stat_resize_noexc(tbl->entries, bytes));
    if (entries == nullptr) vesk_fatal_error("out of memory");
    tbl->entries = entries;
    tbl->capacity = int(count);
  }
  for (int i = tbl->count; i < tbl->capacity; i++) tbl->entries[i] = reinterpret_cast<void *>(&missing_primitive);
}

}  // namespace vesk

VESK_PRIM value vesk_dynlink_open_lib(value mode, value filename)
{
  // Every library is bound at once and made visible to later ones, whatever
  // the mode asks: a missing symbol then shows at opening, not at first call.
  (void)mode;
  vesk_gc_message(VESK_GC_MSG_STARTUP_SEARCH, "Opening shared library %s\n", VESK_STRING_VAL(filename));
  char *path = vesk_stat_strdup(VESK_STRING_VAL(filename));
  void *handle = open_library(path);
  vesk_stat_free(path);
  if (handle == nullptr) vesk_failwith(vesk_dlerror());
  return abstract_handle(handle);
}

VESK_PRIM value vesk_dynlink_close_lib(value handle)
{
  vesk_dlclose(handle_of(handle));
  return VESK_UNIT;
}

VESK_PRIM value vesk_dynlink_lookup_symbol(value handle, value symbol)
{
  void *sym = vesk_dlsym(handle_of(handle), VESK_STRING_VAL(symbol));
  if (sym == nullptr) return VESK_UNIT;
  return abstract_handle(sym);
}

VESK_PRIM value vesk_dynlink_add_primitive(value symbol)
{
  return VESK_INT(vesk_ext_table_add(&vesk_prim_table, handle_of(symbol)));
}

VESK_PRIM value vesk_dynlink_get_current_libs(value unit)
{
  (void)unit;
  value result = vesk_alloc_tuple(mlsize_t(shared_libs.count));
  value handle = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots2(&roots, &result, &handle);
  for (int i = 0; i < shared_libs.count; i++) {
    handle = abstract_handle(shared_libs.entries[i]);
    vesk_modify(&VESK_FIELD(result, i), handle);
  }
  vesk_pop_local_roots(&roots);
  return result;
}
