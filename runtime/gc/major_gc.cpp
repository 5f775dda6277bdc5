// Major collection state. The collection itself arrives with the incremental
// collector; until then the collector stays idle.
#include "gc/major_gc.h"

extern "C" {
VESK_API vesk_uintnat vesk_gc_phase = PHASE_IDLE;
VESK_API vesk_uintnat vesk_gc_subphase = 0;
VESK_API char *vesk_gc_sweep_hp = nullptr;
}
