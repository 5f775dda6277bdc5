// Instruction semantics: small assembled programs run in-process, checked on
// the accumulator they leave (and the stack where it matters).
#include <gtest/gtest.h>

#include <string>

#include "diag/debugger.h"
#include "interp/interp.h"
#include "interp/stack.h"
#include "startup/code.h"
#include "memory/skiplist.h"
#include "interp_harness.h"
#include "vesk/alloc.h"
#include "vesk/callback.h"
#include "vesk/fail.h"
#include "vesk/misc.h"

using lorv_test::GlobalData;
using lorv_test::Program;

namespace {

// One row of a table-driven test. The name becomes the last part of the gtest name through
// case_name, so it must be unique within its table and hold nothing but letters, digits and
// underscores.
struct IntCase {
  const char *name;
  const char *source;  // ends with HALT; the accumulator is a tagged integer
  // The plain integer, compared after VESK_INTVAL has removed the tag.
  vesk_intnat expected;
};

// Found by gtest through the argument's namespace; without it a failing row would be printed as
// raw bytes.
void PrintTo(const IntCase &c, std::ostream *os) { *os << c.name; }

class IntResult : public ::testing::TestWithParam<IntCase> {};

TEST_P(IntResult, Accumulator)
{
  // Must precede run(): instructions such as INT_DIV raise constructors taken from the global
  // data. Its constructor also resets the stack, which covers a previous row that stopped at a
  // failed assertion before restoring extern_sp.
  GlobalData globals;
  Program p(GetParam().source);
  ASSERT_TRUE(p.ok());
  value *sp_before = Vesk_state->extern_sp;
  value r = p.run();
  // Tested before VESK_IS_INT so that an escaped exception is reported as such and not as a value
  // of the wrong kind.
  ASSERT_FALSE(VESK_IS_EXCEPTION_RESULT(r)) << "exception escaped";
  ASSERT_TRUE(VESK_IS_INT(r)) << std::hex << r;
  EXPECT_EQ(VESK_INTVAL(r), GetParam().expected);
  // HALT leaves pushed words where they are; LoadSlots, for instance, stops with three of them on
  // the stack.
  Vesk_state->extern_sp = sp_before;
}

std::string case_name(const ::testing::TestParamInfo<IntCase> &info) { return info.param.name; }

// The accumulator is the left operand and the popped word the right one: Sub pushes 3, loads 10
// and gives 7. Integers have 31 bits, from -1073741824 to 1073741823, and results wrap: 2 *
// 1073741823 is 2147483646, which is -2 modulo 2^31. Negating the smallest integer, or dividing it
// by -1, therefore gives it back. A shift count is taken modulo 32, so 33 shifts by 1. INT_SHRU of
// -1 by 1 brings in a zero bit and gives 1073741823.
const IntCase arithmetic_cases[] = {
    {"Add", "LOAD_INT 5\nPUSH\nLOAD_INT 7\nINT_ADD\nHALT", 12},
    {"Sub", "LOAD_INT 3\nPUSH\nLOAD_INT 10\nINT_SUB\nHALT", 7},
    {"Mul", "LOAD_INT -6\nPUSH\nLOAD_INT 7\nINT_MUL\nHALT", -42},
    {"AddWraps", "LOAD_INT 1\nPUSH\nLOAD_INT 1073741823\nINT_ADD\nHALT", -1073741824},
    {"MulWraps", "LOAD_INT 2\nPUSH\nLOAD_INT 1073741823\nINT_MUL\nHALT", -2},
    {"DivTruncates", "LOAD_INT -2\nPUSH\nLOAD_INT 7\nINT_DIV\nHALT", -3},
    {"DivMinIntByMinusOne", "LOAD_INT -1\nPUSH\nLOAD_INT -1073741824\nINT_DIV\nHALT", -1073741824},
    {"RemHasDividendSign", "LOAD_INT 2\nPUSH\nLOAD_INT -7\nINT_REM\nHALT", -1},
    {"RemMinIntByMinusOne", "LOAD_INT -1\nPUSH\nLOAD_INT -1073741824\nINT_REM\nHALT", 0},
    {"Neg", "LOAD_INT 5\nINT_NEG\nHALT", -5},
    {"NegMinInt", "LOAD_INT -1073741824\nINT_NEG\nHALT", -1073741824},
    {"And", "LOAD_INT 12\nPUSH\nLOAD_INT 10\nINT_AND\nHALT", 8},
    {"Or", "LOAD_INT 12\nPUSH\nLOAD_INT 10\nINT_OR\nHALT", 14},
    {"Xor", "LOAD_INT 6\nPUSH\nLOAD_INT 3\nINT_XOR\nHALT", 5},
    {"Shl", "LOAD_INT 4\nPUSH\nLOAD_INT 1\nINT_SHL\nHALT", 16},
    {"ShlCountModulo32", "LOAD_INT 33\nPUSH\nLOAD_INT 1\nINT_SHL\nHALT", 2},
    {"Shru", "LOAD_INT 1\nPUSH\nLOAD_INT -1\nINT_SHRU\nHALT", 1073741823},
    {"Shrs", "LOAD_INT 1\nPUSH\nLOAD_INT -8\nINT_SHRS\nHALT", -4},
    {"AddImm", "LOAD_INT 40\nINT_ADD_IMM 2\nHALT", 42},
    {"AddImmNegative", "LOAD_INT 40\nINT_ADD_IMM -50\nHALT", -10},
    {"IsImmOfInt", "LOAD_INT 3\nIS_IMM\nHALT", 1},
    {"IsImmOfBlock", "LOAD_ATOM0\nIS_IMM\nHALT", 0},
    {"NotTrue", "LOAD_INT 1\nNOT\nHALT", 0},
    {"NotFalse", "LOAD_INT 0\nNOT\nHALT", 1},
    {"LoadConstants", "LOAD_INT3\nPUSH_LOAD_INT2\nINT_ADD\nPUSH_LOAD_INT1\nINT_ADD\nPUSH_LOAD_INT0\nINT_ADD\nHALT", 6},
    {"PushLoadInt", "LOAD_INT 1\nPUSH_LOAD_INT 41\nINT_ADD\nHALT", 42},
};
INSTANTIATE_TEST_SUITE_P(Arithmetic, IntResult, ::testing::ValuesIn(arithmetic_cases), case_name);

// As in arithmetic, the accumulator is on the left: LtSigned asks whether -3 < 5. The unsigned
// forms see -1 as the largest number, so -1 < 1 is false for UINT_LT and -1 >= 1 is true for
// UINT_GE.
const IntCase comparison_cases[] = {
    {"SameInts", "LOAD_INT 4\nPUSH\nLOAD_INT 4\nSAME\nHALT", 1},
    {"NotSame", "LOAD_INT 4\nPUSH\nLOAD_INT 4\nNOT_SAME\nHALT", 0},
    {"LtSigned", "LOAD_INT 5\nPUSH\nLOAD_INT -3\nINT_LT\nHALT", 1},
    {"LeEqual", "LOAD_INT 5\nPUSH\nLOAD_INT 5\nINT_LE\nHALT", 1},
    {"GtFalse", "LOAD_INT 5\nPUSH\nLOAD_INT 3\nINT_GT\nHALT", 0},
    {"GeTrue", "LOAD_INT -5\nPUSH\nLOAD_INT 3\nINT_GE\nHALT", 1},
    {"UltNegativeIsLarge", "LOAD_INT 1\nPUSH\nLOAD_INT -1\nUINT_LT\nHALT", 0},
    {"UgeNegativeIsLarge", "LOAD_INT 1\nPUSH\nLOAD_INT -1\nUINT_GE\nHALT", 1},
};
INSTANTIATE_TEST_SUITE_P(Comparisons, IntResult, ::testing::ValuesIn(comparison_cases), case_name);

// Each branch program leaves 1 when the branch is taken, 0 otherwise.
#define BRANCH(setup, branch) setup "\n" branch ", yes\nLOAD_INT 0\nHALT\nyes: LOAD_INT 1\nHALT"
// In the compare-and-jump instructions the immediate is on the left, the reverse of the plain
// comparisons: JUMP_IF_LT 3 jumps on 5 because 3 < 5, and not on 3. With -1 in the accumulator,
// JUMP_IF_ULT 3 jumps since -1 counts as the largest unsigned number. DISPATCH picks from its
// first list by integer value and from its second by block tag: the integer 0 reaches a and leaves
// 10, a block of tag 2 reaches t2 and leaves 22.
const IntCase branch_cases[] = {
    {"JumpForward", "JUMP over\nLOAD_INT 0\nHALT\nover: LOAD_INT 1\nHALT", 1},
    {"JumpBackward", "JUMP start\nback: LOAD_INT 1\nHALT\nstart: JUMP back", 1},
    {"JumpIfTrue", "LOAD_INT 1\nJUMP_IF yes\nLOAD_INT 0\nHALT\nyes: LOAD_INT 1\nHALT", 1},
    {"JumpIfFalse", "LOAD_INT 0\nJUMP_IF yes\nLOAD_INT 0\nHALT\nyes: LOAD_INT 1\nHALT", 0},
    {"JumpIfNot", "LOAD_INT 0\nJUMP_IFNOT yes\nLOAD_INT 0\nHALT\nyes: LOAD_INT 1\nHALT", 1},
    {"JumpIfEq", BRANCH("LOAD_INT 3", "JUMP_IF_EQ 3"), 1},
    {"JumpIfEqNot", BRANCH("LOAD_INT 4", "JUMP_IF_EQ 3"), 0},
    {"JumpIfNe", BRANCH("LOAD_INT 4", "JUMP_IF_NE 3"), 1},
    {"JumpIfLt", BRANCH("LOAD_INT 5", "JUMP_IF_LT 3"), 1},
    {"JumpIfLtNot", BRANCH("LOAD_INT 3", "JUMP_IF_LT 3"), 0},
    {"JumpIfLe", BRANCH("LOAD_INT 3", "JUMP_IF_LE 3"), 1},
    {"JumpIfGt", BRANCH("LOAD_INT -1", "JUMP_IF_GT 3"), 1},
    {"JumpIfGe", BRANCH("LOAD_INT 3", "JUMP_IF_GE 3"), 1},
    {"JumpIfUltNegativeIsLarge", BRANCH("LOAD_INT -1", "JUMP_IF_ULT 3"), 1},
    {"JumpIfUgeNot", BRANCH("LOAD_INT -1", "JUMP_IF_UGE 3"), 0},
    {"DispatchOnInt0", "LOAD_INT 0\nDISPATCH [a, b, c] [t0, t1, t2]\na: LOAD_INT 10\nHALT\nb: LOAD_INT 11\nHALT\n"
                       "c: LOAD_INT 12\nHALT\nt0: LOAD_INT 20\nHALT\nt1: LOAD_INT 21\nHALT\nt2: LOAD_INT 22\nHALT", 10},
    {"DispatchOnTag2", "LOAD_INT 1\nALLOC1 2\nDISPATCH [a, b, c] [t0, t1, t2]\na: LOAD_INT 10\nHALT\nb: LOAD_INT 11\nHALT\n"
                       "c: LOAD_INT 12\nHALT\nt0: LOAD_INT 20\nHALT\nt1: LOAD_INT 21\nHALT\nt2: LOAD_INT 22\nHALT", 22},
};
#undef BRANCH
INSTANTIATE_TEST_SUITE_P(Branches, IntResult, ::testing::ValuesIn(branch_cases), case_name);

// Slot 0 is the top of the stack, and the PUSH_LOAD forms push before they read: in PushLoadSlot 8
// goes on top first, so slot 1 is 7. ALLOC takes field 0 from the accumulator and pops the others
// in order: with 3 and 2 pushed and 1 loaded, field 2 is 3. The store instructions expect the
// block in the accumulator; VEC_SET pops the index, then the new value. Global 13 is one of the
// extra fields, past the twelve constructors.
const IntCase stack_and_block_cases[] = {
    {"LoadSlots", "LOAD_INT 1\nPUSH\nLOAD_INT 2\nPUSH\nLOAD_INT 3\nPUSH\nLOAD_SLOT2\nHALT", 1},
    {"PushLoadSlot", "LOAD_INT 7\nPUSH\nLOAD_INT 8\nPUSH_LOAD_SLOT1\nHALT", 7},
    {"StoreSlotThenLoad", "LOAD_INT 1\nPUSH\nLOAD_INT 9\nSTORE_SLOT 0\nLOAD_SLOT0\nHALT", 9},
    {"DropThenLoad", "LOAD_INT 1\nPUSH\nLOAD_INT 2\nPUSH\nDROP 1\nLOAD_SLOT0\nHALT", 1},
    {"AllocAndLoadFields", "LOAD_INT 3\nPUSH\nLOAD_INT 2\nPUSH\nLOAD_INT 1\nALLOC 3, 0\nLOAD_FIELD2\nHALT", 3},
    {"Alloc2Fields", "LOAD_INT 2\nPUSH\nLOAD_INT 1\nALLOC2 0\nLOAD_FIELD1\nHALT", 2},
    {"StoreField", "LOAD_INT 0\nPUSH\nLOAD_INT 0\nALLOC2 0\nPUSH\nLOAD_INT 5\nPUSH\nLOAD_SLOT1\nSTORE_FIELD1\n"
                   "LOAD_SLOT0\nLOAD_FIELD 1\nHALT", 5},
    {"VecLength", "LOAD_INT 0\nPUSH\nPUSH\nALLOC 3, 0\nVEC_LENGTH\nHALT", 3},
    {"VecSetGet", "LOAD_INT 0\nPUSH\nALLOC2 0\nPUSH\nLOAD_INT 6\nPUSH\nLOAD_INT 1\nPUSH\nLOAD_SLOT2\nVEC_SET\n"
                  "LOAD_INT 1\nPUSH\nLOAD_SLOT1\nVEC_GET\nHALT", 6},
    {"CellAddImm", "LOAD_INT 40\nALLOC1 0\nPUSH\nCELL_ADD_IMM 2\nLOAD_SLOT0\nLOAD_FIELD0\nHALT", 42},
    {"AtomIsZeroSized", "LOAD_ATOM 5\nVEC_LENGTH\nHALT", 0},
    {"GlobalStoreAndLoad", "LOAD_INT 77\nSTORE_GLOBAL 13\nLOAD_GLOBAL 13\nHALT", 77},
};
INSTANTIATE_TEST_SUITE_P(StackAndBlocks, IntResult, ::testing::ValuesIn(stack_and_block_cases), case_name);

// Functions: "f x y = x - y" in compiled style, with UNPACK_PARTIAL in front.
#define SUB_FUNCTION "    UNPACK_PARTIAL\nsub: REQUIRE_ARGS 1\n    LOAD_SLOT1\n    PUSH_LOAD_SLOT1\n    INT_SUB\n    LEAVE 2\n"
// Arguments are pushed last to first, so slot 0 is the first parameter; sub pushes y, finds x in
// slot 1 and computes 10 - 3. REQUIRE_ARGS 1 goes on when two arguments are there, and otherwise
// returns a partial closure that resumes at the UNPACK_PARTIAL just before the entry, which is why
// that instruction must stay directly in front. The partial closure has 4 fields: two leading
// words, the closure and one argument. A closure's own variables start at field 2, hence LOAD_ENV2
// for the first.
const IntCase call_cases[] = {
    {"CallWithReturnFrame",
     "PUSH_RETURN_FRAME back\nLOAD_INT 3\nPUSH\nLOAD_INT 10\nPUSH\nMAKE_CLOSURE 0, sub\nCALL 2\nback: HALT\n" SUB_FUNCTION, 7},
    {"Call2InsertsTheFrame", "LOAD_INT 3\nPUSH\nLOAD_INT 10\nPUSH\nMAKE_CLOSURE 0, sub\nCALL2\nHALT\n" SUB_FUNCTION, 7},
    {"PartialThenComplete",
     // (sub 10) applied to 3 later
     "LOAD_INT 10\nPUSH\nMAKE_CLOSURE 0, sub\nCALL1\nPUSH\nLOAD_INT 3\nPUSH\nLOAD_SLOT1\nCALL1\nHALT\n" SUB_FUNCTION, 7},
    {"PartialHasOneArgument",
     "LOAD_INT 10\nPUSH\nMAKE_CLOSURE 0, sub\nCALL1\nVEC_LENGTH\nHALT\n" SUB_FUNCTION, 4},
    {"ClosureEnvironment",
     "LOAD_INT 5\nPUSH\nLOAD_INT 37\nMAKE_CLOSURE 2, addenv\nPUSH\nLOAD_INT 0\nPUSH\nLOAD_SLOT1\nCALL1\nHALT\n"
     "addenv: LOAD_ENV2\nPUSH_LOAD_ENV3\nINT_ADD\nLEAVE 1\n",
     42},
    {"OverApplication",
     // k x = (fun y -> x - y): applying k to 10 and 3 at once
     "LOAD_INT 3\nPUSH\nLOAD_INT 10\nPUSH\nMAKE_CLOSURE 0, k\nCALL2\nHALT\n"
     "k: LOAD_SLOT0\nMAKE_CLOSURE 1, inner\nLEAVE 1\n"
     "inner: LOAD_ENV2\nPUSH\nLOAD_SLOT1\nPUSH_LOAD_SLOT1\nINT_SUB\nLEAVE 2\n",
     7},
    {"TailCallLoop",
     // count n acc = if n = 0 then acc else count (n - 1) (acc + 1), 100000 times
     "LOAD_INT 0\nPUSH\nLOAD_INT 100000\nPUSH\nMAKE_CLOSURE 0, count\nCALL2\nHALT\n"
     "    UNPACK_PARTIAL\ncount: REQUIRE_ARGS 1\n    LOAD_SLOT0\n    JUMP_IF_EQ 0, done\n"
     "    LOAD_SLOT1\n    INT_ADD_IMM 1\n    PUSH\n    LOAD_SLOT1\n    INT_ADD_IMM -1\n    PUSH\n"
     "    LOAD_SELF\n    TAILCALL2 4\ndone: LOAD_SLOT1\n    LEAVE 2\n",
     100000},
    {"TailCallMovesArgumentsOverTheFrame",
     // slots a, b, x, y, z: TAILCALL 2, 5 leaves a, b where y and z were
     "PUSH_RETURN_FRAME back\nLOAD_INT 1\nPUSH\nPUSH\nMAKE_CLOSURE 0, sub\nPUSH\nLOAD_INT 8\nPUSH\n"
     "LOAD_INT 50\nPUSH\nLOAD_SLOT2\nTAILCALL 2, 5\nback: HALT\n" SUB_FUNCTION,
     42},
    {"RecursiveClosures",
     // even/odd through MAKE_REC_CLOSURES: odd 7 gives 1
     "MAKE_REC_CLOSURES 0, [even, odd]\nLOAD_INT 7\nPUSH\nLOAD_SLOT1\nCALL1\nHALT\n"
     "even: LOAD_SLOT0\nJUMP_IF_EQ 0, yes\nINT_ADD_IMM -1\nPUSH\nLOAD_SELF_FWD3\nTAILCALL1 2\n"
     "yes: LOAD_INT 1\nLEAVE 1\n"
     "odd: LOAD_SLOT0\nJUMP_IF_EQ 0, no\nINT_ADD_IMM -1\nPUSH\nLOAD_SELF_BACK3\nTAILCALL1 2\n"
     "no: LOAD_INT 0\nLEAVE 1\n",
     1},
};
#undef SUB_FUNCTION
INSTANTIATE_TEST_SUITE_P(Calls, IntResult, ::testing::ValuesIn(call_cases), case_name);

// THROW hands the accumulator to the innermost handler and removes that handler, so a RETHROW
// inside it goes to the outer one: 3 + 10 is 13. Division by zero raises the bare constructor,
// whose field 1 is the identity set by GlobalData: position 5 gives -1 - 5 = -6.
const IntCase exception_cases[] = {
    {"HandlerCatches", "PUSH_HANDLER h\nLOAD_INT 5\nTHROW\nh: INT_ADD_IMM 1\nHALT", 6},
    {"PopHandlerRestores",
     "PUSH_HANDLER outer\nPUSH_HANDLER inner\nPOP_HANDLER\nLOAD_INT 9\nTHROW\ninner: LOAD_INT 0\nHALT\nouter: HALT", 9},
    {"DivisionByZeroIsCaught",
     "PUSH_HANDLER h\nLOAD_INT 0\nPUSH\nLOAD_INT 5\nINT_DIV\nLOAD_INT -1\nHALT\nh: LOAD_FIELD1\nHALT", -6},
    {"RethrowReachesOuterHandler",
     "PUSH_HANDLER outer\nPUSH_HANDLER inner\nLOAD_INT 3\nTHROW\ninner: RETHROW\nouter: INT_ADD_IMM 10\nHALT", 13},
};
INSTANTIATE_TEST_SUITE_P(Exceptions, IntResult, ::testing::ValuesIn(exception_cases), case_name);

// Starts the interpreter for tests that use Vesk_state without a GlobalData, such as the one on
// local roots. IntResult does without this because its body begins with a GlobalData.
class InterpTest : public ::testing::Test {
 protected:
  void SetUp() override { lorv_test::start_interpreter(); }
};

TEST_F(InterpTest, EscapingExceptionIsAnExceptionResult)
{
  GlobalData globals;
  // Read after globals is built, because that constructor moves extern_sp to the top of the stack.
  value *sp_before = Vesk_state->extern_sp;
  Program p("LOAD_INT 1\nALLOC1 0\nTHROW");
  value r = p.run();
  ASSERT_TRUE(VESK_IS_EXCEPTION_RESULT(r));
  // The result word carries a mark that says "exception"; it must be removed before the block
  // behind it is read.
  value exn = VESK_EXTRACT_EXCEPTION(r);
  EXPECT_EQ(VESK_FIELD(exn, 0), VESK_INT(1));
  // An escaping exception unwinds to the level at which the interpreter was entered.
  EXPECT_EQ(Vesk_state->extern_sp, sp_before);
}

TEST_F(InterpTest, DivisionByZeroEscapesWithItsConstructor)
{
  GlobalData globals;
  Program p("LOAD_INT 0\nPUSH\nLOAD_INT 5\nINT_REM\nHALT");
  value r = p.run();
  ASSERT_TRUE(VESK_IS_EXCEPTION_RESULT(r));
  // An exception without arguments is the constructor itself, so comparing the two words is
  // enough. INT_REM tests for a zero divisor just as INT_DIV does.
  EXPECT_EQ(VESK_EXTRACT_EXCEPTION(r), globals.exception(5));
}

TEST_F(InterpTest, FloatBlocks)
{
  GlobalData globals;
  // Fields 12 and 13 are the first two extra ones; the programs reach the boxed floats through
  // them because LOAD_INT can load nothing but integers.
  globals.set(12, vesk_copy_double(1.5));
  globals.set(13, vesk_copy_double(-4.0));
  // The array starts as 1.5, -4.0: element 0 comes from the accumulator, element 1 from the stack.
  // The store then puts 1.5 into element 1, so reading 1.5 back there shows that the store took
  // effect.
  Program p("LOAD_GLOBAL 13\nPUSH\nLOAD_GLOBAL 12\nALLOC_FLOATS 2\nPUSH\nLOAD_GLOBAL 12\nPUSH\nLOAD_SLOT1\n"
            "STORE_FLOAT_FIELD 1\nLOAD_SLOT0\nLOAD_FLOAT_FIELD 1\nHALT");
  value r = p.run();
  ASSERT_TRUE(VESK_IS_BLOCK(r));
  EXPECT_EQ(VESK_TAG_VAL(r), unsigned(TAG_DOUBLE));
  EXPECT_EQ(vesk_double_val(r), 1.5);
  // A double fills two 32-bit words, so three of them make a block of 6 words, and VEC_LENGTH has
  // to halve that for a float array.
  Program q("LOAD_GLOBAL 13\nPUSH\nLOAD_GLOBAL 12\nPUSH\nLOAD_GLOBAL 12\nALLOC_FLOATS 3\nVEC_LENGTH\nHALT");
  EXPECT_EQ(q.run(), VESK_INT(3)) << "a float array of 3 has length 3, not 6";
}

TEST_F(InterpTest, RecursiveClosuresHaveInfixHeaders)
{
  GlobalData globals;
  Program p("MAKE_REC_CLOSURES 0, [f, g, h]\nHALT\nf: HALT\ng: HALT\nh: HALT");
  value r = p.run();
  ASSERT_TRUE(VESK_IS_BLOCK(r));
  EXPECT_EQ(VESK_TAG_VAL(r), unsigned(TAG_CLOSURE));
  // Three functions share one block. Each has a code word and an information word, and an infix
  // header stands before the second and the third: 3 * 2 + 2 = 8.
  EXPECT_EQ(VESK_WOSIZE_VAL(r), 8u);
  // Holds the distance in words from this function to where the environment would start: 8 from f
  // at word 0, 5 from g at word 3, 2 from h at word 6.
  EXPECT_EQ(VESK_FIELD(r, 1), VESK_INT(8));
  // The size in an infix header is the function's offset in words from the start of the block, by
  // which the enclosing block is found from an inner closure.
  EXPECT_EQ(header_t(VESK_FIELD(r, 2)), VESK_MAKE_HEADER(3, TAG_INFIX, WHITE));
  EXPECT_EQ(header_t(VESK_FIELD(r, 5)), VESK_MAKE_HEADER(6, TAG_INFIX, WHITE));
  EXPECT_EQ(VESK_FIELD(r, 4), VESK_INT(5));
  EXPECT_EQ(VESK_FIELD(r, 7), VESK_INT(2));
  // The closures are left on the stack, the last function on top.
  value *sp = Vesk_state->extern_sp;
  // The inner closures are pointers into the block, 3 and 6 words past its start.
  EXPECT_EQ(sp[0], r + 6 * value(sizeof(value)));
  EXPECT_EQ(sp[1], r + 3 * value(sizeof(value)));
  EXPECT_EQ(sp[2], r);
  // Removes the three closures that HALT left on the stack.
  Vesk_state->extern_sp += 3;
}

TEST_F(InterpTest, PublicMethodWritesItsCacheOnAMiss)
{
  GlobalData globals;
  // Methods 10 and 20 with "closures" 100 and 200; a mask of byte offsets.
  value table = vesk_alloc(6, 0);
  // The layout is the method count, the cache mask, then pairs of closure and method number in
  // rising order of number.
  VESK_FIELD(table, 0) = VESK_INT(2);
  // A raw word, not a tagged integer. A pair takes 8 bytes, so masking a cached offset with 8
  // gives 0 or 8, the offsets of the two pairs.
  VESK_FIELD(table, 1) = 8;
  VESK_FIELD(table, 2) = VESK_INT(100);
  VESK_FIELD(table, 3) = VESK_INT(10);
  VESK_FIELD(table, 4) = VESK_INT(200);
  VESK_FIELD(table, 5) = VESK_INT(20);
  value object = vesk_alloc(2, TAG_OBJECT);
  VESK_FIELD(object, 0) = table;
  VESK_FIELD(object, 1) = VESK_INT(1);
  globals.set(12, object);
  // The second operand is the cache, here 0. That offset names the pair of method 10, not 20, so
  // the first run misses, searches the table and records 8.
  Program p("LOAD_GLOBAL 12\nPUBLIC_METHOD 20, 0\nHALT");
  EXPECT_EQ(p.run(), VESK_INT(200));
  // Word 4 of the code: LOAD_GLOBAL and its operand are words 0 and 1, PUBLIC_METHOD is word 2,
  // the method number word 3.
  EXPECT_EQ(p.code()[4], 8u) << "the cache operand now holds the pair's byte offset";
  // The object is left on the stack beneath the method, ready to be its first argument; with no
  // call following, the test drops it.
  Vesk_state->extern_sp += 1;
  // The same code again, now with the offset in its cache, must find the same method.
  EXPECT_EQ(p.run(), VESK_INT(200));
  Vesk_state->extern_sp += 1;
  Program q("LOAD_GLOBAL 12\nPUSH\nLOAD_INT 10\nDYNAMIC_METHOD\nHALT");
  EXPECT_EQ(q.run(), VESK_INT(100));
  Vesk_state->extern_sp += 1;
  // METHOD_AT indexes the table directly, without a search: field 2 holds the closure of method
  // 10, here the integer 100.
  Program r("LOAD_GLOBAL 12\nPUSH\nLOAD_INT 2\nMETHOD_AT\nHALT");
  EXPECT_EQ(r.run(), VESK_INT(100));
  Vesk_state->extern_sp += 1;
}

// Primitives called from bytecode.
value prim_sum5(value a, value b, value c, value d, value e)
{
  // The weights make the order count: 1 to 5 in order give 55, the highest sum any order can
  // reach, and swapping the first two gives 54.
  return VESK_INT(VESK_INTVAL(a) + 2 * VESK_INTVAL(b) + 3 * VESK_INTVAL(c) + 4 * VESK_INTVAL(d) + 5 * VESK_INTVAL(e));
}
// For primitives with a variable number of arguments, which get an array and a count. Building a
// decimal number shows the order: 1, 2, 3 give 123.
value prim_sumn(value *args, int n)
{
  vesk_intnat total = 0;
  for (int i = 0; i < n; i++) total = total * 10 + VESK_INTVAL(args[i]);
  return VESK_INT(total);
}
// vesk_failwith leaves by raising and does not come back, so there is no value to return.
value prim_fail(value) { vesk_failwith("boom"); }
// An exception in f is raised again here, and so leaves this primitive for the program that called
// it.
value prim_apply(value f, value x) { return vesk_callback(f, x); }
// Unlike prim_apply, gets the exception back as a marked result and turns it into -99, so the
// calling program goes on normally.
value prim_apply_exn(value f, value x)
{
  value r = vesk_callback_exn(f, x);
  return VESK_IS_EXCEPTION_RESULT(r) ? VESK_INT(-99) : r;
}

const lorv_test::primitive_map test_prims = {
    {"test_sum5", reinterpret_cast<void *>(prim_sum5)},   {"test_sumn", reinterpret_cast<void *>(prim_sumn)},
    {"test_fail", reinterpret_cast<void *>(prim_fail)},   {"test_apply", reinterpret_cast<void *>(prim_apply)},
    {"test_apply_exn", reinterpret_cast<void *>(prim_apply_exn)},
};

TEST_F(InterpTest, PrimitivesReceiveTheirArgumentsInOrder)
{
  GlobalData globals;
  // The first argument is in the accumulator and the others follow from the top of the stack down,
  // which is why 5 is pushed first and 1 is loaded last.
  Program p("LOAD_INT 5\nPUSH\nLOAD_INT 4\nPUSH\nLOAD_INT 3\nPUSH\nLOAD_INT 2\nPUSH\nLOAD_INT 1\nEXT_CALL5 test_sum5\nHALT",
            test_prims);
  EXPECT_EQ(p.run(), VESK_INT(1 + 4 + 9 + 16 + 25));
  Program q("LOAD_INT 3\nPUSH\nLOAD_INT 2\nPUSH\nLOAD_INT 1\nEXT_CALLN 3, test_sumn\nHALT", test_prims);
  // Taken after the run of p and before that of q, so the comparison below covers EXT_CALLN alone.
  value *sp_before = Vesk_state->extern_sp;
  EXPECT_EQ(q.run(), VESK_INT(123));
  EXPECT_EQ(Vesk_state->extern_sp, sp_before) << "the arguments are popped";
}

TEST_F(InterpTest, RaiseFromAPrimitiveReachesTheHandler)
{
  GlobalData globals;
  Program p("PUSH_HANDLER h\nLOAD_INT 0\nEXT_CALL1 test_fail\nLOAD_INT 0\nHALT\nh: LOAD_FIELD1\nHALT", test_prims);
  value r = p.run();
  ASSERT_TRUE(VESK_IS_BLOCK(r));
  // LOAD_FIELD1 in the handler took the message out of the exception block; field 0 is the
  // constructor.
  EXPECT_STREQ(VESK_STRING_VAL(r), "boom");
  // The raise skips the normal return of the native code between, so the list of local roots must
  // be brought back to its state at the handler. A frame left linked would point into dead native
  // stack.
  EXPECT_EQ(Vesk_state->local_roots, nullptr);
}

TEST_F(InterpTest, CallbacksNestAndKeepTheirHandlersApart)
{
  GlobalData globals;
  // Exceptions are blocks. The closure raises; the inner activation does not see the outer handler,
  // so the callback returns the exception and the primitive re-raises it.
  const char *src =
      "PUSH_HANDLER outer\nLOAD_INT 4\nPUSH\nMAKE_CLOSURE 0, raiser\nEXT_CALL2 test_apply\nLOAD_INT 0\nHALT\n"
      "outer: LOAD_FIELD0\nINT_ADD_IMM 100\nHALT\n"
      "raiser: LOAD_SLOT0\nALLOC1 0\nTHROW\n";
  Program p(src, test_prims);
  value *sp_before = Vesk_state->extern_sp;
  // raiser throws a block whose field 0 is 4; the outer handler reads it and adds 100.
  EXPECT_EQ(p.run(), VESK_INT(104));
  EXPECT_EQ(Vesk_state->extern_sp, sp_before);
  // No handler in this program: the exception is caught by vesk_callback_exn inside the primitive,
  // so the program halts with -99.
  Program q("LOAD_INT 4\nPUSH\nMAKE_CLOSURE 0, raiser\nEXT_CALL2 test_apply_exn\nHALT\n"
            "raiser: LOAD_SLOT0\nALLOC1 0\nTHROW\n",
            test_prims);
  EXPECT_EQ(q.run(), VESK_INT(-99));
  EXPECT_EQ(Vesk_state->extern_sp, sp_before);
  Program r("LOAD_INT 4\nPUSH\nMAKE_CLOSURE 0, twice\nEXT_CALL2 test_apply\nHALT\n"
            "twice: LOAD_SLOT0\nPUSH\nLOAD_SLOT0\nINT_ADD\nLEAVE 1\n",
            test_prims);
  EXPECT_EQ(r.run(), VESK_INT(8));
}

TEST_F(InterpTest, CallbackFromNativeCode)
{
  GlobalData globals;
  // f x y z = x - z + y
  Program p("MAKE_CLOSURE 0, f\nHALT\n    UNPACK_PARTIAL\nf: REQUIRE_ARGS 2\nLOAD_SLOT2\nPUSH\nLOAD_SLOT1\nINT_SUB\nPUSH\n"
            "LOAD_SLOT2\nINT_ADD\nLEAVE 3\n");
  // The closure points at code owned by p, so p must outlive the calls below.
  value closure = p.run();
  value *sp_before = Vesk_state->extern_sp;
  EXPECT_EQ(vesk_callback3(closure, VESK_INT(10), VESK_INT(4), VESK_INT(1)), VESK_INT(10 - 1 + 4));
  // One argument of three: REQUIRE_ARGS 2 returns a partial closure, and the next call supplies y
  // and z to complete it, 10 - 1 + 4 = 13.
  value partial = vesk_callback(closure, VESK_INT(10));
  EXPECT_EQ(VESK_TAG_VAL(partial), unsigned(TAG_CLOSURE));
  EXPECT_EQ(vesk_callback2(partial, VESK_INT(4), VESK_INT(1)), VESK_INT(13));
  EXPECT_EQ(Vesk_state->extern_sp, sp_before);
}

// vesk_callbackN with narg arguments 3i + 1, on a closure of narg parameters
// that answers its first argument minus its last: 3 - 3 narg. Through a
// primitive, so that a raise reaches the program.
value callback_args[300];

value prim_callback_n(value closure, value n)
{
  int narg = int(VESK_INTVAL(n));
  // Stops at the size of the array, while vesk_callbackN gets the count as given. A count of -1
  // writes nothing and leaves the refusal to vesk_callbackN.
  for (int i = 0; i < narg && i < 300; i++) callback_args[i] = VESK_INT(3 * i + 1);
  return vesk_callbackN(closure, narg, callback_args);
}

// The code of f, the closure; what precedes makes it and stops or calls it.
std::string first_minus_last_function(int arity)
{
  // The leading HALT ends the caller's part, so control enters f through its closure alone.
  std::string src = "HALT\n    UNPACK_PARTIAL\nf: ";
  // With one parameter there is nothing to check, as a call brings at least one argument.
  if (arity > 1) src += "REQUIRE_ARGS " + std::to_string(arity - 1) + "\n";
  // The last argument is in slot arity - 1. Once it is pushed, the first moves from slot 0 to slot
  // 1, and INT_SUB gives first minus last: for two arguments, 1 - 4 = -3.
  return src + "LOAD_SLOT " + std::to_string(arity - 1) + "\nPUSH\nLOAD_SLOT1\nINT_SUB\nLEAVE " +
         std::to_string(arity) + "\n";
}

// The callback's frame takes narg + 4 words: the largest count is accepted,
// a larger one is refused before anything is written, and a primitive left
// with little stack room gets the stack grown instead of writing below it.
TEST_F(InterpTest, CallbackArgumentCounts)
{
  // With 4 words on top of the arguments, 252 make a frame of 256 words, the largest the table
  // expects to pass; 253 would need 257. The rows with room 3 and 10 are too tight on purpose:
  // their frames take 6 and 256 words.
  struct Case {
    int arity;       // of the closure
    int narg;        // passed to vesk_callbackN
    int room;        // free words left below extern_sp first; 0: as it is
    const char *refusal;  // the Invalid_argument message, or null
  } cases[] = {
      {1, 1, 0, nullptr},
      {2, 2, 0, nullptr},
      {252, 252, 0, nullptr},
      {252, 253, 0, "callback: too many arguments"},
      {2, -1, 0, "callback: too many arguments"},
      {2, 2, 3, nullptr},
      {252, 252, 10, nullptr},
  };
  GlobalData globals;
  lorv_test::primitive_map prims = {{"test_callback_n", reinterpret_cast<void *>(prim_callback_n)}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.narg << " arguments to a closure of " << c.arity << ", room " << c.room);
    value *sp_before = Vesk_state->extern_sp;
    if (c.room == 0) {
      Program call("LOAD_INT " + std::to_string(c.narg) + "\nPUSH\nMAKE_CLOSURE 0, f\nEXT_CALL2 test_callback_n\n" +
                       first_minus_last_function(c.arity),
                   prims);
      ASSERT_TRUE(call.ok());
      value r = call.run();
      // Put back before the assertions, so the next row starts at the same level; globals is built
      // once, outside the loop, and does not reset the stack between rows.
      Vesk_state->extern_sp = sp_before;
      if (c.refusal != nullptr) {
        ASSERT_TRUE(VESK_IS_EXCEPTION_RESULT(r));
        value exn = VESK_EXTRACT_EXCEPTION(r);
        // An exception with an argument is a block of constructor and argument, so the constructor
        // is found in field 0 rather than being the exception itself.
        EXPECT_EQ(VESK_FIELD(exn, 0), globals.exception(3)) << "Invalid_argument";
        EXPECT_STREQ(VESK_STRING_VAL(VESK_FIELD(exn, 1)), c.refusal);
      } else {
        ASSERT_FALSE(VESK_IS_EXCEPTION_RESULT(r));
        EXPECT_EQ(r, VESK_INT(3 - 3 * c.narg));
      }
      continue;
    }
    // Here vesk_callbackN is called straight from the test, with no interpreter running beneath
    // it. That suits these rows because none of them expects a raise.
    Program make("MAKE_CLOSURE 0, f\n" + first_minus_last_function(c.arity));
    ASSERT_TRUE(make.ok());
    value closure = make.run();
    // Native code deep in the stack: what lies below extern_sp is free.
    // The words between are filled with integers so that a collection
    // scanning them finds nothing.
    struct Vesk_state *s = Vesk_state;
    // Positions are kept as distances from stack_high, because growing the stack moves it to new
    // memory and would leave saved pointers such as sp_before dangling.
    ptrdiff_t depth = s->stack_high - sp_before;
    // The stack grows downwards, so moving extern_sp to this point leaves exactly c.room free
    // words beneath it.
    value *low_sp = s->stack_low + c.room;
    for (value *w = low_sp; w < sp_before; w++) *w = VESK_INT(0);
    value *low_before = s->stack_low;
    ptrdiff_t low_depth = s->stack_high - low_sp;
    s->extern_sp = low_sp;
    for (int i = 0; i < c.narg; i++) callback_args[i] = VESK_INT(3 * i + 1);
    value r = vesk_callbackN(closure, c.narg, callback_args);
    EXPECT_EQ(r, VESK_INT(3 - 3 * c.narg));
    // A new lower bound is the sign of growth, since the frame could not fit in the room left.
    EXPECT_NE(s->stack_low, low_before) << "the stack was grown";
    EXPECT_EQ(s->stack_high - s->extern_sp, low_depth) << "the callback's frame is gone";
    // Uses the distance in the new stack: sp_before still points into the old one.
    s->extern_sp = s->stack_high - depth;
  }
}

// The stack's size and limit are process-wide: these run in a child.
TEST_F(InterpTest, DeepRecursionGrowsTheStackOnce)
{
  // The child's exit status carries the result, and the pattern must match all it wrote to the
  // error stream. A second growth would print another line and fail the match. 32k bytes are 8192
  // words of 4 bytes.
  EXPECT_EXIT(
      {
        GlobalData globals;
        vesk_verb_gc = 0x08;
        // depth n = if n = 0 then 0 else 1 + depth (n - 1): 5000 words of frames
        Program p("LOAD_INT 1200\nPUSH\nMAKE_CLOSURE 0, depth\nCALL1\nHALT\n"
                  "depth: LOAD_SLOT0\nJUMP_IF_EQ 0, zero\nINT_ADD_IMM -1\nPUSH\nLOAD_SELF\nCALL1\nINT_ADD_IMM 1\nLEAVE 1\n"
                  "zero: LEAVE 1\n");
        value r = p.run();
        exit(r == VESK_INT(1200) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^Growing stack to 32k bytes\n$");
}

TEST_F(InterpTest, StackOverflowAtTheLimitIsCatchable)
{
  // loop calls itself without end, and not in tail position, so it must reach the limit of 4096
  // words. The handler halts with the exception still in the accumulator: it must be the
  // Stack_overflow constructor, position 8, and the stack must still have 4096 words.
  EXPECT_EXIT(
      {
        GlobalData globals;
        vesk_change_max_stack_size(4096);
        Program p("PUSH_HANDLER h\nLOAD_INT 0\nPUSH\nMAKE_CLOSURE 0, loop\nCALL1\nHALT\n"
                  "h: HALT\nloop: PUSH\nLOAD_SELF\nCALL1\nLEAVE 1\n");
        value r = p.run();
        exit(r == globals.exception(8) && Vesk_state->stack_high - Vesk_state->stack_low == 4096 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// A comparison followed by a conditional branch: every comparison, both
// branches, operand pairs on either side and equal, and forward and backward
// targets. The program leaves the boolean the comparison produced, plus 10
// where the branch was taken; the expectation comes from the C comparison of
// the operands.
TEST_F(InterpTest, ComparisonThenBranch)
{
  // The operands arrive as tagged words. The lambdas capture nothing, so they convert to plain
  // function pointers.
  struct Op {
    const char *name;
    bool (*holds)(int32_t acc, int32_t arg);
  };
  const Op ops[] = {
      {"SAME", [](int32_t a, int32_t b) { return a == b; }},
      {"NOT_SAME", [](int32_t a, int32_t b) { return a != b; }},
      {"INT_LT", [](int32_t a, int32_t b) { return a < b; }},
      {"INT_LE", [](int32_t a, int32_t b) { return a <= b; }},
      {"INT_GT", [](int32_t a, int32_t b) { return a > b; }},
      {"INT_GE", [](int32_t a, int32_t b) { return a >= b; }},
      {"UINT_LT", [](int32_t a, int32_t b) { return uint32_t(a) < uint32_t(b); }},
      {"UINT_GE", [](int32_t a, int32_t b) { return uint32_t(a) >= uint32_t(b); }},
  };
  // One equal pair, one on either side and the two extremes. The pairs with -1 tell signed from
  // unsigned comparison: -1 < 2 holds signed but not unsigned.
  const int32_t pairs[][2] = {{3, 3}, {-1, 2}, {2, -1}, {-1073741824, 1073741823}};
  GlobalData globals;
  for (const Op &op : ops) {
    for (const auto &pair : pairs) {
      for (bool jump_if : {true, false}) {
        for (bool backward : {false, true}) {
          const int32_t acc = pair[0], arg = pair[1];
          std::string branch = std::string(jump_if ? "JUMP_IF" : "JUMP_IFNOT") + " taken\n";
          // Not taking the branch runs into the HALT right after it, with the comparison's boolean
          // still in the accumulator.
          std::string compare = "LOAD_INT " + std::to_string(arg) + "\nPUSH\nLOAD_INT " + std::to_string(acc) + "\n" +
                                op.name + "\n" + branch + "HALT\n";
          std::string taken = "taken: INT_ADD_IMM 10\nHALT\n";
          // For a backward target the taken part comes first and the program jumps over it to
          // start.
          std::string source = backward ? "JUMP start\n" + taken + "start: " + compare : compare + taken;
          SCOPED_TRACE(::testing::Message() << op.name << " " << acc << ", " << arg << " then " << branch
                                            << (backward ? "backward" : "forward"));
          // Compares the tagged forms 2n + 1, which keep the order and still fit in 32 bits at the
          // extremes: 1073741823 becomes 2147483647.
          bool holds = op.holds(2 * acc + 1, 2 * arg + 1);
          bool jumps = holds == jump_if;
          Program p(source);
          ASSERT_TRUE(p.ok());
          value *sp_before = Vesk_state->extern_sp;
          // For INT_LT with 2 and -1 the comparison gives 0; JUMP_IFNOT then jumps and the result
          // is 10, while JUMP_IF falls through and leaves 0.
          EXPECT_EQ(p.run(), VESK_INT((jumps ? 10 : 0) + (holds ? 1 : 0)));
          EXPECT_EQ(Vesk_state->extern_sp, sp_before) << "the comparison pops its operand";
          Vesk_state->extern_sp = sp_before;
        }
      }
    }
  }
}

// STORE_SLOT followed by LOAD_SLOT0 reads the slot after the store, for the
// top slot and a deeper one; followed by anything else it leaves unit.
TEST_F(InterpTest, StoreSlotThenRead)
{
  // DeeperSlot tells a right read from two wrong ones. The store changes slot 1, so the slots are
  // 2 and 9 and the sum is 11; taking the stored 9 for slot 0 would give 18, and losing the store
  // would give 3.
  const IntCase cases[] = {
      {"TopSlot", "LOAD_INT 1\nPUSH\nLOAD_INT 9\nSTORE_SLOT 0\nLOAD_SLOT0\nHALT", 9},
      {"DeeperSlot", "LOAD_INT 1\nPUSH\nLOAD_INT 2\nPUSH\nLOAD_INT 9\nSTORE_SLOT 1\nLOAD_SLOT0\nPUSH_LOAD_SLOT2\nINT_ADD\nHALT", 11},
      {"ThenOtherRead", "LOAD_INT 1\nPUSH\nLOAD_INT 2\nPUSH\nLOAD_INT 9\nSTORE_SLOT 0\nLOAD_SLOT1\nHALT", 1},
      {"AloneLeavesUnit", "LOAD_INT 1\nPUSH\nLOAD_INT 9\nSTORE_SLOT 0\nHALT", 0},
  };
  GlobalData globals;
  for (const IntCase &c : cases) {
    SCOPED_TRACE(c.name);
    Program p(c.source);
    ASSERT_TRUE(p.ok());
    value *sp_before = Vesk_state->extern_sp;
    // Unit is the same word as the integer 0, which is what AloneLeavesUnit expects.
    EXPECT_EQ(p.run(), VESK_INT(c.expected));
    Vesk_state->extern_sp = sp_before;
  }
}

// The instruction after a comparison or a STORE_SLOT, when the debugger has
// planted an event on it, runs as its own instruction: the event is counted
// and the replaced instruction does what it did.
TEST_F(InterpTest, DebugEventAfterAPairedInstruction)
{
  // planted counts code words, operands included: in the first row LOAD_INT 3, PUSH, LOAD_INT 2
  // and INT_LT fill words 0 to 5, so the jump is word 6. A change to a source must be followed by
  // a change to this offset.
  struct Case {
    const char *name;
    const char *source;
    int planted;  // code word of the instruction that gets the event
    int instruction;
    vesk_intnat expected;
  };
  const Case cases[] = {
      {"JumpIfNotAfterComparison", "LOAD_INT 3\nPUSH\nLOAD_INT 2\nINT_LT\nJUMP_IFNOT no\nLOAD_INT 5\nHALT\nno: LOAD_INT 6\nHALT",
       6, JUMP_IFNOT, 5},
      {"JumpIfAfterComparison", "LOAD_INT 3\nPUSH\nLOAD_INT 2\nINT_GT\nJUMP_IF yes\nLOAD_INT 5\nHALT\nyes: LOAD_INT 6\nHALT",
       6, JUMP_IF, 5},
      {"LoadSlotAfterStore", "LOAD_INT 1\nPUSH\nLOAD_INT 9\nSTORE_SLOT 0\nLOAD_SLOT0\nHALT", 7, LOAD_SLOT0, 9},
  };
  GlobalData globals;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Program p(c.source);
    ASSERT_TRUE(p.ok());
    uint32_t *planted = p.code() + c.planted;
    // Guards the offset in the table: an event written over an operand would corrupt the program
    // instead of testing it.
    ASSERT_TRUE(vesk_is_instruction(*planted, c.instruction));
    // The original word is saved under its address before the next line overwrites it; the
    // interpreter looks it up there to run the replaced instruction.
    vesk_skiplist_insert(&vesk_breakpoint_table, vesk_uintnat(reinterpret_cast<uintptr_t>(planted)), *planted);
    vesk_set_instruction(planted, DEBUG_EVENT);
    vesk_event_count = 5;
    value *sp_before = Vesk_state->extern_sp;
    EXPECT_EQ(p.run(), VESK_INT(c.expected));
    Vesk_state->extern_sp = sp_before;
    // Down from 5 by exactly one: the event was neither skipped by the instruction before it nor
    // counted twice.
    EXPECT_EQ(vesk_event_count, 4u);
    // The key is an address inside p, which is freed at the end of this round; an entry left
    // behind could be taken for one of a later program at the same address.
    vesk_skiplist_remove(&vesk_breakpoint_table, vesk_uintnat(reinterpret_cast<uintptr_t>(planted)));
  }
}

// A planted event runs the instruction it replaced; the count goes down.
TEST_F(InterpTest, DebugEventRunsTheReplacedInstruction)
{
  GlobalData globals;
  Program p("LOAD_INT 41\nINT_ADD_IMM 1\nHALT");
  // LOAD_INT and its operand are words 0 and 1.
  uint32_t *add = p.code() + 2;
  ASSERT_TRUE(vesk_is_instruction(*add, INT_ADD_IMM));
  vesk_skiplist_insert(&vesk_breakpoint_table, vesk_uintnat(reinterpret_cast<uintptr_t>(add)), *add);
  vesk_set_instruction(add, DEBUG_EVENT);
  vesk_event_count = 5;
  EXPECT_EQ(p.run(), VESK_INT(42));
  EXPECT_EQ(vesk_event_count, 4u);
  // Replaces the event with a breakpoint. The table still holds the INT_ADD_IMM word, so it needs
  // no new entry.
  vesk_set_instruction(add, DEBUG_BREAK);
  EXPECT_EQ(p.run(), VESK_INT(42)) << "with no debugger connected a breakpoint only runs the instruction";
  vesk_skiplist_remove(&vesk_breakpoint_table, vesk_uintnat(reinterpret_cast<uintptr_t>(add)));
  // The breakpoint is still in the code but its saved word is gone, so the interpreter has nothing
  // to run in its place and stops the process. EXPECT_DEATH runs this in a child.
  EXPECT_DEATH(p.run(), "Fatal error: debugger: no saved instruction");
}

// Kept at file level because the visiting function is a plain function pointer and has no other
// place to put its results.
value record_roots_seen[8];
int record_roots_count = 0;
// Stops at 8 so as not to write past the array. The test expects 7, so one or more extra roots
// still show up as a count of 8.
void record_root(value v, value *) { if (record_roots_count < 8) record_roots_seen[record_roots_count++] = v; }

TEST_F(InterpTest, StackAndLocalRootsAreVisitedInOrder)
{
  value stack[3] = {VESK_INT(1), VESK_INT(2), VESK_INT(3)};
  value a = VESK_INT(10), b = VESK_INT(11);
  value arr[2] = {VESK_INT(20), VESK_INT(21)};
  // The frames form a linked list through Vesk_state->local_roots, so they are popped in the
  // reverse order of pushing.
  local_root_frame inner, outer;
  vesk_push_local_roots2(&outer, &a, &b);
  vesk_push_local_roots_n(&inner, arr, 2);
  record_roots_count = 0;
  // Visits the given stack range from its low end, then the frames from the newest: inner with 20
  // and 21, then outer with 10 and 11. The test's own array stands in for the interpreter's stack.
  vesk_do_local_roots_byt(record_root, stack, stack + 3, Vesk_state->local_roots);
  vesk_pop_local_roots(&inner);
  vesk_pop_local_roots(&outer);
  ASSERT_EQ(record_roots_count, 7);
  const vesk_intnat want[7] = {1, 2, 3, 20, 21, 10, 11};
  for (int i = 0; i < 7; i++) EXPECT_EQ(VESK_INTVAL(record_roots_seen[i]), want[i]);
}

extern "C" value vesk_get_current_environment(value);
extern "C" value vesk_ensure_stack_capacity(value);

TEST_F(InterpTest, CurrentEnvironmentIsTheCallersClosure)
{
  GlobalData globals;
  // No primitives are passed in, so the name is resolved among the builtin ones.
  Program p("LOAD_INT 0\nPUSH\nMAKE_CLOSURE 0, f\nCALL1\nHALT\nf: EXT_CALL1 vesk_get_current_environment\nLEAVE 1");
  value r = p.run();
  ASSERT_TRUE(VESK_IS_BLOCK(r));
  EXPECT_EQ(VESK_TAG_VAL(r), unsigned(TAG_CLOSURE));
  // LOAD_INT 0, PUSH, MAKE_CLOSURE 0, f, CALL1 and HALT take 2 + 1 + 3 + 1 + 1 = 8 words, so f
  // starts at word 8.
  EXPECT_EQ(reinterpret_cast<uint32_t *>(VESK_FIELD(r, 0)), p.code() + 8) << "its code is f";
}

TEST_F(InterpTest, EnsureStackCapacityGrowsOnlyWhenNeeded)
{
  // A request for 100 words fits and must leave the stack where it is, or the child exits with 1.
  // One for 5000 must grow it to 8192 words, more than was asked for, or it exits with 2.
  EXPECT_EXIT(
      {
        GlobalData globals;
        value *low = Vesk_state->stack_low;
        vesk_ensure_stack_capacity(VESK_INT(100));
        if (Vesk_state->stack_low != low) exit(1);
        vesk_ensure_stack_capacity(VESK_INT(5000));
        exit(Vesk_state->stack_high - Vesk_state->stack_low == 8192 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(InterpTest, StackUsageAndLimit)
{
  // Lowering extern_sp by 1000 makes 1000 words count as used. A limit of 10 would lie below that,
  // so it is raised to 1256, the words in use plus 256. In the message 1256 * 4 = 5024 bytes are
  // rounded down to 4k.
  EXPECT_EXIT(
      {
        GlobalData globals;
        vesk_verb_gc = 0x08;
        if (vesk_stack_usage() != 0) exit(1);
        Vesk_state->extern_sp -= 1000;
        vesk_change_max_stack_size(10);
        exit(vesk_max_stack_size == 1256 && vesk_stack_usage() == 1000 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "^Changing stack limit to 4k bytes\n$");
}

}  // namespace
