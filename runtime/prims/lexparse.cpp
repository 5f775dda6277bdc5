// The lexer and parser engines: the automata that lexers and parsers built as
// tables by the language's generators run on.
//
// The engines never call back into bytecode. Whenever the library must act
// (refill the lexing buffer, run a semantic action, grow the parser's stacks,
// call the error function) the engine stores its state in the library's
// record and returns a request; the library does the work and calls again.
// Nothing is kept between calls, so a lexer or parser can stop at any request.
//
// Trust model: the records come from the library and the tables from the
// generators, but nothing here trusts either to be consistent. Every index
// into a table string is checked against that string's length, every index
// into an array against its size, and every record field the engines read
// as a number must be an integer, before anything is read or written there.
// A lexer whose tables or buffer break a rule fails with Failure (a message
// beginning "lexing:"); the parser never raises and answers OUT_PARSE_ERROR
// to a table, record or command it cannot use. The checks cost a compare per
// read; neither engine allocates.
//
// "Short" tables are strings of signed 16-bit integers, little-endian (the
// native order of this platform), indexed from 0.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "memory/primitives.h"
#include "vesk/alloc.h"
#include "vesk/fail.h"
#include "vesk/startup.h"

namespace {

// ---------------------------------------------------------------------------
// Checked access to the records.

bool is_string(value v) { return VESK_IS_BLOCK(v) && VESK_TAG_VAL(v) == TAG_STRING; }

// An array of values (not a float array, not a byte block).
bool is_field_array(value v) { return VESK_IS_BLOCK(v) && VESK_TAG_VAL(v) < TAG_NO_SCAN; }

// Entry i of a table of shorts, when the table is a string and i is inside it.
bool read_short(value table, vesk_intnat i, vesk_intnat *out)
{
  if (!is_string(table) || i < 0 || vesk_uintnat(i) >= vesk_string_length(table) / 2) return false;
  int16_t s;
  memcpy(&s, VESK_BYTES_VAL(table) + 2 * i, sizeof s);
  *out = s;
  return true;
}

// Field i of an array, when the array is one and i is inside it.
bool array_slot(value array, vesk_intnat i, value **out)
{
  if (!is_field_array(array) || i < 0 || vesk_uintnat(i) >= VESK_WOSIZE_VAL(array)) return false;
  *out = &VESK_FIELD(array, i);
  return true;
}

// The integer in field i of an array, when there is one.
bool read_int(value array, vesk_intnat i, vesk_intnat *out)
{
  value *slot;
  if (!array_slot(array, i, &slot) || !VESK_IS_INT(*slot)) return false;
  *out = VESK_INTVAL(*slot);
  return true;
}

// Stores an integer into a record field: no barrier is needed for an integer.
void store_int(value record, mlsize_t field, vesk_intnat n) { VESK_FIELD(record, field) = VESK_INT(n); }

// ---------------------------------------------------------------------------
// Lexer.

enum lex_table : mlsize_t {
  LEX_BASE,
  LEX_BACKTRACK,
  LEX_DEFAULT,
  LEX_TRANS,
  LEX_CHECK,
  LEX_BASE_CODE,
  LEX_BACKTRACK_CODE,
  LEX_DEFAULT_CODE,
  LEX_TRANS_CODE,
  LEX_CHECK_CODE,
  LEX_CODE,
  LEX_TABLE_FIELDS
};

enum lexbuf_field : mlsize_t {
  LB_REFILL,
  LB_BYTES,
  LB_BYTES_LEN,
  LB_ABS_OFFSET,
  LB_TOKEN_START,
  LB_READ_POS,
  LB_LAST_ACCEPT_POS,
  LB_LAST_ACCEPT_ACTION,
  LB_AT_EOF,
  LB_MEMORY_CELLS,
  LB_FIELDS
};

// The pseudo-character that stands for the end of input.
constexpr vesk_intnat end_of_input = 256;
// Ends a memory action program; as a source, stands for "no cell".
constexpr unsigned memory_code_end = 255;

[[noreturn]] void bad_lex_tables() { vesk_failwith("lexing: malformed tables"); }
[[noreturn]] void bad_lexbuf() { vesk_failwith("lexing: malformed buffer"); }

vesk_intnat lex_short(value tables, mlsize_t table, vesk_intnat i)
{
  vesk_intnat n;
  if (!read_short(VESK_FIELD(tables, table), i, &n)) bad_lex_tables();
  return n;
}

vesk_intnat lexbuf_int(value lexbuf, mlsize_t field)
{
  value v = VESK_FIELD(lexbuf, field);
  if (!VESK_IS_INT(v)) bad_lexbuf();
  return VESK_INTVAL(v);
}

// Runs the memory action program at byte `offset` of memory_code. A tag
// program (is_move false) stores -1 for the source 255; a move program stores
// `pos`. Other sources copy another cell.
void run_memory_program(value tables, value lexbuf, vesk_intnat offset, bool is_move, vesk_intnat pos)
{
  value code = VESK_FIELD(tables, LEX_CODE);
  value cells = VESK_FIELD(lexbuf, LB_MEMORY_CELLS);
  if (!is_string(code)) bad_lex_tables();
  vesk_intnat code_len = vesk_intnat(vesk_string_length(code));
  if (offset < 0) bad_lex_tables();
  const unsigned char *bytes = VESK_BYTES_VAL(code);
  for (vesk_intnat i = offset;; i += 2) {
    if (i >= code_len) bad_lex_tables();
    unsigned dst = bytes[i];
    if (dst == memory_code_end) return;
    if (i + 1 >= code_len) bad_lex_tables();
    unsigned src = bytes[i + 1];
    value *dst_slot;
    if (!array_slot(cells, dst, &dst_slot)) bad_lexbuf();
    value v;
    if (src == memory_code_end) {
      v = VESK_INT(is_move ? pos : -1);
    } else {
      value *src_slot;
      if (!array_slot(cells, src, &src_slot)) bad_lexbuf();
      v = *src_slot;
    }
    if (VESK_IS_INT(v)) *dst_slot = v;
    else vesk_modify(dst_slot, v);
  }
}

void run_tag_program(value tables, value lexbuf, mlsize_t offset_table, vesk_intnat state)
{
  run_memory_program(tables, lexbuf, lex_short(tables, offset_table, state), false, 0);
}

value run_lexer(value tables, value start_state, value lexbuf, bool with_memory)
{
  mlsize_t table_fields = with_memory ? LEX_TABLE_FIELDS : LEX_BASE_CODE;
  if (!VESK_IS_BLOCK(tables) || VESK_WOSIZE_VAL(tables) < table_fields) bad_lex_tables();
  mlsize_t lexbuf_fields = with_memory ? LB_FIELDS : LB_MEMORY_CELLS;
  if (!VESK_IS_BLOCK(lexbuf) || VESK_WOSIZE_VAL(lexbuf) < lexbuf_fields) bad_lexbuf();
  if (!VESK_IS_INT(start_state)) bad_lex_tables();

  value bytes = VESK_FIELD(lexbuf, LB_BYTES);
  if (!is_string(bytes)) bad_lexbuf();
  vesk_intnat bytes_len = lexbuf_int(lexbuf, LB_BYTES_LEN);
  if (bytes_len < 0 || vesk_uintnat(bytes_len) > vesk_string_length(bytes)) bad_lexbuf();

  vesk_intnat state = VESK_INTVAL(start_state);
  vesk_intnat read_pos = lexbuf_int(lexbuf, LB_READ_POS);
  if (read_pos < 0) bad_lexbuf();
  if (state >= 0) {
    store_int(lexbuf, LB_TOKEN_START, read_pos);
    store_int(lexbuf, LB_LAST_ACCEPT_POS, read_pos);
    store_int(lexbuf, LB_LAST_ACCEPT_ACTION, -1);
  } else {
    state = -state - 1;
  }

  for (;;) {
    vesk_intnat base = lex_short(tables, LEX_BASE, state);
    if (base < 0) {
      if (with_memory) run_tag_program(tables, lexbuf, LEX_BASE_CODE, state);
      return VESK_INT(-base - 1);
    }
    vesk_intnat backtrack = lex_short(tables, LEX_BACKTRACK, state);
    if (backtrack >= 0) {
      if (with_memory) run_tag_program(tables, lexbuf, LEX_BACKTRACK_CODE, state);
      store_int(lexbuf, LB_LAST_ACCEPT_POS, read_pos);
      store_int(lexbuf, LB_LAST_ACCEPT_ACTION, backtrack);
    }

    vesk_intnat c;
    if (read_pos >= bytes_len) {
      if (VESK_FIELD(lexbuf, LB_AT_EOF) == VESK_FALSE) {
        store_int(lexbuf, LB_READ_POS, read_pos);
        return VESK_INT(-state - 1);
      }
      c = end_of_input;
    } else {
      c = VESK_BYTES_VAL(bytes)[read_pos];
      read_pos += 1;
    }

    vesk_intnat check = 0;
    vesk_intnat next;
    if (read_short(VESK_FIELD(tables, LEX_CHECK), base + c, &check) && check == state)
      next = lex_short(tables, LEX_TRANS, base + c);
    else next = lex_short(tables, LEX_DEFAULT, state);

    if (next < 0) {
      vesk_intnat action = lexbuf_int(lexbuf, LB_LAST_ACCEPT_ACTION);
      vesk_intnat accept_pos = lexbuf_int(lexbuf, LB_LAST_ACCEPT_POS);
      store_int(lexbuf, LB_READ_POS, accept_pos);
      if (action == -1) vesk_failwith("lexing: empty token");
      return VESK_INT(action);
    }

    if (with_memory) {
      vesk_intnat base_code = lex_short(tables, LEX_BASE_CODE, state);
      vesk_intnat code_check = 0;
      vesk_intnat offset;
      if (read_short(VESK_FIELD(tables, LEX_CHECK_CODE), base_code + c, &code_check) && code_check == state)
        offset = lex_short(tables, LEX_TRANS_CODE, base_code + c);
      else offset = lex_short(tables, LEX_DEFAULT_CODE, state);
      if (offset > 0) run_memory_program(tables, lexbuf, offset, true, read_pos);
    }

    // The automaton consumed the end of input: a later call asks for a
    // refill before it reads on.
    if (c == end_of_input) VESK_FIELD(lexbuf, LB_AT_EOF) = VESK_FALSE;
    state = next;
    store_int(lexbuf, LB_READ_POS, read_pos);
  }
}

// ---------------------------------------------------------------------------
// Parser.

enum parse_table : mlsize_t {
  PT_ACTIONS,
  PT_CONST_MAP,
  PT_BLOCK_MAP,
  PT_LHS,
  PT_LEN,
  PT_DEFRED,
  PT_DGOTO,
  PT_SINDEX,
  PT_RINDEX,
  PT_GINDEX,
  PT_TABLE_SIZE,
  PT_TABLE,
  PT_CHECK,
  PT_ERROR_FN,
  PT_CONST_NAMES,
  PT_BLOCK_NAMES,
  PT_FIELDS
};

enum parse_env : mlsize_t {
  PE_STATES,
  PE_VALUES,
  PE_START_POS,
  PE_END_POS,
  PE_STACK_SIZE,
  PE_STACK_BASE,
  PE_LOOKAHEAD,
  PE_LOOKAHEAD_VALUE,
  PE_LOOKAHEAD_START,
  PE_LOOKAHEAD_END,
  PE_ACTION_SP,
  PE_REDUCE_LENGTH,
  PE_REDUCE_RULE,
  PE_TOP,
  PE_STATE,
  PE_ERROR_FLAG,
  PE_FIELDS
};

enum parse_command { IN_START, IN_TOKEN, IN_GROWN_FOR_SHIFT, IN_GROWN_FOR_REDUCE, IN_ACTION_DONE, IN_ERROR_SEEN };

enum parse_request {
  OUT_NEED_TOKEN,
  OUT_PARSE_ERROR,
  OUT_GROW_FOR_SHIFT,
  OUT_GROW_FOR_REDUCE,
  OUT_RUN_ACTION,
  OUT_CALL_ERROR_HANDLER
};

// The terminal that error rules shift, and the one that ends the input.
constexpr vesk_intnat error_terminal = 256;
constexpr vesk_intnat end_terminal = 0;
// error_flag after a recovery: this many tokens must be shifted before a new
// error calls the error function again.
constexpr vesk_intnat recovery_tokens = 3;

// Name `number` of a NUL-separated list. The list ends at its first empty
// name or at the end of the string; a number at or beyond that end has no
// name.
void print_token_name(value names, vesk_intnat number)
{
  static const char unknown[] = "<unknown token>";
  if (!is_string(names) || number < 0) {
    fputs(unknown, stderr);
    return;
  }
  const char *text = VESK_STRING_VAL(names);
  size_t len = vesk_string_length(names);
  size_t pos = 0;
  for (; number > 0; number--) {
    const void *nul = pos < len ? memchr(text + pos, 0, len - pos) : nullptr;
    if (pos >= len || text[pos] == 0 || nul == nullptr) {
      fputs(unknown, stderr);
      return;
    }
    pos = size_t(static_cast<const char *>(nul) - text) + 1;
  }
  if (pos >= len || text[pos] == 0) {
    fputs(unknown, stderr);
    return;
  }
  const void *nul = memchr(text + pos, 0, len - pos);
  size_t name_len = nul ? size_t(static_cast<const char *>(nul) - (text + pos)) : len - pos;
  fwrite(text + pos, 1, name_len, stderr);
}

void print_token_argument(value arg)
{
  if (VESK_IS_INT(arg)) fprintf(stderr, "%ld", long(VESK_INTVAL(arg)));
  else if (VESK_TAG_VAL(arg) == TAG_STRING) fwrite(VESK_STRING_VAL(arg), 1, vesk_string_length(arg), stderr);
  else if (VESK_TAG_VAL(arg) == TAG_DOUBLE) fprintf(stderr, "%g", vesk_double_val(arg));
  else fputc('_', stderr);
}

// entry(base, key): action_table[base + key] when base is nonzero, the index
// is within table_size and check_table holds `key` there. `bad` is set when a
// table the lookup needs cannot be read.
bool lookup(value tables, vesk_intnat base, vesk_intnat key, vesk_intnat *out, bool *bad)
{
  if (base == 0) return false;
  value size = VESK_FIELD(tables, PT_TABLE_SIZE);
  if (!VESK_IS_INT(size)) {
    *bad = true;
    return false;
  }
  vesk_intnat i = base + key;
  if (i < 0 || i > VESK_INTVAL(size)) return false;
  vesk_intnat check;
  if (!read_short(VESK_FIELD(tables, PT_CHECK), i, &check)) {
    *bad = true;
    return false;
  }
  if (check != key) return false;
  if (!read_short(VESK_FIELD(tables, PT_TABLE), i, out)) {
    *bad = true;
    return false;
  }
  return true;
}

// Stores v at index `top` of one of the four stacks, with the write barrier
// (the stacks may live in the major heap).
bool push_at(value env, mlsize_t stack, vesk_intnat top, value v)
{
  value *slot;
  if (!array_slot(VESK_FIELD(env, stack), top, &slot)) return false;
  vesk_modify(slot, v);
  return true;
}

bool env_int(value env, mlsize_t field, vesk_intnat *out)
{
  value v = VESK_FIELD(env, field);
  if (!VESK_IS_INT(v)) return false;
  *out = VESK_INTVAL(v);
  return true;
}

value run_parser(value tables, value env, value command, value argument)
{
  const value parse_error = VESK_INT(OUT_PARSE_ERROR);
  if (!VESK_IS_INT(command)) return parse_error;
  if (!VESK_IS_BLOCK(tables) || VESK_WOSIZE_VAL(tables) < PT_FIELDS) return parse_error;
  if (!VESK_IS_BLOCK(env) || VESK_WOSIZE_VAL(env) < PE_FIELDS) return parse_error;
  const bool trace = vesk_parser_trace != 0;

  vesk_intnat top, state, error_flag, stack_size;
  vesk_intnat n;          // the rule being reduced, or an entry found
  vesk_intnat lookahead;  // the terminal read, or -1
  bool bad = false;
  vesk_intnat cmd = VESK_INTVAL(command);
  if (cmd < IN_START || cmd > IN_ERROR_SEEN) return parse_error;
  if (!env_int(env, PE_TOP, &top)) return parse_error;
  if (cmd == IN_START) {
    state = 0;
    error_flag = 0;
  } else if (!env_int(env, PE_STATE, &state) || !env_int(env, PE_ERROR_FLAG, &error_flag)) {
    return parse_error;
  }

#define SAVE()                                 \
  do {                                         \
    store_int(env, PE_TOP, top);               \
    store_int(env, PE_STATE, state);           \
    store_int(env, PE_ERROR_FLAG, error_flag); \
  } while (0)
#define READ_SHORT(table, i, out) \
  if (!read_short(VESK_FIELD(tables, table), i, out)) goto bad_table
#define ENV_INT(field, out) \
  if (!env_int(env, field, out)) goto bad_table

  switch (cmd) {
  case IN_START: goto loop;
  case IN_TOKEN: {
    value arg = argument;
    if (VESK_IS_INT(arg)) {
      vesk_intnat terminal;
      if (!read_int(VESK_FIELD(tables, PT_CONST_MAP), VESK_INTVAL(arg), &terminal)) goto bad_table;
      store_int(env, PE_LOOKAHEAD, terminal);
      vesk_modify(&VESK_FIELD(env, PE_LOOKAHEAD_VALUE), VESK_UNIT);
      if (trace) {
        fprintf(stderr, "State %ld: read token ", long(state));
        print_token_name(VESK_FIELD(tables, PT_CONST_NAMES), VESK_INTVAL(arg));
        fputc('\n', stderr);
      }
    } else {
      if (VESK_WOSIZE_VAL(arg) < 1 || VESK_TAG_VAL(arg) >= TAG_NO_SCAN) goto bad_table;
      vesk_intnat terminal;
      if (!read_int(VESK_FIELD(tables, PT_BLOCK_MAP), VESK_TAG_VAL(arg), &terminal)) goto bad_table;
      store_int(env, PE_LOOKAHEAD, terminal);
      vesk_modify(&VESK_FIELD(env, PE_LOOKAHEAD_VALUE), VESK_FIELD(arg, 0));
      if (trace) {
        fprintf(stderr, "State %ld: read token ", long(state));
        print_token_name(VESK_FIELD(tables, PT_BLOCK_NAMES), VESK_TAG_VAL(arg));
        fputc('(', stderr);
        print_token_argument(VESK_FIELD(arg, 0));
        fputs(")\n", stderr);
      }
    }
    goto testshift;
  }
  case IN_GROWN_FOR_SHIFT: goto push;
  case IN_GROWN_FOR_REDUCE: SAVE(); return VESK_INT(OUT_RUN_ACTION);
  case IN_ACTION_DONE: {
    vesk_intnat asp;
    ENV_INT(PE_ACTION_SP, &asp);
    value *end_slot;
    if (!array_slot(VESK_FIELD(env, PE_END_POS), asp, &end_slot)) goto bad_table;
    value end = *end_slot;
    if (!push_at(env, PE_STATES, top, VESK_INT(state))) goto bad_table;
    if (!push_at(env, PE_VALUES, top, argument)) goto bad_table;
    if (!push_at(env, PE_END_POS, top, end)) goto bad_table;
    // An empty rule: the new symbol starts where the previous one ended.
    if (top > asp && !push_at(env, PE_START_POS, top, end)) goto bad_table;
    goto loop;
  }
  case IN_ERROR_SEEN: goto recover;
  }

loop:
  READ_SHORT(PT_DEFRED, state, &n);
  if (n != 0) goto reduce;
  ENV_INT(PE_LOOKAHEAD, &lookahead);
  if (lookahead >= 0) goto testshift;
  SAVE();
  return VESK_INT(OUT_NEED_TOKEN);

testshift : {
  ENV_INT(PE_LOOKAHEAD, &lookahead);
  vesk_intnat base;
  READ_SHORT(PT_SINDEX, state, &base);
  if (lookup(tables, base, lookahead, &n, &bad)) goto shift;
  if (bad) goto bad_table;
  READ_SHORT(PT_RINDEX, state, &base);
  if (lookup(tables, base, lookahead, &n, &bad)) goto reduce;
  if (bad) goto bad_table;
  if (error_flag > 0) goto recover;
  SAVE();
  return VESK_INT(OUT_CALL_ERROR_HANDLER);
}

shift:
  store_int(env, PE_LOOKAHEAD, -1);
  if (error_flag > 0) error_flag -= 1;
shift_recover:
  if (trace) fprintf(stderr, "State %ld: shift to state %ld\n", long(state), long(n));
  top += 1;
  ENV_INT(PE_STACK_SIZE, &stack_size);
  if (top >= stack_size) {
    state = n;
    SAVE();
    return VESK_INT(OUT_GROW_FOR_SHIFT);
  }
  state = n;
push:
  if (!push_at(env, PE_STATES, top, VESK_INT(state))) goto bad_table;
  if (!push_at(env, PE_VALUES, top, VESK_FIELD(env, PE_LOOKAHEAD_VALUE))) goto bad_table;
  if (!push_at(env, PE_START_POS, top, VESK_FIELD(env, PE_LOOKAHEAD_START))) goto bad_table;
  if (!push_at(env, PE_END_POS, top, VESK_FIELD(env, PE_LOOKAHEAD_END))) goto bad_table;
  goto loop;

reduce : {
  if (trace) fprintf(stderr, "State %ld: reduce by rule %ld\n", long(state), long(n));
  vesk_intnat length, lhs;
  READ_SHORT(PT_LEN, n, &length);
  READ_SHORT(PT_LHS, n, &lhs);
  store_int(env, PE_ACTION_SP, top);
  store_int(env, PE_REDUCE_RULE, n);
  store_int(env, PE_REDUCE_LENGTH, length);
  top = top - length + 1;
  vesk_intnat below;
  if (!read_int(VESK_FIELD(env, PE_STATES), top - 1, &below)) goto bad_table;
  vesk_intnat goto_base;
  READ_SHORT(PT_GINDEX, lhs, &goto_base);
  if (!lookup(tables, goto_base, below, &state, &bad)) {
    if (bad) goto bad_table;
    READ_SHORT(PT_DGOTO, lhs, &state);
  }
  ENV_INT(PE_STACK_SIZE, &stack_size);
  SAVE();
  return VESK_INT(top >= stack_size ? OUT_GROW_FOR_REDUCE : OUT_RUN_ACTION);
}

recover:
  if (error_flag <= 2) {
    vesk_intnat stack_base;
    ENV_INT(PE_STACK_BASE, &stack_base);
    for (;;) {
      vesk_intnat s, base;
      if (!read_int(VESK_FIELD(env, PE_STATES), top, &s)) goto bad_table;
      READ_SHORT(PT_SINDEX, s, &base);
      if (lookup(tables, base, error_terminal, &n, &bad)) {
        if (trace) fprintf(stderr, "Recovering in state %ld\n", long(s));
        error_flag = recovery_tokens;
        goto shift_recover;
      }
      if (bad) goto bad_table;
      if (trace) fprintf(stderr, "Discarding state %ld\n", long(s));
      if (top <= stack_base) {
        if (trace) fputs("No more states to discard\n", stderr);
        SAVE();
        return parse_error;
      }
      top -= 1;
    }
  }
  ENV_INT(PE_LOOKAHEAD, &lookahead);
  if (lookahead == end_terminal) {
    SAVE();
    return parse_error;
  }
  if (trace) fputs("Discarding last token read\n", stderr);
  store_int(env, PE_LOOKAHEAD, -1);
  goto loop;

bad_table:
  return parse_error;
#undef SAVE
#undef READ_SHORT
#undef ENV_INT
}

}  // namespace

VESK_PRIM value vesk_lex_engine(value tables, value start_state, value lexbuf)
{
  return run_lexer(tables, start_state, lexbuf, false);
}
VESK_PRIM value vesk_new_lex_engine(value tables, value start_state, value lexbuf)
{
  return run_lexer(tables, start_state, lexbuf, true);
}
VESK_PRIM value vesk_parse_engine(value tables, value env, value command, value argument)
{
  return run_parser(tables, env, command, argument);
}

VESK_PRIM value vesk_set_parser_trace(value flag)
{
  value previous = VESK_BOOL(vesk_parser_trace != 0);
  vesk_parser_trace = vesk_uintnat(VESK_INTVAL(flag));
  return previous;
}
