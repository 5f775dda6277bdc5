// The root walks of the two collectors.
//
// A minor collection visits only what may hold a young pointer: the stack,
// the local root frames, the plain and young global roots, the young part
// of the finalisation tables and the memory profiler's young user data. Major-heap fields that point into the minor
// heap reach it through ref_table instead, and the global data is such a
// block. A major cycle visits every root.
#include "gc/roots.h"

#include "diag/eventlog.h"
#include "gc/finalise.h"
#include "gc/globroots.h"
#include "gc/memprof.h"
#include "gc/minor_gc.h"
#include "interp/stack.h"
#include "memory/memory.h"

namespace {

// Each kind of root within its trace phase.
void do_roots(scanning_action f, vesk::words_action scan_stack)
{
  struct Vesk_state *s = Vesk_state;
  vesk_ev_begin(VESK_EV_ROOTS_GLOBAL_DATA);
  // Before the DATA section is read there is no global data to visit.
  if (vesk_global_data != 0) f(vesk_global_data, &vesk_global_data);
  vesk_ev_end(VESK_EV_ROOTS_GLOBAL_DATA);
  vesk_ev_begin(VESK_EV_ROOTS_LOCAL);
  if (scan_stack != nullptr) {
    scan_stack(s->extern_sp, s->stack_high);
    vesk::do_root_frames(f, s->local_roots);
  } else {
    vesk_do_local_roots_byt(f, s->extern_sp, s->stack_high, s->local_roots);
  }
  vesk_ev_end(VESK_EV_ROOTS_LOCAL);
  vesk_ev_begin(VESK_EV_ROOTS_GLOBAL);
  vesk_scan_global_roots(f);
  vesk_ev_end(VESK_EV_ROOTS_GLOBAL);
  vesk_ev_begin(VESK_EV_ROOTS_FINALISERS);
  vesk_final_do_roots(f);
  vesk_ev_end(VESK_EV_ROOTS_FINALISERS);
  vesk_ev_begin(VESK_EV_ROOTS_MEMPROF);
  vesk_memprof_do_roots(f);
  vesk_ev_end(VESK_EV_ROOTS_MEMPROF);
  vesk_ev_begin(VESK_EV_ROOTS_HOOK);
  if (vesk_scan_roots_hook != nullptr) vesk_scan_roots_hook(f);
  vesk_ev_end(VESK_EV_ROOTS_HOOK);
}

}  // namespace

extern "C" {

VESK_API void (*vesk_scan_roots_hook)(scanning_action f) = nullptr;

VESK_INTERNAL void vesk_oldify_local_roots(void)
{
  struct Vesk_state *s = Vesk_state;
  vesk::oldify_words(s->extern_sp, s->stack_high);
  // The promoter leaves a slot that holds no young block as it is.
  vesk::do_root_frames(vesk_oldify_one, s->local_roots);
  vesk_scan_global_young_roots(vesk_oldify_one);
  vesk_final_oldify_young_roots();
  vesk_memprof_oldify_young_roots();
  if (vesk_scan_roots_hook != nullptr) vesk_scan_roots_hook(vesk_oldify_one);
}

// The global roots are always visited: a collection that skipped them could
// free what only they keep alive. do_globals stays in the exported signature.
VESK_INTERNAL void vesk_do_roots(scanning_action f, int do_globals)
{
  (void)do_globals;
  do_roots(f, nullptr);
}

}  // extern "C"

void vesk::do_roots_split(scanning_action f, words_action scan_stack) { do_roots(f, scan_stack); }
