// Start-up of the launcher and of executables that carry their own code,
// the launcher's options and reports, exit and shutdown.
//
// The start-up order is a contract between the subsystems: each step may
// only use what the steps before it set up.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "diag/debugger.h"
#include "diag/debuginfo.h"
#include "diag/eventlog.h"
#include "gc/compact.h"
#include "gc/gc_ctrl.h"
#include "gc/major_heap.h"
#include "gc/verify.h"
#include "gc/major_gc.h"
#include "gc/minor_gc.h"
#include "prims/sys.h"
#include "vesk/afl.h"
#include "vesk/fail.h"
#include "vesk/intext.h"
#include "vesk/io.h"
#include "interp/interp.h"
#include "interp/stack.h"
#include "startup/code.h"
#include "startup/memtrack.h"
#include "startup/named_values.h"
#include "vesk/callback.h"
#include "vesk/alloc.h"
#include "vesk/roots.h"
#include "memory/memory.h"
#include "vesk/custom.h"
#include "startup/startup.h"

namespace vesk {
int attempt_open_self(char **name, bytecode_trailer *trailer);
}

extern "C" {
VESK_INTERNAL locale_t vesk_locale = nullptr;
VESK_INTERNAL char *vesk_cds_file = nullptr;
}

namespace {

bool show_config = false;
// Successful start-ups not yet matched by a shutdown.
int startup_depth = 0;
// Set once a shutdown has completed: no start-up may follow it.
bool runtime_shut_down = false;

[[noreturn]] VESK_PRINTF_LIKE(1, 2) void launcher_error(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  exit(127);
}

const char usage_text[] =
    "Usage: lorvrun [<options>] [--] <executable> [<command-line>]\n"
    "Options are:\n"
    "  -b  Set runtime parameter b (detailed exception backtraces)\n"
    "  -config  Print configuration values and exit\n"
    "  -I <dir>  Add <dir> to the list of DLL search directories\n"
    "  -m  Print the magic number of <executable> and exit\n"
    "  -M  Print the magic number expected by this runtime and exit\n"
    "  -p  Print the names of the primitives known to this runtime\n"
    "  -t  Trace the execution of the bytecode interpreter (specify multiple\n"
    "      times to increase verbosity)\n"
    "  -v  Set runtime parameter v=61 (GC event information)\n"
    "  -version  Print version string and exit\n"
    "  -vnum  Print short version number and exit\n"
    "  -help  Display this list of options\n"
    "  --help  Display this list of options\n";

[[noreturn]] void print_config_and_exit()
{
  printf("version: %s\n", VESK_VERSION);
  printf("standard_library_default: %s\n", VESK_STDLIB_DIR);
  printf("standard_library: %s\n", vesk_get_stdlib_location());
  printf("int_size: %d\n", 31);
  printf("word_size: %d\n", 32);
  printf("os_type: %s\n", "Unix");
  printf("host: %s\n", VESK_HOST);
  printf("flat_float_array: %s\n", "true");
  printf("supports_afl: %s\n", "true");
  printf("windows_unicode: %s\n", "false");
  printf("supports_shared_libraries: %s\n", "true");
  printf("no_naked_pointers: %s\n", "false");
  printf("profinfo: %s\nprofinfo_width: %d\n", "false", 0);
  printf("exec_magic_number: %s\n", VESK_EXEC_MAGIC);
  printf("shared_libs_path:\n");
  char *conf_text = vesk_parse_ld_conf();
  vesk_add_installed_lib_dir();
  for (int i = 0; i < vesk_shared_libs_path.count; i++) {
    const char *dir = static_cast<const char *>(vesk_shared_libs_path.entries[i]);
    printf("  %s\n", dir[0] == '\0' ? "." : dir);
  }
  vesk_ext_table_free(&vesk_shared_libs_path, 0);
  vesk_stat_free(conf_text);
  exit(0);
}

// Acts on the launcher's options in order; returns the index of the first
// argument that is not an option.
int parse_command_line(char **argv)
{
  int i = 1;
  for (; argv[i] != nullptr && argv[i][0] == '-'; i++) {
    const char *arg = argv[i];
    char letter = strlen(arg) == 2 ? arg[1] : '\0';
    if (letter == '-') return i + 1;
    if (letter == 'b') {
      vesk::record_backtraces(1);
    } else if (letter == 'I') {
      if (argv[i + 1] == nullptr) launcher_error("option '-I' needs an argument.");
      vesk_ext_table_add(&vesk_shared_libs_path, argv[++i]);
    } else if (letter == 'm') {
      vesk::launcher_show_magic = true;
    } else if (letter == 'M') {
      printf("%s\n", VESK_EXEC_MAGIC);
      exit(0);
    } else if (letter == 'p') {
      for (int j = 0; vesk_names_of_builtin_cprim[j] != nullptr; j++) printf("%s\n", vesk_names_of_builtin_cprim[j]);
      exit(0);
    } else if (letter == 't') {
      vesk_trace_level += 1;
    } else if (letter == 'v') {
      vesk_verb_gc = VESK_GC_MSG_MAJOR_CYCLE | VESK_GC_MSG_HEAP_GROWTH | VESK_GC_MSG_STACK_SIZES |
                     VESK_GC_MSG_COMPACTION | VESK_GC_MSG_PARAMS;
    } else if (strcmp(arg, "-version") == 0) {
      printf("The Lorv runtime, version %s\n", VESK_VERSION);
      exit(0);
    } else if (strcmp(arg, "-vnum") == 0) {
      printf("%s\n", VESK_VERSION);
      exit(0);
    } else if (strcmp(arg, "-help") == 0 || strcmp(arg, "--help") == 0) {
      printf("%s", usage_text);
      exit(0);
    } else if (strcmp(arg, "-config") == 0) {
      show_config = true;
    } else {
      launcher_error("unknown option %s", arg);
    }
  }
  return i;
}

// Finds the executable: the launcher itself first (a launcher with sections
// appended runs the bytecode it carries), then the file named on the command
// line. Returns the open descriptor; sets *name and *pos.
int locate_executable(char **argv, char **name, bytecode_trailer *trailer, int *pos)
{
  if (argv[0] != nullptr) {
    *name = argv[0];
    int fd = vesk::attempt_open_self(name, trailer);
    if (fd >= 0) {
      *pos = 0;
      return fd;
    }
  }
  char *exe_name = vesk_executable_name();
  if (exe_name != nullptr) {
    *name = exe_name;
    int fd = vesk_attempt_open(name, trailer, 0);
    vesk_stat_free(exe_name);
    if (fd >= 0) {
      *pos = 0;
      return fd;
    }
  }
  *pos = argv[0] != nullptr ? parse_command_line(argv) : 0;
  if (show_config) print_config_and_exit();
  if (argv[0] == nullptr || argv[*pos] == nullptr) launcher_error("no bytecode file specified");
  *name = argv[*pos];
  int fd = vesk_attempt_open(name, trailer, 1);
  // A failed attempt releases its resolved name; the messages that report
  // the file found (rather than the name given) resolve it again.
  switch (fd) {
  case OPEN_NOT_FOUND: launcher_error("cannot find file '%s'", argv[*pos]);
  case OPEN_NOT_BYTECODE:
    launcher_error("the file '%s' is not a bytecode executable file", vesk_search_exe_in_path(argv[*pos]));
  case OPEN_BAD_MAGIC:
    launcher_error("the file '%s' has not the right magic number: expected %s, got %s",
                   vesk_search_exe_in_path(argv[*pos]), VESK_EXEC_MAGIC, vesk::launcher_magic);
  case OPEN_NO_DESCRIPTORS: launcher_error("the file '%s' cannot be opened: too many open files", argv[*pos]);
  default: return fd;
  }
}

void init_gc_from_parameters()
{
  vesk_init_gc(vesk_init_minor_heap_wsz, vesk_init_heap_wsz, vesk_init_heap_chunk_sz, vesk_init_percent_free,
               vesk_init_max_percent_free, vesk_init_major_window, vesk_init_custom_major_ratio,
               vesk_init_custom_minor_ratio, vesk_init_custom_minor_max_bsz, vesk_init_policy);
}

// Steps shared by both start-ups once the collector is running: the stack,
// the atoms, the root for the last exception's backtrace, the instruction
// table, the debugger.
void init_interpreter()
{
  vesk_init_stack(vesk_init_max_stack_wsz);
  vesk_init_atom_table();
  vesk_register_global_root(&Vesk_state->backtrace_last_exn);
  vesk_interprete(nullptr, 0);
  vesk_debugger_init();
}

// Reads CODE, then threads it; fatal when it is missing or reaches outside the file.
void load_main_code(int fd, bytecode_trailer *trailer)
{
  int32_t len = vesk::seek_section_inside_file(fd, trailer, "CODE");
  if (len == vesk::SECTION_ABSENT) vesk_fatal_error("section `%s' is missing", "CODE");
  if (len == vesk::SECTION_OUTSIDE_FILE) vesk_fatal_error("truncated bytecode file");
  vesk_load_code(fd, len);
}

void read_primitive_sections(int fd, bytecode_trailer *trailer)
{
  vesk::name_list lib_path = vesk::read_name_list(fd, trailer, "DLPT");
  vesk::name_list libs = vesk::read_name_list(fd, trailer, "DLLS");
  vesk::name_list req_prims = vesk::read_name_list(fd, trailer, "PRIM");
  if (req_prims.text == nullptr) vesk_fatal_error("no PRIM section");
  vesk::build_primitive_table(lib_path, libs, req_prims);
  vesk_stat_free(const_cast<char *>(lib_path.text));
  vesk_stat_free(const_cast<char *>(libs.text));
  vesk_stat_free(const_cast<char *>(req_prims.text));
  vesk::check_main_code_primitives();
}

uint32_t read_be32(const unsigned char *p)
{
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The reader takes the DATA section from the descriptor, which goes on past
// the section's end, and reserves the data length its header announces
// before reading a byte of it. The section is the reader's whole input: a
// header or data that the section cuts short is a truncated object, as it
// would be at the end of a file. Leaves the descriptor where it was.
void check_data_inside_section(int fd, int32_t len)
{
  constexpr size_t small_header = 20, big_header = 32;
  unsigned char header[big_header];
  size_t want = std::min(size_t(len), big_header);
  off_t at = lseek(fd, 0, SEEK_CUR);
  ssize_t got;
  do {
    got = pread(fd, header, want, at);
  } while (got < 0 && errno == EINTR);
  if (at < 0 || got != ssize_t(want)) vesk_fatal_error("error reading section %s", "DATA");
  if (len == 0) vesk_raise_end_of_file();
  uint32_t magic = want >= 4 ? read_be32(header) : 0;
  size_t header_size = magic == VESK_MARSHAL_MAGIC_BIG ? big_header : small_header;
  bool cut = size_t(len) < header_size ||
             (magic == VESK_MARSHAL_MAGIC_SMALL && read_be32(header + 4) > uint32_t(len) - small_header);
  if (cut) vesk_failwith("input_value: truncated object");
}

// The DATA section becomes the global data, promoted to the major heap at once.
void read_global_data(int fd, bytecode_trailer *trailer)
{
  check_data_inside_section(fd, vesk_seek_section(fd, trailer, "DATA"));
  struct channel *chan = vesk_open_descriptor_in(fd);
  if (vesk_channel_mutex_lock != nullptr) vesk_channel_mutex_lock(chan);
  vesk_global_data = vesk_input_val(chan);
  if (vesk_channel_mutex_unlock != nullptr) vesk_channel_mutex_unlock(chan);
  vesk_close_channel(chan);
  vesk_stat_free(trailer->sections);
  trailer->sections = nullptr;
  vesk::check_global_data();
}

void promote_global_data()
{
  vesk_oldify_one(vesk_global_data, &vesk_global_data);
  vesk_oldify_mopup();
}

// Runs the program's code; an exception that escapes it ends the process.
// Under the fuzzer, each test case runs in a child forked here, once
// start-up is done and before the program has run or opened anything.
value run_program()
{
  vesk_setup_afl(VESK_UNIT);
  vesk_memtrack_start();
  vesk_debugger(DEBUG_PROGRAM_START, VESK_UNIT);
  return vesk_interprete(vesk_start_code, vesk_code_size);
}

[[noreturn]] void end_with_uncaught_exception(value res)
{
  struct Vesk_state *s = Vesk_state;
  s->exn_bucket = VESK_EXTRACT_EXCEPTION(res);
  if (vesk_debugger_in_use) {
    // The debugger reads the exception at extern_sp during this event only:
    // the callbacks of the report below must find the real stack pointer.
    value *saved_sp = s->extern_sp;
    s->extern_sp = &s->exn_bucket;
    vesk_debugger(DEBUG_UNCAUGHT_EXCEPTION, VESK_UNIT);
    s->extern_sp = saved_sp;
  }
  vesk_fatal_uncaught_exception(s->exn_bucket);
}

}  // namespace

extern "C" {

VESK_INTERNAL void vesk_init_locale(void)
{
  if (vesk_locale != nullptr) return;
  vesk_locale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
}

VESK_INTERNAL void vesk_free_locale(void)
{
  if (vesk_locale != nullptr) freelocale(vesk_locale);
  vesk_locale = nullptr;
}

VESK_API int vesk_startup_aux(int pooling)
{
  if (runtime_shut_down) vesk_fatal_error("vesk_startup was called after the runtime was shut down with vesk_shutdown");
  startup_depth++;
  if (startup_depth > 1) return 0;
  if (pooling) vesk_stat_create_pool();
  return 1;
}

VESK_INTERNAL void vesk_load_executable(int fd, struct bytecode_trailer *trailer)
{
  load_main_code(fd, trailer);
  vesk_init_debug_info();
  read_primitive_sections(fd, trailer);
  read_global_data(fd, trailer);
  promote_global_data();
}

VESK_API void vesk_main(char **argv)
{
  vesk_init_domain();
  vesk_parse_lorvrunparam();
  vesk_eventlog_init();
  if (!vesk_startup_aux(int(vesk_cleanup_on_exit))) return;
  vesk_init_locale();
  vesk_init_custom_operations();
  vesk_ext_table_init(&vesk_shared_libs_path, 8);

  char *exe_name = nullptr;
  bytecode_trailer trailer{};
  int pos = 0;
  int fd = locate_executable(argv, &exe_name, &trailer, &pos);
  vesk_read_section_descriptors(fd, &trailer);
  init_gc_from_parameters();
  init_interpreter();
  vesk_load_executable(fd, &trailer);
  vesk_sys_init(exe_name, argv + pos);
  // With b=2 the events are read now, from the file just named.
  vesk_load_main_debug_info();
  value res = run_program();
  if (VESK_IS_EXCEPTION_RESULT(res)) end_with_uncaught_exception(res);
}

VESK_API value vesk_startup_code_exn(uint32_t *code, vesk_intnat code_size, char *data, vesk_intnat data_size,
                                     char *section_table, vesk_intnat section_table_size, int pooling,
                                     char **argv)
{
  vesk_init_domain();
  vesk_parse_lorvrunparam();
  vesk_eventlog_init();
  if (vesk_cleanup_on_exit) pooling = 1;
  if (!vesk_startup_aux(pooling)) return VESK_UNIT;
  vesk_init_locale();
  vesk_init_custom_operations();
  // The debug-information file names a file to parse: a privileged process
  // ignores the environment here.
  const char *debug_file = vesk_secure_getenv("VESK_DEBUG_FILE");
  if (debug_file != nullptr) vesk_cds_file = vesk_stat_strdup(debug_file);
  vesk_exe_name = vesk_executable_name();
  if (vesk_exe_name == nullptr) vesk_exe_name = vesk_search_exe_in_path(argv[0]);
  init_gc_from_parameters();
  init_interpreter();
  vesk_start_code = code;
  vesk_code_size = code_size;
  vesk_init_code_fragments();
  vesk_init_debug_info();
  vesk::set_main_code_primitive_count(vesk::thread_code(code, vesk_uintnat(code_size)));
  vesk_build_primitive_table_builtin();
  vesk::check_main_code_primitives();
  vesk_global_data = vesk_input_value_from_block(data, data_size);
  vesk::check_global_data();
  promote_global_data();
  vesk_load_main_debug_info();
  vesk_section_table = section_table;
  vesk_section_table_size = section_table_size;
  vesk_sys_init(vesk_exe_name, argv);
  return run_program();
}

VESK_API void vesk_startup_code(uint32_t *code, vesk_intnat code_size, char *data, vesk_intnat data_size,
                                char *section_table, vesk_intnat section_table_size, int pooling,
                                char **argv)
{
  value res =
      vesk_startup_code_exn(code, code_size, data, data_size, section_table, section_table_size, pooling, argv);
  if (VESK_IS_EXCEPTION_RESULT(res)) end_with_uncaught_exception(res);
}

VESK_API void vesk_shutdown(void)
{
  if (startup_depth <= 0) vesk_fatal_error("a call to vesk_shutdown has no corresponding call to vesk_startup");
  if (--startup_depth > 0) return;
  // The program's own clean-up first; exceptions from it are ignored.
  static const char *const clean_up_names[] = {"Pervasives.do_at_exit", "Thread.at_shutdown"};
  for (const char *name : clean_up_names) {
    value *f = vesk_named_value(name);
    if (f != nullptr) vesk_callback_exn(*f, VESK_UNIT);
  }
  vesk_memtrack_finish(1);
  if (vesk_heap_start != nullptr) vesk_finalise_heap();
  vesk_free_locale();
  vesk_free_shared_libs();
  vesk_stat_destroy_pool();
  runtime_shut_down = true;
}

VESK_API void vesk_do_exit(int retcode)
{
  // Before the checking mode's cycle, which then verifies the heap that the
  // tracker's final collection leaves.
  vesk_memtrack_finish(1);
  // In the checking mode every program ends with a full cycle and a
  // compaction of what is left, each verified.
  if (vesk_gc_check_level >= 1 && vesk_heap_start != nullptr) {
    vesk_empty_minor_heap();
    vesk_finish_major_cycle();
    vesk_compact_heap(-1);
    vesk_verify_heap();
  }
  if ((vesk_verb_gc & VESK_GC_MSG_EXIT_STATS) && Vesk_state != nullptr) {
    struct Vesk_state *s = Vesk_state;
    double young_words = double((uintptr_t(s->young_end) - uintptr_t(s->young_ptr)) / sizeof(value));
    double minwords = s->stat_minor_words + young_words;
    double prowords = s->stat_promoted_words;
    double majwords = s->stat_major_words + double(vesk_allocated_words);
    vesk_gc_message(VESK_GC_MSG_EXIT_STATS, "allocated_words: %.0f\n", minwords + majwords - prowords);
    vesk_gc_message(VESK_GC_MSG_EXIT_STATS, "minor_words: %.0f\n", minwords);
    vesk_gc_message(VESK_GC_MSG_EXIT_STATS, "promoted_words: %.0f\n", prowords);
    vesk_gc_message(VESK_GC_MSG_EXIT_STATS, "major_words: %.0f\n", majwords);
    vesk_gc_message(VESK_GC_MSG_EXIT_STATS, "minor_collections: %ld\n", long(s->stat_minor_collections));
    vesk_gc_message(VESK_GC_MSG_EXIT_STATS, "major_collections: %ld\n", long(s->stat_major_collections));
    vesk_gc_message(VESK_GC_MSG_EXIT_STATS, "heap_words: %ld\n", long(s->stat_heap_wsz));
    vesk_gc_message(VESK_GC_MSG_EXIT_STATS, "heap_chunks: %ld\n", long(s->stat_heap_chunks));
    vesk_gc_message(VESK_GC_MSG_EXIT_STATS, "top_heap_words: %ld\n", long(s->stat_top_heap_wsz));
    vesk_gc_message(VESK_GC_MSG_EXIT_STATS, "compactions: %ld\n", long(s->stat_compactions));
    vesk_gc_message(VESK_GC_MSG_EXIT_STATS, "forced_major_collections: %ld\n", long(s->stat_forced_major_collections));
  }
  vesk_debugger(DEBUG_PROGRAM_EXIT, VESK_UNIT);
  if (vesk_cleanup_on_exit) vesk_shutdown();
  exit(retcode);
}

}  // extern "C"
