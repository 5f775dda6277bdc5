// Calling bytecode closures from native code.
//
// A callback pushes the arguments, a return frame into the callback code and
// the closure, then runs the 7-word callback code (LOAD_SLOT k, CALL n,
// DROP 1, HALT) in a new activation: the closure returns to the DROP, which
// pops the closure, and HALT hands back the result.
#include <cstring>

#include "interp/interp.h"
#include "interp/stack.h"
#include "memory/primitives.h"
#include "startup/code.h"
#include "vesk/alloc.h"
#include "vesk/callback.h"
#include "vesk/fail.h"

namespace {

// The largest argument count: the frame's 4 extra words stay within the
// 256 words every body and primitive may use.
constexpr int max_callback_args = 252;

uint32_t callback_code[7] = {LOAD_SLOT, 0, CALL, 0, DROP, 1, HALT};
bool callback_code_threaded = false;

void prepare_callback_code()
{
  if (callback_code_threaded) return;
  vesk_thread_code(callback_code, sizeof callback_code);
  vesk_register_code_fragment(reinterpret_cast<char *>(callback_code),
                              reinterpret_cast<char *>(callback_code) + sizeof callback_code, DIGEST_NONE, nullptr);
  callback_code_threaded = true;
}

}  // namespace

extern "C" {

VESK_API value vesk_callbackN_exn(value closure, int narg, value args[])
{
  if (narg < 0 || narg > max_callback_args) vesk_invalid_argument("callback: too many arguments");
  struct Vesk_state *s = Vesk_state;
  vesk_uintnat needed = vesk_uintnat(narg) + 4;
  if (uintptr_t(s->extern_sp) - uintptr_t(s->stack_low) < needed * sizeof(value)) {
    local_root_frame roots;
    vesk_push_local_roots1(&roots, &closure);
    local_root_frame arg_roots;
    vesk_push_local_roots_n(&arg_roots, args, narg);
    vesk_realloc_stack(needed);
    vesk_pop_local_roots(&arg_roots);
    vesk_pop_local_roots(&roots);
  }
  s->extern_sp -= needed;
  value *sp = s->extern_sp;
  for (int i = 0; i < narg; i++) sp[i] = args[i];
  prepare_callback_code();
  sp[narg] = value(reinterpret_cast<uintptr_t>(&callback_code[4]));
  sp[narg + 1] = VESK_UNIT;
  sp[narg + 2] = VESK_INT(0);
  sp[narg + 3] = closure;
  callback_code[1] = uint32_t(narg + 3);
  callback_code[3] = uint32_t(narg);
  value res = vesk_interprete(callback_code, sizeof callback_code);
  if (VESK_IS_EXCEPTION_RESULT(res)) s->extern_sp += needed;
  return res;
}

VESK_API value vesk_callback_exn(value closure, value arg)
{
  value args[1] = {arg};
  return vesk_callbackN_exn(closure, 1, args);
}

VESK_API value vesk_callback2_exn(value closure, value arg1, value arg2)
{
  value args[2] = {arg1, arg2};
  return vesk_callbackN_exn(closure, 2, args);
}

VESK_API value vesk_callback3_exn(value closure, value arg1, value arg2, value arg3)
{
  value args[3] = {arg1, arg2, arg3};
  return vesk_callbackN_exn(closure, 3, args);
}

VESK_API value vesk_callbackN(value closure, int narg, value args[])
{
  value res = vesk_callbackN_exn(closure, narg, args);
  vesk_raise_if_exception(res);
  return res;
}

VESK_API value vesk_callback(value closure, value arg) { return vesk_callbackN(closure, 1, &arg); }

VESK_API value vesk_callback2(value closure, value arg1, value arg2)
{
  value args[2] = {arg1, arg2};
  return vesk_callbackN(closure, 2, args);
}

VESK_API value vesk_callback3(value closure, value arg1, value arg2, value arg3)
{
  value args[3] = {arg1, arg2, arg3};
  return vesk_callbackN(closure, 3, args);
}

}  // extern "C"

VESK_PRIM value vesk_invoke_traced_function(value codeptr, value env, value arg)
{
  struct Vesk_state *s = Vesk_state;
  if (uintptr_t(s->extern_sp) - uintptr_t(s->stack_low) < 4 * sizeof(value)) {
    local_root_frame roots;
    vesk_push_local_roots3(&roots, &codeptr, &env, &arg);
    vesk_realloc_stack(4);
    vesk_pop_local_roots(&roots);
  }
  value *osp = s->extern_sp;
  value *nsp = osp - 4;
  s->extern_sp = nsp;
  for (int i = 0; i < 7; i++) nsp[i] = osp[i];
  // The boxed native integer holds the code address after its operations pointer.
  nsp[7] = VESK_FIELD(codeptr, 1);
  nsp[8] = env;
  nsp[9] = VESK_INT(0);
  nsp[10] = arg;
  return VESK_UNIT;
}
