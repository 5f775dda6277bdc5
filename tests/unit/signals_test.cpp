// Signals: recording, delivery at safe points, handlers, blocking sections.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

#include "interp/signals.h"
#include "interp_harness.h"
#include "vesk/alloc.h"
#include "vesk/callback.h"
#include "vesk/fail.h"

using lorv_test::GlobalData;
using lorv_test::Program;

extern "C" value vesk_install_signal_handler(value signal_number, value action);

namespace {

// Language numbers from -28 to -1 map to system signals; the rest pass through unchanged. The
// reverse check skips those, since they need not come back: where SIGUSR1 is 10, system number 10
// converts to -12, not to 10.
TEST(SignalNumbers, ConvertBothWays)
{
  struct Case {
    int language, system;
  } cases[] = {{-1, SIGABRT}, {-6, SIGINT}, {-12, SIGUSR1}, {-23, 29}, {-28, SIGXFSZ}, {10, 10}, {0, 0}, {-29, -29}};
  for (const Case &c : cases) {
    EXPECT_EQ(vesk_convert_signal_number(c.language), c.system) << c.language;
    if (c.language < 0 && c.language >= -28) {
      EXPECT_EQ(vesk_rev_convert_signal_number(c.system), c.language);
    }
  }
}

// Written only in the child process of each test, which works on its own copy, so deliveries of
// one test don't show up in the next.
std::string delivered;
value record_delivery(value signo)
{
  delivered += std::to_string(VESK_INTVAL(signo)) + " ";
  return VESK_UNIT;
}
value raise_in_handler(value signo)
{
  (void)signo;
  // Leaves by raising, so there is no return statement; the text becomes field 1 of the exception.
  vesk_failwith("from the handler");
}

// A handler closure that calls a recording primitive: "fun s -> record s".
value handler_closure(const char *prim)
{
  static lorv_test::primitive_map prims = {{"test_record", reinterpret_cast<void *>(record_delivery)},
                                           {"test_raise", reinterpret_cast<void *>(raise_in_handler)}};
  // The main program builds the closure and halts with it as its result. The code at h runs later,
  // when a signal is delivered, and passes its argument to the named primitive.
  std::string src = std::string("MAKE_CLOSURE 0, h\nHALT\nh: LOAD_SLOT0\nEXT_CALL1 ") + prim + "\nLEAVE 1\n";
  // The code must outlive the closure: keep every program to the end.
  static std::vector<std::unique_ptr<Program>> keep;
  // The vector holds pointers, so growing it doesn't move a Program whose code a closure still
  // refers to.
  keep.push_back(std::make_unique<Program>(src, prims));
  return keep.back()->run();
}

class SignalTest : public ::testing::Test {
 protected:
  void SetUp() override { lorv_test::start_interpreter(); }
};

// Each install returns what it replaces: 0 at first, then a block holding h, then 1. Signal 64 is
// the highest number tried that is accepted. The check against h is by identity, and the exit code
// tells which step failed.
TEST_F(SignalTest, InstallingReturnsThePreviousBehaviour)
{
  EXPECT_EXIT(
      {
        GlobalData globals;
        value h = handler_closure("test_record");
        value handle = vesk_alloc_some(h);
        if (vesk_install_signal_handler(VESK_INT(-6), handle) != VESK_INT(0)) exit(1);
        value previous = vesk_install_signal_handler(VESK_INT(-6), VESK_INT(1));
        if (!VESK_IS_BLOCK(previous) || VESK_FIELD(previous, 0) != h) exit(2);
        if (vesk_install_signal_handler(VESK_INT(-6), VESK_INT(0)) != VESK_INT(1)) exit(3);
        if (vesk_install_signal_handler(VESK_INT(64), VESK_INT(0)) != VESK_INT(0)) exit(4);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The two numbers lie just outside the accepted range of -28 to 64. No bytecode handler surrounds
// the direct call, so the exception is uncaught and ends the process with status 2.
TEST_F(SignalTest, UnavailableNumbersAreInvalidArguments)
{
  for (int n : {-29, 65}) {
    EXPECT_EXIT(vesk_install_signal_handler(VESK_INT(n), VESK_INT(0)), ::testing::ExitedWithCode(2),
                "Fatal error: exception Invalid_argument\\(\"Sys.signal: unavailable signal\"\\)");
  }
}

// SIGUSR2 is sent first but SIGUSR1 is delivered first, so the order is that of the system
// numbers, not of arrival. The 7 shows that the program carries on after POLL once the handlers
// have returned.
TEST_F(SignalTest, PendingSignalsRunAtTheNextPollInIncreasingOrder)
{
  EXPECT_EXIT(
      {
        GlobalData globals;
        value handle = vesk_alloc_some(handler_closure("test_record"));
        vesk_install_signal_handler(VESK_INT(-13), handle);  // SIGUSR2
        vesk_install_signal_handler(VESK_INT(-12), handle);  // SIGUSR1
        kill(getpid(), SIGUSR2);
        kill(getpid(), SIGUSR1);
        if (!delivered.empty()) exit(1);  // only recorded so far
        Program p("POLL\nLOAD_INT 7\nHALT");
        value r = p.run();
        fprintf(stderr, "%s| %ld\n", delivered.c_str(), long(VESK_INTVAL(r)));
        exit(0);
      },
      ::testing::ExitedWithCode(0), "^-12 -13 \\| 7\n$");
}

// The exception leaves the signal handler at POLL and lands at h, where LOAD_FIELD1 takes its
// message. Without a raise the program would halt with the integer 0, which prints "no exception".
TEST_F(SignalTest, AHandlerThatRaisesRaisesAtTheSafePoint)
{
  EXPECT_EXIT(
      {
        GlobalData globals;
        vesk_install_signal_handler(VESK_INT(-12), vesk_alloc_some(handler_closure("test_raise")));
        kill(getpid(), SIGUSR1);
        Program p("PUSH_HANDLER h\nPOLL\nLOAD_INT 0\nHALT\nh: LOAD_FIELD1\nHALT");
        value r = p.run();
        fprintf(stderr, "%s\n", VESK_IS_BLOCK(r) ? VESK_STRING_VAL(r) : "no exception");
        exit(0);
      },
      ::testing::ExitedWithCode(0), "^from the handler\n$");
}

// The signal is recorded by a direct call because the system would hold back a blocked one sent
// with kill. Two recordings end in a single delivery: "-12 ", not "-12 -12 ".
TEST_F(SignalTest, BlockedSignalsStayRecorded)
{
  EXPECT_EXIT(
      {
        GlobalData globals;
        vesk_install_signal_handler(VESK_INT(-12), vesk_alloc_some(handler_closure("test_record")));
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        vesk_record_signal(SIGUSR1);
        vesk_process_pending_actions();
        if (!delivered.empty()) exit(1);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        vesk_record_signal(SIGUSR1);
        vesk_process_pending_actions();
        exit(delivered == "-12 " ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

// Leaving the section doesn't run the handler either; it only leaves vesk_something_to_do set, and
// the explicit processing call then delivers the signal.
TEST_F(SignalTest, SignalDuringABlockingSectionWaitsForTheNextSafePoint)
{
  EXPECT_EXIT(
      {
        GlobalData globals;
        vesk_install_signal_handler(VESK_INT(-12), vesk_alloc_some(handler_closure("test_record")));
        vesk_enter_blocking_section();
        kill(getpid(), SIGUSR1);
        bool inside = !delivered.empty();
        vesk_leave_blocking_section();
        if (inside || !delivered.empty() || !vesk_something_to_do) exit(1);
        vesk_process_pending_actions();
        exit(delivered == "-12 " ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

// The pending entry, indexed by system number, must return to 0 even though there is nothing to
// call.
TEST_F(SignalTest, RecordedSignalWithoutAHandlerIsDropped)
{
  EXPECT_EXIT(
      {
        GlobalData globals;
        vesk_record_signal(SIGUSR2);
        vesk_process_pending_actions();
        exit(vesk_pending_signals[SIGUSR2] == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
