// The heap verifier: a sound heap passes, and each planted fault is named.
// The checking mode: its setting, and a collection at every allocation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "gc/major_gc.h"
#include "gc/minor_gc.h"
#include "gc/verify.h"
#include "interp_harness.h"
#include "memory/alloc.h"
#include "runtime_fixture.h"
#include "vesk/address_class.h"

using lorv_test::GlobalData;
using lorv_test::Program;

namespace {

// Holds three rooted values and starts every test with an empty minor heap and an idle major
// collector. Values kept in r follow their blocks when a collection moves them, which plain locals
// do not.
class VerifyTest : public ::testing::Test {
 protected:
  value r[3];
  local_root_frame frame;
  void SetUp() override
  {
    lorv_test::start_runtime_memory();
    // The slots need valid values before the frame is pushed, since a collection reads them from
    // then on.
    for (value &v : r) v = VESK_UNIT;
    vesk_push_local_roots_n(&frame, r, 3);
    // The planted faults are judged with the collector at rest: in the
    // middle of a sweep, pointers into unswept garbage are still allowed.
    vesk_empty_minor_heap();
    if (vesk_gc_phase != PHASE_IDLE) vesk_finish_major_cycle();
    // A request left over from an earlier test could otherwise start a collection in the middle of
    // planting.
    Vesk_state->requested_major_slice = Vesk_state->requested_minor_gc = 0;
  }
  void TearDown() override { vesk_pop_local_roots(&frame); }
};

// Both fields hold immediates, so the block is sound by itself and a planted fault is the only
// thing to report.
value old_pair()
{
  value v = vesk_alloc_shr(2, 0);
  vesk_initialize(&VESK_FIELD(v, 0), VESK_UNIT);
  vesk_initialize(&VESK_FIELD(v, 1), VESK_UNIT);
  return v;
}

// The functions are plain pointers without captures, so plant and undo can share state only
// through r and the runtime's globals.
struct Plant {
  const char *name;
  // Plants the fault (the fixture's roots hold what it needs) and returns
  // what undoes it.
  void (*plant)(value *r);
  void (*undo)(value *r);
  const char *expected;  // part of the report
};

const Plant plants[] = {
    {"OldFieldIntoTheEmptiedMinorHeap",
     [](value *r) {
       r[0] = old_pair();
       // An aligned address inside the minor heap. SetUp has emptied that heap, so no block can
       // live there.
       VESK_FIELD(r[0], 1) = value(Vesk_state->young_start) + 64;
     },
     [](value *r) { VESK_FIELD(r[0], 1) = VESK_UNIT; }, "in the minor heap, which is empty"},
    {"OldFieldIntoTheMinorHeapMissingFromRefTable",
     [](value *r) {
       r[0] = old_pair();
       r[1] = vesk_alloc_small(1, 0);
       VESK_FIELD(r[1], 0) = VESK_UNIT;
       VESK_FIELD(r[0], 0) = r[1];  // no write barrier
     },
     [](value *r) { VESK_FIELD(r[0], 0) = VESK_UNIT; }, "is not in ref_table"},
    {"RootIntoTheMiddleOfABlock",
     [](value *r) { r[0] = old_pair() + value(sizeof(value)); },
     [](value *r) { r[0] = VESK_UNIT; }, "where no live block starts"},
    {"GrayHeader",
     [](value *r) {
       r[0] = old_pair();
       // The mask 0x300 covers the two colour bits, so size and tag stay as they were.
       VESK_HD_VAL(r[0]) = (VESK_HD_VAL(r[0]) & ~header_t(0x300)) | GRAY;
     },
     [](value *r) { VESK_HD_VAL(r[0]) &= ~header_t(0x300); }, "is GRAY outside compaction"},
    {"EntryLeftInRefTable",
     [](value *r) {
       r[0] = old_pair();
       // Field 0 holds an immediate, so the entry itself is the whole fault. Undoing it resets the
       // table's fill pointer to its base.
       vesk::add_to_ref_table(Vesk_state->ref_table, &VESK_FIELD(r[0], 0));
     },
     [](value *) { Vesk_state->ref_table->ptr = Vesk_state->ref_table->base; }, "remembered-set table is not"},
};

class PlantedFaults : public VerifyTest, public ::testing::WithParamInterface<Plant> {};

// The heap is verified before planting, while the fault is in place and after the undo. The report
// is copied into a string first, and the undo runs ahead of the expectation, so a mismatch still
// leaves a sound heap for the tests after it.
TEST_P(PlantedFaults, AreReported)
{
  const char *fault = vesk_verify_heap_report();
  ASSERT_EQ(fault, nullptr) << "sound before planting: " << fault;
  GetParam().plant(r);
  fault = vesk_verify_heap_report();
  std::string report = fault == nullptr ? "" : fault;
  GetParam().undo(r);
  EXPECT_NE(report.find(GetParam().expected), std::string::npos) << report;
  EXPECT_EQ(vesk_verify_heap_report(), nullptr) << "sound again once undone";
}

INSTANTIATE_TEST_SUITE_P(Verifier, PlantedFaults, ::testing::ValuesIn(plants),
                         [](const ::testing::TestParamInfo<Plant> &info) { return info.param.name; });

TEST_F(VerifyTest, CheckingModeStopsAtTheCollectionThatLeavesAFault)
{
  // The statement runs in a child process, so neither the raised checking level nor the stale
  // field reaches the parent.
  EXPECT_DEATH(
      {
        vesk_gc_check_level = 1;
        r[0] = old_pair();
        r[1] = vesk_alloc_small(1, 0);
        VESK_FIELD(r[1], 0) = VESK_UNIT;
        VESK_FIELD(r[0], 0) = r[1];  // not recorded: the collection leaves it stale
        vesk_minor_collection();
      },
      "Fatal error: heap check: field .* points to .* in the minor heap, which is empty");
}

TEST_F(VerifyTest, SettingIsReadFromTheEnvironment)
{
  struct {
    const char *setting;
    int level;
  } cases[] = {{"1", 1}, {"2", 2}, {"0", 0}, {"yes", 0}, {nullptr, 0}};
  for (auto &c : cases) {
    if (c.setting != nullptr) {
      setenv("LORV_GC_CHECK", c.setting, 1);
    } else {
      unsetenv("LORV_GC_CHECK");
    }
    vesk_gc_check_init();
    EXPECT_EQ(vesk_gc_check_level, c.level) << (c.setting ? c.setting : "unset");
  }
  // Leaves the variable unset and the level at 0 for later tests, as the last case above shows.
  unsetenv("LORV_GC_CHECK");
  vesk_gc_check_init();
}

TEST_F(VerifyTest, LevelTwoCollectsAtEveryAllocationFromNativeCodeAndBytecode)
{
  struct Vesk_state *s = Vesk_state;
  vesk_gc_check_level = 2;
  vesk_minor_collection();  // arms the forced collections
  vesk_intnat before = s->stat_minor_collections;
  r[0] = VESK_UNIT;
  for (int i = 0; i < 20; i++) {
    value cell = vesk_alloc_small(2, 0);
    VESK_FIELD(cell, 0) = VESK_INT(i);
    // r[0] is read after the allocation, because that allocation moves the previous cell and
    // updates the root. The 20 allocations count as 19 collections: the first finds nothing to
    // collect.
    VESK_FIELD(cell, 1) = r[0];
    r[0] = cell;
  }
  // Each allocation collected the previous cell (and the first one the empty heap).
  EXPECT_EQ(s->stat_minor_collections - before, 19);
  EXPECT_TRUE(VESK_IS_IN_HEAP(VESK_FIELD(r[0], 1)));

  GlobalData globals;
  // Slot 0 is a counter and slot 1 a list. Each round puts the counter in front of the list, and
  // the loop repeats while 50 is greater than the counter, so 50 cells are made with 0 to 49. The
  // newest holds 49, and the result is the head of its tail, 48.
  Program p(
      "    LOAD_INT 0\n    PUSH\n    PUSH\n"
      "loop: LOAD_SLOT1\n    PUSH\n    LOAD_SLOT1\n    ALLOC2 0\n    STORE_SLOT 1\n"
      "    LOAD_SLOT0\n    INT_ADD_IMM 1\n    STORE_SLOT 0\n    LOAD_SLOT0\n    JUMP_IF_GT 50, loop\n"
      "    LOAD_SLOT1\n    LOAD_FIELD1\n    LOAD_FIELD0\n    HALT\n");
  ASSERT_TRUE(p.ok());
  before = s->stat_minor_collections;
  value res = p.run();
  Vesk_state->extern_sp = Vesk_state->stack_high;
  vesk_gc_check_level = 0;
  // The trigger is put back by a collection, so one must run after the level is lowered.
  vesk_minor_collection();
  EXPECT_EQ(res, VESK_INT(48));
  EXPECT_GE(s->stat_minor_collections - before, 50);
  EXPECT_EQ(s->young_trigger, s->young_alloc_start) << "disarmed once the level is back to 0";
}

}  // namespace
