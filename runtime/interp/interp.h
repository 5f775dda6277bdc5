// The bytecode interpreter: what other subsystems may call.
#ifndef VESK_INTERP_INTERP_H
#define VESK_INTERP_INTERP_H

#include "vesk/value.h"

extern "C" {

enum vesk_opcode {
#define VESK_INSTR(number, name, operand_words, kinds) name = number,
#include "interp/instructions.def"
#undef VESK_INSTR
  VESK_OPCODE_COUNT
};

// Published by vesk_interprete(NULL, 0): the handler address of every opcode.
// A threaded code word is the handler address itself: an address fits in a
// code word on this 32-bit platform, so dispatch needs no base to add.
VESK_INTERNAL extern void **vesk_instr_table;

// Runs code from prog until HALT; returns accu, or an exception result.
// With prog null only publishes the instruction table.
VESK_INTERNAL value vesk_interprete(uint32_t *prog, vesk_intnat prog_size);

}  // extern "C"

#endif
