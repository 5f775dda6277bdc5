// Builtin primitives: the macro that defines one, and the table the
// interpreter calls them through. Every layer defines primitives, so this
// sits on the floor; start-up fills the table.
#ifndef VESK_MEMORY_PRIMITIVES_H
#define VESK_MEMORY_PRIMITIVES_H

#include "vesk/misc.h"
#include "vesk/startup.h"

// A builtin primitive's definition: one line, "VESK_PRIM value vesk_<name>(<parameters>)"
// ("VESK_PRIM int64_t ..." for the registered operations on raw 64-bit integers).
// The build collects these lines into the primitive tables.
#define VESK_PRIM extern "C" VESK_API

extern "C" {

// The primitive table: entry i is the function of primitive number i.
VESK_INTERNAL extern struct ext_table vesk_prim_table;

}  // extern "C"

#endif
