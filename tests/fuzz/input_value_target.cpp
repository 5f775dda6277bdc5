#include "input_value_target.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_runtime.h"
#include "interp/fail.h"
#include "memory/memory.h"
#include "vesk/intext.h"

namespace lorv_fuzz {

int read_marshalled(const uint8_t *data, size_t size)
{
  start_runtime();
  bound_heap();
  // The reader gets a copy of exactly the input bytes, so that reading one
  // byte past them is reported by the sanitizer. A raise skips the free, so
  // the copy of the previous input is released here.
  static char *copy = nullptr;
  free(copy);
  copy = static_cast<char *>(malloc(size == 0 ? 1 : size));
  // The heap is bounded above, so a few kilobytes must always be there.
  if (copy == nullptr) {
    fputs("fuzz target: no memory for a copy of the input\n", stderr);
    abort();
  }
  if (size > 0) memcpy(copy, data, size);
  // A raise from the reader lands here, as it would in the innermost
  // interpreter activation.
  static vesk_jmp_context context;
  struct Vesk_state *s = Vesk_state;
  struct local_root_frame *saved_roots = s->local_roots;
  void *saved_raise = s->external_raise;
  if (sigsetjmp(context.buf, 0)) {
    s->local_roots = saved_roots;
    s->external_raise = saved_raise;
    check_heap_after_input();
    return 0;
  }
  s->external_raise = &context;
  vesk_input_value_from_block(copy, vesk_intnat(size));
  s->external_raise = saved_raise;
  check_heap_after_input();
  return 1;
}

}  // namespace lorv_fuzz
