// Finalisation functions registered by the program: the two tables of
// watched values, the to-do list of functions whose value died, and what the
// collectors call to decide and to walk them.
#ifndef VESK_GC_FINALISE_H
#define VESK_GC_FINALISE_H

#include "vesk/gc.h"
#include "vesk/roots.h"
#include "vesk/value.h"

extern "C" {

// Runs the functions whose value died, oldest batch first; unit, or the
// exception result of the function that raised (the rest stay queued).
// Called only from the pending actions, at a safe point.
VESK_INTERNAL value vesk_final_do_calls_exn(void);

// Roots for a major cycle: every registered function, then every function
// and value of the to-do list. Registered values are not roots.
VESK_INTERNAL void vesk_final_do_roots(scanning_action f);
// Minor collection, with the other roots: promotes the functions of the
// young part of both tables and the values of the young part of the table
// of functions called with their value.
VESK_INTERNAL void vesk_final_oldify_young_roots(void);
// Minor collection, after all promotion: queues the young entries called
// without their value whose value died young; the others follow their copy.
VESK_INTERNAL void vesk_final_update_minor_roots(void);
// End of every minor collection: every entry joins the old part.
VESK_INTERNAL void vesk_final_empty_young(void);
// Major collector: decides the old part of the table of functions called
// with their value at the end of main marking (the dead values are darkened
// so that the functions can use them), and the other table once marking is
// complete.
VESK_INTERNAL void vesk_final_update_mark_phase(void);
VESK_INTERNAL void vesk_final_update_clean_phase(void);
// Compaction: applies the pointer-inverting action to the value word of
// every entry of both tables (entries are not roots, so the root walk does
// not reach them).
VESK_INTERNAL void vesk_final_invert_finalisable_values(scanning_action invert);
VESK_INTERNAL void vesk_final_invariant_check(void);

// Test access: entries in each table (count and old part), and batches queued.
struct vesk_final_counts {
  vesk_uintnat first_count, first_old;
  vesk_uintnat last_count, last_old;
  vesk_uintnat queued;  // items not yet called, over all batches
};
VESK_INTERNAL void vesk_final_get_counts(struct vesk_final_counts *out);

}  // extern "C"

#endif
