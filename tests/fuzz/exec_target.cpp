// One process loads input after input, so each input's start-up runs on
// the runtime the previous ones left. The runtime is global state with no
// teardown that allows a new start-up, and running each input in a child
// process would hide its coverage from the fuzzer and cost a fork per
// input. Instead the parts every program shares (collector, stack,
// instruction table) are started once, and what one executable's start-up
// creates (its section table, code and code fragment, debug information,
// primitive table, shared libraries, DATA channel and global data) is
// released after each input, whichever step it stopped at. The global data
// the input built become garbage, which the next collections reclaim and
// the heap checks between inputs scan.
//
// Where the launcher would end the process, the target returns instead: a
// fatal error's hook jumps back here, and a raise lands here too (the
// launcher has no global data yet at that point and ends with status 2;
// here the global data of the runtime's start-up stay in place).
#include "exec_target.h"

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "diag/debuginfo.h"
#include "fuzz_runtime.h"
#include "interp/fail.h"
#include "memory/memory.h"
#include "startup/code.h"
#include "startup/startup.h"
#include "vesk/io.h"
#include "vesk/roots.h"

#if defined(__SANITIZE_ADDRESS__)
#define LORV_FUZZ_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LORV_FUZZ_LSAN 1
#endif
#endif
#ifdef LORV_FUZZ_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace lorv_fuzz {

namespace {

char fatal_message[512];
vesk_jmp_context landing;

// A fatal error ends the launcher; here it ends the input.
void fatal_error_hook(const char *format, va_list args)
{
  vsnprintf(fatal_message, sizeof fatal_message, format, args);
  siglongjmp(landing.buf, 2);
}

// A file holding exactly the input, opened by name as the launcher opens
// the executable named on its command line. Returns the descriptor of the
// in-memory file, or -1.
int input_file(const uint8_t *data, size_t size, char *name, size_t name_size)
{
  int fd = memfd_create("lorv-fuzz-exec", MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += size_t(n);
  }
  snprintf(name, name_size, "/proc/self/fd/%d", fd);
  return fd;
}

// The global data in place before the input, put back after it. A root:
// collections during the start-up (the reader runs pending actions) may
// move it.
value saved_global_data = VESK_UNIT;

// What one start-up created and the teardown releases.
struct start_up_record {
  uint32_t *saved_code;
  vesk_intnat saved_code_size;
  ext_table saved_prim_table;
  ext_table saved_libs_path;
  bytecode_trailer trailer;
  int fd;
};

void release(start_up_record &r)
{
  // The channel over the DATA section stays open when the reader raised;
  // closing it closes the executable's descriptor.
  bool fd_closed = false;
  for (channel *chan = vesk_all_opened_channels; chan != nullptr; chan = chan->next_channel) {
    if (chan->fd != r.fd) continue;
    vesk_close_channel(chan);
    fd_closed = true;
    break;
  }
  // A completed DATA read closed it as well.
  if (!fd_closed && r.fd >= 0 && fcntl(r.fd, F_GETFD) != -1) close(r.fd);
  vesk_stat_free(r.trailer.sections);
  if (vesk_start_code != r.saved_code) {
    char *start = reinterpret_cast<char *>(vesk_start_code);
    code_fragment *cf = vesk::find_code_fragment_by_start(start);
    if (cf != nullptr) vesk_remove_code_fragment(cf);
    vesk_remove_debug_info(start);
    vesk_ext_table_free(&vesk_debug_info, 0);
    vesk_stat_free(vesk_start_code);
    vesk_start_code = r.saved_code;
    vesk_code_size = r.saved_code_size;
  }
  vesk_ext_table_free(&vesk_prim_table, 0);
  vesk_prim_table = r.saved_prim_table;
  vesk_ext_table_free(&vesk_shared_libs_path, 0);
  vesk_shared_libs_path = r.saved_libs_path;
  vesk_free_shared_libs();
  vesk_global_data = saved_global_data;
  saved_global_data = VESK_UNIT;
}

}  // namespace

const char *last_fatal_error() { return fatal_message; }

load_outcome load_executable(const uint8_t *data, size_t size)
{
  start_runtime();
  bound_heap();
  char name_buffer[64];
  int file = input_file(data, size, name_buffer, sizeof name_buffer);
  if (file < 0) {
    perror("fuzz target: cannot make a file of the input");
    abort();
  }
  fatal_message[0] = '\0';
  // Static: a jump back to the landing below must find these as they were
  // when it was set.
  static start_up_record r;
  r = start_up_record{vesk_start_code, vesk_code_size, vesk_prim_table, vesk_shared_libs_path, bytecode_trailer{}, -1};
  static bool rooted = false;
  if (!rooted) vesk_register_global_root(&saved_global_data);
  rooted = true;
  saved_global_data = vesk_global_data;
  vesk_prim_table = ext_table{0, 0, nullptr};
  vesk_shared_libs_path = ext_table{0, 0, nullptr};
  static load_outcome outcome;
  outcome = load_outcome::loaded;
  struct Vesk_state *s = Vesk_state;
  static local_root_frame *saved_roots;
  static void *saved_raise;
  static void (*saved_hook)(const char *, va_list);
  saved_roots = s->local_roots;
  saved_raise = s->external_raise;
  saved_hook = vesk_fatal_error_hook;
  // A step stopped by a fatal error leaves what it allocated in its own
  // locals, unreachable: the launcher would have ended the process. Those
  // blocks are not leaks of a running program.
#ifdef LORV_FUZZ_LSAN
  __lsan_disable();
#endif
  int jumped = sigsetjmp(landing.buf, 0);
  if (jumped == 0) {
    s->external_raise = &landing;
    vesk_fatal_error_hook = fatal_error_hook;
    char *name = name_buffer;
    r.fd = vesk_attempt_open(&name, &r.trailer, 1);
    if (r.fd < 0) {
      outcome = load_outcome::not_executable;
    } else {
      vesk_stat_free(name);
      vesk_read_section_descriptors(r.fd, &r.trailer);
      vesk_load_executable(r.fd, &r.trailer);
    }
  } else {
    outcome = jumped == 2 ? load_outcome::fatal_error : load_outcome::raised;
  }
#ifdef LORV_FUZZ_LSAN
  __lsan_enable();
#endif
  s->local_roots = saved_roots;
  s->external_raise = saved_raise;
  vesk_fatal_error_hook = saved_hook;
  release(r);
  close(file);
  check_heap_after_input(minor_heap::emptied);
  return outcome;
}

}  // namespace lorv_fuzz
