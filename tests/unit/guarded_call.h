// Calling a primitive under a bytecode exception handler, so that a raise
// lands back in the test with the exception to inspect. The call is a plain
// function of values prepared beforehand: no frame that the raise jumps over
// holds anything to destroy.
#ifndef LORV_GUARDED_CALL_H
#define LORV_GUARDED_CALL_H

#include <string>

#include "interp_harness.h"
#include "vesk/alloc.h"

namespace lorv_test {

// Positions of builtin exceptions in the global data of GlobalData.
constexpr int out_of_memory_position = 0;
constexpr int invalid_argument_position = 3;

struct Outcome {
  bool raised;
  value v;  // the result, or the exception
};

namespace guarded_detail {
using body_fn = value (*)(value *args);
inline body_fn body;
inline value args[5];
inline bool raised;
inline value prim_run(value) { return body(args); }
inline value prim_caught(value exn)
{
  raised = true;
  return exn;
}
}  // namespace guarded_detail

// Runs body(args) in the interpreter; the arguments are local roots meanwhile.
inline Outcome run_guarded(value (*body)(value *args), value a = VESK_UNIT, value b = VESK_UNIT,
                           value c = VESK_UNIT, value d = VESK_UNIT, value e = VESK_UNIT)
{
  namespace g = guarded_detail;
  static const primitive_map prims = {{"test_run", reinterpret_cast<void *>(g::prim_run)},
                                      {"test_caught", reinterpret_cast<void *>(g::prim_caught)}};
  Program p("PUSH_HANDLER h\nLOAD_INT 0\nEXT_CALL1 test_run\nPOP_HANDLER\nHALT\nh: EXT_CALL1 test_caught\nHALT",
                   prims);
  g::body = body;
  g::args[0] = a, g::args[1] = b, g::args[2] = c, g::args[3] = d, g::args[4] = e;
  g::raised = false;
  local_root_frame roots;
  vesk_push_local_roots_n(&roots, g::args, 5);
  value r = p.run();
  vesk_pop_local_roots(&roots);
  return {g::raised, r};
}

// The message of an Invalid_argument, or a description of what was raised instead.
inline std::string invalid_argument_text(const Outcome &o, const GlobalData &globals)
{
  if (!o.raised) return "(nothing raised)";
  if (!VESK_IS_BLOCK(o.v) || VESK_WOSIZE_VAL(o.v) != 2 ||
      VESK_FIELD(o.v, 0) != globals.exception(invalid_argument_position))
    return "(not Invalid_argument)";
  value msg = VESK_FIELD(o.v, 1);
  return std::string(VESK_STRING_VAL(msg), vesk_string_length(msg));
}

inline bool raised_out_of_memory(const Outcome &o, const GlobalData &globals)
{
  return o.raised && o.v == globals.exception(out_of_memory_position);
}

}  // namespace lorv_test

#endif
