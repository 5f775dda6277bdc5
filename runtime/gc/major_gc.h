// Major collection state shared by the collector's parts.
#ifndef VESK_GC_MAJOR_GC_H
#define VESK_GC_MAJOR_GC_H

#include "vesk/value.h"

extern "C" {

enum {
  PHASE_MARK = 0,
  PHASE_CLEAN = 1,
  PHASE_SWEEP = 2,
  PHASE_IDLE = 3,
};
enum {
  SUBPHASE_MARK_ROOTS = 10,
  SUBPHASE_MARK_MAIN = 11,
  SUBPHASE_MARK_FINAL = 12,
};

VESK_API extern vesk_uintnat vesk_gc_phase;
VESK_API extern vesk_uintnat vesk_gc_subphase;
// The sweeper's position: blocks below it in the chunk being swept (and in
// chunks already swept) have been swept in this cycle.
VESK_API extern char *vesk_gc_sweep_hp;

}  // extern "C"

#endif
