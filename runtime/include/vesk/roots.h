/* vesk/roots.h: global roots, native variables that keep values alive.

   A plain global root may be assigned directly at any time. A generational
   global root may only be changed through
   vesk_modify_generational_global_root while it is registered; in exchange
   a minor collection visits it only when its value changed to a young one. */
#ifndef VESK_ROOTS_H
#define VESK_ROOTS_H

#include "vesk/value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What every root walk calls: v is the value of the root, p its address.
   The action may store a new value through p. */
typedef void (*scanning_action)(value v, value *p);

/* Registering an address twice keeps one entry; removing an address that is
   not registered does nothing. */
VESK_API void vesk_register_global_root(value *r);
VESK_API void vesk_remove_global_root(value *r);
VESK_API void vesk_register_generational_global_root(value *r);
VESK_API void vesk_remove_generational_global_root(value *r);
VESK_API void vesk_modify_generational_global_root(value *r, value newval);

#ifdef __cplusplus
}
#endif

#endif
