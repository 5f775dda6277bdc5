// Code loading, threading and the registry of code fragments.
#ifndef VESK_STARTUP_CODE_H
#define VESK_STARTUP_CODE_H

#include "vesk/value.h"

extern "C" {

// The main code, threaded in place, and its length in bytes.
VESK_API extern uint32_t *vesk_start_code;
VESK_API extern vesk_intnat vesk_code_size;

// Reads len bytes of main code from fd's current position, registers them as
// a fragment and threads them. Fatal "truncated bytecode file" when fewer
// bytes arrive or len is shorter than one word.
VESK_API void vesk_load_code(int fd, vesk_intnat len);

// Operand words after each opcode word, indexed by opcode. DISPATCH and
// MAKE_REC_CLOSURES are variable-length and have 0.
VESK_API const int *vesk_init_opcode_nargs(void);
// Replaces every opcode word of the len bytes at code by its threaded word;
// opcodes out of range become HALT. Operand words are left as they are.
// Requires the interpreter's instruction table.
VESK_API void vesk_thread_code(uint32_t *code, vesk_uintnat len);
VESK_API void vesk_set_instruction(uint32_t *pos, int opcode);
VESK_API int vesk_is_instruction(uint32_t word, int opcode);

enum digest_status {
  DIGEST_ON_DEMAND = 0,  // computed the first time it is asked for
  DIGEST_AT_ONCE = 1,    // registration only: computed now, then DIGEST_SUPPLIED
  DIGEST_SUPPLIED = 2,   // digest holds the MD5 of the bytes
  DIGEST_NONE = 3,       // no digest; never found by digest
};

// A registered area of code, covering start <= address < end.
struct code_fragment {
  char *start;
  char *end;
  int number;
  unsigned char digest[16];
  enum digest_status digest_kind;
};

// Registers [start, end) and returns its number, one more than the previous
// registration's. digest is read only for DIGEST_SUPPLIED.
VESK_API int vesk_register_code_fragment(char *start, char *end, enum digest_status digest_kind,
                                         const unsigned char *digest);
// Unregisters cf and frees it.
VESK_API void vesk_remove_code_fragment(struct code_fragment *cf);
// Lookups; null when no fragment matches.
VESK_API struct code_fragment *vesk_find_code_fragment_by_pc(const char *pc);
VESK_API struct code_fragment *vesk_find_code_fragment_by_num(int number);
VESK_API struct code_fragment *vesk_find_code_fragment_by_digest(const unsigned char *digest);
// The 16 bytes of cf's digest, computed now if on demand; null for DIGEST_NONE.
VESK_API unsigned char *vesk_digest_of_code_fragment(struct code_fragment *cf);
// Registers the main code with its digest, for start-ups that have not.
VESK_API void vesk_init_code_fragments(void);

}  // extern "C"

namespace vesk {
// Threads as vesk_thread_code does; returns one more than the highest
// primitive number an instruction's operand names (0 when none does).
uint64_t thread_code(uint32_t *code, vesk_uintnat len);
// For start-ups that thread the main code themselves: what thread_code returned.
void set_main_code_primitive_count(uint64_t count);
// Once the primitive table is built: gives every primitive number the main
// code names an entry (reserve_primitive_numbers).
void check_main_code_primitives();
// Once the global data is read: fatal unless it is a block of tag 0 whose
// fields 0 to 11 are exception constructors.
void check_global_data();

// The fragment registered with exactly this start, found even when it is
// empty (which no pc lookup can find); null when there is none.
code_fragment *find_code_fragment_by_start(const char *start);
}  // namespace vesk

#endif
