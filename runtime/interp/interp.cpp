// The interpreter loop: direct-threaded dispatch over the code words.
//
// Every code word at an instruction position holds the address of its
// handler; a handler ends by jumping through the next one. The machine state
// (accu, sp, pc, env, extra_args) lives in locals and is written back to the
// state record only around calls out: extern_sp is the stack pointer
// whenever control is outside the loop, and a frame on the stack keeps
// whatever the collector must see or update (env, accu, the resume address).
//
// A handler may also run the instruction that follows its own (a comparison
// and its conditional branch, an assignment to a slot and the read of the
// top slot, a float result and the float operation that consumes it) when
// the next code word is exactly that instruction's handler: a word the
// debugger replaced never matches, and pc ends where the two instructions
// would have left it.
//
// Raises from native code land on this activation's jump context; raises
// from bytecode pop trap frames directly. An exception that no trap frame of
// this activation catches leaves it as an exception result.
#include "interp/interp.h"

#include <csetjmp>
#include <cstring>

#include "diag/backtrace.h"
#include "diag/debugger.h"
#include "interp/fail.h"
#include "interp/signals.h"
#include "interp/stack.h"
#include "memory/alloc.h"
#include "memory/check.h"
#include "memory/memory.h"
#include "memory/primitives.h"
#include "vesk/bigarray.h"
#include "vesk/custom.h"
#include "vesk/floats.h"

// The primitives that EXT_CALL1 to EXT_CALL3 run in place (prims/floats.cpp,
// prims/bigarray.cpp): compiled float code is mostly these, and the call
// with its frame costs more than the operation and its box.
extern "C" {
value vesk_add_float(value x, value y);
value vesk_sub_float(value x, value y);
value vesk_mul_float(value x, value y);
value vesk_div_float(value x, value y);
value vesk_sqrt_float(value x);
value vesk_neg_float(value x);
value vesk_abs_float(value x);
value vesk_float_of_int(value n);
value vesk_int_of_float(value x);
value vesk_eq_float(value x, value y);
value vesk_neq_float(value x, value y);
value vesk_lt_float(value x, value y);
value vesk_le_float(value x, value y);
value vesk_gt_float(value x, value y);
value vesk_ge_float(value x, value y);
value vesk_ba_get_1(value vb, value i1);
value vesk_ba_get_2(value vb, value i1, value i2);
value vesk_ba_set_1(value vb, value i1, value v);
}

extern "C" {
VESK_INTERNAL void **vesk_instr_table = nullptr;
}

namespace {

using code_t = int32_t *;
using prim1 = value (*)(value);
using prim2 = value (*)(value, value);
using prim3 = value (*)(value, value, value);
using prim4 = value (*)(value, value, value, value);
using prim5 = value (*)(value, value, value, value, value);
using primN = value (*)(value *, int);

inline code_t code_of(value closure) { return reinterpret_cast<code_t>(VESK_FIELD(closure, 0)); }
inline value code_value(code_t pc) { return value(reinterpret_cast<uintptr_t>(pc)); }
inline vesk_primitive primitive(int32_t p) { return reinterpret_cast<vesk_primitive>(vesk_prim_table.entries[p]); }

// Tagged arithmetic wraps modulo 2^31: compute on unsigned words.
inline value int_add(value a, value b) { return value(uint32_t(a) + uint32_t(b) - 1u); }
inline value int_sub(value a, value b) { return value(uint32_t(a) - uint32_t(b) + 1u); }
inline value int_mul(value a, value b)
{
  return VESK_INT(uint32_t(VESK_INTVAL(a)) * uint32_t(VESK_INTVAL(b)));
}

// The predicates of the frame shapes, for assertions. A return frame holds
// the resume address (a code word, so a multiple of 4), the caller's
// environment and its count of extra arguments (an integer, not negative).
[[maybe_unused]] inline bool is_return_frame(const value *frame)
{
  return (uintptr_t(frame[0]) & 3) == 0 && VESK_IS_INT(frame[2]) && VESK_INTVAL(frame[2]) >= 0;
}
// A callee: a closure, or an infix pointer into a set of mutually recursive ones.
[[maybe_unused]] inline bool is_closure(value v)
{
  return VESK_IS_BLOCK(v) && (VESK_TAG_VAL(v) == TAG_CLOSURE || VESK_TAG_VAL(v) == TAG_INFIX);
}

// The method of label t in the method table m, by binary search; also the
// pair's index for the cache.
inline vesk_intnat find_method(value m, value t)
{
  vesk_intnat lo = 3, hi = VESK_FIELD(m, 0);
  while (lo < hi) {
    vesk_intnat mid = ((lo + hi) >> 1) | 1;
    if (VESK_FIELD(m, mid) > t) hi = mid - 2;
    else lo = mid;
  }
  return lo;
}

// A block of wosize fields for an instruction, too large for the minor heap,
// in the major heap (its fields are then stored through vesk_initialize).
// The caller has published its allocation frame in extern_sp.
value alloc_major_for_instruction(mlsize_t wosize, tag_t tag)
{
  return vesk_alloc_shr(wosize, tag);
}

// The slow path of an inline float box: pushes the allocation frame (accu,
// env, the resume address), lowers the young pointer as the fast path would
// have and lets the allocator collect, run pending actions or raise. Returns
// the stack pointer above the frame, which is left in place for the caller
// to reload env from. Out of line and taking no address of the
// interpreter's locals, so that the fast path keeps them in registers.
[[gnu::noinline, gnu::cold]] value *box_slow_path(struct Vesk_state *s, value *sp, value accu, value env,
                                                  code_t resume, int flags)
{
  sp -= 3;
  sp[0] = accu;
  sp[1] = env;
  sp[2] = code_value(resume);
  s->extern_sp = sp;
  s->young_ptr = reinterpret_cast<value *>(uintptr_t(s->young_ptr) - 3 * sizeof(value));
  vesk_alloc_small_dispatch(2, flags, 1, nullptr);
  return s->extern_sp + 3;
}

// What EXT_CALL1 to EXT_CALL3 do for a primitive number: call the entry, or
// run one of the float operations or bigarray accesses in place. The entry
// is classified once per number, on its first call, which sets the number's
// path in each handler's table, so that the handlers jump through it at once
// instead of comparing the entry with each operation's address. The tables
// are reset to the classifying path when an outermost activation starts (the
// primitive table is filled before a program runs and only appended to
// while it runs: an entry never changes once called, and a number added
// later is either new or was classified as a plain call, which is right for
// any function). Numbers past the table's end are always called. A kind is
// run in place only by the handler of its own arity; any other calls it.
enum prim_kind : uint8_t {
  PRIM_UNKNOWN,
  PRIM_CALL,
  PRIM_ADD_FLOAT,
  PRIM_SUB_FLOAT,
  PRIM_MUL_FLOAT,
  PRIM_DIV_FLOAT,
  PRIM_SQRT_FLOAT,
  PRIM_NEG_FLOAT,
  PRIM_ABS_FLOAT,
  PRIM_FLOAT_OF_INT,
  PRIM_INT_OF_FLOAT,
  PRIM_EQ_FLOAT,
  PRIM_NEQ_FLOAT,
  PRIM_LT_FLOAT,
  PRIM_LE_FLOAT,
  PRIM_GT_FLOAT,
  PRIM_GE_FLOAT,
  PRIM_BA_GET_1,
  PRIM_BA_GET_2,
  PRIM_BA_SET_1,
  PRIM_KIND_COUNT
};
constexpr uint32_t prim_kind_slots = 1024;
constexpr int in_place_arities = 3;
// For each of EXT_CALL1 to EXT_CALL3 (row arity - 1), the address of the
// path of each primitive number: the handler jumps through it at once.
void *prim_paths[in_place_arities][prim_kind_slots];
// The kind of each classified primitive number (PRIM_UNKNOWN before its
// first call), for FLOAT_BOX's look at the next instruction.
uint8_t prim_kinds[prim_kind_slots];

uint8_t classify_primitive(uint32_t p)
{
  struct known {
    void *f;
    prim_kind kind;
  };
  static const known table[] = {
      {reinterpret_cast<void *>(&vesk_add_float), PRIM_ADD_FLOAT},
      {reinterpret_cast<void *>(&vesk_sub_float), PRIM_SUB_FLOAT},
      {reinterpret_cast<void *>(&vesk_mul_float), PRIM_MUL_FLOAT},
      {reinterpret_cast<void *>(&vesk_div_float), PRIM_DIV_FLOAT},
      {reinterpret_cast<void *>(&vesk_sqrt_float), PRIM_SQRT_FLOAT},
      {reinterpret_cast<void *>(&vesk_neg_float), PRIM_NEG_FLOAT},
      {reinterpret_cast<void *>(&vesk_abs_float), PRIM_ABS_FLOAT},
      {reinterpret_cast<void *>(&vesk_float_of_int), PRIM_FLOAT_OF_INT},
      {reinterpret_cast<void *>(&vesk_int_of_float), PRIM_INT_OF_FLOAT},
      {reinterpret_cast<void *>(&vesk_eq_float), PRIM_EQ_FLOAT},
      {reinterpret_cast<void *>(&vesk_neq_float), PRIM_NEQ_FLOAT},
      {reinterpret_cast<void *>(&vesk_lt_float), PRIM_LT_FLOAT},
      {reinterpret_cast<void *>(&vesk_le_float), PRIM_LE_FLOAT},
      {reinterpret_cast<void *>(&vesk_gt_float), PRIM_GT_FLOAT},
      {reinterpret_cast<void *>(&vesk_ge_float), PRIM_GE_FLOAT},
      {reinterpret_cast<void *>(&vesk_ba_get_1), PRIM_BA_GET_1},
      {reinterpret_cast<void *>(&vesk_ba_get_2), PRIM_BA_GET_2},
      {reinterpret_cast<void *>(&vesk_ba_set_1), PRIM_BA_SET_1},
  };
  void *f = vesk_prim_table.entries[p];
  uint8_t kind = PRIM_CALL;
  for (const known &k : table)
    if (f == k.f) kind = k.kind;
  return kind;
}

// The element of a float64 bigarray of row-major layout (indices from 0)
// at the untagged offset computed by the caller, and its storage. The
// caller has checked kind, layout, number of dimensions and bounds; every
// other case goes to the primitive, which raises what it must.
constexpr vesk_intnat ba_float64_row_major = VESK_BA_FLOAT64 | VESK_BA_ROW_MAJOR;
inline bool is_float64_row_major(const vesk_ba_record *b, vesk_intnat ndims)
{
  return b->ndims == ndims && (b->flags & (VESK_BA_KIND_MASK | VESK_BA_LAYOUT_MASK)) == ba_float64_row_major;
}
// A double at p, possibly only 4-aligned, loaded as a double: GCC loads
// the bytewise copy of vesk_double_flat_field as a 64-bit integer, and a
// float result passed on in a register (FLOAT_BOX) then goes through the
// stack in two halves to become a double.
typedef double loose_double __attribute__((may_alias, aligned(4)));
inline double load_double(const void *p) { return *static_cast<const loose_double *>(p); }

inline double ba_load_double(const vesk_ba_record *b, vesk_uintnat ofs)
{
  return load_double(static_cast<const char *>(b->data) + ofs * sizeof(double));
}
inline void ba_store_double(const vesk_ba_record *b, vesk_uintnat ofs, double d)
{
  memcpy(static_cast<char *>(b->data) + ofs * sizeof(double), &d, sizeof d);
}

}  // namespace

extern "C" VESK_INTERNAL value vesk_interprete(uint32_t *prog, vesk_intnat prog_size)
{
  // The code runs until its HALT; its length is only needed to thread it.
  (void)prog_size;
#ifdef VESK_INTERP_SHIFT
  // A measurement build: the code after this point moved by that many bytes.
  asm volatile(".skip %c0, 0x90" : : "i"(VESK_INTERP_SHIFT));
#endif
  static void *const handlers[] = {
#define VESK_INSTR(number, name, operand_words, kinds) &&lbl_##name,
#include "interp/instructions.def"
#undef VESK_INSTR
  };
  static_assert(sizeof handlers / sizeof handlers[0] == VESK_OPCODE_COUNT);
  // The paths of EXT_CALL1 to EXT_CALL3 by prim_kind, in the enumeration's
  // order; an operation of another arity is called like any primitive.
  static void *const call1_paths[] = {
      &&call1_unknown, &&call1_call,                                         // unknown, call
      &&call1_call,    &&call1_call, &&call1_call, &&call1_call,             // add, sub, mul, div
      &&call1_sqrt,    &&call1_neg,  &&call1_abs,                            // sqrt, neg, abs
      &&call1_float_of_int, &&call1_int_of_float,                            // conversions
      &&call1_call,    &&call1_call, &&call1_call, &&call1_call, &&call1_call, &&call1_call,  // comparisons
      &&call1_call,    &&call1_call, &&call1_call};                          // get_1, get_2, set_1
  static void *const call2_paths[] = {
      &&call2_unknown, &&call2_call,
      &&call2_add,     &&call2_sub,  &&call2_mul,  &&call2_div,
      &&call2_call,    &&call2_call, &&call2_call,
      &&call2_call,    &&call2_call,
      &&call2_eq,      &&call2_neq,  &&call2_lt,   &&call2_le,  &&call2_gt,  &&call2_ge,
      &&call2_ba_get_1, &&call2_call, &&call2_call};
  static void *const call3_paths[] = {
      &&call3_unknown, &&call3_call,
      &&call3_call,    &&call3_call, &&call3_call, &&call3_call,
      &&call3_call,    &&call3_call, &&call3_call,
      &&call3_call,    &&call3_call,
      &&call3_call,    &&call3_call, &&call3_call, &&call3_call, &&call3_call, &&call3_call,
      &&call3_call,    &&call3_ba_get_2, &&call3_ba_set_1};
  static_assert(sizeof call1_paths / sizeof call1_paths[0] == PRIM_KIND_COUNT);
  static_assert(sizeof call2_paths / sizeof call2_paths[0] == PRIM_KIND_COUNT);
  static_assert(sizeof call3_paths / sizeof call3_paths[0] == PRIM_KIND_COUNT);

  if (prog == nullptr) {
    vesk_instr_table = const_cast<void **>(handlers);
    return VESK_UNIT;
  }

  struct Vesk_state *const s = &vesk_state_record;
  // The threaded words of the instructions that a handler may run together
  // with its own (see the comparisons and STORE_SLOT), computed once and
  // kept in the frame: the asm publishes their address, so that GCC reads
  // them from there instead of recomputing them from the PIC register at
  // the head of the dispatch, which every raise enters again.
  struct {
    int32_t jump_if, jump_ifnot, load_slot0;
  } next_words = {int32_t(reinterpret_cast<uintptr_t>(handlers[JUMP_IF])),
                  int32_t(reinterpret_cast<uintptr_t>(handlers[JUMP_IFNOT])),
                  int32_t(reinterpret_cast<uintptr_t>(handlers[LOAD_SLOT0]))};
  // In the position-dependent runtime a handler's address is a constant of
  // the link: compared as an immediate.
  const int32_t ext_call2_word = int32_t(reinterpret_cast<uintptr_t>(&&lbl_EXT_CALL2));
  asm("" : : "r"(&next_words) : "memory");
  value accu;
  double fd;  // a float result passed to the next instruction (FLOAT_BOX)
  value *sp;
  code_t pc;
  value env;
  vesk_intnat extra_args;

  // Activation state: set before the jump context, never changed after it.
  struct local_root_frame *const saved_local_roots = s->local_roots;
  const uintptr_t initial_sp_offset = uintptr_t(s->stack_high) - uintptr_t(s->extern_sp);
  void *const saved_external_raise = s->external_raise;
  vesk_jmp_context raise_context;
  if (vesk_callback_depth == 0) {
    memset(prim_kinds, PRIM_UNKNOWN, sizeof prim_kinds);
    void *const unknown[in_place_arities] = {&&call1_unknown, &&call2_unknown, &&call3_unknown};
    for (int a = 0; a < in_place_arities; a++) {
      void *const u = unknown[a];
      for (void *&path : prim_paths[a]) path = u;
    }
  }
  vesk_callback_depth++;

  if (sigsetjmp(raise_context.buf, 0)) {
    // A raise from native code while this activation was the innermost.
    s->local_roots = saved_local_roots;
    sp = s->extern_sp;
    accu = s->exn_bucket;
    if (uintptr_t(s->trapsp) >= uintptr_t(s->trap_barrier)) vesk_debugger(DEBUG_TRAP_BARRIER, VESK_UNIT);
    if (s->backtrace_active) vesk_stash_backtrace(accu, sp, 0);
    goto raise_exception;
  }
  s->external_raise = &raise_context;

  sp = s->extern_sp;
  pc = reinterpret_cast<code_t>(prog);
  accu = VESK_INT(0);
  env = VESK_ATOM(0);
  extra_args = 0;

#define NEXT() goto *reinterpret_cast<void *>(uintptr_t(uint32_t(*pc++)))
#define HANDLER(name) lbl_##name:

// Publishes sp for a call out that may raise or run the collector; the
// values that must survive are in a frame below it.
#define SPILL_SP() (s->extern_sp = sp)

// The allocation frame (accu, env, pc) protects the registers across the
// slow path, which may collect, run pending actions or raise.
#define ALLOC_SMALL(result, wosize, tag)                                                                \
  do {                                                                                                  \
    uintptr_t whsize_bsz_ = (uintptr_t(wosize) + 1) * sizeof(value);                                    \
    s->young_ptr = reinterpret_cast<value *>(uintptr_t(s->young_ptr) - whsize_bsz_);                   \
    if (uintptr_t(s->young_ptr) < vesk::young_limit_now(s)) [[unlikely]] {                            \
      sp -= 3;                                                                                          \
      sp[0] = accu;                                                                                     \
      sp[1] = env;                                                                                      \
      sp[2] = code_value(pc);                                                                           \
      SPILL_SP();                                                                                       \
      vesk_alloc_small_dispatch(vesk_intnat(wosize), VESK_ALLOC_TRACK | VESK_ALLOC_FROM_BYTECODE, 1, nullptr); \
      sp = s->extern_sp;                                                                                \
      accu = sp[0];                                                                                     \
      env = sp[1];                                                                                      \
      sp += 3;                                                                                          \
    }                                                                                                   \
    *reinterpret_cast<header_t *>(s->young_ptr) = VESK_MAKE_HEADER((wosize), (tag), WHITE);            \
    (result) = value(s->young_ptr + 1);                                                                 \
  } while (0)

// A block of any size; sets is_young so the caller stores fields directly or
// through vesk_initialize. Major allocation never collects, but may raise.
#define ALLOC_ANY(result, wosize, tag, is_young)                                                        \
  do {                                                                                                  \
    if ((wosize) <= MAX_YOUNG_WOSIZE) {                                                                 \
      ALLOC_SMALL(result, wosize, tag);                                                                 \
      is_young = true;                                                                                  \
    } else {                                                                                            \
      SPILL_SP();                                                                                       \
      (result) = alloc_major_for_instruction((wosize), (tag));                                          \
      is_young = false;                                                                                 \
    }                                                                                                   \
  } while (0)

#define STORE_NEW_FIELD(block, i, v, is_young)                   \
  do {                                                           \
    if (is_young) VESK_FIELD(block, i) = (v);                    \
    else vesk_initialize(&VESK_FIELD(block, i), (v));            \
  } while (0)

// A new float box holding d, for an instruction whose one operand word pc
// is at: the allocation frame resumes after it, and the instruction ends
// there, with pops arguments popped. d is computed first, before any
// collection or pending action of the slow path. flags are the slow path's:
// from bytecode as for any instruction's allocation, or as inside a
// primitive, which runs no pending action. Only env is reloaded after the
// slow path: accu becomes the box.
//
// When the next instruction is EXT_CALL2 (its code word exactly that
// handler's, so never a word the debugger replaced) and its primitive is a
// float operation or comparison, that operation runs at once with d as its
// first argument (fd): the box is allocated and its header written, since
// the minor heap must stay a sequence of blocks and the allocation counts
// must not change, but it is never filled nor made accu, since no
// instruction reads it. A chain of float operations thus keeps its values
// in registers. The operations are reached by direct jumps, so that fd is
// live only from here to there. On the slow path (a collection, a sample of
// the memory profiler) the box is always made.
//
// Each branch writes its box from its own young pointer: with the paths
// joined before the stores, GCC kept the young pointer in a stack slot that
// nothing read and addressed the box through a second register.
#define FLOAT_BOX(d, pops, flags)                                                                  \
  do {                                                                                             \
    const double d_ = (d);                                                                         \
    value *const young_ = reinterpret_cast<value *>(uintptr_t(s->young_ptr) - 3 * sizeof(value)); \
    if (uintptr_t(young_) >= vesk::young_limit_now(s)) [[likely]] {                               \
      fd = d_;                                                                                     \
      s->young_ptr = young_;                                                                       \
      *reinterpret_cast<header_t *>(young_) = VESK_MAKE_HEADER(2, TAG_DOUBLE, WHITE);              \
      FLOAT_BOX_END(young_, (pops));                                                               \
    }                                                                                              \
    sp = box_slow_path(s, sp, accu, env, pc + 1, (flags));                                        \
    env = sp[-2];                                                                                  \
    value *const slow_young_ = s->young_ptr;                                                       \
    *reinterpret_cast<header_t *>(slow_young_) = VESK_MAKE_HEADER(2, TAG_DOUBLE, WHITE);           \
    accu = value(slow_young_ + 1);                                                                 \
    vesk_store_double_val(accu, d_);                                                               \
    sp += (pops);                                                                                  \
    pc++;                                                                                          \
    NEXT();                                                                                        \
  } while (0)
// The end of a fast-path float box at young_ holding fd, header written:
// pass fd on, or fill the box and make it accu.
#define FLOAT_BOX_END(young_, pops)                                                                \
  do {                                                                                             \
    sp += (pops);                                                                                  \
    pc++;                                                                                          \
    if (pc[0] == ext_call2_word && uint32_t(pc[1]) < prim_kind_slots) {                            \
      const uint8_t kind_ = prim_kinds[uint32_t(pc[1])];                                           \
      if (kind_ >= PRIM_KIND_COUNT) __builtin_unreachable();                                       \
      switch (kind_) {                                                                             \
        case PRIM_ADD_FLOAT: goto fused2_add;                                                      \
        case PRIM_SUB_FLOAT: goto fused2_sub;                                                      \
        case PRIM_MUL_FLOAT: goto fused2_mul;                                                      \
        case PRIM_DIV_FLOAT: goto fused2_div;                                                      \
        case PRIM_EQ_FLOAT: goto fused2_eq;                                                        \
        case PRIM_NEQ_FLOAT: goto fused2_neq;                                                      \
        case PRIM_LT_FLOAT: goto fused2_lt;                                                        \
        case PRIM_LE_FLOAT: goto fused2_le;                                                        \
        case PRIM_GT_FLOAT: goto fused2_gt;                                                        \
        case PRIM_GE_FLOAT: goto fused2_ge;                                                        \
        case PRIM_UNKNOWN: case PRIM_CALL: case PRIM_SQRT_FLOAT: case PRIM_NEG_FLOAT:              \
        case PRIM_ABS_FLOAT: case PRIM_FLOAT_OF_INT: case PRIM_INT_OF_FLOAT: case PRIM_BA_GET_1:   \
        case PRIM_BA_GET_2: case PRIM_BA_SET_1: case PRIM_KIND_COUNT: break;                       \
      }                                                                                            \
    }                                                                                              \
    accu = value((young_) + 1);                                                                    \
    vesk_store_double_val(accu, fd);                                                               \
    NEXT();                                                                                        \
  } while (0)

// The float primitives that EXT_CALL1 to EXT_CALL3 run in place: the same
// new box as the primitive's, with the allocation frame only on the slow
// path, which runs no pending action (as inside the primitive). pops is the
// number of arguments on the stack (the first is in accu); pc is at the
// primitive number, which the result steps over.
#define FLOAT_RESULT(expr, pops) FLOAT_BOX((expr), (pops), VESK_ALLOC_TRACK)

// The primitive-call frame: env, then the address of the next instruction.
#define CALL_PRIMITIVE(call)      \
  do {                            \
    sp -= 2;                      \
    sp[0] = env;                  \
    sp[1] = code_value(pc);       \
    SPILL_SP();                   \
    accu = (call);                \
    sp = s->extern_sp;            \
    env = sp[0];                  \
    sp += 2;                      \
  } while (0)

// After a call: room for the callee's frame, then a poll. Each call handler
// has its own copy, so that its dispatch to the callee is a jump of its own.
#define ENTER_CALLEE()                                                                       \
  do {                                                                                       \
    VESK_ASSERT(is_closure(env), "a call enters a closure");                                 \
    VESK_ASSERT(extra_args >= 0, "a callee has at least its first argument");                \
    if (uintptr_t(sp) < uintptr_t(s->stack_threshold)) [[unlikely]] goto grow_stack;         \
    VESK_ASSERT(vesk::is_between(sp, s->stack_threshold, s->stack_high), "a callee has room for its frame"); \
    if (vesk_something_to_do_local) [[unlikely]] goto process_actions;                      \
    NEXT();                                                                                  \
  } while (0)

  NEXT();

  // Stack and environment access.
  HANDLER(LOAD_SLOT0) { accu = sp[0]; NEXT(); }
  HANDLER(LOAD_SLOT1) { accu = sp[1]; NEXT(); }
  HANDLER(LOAD_SLOT2) { accu = sp[2]; NEXT(); }
  HANDLER(LOAD_SLOT3) { accu = sp[3]; NEXT(); }
  HANDLER(LOAD_SLOT4) { accu = sp[4]; NEXT(); }
  HANDLER(LOAD_SLOT5) { accu = sp[5]; NEXT(); }
  HANDLER(LOAD_SLOT6) { accu = sp[6]; NEXT(); }
  HANDLER(LOAD_SLOT7) { accu = sp[7]; NEXT(); }
  HANDLER(LOAD_SLOT) { accu = sp[*pc++]; NEXT(); }
  HANDLER(PUSH) { *--sp = accu; NEXT(); }
  HANDLER(PUSH_LOAD_SLOT0) { *--sp = accu; NEXT(); }
  HANDLER(PUSH_LOAD_SLOT1) { *--sp = accu; accu = sp[1]; NEXT(); }
  HANDLER(PUSH_LOAD_SLOT2) { *--sp = accu; accu = sp[2]; NEXT(); }
  HANDLER(PUSH_LOAD_SLOT3) { *--sp = accu; accu = sp[3]; NEXT(); }
  HANDLER(PUSH_LOAD_SLOT4) { *--sp = accu; accu = sp[4]; NEXT(); }
  HANDLER(PUSH_LOAD_SLOT5) { *--sp = accu; accu = sp[5]; NEXT(); }
  HANDLER(PUSH_LOAD_SLOT6) { *--sp = accu; accu = sp[6]; NEXT(); }
  HANDLER(PUSH_LOAD_SLOT7) { *--sp = accu; accu = sp[7]; NEXT(); }
  HANDLER(PUSH_LOAD_SLOT) { *--sp = accu; accu = sp[*pc++]; NEXT(); }
  HANDLER(DROP) { sp += *pc++; NEXT(); }
  HANDLER(STORE_SLOT) {
    // An assignment to a local followed by a read of the top slot (a loop
    // updating its counter, then testing it) runs as one step; the read is
    // recognised by its threaded word, as for the comparisons below.
    sp[pc[0]] = accu;
    if (pc[1] == next_words.load_slot0) {
      accu = sp[0];
      pc += 2;
      NEXT();
    }
    accu = VESK_UNIT;
    pc++;
    NEXT();
  }
  HANDLER(LOAD_ENV1) { accu = VESK_FIELD(env, 1); NEXT(); }
  HANDLER(LOAD_ENV2) { accu = VESK_FIELD(env, 2); NEXT(); }
  HANDLER(LOAD_ENV3) { accu = VESK_FIELD(env, 3); NEXT(); }
  HANDLER(LOAD_ENV4) { accu = VESK_FIELD(env, 4); NEXT(); }
  HANDLER(LOAD_ENV) { accu = VESK_FIELD(env, *pc++); NEXT(); }
  HANDLER(PUSH_LOAD_ENV1) { *--sp = accu; accu = VESK_FIELD(env, 1); NEXT(); }
  HANDLER(PUSH_LOAD_ENV2) { *--sp = accu; accu = VESK_FIELD(env, 2); NEXT(); }
  HANDLER(PUSH_LOAD_ENV3) { *--sp = accu; accu = VESK_FIELD(env, 3); NEXT(); }
  HANDLER(PUSH_LOAD_ENV4) { *--sp = accu; accu = VESK_FIELD(env, 4); NEXT(); }
  HANDLER(PUSH_LOAD_ENV) { *--sp = accu; accu = VESK_FIELD(env, *pc++); NEXT(); }
  HANDLER(LOAD_SELF_BACK3) { accu = env - 3 * value(sizeof(value)); NEXT(); }
  HANDLER(LOAD_SELF) { accu = env; NEXT(); }
  HANDLER(LOAD_SELF_FWD3) { accu = env + 3 * value(sizeof(value)); NEXT(); }
  HANDLER(LOAD_SELF_AT) { accu = env + value(*pc++) * value(sizeof(value)); NEXT(); }
  HANDLER(PUSH_LOAD_SELF_BACK3) { *--sp = accu; accu = env - 3 * value(sizeof(value)); NEXT(); }
  HANDLER(PUSH_LOAD_SELF) { *--sp = accu; accu = env; NEXT(); }
  HANDLER(PUSH_LOAD_SELF_FWD3) { *--sp = accu; accu = env + 3 * value(sizeof(value)); NEXT(); }
  HANDLER(PUSH_LOAD_SELF_AT) { *--sp = accu; accu = env + value(*pc++) * value(sizeof(value)); NEXT(); }
  HANDLER(LOAD_GLOBAL) { accu = VESK_FIELD(vesk_global_data_local, *pc++); NEXT(); }
  HANDLER(PUSH_LOAD_GLOBAL) { *--sp = accu; accu = VESK_FIELD(vesk_global_data_local, *pc++); NEXT(); }
  HANDLER(LOAD_GLOBAL_FIELD) {
    accu = VESK_FIELD(VESK_FIELD(vesk_global_data_local, pc[0]), pc[1]);
    pc += 2;
    NEXT();
  }
  HANDLER(PUSH_LOAD_GLOBAL_FIELD) {
    *--sp = accu;
    accu = VESK_FIELD(VESK_FIELD(vesk_global_data_local, pc[0]), pc[1]);
    pc += 2;
    NEXT();
  }
  HANDLER(STORE_GLOBAL) {
    vesk::modify(&VESK_FIELD(vesk_global_data_local, *pc++), accu);
    accu = VESK_UNIT;
    NEXT();
  }
  HANDLER(LOAD_ATOM0) { accu = VESK_ATOM(0); NEXT(); }
  HANDLER(LOAD_ATOM) { accu = VESK_ATOM(*pc++); NEXT(); }
  HANDLER(PUSH_LOAD_ATOM0) { *--sp = accu; accu = VESK_ATOM(0); NEXT(); }
  HANDLER(PUSH_LOAD_ATOM) { *--sp = accu; accu = VESK_ATOM(*pc++); NEXT(); }

  // Calls, returns and closures.
  HANDLER(PUSH_RETURN_FRAME) {
    sp -= 3;
    sp[0] = code_value(pc + *pc);
    sp[1] = env;
    sp[2] = VESK_INT(extra_args);
    pc++;
    NEXT();
  }
  HANDLER(CALL) {
    extra_args = *pc - 1;
    pc = code_of(accu);
    env = accu;
    ENTER_CALLEE();
  }
  HANDLER(CALL1) {
    value arg1 = sp[0];
    sp -= 3;
    sp[0] = arg1;
    sp[1] = code_value(pc);
    sp[2] = env;
    sp[3] = VESK_INT(extra_args);
    pc = code_of(accu);
    env = accu;
    extra_args = 0;
    ENTER_CALLEE();
  }
  HANDLER(CALL2) {
    value arg1 = sp[0], arg2 = sp[1];
    sp -= 3;
    sp[0] = arg1;
    sp[1] = arg2;
    sp[2] = code_value(pc);
    sp[3] = env;
    sp[4] = VESK_INT(extra_args);
    pc = code_of(accu);
    env = accu;
    extra_args = 1;
    ENTER_CALLEE();
  }
  HANDLER(CALL3) {
    value arg1 = sp[0], arg2 = sp[1], arg3 = sp[2];
    sp -= 3;
    sp[0] = arg1;
    sp[1] = arg2;
    sp[2] = arg3;
    sp[3] = code_value(pc);
    sp[4] = env;
    sp[5] = VESK_INT(extra_args);
    pc = code_of(accu);
    env = accu;
    extra_args = 2;
    ENTER_CALLEE();
  }
  HANDLER(TAILCALL) {
    int32_t nargs = pc[0], slotsize = pc[1];
    value *newsp = sp + slotsize - nargs;
    for (int32_t i = nargs - 1; i >= 0; i--) newsp[i] = sp[i];
    sp = newsp;
    pc = code_of(accu);
    env = accu;
    extra_args += nargs - 1;
    ENTER_CALLEE();
  }
  HANDLER(TAILCALL1) {
    int32_t slotsize = *pc;
    value arg1 = sp[0];
    sp = sp + slotsize - 1;
    sp[0] = arg1;
    pc = code_of(accu);
    env = accu;
    ENTER_CALLEE();
  }
  HANDLER(TAILCALL2) {
    int32_t slotsize = *pc;
    value arg1 = sp[0], arg2 = sp[1];
    sp = sp + slotsize - 2;
    sp[0] = arg1;
    sp[1] = arg2;
    pc = code_of(accu);
    env = accu;
    extra_args += 1;
    ENTER_CALLEE();
  }
  HANDLER(TAILCALL3) {
    int32_t slotsize = *pc;
    value arg1 = sp[0], arg2 = sp[1], arg3 = sp[2];
    sp = sp + slotsize - 3;
    sp[0] = arg1;
    sp[1] = arg2;
    sp[2] = arg3;
    pc = code_of(accu);
    env = accu;
    extra_args += 2;
    ENTER_CALLEE();
  }
  HANDLER(LEAVE) {
    sp += *pc;
    if (extra_args > 0) [[unlikely]] {
      // Over-application: the result, a closure, takes the remaining arguments.
      extra_args--;
      pc = code_of(accu);
      env = accu;
    } else {
      VESK_ASSERT(vesk::is_between(sp + 3, s->stack_low, s->stack_high), "a return frame lies inside the stack");
      VESK_ASSERT(is_return_frame(sp), "a return pops a return frame");
      pc = reinterpret_cast<code_t>(sp[0]);
      env = sp[1];
      extra_args = VESK_INTVAL(sp[2]);
      sp += 3;
    }
    NEXT();
  }
  HANDLER(UNPACK_PARTIAL) {
    mlsize_t nargs = VESK_WOSIZE_VAL(env) - 3;
    sp -= nargs;
    for (mlsize_t i = 0; i < nargs; i++) sp[i] = VESK_FIELD(env, i + 3);
    env = VESK_FIELD(env, 2);
    extra_args += vesk_intnat(nargs);
    NEXT();
  }
  HANDLER(REQUIRE_ARGS) {
    vesk_intnat required = *pc;
    extra_args -= required;
    if (extra_args >= 0) [[likely]] {
      pc++;
      NEXT();
    }
    // Too few arguments: return a partial application to the caller.
    extra_args += required;
    mlsize_t nargs = mlsize_t(extra_args) + 1;
    value block;
    bool young;
    ALLOC_ANY(block, nargs + 3, TAG_CLOSURE, young);
    VESK_FIELD(block, 0) = code_value(pc - 2);
    VESK_FIELD(block, 1) = VESK_INT(2);
    STORE_NEW_FIELD(block, 2, env, young);
    for (mlsize_t i = 0; i < nargs; i++) STORE_NEW_FIELD(block, i + 3, sp[i], young);
    sp += nargs;
    accu = block;
    VESK_ASSERT(vesk::is_between(sp + 3, s->stack_low, s->stack_high), "a return frame lies inside the stack");
    VESK_ASSERT(is_return_frame(sp), "a partial application returns through a return frame");
    pc = reinterpret_cast<code_t>(sp[0]);
    env = sp[1];
    extra_args = VESK_INTVAL(sp[2]);
    sp += 3;
    NEXT();
  }
  HANDLER(MAKE_CLOSURE) {
    int32_t nvars = pc[0];
    if (nvars > 0) *--sp = accu;
    value block;
    bool young;
    ALLOC_ANY(block, mlsize_t(nvars) + 2, TAG_CLOSURE, young);
    VESK_FIELD(block, 0) = code_value(pc + 1 + pc[1]);
    VESK_FIELD(block, 1) = VESK_INT(2);
    for (int32_t i = 0; i < nvars; i++) STORE_NEW_FIELD(block, i + 2, sp[i], young);
    sp += nvars;
    accu = block;
    pc += 2;
    NEXT();
  }
  HANDLER(MAKE_REC_CLOSURES) {
    int32_t nfuncs = pc[0], nvars = pc[1];
    mlsize_t envofs = 3 * mlsize_t(nfuncs) - 1;
    mlsize_t blksize = envofs + mlsize_t(nvars);
    if (nvars > 0) *--sp = accu;
    value block;
    bool young;
    ALLOC_ANY(block, blksize, TAG_CLOSURE, young);
    for (int32_t i = 0; i < nvars; i++) STORE_NEW_FIELD(block, envofs + mlsize_t(i), sp[i], young);
    sp += nvars;
    code_t table = pc + 2;
    *--sp = block;
    VESK_FIELD(block, 0) = code_value(table + table[0]);
    VESK_FIELD(block, 1) = VESK_INT(envofs);
    for (int32_t i = 1; i < nfuncs; i++) {
      mlsize_t at = 3 * mlsize_t(i);
      VESK_FIELD(block, at - 1) = value(VESK_MAKE_HEADER(at, TAG_INFIX, WHITE));
      *--sp = block + value(at * sizeof(value));
      VESK_FIELD(block, at) = code_value(table + table[i]);
      VESK_FIELD(block, at + 1) = VESK_INT(envofs - at);
    }
    accu = block;
    pc = table + nfuncs;
    NEXT();
  }
  HANDLER(HALT) {
    s->external_raise = saved_external_raise;
    s->extern_sp = sp;
    vesk_callback_depth--;
    return accu;
  }

  // Blocks.
  HANDLER(ALLOC) {
    mlsize_t wosize = mlsize_t(pc[0]);
    tag_t tag = tag_t(pc[1]);
    pc += 2;
    value block;
    bool young;
    ALLOC_ANY(block, wosize, tag, young);
    STORE_NEW_FIELD(block, 0, accu, young);
    for (mlsize_t i = 1; i < wosize; i++) STORE_NEW_FIELD(block, i, sp[i - 1], young);
    sp += wosize - 1;
    accu = block;
    NEXT();
  }
  HANDLER(ALLOC1) {
    value block;
    ALLOC_SMALL(block, 1, tag_t(*pc));
    pc++;
    VESK_FIELD(block, 0) = accu;
    accu = block;
    NEXT();
  }
  HANDLER(ALLOC2) {
    value block;
    ALLOC_SMALL(block, 2, tag_t(*pc));
    pc++;
    VESK_FIELD(block, 0) = accu;
    VESK_FIELD(block, 1) = sp[0];
    sp += 1;
    accu = block;
    NEXT();
  }
  HANDLER(ALLOC3) {
    value block;
    ALLOC_SMALL(block, 3, tag_t(*pc));
    pc++;
    VESK_FIELD(block, 0) = accu;
    VESK_FIELD(block, 1) = sp[0];
    VESK_FIELD(block, 2) = sp[1];
    sp += 2;
    accu = block;
    NEXT();
  }
  HANDLER(ALLOC_FLOATS) {
    mlsize_t n = mlsize_t(*pc++);
    value block;
    if (n <= MAX_YOUNG_WOSIZE / 2) {
      ALLOC_SMALL(block, 2 * n, TAG_DOUBLE_ARRAY);
    } else {
      SPILL_SP();
      block = alloc_major_for_instruction(2 * n, TAG_DOUBLE_ARRAY);
    }
    vesk_store_double_flat_field(block, 0, vesk_double_val(accu));
    for (mlsize_t i = 1; i < n; i++) vesk_store_double_flat_field(block, i, vesk_double_val(sp[i - 1]));
    sp += n - 1;
    accu = block;
    NEXT();
  }
  HANDLER(LOAD_FIELD0) { accu = VESK_FIELD(accu, 0); NEXT(); }
  HANDLER(LOAD_FIELD1) { accu = VESK_FIELD(accu, 1); NEXT(); }
  HANDLER(LOAD_FIELD2) { accu = VESK_FIELD(accu, 2); NEXT(); }
  HANDLER(LOAD_FIELD3) { accu = VESK_FIELD(accu, 3); NEXT(); }
  HANDLER(LOAD_FIELD) { accu = VESK_FIELD(accu, *pc++); NEXT(); }
  HANDLER(LOAD_FLOAT_FIELD) { FLOAT_BOX(load_double(reinterpret_cast<const char *>(accu) + *pc * sizeof(double)), 0, VESK_ALLOC_TRACK | VESK_ALLOC_FROM_BYTECODE); }
  HANDLER(STORE_FIELD0) { vesk::modify(&VESK_FIELD(accu, 0), *sp++); accu = VESK_UNIT; NEXT(); }
  HANDLER(STORE_FIELD1) { vesk::modify(&VESK_FIELD(accu, 1), *sp++); accu = VESK_UNIT; NEXT(); }
  HANDLER(STORE_FIELD2) { vesk::modify(&VESK_FIELD(accu, 2), *sp++); accu = VESK_UNIT; NEXT(); }
  HANDLER(STORE_FIELD3) { vesk::modify(&VESK_FIELD(accu, 3), *sp++); accu = VESK_UNIT; NEXT(); }
  HANDLER(STORE_FIELD) { vesk::modify(&VESK_FIELD(accu, *pc++), *sp++); accu = VESK_UNIT; NEXT(); }
  HANDLER(STORE_FLOAT_FIELD) {
    vesk_store_double_flat_field(accu, mlsize_t(*pc++), vesk_double_val(*sp++));
    accu = VESK_UNIT;
    NEXT();
  }
  HANDLER(VEC_LENGTH) {
    mlsize_t size = VESK_WOSIZE_VAL(accu);
    if (VESK_TAG_VAL(accu) == TAG_DOUBLE_ARRAY) size /= 2;
    accu = VESK_INT(size);
    NEXT();
  }
  HANDLER(VEC_GET) { accu = VESK_FIELD(accu, VESK_INTVAL(sp[0])); sp += 1; NEXT(); }
  HANDLER(VEC_SET) {
    vesk::modify(&VESK_FIELD(accu, VESK_INTVAL(sp[0])), sp[1]);
    accu = VESK_UNIT;
    sp += 2;
    NEXT();
  }
  HANDLER(STR_GET) { accu = VESK_INT(VESK_BYTES_VAL(accu)[VESK_INTVAL(sp[0])]); sp += 1; NEXT(); }
  HANDLER(BYTES_GET) { accu = VESK_INT(VESK_BYTES_VAL(accu)[VESK_INTVAL(sp[0])]); sp += 1; NEXT(); }
  HANDLER(BYTES_SET) {
    VESK_BYTES_VAL(accu)[VESK_INTVAL(sp[0])] = static_cast<unsigned char>(VESK_INTVAL(sp[1]));
    accu = VESK_UNIT;
    sp += 2;
    NEXT();
  }
  HANDLER(CELL_ADD_IMM) {
    VESK_FIELD(accu, 0) = value(uint32_t(VESK_FIELD(accu, 0)) + 2u * uint32_t(*pc++));
    accu = VESK_UNIT;
    NEXT();
  }

  // Constants and integer arithmetic.
  HANDLER(LOAD_INT0) { accu = VESK_INT(0); NEXT(); }
  HANDLER(LOAD_INT1) { accu = VESK_INT(1); NEXT(); }
  HANDLER(LOAD_INT2) { accu = VESK_INT(2); NEXT(); }
  HANDLER(LOAD_INT3) { accu = VESK_INT(3); NEXT(); }
  HANDLER(LOAD_INT) { accu = VESK_INT(*pc++); NEXT(); }
  HANDLER(PUSH_LOAD_INT0) { *--sp = accu; accu = VESK_INT(0); NEXT(); }
  HANDLER(PUSH_LOAD_INT1) { *--sp = accu; accu = VESK_INT(1); NEXT(); }
  HANDLER(PUSH_LOAD_INT2) { *--sp = accu; accu = VESK_INT(2); NEXT(); }
  HANDLER(PUSH_LOAD_INT3) { *--sp = accu; accu = VESK_INT(3); NEXT(); }
  HANDLER(PUSH_LOAD_INT) { *--sp = accu; accu = VESK_INT(*pc++); NEXT(); }
  HANDLER(INT_NEG) { accu = value(2u - uint32_t(accu)); NEXT(); }
  HANDLER(INT_ADD) { accu = int_add(accu, *sp++); NEXT(); }
  HANDLER(INT_SUB) { accu = int_sub(accu, *sp++); NEXT(); }
  HANDLER(INT_MUL) { accu = int_mul(accu, *sp++); NEXT(); }
  HANDLER(INT_DIV) {
    vesk_intnat divisor = VESK_INTVAL(*sp++);
    if (divisor == 0) goto raise_zero_divide;
    // 31-bit operands: the quotient of min_int by -1 fits 32 bits and wraps when tagged.
    accu = VESK_INT(VESK_INTVAL(accu) / divisor);
    NEXT();
  }
  HANDLER(INT_REM) {
    vesk_intnat divisor = VESK_INTVAL(*sp++);
    if (divisor == 0) goto raise_zero_divide;
    accu = VESK_INT(VESK_INTVAL(accu) % divisor);
    NEXT();
  }
  HANDLER(INT_AND) { accu &= *sp++; NEXT(); }
  HANDLER(INT_OR) { accu |= *sp++; NEXT(); }
  HANDLER(INT_XOR) { accu = (accu ^ *sp++) | 1; NEXT(); }
  HANDLER(INT_SHL) {
    accu = value(((uint32_t(accu) - 1u) << (VESK_INTVAL(*sp++) & 31)) + 1u);
    NEXT();
  }
  HANDLER(INT_SHRU) { accu = value((uint32_t(accu) >> (VESK_INTVAL(*sp++) & 31)) | 1u); NEXT(); }
  HANDLER(INT_SHRS) { accu = (accu >> (VESK_INTVAL(*sp++) & 31)) | 1; NEXT(); }
  HANDLER(INT_ADD_IMM) { accu = value(uint32_t(accu) + 2u * uint32_t(*pc++)); NEXT(); }
  HANDLER(IS_IMM) { accu = VESK_BOOL(VESK_IS_INT(accu)); NEXT(); }
  HANDLER(NOT) { accu = value(4u - uint32_t(accu)); NEXT(); }

  // Comparisons of raw words. A comparison followed by JUMP_IF or
  // JUMP_IFNOT (as a compiler emits every conditional) runs the branch too:
  // accu still becomes the boolean, and pc ends where the branch sends it.
  // The test reads the threaded word, so an instruction that the debugger
  // has replaced is never run this way.
#define COMPARE(name, test)                                       \
  HANDLER(name) {                                                 \
    value arg = *sp++;                                            \
    int32_t next = *pc;                                           \
    if (next == next_words.jump_ifnot) {                                \
      if (test) { accu = VESK_TRUE; pc += 2; }                    \
      else { accu = VESK_FALSE; pc += 1 + pc[1]; }                \
      NEXT();                                                     \
    }                                                             \
    if (next == next_words.jump_if) {                                   \
      if (test) { accu = VESK_TRUE; pc += 1 + pc[1]; }            \
      else { accu = VESK_FALSE; pc += 2; }                        \
      NEXT();                                                     \
    }                                                             \
    accu = VESK_BOOL(test);                                       \
    NEXT();                                                       \
  }
  COMPARE(SAME, accu == arg)
  COMPARE(NOT_SAME, accu != arg)
  COMPARE(INT_LT, accu < arg)
  COMPARE(INT_LE, accu <= arg)
  COMPARE(INT_GT, accu > arg)
  COMPARE(INT_GE, accu >= arg)
  COMPARE(UINT_LT, uint32_t(accu) < uint32_t(arg))
  COMPARE(UINT_GE, uint32_t(accu) >= uint32_t(arg))
#undef COMPARE

  // Branches: the target is the offset's own word plus the offset.
  HANDLER(JUMP) { pc += *pc; NEXT(); }
  HANDLER(JUMP_IF) {
    if (accu != VESK_FALSE) pc += *pc;
    else pc++;
    NEXT();
  }
  HANDLER(JUMP_IFNOT) {
    if (accu == VESK_FALSE) pc += *pc;
    else pc++;
    NEXT();
  }
#define COMPARE_AND_BRANCH(name, test)                     \
  HANDLER(name) {                                          \
    vesk_intnat v = pc[0], n = VESK_INTVAL(accu);          \
    (void)v, (void)n;                                      \
    if (test) pc += 1 + pc[1];                             \
    else pc += 2;                                          \
    NEXT();                                                \
  }
  COMPARE_AND_BRANCH(JUMP_IF_EQ, v == n)
  COMPARE_AND_BRANCH(JUMP_IF_NE, v != n)
  COMPARE_AND_BRANCH(JUMP_IF_LT, v < n)
  COMPARE_AND_BRANCH(JUMP_IF_LE, v <= n)
  COMPARE_AND_BRANCH(JUMP_IF_GT, v > n)
  COMPARE_AND_BRANCH(JUMP_IF_GE, v >= n)
  COMPARE_AND_BRANCH(JUMP_IF_ULT, vesk_uintnat(v) < vesk_uintnat(n))
  COMPARE_AND_BRANCH(JUMP_IF_UGE, vesk_uintnat(v) >= vesk_uintnat(n))
#undef COMPARE_AND_BRANCH
  HANDLER(DISPATCH) {
    uint32_t sizes = uint32_t(*pc++);
    code_t table = pc;
    uint32_t index = VESK_IS_INT(accu) ? uint32_t(VESK_INTVAL(accu)) : (sizes & 0xFFFF) + VESK_TAG_VAL(accu);
    pc = table + table[index];
    NEXT();
  }

  // Exceptions.
  HANDLER(PUSH_HANDLER) {
    sp -= 4;
    sp[0] = code_value(pc + *pc);
    sp[1] = VESK_INT(s->trapsp - sp);
    sp[2] = env;
    sp[3] = VESK_INT(extra_args);
    s->trapsp = sp;
    pc++;
    NEXT();
  }
  HANDLER(POP_HANDLER) {
    if (vesk_something_to_do_local) [[unlikely]] {
      // Pending work runs with the handler still in place, then POP_HANDLER again.
      pc--;
      goto process_actions;
    }
    s->trapsp = sp + VESK_INTVAL(sp[1]);
    sp += 4;
    NEXT();
  }
  HANDLER(THROW) {
    if (uintptr_t(s->trapsp) >= uintptr_t(s->trap_barrier)) vesk_debugger(DEBUG_TRAP_BARRIER, VESK_UNIT);
    if (s->backtrace_active) {
      sp[-1] = code_value(pc - 1);
      SPILL_SP();
      vesk_stash_backtrace(accu, sp - 1, 0);
    }
    goto raise_exception;
  }
  HANDLER(RETHROW) {
    if (uintptr_t(s->trapsp) >= uintptr_t(s->trap_barrier)) vesk_debugger(DEBUG_TRAP_BARRIER, VESK_UNIT);
    if (s->backtrace_active) {
      sp[-1] = code_value(pc - 1);
      SPILL_SP();
      vesk_stash_backtrace(accu, sp - 1, 1);
    }
    goto raise_exception;
  }
  HANDLER(THROW_QUIET) {
    if (uintptr_t(s->trapsp) >= uintptr_t(s->trap_barrier)) vesk_debugger(DEBUG_TRAP_BARRIER, VESK_UNIT);
    goto raise_exception;
  }

  // Polling and primitives.
  HANDLER(POLL) {
    if (vesk_something_to_do_local) [[unlikely]] goto process_actions;
    NEXT();
  }
  // EXT_CALL1 to EXT_CALL3 jump through the path of the primitive numbered
  // at pc[0]; each path steps over the number itself. A number's first call
  // sets its paths for the three handlers. EXT_CALL4 and up call their
  // primitive directly: a lookup on every call there (vesk_hash, the
  // channels' block transfers) costs more than an in-place path would save.
#define CLASSIFY_PRIMITIVE(p)                      \
  do {                                             \
    const uint8_t kind_ = classify_primitive(p);   \
    prim_paths[0][p] = call1_paths[kind_];         \
    prim_paths[1][p] = call2_paths[kind_];         \
    prim_paths[2][p] = call3_paths[kind_];         \
    prim_kinds[p] = kind_;                         \
  } while (0)
  HANDLER(EXT_CALL1) {
    if (uint32_t(*pc) >= prim_kind_slots) [[unlikely]] goto call1_call;
    goto *prim_paths[0][uint32_t(*pc)];
  call1_unknown:
    CLASSIFY_PRIMITIVE(uint32_t(*pc));
    goto *prim_paths[0][uint32_t(*pc)];
  call1_sqrt:
    // The same operation as the primitive's: sqrtsd, with libm only where
    // it sets errno (a negative argument), as in the primitive.
    FLOAT_RESULT(__builtin_sqrt(vesk_double_val(accu)), 0);
  call1_neg: FLOAT_RESULT(-vesk_double_val(accu), 0);
  call1_abs: FLOAT_RESULT(__builtin_fabs(vesk_double_val(accu)), 0);
  call1_float_of_int: FLOAT_RESULT(double(VESK_INTVAL(accu)), 0);
  call1_int_of_float:
    pc++;
    accu = VESK_INT(vesk_truncate_to_int32(vesk_double_val(accu)));
    NEXT();
  call1_call:
    pc++;
    CALL_PRIMITIVE(reinterpret_cast<prim1>(primitive(pc[-1]))(accu));
    NEXT();
  }
  HANDLER(EXT_CALL2) {
    if (uint32_t(*pc) >= prim_kind_slots) [[unlikely]] goto call2_call;
    goto *prim_paths[1][uint32_t(*pc)];
  call2_unknown:
    CLASSIFY_PRIMITIVE(uint32_t(*pc));
    goto *prim_paths[1][uint32_t(*pc)];
  call2_add: FLOAT_RESULT(vesk_double_val(accu) + vesk_double_val(sp[0]), 1);
  call2_sub: FLOAT_RESULT(vesk_double_val(accu) - vesk_double_val(sp[0]), 1);
  call2_mul: FLOAT_RESULT(vesk_double_val(accu) * vesk_double_val(sp[0]), 1);
  call2_div: FLOAT_RESULT(vesk_double_val(accu) / vesk_double_val(sp[0]), 1);
// A float comparison of x with the argument on the stack, for EXT_CALL2
// (pc at the primitive number, words 1) or for a float result passed on to
// it (pc at EXT_CALL2, words 2; see FLOAT_BOX).
#define FLOAT_TEST(x, op, words)                                \
  do {                                                          \
    pc += (words);                                              \
    accu = VESK_INT((x) op vesk_double_val(sp[0]));             \
    sp += 1;                                                    \
    NEXT();                                                     \
  } while (0)
  call2_eq: FLOAT_TEST(vesk_double_val(accu), ==, 1);
  call2_neq: FLOAT_TEST(vesk_double_val(accu), !=, 1);
  call2_lt: FLOAT_TEST(vesk_double_val(accu), <, 1);
  call2_le: FLOAT_TEST(vesk_double_val(accu), <=, 1);
  call2_gt: FLOAT_TEST(vesk_double_val(accu), >, 1);
  call2_ge: FLOAT_TEST(vesk_double_val(accu), >=, 1);
  call2_ba_get_1: {
    const vesk_ba_record *b = VESK_BA_ARRAY_VAL(accu);
    const vesk_uintnat i = vesk_uintnat(VESK_INTVAL(sp[0]));
    if (!is_float64_row_major(b, 1) || i >= vesk_uintnat(b->dims[0])) goto call2_call;
    FLOAT_RESULT(ba_load_double(b, i), 1);
  }
  call2_call: {
    pc++;
    value arg2 = sp[0];
    CALL_PRIMITIVE(reinterpret_cast<prim2>(primitive(pc[-1]))(accu, arg2));
    sp += 1;
    NEXT();
  }
  // The float operations that FLOAT_BOX passes its result to, pc at this
  // EXT_CALL2 and the first argument in fd. When their own box needs the
  // slow path, the box reserved for fd is filled and made accu first, and
  // the operation runs as usual.
#define FUSED_OP(op, path)                                                                         \
  do {                                                                                             \
    value *const young_ = reinterpret_cast<value *>(uintptr_t(s->young_ptr) - 3 * sizeof(value)); \
    if (uintptr_t(young_) >= vesk::young_limit_now(s)) [[likely]] {                               \
      fd = fd op vesk_double_val(sp[0]);                                                           \
      s->young_ptr = young_;                                                                       \
      *reinterpret_cast<header_t *>(young_) = VESK_MAKE_HEADER(2, TAG_DOUBLE, WHITE);              \
      pc++;                                                                                        \
      FLOAT_BOX_END(young_, 1);                                                                    \
    }                                                                                              \
    accu = value(s->young_ptr + 1);                                                                \
    vesk_store_double_val(accu, fd);                                                               \
    pc++;                                                                                          \
    goto path;                                                                                     \
  } while (0)
  fused2_add: FUSED_OP(+, call2_add);
  fused2_sub: FUSED_OP(-, call2_sub);
  fused2_mul: FUSED_OP(*, call2_mul);
  fused2_div: FUSED_OP(/, call2_div);
#undef FUSED_OP
  fused2_eq: FLOAT_TEST(fd, ==, 2);
  fused2_neq: FLOAT_TEST(fd, !=, 2);
  fused2_lt: FLOAT_TEST(fd, <, 2);
  fused2_le: FLOAT_TEST(fd, <=, 2);
  fused2_gt: FLOAT_TEST(fd, >, 2);
  fused2_ge: FLOAT_TEST(fd, >=, 2);
#undef FLOAT_TEST
  }
  HANDLER(EXT_CALL3) {
    if (uint32_t(*pc) >= prim_kind_slots) [[unlikely]] goto call3_call;
    goto *prim_paths[2][uint32_t(*pc)];
  call3_unknown:
    CLASSIFY_PRIMITIVE(uint32_t(*pc));
    goto *prim_paths[2][uint32_t(*pc)];
  call3_ba_get_2: {
    const vesk_ba_record *b = VESK_BA_ARRAY_VAL(accu);
    const vesk_uintnat i = vesk_uintnat(VESK_INTVAL(sp[0])), j = vesk_uintnat(VESK_INTVAL(sp[1]));
    if (!is_float64_row_major(b, 2) || i >= vesk_uintnat(b->dims[0]) || j >= vesk_uintnat(b->dims[1])) goto call3_call;
    FLOAT_RESULT(ba_load_double(b, i * vesk_uintnat(b->dims[1]) + j), 2);
  }
  call3_ba_set_1: {
    const vesk_ba_record *b = VESK_BA_ARRAY_VAL(accu);
    const vesk_uintnat i = vesk_uintnat(VESK_INTVAL(sp[0]));
    if (!is_float64_row_major(b, 1) || i >= vesk_uintnat(b->dims[0])) goto call3_call;
    pc++;
    ba_store_double(b, i, vesk_double_val(sp[1]));
    accu = VESK_UNIT;
    sp += 2;
    NEXT();
  }
  call3_call: {
    prim3 f = reinterpret_cast<prim3>(primitive(*pc++));
    value arg2 = sp[0], arg3 = sp[1];
    CALL_PRIMITIVE(f(accu, arg2, arg3));
    sp += 2;
    NEXT();
  }
  }
  HANDLER(EXT_CALL4) {
    prim4 f = reinterpret_cast<prim4>(primitive(*pc++));
    value arg2 = sp[0], arg3 = sp[1], arg4 = sp[2];
    CALL_PRIMITIVE(f(accu, arg2, arg3, arg4));
    sp += 3;
    NEXT();
  }
  HANDLER(EXT_CALL5) {
    prim5 f = reinterpret_cast<prim5>(primitive(*pc++));
    value arg2 = sp[0], arg3 = sp[1], arg4 = sp[2], arg5 = sp[3];
    CALL_PRIMITIVE(f(accu, arg2, arg3, arg4, arg5));
    sp += 4;
    NEXT();
  }
  HANDLER(EXT_CALLN) {
    int32_t nargs = pc[0];
    primN f = reinterpret_cast<primN>(primitive(pc[1]));
    pc += 2;
    *--sp = accu;
    value *args = sp;
    CALL_PRIMITIVE(f(args, nargs));
    sp += nargs;
    NEXT();
  }

  // Objects.
  HANDLER(METHOD_AT) {
    accu = VESK_FIELD(VESK_FIELD(sp[0], 0), VESK_INTVAL(accu));
    NEXT();
  }
  HANDLER(PUBLIC_METHOD) {
    value label = VESK_INT(pc[0]);
    *--sp = accu;
    value methods = VESK_FIELD(accu, 0);
    uintptr_t cache = uintptr_t(uint32_t(pc[1])) & uintptr_t(VESK_FIELD(methods, 1));
    auto *cached = reinterpret_cast<value *>(reinterpret_cast<char *>(&VESK_FIELD(methods, 3)) + cache);
    if (*cached == label) {
      accu = *reinterpret_cast<value *>(reinterpret_cast<char *>(&VESK_FIELD(methods, 2)) + cache);
    } else {
      vesk_intnat lo = find_method(methods, label);
      // The code is written to: the next execution of this instruction hits.
      pc[1] = int32_t((lo - 3) * vesk_intnat(sizeof(value)));
      accu = VESK_FIELD(methods, lo - 1);
    }
    pc += 2;
    NEXT();
  }
  HANDLER(DYNAMIC_METHOD) {
    value methods = VESK_FIELD(sp[0], 0);
    accu = VESK_FIELD(methods, find_method(methods, accu) - 1);
    NEXT();
  }

  // Debugging: run the instruction that the debugger replaced.
  HANDLER(DEBUG_EVENT) {
    if (--vesk_event_count == 0) {
      value *frame = sp - 4;
      frame[0] = accu;
      frame[1] = code_value(pc - 1);
      frame[2] = env;
      frame[3] = VESK_INT(extra_args);
      s->extern_sp = frame;
      vesk_debugger(DEBUG_EVENT_COUNT_REACHED, VESK_UNIT);
    }
    goto run_saved_instruction;
  }
  HANDLER(DEBUG_BREAK) {
    value *frame = sp - 4;
    frame[0] = accu;
    frame[1] = code_value(pc - 1);
    frame[2] = env;
    frame[3] = VESK_INT(extra_args);
    s->extern_sp = frame;
    vesk_debugger(DEBUG_BREAKPOINT_HIT, VESK_UNIT);
    goto run_saved_instruction;
  }

run_saved_instruction: {
  uintptr_t saved = vesk_debugger_saved_instruction(pc - 1);
  goto *reinterpret_cast<void *>(saved);
}

grow_stack:
  // A callee without room for its frame (see ENTER_CALLEE).
  SPILL_SP();
  vesk_realloc_stack(VESK_STACK_THRESHOLD_WSZ);
  sp = s->extern_sp;
  VESK_ASSERT(vesk::is_between(sp, s->stack_threshold, s->stack_high), "a callee has room for its frame");
  if (vesk_something_to_do_local) [[unlikely]] goto process_actions;
  NEXT();

process_actions:
  // The polling frame looks like a primitive-call frame above a one-word
  // local and a return frame, so stack walkers see an ordinary frame.
  sp -= 6;
  sp[0] = accu;
  sp[1] = VESK_UNIT;
  sp[2] = VESK_UNIT;
  sp[3] = code_value(pc);
  sp[4] = env;
  sp[5] = VESK_INT(extra_args);
  SPILL_SP();
  vesk_process_pending_actions();
  sp = s->extern_sp;
  accu = sp[0];
  pc = reinterpret_cast<code_t>(sp[3]);
  env = sp[4];
  extra_args = VESK_INTVAL(sp[5]);
  sp += 6;
  NEXT();

raise_zero_divide:
  // The frame a primitive would have: env and the address one word past the
  // next instruction's opcode word.
  sp -= 2;
  sp[0] = env;
  sp[1] = code_value(pc + 1);
  SPILL_SP();
  vesk_raise_zero_divide();

raise_exception: {
  value *limit = reinterpret_cast<value *>(uintptr_t(s->stack_high) - initial_sp_offset);
  if (uintptr_t(s->trapsp) >= uintptr_t(limit)) {
    s->external_raise = saved_external_raise;
    s->extern_sp = limit;
    vesk_callback_depth--;
    return VESK_MAKE_EXCEPTION_RESULT(accu);
  }
  sp = s->trapsp;
  VESK_ASSERT(vesk::is_between(sp + 4, s->stack_low, s->stack_high), "a trap frame lies inside the stack");
  VESK_ASSERT(VESK_IS_INT(sp[1]) && VESK_INTVAL(sp[1]) > 0, "a trap frame links to an outer one by distance");
  pc = reinterpret_cast<code_t>(sp[0]);
  s->trapsp = sp + VESK_INTVAL(sp[1]);
  env = sp[2];
  extra_args = VESK_INTVAL(sp[3]);
  sp += 4;
  NEXT();
}
}
