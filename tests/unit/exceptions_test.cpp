// Exceptions raised from native code: the builtin ones, their printed form,
// and the end of a program whose exception escapes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "interp_harness.h"
#include "startup/named_values.h"
#include "vesk/alloc.h"
#include "interp/stack.h"
#include "vesk/fail.h"
#include "vesk/io.h"
#include "vesk/misc.h"

using lorv_test::GlobalData;
using lorv_test::Program;

// Takes the name as a string value and the value to file under it. The tests below use it to
// install an at-exit closure or a handler for uncaught exceptions just before they raise.
extern "C" value vesk_register_named_value(value name, value v);

namespace {

// Tests whose exception escapes do so inside EXPECT_EXIT, which runs the statement in a child
// process. The names, flags and program state they set up there are gone when the next test
// starts.
class ExceptionsTest : public ::testing::Test {
 protected:
  // gtest calls this before each test, so when several tests share one process the interpreter is
  // asked to start repeatedly, and the call has to bear that.
  void SetUp() override { lorv_test::start_interpreter(); }
};

// The text comes back in a block the caller owns. It is copied into a std::string before the block
// goes back to the runtime's own allocator, so callers can compare the result without freeing
// anything.
std::string formatted(value exn)
{
  char *text = vesk_format_exception(exn);
  std::string s = text;
  vesk_stat_free(text);
  return s;
}

// Words out of the heap that look like a two-field block whose fields point
// nowhere readable.
uint32_t not_a_value[3] = {VESK_MAKE_HEADER(2, 0, 0), 0xfffffff0u, 0x4u};

// Builds an exception that carries arguments: a block of tag 0 with the constructor in field 0 and
// the arguments after it. One argument gives a block of two fields, three give four.
value make_exn(value ctor, std::initializer_list<value> args)
{
  value exn = vesk_alloc(mlsize_t(args.size()) + 1, 0);
  VESK_FIELD(exn, 0) = ctor;
  int i = 1;
  for (value a : args) VESK_FIELD(exn, i++) = a;
  return exn;
}

TEST_F(ExceptionsTest, PrintedForms)
{
  GlobalData globals;
  // Builtin exceptions are fetched by position in the global data. The expected texts below pin
  // position 2 to Failure, 6 to Not_found and 10 to Assert_failure.
  value failure = globals.exception(2);
  // The same (file, line, column) triple is printed three ways below: unpacked under
  // Assert_failure, as a lone underscore under Failure, and raised by itself with no constructor
  // at all.
  value tuple = vesk_alloc(3, 0);
  VESK_FIELD(tuple, 0) = vesk_copy_string("file.ml");
  VESK_FIELD(tuple, 1) = VESK_INT(12);
  VESK_FIELD(tuple, 2) = VESK_INT(5);
  struct Case {
    value exn;
    const char *text;
  } cases[] = {
      {globals.exception(6), "Not_found"},
      {make_exn(failure, {vesk_copy_string("oops")}), "Failure(\"oops\")"},
      {make_exn(failure, {VESK_INT(-3), vesk_copy_double(1.5), VESK_INT(4)}), "Failure(-3, _, 4)"},
      {make_exn(globals.exception(10), {tuple}), "Assert_failure(\"file.ml\", 12, 5)"},
      {make_exn(failure, {tuple}), "Failure(_)"},  // only the special constructors unpack a tuple
      // Any value can be raised; one that is not an exception is reported
      // without reading fields it does not have.
      {VESK_INT(-7), "-7"},
      {vesk_copy_string("text"), "\"text\""},
      {tuple, "_(12, 5)"},  // a tuple whose first field is not a constructor
      {make_exn(VESK_INT(3), {VESK_INT(1)}), "_(1)"},
      {vesk_copy_double(2.5), "_"},
      {vesk_alloc(1, TAG_OBJECT), "_"},  // an object block without a name string
      // Out of the heap: a code pointer, raised by code that misread a field.
      {value(&not_a_value[1]), "_"},
      {make_exn(value(&not_a_value[1]), {value(&not_a_value[1])}), "_(_)"},
  };
  for (const Case &c : cases) EXPECT_EQ(formatted(c.exn), c.text);
  // In full the text would take 9 characters for the opening, 400 for the message and 2 for the
  // closing quote and parenthesis, 411 in all. The printed form is cut at 255 characters and keeps
  // its beginning.
  std::string long_message(400, 'x');
  std::string text = formatted(make_exn(failure, {vesk_copy_string(long_message.c_str())}));
  EXPECT_EQ(text.size(), 255u);
  EXPECT_EQ(text.substr(0, 9), "Failure(\"");
}

TEST_F(ExceptionsTest, SpecialConstructorsAreTheThreeWithTupleArguments)
{
  GlobalData globals;
  // All twelve positions are checked, so a constructor wrongly treated as special fails as well as
  // one that was missed. The streamed position tells which.
  for (int i = 0; i < 12; i++) EXPECT_EQ(vesk_is_special_exception(globals.exception(i)), i == 7 || i == 10 || i == 11) << i;
}

// Raised into running bytecode, each shorthand reaches the handler with its
// builtin constructor.
value raise_by_number(value n)
{
  // The numbers are the positions of the constructors in the global data, which lets the test
  // compare the result by position. There is no break between the cases: each call raises and does
  // not come back, so none runs into the next.
  switch (VESK_INTVAL(n)) {
  case 0: vesk_raise_out_of_memory();
  // This shorthand takes its message as a string value, while the two below take a C string.
  case 1: vesk_raise_sys_error(vesk_copy_string("msg"));
  case 2: vesk_failwith("msg");
  case 3: vesk_invalid_argument("msg");
  case 4: vesk_raise_end_of_file();
  case 5: vesk_raise_zero_divide();
  case 6: vesk_raise_not_found();
  case 8: vesk_raise_stack_overflow();
  case 9: vesk_raise_sys_blocked_io();
  // Reached with 99 in the test. It shares the Invalid_argument constructor with case 3, so only
  // its message tells the two apart.
  default: vesk_array_bound_error();
  }
}

TEST_F(ExceptionsTest, ShorthandsRaiseTheirBuiltinConstructors)
{
  GlobalData globals;
  lorv_test::primitive_map prims = {{"test_raise", reinterpret_cast<void *>(raise_by_number)}};
  // A raise inside the primitive lands at h with the exception as the current result, and HALT
  // hands that to run(). Had the primitive returned, the first HALT would give its plain result
  // and the comparison would fail.
  Program p("PUSH_HANDLER h\nLOAD_GLOBAL 12\nEXT_CALL1 test_raise\nHALT\nh: HALT", prims);
  // Position 7 is left out because raise_by_number has no case of its own for it.
  for (int n : {0, 1, 2, 3, 4, 5, 6, 8, 9, 99}) {
    // Slot 12 is the first after the twelve builtin exceptions, so the number can change between
    // runs without disturbing them or assembling the program again.
    globals.set(12, VESK_INT(n));
    value exn = p.run();
    int expected = n == 99 ? 3 : n;
    // An exception with arguments is a block of tag 0 holding its constructor in field 0. One
    // without arguments is the constructor itself, whose tag is not 0.
    value ctor = VESK_TAG_VAL(exn) == 0 ? VESK_FIELD(exn, 0) : exn;
    EXPECT_EQ(ctor, globals.exception(expected)) << n;
    if (n == 99) {
      EXPECT_EQ(formatted(exn), "Invalid_argument(\"index out of bounds\")");
    }
  }
}

TEST_F(ExceptionsTest, RaisingAnExceptionResultRaisesItsException)
{
  GlobalData globals;
  // No bytecode handler is in place, so the raise ends the child with status 2. The marked result
  // has to be unwrapped first, or the report would not name Not_found. The anchors make the
  // pattern cover the whole of stderr.
  EXPECT_EXIT(vesk_raise(VESK_MAKE_EXCEPTION_RESULT(globals.exception(6))), ::testing::ExitedWithCode(2),
              "^Fatal error: exception Not_found\n$");
}

TEST_F(ExceptionsTest, UncaughtWithoutGlobalDataReportsTheName)
{
  // No GlobalData is made here, so there are no builtin constructors to raise and the report has
  // to come from the name and message alone.
  EXPECT_EXIT(vesk_failwith("early"), ::testing::ExitedWithCode(2), "^Fatal error: exception Failure\\(\"early\"\\)\n$");
  EXPECT_EXIT(vesk_raise_end_of_file(), ::testing::ExitedWithCode(2), "^Fatal error: exception End_of_file\n$");
}

TEST_F(ExceptionsTest, UncaughtRunsAtExitThenReports)
{
  // Running the program yields the closure f, which is registered under the at-exit name. The
  // pattern fixes the order: the closure's line comes before the report.
  EXPECT_EXIT(
      {
        GlobalData globals;
        Program at_exit("MAKE_CLOSURE 0, f\nHALT\nf: LOAD_INT 0\nEXT_CALL1 test_note\nLEAVE 1\n",
                        {{"test_note", reinterpret_cast<void *>(+[](value) -> value {
                            // The note goes to stderr because that is the stream EXPECT_EXIT
                            // matches, which puts it in one sequence with the report.
                            fputs("at exit\n", stderr);
                            return VESK_UNIT;
                          })}});
        vesk_register_named_value(vesk_copy_string("Pervasives.do_at_exit"), at_exit.run());
        vesk_failwith("late");
      },
      ::testing::ExitedWithCode(2), "^at exit\nFatal error: exception Failure\\(\"late\"\\)\n$");
}

TEST_F(ExceptionsTest, RegisteredHandlerReplacesTheReport)
{
  // The handler takes two arguments: REQUIRE_ARGS 1 asks for one beyond the first and LEAVE 2
  // drops both. Its line stands in place of the usual report, yet the exit status is still 2.
  EXPECT_EXIT(
      {
        GlobalData globals;
        Program handler("MAKE_CLOSURE 0, f\nHALT\n    UNPACK_PARTIAL\nf: REQUIRE_ARGS 1\nLOAD_INT 0\n"
                        "EXT_CALL1 test_note\nLEAVE 2\n",
                        {{"test_note", reinterpret_cast<void *>(+[](value) -> value {
                            fputs("handled\n", stderr);
                            return VESK_UNIT;
                          })}});
        vesk_register_named_value(vesk_copy_string("Printexc.handle_uncaught_exception"), handler.run());
        vesk_raise_not_found();
      },
      ::testing::ExitedWithCode(2), "^handled\n$");
}

TEST_F(ExceptionsTest, AHandlerThatRaisesFallsBackToTheDefaultReport)
{
  // The handler throws global 8, the stack overflow constructor. The report must still name
  // Not_found, the exception that first escaped, and not the one thrown while handling it.
  EXPECT_EXIT(
      {
        GlobalData globals;
        Program handler("MAKE_CLOSURE 0, f\nHALT\n    UNPACK_PARTIAL\nf: REQUIRE_ARGS 1\nLOAD_GLOBAL 8\nTHROW\n");
        vesk_register_named_value(vesk_copy_string("Printexc.handle_uncaught_exception"), handler.run());
        vesk_raise_not_found();
      },
      ::testing::ExitedWithCode(2), "^Fatal error: exception Not_found\n$");
}

// Written by a plain C function installed as a hook, which has no argument to carry a counter,
// hence the global.
int unlocks = 0;
void count_unlock(void) { unlocks++; }

TEST_F(ExceptionsTest, ARaiseReleasesTheChannelLockHook)
{
  GlobalData globals;
  lorv_test::primitive_map prims = {{"test_raise", reinterpret_cast<void *>(raise_by_number)}};
  Program p("PUSH_HANDLER h\nLOAD_INT 6\nEXT_CALL1 test_raise\nHALT\nh: HALT", prims);
  // The hook is a process-wide pointer, so it is cleared again after the run. The program catches
  // the exception itself, which is why control comes back here to clear it.
  vesk_channel_mutex_unlock_exn = count_unlock;
  unlocks = 0;
  p.run();
  vesk_channel_mutex_unlock_exn = nullptr;
  EXPECT_EQ(unlocks, 1);
}

TEST_F(ExceptionsTest, AbortOnUncaughtWhenAsked)
{
  // The flag is set in the child only. With it the process dies from SIGABRT instead of exiting
  // with status 2, but the report is still printed first.
  EXPECT_EXIT(
      {
        GlobalData globals;
        vesk_abort_on_uncaught_exn = 1;
        vesk_raise_not_found();
      },
      ::testing::KilledBySignal(SIGABRT), "Fatal error: exception Not_found");
}

}  // namespace
