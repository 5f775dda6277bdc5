// Integer and boxed-integer primitives: arithmetic of the three boxed types
// at their boundaries against host arithmetic done one width wider (or with
// loops where no wider type exists), conversions from doubles, parsing with
// every base and range rule, formats against the C library's printf, the
// custom operations of the boxes, and boxes read back from marshalled data.
// Calls that may raise run inside bytecode, so that the exception and its
// message can be looked at.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gc/minor_gc.h"
#include "interp_harness.h"
#include "vesk/alloc.h"
#include "vesk/custom.h"
#include "vesk/fail.h"
#include "vesk/intext.h"
#include "vesk/ints.h"

extern "C" {
value vesk_int_of_string(value s);
value vesk_format_int(value fmt, value arg);
// Each type gets the same twenty signatures, and they line up with the function-pointer fields of
// struct family: the one-argument ones fit unop, the two-argument ones binop. A primitive added
// here also needs a field there and an entry in each of the three tables.
#define DECLARE_FAMILY(T)                              \
  value vesk_##T##_neg(value);                         \
  value vesk_##T##_add(value, value);                  \
  value vesk_##T##_sub(value, value);                  \
  value vesk_##T##_mul(value, value);                  \
  value vesk_##T##_div(value, value);                  \
  value vesk_##T##_mod(value, value);                  \
  value vesk_##T##_and(value, value);                  \
  value vesk_##T##_or(value, value);                   \
  value vesk_##T##_xor(value, value);                  \
  value vesk_##T##_shift_left(value, value);           \
  value vesk_##T##_shift_right(value, value);          \
  value vesk_##T##_shift_right_unsigned(value, value); \
  value vesk_##T##_bswap(value);                       \
  value vesk_##T##_of_int(value);                      \
  value vesk_##T##_to_int(value);                      \
  value vesk_##T##_compare(value, value);              \
  value vesk_##T##_of_float(value);                    \
  value vesk_##T##_to_float(value);                    \
  value vesk_##T##_format(value, value);               \
  value vesk_##T##_of_string(value);
DECLARE_FAMILY(int32)
DECLARE_FAMILY(int64)
DECLARE_FAMILY(nativeint)
#undef DECLARE_FAMILY
value vesk_int64_of_int32(value);
value vesk_int64_to_int32(value);
value vesk_int64_of_nativeint(value);
value vesk_int64_to_nativeint(value);
value vesk_nativeint_of_int32(value);
value vesk_nativeint_to_int32(value);
value vesk_int32_bits_of_float(value);
value vesk_int32_float_of_bits(value);
value vesk_int64_bits_of_float(value);
value vesk_int64_float_of_bits(value);
}

using lorv_test::GlobalData;
using lorv_test::Program;

namespace {

using binop = value (*)(value, value);
using unop = value (*)(value);

// One boxed type: how to box and unbox (through 64 bits, sign-extended) and
// its primitives.
struct family {
  const char *name;
  // Width of the arithmetic in bits. It selects the boundary values, the shift modulus and how far
  // expected results are wrapped. Native integers are entered as 32, so their expectations hold
  // only where vesk_intnat is a 32-bit type.
  int width;
  // Compared by address with the operations pointer of a result, which tells a box of the right
  // type from one that merely holds the right number.
  custom_operations *ops;
  // Allocates, so a value held in a plain local across a call to it has to be rooted first. The
  // 32-bit versions drop the upper half of the argument.
  value (*box)(int64_t);
  // Only reads the box and hands back a host integer, so the result stays usable after later
  // allocations.
  int64_t (*unbox)(value);
  // The tables below fill these fields by position. All thirteen have the same type, so two
  // entries in the wrong order would still compile and only show up as wrong results.
  binop add, sub, mul, div, mod, logand, logor, logxor, shl, shr, shru, compare, format;
  unop neg, bswap, of_int, to_int, of_float, to_float, of_string;
  // The text expected after "Failure: " when of_string refuses its input; check_parse_cases puts
  // the two together.
  const char *parse_failure;
};

const family int32_family = {"int32",
                             32,
                             &vesk_int32_ops,
                             [](int64_t i) { return vesk_copy_int32(int32_t(i)); },
                             [](value v) { return int64_t(vesk_int32_val(v)); },
                             vesk_int32_add,
                             vesk_int32_sub,
                             vesk_int32_mul,
                             vesk_int32_div,
                             vesk_int32_mod,
                             vesk_int32_and,
                             vesk_int32_or,
                             vesk_int32_xor,
                             vesk_int32_shift_left,
                             vesk_int32_shift_right,
                             vesk_int32_shift_right_unsigned,
                             vesk_int32_compare,
                             vesk_int32_format,
                             vesk_int32_neg,
                             vesk_int32_bswap,
                             vesk_int32_of_int,
                             vesk_int32_to_int,
                             vesk_int32_of_float,
                             vesk_int32_to_float,
                             vesk_int32_of_string,
                             "Int32.of_string"};
const family nativeint_family = {"nativeint",
                                 32,
                                 &vesk_nativeint_ops,
                                 [](int64_t i) { return vesk_copy_nativeint(vesk_intnat(i)); },
                                 [](value v) { return int64_t(vesk_nativeint_val(v)); },
                                 vesk_nativeint_add,
                                 vesk_nativeint_sub,
                                 vesk_nativeint_mul,
                                 vesk_nativeint_div,
                                 vesk_nativeint_mod,
                                 vesk_nativeint_and,
                                 vesk_nativeint_or,
                                 vesk_nativeint_xor,
                                 vesk_nativeint_shift_left,
                                 vesk_nativeint_shift_right,
                                 vesk_nativeint_shift_right_unsigned,
                                 vesk_nativeint_compare,
                                 vesk_nativeint_format,
                                 vesk_nativeint_neg,
                                 vesk_nativeint_bswap,
                                 vesk_nativeint_of_int,
                                 vesk_nativeint_to_int,
                                 vesk_nativeint_of_float,
                                 vesk_nativeint_to_float,
                                 vesk_nativeint_of_string,
                                 "Nativeint.of_string"};
const family int64_family = {"int64",
                             64,
                             &vesk_int64_ops,
                             [](int64_t i) { return vesk_copy_int64(i); },
                             [](value v) { return vesk_int64_val(v); },
                             vesk_int64_add,
                             vesk_int64_sub,
                             vesk_int64_mul,
                             vesk_int64_div,
                             vesk_int64_mod,
                             vesk_int64_and,
                             vesk_int64_or,
                             vesk_int64_xor,
                             vesk_int64_shift_left,
                             vesk_int64_shift_right,
                             vesk_int64_shift_right_unsigned,
                             vesk_int64_compare,
                             vesk_int64_format,
                             vesk_int64_neg,
                             vesk_int64_bswap,
                             vesk_int64_of_int,
                             vesk_int64_to_int,
                             vesk_int64_of_float,
                             vesk_int64_to_float,
                             vesk_int64_of_string,
                             "Int64.of_string"};
// Loops over this table cover the boxed types only. Tagged integers have no entry; where a helper
// takes a family pointer, null stands for them.
const family *const families[] = {&int32_family, &nativeint_family, &int64_family};

// Copies by recorded length, so embedded NULs survive, and the copy lives on the C++ heap, where a
// later collection cannot move it.
std::string string_of(value s) { return std::string(VESK_STRING_VAL(s), vesk_string_length(s)); }

// ---------------------------------------------------------------------------
// Calls inside bytecode. The call reads its inputs from these variables and
// builds its values itself, holding them in a local root frame, so that no
// frame a raise jumps over has anything to destroy.

const family *call_family;
binop call_binop;
unop call_unop;
// call_a is the left operand, the number to format or the value to shift. call_b is the right
// operand, or the shift count, which shift_op tags instead of boxing.
int64_t call_a, call_b;
double call_double;
// Holds the text to parse, the format string or the marshalled bytes, depending on the body being
// run. Its size is passed along explicitly, so NUL bytes inside it count.
std::string call_text;

value prim_call_body(value);
// Set by run_call just before the program runs. A plain function pointer cannot carry captures,
// which is why the operands travel in the variables above.
value (*call_body)() = nullptr;
// The argument is the dummy 0 loaded by the bytecode, there because EXT_CALL1 passes one value.
value prim_call_body(value) { return call_body(); }

value boxed_binop()
{
  // Both locals hold a valid value before they are registered, because a collection during the
  // first box call already looks at the two of them.
  value a = VESK_UNIT, b = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots2(&roots, &a, &b);
  a = call_family->box(call_a);
  // Boxing the second operand may collect and move the first. Since a is a registered root it is
  // updated in place, and the call below gets its current address.
  b = call_family->box(call_b);
  value r = call_binop(a, b);
  vesk_pop_local_roots(&roots);
  return r;
}
// Only one box is made and the tagged count allocates nothing, so there is no value to keep alive
// across an allocation and no root frame is needed.
value shift_op() { return call_binop(call_family->box(call_a), VESK_INT(vesk_intnat(call_b))); }
value double_unop() { return call_unop(vesk_copy_double(call_double)); }
value text_unop() { return call_unop(vesk_alloc_initialized_string(call_text.size(), call_text.data())); }
// call_text is the format; call_a the argument, tagged for a null family.
value format_op()
{
  value fmt = VESK_UNIT, arg = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots2(&roots, &fmt, &arg);
  // The format string is stored in its root before the argument is boxed, since that second
  // allocation may move it.
  fmt = vesk_alloc_initialized_string(call_text.size(), call_text.data());
  arg = call_family == nullptr ? VESK_INT(vesk_intnat(call_a)) : call_family->box(call_a);
  value r = call_binop(fmt, arg);
  vesk_pop_local_roots(&roots);
  return r;
}
// Reads straight from the C++ buffer, which the collector does not move, so the input needs no
// root while the reader allocates.
value read_text() { return vesk_input_value_from_block(call_text.data(), vesk_intnat(call_text.size())); }

// The exception is kept as a C++ copy, but v is a bare value in no root frame: the next allocation
// in the heap may move what it points to and leave it stale.
struct outcome {
  std::string exn;  // "Failure: msg", "Division_by_zero", ..., "" when nothing was raised
  value v;          // the result, to be looked at before anything allocates
};

// Handles two shapes. A constant exception is the constructor object itself, giving
// "Division_by_zero"; one with an argument is a block of constructor and argument, giving
// "Failure: int_of_string". The argument is read as a string, so this fits only exceptions that
// carry one.
std::string describe_exception(value exn)
{
  bool constant = VESK_TAG_VAL(exn) == TAG_OBJECT;
  value ctor = constant ? exn : VESK_FIELD(exn, 0);
  std::string s = VESK_STRING_VAL(VESK_FIELD(ctor, 0));
  if (!constant) s += ": " + string_of(VESK_FIELD(exn, 1));
  return s;
}

// Runs body as a primitive called from a three-instruction program: the interpreter calls
// prim_call_body, which calls body, and a raise comes back as an encoded exception result. The
// inputs in the call_ variables have to be set before this is called.
outcome run_call(value (*body)())
{
  static const lorv_test::primitive_map prims = {{"test_call", reinterpret_cast<void *>(prim_call_body)}};
  // Built on the first call and shared by all later ones, across tests as well. It is held through
  // a pointer that is not deleted, so no destructor runs for it at exit.
  static Program *program = new Program("LOAD_INT 0\nEXT_CALL1 test_call\nHALT", prims);
  call_body = body;
  // The stack pointer is put back after the run, so anything a run leaves on the interpreter's
  // stack does not pile up over the thousands of calls one test makes.
  value *sp_before = Vesk_state->extern_sp;
  value r = program->run();
  Vesk_state->extern_sp = sp_before;
  // An exception result is an encoded value and not a usable one. It is turned into text here at
  // once, and the caller gets unit in place of a result.
  if (VESK_IS_EXCEPTION_RESULT(r)) return {describe_exception(VESK_EXTRACT_EXCEPTION(r)), VESK_UNIT};
  return {"", r};
}

class IntsTest : public ::testing::Test {
 protected:
  void SetUp() override { lorv_test::start_interpreter(); }
  // As a member it is constructed before SetUp runs, and it is destroyed only after the test body
  // has ended.
  GlobalData globals;
};

// ---------------------------------------------------------------------------
// Arithmetic at the boundaries.

int64_t wrap(int64_t x, int width) { return width == 64 ? x : int64_t(int32_t(uint32_t(uint64_t(x)))); }

// Each value is in the signed range of the width, because results are compared with sign-extended
// unboxed numbers. Hence the cast of 0x89ABCDEF: as a plain literal it is 2309737967, which no
// 32-bit box can give back, while the cast makes it -1985229329.
std::vector<int64_t> boundary_values(int width)
{
  if (width == 32)
    return {0,          1,       -1,         2,           -2,
            3,          -7,      0x7FFFFFFF, -0x7FFFFFFF, INT32_MIN,
            0x7FFFFFFE, 0x10000, -0x10000,   0x12345678,  int64_t(int32_t(0x89ABCDEF))};
  // Besides the extremes, the wide list has values around the border between the two 32-bit
  // halves, such as 0x100000000, where a carry, borrow or sign lost between the halves would show.
  return {0,
          1,
          -1,
          2,
          -2,
          3,
          -7,
          INT64_MAX,
          INT64_MIN + 1,
          INT64_MIN,
          INT64_MAX - 1,
          INT32_MAX,
          INT32_MIN,
          0x100000000,
          -0x100000000,
          0x123456789ABCDEF0,
          int64_t(0xFEDCBA9876543210u)};
}

// Expected results. The 32-bit types are computed exactly in 64 bits and
// then wrapped; the 64-bit type wraps through its unsigned type, and its two
// trapping cases are written out.
struct arith_expect {
  // When set, the operation has to raise and v has no meaning.
  bool zero_divide;
  int64_t v;
};
arith_expect expected_arith(const char *op, int64_t a, int64_t b, int width)
{
  std::string o = op;
  // Tested before any host division, since dividing by zero on the host is undefined behaviour.
  if ((o == "div" || o == "mod") && b == 0) return {true, 0};
  // 64 bits hold every one of these results exactly; the largest product, INT32_MIN squared, is
  // 2^62. INT32_MIN / -1 gives 2147483648 here, which wraps back to INT32_MIN.
  if (width == 32) {
    if (o == "add") return {false, wrap(a + b, 32)};
    if (o == "sub") return {false, wrap(a - b, 32)};
    if (o == "mul") return {false, wrap(a * b, 32)};
    if (o == "div") return {false, wrap(a / b, 32)};
    if (o == "mod") return {false, wrap(a % b, 32)};
  } else {
    // Signed overflow is undefined in C++ while unsigned arithmetic wraps modulo 2^64, so
    // INT64_MAX + 1 comes out as INT64_MIN without undefined behaviour.
    if (o == "add") return {false, int64_t(uint64_t(a) + uint64_t(b))};
    if (o == "sub") return {false, int64_t(uint64_t(a) - uint64_t(b))};
    if (o == "mul") return {false, int64_t(uint64_t(a) * uint64_t(b))};
    // The true quotient of INT64_MIN and -1 is 2^63, one more than the type holds, and the host
    // division may trap on it. The expected wrapped result is therefore given directly.
    if (o == "div") return {false, a == INT64_MIN && b == -1 ? INT64_MIN : a / b};
    // A remainder by -1 is 0 for every dividend. Answering without dividing avoids the host's
    // undefined INT64_MIN % -1.
    if (o == "mod") return {false, b == -1 ? 0 : a % b};
  }
  // No wrapping is needed for the bitwise operations: with both operands sign-extended from 32
  // bits, the result is sign-extended too.
  if (o == "and") return {false, a & b};
  if (o == "or") return {false, a | b};
  // Whatever name is left counts as xor, so a misspelt name in a test's table would be checked
  // against the wrong operation instead of being rejected.
  return {false, a ^ b};
}

TEST_F(IntsTest, ArithmeticOfEveryPairOfBoundaryValues)
{
  for (const family *f : families) {
    SCOPED_TRACE(f->name);
    // The names are the keys expected_arith switches on, so each has to stand beside the primitive
    // it describes.
    const std::pair<const char *, binop> ops[] = {{"add", f->add},  {"sub", f->sub},   {"mul", f->mul},
                                                  {"div", f->div},  {"mod", f->mod},   {"and", f->logand},
                                                  {"or", f->logor}, {"xor", f->logxor}};
    for (int64_t a : boundary_values(f->width))
      for (int64_t b : boundary_values(f->width))
        for (const auto &[name, op] : ops) {
          SCOPED_TRACE(std::string(name) + " " + std::to_string(a) + " " + std::to_string(b));
          call_family = f, call_binop = op, call_a = a, call_b = b;
          outcome o = run_call(boxed_binop);
          // Computing the expectation allocates only on the C++ heap, so the unrooted result in o
          // is still valid for the checks that follow.
          arith_expect e = expected_arith(name, a, b, f->width);
          if (e.zero_divide) {
            EXPECT_EQ(o.exn, "Division_by_zero");
            continue;
          }
          // Fatal on purpose of what follows: after an unexpected raise o.v is only unit, and
          // reading its tag or operations pointer would follow something that is not a block.
          ASSERT_EQ(o.exn, "");
          ASSERT_EQ(VESK_TAG_VAL(o.v), TAG_CUSTOM);
          EXPECT_EQ(VESK_CUSTOM_OPS_VAL(o.v), f->ops);
          EXPECT_EQ(f->unbox(o.v), e.v);
        }
  }
}

// The operations on raw 64-bit integers follow the same rules as the boxed ones.
TEST_F(IntsTest, RawSixtyFourBitOperations)
{
  using raw_op = int64_t (*)(int64_t, int64_t);
  const std::pair<const char *, raw_op> ops[] = {
      {"add", vesk_int64_add_native}, {"sub", vesk_int64_sub_native}, {"mul", vesk_int64_mul_native},
      {"div", vesk_int64_div_native}, {"mod", vesk_int64_mod_native}, {"and", vesk_int64_and_native},
      {"or", vesk_int64_or_native},   {"xor", vesk_int64_xor_native}};
  for (int64_t a : boundary_values(64)) {
    // Subtracting from zero as unsigned keeps the negation of INT64_MIN defined; it wraps to
    // INT64_MIN itself.
    EXPECT_EQ(vesk_int64_neg_native(a), int64_t(0 - uint64_t(a))) << a;
    for (int64_t b : boundary_values(64))
      for (const auto &[name, op] : ops) {
        arith_expect e = expected_arith(name, a, b, 64);
        // These functions are called directly from C++ here, with no bytecode around them to
        // receive a raise. Zero divisors are tried separately at the end, through run_call.
        if (e.zero_divide) continue;
        EXPECT_EQ(op(a, b), e.v) << name << " " << a << " " << b;
      }
  }
  call_a = 5;
  // The lambda captures nothing, so it converts to the plain function pointer run_call takes and
  // reads its dividend from call_a. The result is tagged only to give the interpreter a proper
  // value if no raise happens.
  EXPECT_EQ(run_call([] { return VESK_INT(vesk_intnat(vesk_int64_div_native(call_a, 0))); }).exn, "Division_by_zero");
  EXPECT_EQ(run_call([] { return VESK_INT(vesk_intnat(vesk_int64_mod_native(call_a, 0))); }).exn, "Division_by_zero");
}

TEST_F(IntsTest, SmallestDividedByMinusOneIsTheSmallest)
{
  // The 32-bit types hand back the dividend's own box; every other result,
  // this case of the 64-bit type included, is a new box.
  struct row {
    const family *f;
    int64_t smallest;
    // Whether the quotient is expected to be the very block passed as dividend, judged by address
    // and not by contents.
    bool same_box;
  };
  for (const row &r : {row{&int32_family, INT32_MIN, true}, row{&nativeint_family, INT32_MIN, true},
                       row{&int64_family, INT64_MIN, false}}) {
    SCOPED_TRACE(r.f->name);
    value a = r.f->box(r.smallest);
    value b = VESK_UNIT;
    local_root_frame roots;
    // Nothing allocates between boxing a and registering it. From here on a and b follow their
    // boxes if a collection moves them, which the address comparison below relies on.
    vesk_push_local_roots2(&roots, &a, &b);
    b = r.f->box(-1);
    value q = r.f->div(a, b);
    // q is not rooted, so both checks on it come before the calls to mod and div that may
    // allocate.
    EXPECT_EQ(q == a, r.same_box);
    EXPECT_EQ(r.f->unbox(q), r.smallest);
    EXPECT_EQ(r.f->unbox(r.f->mod(a, b)), 0);
    EXPECT_NE(r.f->div(b, b), b) << "an ordinary quotient is a new box";
    vesk_pop_local_roots(&roots);
  }
}

TEST_F(IntsTest, NegationWrapsAndByteSwapReverses)
{
  for (const family *f : families) {
    SCOPED_TRACE(f->name);
    for (int64_t a : boundary_values(f->width)) {
      SCOPED_TRACE(a);
      // These primitives take a single box and are not expected to raise, so they are called
      // without the bytecode wrapper. In the 32-bit case the negation is exact in 64 bits and then
      // wrapped: INT32_MIN becomes 2147483648 and wraps to INT32_MIN.
      EXPECT_EQ(f->unbox(f->neg(f->box(a))), f->width == 32 ? wrap(-a, 32) : int64_t(0 - uint64_t(a)));
      // The bytes in reverse order, taken one at a time.
      uint64_t u = uint64_t(a), reversed = 0;
      // Takes the lowest byte first and pushes it upwards, so 0x12345678 builds up as 0x78,
      // 0x7856, 0x785634, 0x78563412. Stopping after width / 8 bytes leaves out the sign extension
      // above a 32-bit value.
      for (int i = 0; i < f->width / 8; i++) reversed = reversed << 8 | ((u >> (8 * i)) & 0xFF);
      // The reversed bytes are unsigned and have to be sign-extended before comparing: 0x7FFFFFFF
      // reverses to 0xFFFFFF7F, which a 32-bit box reads back as -129.
      EXPECT_EQ(f->unbox(f->bswap(f->box(a))), wrap(int64_t(reversed), f->width));
    }
  }
  EXPECT_EQ(vesk_int32_direct_bswap(0x11223344), 0x44332211);
  EXPECT_EQ(vesk_nativeint_direct_bswap(0x000000FF), int32_t(0xFF000000u));
}

// Shifts by the count modulo the width, against repeated doubling and halving.
TEST_F(IntsTest, ShiftsTakeTheCountModuloTheWidth)
{
  // The counts lie on both sides of 32 and of 64, so one list shows the wrap-around for either
  // width: 33 shifts a 32-bit value by 1 but a 64-bit one by 33.
  const int counts[] = {0, 1, 7, 31, 32, 33, 63, 64, 65, -1};
  for (const family *f : families) {
    SCOPED_TRACE(f->name);
    // Cuts the sign-extended operand down to the bits the type has. Without it, a logical right
    // shift of a negative 32-bit value would pull ones in from above bit 31.
    uint64_t mask = f->width == 64 ? ~uint64_t(0) : 0xFFFFFFFFu;
    for (int64_t a : boundary_values(f->width))
      for (int count : counts) {
        SCOPED_TRACE(std::to_string(a) + " by " + std::to_string(count));
        // C++ gives -1 % 32 as -1, so the width is added and the remainder taken again. A count of
        // -1 thus means 31 or 63.
        int c = ((count % f->width) + f->width) % f->width;
        uint64_t left = uint64_t(a) & mask, logical = uint64_t(a) & mask;
        int64_t arithmetic = a;
        for (int i = 0; i < c; i++) {
          left = (left * 2) & mask;
          logical /= 2;
          // Halves rounding down, as an arithmetic shift does, whereas C++ division rounds towards
          // zero. For -7 this is -(6 / 2) - 1 = -4, and -1 stays -1. Adding 1 before negating
          // keeps INT64_MIN from overflowing.
          arithmetic = arithmetic >= 0 ? arithmetic / 2 : -((-(arithmetic + 1)) / 2) - 1;
        }
        // The primitive receives the raw count, not the reduced c, so the reduction is its own
        // work.
        call_family = f, call_a = a, call_b = count;
        call_binop = f->shl;
        EXPECT_EQ(f->unbox(run_call(shift_op).v), wrap(int64_t(left), f->width)) << "left";
        call_binop = f->shr;
        EXPECT_EQ(f->unbox(run_call(shift_op).v), arithmetic) << "right";
        call_binop = f->shru;
        // At a reduced count of 0 the top bit may still be set, and the unsigned model has to be
        // read as signed again: -1 shifted by 32 stays 0xFFFFFFFF, which is -1 in a 32-bit box.
        EXPECT_EQ(f->unbox(run_call(shift_op).v), wrap(int64_t(logical), f->width)) << "right unsigned";
      }
  }
}

TEST_F(IntsTest, TaggedIntegersInAndOut)
{
  // Tagged integers have 31 bits here, so their range runs from -2^30 to 2^30 - 1, and both ends
  // are in the list.
  const int64_t tagged_edges[] = {0, 1, -1, (1 << 30) - 1, -(1 << 30), 12345};
  for (const family *f : families) {
    SCOPED_TRACE(f->name);
    for (int64_t n : tagged_edges) EXPECT_EQ(f->unbox(f->of_int(VESK_INT(vesk_intnat(n)))), n) << n;
    // to_int keeps the low 31 bits, sign-extended from bit 30.
    for (int64_t a : boundary_values(f->width)) {
      int64_t low = int64_t(uint64_t(a) & 0x7FFFFFFF);
      // Bit 30 is the sign bit of a tagged integer. With it set, 2^31 is subtracted: INT32_MAX has
      // low bits 0x7FFFFFFF and comes out as -1, and 2^30 comes out as -2^30.
      int64_t expected = low >= (1 << 30) ? low - (int64_t(1) << 31) : low;
      EXPECT_EQ(VESK_INTVAL(f->to_int(f->box(a))), expected) << a;
    }
  }
  EXPECT_EQ(VESK_INTVAL(vesk_int64_to_int(vesk_copy_int64((int64_t(1) << 40) + 5))), 5);
  EXPECT_EQ(VESK_INTVAL(vesk_int32_to_int(vesk_copy_int32(1 << 30))), -(1 << 30));
}

TEST_F(IntsTest, ConversionsBetweenTheBoxedTypes)
{
  for (int64_t a : boundary_values(64)) {
    SCOPED_TRACE(a);
    // Narrowing keeps the low word and reads it as signed: 0x100000000 becomes 0, and
    // 0x123456789ABCDEF0 becomes the negative number with bits 0x9ABCDEF0.
    EXPECT_EQ(vesk_int32_val(vesk_int64_to_int32(vesk_copy_int64(a))), wrap(a, 32));
    EXPECT_EQ(vesk_nativeint_val(vesk_int64_to_nativeint(vesk_copy_int64(a))), wrap(a, 32));
    // The same low word is the input for the widening conversions, which have to extend its sign,
    // and for the two between 32-bit types, which have to leave it unchanged.
    int32_t low = int32_t(wrap(a, 32));
    EXPECT_EQ(vesk_int64_val(vesk_int64_of_int32(vesk_copy_int32(low))), int64_t(low));
    EXPECT_EQ(vesk_int64_val(vesk_int64_of_nativeint(vesk_copy_nativeint(low))), int64_t(low));
    EXPECT_EQ(vesk_nativeint_val(vesk_nativeint_of_int32(vesk_copy_int32(low))), low);
    EXPECT_EQ(vesk_int32_val(vesk_nativeint_to_int32(vesk_copy_nativeint(low))), low);
  }
}

TEST_F(IntsTest, ComparisonIsSigned)
{
  for (const family *f : families) {
    SCOPED_TRACE(f->name);
    for (int64_t a : boundary_values(f->width))
      for (int64_t b : boundary_values(f->width)) {
        int expected = a < b ? -1 : a > b ? 1 : 0;
        call_family = f, call_binop = f->compare, call_a = a, call_b = b;
        // The primitive answers with a tagged integer, so whole values can be compared without
        // unboxing.
        EXPECT_EQ(run_call(boxed_binop).v, VESK_INT(expected)) << a << " " << b;
        value va = VESK_UNIT, vb = VESK_UNIT;
        local_root_frame roots;
        vesk_push_local_roots2(&roots, &va, &vb);
        va = f->box(a);
        vb = f->box(b);
        // The entry in the operations table returns a plain int, unlike the primitive above, and
        // is called directly. Both boxes are therefore made and rooted here.
        EXPECT_EQ(f->ops->compare(va, vb), expected) << a << " " << b;
        vesk_pop_local_roots(&roots);
      }
  }
  EXPECT_EQ(vesk_int32_compare_unboxed(INT32_MIN, 1), -1);
  EXPECT_EQ(vesk_nativeint_compare_unboxed(5, 5), 0);
  // The high words decide: 1 against 0. The low words alone, 0 against 0xFFFFFFFF, would give the
  // opposite order.
  EXPECT_EQ(vesk_int64_compare_unboxed(0x100000000, 0xFFFFFFFF), 1);
}

// ---------------------------------------------------------------------------
// Doubles.

struct float_case {
  double d;
  int64_t as_int32;  // the same for native integers
  int64_t as_int64;
};

const double nan_value = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();
// Fractions are dropped towards zero before the range matters: 2147483647.9 still gives INT32_MAX,
// while 2147483648.0 is out of range for 32 bits and gives INT32_MIN. NaN and the infinities give
// the smallest integer as well.
const float_case float_cases[] = {
    {0.0, 0, 0},
    {-0.0, 0, 0},
    {2.9, 2, 2},
    {-2.9, -2, -2},
    {2147483647.0, INT32_MAX, INT32_MAX},
    {2147483647.9, INT32_MAX, INT32_MAX},
    {2147483648.0, INT32_MIN, 2147483648},
    {-2147483648.0, INT32_MIN, INT32_MIN},
    {-2147483648.9, INT32_MIN, -2147483648},
    {-2147483649.0, INT32_MIN, -2147483649},
    {9.2233720368547748e18, INT32_MIN, 9223372036854774784},  // the largest double below 2^63
    {9.2233720368547758e18, INT32_MIN, INT64_MIN},            // 2^63
    {-9.2233720368547758e18, INT32_MIN, INT64_MIN},           // -2^63, in range
    {-9.2233720368547779e18, INT32_MIN, INT64_MIN},           // the next double below
    {1e300, INT32_MIN, INT64_MIN},
    {inf, INT32_MIN, INT64_MIN},
    {-inf, INT32_MIN, INT64_MIN},
    {nan_value, INT32_MIN, INT64_MIN},
    {-nan_value, INT32_MIN, INT64_MIN},
};

TEST_F(IntsTest, FromDoublesTruncatesAndGivesTheSmallestOutOfRange)
{
  for (const float_case &c : float_cases) {
    SCOPED_TRACE(c.d);
    call_double = c.d;
    for (const family *f : families) {
      call_unop = f->of_float;
      EXPECT_EQ(f->unbox(run_call(double_unop).v), f->width == 64 ? c.as_int64 : c.as_int32) << f->name;
    }
    // The unboxed variants take and return plain host numbers, so they have to agree with the
    // boxed primitives on the same table without going through the heap.
    EXPECT_EQ(vesk_int32_of_float_unboxed(c.d), c.as_int32);
    EXPECT_EQ(vesk_nativeint_of_float_unboxed(c.d), c.as_int32);
    EXPECT_EQ(vesk_int64_of_float_unboxed(c.d), c.as_int64);
  }
}

TEST_F(IntsTest, ToDoublesRoundsToNearest)
{
  struct row {
    int64_t i;
    double d;
  };
  // Doubles have 53 significant bits, so integers beyond 2^53 may be rounded. 2^53 + 3 lies
  // halfway between 2^53 + 2 and 2^53 + 4 and goes to the latter, whose significand is even;
  // INT64_MAX rounds up to 2^63.
  const row rows[] = {{0, 0.0},
                      {-1, -1.0},
                      {INT64_MIN, -9223372036854775808.0},
                      {INT64_MAX, 9223372036854775808.0},
                      {(int64_t(1) << 53) + 1, 9007199254740992.0},  // a tie, to even
                      {(int64_t(1) << 53) + 3, 9007199254740996.0}};
  for (const row &r : rows) {
    EXPECT_EQ(vesk_double_val(vesk_int64_to_float(vesk_copy_int64(r.i))), r.d) << r.i;
    EXPECT_EQ(vesk_int64_to_float_unboxed(r.i), r.d) << r.i;
  }
  // Every 32-bit integer fits a double exactly, so the two ends of the range need no rounding
  // rule.
  EXPECT_EQ(vesk_double_val(vesk_int32_to_float(vesk_copy_int32(INT32_MIN))), -2147483648.0);
  EXPECT_EQ(vesk_double_val(vesk_nativeint_to_float(vesk_copy_nativeint(INT32_MAX))), 2147483647.0);
}

TEST_F(IntsTest, BitsOfDoubles)
{
  struct row32 {
    double d;
    uint32_t bits;
  };
  // Rounded to single precision first.
  const row32 single[] = {{1.0, 0x3F800000},  {-0.0, 0x80000000}, {0.1, 0x3DCCCCCD},
                          {1e40, 0x7F800000}, {-inf, 0xFF800000}, {1.401298464324817e-45, 0x00000001}};
  // The rows include a value that has to be rounded (0.1), one too large for single precision that
  // becomes infinity (1e40), and the smallest subnormal, whose pattern is 1.
  for (const row32 &r : single) {
    SCOPED_TRACE(r.d);
    EXPECT_EQ(uint32_t(vesk_int32_val(vesk_int32_bits_of_float(vesk_copy_double(r.d)))), r.bits);
    EXPECT_EQ(uint32_t(vesk_int32_bits_of_float_unboxed(r.d)), r.bits);
    float f;
    // memcpy reinterprets the bits without breaking the aliasing rules. The expected double is
    // then the exact widening of that single.
    memcpy(&f, &r.bits, 4);
    EXPECT_EQ(vesk_double_val(vesk_int32_float_of_bits(vesk_copy_int32(int32_t(r.bits)))), double(f));
  }
  // Every 64-bit pattern comes back bit for bit, signalling NaNs included.
  const uint64_t patterns[] = {0,
                               0x8000000000000000,
                               0x3FF0000000000000,
                               0x7FF0000000000000,
                               0x7FF0000000000001,
                               0xFFF8000000000123,
                               0x0000000000000001,
                               0x7FEFFFFFFFFFFFFF};
  for (uint64_t bits : patterns) {
    SCOPED_TRACE(bits);
    value d = vesk_int64_float_of_bits(vesk_copy_int64(int64_t(bits)));
    uint64_t stored;
    // The bytes are copied straight out of the box instead of being read as a double, because on
    // some processors merely loading a signalling NaN turns it into a quiet one. The copy also
    // comes before the next call that may allocate, as d is not rooted.
    memcpy(&stored, reinterpret_cast<void *>(d), 8);
    EXPECT_EQ(stored, bits);
    EXPECT_EQ(uint64_t(vesk_int64_val(vesk_int64_bits_of_float(d))), bits);
  }
  EXPECT_EQ(vesk_int64_bits_of_float_unboxed(1.0), 0x3FF0000000000000);
  EXPECT_EQ(vesk_int64_float_of_bits_unboxed(0x4000000000000000), 2.0);
}

// ---------------------------------------------------------------------------
// Parsing.

struct parse_case {
  const char *text;
  bool ok;
  // Expected number after sign extension; unused when ok is false.
  int64_t v;
};
constexpr parse_case fails(const char *text) { return {text, false, 0}; }

// Plain decimals have to lie in the signed 31-bit range, but a literal with a base prefix may use
// all 31 bits as a pattern: 0x7FFFFFFF is accepted and means -1, while 0x80000000 needs a 32nd bit
// and is refused. Underscores may follow the first digit but not come before it.
const parse_case tagged_parse_cases[] = {
    {"0", true, 0},
    {"1_000", true, 1000},
    {"1__0_", true, 10},
    {"+7", true, 7},
    {"-7", true, -7},
    {"0b101", true, 5},
    {"0B1_1", true, 3},
    {"0o17", true, 15},
    {"0O7", true, 7},
    {"0u42", true, 42},
    {"0U9", true, 9},
    {"0x1f", true, 31},
    {"0XaB", true, 171},
    {"-0u1", true, -1},
    {"-0x1", true, -1},
    {"007", true, 7},
    {"1073741823", true, 1073741823},
    {"-1073741824", true, -1073741824},
    {"0x3FFFFFFF", true, 1073741823},
    {"0x7FFFFFFF", true, -1},
    {"0x40000000", true, -1073741824},
    {"0b1111111111111111111111111111111", true, -1},
    fails("1073741824"),
    fails("-1073741825"),
    fails("0x80000000"),
    fails("0xFFFFFFFF"),
    fails("0x100000000"),
    fails(""),
    fails("_1"),
    fails("-"),
    fails("+"),
    fails("0x"),
    fails("0x_1"),
    fails("1 "),
    fails(" 1"),
    fails("0x1g"),
    fails("0b2"),
    fails("0o8"),
    fails("12a"),
    fails("--1"),
    fails("-+1"),
    fails("0d12"),
};

// Shared by int32 and nativeint, which have the same width here. A sign applies to the pattern
// after it is read: -0xFFFFFFFF negates 2^32 - 1 modulo 2^32 and gives 1.
const parse_case int32_parse_cases[] = {
    {"2147483647", true, INT32_MAX},
    {"-2147483648", true, INT32_MIN},
    {"0xFFFFFFFF", true, -1},
    {"0x80000000", true, INT32_MIN},
    {"0u4294967295", true, -1},
    {"-0xFFFFFFFF", true, 1},
    {"0o37777777777", true, -1},
    {"-0", true, 0},
    {"1_0", true, 10},
    fails("2147483648"),
    fails("-2147483649"),
    fails("0x100000000"),
    fails("0u4294967296"),
    fails("4294967296"),
    fails("0x"),
    fails("_5"),
    fails("5_x"),
};

// The refused entries include 2^64 in decimal, with and without 0u, and in hexadecimal.
// Accumulated in 64 bits without an overflow check, each of them would wrap to 0 and look like a
// valid number.
const parse_case int64_parse_cases[] = {
    {"9223372036854775807", true, INT64_MAX},
    {"-9223372036854775808", true, INT64_MIN},
    {"0xFFFFFFFFFFFFFFFF", true, -1},
    {"0x8000000000000000", true, INT64_MIN},
    {"0u18446744073709551615", true, -1},
    {"0x1_0000_0000", true, 0x100000000},
    {"-0x1", true, -1},
    {"4294967296", true, 4294967296},
    fails("9223372036854775808"),
    fails("-9223372036854775809"),
    fails("0x10000000000000000"),
    fails("18446744073709551616"),
    fails("0u18446744073709551616"),
    fails(""),
    fails("0b"),
};

// A null f means that parse returns a tagged integer, so the result is untagged instead of
// unboxed. The message is compared whole, which also checks that each parser reports under its own
// name.
void check_parse_cases(const family *f, unop parse, const parse_case *cases, size_t n, const char *failure)
{
  for (size_t i = 0; i < n; i++) {
    const parse_case &c = cases[i];
    SCOPED_TRACE(std::string("'") + c.text + "'");
    call_unop = parse, call_text = c.text;
    outcome o = run_call(text_unop);
    if (!c.ok) {
      EXPECT_EQ(o.exn, std::string("Failure: ") + failure);
      continue;
    }
    ASSERT_EQ(o.exn, "");
    EXPECT_EQ(f == nullptr ? int64_t(VESK_INTVAL(o.v)) : f->unbox(o.v), c.v);
  }
}

TEST_F(IntsTest, ParsingTaggedIntegers)
{
  check_parse_cases(nullptr, vesk_int_of_string, tagged_parse_cases, std::size(tagged_parse_cases), "int_of_string");
}

TEST_F(IntsTest, ParsingBoxedIntegers)
{
  // One table serves both types, but the failure text comes from each family, so a parser that
  // raised under the other's name would be caught.
  for (const family *f : {&int32_family, &nativeint_family}) {
    SCOPED_TRACE(f->name);
    check_parse_cases(f, f->of_string, int32_parse_cases, std::size(int32_parse_cases), f->parse_failure);
  }
  check_parse_cases(&int64_family, vesk_int64_of_string, int64_parse_cases, std::size(int64_parse_cases),
                    "Int64.of_string");
}

TEST_F(IntsTest, ParsingStopsAtNoEmbeddedNul)
{
  for (const family *f : families) {
    // The literal is split because "\03" would be read as a single octal escape. The length of 4
    // keeps the NUL and the 3 behind it in the string, so a parser that stopped at the NUL would
    // wrongly accept 12.
    call_unop = f->of_string, call_text = std::string(
                                  "12\0"
                                  "3",
                                  4);
    EXPECT_EQ(run_call(text_unop).exn, std::string("Failure: ") + f->parse_failure);
  }
  // call_text still holds the four bytes from the last pass of the loop.
  call_unop = vesk_int_of_string;
  EXPECT_EQ(run_call(text_unop).exn, "Failure: int_of_string");
}

// printf's decimal, hexadecimal and octal forms of random values read back
// as the same value, for every width.
TEST_F(IntsTest, ParsingReadsBackWhatPrintfWrites)
{
  // The fixed seed gives the same 300 values on every run, so a failure can be repeated.
  std::mt19937_64 rng(17);
  char buf[64];
  for (int i = 0; i < 300; i++) {
    // Shifting by a random 0 to 63 bits spreads the values over all magnitudes and both signs.
    // Unshifted 64-bit numbers would nearly all have 18 or 19 digits.
    int64_t x = int64_t(rng()) >> (rng() % 64);
    int32_t x32 = int32_t(x);
    snprintf(buf, sizeof buf, i % 2 ? "%lld" : "%+lld", (long long)x);
    call_unop = vesk_int64_of_string, call_text = buf;
    EXPECT_EQ(vesk_int64_val(run_call(text_unop).v), x) << buf;
    // A negative value is printed as its unsigned pattern, so -1 is written as sixteen f digits.
    // It reads back as -1 only because prefixed literals may fill the full width.
    snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)x);
    call_text = buf;
    EXPECT_EQ(vesk_int64_val(run_call(text_unop).v), x) << buf;
    snprintf(buf, sizeof buf, "0o%llo", (unsigned long long)x);
    call_text = buf;
    EXPECT_EQ(vesk_int64_val(run_call(text_unop).v), x) << buf;
    snprintf(buf, sizeof buf, "%d", x32);
    call_unop = vesk_int32_of_string, call_text = buf;
    EXPECT_EQ(vesk_int32_val(run_call(text_unop).v), x32) << buf;
    snprintf(buf, sizeof buf, "0X%X", unsigned(x32));
    call_text = buf;
    EXPECT_EQ(vesk_int32_val(run_call(text_unop).v), x32) << buf;
    // Shifting up and down by one copies bit 30 into bit 31, which brings the number into the
    // 31-bit tagged range: 0x40000000 becomes -2^30.
    int32_t tagged = int32_t(uint32_t(x32) << 1) >> 1;
    snprintf(buf, sizeof buf, "%d", tagged);
    call_unop = vesk_int_of_string, call_text = buf;
    EXPECT_EQ(VESK_INTVAL(run_call(text_unop).v), tagged) << buf;
  }
}

// ---------------------------------------------------------------------------
// Formatting. Each format of the language is paired with the C format that
// prints the same thing for each argument type; printf is the oracle.

struct format_row {
  const char *format;
  const char *for_int;    // the argument passed as int (32-bit integers)
  const char *for_long;   // as long (tagged and native integers)
  const char *for_llong;  // as long long (64-bit integers)
};
// The l, L and n in the language's formats do not choose the argument's width; the value's type
// does, so "%Ld" on a 32-bit box prints as plain "%d". In the last row an empty precision makes a
// zero print as no digits at all.
const format_row format_rows[] = {
    {"%d", "%d", "%ld", "%lld"},
    {"%i", "%i", "%li", "%lli"},
    {"%u", "%u", "%lu", "%llu"},
    {"%x", "%x", "%lx", "%llx"},
    {"%X", "%X", "%lX", "%llX"},
    {"%o", "%o", "%lo", "%llo"},
    {"%ld", "%d", "%ld", "%lld"},
    {"%Ld", "%d", "%ld", "%lld"},
    {"%nd", "%d", "%ld", "%lld"},
    {"%lx", "%x", "%lx", "%llx"},
    {"%8d", "%8d", "%8ld", "%8lld"},
    {"%-8d", "%-8d", "%-8ld", "%-8lld"},
    {"%08x", "%08x", "%08lx", "%08llx"},
    {"%+d", "%+d", "%+ld", "%+lld"},
    {"% d", "% d", "% ld", "% lld"},
    {"%#x", "%#x", "%#lx", "%#llx"},
    {"%#o", "%#o", "%#lo", "%#llo"},
    {"%.3d", "%.3d", "%.3ld", "%.3lld"},
    {"%-+12.5d", "%-+12.5d", "%-+12.5ld", "%-+12.5lld"},
    {"%.X", "%.X", "%.lX", "%.llX"},
};

// The type T has to match the C format's length modifier, since snprintf cannot check a variadic
// argument. Callers therefore cast to the exact type the chosen column expects.
template <typename T>
std::string printed(const char *c_format, T x)
{
  char buf[128];
  snprintf(buf, sizeof buf, c_format, x);
  return buf;
}

bool is_unsigned_format(const char *f)
{
  // The conversion is the last character, whatever flags, width or length come before it. The
  // string must not be empty, or the index would wrap around.
  char conv = f[strlen(f) - 1];
  return conv == 'u' || conv == 'x' || conv == 'X' || conv == 'o';
}

// Returns an empty string when the call raised, but "%.X" of zero also prints as empty. A caller
// that has to tell the two apart passes exn, which is empty only when nothing was raised.
std::string format_with(const family *f, binop prim, const std::string &fmt, int64_t arg, std::string *exn = nullptr)
{
  call_family = f, call_binop = prim, call_text = fmt, call_a = arg;
  outcome o = run_call(format_op);
  if (exn != nullptr) *exn = o.exn;
  return o.exn.empty() ? string_of(o.v) : "";
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
TEST_F(IntsTest, FormatsPrintAsPrintfDoes)
{
  const int64_t tagged_values[] = {0, 1, -1, 42, -(1 << 30), (1 << 30) - 1};
  for (const format_row &r : format_rows) {
    SCOPED_TRACE(r.format);
    bool logical = is_unsigned_format(r.format);
    for (int64_t n : tagged_values) {
      // Unsigned conversions of a tagged integer see its 31 bits.
      unsigned long as_unsigned = (unsigned long)(uint32_t(n) & 0x7FFFFFFF);
      std::string want = logical ? printed(r.for_long, as_unsigned) : printed(r.for_long, long(n));
      EXPECT_EQ(format_with(nullptr, vesk_format_int, r.format, n), want) << n;
    }
    for (int64_t a : boundary_values(32)) {
      int32_t x = int32_t(a);
      EXPECT_EQ(format_with(&int32_family, vesk_int32_format, r.format, a),
                logical ? printed(r.for_int, unsigned(x)) : printed(r.for_int, int(x)))
          << a;
      // Going through uint32_t first keeps the expected number at 32 bits even where the host's
      // long is wider; a direct cast of -1 would then print sixteen f digits.
      EXPECT_EQ(format_with(&nativeint_family, vesk_nativeint_format, r.format, a),
                logical ? printed(r.for_long, (unsigned long)uint32_t(x)) : printed(r.for_long, long(x)))
          << a;
    }
    for (int64_t a : boundary_values(64))
      EXPECT_EQ(format_with(&int64_family, vesk_int64_format, r.format, a),
                logical ? printed(r.for_llong, (unsigned long long)a) : printed(r.for_llong, (long long)a))
          << a;
  }
  // Literal answers that do not depend on the host's printf or on the choices made in the loop
  // above.
  EXPECT_EQ(format_with(nullptr, vesk_format_int, "%x", -1), "7fffffff");
  EXPECT_EQ(format_with(nullptr, vesk_format_int, "%d", -1), "-1");
  EXPECT_EQ(format_with(&int32_family, vesk_int32_format, "%ld", INT32_MIN), "-2147483648");
}
#pragma GCC diagnostic pop

TEST_F(IntsTest, FormatsOfOtherThanOneIntegerConversionAreRefused)
{
  // Besides missing and foreign conversions, the list has text around a conversion, several
  // conversions in one string, and "*" or positional forms, which would make printf fetch
  // arguments that are not passed. "%lld" is refused too, although it is the C form used for
  // 64-bit values.
  const char *const refused[] = {"",    "%",    "d",    "%%",  "%s",   "%n",    "%c",   "%p",  "%f",
                                 "%5",  "%d%d", "%d%s", "x%d", "%d ",  "%-8d|", "%lld", "%hd", "%zd",
                                 "%ls", "%*d",  "%1$d", "%'d", "%.*d", "%l",    "%qd",  "%jd", "%Lx%n"};
  const std::pair<const family *, binop> formatters[] = {{nullptr, vesk_format_int},
                                                         {&int32_family, vesk_int32_format},
                                                         {&nativeint_family, vesk_nativeint_format},
                                                         {&int64_family, vesk_int64_format}};
  for (const auto &[f, prim] : formatters) {
    SCOPED_TRACE(f == nullptr ? "tagged" : f->name);
    for (const char *fmt : refused) {
      std::string exn;
      format_with(f, prim, fmt, 1, &exn);
      EXPECT_EQ(exn, "Invalid_argument: format_int: bad format") << "'" << fmt << "'";
    }
    std::string exn;
    // The length is given because the NUL would otherwise end the string after "%", and the plain
    // "%" case would be tested a second time.
    format_with(f, prim, std::string("%\0d", 3), 1, &exn);
    EXPECT_EQ(exn, "Invalid_argument: format_int: bad format") << "embedded NUL";
  }
}

TEST_F(IntsTest, FormatLengthLimitCountsTheSuffix)
{
  // "%" + flags + "d": the suffix ("l" for tagged, none for 32-bit, "ll" for
  // 64-bit) and the final NUL must fit in 32 bytes.
  auto format_of_length = [](size_t n) { return "%" + std::string(n - 2, '+') + "d"; };
  struct row {
    const family *f;
    binop prim;
    // Length of the longest accepted format, counting "%" and "d". In each row it adds up to 30
    // with the suffix: 29 + 1, 30 + 0, 29 + 1 and 28 + 2.
    size_t longest;
  };
  const row rows[] = {{nullptr, vesk_format_int, 29},
                      {&int32_family, vesk_int32_format, 30},
                      {&nativeint_family, vesk_nativeint_format, 29},
                      {&int64_family, vesk_int64_format, 28}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.longest);
    std::string exn;
    // Repeating the + flag changes nothing in the output, so the format can be lengthened freely
    // while the expected text stays "+7".
    EXPECT_EQ(format_with(r.f, r.prim, format_of_length(r.longest), 7, &exn), "+7");
    EXPECT_EQ(exn, "");
    // One more character has to be refused, and with the length message, not the one for a
    // malformed format.
    format_with(r.f, r.prim, format_of_length(r.longest + 1), 7, &exn);
    EXPECT_EQ(exn, "Invalid_argument: format_int: format too long");
  }
}

// ---------------------------------------------------------------------------
// The custom operations and the marshalled form.

TEST_F(IntsTest, HashOfABoxIsItsWordOrTheXorOfItsWords)
{
  EXPECT_EQ(vesk_int32_ops.hash(vesk_copy_int32(-5)), -5);
  EXPECT_EQ(vesk_nativeint_ops.hash(vesk_copy_nativeint(0x12345678)), 0x12345678);
  struct row {
    int64_t i;
    uint32_t hash;
  };
  // The expected hash is the high word xor the low word: 0x12345678 xor 0x9ABCDEF0 is 0x88888888.
  // For -1 the two words are equal and cancel to 0.
  const row rows[] = {
      {0, 0}, {5, 5}, {-1, 0}, {0x123456789ABCDEF0, 0x88888888}, {0x100000000, 1}, {INT64_MIN, 0x80000000}};
  for (const row &r : rows) EXPECT_EQ(uint32_t(vesk_int64_ops.hash(vesk_copy_int64(r.i))), r.hash) << r.i;
}

TEST_F(IntsTest, BoxesHoldNoOutsideMemory)
{
  // No finaliser and no declared memory: no entry in the minor custom table.
  vesk_table *t = Vesk_state->custom_table;
  // An entry added to the table would advance this pointer, so an unchanged pointer after the
  // three allocations shows that none was registered. The boxes themselves are not needed.
  char *before = t->ptr;
  vesk_copy_int32(1);
  vesk_copy_int64(2);
  vesk_copy_nativeint(3);
  EXPECT_EQ(t->ptr, before);
  for (custom_operations *ops : {&vesk_int32_ops, &vesk_int64_ops, &vesk_nativeint_ops}) {
    EXPECT_EQ(ops->finalize, nullptr);
    EXPECT_EQ(ops->compare_with_int, nullptr);
  }
}

// Writes the most significant byte first whatever the host's byte order. Building the string from
// a list of characters keeps zero bytes, which a C string would cut off.
std::string be32(uint32_t v) { return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)}; }

// The header for data, with the counts given.
std::string marshalled(const std::string &data, uint32_t num_objects, uint32_t size_32)
{
  // The data length is computed from the data itself, while the object count and the size in words
  // are taken as given, so a test can make them disagree with the content.
  return std::string("\x84\x95\xA6\xBE", 4) + be32(uint32_t(data.size())) + be32(num_objects) + be32(size_32) +
         be32(0) + data;
}

// Items of the three types in the fixed form, as the writer makes them.
std::string int32_item(int32_t i) { return std::string("\x19_i\0", 4) + be32(uint32_t(i)); }
// Unlike the other two, a native integer has a marker byte between its identifier and its payload;
// 1 goes with a payload of one 32-bit word.
std::string nativeint_item(int32_t i) { return std::string("\x19_n\0\x01", 5) + be32(uint32_t(i)); }
std::string int64_item(int64_t i)
{
  // The high word comes first, so 0x0102030405060708 is stored as the bytes 01 to 08 in order.
  return std::string("\x19_j\0", 4) + be32(uint32_t(uint64_t(i) >> 32)) + be32(uint32_t(i));
}

TEST_F(IntsTest, BoxesAreReadBackWithTheirOperations)
{
  struct row {
    std::string data;
    // Words the item takes in the heap, header included: 3 for header, operations pointer and one
    // data word, 4 when there are two data words.
    uint32_t size_32;
    custom_operations *ops;
    int64_t v;
  };
  const row rows[] = {
      {int32_item(-2), 3, &vesk_int32_ops, -2},
      {int32_item(INT32_MIN), 3, &vesk_int32_ops, INT32_MIN},
      {nativeint_item(0x7FFFFFFF), 3, &vesk_nativeint_ops, 0x7FFFFFFF},
      {int64_item(0x0102030405060708), 4, &vesk_int64_ops, 0x0102030405060708},
      {int64_item(INT64_MIN), 4, &vesk_int64_ops, INT64_MIN},
      // The sized form records the data sizes; the older form none.
      {std::string("\x18_i\0", 4) + be32(4) + be32(0) + be32(4) + be32(7), 3, &vesk_int32_ops, 7},
      {std::string("\x18_n\0", 4) + be32(4) + be32(0) + be32(8) + "\x01" + be32(uint32_t(-9)), 3, &vesk_nativeint_ops,
       -9},
      {std::string("\x18_j\0", 4) + be32(8) + be32(0) + be32(8) + be32(0xFFFFFFFF) + be32(0xFFFFFFFE), 4,
       &vesk_int64_ops, -2},
      {std::string("\x12_j\0", 4) + be32(1) + be32(0), 4, &vesk_int64_ops, int64_t(1) << 32},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.v);
    call_text = marshalled(r.data, 1, r.size_32);
    outcome o = run_call(read_text);
    ASSERT_EQ(o.exn, "");
    ASSERT_EQ(VESK_TAG_VAL(o.v), TAG_CUSTOM);
    ASSERT_EQ(VESK_CUSTOM_OPS_VAL(o.v), r.ops);
    // The block size leaves out the header that size_32 counts, hence one less.
    EXPECT_EQ(VESK_WOSIZE_VAL(o.v), r.size_32 - 1);
    // Native integers go through the 32-bit accessor too, as their payload is likewise the single
    // word after the operations pointer.
    int64_t got = r.ops == &vesk_int64_ops ? vesk_int64_val(o.v) : int64_t(vesk_int32_val(o.v));
    EXPECT_EQ(got, r.v);
  }
  // A block of the three, as global data holds them.
  call_text = marshalled("\xB0" + int32_item(1) + int64_item(-3) + nativeint_item(5), 4, 14);
  // The header announced 4 objects and 14 words: 4 for the outer block with its header and three
  // fields, then 3, 4 and 3 for the boxes.
  outcome o = run_call(read_text);
  ASSERT_EQ(o.exn, "");
  EXPECT_EQ(vesk_int32_val(VESK_FIELD(o.v, 0)), 1);
  EXPECT_EQ(vesk_int64_val(VESK_FIELD(o.v, 1)), -3);
  EXPECT_EQ(vesk_nativeint_val(VESK_FIELD(o.v, 2)), 5);
}

TEST_F(IntsTest, MalformedPayloadsAreRefusedWithTheirMessage)
{
  struct row {
    const char *name;
    std::string data;
    uint32_t size_32;
    const char *message;
  };
  // In the truncated rows the header still gives the true length of the short data, so it is
  // reading the item that has to notice the missing bytes. The rows with recorded sizes claim 8
  // bytes for a 4-byte payload or 4 for an 8-byte one.
  const row rows[] = {
      {"NativeMarker2", std::string("\x19_n\0\x02", 5) + be32(0) + be32(1), 3,
       "Failure: input_value: native integer value too large"},
      {"NativeMarker0", std::string("\x19_n\0\x00", 5) + be32(1), 3, "Failure: input_value: ill-formed native integer"},
      {"NativeMarker3", std::string("\x19_n\0\x03", 5) + be32(1), 3, "Failure: input_value: ill-formed native integer"},
      {"Int32RecordedAs8", std::string("\x18_i\0", 4) + be32(8) + be32(0) + be32(8) + be32(1), 4,
       "Failure: input_value: incorrect length of serialized custom block"},
      {"Int64RecordedAs4", std::string("\x18_j\0", 4) + be32(4) + be32(0) + be32(4) + be32(0) + be32(1), 4,
       "Failure: input_value: incorrect length of serialized custom block"},
      {"NativeRecordedAs8", std::string("\x18_n\0", 4) + be32(8) + be32(0) + be32(8) + "\x01" + be32(1), 4,
       "Failure: input_value: incorrect length of serialized custom block"},
      {"Int64Truncated", std::string("\x19_j\0", 4) + be32(1), 4, "Failure: input_value: ill-formed message"},
      {"NativeWithoutMarker", std::string("\x19_n\0", 4), 3, "Failure: input_value: ill-formed message"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    call_text = marshalled(r.data, 1, r.size_32);
    // The whole message is compared, so an input refused for a different reason than the row
    // intends fails the test.
    EXPECT_EQ(run_call(read_text).exn, r.message);
  }
}

// A 64-bit box whose item records less data than the box needs must not
// be written past the room the header reserved.
TEST_F(IntsTest, UnderstatedSizeWritesNothingPastTheReservation)
{
  call_text = marshalled(int32_item(0), 1, 3);
  // The first run_call builds the shared program. Making a harmless read beforehand keeps that
  // work from coming between the neighbour and the read under test.
  ASSERT_EQ(run_call(read_text).exn, "") << "the bytecode around the read is in place before the neighbour";
  value neighbour = vesk_alloc_small(2, 0);
  // Both fields are filled before anything else can allocate, so the collector does not come
  // across uninitialised ones.
  VESK_FIELD(neighbour, 0) = VESK_INT(11);
  VESK_FIELD(neighbour, 1) = VESK_INT(22);
  header_t neighbour_header = VESK_HD_VAL(neighbour);
  local_root_frame roots;
  // Rooted because the read may collect. If the neighbour moves, the checks below follow it to its
  // new place.
  vesk_push_local_roots1(&roots, &neighbour);
  // Two words reserved: the header and the operations pointer, no data.
  call_text =
      marshalled(std::string("\x18_j\0", 4) + be32(0) + be32(0) + be32(0) + be32(0x12345678) + be32(0x9ABCDEF0), 1, 2);
  // Only the fact of a refusal matters here, so no particular message is required. What counts is
  // that the neighbour's header and fields are unchanged afterwards.
  EXPECT_NE(run_call(read_text).exn, "");
  EXPECT_EQ(VESK_HD_VAL(neighbour), neighbour_header);
  EXPECT_EQ(VESK_FIELD(neighbour, 0), VESK_INT(11));
  EXPECT_EQ(VESK_FIELD(neighbour, 1), VESK_INT(22));
  vesk_pop_local_roots(&roots);
}

}  // namespace
