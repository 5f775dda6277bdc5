// The failure path of VESK_ASSERT: the fatal-error path, with the place,
// the condition and the reason.
#include "memory/check.h"

#include "vesk/misc.h"

namespace vesk {

void assert_failed(const char *file, int line, const char *condition, const char *why)
{
  vesk_fatal_error("%s:%d: assertion failed: %s (%s)", file, line, condition, why);
}

}  // namespace vesk
