// The state record, start-up depth and shutdown, exit statistics.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gc/major_gc.h"
#include "gc/minor_gc.h"
#include "vesk/startup.h"
#include "vesk/state.h"

namespace {

// Other tests start the runtime in this process: look at a fresh record in a
// child started afresh.
[[noreturn]] void check_fresh_domain()
{
  vesk_init_domain();
  // The struct keyword is needed because the variable of the same name hides the type. The pointer
  // is kept to compare after the second call.
  struct Vesk_state *s = Vesk_state;
  const char *wrong = nullptr;
  // The null test comes first because the later branches read through s; the chain reports only
  // the first slot that differs.
  if (s == nullptr) wrong = "no record";
  else if (s->exn_bucket != VESK_UNIT) wrong = "exn_bucket";
  else if (s->last_return_address != 1u) wrong = "last_return_address";
  else if (s->backtrace_last_exn != VESK_UNIT) wrong = "backtrace_last_exn";
  else if (s->young_ptr != nullptr || s->local_roots != nullptr || s->stat_heap_chunks != 0) wrong = "a zero slot";
  else if (s->stat_minor_words != 0.0) wrong = "a double slot";
  else if (s->ref_table == nullptr || s->ref_table->base != nullptr) wrong = "the empty minor tables";
  // Initialising again must keep the same record, as other code may already hold pointers into it.
  vesk_init_domain();
  if (wrong == nullptr && Vesk_state != s) wrong = "a second call replaced the record";
  if (wrong != nullptr) fprintf(stderr, "wrong: %s\n", wrong);
  exit(wrong == nullptr ? 0 : 1);
}

// The threadsafe style runs the test binary anew for the child, so the record isn't inherited from
// a parent that has already started the runtime. The flag is global, hence the return to the fast
// style.
TEST(Domain, SlotsStartAtTheirInitialValues)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(check_fresh_domain(), ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, "fast");
}

// Each case runs in a child process: the depth and the shut-down flag are
// process-wide and a shutdown is final.
TEST(StartupDepth, OnlyTheFirstStartupAndTheLastShutdownAct)
{
  // Two startups need two shutdowns; only the first startup returns 1. Ending with _exit skips
  // exit handlers.
  EXPECT_EXIT(
      {
        if (vesk_startup_aux(0) != 1) _exit(1);
        if (vesk_startup_aux(0) != 0) _exit(2);
        vesk_shutdown();
        vesk_shutdown();
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(StartupDepth, ShutdownWithoutStartupIsFatal)
{
  EXPECT_DEATH(vesk_shutdown(), "Fatal error: a call to vesk_shutdown has no corresponding call to vesk_startup");
}

// The first shutdown balances the startup, so the second finds the depth at 0 again.
TEST(StartupDepth, ExtraShutdownIsFatal)
{
  EXPECT_DEATH(
      {
        vesk_startup_aux(0);
        vesk_shutdown();
        vesk_shutdown();
      },
      "Fatal error: a call to vesk_shutdown has no corresponding call to vesk_startup");
}

// The depth is back at 0 here, as in a new process, so only the separate shut-down flag can cause
// this error.
TEST(StartupDepth, StartupAfterShutdownIsFatal)
{
  EXPECT_DEATH(
      {
        vesk_startup_aux(1);
        vesk_shutdown();
        vesk_startup_aux(0);
      },
      "Fatal error: vesk_startup was called after the runtime was shut down with vesk_shutdown");
}

// The young area counts from young_ptr to young_end, 8 - 3 = 5 words, giving 1000 + 5 = 1005 minor
// words. Major words are 250 + 50 = 300. Promoted words occur in both figures, so the total is
// 1005 + 300 - 10 = 1295.
TEST(Exit, StatisticsAreReportedUnderBit0x400)
{
  EXPECT_EXIT(
      {
        vesk_init_domain();
        vesk_verb_gc = 0x400;
        Vesk_state->stat_minor_words = 1000;
        Vesk_state->stat_promoted_words = 10;
        Vesk_state->stat_major_words = 250;
        vesk_allocated_words = 50;  // this cycle's major allocations count too
        Vesk_state->stat_minor_collections = 4;
        Vesk_state->stat_heap_chunks = 2;
        Vesk_state->stat_major_collections = 0;
        Vesk_state->stat_heap_wsz = 0;
        Vesk_state->stat_top_heap_wsz = 0;
        Vesk_state->stat_compactions = 0;
        Vesk_state->stat_forced_major_collections = 0;
        value young[8];
        Vesk_state->young_end = young + 8;
        Vesk_state->young_ptr = young + 3;
        vesk_do_exit(3);
      },
      ::testing::ExitedWithCode(3),
      "allocated_words: 1295\nminor_words: 1005\npromoted_words: 10\nmajor_words: 300\n"
      "minor_collections: 4\nmajor_collections: 0\nheap_words: 0\nheap_chunks: 2\n"
      "top_heap_words: 0\ncompactions: 0\nforced_major_collections: 0\n");
}

// 0x3FF sets every bit below 0x400, so no other low bit may trigger the report; the pattern
// demands empty error output.
TEST(Exit, NoStatisticsWithoutTheBit)
{
  EXPECT_EXIT(
      {
        vesk_init_domain();
        vesk_verb_gc = 0x3FF;
        vesk_do_exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
