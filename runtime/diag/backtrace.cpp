// Exception backtraces.
//
// While backtraces are on, every raise stores the code addresses found in
// the frames the exception leaves (from the raising instruction up to the
// handler) in a buffer of BACKTRACE_BUFFER_SIZE addresses; a re-raise of the
// same exception appends. Addresses are stored as they are; as language
// values (raw backtraces, blocks of tag 0) each has its lowest bit set, so
// the collector takes it for an integer, and the null slot is the integer 0.
// Locations are looked up in the debug-information table.
#include "diag/backtrace.h"

#include <cstdio>

#include "diag/debuginfo.h"
#include "memory/primitives.h"
#include "vesk/alloc.h"
#include "vesk/fail.h"
#include "vesk/misc.h"
#include "vesk/state.h"

namespace {

// Records code addresses in a per-state buffer when an exception is raised and later turns them
// into text on stderr or into language values. Stashing fills the buffer, raw_backtrace copies it
// into a heap block, and convert maps each slot of such a block to a location; restoring goes the
// other way. The current call stack is walked separately, into a C array owned by the caller. The
// buffer is allocated on first need, so readers check for null, and backtrace_pos says how many
// entries are valid.
uintptr_t *buffer() { return static_cast<uintptr_t *>(Vesk_state->backtrace_buffer); }

value slot_value(uintptr_t pc) { return value(pc | 1); }
uintptr_t slot_pc(value slot) { return uintptr_t(slot) & ~uintptr_t(1); }

bool in_known_code(value w) { return vesk_find_debug_info(uintptr_t(w)) != nullptr; }

void print_location(vesk_intnat index, uintptr_t pc)
{
  location_info loc;
  vesk_debuginfo_location(pc, &loc);
  // A raise that no event covers was inserted by the compiler.
  if (!loc.valid && loc.is_raise) return;
  // Position 0 is where the exception started; a raise event at any later position was appended by
  // a re-raise.
  const char *label = loc.is_raise ? (index == 0 ? "Raised at" : "Re-raised at")
                                   : (index == 0 ? "Raised by primitive operation at" : "Called from");
  const char *suffix = loc.is_inlined ? " (inlined)" : "";
  if (!loc.valid) {
    fprintf(stderr, "%s unknown location%s\n", label, suffix);
    return;
  }
  fprintf(stderr, "%s %s in file \"%s\"%s, line %d, characters %d-%d\n", label, loc.def_name, loc.source_file,
          suffix, loc.line, loc.start_char, loc.end_char);
}

// The location value of a code address.
value location_value(uintptr_t pc)
{
  location_info loc;
  vesk_debuginfo_location(pc, &loc);
  if (!loc.valid) {
    // An unknown location is a one-field block of tag 1, told apart by its tag from the
    // seven-field block of tag 0 below.
    value v = vesk_alloc_small(1, 1);
    VESK_FIELD(v, 0) = VESK_BOOL(loc.is_raise);
    return v;
  }
  value file = VESK_UNIT, name = VESK_UNIT;
  local_root_frame roots;
  // The second string copy and the block allocation can each move the strings made before them, so
  // both are rooted. The block comes last, so nothing allocates while its fields are still unset.
  vesk_push_local_roots2(&roots, &file, &name);
  file = vesk_copy_string(loc.source_file);
  name = vesk_copy_string(loc.def_name);
  value v = vesk_alloc_small(7, 0);
  VESK_FIELD(v, 0) = VESK_BOOL(loc.is_raise);
  VESK_FIELD(v, 1) = file;
  VESK_FIELD(v, 2) = VESK_INT(loc.line);
  VESK_FIELD(v, 3) = VESK_INT(loc.start_char);
  VESK_FIELD(v, 4) = VESK_INT(loc.end_char);
  VESK_FIELD(v, 5) = VESK_BOOL(loc.is_inlined);
  VESK_FIELD(v, 6) = name;
  vesk_pop_local_roots(&roots);
  return v;
}

// An array of the location values of the n slots of bt (a raw backtrace),
// null slots skipped when skip_null is set.
value convert(value bt, bool skip_null)
{
  mlsize_t n = VESK_WOSIZE_VAL(bt);
  // Counting first lets the array be allocated at its exact final length.
  mlsize_t kept = 0;
  for (mlsize_t i = 0; i < n; i++)
    if (!skip_null || slot_pc(VESK_FIELD(bt, i)) != 0) kept++;
  value result = VESK_UNIT, item = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots3(&roots, &bt, &result, &item);
  result = vesk_alloc(kept, 0);
  // Every field needs a valid value before location_value allocates, since a collection may scan
  // the array half filled.
  for (mlsize_t i = 0; i < kept; i++) vesk_initialize(&VESK_FIELD(result, i), VESK_UNIT);
  mlsize_t j = 0;
  for (mlsize_t i = 0; i < n; i++) {
    uintptr_t pc = slot_pc(VESK_FIELD(bt, i));
    if (skip_null && pc == 0) continue;
    item = location_value(pc);
    // The array may have outlived a collection by now while item is new, so the store goes through
    // the write barrier.
    vesk_modify(&VESK_FIELD(result, j), item);
    j++;
  }
  vesk_pop_local_roots(&roots);
  return result;
}

value raw_backtrace()
{
  struct Vesk_state *s = Vesk_state;
  // With recording off or nothing stored, the answer is the shared empty block rather than an
  // error.
  if (!s->backtrace_active || buffer() == nullptr || s->backtrace_pos == 0) return VESK_ATOM(0);
  vesk_intnat n = s->backtrace_pos;
  value bt = vesk_alloc(mlsize_t(n), 0);
  // Slots are integers to the collector: no write barrier is needed.
  for (vesk_intnat i = 0; i < n; i++) VESK_FIELD(bt, i) = slot_value(buffer()[i]);
  return bt;
}

}  // namespace

extern "C" {

VESK_INTERNAL void vesk_record_backtraces(vesk_intnat flag)
{
  struct Vesk_state *s = Vesk_state;
  // Setting the same state again keeps the stored trace; only a real change clears it.
  if (flag == s->backtrace_active) return;
  s->backtrace_active = flag;
  s->backtrace_pos = 0;
  s->backtrace_last_exn = VESK_UNIT;
}

// Reports failure as -1 instead of raising, because it is also called in the middle of a raise;
// the callers then go without a trace.
VESK_INTERNAL int vesk_alloc_backtrace_buffer(void)
{
  void *p = vesk_stat_alloc_noexc(BACKTRACE_BUFFER_SIZE * sizeof(uintptr_t));
  if (p == nullptr) return -1;
  Vesk_state->backtrace_buffer = p;
  return 0;
}

VESK_INTERNAL void vesk_stash_backtrace(value exn, value *sp, int reraise)
{
  struct Vesk_state *s = Vesk_state;
  // Both conditions are needed to append: if a raise stored 3 addresses, a re-raise of the same
  // exception continues at position 3, while a plain raise of that same value starts again at 0.
  if (exn != s->backtrace_last_exn || !reraise) {
    s->backtrace_pos = 0;
    s->backtrace_last_exn = exn;
  }
  if (buffer() == nullptr && vesk_alloc_backtrace_buffer() == -1) return;
  for (value *p = sp; uintptr_t(p) < uintptr_t(s->trapsp); p++) {
    value w = *p;
    if (VESK_IS_INT(w)) continue;
    // A full buffer drops the rest, so the frames nearest the raise are the ones kept.
    if (s->backtrace_pos >= BACKTRACE_BUFFER_SIZE) break;
    // The stack mixes code addresses with other pointers; only words that the debug table knows
    // are taken as frames.
    if (in_known_code(w)) buffer()[s->backtrace_pos++] = uintptr_t(w);
  }
}

VESK_INTERNAL void vesk_print_exception_backtrace(void)
{
  if (!vesk_debug_info_available()) {
    fprintf(stderr, "(Cannot print stack backtrace: no debug information available)\n");
    return;
  }
  struct Vesk_state *s = Vesk_state;
  for (vesk_intnat i = 0; buffer() != nullptr && i < s->backtrace_pos; i++)
    if (buffer()[i] != 0) print_location(i, buffer()[i]);
  // Printed after the locations, to explain why they may all have come out as unknown.
  switch (vesk_debug_info_status()) {
  case -1: fprintf(stderr, "(Cannot print locations:\n bytecode executable program file not found)\n"); break;
  case -2:
    fprintf(stderr, "(Cannot print locations:\n bytecode executable program file appears to be corrupt)\n");
    break;
  case -3:
    fprintf(stderr, "(Cannot print locations:\n bytecode executable program file has wrong magic number)\n");
    break;
  case -4:
    fprintf(stderr, "(Cannot print locations:\n bytecode executable program file cannot be opened;\n "
                    "-- too many open files. Try running with LORVRUNPARAM=b=2)\n");
    break;
  default: break;
  }
}

// Works as an iterator: each call moves *sp past the word it examined and returns the next known
// code address, or 0 at the top of the stack. The caller must pass the same two cursors each time,
// since *trap follows the chain of handlers in step with *sp.
VESK_INTERNAL uintptr_t vesk_next_frame_pointer(value **sp, value **trap)
{
  value *high = Vesk_state->stack_high;
  while (uintptr_t(*sp) < uintptr_t(high)) {
    value *p = (*sp)++;
    value w = *p;
    if (VESK_IS_INT(w)) continue;
    // A handler's address marks where an exception would resume, not a call in progress, so it is
    // skipped. If the second word holds 10, the next handler lies 10 words higher.
    if (p == *trap) {
      // The handler's saved code address; the next handler is linked by
      // the frame's second word, an offset in words.
      *trap = p + VESK_INTVAL(p[1]);
      continue;
    }
    if (in_known_code(w)) return uintptr_t(w);
  }
  return 0;
}

// Gathers at most max addresses, already in slot form, and returns how many. The array belongs to
// the caller, who may pass it again with its capacity to reuse it and must free it. A max of zero
// or less leaves both untouched.
VESK_INTERNAL vesk_intnat vesk_collect_current_callstack(value **trace, vesk_intnat *capacity, vesk_intnat max)
{
  value *sp = Vesk_state->extern_sp, *trap = Vesk_state->trapsp;
  if (max <= 0) return 0;
  if (*capacity == 0) {
    *trace = static_cast<value *>(vesk_stat_alloc_noexc(32 * sizeof(value)));
    if (*trace == nullptr) return 0;
    *capacity = 32;
  }
  vesk_intnat count = 0;
  while (count < max) {
    uintptr_t pc = vesk_next_frame_pointer(&sp, &trap);
    if (pc == 0) break;
    // Grows only when another address is waiting, from 32 to 64 at the 33rd. If that fails, the
    // shorter trace gathered so far is returned.
    if (count == *capacity) {
      void *p = vesk_stat_resize_noexc(*trace, size_t(*capacity) * 2 * sizeof(value));
      if (p == nullptr) break;
      *trace = static_cast<value *>(p);
      *capacity *= 2;
    }
    (*trace)[count++] = slot_value(pc);
  }
  return count;
}

VESK_PRIM value vesk_record_backtrace(value b)
{
  vesk_record_backtraces(VESK_INTVAL(b) != 0);
  return VESK_UNIT;
}

VESK_PRIM value vesk_backtrace_status(value unit)
{
  (void)unit;
  return VESK_BOOL(Vesk_state->backtrace_active != 0);
}

VESK_PRIM value vesk_get_exception_raw_backtrace(value unit)
{
  (void)unit;
  return raw_backtrace();
}

VESK_PRIM value vesk_restore_raw_backtrace(value exn, value bt)
{
  struct Vesk_state *s = Vesk_state;
  // Remembering the exception makes a following re-raise of it append to the restored trace
  // instead of starting a new one.
  s->backtrace_last_exn = exn;
  // At most the buffer's size: a longer raw backtrace keeps its first slots.
  mlsize_t n = VESK_WOSIZE_VAL(bt);
  if (n > BACKTRACE_BUFFER_SIZE) n = BACKTRACE_BUFFER_SIZE;
  // An empty trace only resets the position and needs no buffer.
  if (n == 0) {
    s->backtrace_pos = 0;
    return VESK_UNIT;
  }
  if (buffer() == nullptr && vesk_alloc_backtrace_buffer() == -1) return VESK_UNIT;
  for (mlsize_t i = 0; i < n; i++) buffer()[i] = slot_pc(VESK_FIELD(bt, i));
  s->backtrace_pos = vesk_intnat(n);
  return VESK_UNIT;
}

VESK_PRIM value vesk_raw_backtrace_length(value bt) { return VESK_INT(VESK_WOSIZE_VAL(bt)); }

VESK_PRIM value vesk_raw_backtrace_slot(value bt, value index)
{
  vesk_intnat i = VESK_INTVAL(index);
  if (i < 0 || mlsize_t(i) >= VESK_WOSIZE_VAL(bt))
    vesk_invalid_argument("Printexc.get_raw_backtrace_slot: index out of bounds");
  return VESK_FIELD(bt, i);
}

VESK_PRIM value vesk_raw_backtrace_next_slot(value slot)
{
  (void)slot;
  return VESK_INT(0);
}

VESK_PRIM value vesk_convert_raw_backtrace_slot(value slot)
{
  if (!vesk_debug_info_available()) vesk_failwith("No debug information available");
  return location_value(slot_pc(slot));
}

VESK_PRIM value vesk_convert_raw_backtrace(value bt)
{
  if (!vesk_debug_info_available()) vesk_failwith("No debug information available");
  // Null slots are dropped here, so the array can be shorter than bt and its indices need not
  // match.
  return convert(bt, true);
}

VESK_PRIM value vesk_get_exception_backtrace(value unit)
{
  (void)unit;
  if (!vesk_debug_info_available()) return VESK_INT(0);
  value arr = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots1(&roots, &arr);
  arr = raw_backtrace();
  // Here null slots are kept, so positions in the array match those of the raw trace.
  arr = convert(arr, false);
  // This allocation may move the array; arr is a root, so the store below reads its current
  // address.
  value some = vesk_alloc_small(1, 0);
  VESK_FIELD(some, 0) = arr;
  vesk_pop_local_roots(&roots);
  return some;
}

VESK_PRIM value vesk_get_current_callstack(value max)
{
  value *trace = nullptr;
  vesk_intnat capacity = 0;
  vesk_intnat n = vesk_collect_current_callstack(&trace, &capacity, VESK_INTVAL(max));
  value bt = vesk_alloc(mlsize_t(n), 0);
  // The slots were tagged when collected, so the collector sees integers and plain stores are
  // enough.
  for (vesk_intnat i = 0; i < n; i++) VESK_FIELD(bt, i) = trace[i];
  vesk_stat_free(trace);
  return bt;
}

VESK_PRIM value vesk_ml_debug_info_status(value unit)
{
  (void)unit;
  return VESK_INT(vesk_debug_info_status());
}

}  // extern "C"
