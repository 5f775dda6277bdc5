// Raising exceptions, the builtin exceptions, and the end of a program whose
// exception escaped.
//
// A raise stores the exception in exn_bucket and jumps to the context of the
// innermost interpreter activation (external_raise), which restores its local
// roots and looks for a handler. With no activation running the program ends
// as an uncaught exception would.
#include "interp/fail.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/backtrace.h"
#include "diag/debugger.h"
#include "gc/memprof.h"
#include "interp/signals.h"
#include "memory/alloc.h"
#include "memory/memory.h"
#include "startup/named_values.h"
#include "vesk/address_class.h"
#include "vesk/callback.h"
#include "vesk/io.h"
#include "vesk/misc.h"

namespace {

// Positions of the builtin exceptions in the global data.
enum builtin_exception {
  OUT_OF_MEMORY_EXN = 0,
  SYS_ERROR_EXN = 1,
  FAILURE_EXN = 2,
  INVALID_EXN = 3,
  END_OF_FILE_EXN = 4,
  ZERO_DIVIDE_EXN = 5,
  NOT_FOUND_EXN = 6,
  MATCH_FAILURE_EXN = 7,
  STACK_OVERFLOW_EXN = 8,
  SYS_BLOCKED_IO_EXN = 9,
  ASSERT_FAILURE_EXN = 10,
  UNDEFINED_RECURSIVE_MODULE_EXN = 11,
};

// Before the global data exist there is no exception to raise: the process
// ends with the report an uncaught exception would give.
void check_global_data(const char *name)
{
  if (vesk_global_data != 0) return;
  fprintf(stderr, "Fatal error: exception %s\n", name);
  exit(2);
}

void check_global_data_with_message(const char *name, const char *msg)
{
  if (vesk_global_data != 0) return;
  fprintf(stderr, "Fatal error: exception %s(\"%s\")\n", name, msg);
  exit(2);
}

value builtin(builtin_exception e) { return VESK_FIELD(vesk_global_data, e); }

[[noreturn]] void raise_builtin_constant(builtin_exception e, const char *name)
{
  check_global_data(name);
  vesk_raise_constant(builtin(e));
}

[[noreturn]] void raise_builtin_with_string(builtin_exception e, const char *name, const char *msg)
{
  check_global_data_with_message(name, msg);
  vesk_raise_with_string(builtin(e), msg);
}

[[noreturn]] void raise_builtin_with_value(builtin_exception e, const char *name, value msg)
{
  check_global_data_with_message(name, VESK_STRING_VAL(msg));
  vesk_raise_with_arg(builtin(e), msg);
}

// Appends to a 256-byte buffer that holds at most 255 characters.
struct text_buffer {
  char text[256];
  size_t len;
  void add(const char *s)
  {
    while (*s != '\0' && len < sizeof text - 1) text[len++] = *s++;
    text[len] = '\0';
  }
};

// A program can raise any value: code that misuses its global data can even
// raise a pointer out of the heap (a code pointer read as a field). The
// report reads only blocks of the heap or of static data, and only the
// fields they have.
bool readable_block(value v) { return VESK_IS_BLOCK(v) && VESK_IS_IN_VALUE_AREA(v); }

void add_item(text_buffer &buf, value item)
{
  if (VESK_IS_INT(item)) {
    char num[24];
    snprintf(num, sizeof num, "%ld", long(VESK_INTVAL(item)));
    buf.add(num);
  } else if (readable_block(item) && VESK_TAG_VAL(item) == TAG_STRING) {
    buf.add("\"");
    buf.add(VESK_STRING_VAL(item));
    buf.add("\"");
  } else {
    buf.add("_");
  }
}

// The name of an exception constructor: an object block whose field 0 is the
// name string; null for a value of any other shape.
const char *constructor_name(value c)
{
  if (!readable_block(c) || VESK_TAG_VAL(c) != TAG_OBJECT || VESK_WOSIZE_VAL(c) < 1) return nullptr;
  value name = VESK_FIELD(c, 0);
  if (!readable_block(name) || VESK_TAG_VAL(name) != TAG_STRING) return nullptr;
  return VESK_STRING_VAL(name);
}

}  // namespace

extern "C" {

VESK_API int vesk_abort_on_uncaught_exn = 0;

VESK_API void vesk_raise(value v)
{
  struct Vesk_state *s = Vesk_state;
  // A channel operation interrupted by this raise releases its lock.
  if (vesk_channel_mutex_unlock_exn != nullptr) vesk_channel_mutex_unlock_exn();
  if (vesk_something_to_do) {
    local_root_frame roots;
    vesk_push_local_roots1(&roots, &v);
    value res = vesk_do_pending_actions_exn();
    vesk_pop_local_roots(&roots);
    if (VESK_IS_EXCEPTION_RESULT(res)) v = res;
  }
  if (VESK_IS_EXCEPTION_RESULT(v)) v = VESK_EXTRACT_EXCEPTION(v);
  s->exn_bucket = v;
  if (s->external_raise == nullptr) vesk_fatal_uncaught_exception(v);
  siglongjmp(static_cast<vesk_jmp_context *>(s->external_raise)->buf, 1);
}

VESK_API void vesk_raise_constant(value tag) { vesk_raise(tag); }

VESK_API void vesk_raise_with_arg(value tag, value arg)
{
  local_root_frame roots;
  vesk_push_local_roots2(&roots, &tag, &arg);
  value exn = vesk::alloc_small(2, 0);
  VESK_FIELD(exn, 0) = tag;
  VESK_FIELD(exn, 1) = arg;
  vesk_pop_local_roots(&roots);
  vesk_raise(exn);
}

VESK_API void vesk_raise_with_args(value tag, int nargs, value args[])
{
  if (nargs < 0 || nargs > 255) vesk_fatal_error("vesk_raise_with_args: %d arguments", nargs);
  local_root_frame roots;
  vesk_push_local_roots1(&roots, &tag);
  local_root_frame arg_roots;
  vesk_push_local_roots_n(&arg_roots, args, nargs);
  value exn = vesk::alloc_small(mlsize_t(nargs) + 1, 0);
  VESK_FIELD(exn, 0) = tag;
  for (int i = 0; i < nargs; i++) VESK_FIELD(exn, i + 1) = args[i];
  vesk_pop_local_roots(&arg_roots);
  vesk_pop_local_roots(&roots);
  vesk_raise(exn);
}

VESK_API void vesk_raise_with_string(value tag, const char *msg)
{
  local_root_frame roots;
  vesk_push_local_roots1(&roots, &tag);
  value text = vesk_copy_string(msg);
  vesk_pop_local_roots(&roots);
  vesk_raise_with_arg(tag, text);
}

VESK_API void vesk_failwith(const char *msg) { raise_builtin_with_string(FAILURE_EXN, "Failure", msg); }
VESK_API void vesk_failwith_value(value msg) { raise_builtin_with_value(FAILURE_EXN, "Failure", msg); }
VESK_API void vesk_invalid_argument(const char *msg)
{
  raise_builtin_with_string(INVALID_EXN, "Invalid_argument", msg);
}
VESK_API void vesk_invalid_argument_value(value msg)
{
  raise_builtin_with_value(INVALID_EXN, "Invalid_argument", msg);
}
VESK_API void vesk_raise_sys_error(value msg) { raise_builtin_with_value(SYS_ERROR_EXN, "Sys_error", msg); }
VESK_API void vesk_raise_out_of_memory(void) { raise_builtin_constant(OUT_OF_MEMORY_EXN, "Out_of_memory"); }
VESK_API void vesk_raise_end_of_file(void) { raise_builtin_constant(END_OF_FILE_EXN, "End_of_file"); }
VESK_API void vesk_raise_zero_divide(void) { raise_builtin_constant(ZERO_DIVIDE_EXN, "Division_by_zero"); }
VESK_API void vesk_raise_not_found(void) { raise_builtin_constant(NOT_FOUND_EXN, "Not_found"); }
VESK_INTERNAL void vesk_raise_stack_overflow(void) { raise_builtin_constant(STACK_OVERFLOW_EXN, "Stack_overflow"); }
VESK_API void vesk_raise_sys_blocked_io(void) { raise_builtin_constant(SYS_BLOCKED_IO_EXN, "Sys_blocked_io"); }
VESK_API void vesk_array_bound_error(void) { vesk_invalid_argument("index out of bounds"); }

VESK_API void vesk_raise_if_exception(value res)
{
  if (VESK_IS_EXCEPTION_RESULT(res)) vesk_raise(VESK_EXTRACT_EXCEPTION(res));
}

VESK_API int vesk_is_special_exception(value exn)
{
  if (vesk_global_data == 0) return 0;
  return exn == builtin(MATCH_FAILURE_EXN) || exn == builtin(ASSERT_FAILURE_EXN) ||
         exn == builtin(UNDEFINED_RECURSIVE_MODULE_EXN);
}

VESK_API char *vesk_format_exception(value exn)
{
  text_buffer buf;
  buf.len = 0;
  buf.text[0] = '\0';
  const char *name = nullptr;
  if (readable_block(exn) && VESK_TAG_VAL(exn) == 0 && VESK_WOSIZE_VAL(exn) >= 1) {
    name = constructor_name(VESK_FIELD(exn, 0));
    buf.add(name != nullptr ? name : "_");
    value items = exn;
    mlsize_t start = 1;
    if (VESK_WOSIZE_VAL(exn) == 2 && readable_block(VESK_FIELD(exn, 1)) && VESK_TAG_VAL(VESK_FIELD(exn, 1)) == 0 &&
        vesk_is_special_exception(VESK_FIELD(exn, 0))) {
      items = VESK_FIELD(exn, 1);
      start = 0;
    }
    buf.add("(");
    for (mlsize_t i = start; i < VESK_WOSIZE_VAL(items); i++) {
      if (i > start) buf.add(", ");
      add_item(buf, VESK_FIELD(items, i));
    }
    buf.add(")");
  } else if ((name = constructor_name(exn)) != nullptr) {
    buf.add(name);
  } else {
    add_item(buf, exn);
  }
  char *copy = static_cast<char *>(vesk_stat_alloc_noexc(buf.len + 1));
  if (copy != nullptr) memcpy(copy, buf.text, buf.len + 1);
  return copy;
}

VESK_API void vesk_fatal_uncaught_exception(value exn)
{
  // A handler that raises, or an uncaught exception while one is being
  // reported, falls back once to the default report of this exception.
  static bool reporting = false;
  bool reentered = reporting;
  reporting = true;
  bool handled = false;
  value *handler = reentered ? nullptr : vesk_named_value("Printexc.handle_uncaught_exception");
  // The report and the at-exit code are not the program's allocations.
  vesk_memprof_set_suspended(1);
  if (handler != nullptr) {
    local_root_frame roots;
    vesk_push_local_roots1(&roots, &exn);
    value res = vesk_callback2_exn(*handler, exn, VESK_BOOL(vesk_debugger_in_use));
    vesk_pop_local_roots(&roots);
    handled = !VESK_IS_EXCEPTION_RESULT(res);
  }
  if (!handled) {
    char *msg = vesk_format_exception(exn);
    // The at-exit code must not overwrite the recorded backtrace.
    vesk_intnat saved_active = Vesk_state->backtrace_active;
    vesk_intnat saved_pos = Vesk_state->backtrace_pos;
    Vesk_state->backtrace_active = 0;
    value *at_exit = reentered ? nullptr : vesk_named_value("Pervasives.do_at_exit");
    if (at_exit != nullptr) vesk_callback_exn(*at_exit, VESK_UNIT);
    Vesk_state->backtrace_active = saved_active;
    Vesk_state->backtrace_pos = saved_pos;
    fprintf(stderr, "Fatal error: exception %s\n", msg != nullptr ? msg : "(unprintable)");
    vesk_stat_free(msg);
    if (saved_active && !vesk_debugger_in_use) vesk_print_exception_backtrace();
  }
  fflush(stderr);
  if (vesk_abort_on_uncaught_exn) abort();
  exit(2);
}

}  // extern "C"
