// System interface primitives: arguments, environment, files and
// directories, commands, processor time, the random seed and the platform's
// constants, and the conversion of failed system calls into Sys_error.
//
// A call that may block (open, close, stat, unlink, rename, chdir, mkdir,
// rmdir, system, reading a directory) runs inside a blocking section, on a
// copy of its string arguments in memory outside the heap: while the section
// runs another thread may collect and move the strings. A string still
// needed for the error message is a local root across the section.
//
// errno is saved right after the failing call and restored just before the
// message is built, since freeing the copies may change it.
//
// Signal handlers are installed without restarting, so a signal that
// arrives during such a call makes it fail with EINTR, which is reported as
// Sys_error "Interrupted system call" and not retried: a handler written in
// the language can thereby interrupt, say, an open of a FIFO that has no
// writer. Only the channel layer retries its reads and writes.
//
// A string holding a NUL byte cannot be passed to the system: such paths
// fail as ENOENT (with the path as prefix) before any call is made.
#include "prims/sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interp/signals.h"
#include "memory/primitives.h"
#include "vesk/alloc.h"
#include "vesk/fail.h"
#include "vesk/io.h"
#include "vesk/roots.h"
#include "vesk/startup.h"

namespace {

// The argument array, a generational global root once registered. Before
// vesk_sys_init it is the empty array.
value main_argv = VESK_UNIT;
bool main_argv_registered = false;

void register_main_argv()
{
  if (main_argv_registered) return;
  main_argv = VESK_ATOM(0);
  vesk_register_generational_global_root(&main_argv);
  main_argv_registered = true;
}

bool has_no_nul(value s) { return strlen(VESK_STRING_VAL(s)) == vesk_string_length(s); }

// A path the system cannot see as written fails as a missing file.
void check_path(value path)
{
  if (has_no_nul(path)) return;
  errno = ENOENT;
  vesk_sys_error(path);
}

// The bytes of s outside the heap, or null when memory ran out.
char *copy_out_of_heap_noexc(value s)
{
  mlsize_t len = vesk_string_length(s);
  char *copy = static_cast<char *>(vesk_stat_alloc_noexc(len + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, VESK_STRING_VAL(s), len);
  copy[len] = '\0';
  return copy;
}

char *copy_out_of_heap(value s)
{
  char *copy = copy_out_of_heap_noexc(s);
  if (copy == nullptr) vesk_raise_out_of_memory();
  return copy;
}

using path_call = int (*)(const char *path, int a, int b);

// Runs call on a copy of path inside a blocking section; a result of -1 is
// error(path). Returns the call's result.
int call_on_path(value path, path_call call, int a, int b)
{
  check_path(path);
  char *copy = copy_out_of_heap(path);
  local_root_frame roots;
  vesk_push_local_roots1(&roots, &path);
  vesk_enter_blocking_section();
  int result = call(copy, a, b);
  int saved_errno = errno;
  vesk_leave_blocking_section();
  vesk_pop_local_roots(&roots);
  vesk_stat_free(copy);
  if (result == -1) {
    errno = saved_errno;
    vesk_sys_error(path);
  }
  return result;
}

// Open flags, indexed by the language's open-flag constructors.
constexpr int32_t open_flag_bits[] = {
    O_RDONLY,            // read only
    O_WRONLY,            // write only
    O_WRONLY | O_APPEND, // append
    O_CREAT,             // create
    O_TRUNC,             // truncate
    O_EXCL,              // exclusive
    0,                   // binary
    0,                   // text
    O_NONBLOCK,          // non-blocking
};
constexpr vesk_intnat open_flag_count = vesk_intnat(sizeof open_flag_bits / sizeof open_flag_bits[0]);

// The flag list indexes a table: an element outside it is refused before
// the table is read.
int open_flags_of_list(value list)
{
  for (value l = list; VESK_IS_BLOCK(l); l = VESK_FIELD(l, 1)) {
    value flag = VESK_FIELD(l, 0);
    if (!VESK_IS_INT(flag) || VESK_INTVAL(flag) < 0 || VESK_INTVAL(flag) >= open_flag_count)
      vesk_invalid_argument("sys_open: unknown open flag");
  }
  return vesk_convert_flag_list(list, open_flag_bits);
}

// Makes room for one more entry without raising.
bool reserve_entry(struct ext_table *table)
{
  if (table->count < table->capacity) return true;
  int capacity = table->capacity > 0 ? table->capacity : 1;
  size_t bytes;
  if (__builtin_mul_overflow(capacity, 2, &capacity) || __builtin_mul_overflow(size_t(capacity), sizeof(void *), &bytes))
    return false;
  void **entries = static_cast<void **>(vesk_stat_resize_noexc(table->entries, bytes));
  if (entries == nullptr) return false;
  table->entries = entries;
  table->capacity = capacity;
  return true;
}

constexpr int directory_not_opened = -1;
constexpr int directory_no_memory = -2;

// What vesk_read_directory does, without raising, so that it may run inside
// a blocking section: 0, directory_not_opened (errno says why) or
// directory_no_memory (the names copied so far stay in the table).
int collect_directory_entries(const char *path, struct ext_table *table)
{
  DIR *dir = opendir(path);
  if (dir == nullptr) return directory_not_opened;
  int status = 0;
  for (struct dirent *entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    char *copy = reserve_entry(table) ? vesk_stat_strdup_noexc(name) : nullptr;
    if (copy == nullptr) {
      status = directory_no_memory;
      break;
    }
    vesk_ext_table_add(table, copy);  // room is reserved: cannot raise
  }
  closedir(dir);
  return status;
}

double rusage_seconds(int who)
{
  struct rusage usage;
  if (getrusage(who, &usage) != 0) return 0.0;
  return double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6 + double(usage.ru_stime.tv_sec) +
         double(usage.ru_stime.tv_usec) / 1e6;
}

value lookup_environment(value name, char *(*lookup)(const char *))
{
  if (!has_no_nul(name)) vesk_raise_not_found();
  const char *found = lookup(VESK_STRING_VAL(name));
  if (found == nullptr) vesk_raise_not_found();
  return vesk_copy_string(found);
}

// Exit status of system(3): the code of a normal exit, else 255.
vesk_intnat command_status(int status) { return (status & 0x7F) == 0 ? (status >> 8) & 0xFF : 255; }

}  // namespace

extern "C" {

VESK_INTERNAL void vesk_sys_error(value arg)
{
  // The text may live in a buffer the next strerror overwrites.
  char text[256];
  strncpy(text, strerror(errno), sizeof text - 1);
  text[sizeof text - 1] = '\0';
  if (arg == VESK_INT(0)) vesk_raise_sys_error(vesk_copy_string(text));
  mlsize_t arg_len = vesk_string_length(arg);
  mlsize_t text_len = strlen(text);
  local_root_frame roots;
  vesk_push_local_roots1(&roots, &arg);
  value msg = vesk_alloc_string(arg_len + 2 + text_len);
  vesk_pop_local_roots(&roots);
  char *out = VESK_STRING_VAL(msg);
  memcpy(out, VESK_STRING_VAL(arg), arg_len);
  memcpy(out + arg_len, ": ", 2);
  memcpy(out + arg_len + 2, text, text_len);
  vesk_raise_sys_error(msg);
}

VESK_INTERNAL void vesk_sys_io_error(value arg)
{
  if (errno == EAGAIN) vesk_raise_sys_blocked_io();
  vesk_sys_error(arg);
}

VESK_INTERNAL void vesk_sys_init(char *exe_name, char **argv)
{
  vesk_exe_name = exe_name;
  value args = vesk_copy_string_array(argv);
  register_main_argv();
  vesk_modify_generational_global_root(&main_argv, args);
}

VESK_INTERNAL int vesk_read_directory(const char *path, struct ext_table *table)
{
  int status = collect_directory_entries(path, table);
  if (status == directory_no_memory) vesk_raise_out_of_memory();
  return status;
}

VESK_INTERNAL int vesk_num_rows_fd(int fd)
{
  struct winsize size;
  if (ioctl(fd, TIOCGWINSZ, &size) == -1) return -1;
  return size.ws_row;
}

VESK_INTERNAL double vesk_sys_time_unboxed(value unit)
{
  (void)unit;
  return rusage_seconds(RUSAGE_SELF);
}

VESK_INTERNAL double vesk_sys_time_include_children_unboxed(value include_children)
{
  double seconds = rusage_seconds(RUSAGE_SELF);
  if (VESK_INTVAL(include_children) != 0) seconds += rusage_seconds(RUSAGE_CHILDREN);
  return seconds;
}

}  // extern "C"

// Files and directories.

VESK_PRIM value vesk_sys_open(value path, value flags, value perm)
{
  int open_flags = open_flags_of_list(flags) | O_CLOEXEC;
  path_call do_open = [](const char *p, int f, int mode) { return open(p, f, mode); };
  return VESK_INT(call_on_path(path, do_open, open_flags, int(VESK_INTVAL(perm))));
}

VESK_PRIM value vesk_sys_close(value fd)
{
  vesk_enter_blocking_section();
  close(int(VESK_INTVAL(fd)));
  vesk_leave_blocking_section();
  return VESK_UNIT;
}

VESK_PRIM value vesk_sys_file_exists(value path)
{
  if (!has_no_nul(path)) return VESK_FALSE;
  char *copy = copy_out_of_heap(path);
  struct stat st;
  vesk_enter_blocking_section();
  int result = stat(copy, &st);
  vesk_leave_blocking_section();
  vesk_stat_free(copy);
  return VESK_BOOL(result == 0);
}

VESK_PRIM value vesk_sys_is_directory(value path)
{
  check_path(path);
  char *copy = copy_out_of_heap(path);
  local_root_frame roots;
  vesk_push_local_roots1(&roots, &path);
  struct stat st;
  vesk_enter_blocking_section();
  int result = stat(copy, &st);
  int saved_errno = errno;
  vesk_leave_blocking_section();
  vesk_pop_local_roots(&roots);
  vesk_stat_free(copy);
  if (result == -1) {
    errno = saved_errno;
    vesk_sys_error(path);
  }
  return VESK_BOOL(S_ISDIR(st.st_mode));
}

VESK_PRIM value vesk_sys_remove(value path)
{
  call_on_path(path, [](const char *p, int, int) { return unlink(p); }, 0, 0);
  return VESK_UNIT;
}

VESK_PRIM value vesk_sys_rename(value old_path, value new_path)
{
  check_path(old_path);
  check_path(new_path);
  char *old_copy = copy_out_of_heap(old_path);
  char *new_copy = copy_out_of_heap_noexc(new_path);
  if (new_copy == nullptr) {
    vesk_stat_free(old_copy);
    vesk_raise_out_of_memory();
  }
  vesk_enter_blocking_section();
  int result = rename(old_copy, new_copy);
  int saved_errno = errno;
  vesk_leave_blocking_section();
  vesk_stat_free(old_copy);
  vesk_stat_free(new_copy);
  if (result == -1) {
    errno = saved_errno;
    vesk_sys_error(VESK_INT(0));
  }
  return VESK_UNIT;
}

VESK_PRIM value vesk_sys_chdir(value path)
{
  call_on_path(path, [](const char *p, int, int) { return chdir(p); }, 0, 0);
  return VESK_UNIT;
}

VESK_PRIM value vesk_sys_mkdir(value path, value perm)
{
  path_call do_mkdir = [](const char *p, int mode, int) { return mkdir(p, mode_t(mode)); };
  call_on_path(path, do_mkdir, int(VESK_INTVAL(perm)), 0);
  return VESK_UNIT;
}

VESK_PRIM value vesk_sys_rmdir(value path)
{
  call_on_path(path, [](const char *p, int, int) { return rmdir(p); }, 0, 0);
  return VESK_UNIT;
}

VESK_PRIM value vesk_sys_getcwd(value unit)
{
  (void)unit;
  char dir[4096];
  if (getcwd(dir, sizeof dir) == nullptr) vesk_sys_error(VESK_INT(0));
  return vesk_copy_string(dir);
}

VESK_PRIM value vesk_sys_read_directory(value path)
{
  check_path(path);
  struct ext_table names;
  vesk_ext_table_init(&names, 50);
  char *copy = copy_out_of_heap_noexc(path);
  if (copy == nullptr) {
    vesk_ext_table_free(&names, 1);
    vesk_raise_out_of_memory();
  }
  local_root_frame roots;
  vesk_push_local_roots1(&roots, &path);
  vesk_enter_blocking_section();
  int status = collect_directory_entries(copy, &names);
  int saved_errno = errno;
  vesk_leave_blocking_section();
  vesk_pop_local_roots(&roots);
  vesk_stat_free(copy);
  // The array is built from the null-terminated entries.
  if (status != 0 || !reserve_entry(&names)) {
    vesk_ext_table_free(&names, 1);
    if (status == directory_not_opened) {
      errno = saved_errno;
      vesk_sys_error(path);
    }
    vesk_raise_out_of_memory();
  }
  vesk_ext_table_add(&names, nullptr);
  value result = vesk_alloc_array(vesk_copy_string, reinterpret_cast<const char *const *>(names.entries));
  vesk_ext_table_free(&names, 1);
  return result;
}

// Environment and commands.

VESK_PRIM value vesk_sys_getenv(value name) { return lookup_environment(name, vesk_secure_getenv); }

VESK_PRIM value vesk_sys_unsafe_getenv(value name) { return lookup_environment(name, getenv); }

VESK_PRIM value vesk_sys_system_command(value cmd)
{
  if (!has_no_nul(cmd)) {
    errno = EINVAL;
    vesk_sys_error(cmd);
  }
  char *copy = copy_out_of_heap(cmd);
  local_root_frame roots;
  vesk_push_local_roots1(&roots, &cmd);
  vesk_enter_blocking_section();
  int status = system(copy);
  int saved_errno = errno;
  vesk_leave_blocking_section();
  vesk_pop_local_roots(&roots);
  vesk_stat_free(copy);
  if (status == -1) {
    errno = saved_errno;
    vesk_sys_error(cmd);
  }
  return VESK_INT(command_status(status));
}

// Program arguments.

VESK_PRIM value vesk_sys_argv(value unit)
{
  (void)unit;
  register_main_argv();
  return main_argv;
}

VESK_PRIM value vesk_sys_get_argv(value unit)
{
  (void)unit;
  register_main_argv();
  value name = vesk_copy_string(vesk_exe_name != nullptr ? vesk_exe_name : "");
  local_root_frame roots;
  vesk_push_local_roots1(&roots, &name);
  value pair = vesk_alloc_small(2, 0);
  vesk_pop_local_roots(&roots);
  VESK_FIELD(pair, 0) = name;
  VESK_FIELD(pair, 1) = main_argv;
  return pair;
}

VESK_PRIM value vesk_sys_modify_argv(value new_argv)
{
  register_main_argv();
  vesk_modify_generational_global_root(&main_argv, new_argv);
  return VESK_UNIT;
}

// Time and randomness.

VESK_PRIM value vesk_sys_time(value unit) { return vesk_copy_double(vesk_sys_time_unboxed(unit)); }

VESK_PRIM value vesk_sys_time_include_children(value include_children)
{
  return vesk_copy_double(vesk_sys_time_include_children_unboxed(include_children));
}

// Raw material for the language's generator, which does the mixing: the
// bytes read from /dev/urandom, last byte first, and when fewer than 12
// came, the time and the process ids.
VESK_PRIM value vesk_sys_random_seed(value unit)
{
  (void)unit;
  constexpr int wanted_bytes = 12;
  unsigned char bytes[wanted_bytes];
  int nread = 0;
  // Not inherited by a command another thread starts meanwhile.
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd != -1) {
    ssize_t r = read(fd, bytes, sizeof bytes);
    if (r > 0) nread = int(r);
    close(fd);
  }
  value seed_ints[wanted_bytes + 4];
  int n = 0;
  for (int i = nread - 1; i >= 0; i--) seed_ints[n++] = VESK_INT(bytes[i]);
  if (nread < wanted_bytes) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    seed_ints[n++] = VESK_INT(now.tv_usec);
    seed_ints[n++] = VESK_INT(now.tv_sec);
    seed_ints[n++] = VESK_INT(getpid());
    seed_ints[n++] = VESK_INT(getppid());
  }
  value seed = vesk_alloc_small(mlsize_t(n), 0);
  for (int i = 0; i < n; i++) VESK_FIELD(seed, i) = seed_ints[i];
  return seed;
}

// Terminal.

VESK_PRIM value vesk_sys_isatty(value chan) { return VESK_BOOL(isatty(VESK_CHANNEL_VAL(chan)->fd)); }

VESK_PRIM value vesk_terminfo_rows(value chan) { return VESK_INT(vesk_num_rows_fd(VESK_CHANNEL_VAL(chan)->fd)); }

// Platform constants.

VESK_PRIM value vesk_sys_const_big_endian(value) { return VESK_FALSE; }
VESK_PRIM value vesk_sys_const_word_size(value) { return VESK_INT(8 * sizeof(value)); }
VESK_PRIM value vesk_sys_const_int_size(value) { return VESK_INT(8 * sizeof(value) - 1); }
VESK_PRIM value vesk_sys_const_max_wosize(value) { return VESK_INT(MAX_WOSIZE); }
VESK_PRIM value vesk_sys_const_ostype_unix(value) { return VESK_TRUE; }
VESK_PRIM value vesk_sys_const_ostype_win32(value) { return VESK_FALSE; }
VESK_PRIM value vesk_sys_const_ostype_cygwin(value) { return VESK_FALSE; }
// The second constructor of the language's backend type: bytecode.
VESK_PRIM value vesk_sys_const_backend_type(value) { return VESK_INT(1); }
VESK_PRIM value vesk_sys_const_naked_pointers_checked(value) { return VESK_FALSE; }

VESK_PRIM value vesk_sys_get_config(value unit)
{
  (void)unit;
  value os_type = vesk_copy_string("Unix");
  local_root_frame roots;
  vesk_push_local_roots1(&roots, &os_type);
  value config = vesk_alloc_small(3, 0);
  vesk_pop_local_roots(&roots);
  VESK_FIELD(config, 0) = os_type;
  VESK_FIELD(config, 1) = VESK_INT(8 * sizeof(value));
  VESK_FIELD(config, 2) = VESK_FALSE;
  return config;
}

// This runtime records the event trace: it is the instrumented variant.
VESK_PRIM value vesk_runtime_variant(value unit)
{
  (void)unit;
  return vesk_copy_string("i");
}
