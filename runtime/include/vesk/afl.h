/* vesk/afl.h: cooperation with a coverage-guided fuzzer that runs the
   program as its fork server (afl-fuzz, an outside tool). Native code that
   is instrumented for coverage, such as a library of primitives, records
   each branch it takes into the coverage map through the two globals below;
   bytecode records nothing into it. */
#ifndef VESK_AFL_H
#define VESK_AFL_H

#include "vesk/value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes in the coverage map. */
#define VESK_AFL_MAP_SIZE 65536

/* The coverage map: VESK_AFL_MAP_SIZE bytes, always valid. A static
   zero-filled area of the runtime until the fuzzer's shared memory is
   attached, then that segment. */
VESK_API extern unsigned char *vesk_afl_area_ptr;
/* The previous location of the edge scheme below, 0 at start. */
VESK_API extern vesk_uintnat vesk_afl_prev_loc;

/* Records that the branch numbered location (any number: it is reduced to
   the map's size) was taken: the edge from the previous location to this
   one is counted. Give each branch of the instrumented code its own
   arbitrary constant, so that the edges spread over the map. */
static inline void vesk_afl_record_location(vesk_uintnat location)
{
  location &= VESK_AFL_MAP_SIZE - 1;
  vesk_afl_area_ptr[location ^ vesk_afl_prev_loc]++;
  vesk_afl_prev_loc = location >> 1;
}

/* Attaches to the fuzzer when it runs this process (the environment names
   its shared memory in __AFL_SHM_ID) and becomes its fork server: returns,
   in a fresh child for each test case, once start-up is done. Runs once per
   process; later calls return at once. Outside the fuzzer it only marks
   itself as run. The launcher calls it just before the program's first
   instruction; code that embeds the runtime may call it earlier. Returns
   unit. */
VESK_API value vesk_setup_afl(value unit);

/* Primitive: clears the whole map when full is true, and in every case
   resets vesk_afl_prev_loc, so that the next test case a persistent
   program runs starts from a clean edge history. Returns unit. */
VESK_API value vesk_reset_afl_instrumentation(value full);

#ifdef __cplusplus
}
#endif

#endif
