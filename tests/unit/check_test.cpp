// Asserted invariants: a checking build stops at a broken invariant through
// the fatal-error path, naming the place, the condition and the reason; a
// normal build does not even evaluate the condition.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "gc/major_gc.h"
#include "gc/minor_gc.h"
#include "memory/alloc.h"
#include "memory/check.h"
#include "runtime_fixture.h"
#include "vesk/io.h"

namespace {

TEST(Assert, ConditionIsEvaluatedOnlyInACheckingBuild)
{
  int evaluations = 0;
  // The condition changes the counter, so the counter itself shows whether it ran: 1 in a checking
  // build, 0 when the macro drops it.
  VESK_ASSERT(++evaluations == 1, "counted");
  EXPECT_EQ(evaluations, vesk::checking ? 1 : 0);
}

TEST(Assert, FailureReportsFileLineConditionAndReason)
{
  if (!vesk::checking) GTEST_SKIP() << "assertions are compiled in only with VESK_CHECKING";
  // The assertion has to stay directly below this line, since the expected message is built from
  // this number; a line put between them breaks the match.
  int line = __LINE__ + 1;
  EXPECT_DEATH(VESK_ASSERT(2 + 2 == 5, "arithmetic holds"),
               "^Fatal error: [^\n]*check_test\\.cpp:" + std::to_string(line) +
                   ": assertion failed: 2 \\+ 2 == 5 \\(arithmetic holds\\)\n");
}

// The fields of a fresh major-heap block hold nothing valid, so both are initialized before the
// block is handed out.
value old_pair()
{
  value v = vesk_alloc_shr(2, 0);
  vesk_initialize(&VESK_FIELD(v, 0), VESK_UNIT);
  vesk_initialize(&VESK_FIELD(v, 1), VESK_UNIT);
  return v;
}

// Each row breaks one invariant behind the runtime's back, then runs the
// code that relies on it; the run must stop with the invariant's reason.
struct Breach {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char *name;
  // A lambda without captures, because it has to convert to a plain function pointer.
  void (*run)();
  // Pasted into a regular expression as it stands, so a special character in it would need
  // escaping.
  const char *reason;
};

const Breach breaches[] = {
    {"YoungValueInAFieldMissingFromRefTable",
     [] {
       value old = old_pair();
       value young = vesk_alloc_small(1, 0);
       VESK_FIELD(young, 0) = VESK_UNIT;
       VESK_FIELD(old, 0) = young;  // no write barrier
       vesk_modify(&VESK_FIELD(old, 0), VESK_UNIT);
     },
     "a field outside the minor heap that holds a young value is in ref_table"},
    {"RefTableEntryInsideTheMinorHeap",
     [] {
       value young = vesk_alloc_small(1, 0);
       VESK_FIELD(young, 0) = VESK_UNIT;
       // The address lies inside a young block, which is just what the table must not hold.
       vesk::add_to_ref_table(Vesk_state->ref_table, &VESK_FIELD(young, 0));
       vesk_empty_minor_heap();
     },
     "ref_table holds fields outside the minor heap"},
    {"CycleStartingWithBlocksInTheMinorHeap",
     [] {
       // The result is dropped: SetUp left the minor heap empty, and this one block is enough to
       // make it non-empty.
       vesk_alloc_small(1, 0);
       vesk_finish_major_cycle();
     },
     "a cycle starts with an empty minor heap"},
    {"BlackBlockBetweenCycles",
     [] {
       value old = old_pair();
       VESK_HD_VAL(old) |= BLACK;
       vesk_finish_major_cycle();
     },
     "between cycles blocks are WHITE or free"},
    {"ChannelCursorPastTheBuffer",
     [] {
       struct channel *chan = vesk_open_descriptor_out(open("/dev/null", O_WRONLY));
       chan->cursor = chan->buffer_end + 1;
       vesk_putblock(chan, "x", 1);
     },
     "output goes to a buffer whose pointers are in order"},
    {"ChannelReadPastItsData",
     [] {
       struct channel *chan = vesk_open_descriptor_in(open("/dev/null", O_RDONLY));
       chan->data_end = chan->buffer + 4;
       // The cursor stands 4 bytes beyond the end of the data, so the order of the pointers is
       // broken before the read begins.
       chan->cursor = chan->buffer + 8;
       char byte;
       vesk_getblock(chan, &byte, 1);
     },
     "input comes from a buffer whose pointers are in order"},
};

class BrokenInvariants : public ::testing::TestWithParam<Breach> {
 protected:
  void SetUp() override
  {
    if (!vesk::checking) GTEST_SKIP() << "assertions are compiled in only with VESK_CHECKING";
    lorv_test::start_runtime_memory();
    // The minor heap is emptied first, because finishing a cycle may start one and that requires
    // an empty minor heap. Clearing the requests last leaves no collection pending that could run
    // in the middle of a row.
    vesk_empty_minor_heap();
    if (vesk_gc_phase != PHASE_IDLE) vesk_finish_major_cycle();
    Vesk_state->requested_major_slice = Vesk_state->requested_minor_gc = 0;
  }
};

TEST_P(BrokenInvariants, StopTheRunWithTheirReason)
{
  // The breach runs in the child process of the death test, so the damaged heap or channel does
  // not reach the next row.
  EXPECT_DEATH(GetParam().run(), std::string("assertion failed: .*\\(") + GetParam().reason + "\\)");
}

INSTANTIATE_TEST_SUITE_P(Checking, BrokenInvariants, ::testing::ValuesIn(breaches),
                         [](const ::testing::TestParamInfo<Breach> &info) { return info.param.name; });

}  // namespace
