#include "input_value_target.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gc/compact.h"
#include "gc/gc_ctrl.h"
#include "gc/major_gc.h"
#include "gc/minor_gc.h"
#include "interp/fail.h"
#include "interp/stack.h"
#include "startup/startup.h"
#include "vesk/alloc.h"
#include "vesk/custom.h"
#include "vesk/intext.h"

namespace lorv_fuzz {

namespace {

const char *const exception_names[12] = {
    "Out_of_memory", "Sys_error",      "Failure",        "Invalid_argument", "End_of_file",    "Division_by_zero",
    "Not_found",     "Match_failure",  "Stack_overflow", "Sys_blocked_io",   "Assert_failure", "Undefined_recursive_module"};

// The runtime as a program sees it: collector, stack, and global data whose
// first fields are the builtin exceptions the reader raises.
void start_memory_and_stack()
{
  vesk_init_domain();
  vesk_init_custom_operations();
  vesk_init_gc(262144, 126976, 15, 120, 500, 1, 44, 100, 8192, 2);
  vesk_init_stack(1048576);
  vesk_init_atom_table();
}

void make_global_data()
{
  value data = vesk_alloc_shr(12, 0);
  for (int i = 0; i < 12; i++) vesk_initialize(&VESK_FIELD(data, i), VESK_UNIT);
  vesk_global_data = data;
  for (int i = 0; i < 12; i++) {
    value ctor = vesk_alloc(2, TAG_OBJECT);
    local_root_frame roots;
    vesk_push_local_roots1(&roots, &ctor);
    value name = vesk_copy_string(exception_names[i]);
    vesk_modify(&VESK_FIELD(ctor, 0), name);
    vesk_modify(&VESK_FIELD(ctor, 1), VESK_INT(-1 - i));
    vesk_modify(&VESK_FIELD(vesk_global_data, i), ctor);
    vesk_pop_local_roots(&roots);
  }
}

// Starts what is not running yet (a test process may have started it).
void start_runtime()
{
  if (Vesk_state != nullptr && Vesk_state->young_start != nullptr && vesk_global_data != 0) return;
  if (Vesk_state == nullptr || Vesk_state->young_start == nullptr) start_memory_and_stack();
  if (vesk_global_data == 0) make_global_data();
}

// A header may announce up to a gibibyte, which the reader reserves and the
// heap keeps until a compaction returns it. The collector paces itself on the
// words results use, not on what they reserve, so in one long process a run
// of such inputs could exhaust the 32-bit address space (shared with the
// sanitizers' shadow) long before a cycle ends. Past this size the heap is
// collected and compacted, as a program would with an explicit compaction.
constexpr vesk_intnat heap_bound_wsz = vesk_intnat(1) << 26;

void bound_heap()
{
  if (Vesk_state->stat_heap_wsz <= heap_bound_wsz) return;
  vesk_empty_minor_heap();
  vesk_finish_major_cycle();
  vesk_empty_minor_heap();
  vesk_finish_major_cycle();
  vesk_compact_heap(-1);
}

}  // namespace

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
    return 0;
  }
  s->external_raise = &context;
  vesk_input_value_from_block(copy, vesk_intnat(size));
  s->external_raise = saved_raise;
  return 1;
}

}  // namespace lorv_fuzz
