// Named values: values the language's library publishes to the runtime.
#ifndef VESK_STARTUP_NAMED_VALUES_H
#define VESK_STARTUP_NAMED_VALUES_H

#include "vesk/value.h"

extern "C" {

// The address of the value registered under name, or null. The address
// stays valid for the life of the process.
VESK_INTERNAL value *vesk_named_value(const char *name);
// Calls f on every entry: by bucket, newest first within a bucket.
VESK_INTERNAL void vesk_iterate_named_values(void (*f)(value *stored, char *name));

}  // extern "C"

#endif
