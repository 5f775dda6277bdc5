/* vesk/config.h: platform words and the attributes every public header uses. */
#ifndef VESK_CONFIG_H
#define VESK_CONFIG_H

#include <stddef.h>
#include <stdint.h>

#if !defined(__i386__) && !defined(VESK_ALLOW_NON_I386)
#error "the Lorv runtime is a 32-bit x86 program: compile with -m32"
#endif

/* Exported names keep default visibility; the rest of the runtime is hidden. */
#define VESK_API __attribute__((visibility("default")))
/* Names shared between the runtime's own files and not exported. Marking the
   declarations, not only the definitions, lets the compiler reach them
   directly instead of through the PLT and the GOT. */
#define VESK_INTERNAL __attribute__((visibility("hidden")))
/* A hidden second name, name_local, for an exported variable: written after
   the variable's definition, it names the same storage. In a
   position-independent executable the compiler reaches an exported variable
   defined in another file through the GOT, one load more per access; the
   runtime's hot paths use the hidden name, which it addresses directly.
   A file that uses the hidden name uses it for every access: the compiler
   takes the two names for two objects and could move a store through one
   past a load through the other. */
#define VESK_LOCAL_ALIAS(name) VESK_INTERNAL extern __typeof__(name) name##_local __attribute__((alias(#name)))

/* The GNU spelling: it may follow VESK_API in both C and C++. */
#define VESK_NORETURN __attribute__((noreturn))

#define VESK_PRINTF_LIKE(fmt, first) __attribute__((format(printf, fmt, first)))

/* A machine word, signed and unsigned: 32 bits on this platform. */
typedef int32_t vesk_intnat;
typedef uint32_t vesk_uintnat;

#endif
