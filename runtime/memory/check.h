// Asserted invariants. VESK_ASSERT(cond, why) states, where the code relies
// on it, an invariant that a comment states: in a checking build (CMake
// option VESK_CHECKING) a false cond ends the run through vesk_fatal_error
// with the file, the line, the condition and the reason; otherwise cond is
// not evaluated and the statement compiles to nothing, so that the hot
// paths are the same code as without it.
//
// Conditions read as sentences through named predicates: the ones about
// any block are here, those about one subsystem's structures beside them
// (is_young and is_remembered in gc/minor_gc.h). A predicate may cost a
// walk of a table; only assertions call the costly ones.
#ifndef VESK_MEMORY_CHECK_H
#define VESK_MEMORY_CHECK_H

#include "vesk/value.h"

namespace vesk {

#ifdef VESK_CHECKING
constexpr bool checking = true;
#define VESK_ASSERT(cond, why) ((cond) ? (void)0 : ::vesk::assert_failed(__FILE__, __LINE__, #cond, why))
#else
constexpr bool checking = false;
// sizeof keeps the condition's names used without evaluating it.
#define VESK_ASSERT(cond, why) ((void)sizeof(!(cond)))
#endif

[[noreturn]] void assert_failed(const char *file, int line, const char *condition, const char *why);

// The colour bits of a block's header are colour (WHITE, GRAY, BLUE or BLACK).
inline bool colour_is(value block, header_t colour) { return VESK_COLOR_HD(VESK_HD_VAL(block)) == colour; }

// The address lies in [start, end).
inline bool is_within(const void *p, const void *start, const void *end)
{
  return uintptr_t(p) >= uintptr_t(start) && uintptr_t(p) < uintptr_t(end);
}

// start <= p <= end: a pointer that may stand at the end of its range.
inline bool is_between(const void *p, const void *start, const void *end)
{
  return uintptr_t(p) >= uintptr_t(start) && uintptr_t(p) <= uintptr_t(end);
}

}  // namespace vesk

#endif
