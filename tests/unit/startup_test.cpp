// The state record, start-up depth and shutdown, exit statistics.
#include <gtest/gtest.h>

#include <cstring>

#include "vesk/startup.h"
#include "vesk/state.h"

namespace {

TEST(Domain, SlotsStartAtTheirInitialValues)
{
  vesk_init_domain();
  struct Vesk_state *s = Vesk_state;
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->exn_bucket, VESK_UNIT);
  EXPECT_EQ(s->last_return_address, 1u);
  EXPECT_EQ(s->backtrace_last_exn, VESK_UNIT);
  EXPECT_EQ(s->young_ptr, nullptr);
  EXPECT_EQ(s->local_roots, nullptr);
  EXPECT_EQ(s->stat_minor_words, 0.0);
  EXPECT_EQ(s->stat_heap_chunks, 0);
  vesk_init_domain();
  EXPECT_EQ(Vesk_state, s) << "a second call keeps the existing record";
}

// Each case runs in a child process: the depth and the shut-down flag are
// process-wide and a shutdown is final.
TEST(StartupDepth, OnlyTheFirstStartupAndTheLastShutdownAct)
{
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

TEST(Exit, StatisticsAreReportedUnderBit0x400)
{
  EXPECT_EXIT(
      {
        vesk_init_domain();
        vesk_verb_gc = 0x400;
        Vesk_state->stat_minor_words = 1000;
        Vesk_state->stat_promoted_words = 10;
        Vesk_state->stat_major_words = 300;
        Vesk_state->stat_minor_collections = 4;
        Vesk_state->stat_heap_chunks = 2;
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
