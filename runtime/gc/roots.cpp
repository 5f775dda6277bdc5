// The root walks of the two collectors.
//
// A minor collection visits only what may hold a young pointer: the stack,
// the local root frames, the plain and young global roots and the young part
// of the finalisation tables. Major-heap fields that point into the minor
// heap reach it through ref_table instead, and the global data is such a
// block. A major cycle visits every root.
#include "gc/roots.h"

#include "gc/finalise.h"
#include "gc/globroots.h"
#include "gc/minor_gc.h"
#include "interp/stack.h"
#include "startup/startup.h"
#include "vesk/alloc.h"

namespace {

void do_roots(scanning_action f, bool blocks_only)
{
  struct Vesk_state *s = Vesk_state;
  // Before the DATA section is read there is no global data to visit.
  if (vesk_global_data != 0) f(vesk_global_data, &vesk_global_data);
  vesk::do_local_roots(f, s->extern_sp, s->stack_high, s->local_roots, blocks_only);
  vesk_scan_global_roots(f);
  vesk_final_do_roots(f);
  if (vesk_scan_roots_hook != nullptr) vesk_scan_roots_hook(f);
}

}  // namespace

extern "C" {

VESK_API void (*vesk_scan_roots_hook)(scanning_action f) = nullptr;

VESK_API void vesk_oldify_local_roots(void)
{
  struct Vesk_state *s = Vesk_state;
  // Most stack words are integers, code addresses or old values: test them
  // here rather than call the promoter for each. The bounds are read once
  // (the minor heap does not move during the scan); young_start < v <
  // young_end is one unsigned comparison.
  const uintptr_t young_start = uintptr_t(s->young_start);
  const uintptr_t young_span =
      uintptr_t(s->young_end) > young_start ? uintptr_t(s->young_end) - young_start - 1 : 0;
  value *const high = s->stack_high;
  for (value *sp = s->extern_sp; sp < high; sp++) {
    value v = *sp;
    if (VESK_IS_BLOCK(v) && uintptr_t(v) - young_start - 1 < young_span) [[unlikely]]
      vesk_oldify_one(v, sp);
  }
  for (local_root_frame *lr = s->local_roots; lr != nullptr; lr = lr->outer) {
    for (vesk_intnat i = 0; i < lr->table_count; i++) {
      for (vesk_intnat j = 0; j < lr->items_per_table; j++) {
        value *root = &lr->tables[i][j];
        if (VESK_IS_BLOCK(*root) && vesk::is_young(*root)) vesk_oldify_one(*root, root);
      }
    }
  }
  vesk_scan_global_young_roots(vesk_oldify_one);
  vesk_final_oldify_young_roots();
  if (vesk_scan_roots_hook != nullptr) vesk_scan_roots_hook(vesk_oldify_one);
}

VESK_API void vesk_do_roots(scanning_action f, int do_globals)
{
  (void)do_globals;
  do_roots(f, false);
}

}  // extern "C"

void vesk::do_roots_of_blocks(scanning_action f) { do_roots(f, true); }
