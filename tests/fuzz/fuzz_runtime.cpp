#include "fuzz_runtime.h"

#include <cstdio>
#include <cstdlib>

#include "gc/compact.h"
#include "gc/gc_ctrl.h"
#include "gc/major_gc.h"
#include "gc/minor_gc.h"
#include "gc/verify.h"
#include "interp/interp.h"
#include "interp/stack.h"
#include "startup/startup.h"
#include "vesk/alloc.h"
#include "vesk/custom.h"

namespace lorv_fuzz {

namespace {

const char *const exception_names[12] = {
    "Out_of_memory", "Sys_error",      "Failure",        "Invalid_argument", "End_of_file",    "Division_by_zero",
    "Not_found",     "Match_failure",  "Stack_overflow", "Sys_blocked_io",   "Assert_failure", "Undefined_recursive_module"};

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

// A header may announce up to a gibibyte, which the reader reserves and the
// heap keeps until a compaction returns it. The collector paces itself on the
// words results use, not on what they reserve, so in one long process a run
// of such inputs could exhaust the 32-bit address space (shared with the
// sanitizers' shadow) long before a cycle ends. Past this size the heap is
// collected and compacted, as a program would with an explicit compaction.
constexpr vesk_intnat heap_bound_wsz = vesk_intnat(1) << 24;

// Inputs between two collections run by check_heap_after_input.
constexpr unsigned inputs_per_collection = 32;

}  // namespace

void start_runtime()
{
  if (Vesk_state == nullptr || Vesk_state->young_start == nullptr) start_memory_and_stack();
  if (vesk_global_data == 0) make_global_data();
  // Threading needs the instruction table, which the interpreter publishes
  // when called without code.
  if (vesk_instr_table == nullptr) vesk_interprete(nullptr, 0);
}

void bound_heap()
{
  if (Vesk_state->stat_heap_wsz <= heap_bound_wsz) return;
  vesk_empty_minor_heap();
  vesk_finish_major_cycle();
  vesk_empty_minor_heap();
  vesk_finish_major_cycle();
  vesk_compact_heap(-1);
}

void check_heap_after_input(minor_heap before)
{
  static unsigned inputs = 0;
  if (before == minor_heap::emptied) vesk_empty_minor_heap();
  if (++inputs % inputs_per_collection == 0) {
    vesk_empty_minor_heap();
    vesk_finish_major_cycle();
  }
  const char *fault = vesk_verify_heap_report();
  if (fault == nullptr) return;
  fprintf(stderr, "fuzz target: the heap is broken after input %u: %s\n", inputs, fault);
  abort();
}

}  // namespace lorv_fuzz
