// Major collection: the cycle's phases, marking of every shape, the mark
// stack's growth and pruning, ephemerons, sweeping, slice pacing and its
// messages, and the finaliser decisions.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "gc/finalise.h"
#include "gc/freelist.h"
#include "gc/major_gc.h"
#include "gc/major_gc_parts.h"
#include "gc/major_heap.h"
#include "gc/minor_gc.h"
#include "gc/verify.h"
#include "interp_harness.h"
#include "memory/alloc.h"
#include "runtime_fixture.h"
#include "vesk/address_class.h"
#include "vesk/custom.h"
#include "vesk/misc.h"
#include "vesk/roots.h"

extern "C" value vesk_final_register(value f, value v);
extern "C" value vesk_final_register_called_without_value(value f, value v);

namespace {

value old_block(mlsize_t wosize, tag_t tag = 0, value fill = VESK_UNIT)
{
  value v = vesk_alloc_shr(wosize, tag);
  if (tag < TAG_NO_SCAN)
    for (mlsize_t i = 0; i < wosize; i++) vesk_initialize(&VESK_FIELD(v, i), fill);
  return v;
}

header_t colour(value v) { return VESK_COLOR_HD(VESK_HD_VAL(v)); }

// An ephemeron laid out as the collector expects, at the head of the list.
value old_ephemeron(mlsize_t keys)
{
  value e = vesk_alloc_shr(keys + 2, TAG_ABSTRACT);
  for (mlsize_t i = 1; i < keys + 2; i++) VESK_FIELD(e, i) = vesk_ephe_none;
  VESK_FIELD(e, 0) = vesk_ephe_list_head;
  vesk_ephe_list_head = e;
  return e;
}

int finalised_count = 0;
void count_finalised(value) { finalised_count++; }

// Every test starts with an idle collector after a complete cycle: every
// block of the major heap is WHITE or free, and new major blocks are WHITE.
// Values are held in r, a local root frame.
class MajorGcTest : public ::testing::Test {
 protected:
  static constexpr int root_count = 8;
  value r[root_count];
  local_root_frame frame;

  void SetUp() override
  {
    lorv_test::start_runtime_memory();
    for (value &v : r) v = VESK_UNIT;
    vesk_push_local_roots_n(&frame, r, root_count);
    settle();
  }
  void TearDown() override
  {
    settle();
    const char *fault = vesk_verify_heap_report();
    EXPECT_EQ(fault, nullptr) << fault;
    vesk_pop_local_roots(&frame);
    vesk_verb_gc = 0;
  }
  // An empty minor heap and an idle collector.
  static void settle()
  {
    vesk_empty_minor_heap();
    vesk_finish_major_cycle();
    Vesk_state->requested_minor_gc = 0;
  }
  // A cycle started with every root darkened, nothing scanned yet.
  static void start_cycle()
  {
    ASSERT_EQ(vesk_gc_phase, vesk_uintnat(PHASE_IDLE));
    vesk_empty_minor_heap();
    double saved_credit = vesk_major_work_credit;
    vesk_major_collection_slice(-1);
    vesk_major_work_credit = saved_credit;
    ASSERT_EQ(vesk_gc_phase, vesk_uintnat(PHASE_MARK));
  }
  static void finish_marking()
  {
    while (vesk_gc_phase == PHASE_MARK) vesk::major::mark_slice(INT32_MAX);
  }
};

TEST_F(MajorGcTest, CycleGoesThroughEveryPhaseAndCountsOnce)
{
  static int sweeps_started;
  sweeps_started = 0;
  vesk_major_gc_hook = [] { sweeps_started++; };
  vesk_intnat collections = Vesk_state->stat_major_collections;
  start_cycle();
  EXPECT_EQ(vesk_gc_subphase, vesk_uintnat(SUBPHASE_MARK_ROOTS));
  // With no ephemeron the clean phase is skipped.
  ASSERT_EQ(vesk_ephe_list_head, 0);
  finish_marking();
  EXPECT_EQ(vesk_gc_phase, vesk_uintnat(PHASE_SWEEP));
  EXPECT_EQ(sweeps_started, 1);
  EXPECT_EQ(vesk_gc_sweep_hp, vesk_heap_start);
  while (vesk_gc_phase == PHASE_SWEEP) vesk::major::sweep_slice(1000);
  EXPECT_EQ(Vesk_state->stat_major_collections, collections + 1);
  EXPECT_EQ(Vesk_state->requested_minor_gc, 1) << "the next cycle wants an empty minor heap";
  vesk_major_gc_hook = nullptr;

  // With an ephemeron, marking ends in the clean phase.
  r[0] = old_ephemeron(1);
  start_cycle();
  finish_marking();
  EXPECT_EQ(vesk_gc_phase, vesk_uintnat(PHASE_CLEAN));
  vesk::major::clean_slice(INT32_MAX);
  EXPECT_EQ(vesk_gc_phase, vesk_uintnat(PHASE_SWEEP));
  vesk_finish_major_cycle();
  EXPECT_EQ(vesk_gc_phase, vesk_uintnat(PHASE_IDLE));
  EXPECT_EQ(Vesk_state->stat_major_collections, collections + 2);
  r[0] = VESK_UNIT;
}

TEST_F(MajorGcTest, UnreachableCyclesAreFreedAndReachableDataKeptWhole)
{
  // A rooted list of 1000 cells, an unrooted 1000-cell ring, and an
  // unrooted pair pointing at each other.
  for (int i = 0; i < 1000; i++) {
    value cell = old_block(2);
    vesk_initialize(&VESK_FIELD(cell, 0), VESK_INT(i));
    vesk_initialize(&VESK_FIELD(cell, 1), r[0]);
    r[0] = cell;
  }
  r[1] = old_block(2);
  value ring_first = r[1];
  for (int i = 0; i < 999; i++) {
    value cell = old_block(2);
    vesk_initialize(&VESK_FIELD(cell, 1), r[1]);
    r[1] = cell;
  }
  vesk_modify(&VESK_FIELD(ring_first, 1), r[1]);
  r[2] = old_block(1);
  r[3] = old_block(1, 0, r[2]);
  vesk_modify(&VESK_FIELD(r[2], 0), r[3]);
  r[1] = r[2] = r[3] = VESK_UNIT;
  mlsize_t free_before = vesk_fl_cur_wsz;
  vesk_finish_major_cycle();
  EXPECT_GE(vesk_fl_cur_wsz - free_before, mlsize_t(1000 * 3 + 2 * 2)) << "both cycles went back to the free list";
  int expected = 999;
  for (value l = r[0]; l != VESK_UNIT; l = VESK_FIELD(l, 1), expected--) {
    ASSERT_EQ(colour(l), WHITE) << "a survivor is whitened for the next cycle";
    ASSERT_EQ(VESK_FIELD(l, 0), VESK_INT(expected));
  }
  EXPECT_EQ(expected, -1);
}

TEST_F(MajorGcTest, SweepRunsTheFinaliserOfEachDeadCustomBlockOnce)
{
  finalised_count = 0;
  for (int i = 0; i < 3; i++) r[i] = vesk_alloc_final(2, count_finalised, 0, 1);
  r[3] = vesk_alloc_final(2, count_finalised, 0, 1);  // stays alive
  settle();  // promotes them
  ASSERT_TRUE(VESK_IS_IN_HEAP(r[3]));
  r[0] = r[1] = r[2] = VESK_UNIT;
  vesk_finish_major_cycle();
  EXPECT_EQ(finalised_count, 3);
  vesk_finish_major_cycle();
  EXPECT_EQ(finalised_count, 3) << "a freed block is not finalised again";
  r[3] = VESK_UNIT;
  vesk_finish_major_cycle();
  EXPECT_EQ(finalised_count, 4);
}

// The push rule: leading integers and young pointers among the first eight
// fields are skipped; a block with nothing left is never pushed.
struct PushCase {
  const char *name;
  mlsize_t wosize;
  int first_pointer;  // -1: all integers
  bool young_lead;    // the fields before first_pointer hold young pointers, not integers
  bool pushed;
  mlsize_t next_field;
};

const PushCase push_cases[] = {
    {"EightIntegersIsNeverPushed", 8, -1, false, false, 0},
    {"NineIntegersIsPushedFromTheNinth", 9, -1, false, true, 8},
    {"PointerFirstIsPushedFromZero", 4, 0, false, true, 0},
    {"TwoIntegersThenAPointer", 5, 2, false, true, 2},
    {"YoungPointersAreSkippedToo", 5, 3, true, true, 3},
    {"PointerBeyondTheEighthField", 12, 10, false, true, 8},
};

class PushRule : public MajorGcTest, public ::testing::WithParamInterface<PushCase> {};

TEST_P(PushRule, SkipsLeadingImmediates)
{
  const PushCase &c = GetParam();
  r[1] = old_block(1);
  // Darkening happens while marking: the cycle starts (with an empty minor
  // heap) before the block is reachable, so that it is still WHITE.
  value block = old_block(c.wosize, 0, VESK_INT(1));
  vesk_major_collection_slice(0);
  ASSERT_EQ(vesk_gc_phase, vesk_uintnat(PHASE_MARK));
  ASSERT_EQ(colour(block), WHITE);
  r[0] = block;
  r[2] = vesk_alloc_small(1, 0);
  VESK_FIELD(r[2], 0) = VESK_UNIT;
  for (int i = 0; c.young_lead && i < c.first_pointer; i++) vesk_modify(&VESK_FIELD(r[0], i), r[2]);
  if (c.first_pointer >= 0) vesk_modify(&VESK_FIELD(r[0], c.first_pointer), r[1]);
  vesk_mark_stack *stack = Vesk_state->mark_stack;
  vesk_uintnat count = stack->count;
  vesk_darken(r[0], nullptr);
  EXPECT_EQ(colour(r[0]), BLACK);
  ASSERT_EQ(stack->count, count + (c.pushed ? 1 : 0));
  if (c.pushed) {
    EXPECT_EQ(stack->entries[count].block, r[0]);
    EXPECT_EQ(stack->entries[count].next_field, c.next_field);
  }
  // The darkened block is then treated as marked by the rest of the cycle.
  vesk_empty_minor_heap();
  vesk_finish_major_cycle();
  EXPECT_EQ(colour(r[1]), WHITE);
}

INSTANTIATE_TEST_SUITE_P(Shapes, PushRule, ::testing::ValuesIn(push_cases),
                         [](const ::testing::TestParamInfo<PushCase> &info) { return info.param.name; });

// Marking a field: what it costs and how forward blocks are bypassed.
enum class Field { Int, Target, KeptForward, YoungTarget };
struct FieldCase {
  const char *name;
  value (*make_target)();  // what the forward block leads to; 0: no forward block
  bool in_ephemeron;
  Field outcome;
};

const FieldCase field_cases[] = {
    {"ForwardToIntegerIsBypassed", [] { return VESK_INT(42); }, false, Field::Int},
    {"ForwardToIntegerStaysInEphemerons", [] { return VESK_INT(42); }, true, Field::KeptForward},
    {"ForwardToOldBlockIsBypassed", [] { return old_block(2); }, false, Field::Target},
    {"ForwardToYoungBlockIsBypassedAndRemembered", [] { return vesk_alloc(2, 0); }, false, Field::YoungTarget},
    {"ForwardToYoungBlockInEphemeronGoesToItsTable", [] { return vesk_alloc(2, 0); }, true, Field::YoungTarget},
    {"ForwardToDoubleIsKept", [] { return old_block(2, TAG_DOUBLE); }, false, Field::KeptForward},
    {"ForwardToLazyIsKept", [] { return old_block(1, TAG_LAZY); }, false, Field::KeptForward},
    {"ForwardToForwardIsKept", [] { return old_block(1, TAG_FORWARD, VESK_INT(3)); }, false, Field::KeptForward},
};

class ForwardBypass : public MajorGcTest, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(ForwardBypass, FollowsTheRules)
{
  const FieldCase &c = GetParam();
  // The holder and the forward block are WHITE and unreachable: only this
  // test marks them.
  value forward = old_block(1, TAG_FORWARD, VESK_INT(0));
  value holder = old_block(3, 0, forward);
  start_cycle();
  r[1] = c.make_target();
  vesk_modify(&VESK_FIELD(forward, 0), r[1]);
  vesk_table *ref = Vesk_state->ref_table, *ephe = Vesk_state->ephe_ref_table;
  if (ephe->base == nullptr) vesk_realloc_ephe_ref_table(ephe);  // its first use
  char *ref_before = ref->ptr, *ephe_before = ephe->ptr;
  vesk_intnat work = 100;
  vesk::major::mark_field(holder, 1, c.in_ephemeron, &work);
  value got = VESK_FIELD(holder, 1);
  EXPECT_EQ(colour(forward), BLACK) << "the forward block itself is marked";
  switch (c.outcome) {
    case Field::Int:
    case Field::Target:
      EXPECT_EQ(got, r[1]);
      break;
    case Field::KeptForward:
      EXPECT_EQ(got, forward);
      break;
    case Field::YoungTarget:
      EXPECT_EQ(got, r[1]);
      if (c.in_ephemeron) {
        ASSERT_EQ(ephe->ptr, ephe_before + sizeof(vesk_ephe_ref_elt));
        auto *elt = reinterpret_cast<vesk_ephe_ref_elt *>(ephe_before);
        EXPECT_EQ(elt->ephe, holder);
        EXPECT_EQ(elt->offset, 1u);
        EXPECT_EQ(ref->ptr, ref_before);
      } else {
        ASSERT_EQ(ref->ptr, ref_before + sizeof(value *));
        EXPECT_EQ(*reinterpret_cast<value **>(ref_before), &VESK_FIELD(holder, 1));
      }
      break;
  }
  if (c.in_ephemeron && c.outcome == Field::YoungTarget) {
    // The holder is no ephemeron: forget the entry, and the young pointer.
    ephe->ptr = ephe_before;
    VESK_FIELD(holder, 1) = VESK_UNIT;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ForwardBypass, ::testing::ValuesIn(field_cases),
                         [](const ::testing::TestParamInfo<FieldCase> &info) { return info.param.name; });

TEST_F(MajorGcTest, FieldWorkCountsLeavesWholeAndSkippedFields)
{
  // WHITE and unreachable targets, made before the cycle starts.
  struct {
    const char *name;
    value target;
    vesk_intnat cost;
  } cases[] = {
      {"string of 3 words", old_block(3, TAG_STRING), 4},
      {"eight integer fields", old_block(8, 0, VESK_INT(0)), 9},
      {"nine integer fields", old_block(9, 0, VESK_INT(0)), 8},
      {"pointer first", old_block(2, 0, VESK_ATOM(0)), 0},
      {"already black", vesk_alloc_shr(2, TAG_STRING), 0},
  };
  VESK_FIELD(cases[3].target, 0) = cases[0].target;
  start_cycle();
  VESK_HD_VAL(cases[4].target) |= BLACK;
  for (auto &c : cases) {
    r[0] = old_block(1, 0, c.target);
    vesk_intnat work = 100;
    vesk::major::mark_field(r[0], 0, false, &work);
    EXPECT_EQ(100 - work, c.cost) << c.name;
    EXPECT_EQ(colour(c.target), BLACK) << c.name;
  }
}

// However a slice reaches a block (pushed and popped, or marked at once
// through the last field of its parent), the cycle charges it its size and
// one, once, and marks it: for lists of elements of each shape, the marked
// words grow with the list by exactly the words of its blocks.
TEST_F(MajorGcTest, MarkingChargesEveryReachedBlockItsSizeOnce)
{
  constexpr int length = 500;  // short enough that the mark stack never overflows
  struct Shape {
    const char *name;
    // Makes an element; adds the words of the blocks it creates to *words.
    value (*make)(value shared_string, vesk_uintnat *words);
  };
  const Shape shapes[] = {
      {"key and own string",
       [](value, vesk_uintnat *w) {
         value s = old_block(1, TAG_STRING), p = old_block(2, 0, VESK_INT(7));
         vesk_modify(&VESK_FIELD(p, 1), s);
         *w += 2 + 3;
         return p;
       }},
      {"key and a string already marked",
       [](value shared, vesk_uintnat *w) {
         value p = old_block(2, 0, VESK_INT(7));
         vesk_modify(&VESK_FIELD(p, 1), shared);
         *w += 3;
         return p;
       }},
      {"key and a float",
       [](value, vesk_uintnat *w) {
         value d = old_block(2, TAG_DOUBLE), p = old_block(2, 0, VESK_INT(7));
         vesk_modify(&VESK_FIELD(p, 1), d);
         *w += 3 + 3;
         return p;
       }},
      {"key and a pair of a key and a string",
       [](value, vesk_uintnat *w) {
         value s = old_block(2, TAG_STRING), q = old_block(2, 0, VESK_INT(1));
         vesk_modify(&VESK_FIELD(q, 1), s);
         value p = old_block(2, 0, VESK_INT(7));
         vesk_modify(&VESK_FIELD(p, 1), q);
         *w += 3 + 3 + 3;
         return p;
       }},
      {"key and a pointer out of the heap", [](value, vesk_uintnat *w) {
         value p = old_block(2, 0, VESK_INT(7));
         VESK_FIELD(p, 1) = VESK_ATOM(0);
         *w += 3;
         return p;
       }},
      {"two keys and a string", [](value, vesk_uintnat *w) {
         value s = old_block(1, TAG_STRING), p = old_block(3, 0, VESK_INT(7));
         vesk_modify(&VESK_FIELD(p, 2), s);
         *w += 2 + 4;
         return p;
       }},
      {"an integer", [](value, vesk_uintnat *) { return VESK_INT(5); }},
  };
  for (const Shape &shape : shapes) {
    SCOPED_TRACE(shape.name);
    // Lists of two lengths: what the rest of the heap costs cancels out.
    vesk_uintnat marked[2], words[2];
    for (int run = 0; run < 2; run++) {
      r[1] = old_block(1, TAG_STRING);
      words[run] = 0;
      r[0] = VESK_INT(0);
      for (int k = 0; k < length * (run + 1); k++) {
        r[2] = shape.make(r[1], &words[run]);
        value cell = old_block(2, 0, r[2]);
        vesk_modify(&VESK_FIELD(cell, 1), r[0]);
        r[0] = cell;
        words[run] += 3;
      }
      r[2] = VESK_UNIT;
      start_cycle();
      finish_marking();
      marked[run] = vesk::major::cycle_marked_words;
      for (value c = r[0]; VESK_IS_BLOCK(c); c = VESK_FIELD(c, 1)) {
        ASSERT_EQ(colour(c), BLACK);
        value e = VESK_FIELD(c, 0);
        for (mlsize_t i = 0; VESK_IS_BLOCK(e) && i < VESK_WOSIZE_VAL(e); i++) {
          value f = VESK_FIELD(e, i);
          if (VESK_IS_BLOCK(f) && VESK_IS_IN_HEAP(f)) {
            ASSERT_EQ(colour(f), BLACK) << i;
          }
        }
      }
      vesk_finish_major_cycle();
      r[0] = r[1] = VESK_UNIT;
    }
    EXPECT_EQ(marked[1] - marked[0], words[1] - words[0]);
  }
}

TEST_F(MajorGcTest, InfixPointerMarksItsClosure)
{
  // A closure of two functions; only the second (an infix pointer) is held.
  value c = old_block(6, TAG_CLOSURE, VESK_INT(0));
  static value code_word;
  VESK_FIELD(c, 0) = value(&code_word);
  VESK_FIELD(c, 1) = VESK_INT(5);
  VESK_FIELD(c, 2) = value(VESK_MAKE_HEADER(3, TAG_INFIX, WHITE));
  VESK_FIELD(c, 3) = value(&code_word);
  VESK_FIELD(c, 4) = VESK_INT(2);
  r[1] = old_block(1, 0, VESK_INT(9));
  vesk_modify(&VESK_FIELD(c, 5), r[1]);
  r[1] = VESK_UNIT;
  r[0] = c + 3 * value(sizeof(value));
  vesk_finish_major_cycle();
  value env = VESK_FIELD(c, 5);
  EXPECT_NE(colour(c), BLUE) << "the closure survived through its infix pointer";
  EXPECT_EQ(VESK_FIELD(env, 0), VESK_INT(9)) << "and so did its environment";
  start_cycle();
  EXPECT_EQ(colour(c), BLACK) << "darkening the infix pointer blackened the closure";
}

// The stack is darkened word by word at the start of a cycle: blocks of the
// major heap turn BLACK (through an infix pointer, the closure), and
// integers and words outside the heap are passed over.
TEST_F(MajorGcTest, CycleStartDarkensWhatTheStackHolds)
{
  lorv_test::start_interpreter();
  static value code_word;
  value c = old_block(6, TAG_CLOSURE, VESK_INT(0));
  VESK_FIELD(c, 0) = value(&code_word);
  VESK_FIELD(c, 1) = VESK_INT(5);
  VESK_FIELD(c, 2) = value(VESK_MAKE_HEADER(3, TAG_INFIX, WHITE));
  VESK_FIELD(c, 3) = value(&code_word);
  VESK_FIELD(c, 4) = VESK_INT(2);
  value pair = old_block(2, 0, VESK_INT(1));
  value string = old_block(1, TAG_STRING);
  value unreached = old_block(2, 0, VESK_INT(2));
  value *sp = Vesk_state->extern_sp;
  const value words[] = {VESK_INT(3), pair, value(&code_word), c + 3 * value(sizeof(value)),
                         value(uintptr_t(unreached) | 1), string};
  const size_t n = sizeof(words) / sizeof(words[0]);
  sp -= n;
  for (size_t i = 0; i < n; i++) sp[i] = words[i];
  Vesk_state->extern_sp = sp;

  start_cycle();
  EXPECT_EQ(colour(pair), BLACK);
  EXPECT_EQ(colour(c), BLACK) << "an infix pointer darkens its closure";
  EXPECT_EQ(colour(string), BLACK);
  EXPECT_EQ(colour(unreached), WHITE) << "an integer that looks like its address is not a pointer";
  for (size_t i = 0; i < n; i++) EXPECT_EQ(sp[i], words[i]) << "darkening changes no stack word";
  finish_marking();
  Vesk_state->extern_sp = sp + n;
  EXPECT_EQ(colour(unreached), WHITE);
}

// A wide fan-out: one array holding blocks that each need scanning.
class MarkStackTest : public MajorGcTest {
 protected:
  static constexpr mlsize_t fan_out = 6000;
  void build_fan()
  {
    r[0] = old_block(fan_out, 0, VESK_INT(0));
    for (mlsize_t i = 0; i < fan_out; i++) {
      r[1] = old_block(1, 0, VESK_INT(mlsize_t(i)));
      r[2] = old_block(2, 0, r[1]);
      vesk_modify(&VESK_FIELD(r[0], i), r[2]);
    }
    r[1] = r[2] = VESK_UNIT;
  }
  void expect_fan_whole()
  {
    for (mlsize_t i = 0; i < fan_out; i++) {
      value pair = VESK_FIELD(r[0], i);
      ASSERT_NE(colour(pair), BLUE) << i;
      ASSERT_EQ(VESK_FIELD(VESK_FIELD(pair, 0), 0), VESK_INT(mlsize_t(i))) << i;
    }
  }
};

TEST_F(MarkStackTest, OverflowPrunesAndRescanningFindsEveryBlock)
{
  build_fan();
  vesk_mark_stack *stack = Vesk_state->mark_stack;
  vesk_intnat heap_wsz = Vesk_state->stat_heap_wsz;
  // A heap this small gives the stack no room to grow.
  ASSERT_GE(2 * stack->capacity, vesk_uintnat(heap_wsz) / 64);
  vesk_verb_gc = 0x08;
  testing::internal::CaptureStderr();
  start_cycle();
  finish_marking();
  std::string err = testing::internal::GetCapturedStderr();
  vesk_verb_gc = 0;
  EXPECT_NE(err.find("No room for growing mark stack. Pruning..\nMark stack overflow.\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("Growing mark stack"), std::string::npos) << err;
  EXPECT_EQ(vesk::major::rescan_chunk, nullptr) << "every range was rescanned";
  for (char *c = vesk_heap_start; c != nullptr; c = vesk_chunk_head(c)->next)
    EXPECT_GT(uintptr_t(vesk_chunk_head(c)->rescan_first), uintptr_t(vesk_chunk_head(c)->rescan_end));
  EXPECT_EQ(vesk_verify_heap_report(), nullptr) << "no BLACK block points to a WHITE one";
  vesk_finish_major_cycle();
  expect_fan_whole();
}

TEST_F(MarkStackTest, StackGrowsWhileBelowASixtyFourthOfTheHeapAndShrinksBack)
{
  build_fan();
  vesk_mark_stack *stack = Vesk_state->mark_stack;
  vesk_intnat heap_wsz = Vesk_state->stat_heap_wsz;
  // Room for one doubling (4096 words < H / 64), not two.
  Vesk_state->stat_heap_wsz = 64 * 6000;
  vesk_verb_gc = 0x08;
  testing::internal::CaptureStderr();
  start_cycle();
  finish_marking();
  std::string err = testing::internal::GetCapturedStderr();
  Vesk_state->stat_heap_wsz = heap_wsz;
  EXPECT_EQ(stack->capacity, 4096u);
  EXPECT_NE(err.find("Growing mark stack to 32k bytes\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Pruning"), std::string::npos) << "then pruned: " << err;
  vesk_finish_major_cycle();
  expect_fan_whole();
  testing::internal::CaptureStderr();
  vesk_shrink_mark_stack();
  err = testing::internal::GetCapturedStderr();
  vesk_verb_gc = 0;
  EXPECT_EQ(err, "Shrinking mark stack to 16k bytes\n");
  EXPECT_EQ(stack->capacity, 2048u);
}

// Ephemerons: the datum lives exactly as long as all the keys.
TEST_F(MajorGcTest, EphemeronDatumLivesExactlyAsLongAsItsKeys)
{
  value saved_head = vesk_ephe_list_head;
  r[0] = old_ephemeron(2);
  r[1] = old_block(1, 0, VESK_INT(1));  // key 0
  r[2] = old_block(1, 0, VESK_INT(2));  // key 1
  VESK_FIELD(r[0], 2) = r[1];
  VESK_FIELD(r[0], 3) = r[2];
  VESK_FIELD(r[0], 1) = old_block(1, 0, VESK_INT(7));
  // A second ephemeron, examined first (newer), whose key is the first
  // one's datum: it can only be settled after the first is.
  r[3] = old_ephemeron(1);
  VESK_FIELD(r[3], 2) = VESK_FIELD(r[0], 1);
  VESK_FIELD(r[3], 1) = old_block(1, 0, VESK_INT(8));
  vesk_finish_major_cycle();
  ASSERT_NE(VESK_FIELD(r[0], 1), vesk_ephe_none);
  EXPECT_EQ(VESK_FIELD(VESK_FIELD(r[0], 1), 0), VESK_INT(7)) << "both keys alive: the datum is kept";
  ASSERT_NE(VESK_FIELD(r[3], 1), vesk_ephe_none);
  EXPECT_EQ(VESK_FIELD(VESK_FIELD(r[3], 1), 0), VESK_INT(8)) << "kept through the other's datum";

  // One key dies: the key and the datum are erased in the clean phase, and
  // the chained datum goes with it.
  r[2] = VESK_UNIT;
  start_cycle();
  finish_marking();
  ASSERT_EQ(vesk_gc_phase, vesk_uintnat(PHASE_CLEAN));
  EXPECT_EQ(colour(VESK_FIELD(r[0], 3)), WHITE);
  EXPECT_EQ(colour(VESK_FIELD(r[0], 1)), WHITE) << "a WHITE key does not keep the datum";
  EXPECT_EQ(vesk_verify_heap_report(), nullptr);
  vesk_finish_major_cycle();
  EXPECT_EQ(VESK_FIELD(r[0], 2), r[1]);
  EXPECT_EQ(VESK_FIELD(r[0], 3), vesk_ephe_none);
  EXPECT_EQ(VESK_FIELD(r[0], 1), vesk_ephe_none);
  EXPECT_EQ(VESK_FIELD(r[3], 2), vesk_ephe_none);
  EXPECT_EQ(VESK_FIELD(r[3], 1), vesk_ephe_none);

  // Dead ephemerons leave the list; live ones stay.
  value dead = r[3];
  r[3] = VESK_UNIT;
  vesk_finish_major_cycle();
  bool dead_linked = false, live_linked = false;
  for (value e = vesk_ephe_list_head; e != 0; e = VESK_FIELD(e, 0)) {
    dead_linked |= e == dead;
    live_linked |= e == r[0];
  }
  EXPECT_FALSE(dead_linked);
  EXPECT_TRUE(live_linked);
  r[0] = VESK_UNIT;
  vesk_finish_major_cycle();
  EXPECT_EQ(vesk_ephe_list_head, saved_head);
}

TEST_F(MajorGcTest, EphemeronKeysOutsideTheHeapNeverKillTheDatum)
{
  static value outside_word;
  r[0] = old_ephemeron(3);
  VESK_FIELD(r[0], 2) = VESK_INT(5);
  VESK_FIELD(r[0], 3) = value(&outside_word);
  VESK_FIELD(r[0], 4) = VESK_ATOM(0);
  VESK_FIELD(r[0], 1) = old_block(1, 0, VESK_INT(3));
  vesk_finish_major_cycle();
  vesk_finish_major_cycle();
  ASSERT_NE(VESK_FIELD(r[0], 1), vesk_ephe_none);
  EXPECT_EQ(VESK_FIELD(VESK_FIELD(r[0], 1), 0), VESK_INT(3));
  EXPECT_EQ(VESK_FIELD(r[0], 2), VESK_INT(5));
  r[0] = VESK_UNIT;
}

TEST_F(MajorGcTest, WhiteEphemeronIsPassedOverUntilReached)
{
  // The ephemeron is reached only after marking has looked at it once.
  r[0] = old_ephemeron(1);
  r[1] = old_block(1, 0, VESK_INT(1));
  VESK_FIELD(r[0], 2) = r[1];
  VESK_FIELD(r[0], 1) = old_block(1, 0, VESK_INT(4));
  r[2] = old_block(1, 0, r[0]);  // the only way to the ephemeron
  value holder = r[2], e = r[0];
  r[0] = VESK_UNIT;
  r[2] = VESK_UNIT;
  start_cycle();
  ASSERT_EQ(*vesk::major::ephe_cursor, e);
  vesk_intnat work = 10;
  vesk::major::examine_ephemeron(&work);
  EXPECT_EQ(work, 7);
  EXPECT_EQ(vesk::major::ephe_cursor, &VESK_FIELD(e, 0)) << "passed over, not settled";
  EXPECT_EQ(vesk::major::ephe_settled_end, &vesk_ephe_list_head);
  r[2] = holder;  // the program takes the holder back
  vesk_darken(holder, nullptr);
  finish_marking();
  vesk_finish_major_cycle();
  ASSERT_EQ(VESK_FIELD(r[2], 0), e);
  ASSERT_NE(VESK_FIELD(e, 1), vesk_ephe_none);
  EXPECT_EQ(VESK_FIELD(VESK_FIELD(e, 1), 0), VESK_INT(4));
  r[2] = VESK_UNIT;
}

TEST_F(MajorGcTest, FinaliserDecisionsDarkenValuesForFunctionsCalledWithThem)
{
  // A function that does nothing, in code that lives as long as the process.
  static lorv_test::Program nothing("MAKE_CLOSURE 0, f\nHALT\nf: LEAVE 1\n");
  r[0] = nothing.run();
  Vesk_state->extern_sp = Vesk_state->stack_high;
  r[1] = old_block(1, 0, VESK_INT(11));  // watched, called with its value
  r[2] = old_block(1, 0, r[1]);
  r[3] = old_block(1, 0, VESK_INT(12));  // watched, called with unit
  vesk_final_register(r[0], r[2]);
  vesk_final_register_called_without_value(r[0], r[3]);
  value with_value = r[2], without_value = r[3];
  r[1] = r[2] = r[3] = VESK_UNIT;
  vesk_final_counts before;
  vesk_final_get_counts(&before);
  start_cycle();
  finish_marking();
  ASSERT_EQ(vesk_gc_phase, vesk_uintnat(PHASE_SWEEP));
  vesk_final_counts after;
  vesk_final_get_counts(&after);
  EXPECT_EQ(after.queued, before.queued + 2);
  EXPECT_EQ(colour(with_value), BLACK) << "darkened for its function";
  EXPECT_EQ(colour(VESK_FIELD(with_value, 0)), BLACK) << "with what it reaches";
  EXPECT_EQ(colour(without_value), WHITE) << "freed: its function gets unit";
  vesk_finish_major_cycle();
  EXPECT_EQ(VESK_FIELD(VESK_FIELD(with_value, 0), 0), VESK_INT(11));
  EXPECT_EQ(vesk_verify_heap_report(), nullptr) << "the queued value is a root until its call";
  EXPECT_EQ(vesk_final_do_calls_exn(), VESK_UNIT);
  vesk_final_get_counts(&after);
  EXPECT_EQ(after.queued, 0u);
}

// Slice pacing, with numbers that are exact in binary: H = 1,100,000 words,
// 120 % free, so 50,000 allocated words owe 0.125 of a cycle.
class SliceTest : public MajorGcTest {
 protected:
  vesk_intnat saved_heap_wsz = 0;
  void SetUp() override
  {
    MajorGcTest::SetUp();
    ASSERT_EQ(vesk_percent_free, 120u);
    vesk_set_major_window(1);
    vesk_major_ring[0] = 0.0;
    vesk_major_ring_index = 0;
    vesk_major_work_credit = 0.0;
    vesk_gc_clock = 0.0;
    vesk_extra_heap_resources = 0.0;
    vesk_dependent_allocated = 0;
    start_cycle();
    vesk_major_ring[0] = 0.0;
    saved_heap_wsz = Vesk_state->stat_heap_wsz;
    Vesk_state->stat_heap_wsz = 1100000;
  }
  void TearDown() override
  {
    Vesk_state->stat_heap_wsz = saved_heap_wsz;
    vesk_major_work_credit = 0.0;
    vesk_major_ring[0] = 0.0;
    MajorGcTest::TearDown();
  }
  std::string slice(vesk_intnat howmuch, int verbosity = 0x40)
  {
    vesk_verb_gc = vesk_uintnat(verbosity);
    testing::internal::CaptureStderr();
    vesk_major_collection_slice(howmuch);
    std::string err = testing::internal::GetCapturedStderr();
    vesk_verb_gc = 0;
    return err;
  }
};

TEST_F(SliceTest, ExplicitSlicePrintsItsWorkAndEarnsCredit)
{
  vesk_allocated_words = 50000;
  double major_words = Vesk_state->stat_major_words;
  std::string err = slice(0);
  EXPECT_EQ(err,
            "ordered work = 0 words\n"
            "allocated_words = 50000\n"
            "extra_heap_resources = 0u\n"
            "raw work-to-do = 125000u\n"
            "work backlog = 0u\n"
            "filtered work-to-do = 125000u\n"
            "computed work = 156250 words\n"
            "Marking 156250 words\n"
            "Subphase = 10\n"
            "work-done = 125000u\n");
  EXPECT_EQ(vesk_major_ring[0], 0.125) << "the bucket is left for the automatic slice";
  EXPECT_EQ(vesk_major_work_credit, 0.125);
  EXPECT_EQ(Vesk_state->stat_major_words, major_words + 50000);
  EXPECT_EQ(vesk_allocated_words, 0u);

  // The automatic slice finds its bucket already paid for by the credit.
  vesk_uintnat marked = vesk::major::cycle_marked_words;
  err = slice(-1);
  EXPECT_EQ(vesk_major_work_credit, 0.0);
  EXPECT_EQ(vesk_major_ring[0], 0.0);
  EXPECT_NE(err.find("filtered work-to-do = 0u\ncomputed work = 0 words\n"), std::string::npos) << err;
  EXPECT_EQ(vesk::major::cycle_marked_words, marked);
}

TEST_F(SliceTest, AutomaticSliceWithAnEmptyBucketLeavesTheCredit)
{
  vesk_major_work_credit = 0.5;
  vesk_uintnat marked = vesk::major::cycle_marked_words;
  vesk_uintnat subphase = vesk_gc_subphase;
  slice(-1);
  EXPECT_EQ(vesk_major_work_credit, 0.5);
  EXPECT_EQ(vesk::major::cycle_marked_words, marked);
  EXPECT_EQ(vesk_gc_subphase, subphase) << "no marking at all";
}

TEST_F(SliceTest, WorkAboveTheCapIsCarriedAsBacklog)
{
  vesk_allocated_words = 4 * 50000;  // half a cycle
  // What is left above the cap, in millionths truncated.
  std::string backlog = std::to_string(long((0.5 - 0.3) * 1e6)) + "u\n";
  std::string err = slice(-1);
  EXPECT_NE(err.find("raw work-to-do = 300000u\nwork backlog = " + backlog), std::string::npos) << err;
  err = slice(-1);
  EXPECT_NE(err.find("allocated_words = 0\n"), std::string::npos) << err;
  EXPECT_NE(err.find("raw work-to-do = " + backlog), std::string::npos) << "the backlog is owed next: " << err;
  EXPECT_NE(err.find("work backlog = 0u\n"), std::string::npos) << err;
}

TEST_F(SliceTest, OutsideResourcesAndDependentMemoryRaiseTheDemand)
{
  struct {
    const char *name;
    double extra;
    vesk_uintnat dependent_size, dependent_allocated;
    const char *raw;
  } cases[] = {
      {"extra resources win", 0.25, 0, 0, "raw work-to-do = 250000u\n"},
      // 1000 of 22000 dependent words: 1000 * 220 / 22000 / 120 = 1/12.
      {"dependent memory wins", 0.0, 22000, 1000, "raw work-to-do = 83333u\n"},
  };
  for (auto &c : cases) {
    vesk_extra_heap_resources = c.extra;
    vesk_dependent_size = c.dependent_size;
    vesk_dependent_allocated = c.dependent_allocated;
    std::string err = slice(-1);
    EXPECT_NE(err.find(c.raw), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(vesk_extra_heap_resources, 0.0) << c.name;
    EXPECT_EQ(vesk_dependent_allocated, 0u) << c.name;
  }
  vesk_dependent_size = 0;
}

TEST_F(SliceTest, WindowSpreadsWorkAndTheClockAdvancesTheBucket)
{
  vesk_set_major_window(4);
  EXPECT_EQ(vesk_major_window, 4);
  vesk_allocated_words = 50000;
  slice(0);
  for (int i = 0; i < 4; i++) EXPECT_EQ(vesk_major_ring[i], 0.125 / 4) << i;
  vesk_major_work_credit = 0.0;
  vesk_gc_clock = 1.5;
  slice(-1);
  EXPECT_EQ(vesk_major_ring_index, 1) << "a full minor heap moves to the next bucket";
  EXPECT_EQ(vesk_gc_clock, 0.5);
  EXPECT_EQ(vesk_major_ring[1], 0.0) << "consumed";
  EXPECT_EQ(vesk_major_ring[0], 0.125 / 4);

  struct {
    double buckets[4];
    int old_window, new_window;
    double each;
  } windows[] = {
      {{0.2, 0.1, 0, 0}, 2, 5, 0.0},    // shares of a cycle below one are dropped
      {{1.5, 1.7, 0, 0}, 2, 1, 2.0},    // 1.5 -> 1, then 1 + 1.7 -> 2
      {{3.0, 2.5, 1.0, 0}, 3, 2, 3.0},  // 6 / 2
  };
  for (auto &w : windows) {
    vesk_set_major_window(w.old_window);
    for (int i = 0; i < 4; i++) vesk_major_ring[i] = w.buckets[i];
    vesk_set_major_window(w.new_window);
    for (int i = 0; i < w.new_window; i++) EXPECT_EQ(vesk_major_ring[i], w.each) << w.new_window << " " << i;
    EXPECT_LT(vesk_major_ring_index, w.new_window);
  }
  vesk_set_major_window(1);
  vesk_major_ring[0] = 0.0;
}

TEST_F(MajorGcTest, CycleStartAndEndMessages)
{
  vesk_verb_gc = 0x201;
  testing::internal::CaptureStderr();
  start_cycle();
  while (vesk_gc_phase != PHASE_IDLE) vesk_major_collection_slice(1 << 20);
  std::string err = testing::internal::GetCapturedStderr();
  vesk_verb_gc = 0;
  EXPECT_EQ(err.find("Starting new major GC cycle\n"), 0u) << err;
  EXPECT_NE(err.find("marked words = "), std::string::npos) << err;
  EXPECT_NE(err.find("heap size at start of cycle = "), std::string::npos) << err;
  EXPECT_NE(err.find("overhead at start of cycle = "), std::string::npos) << err;
  vesk_major_work_credit = 0.0;
}

// Sweeping in slices: each slice stops at the first block boundary where
// its work runs out (every block met costs its words with the header; a
// run merged after a dead block costs nothing more), and moves to the next
// chunk only with work left. The model walks the headers as they were when
// sweeping began, over a heap of several chunks with live, dead and free
// blocks of many sizes.
TEST_F(MajorGcTest, SweepSlicesStopWhereTheirWorkRunsOut)
{
  struct model_block {
    char *hp;
    mlsize_t whsize;
    header_t colour;
  };
  std::mt19937 rng(11);
  for (vesk_intnat slice : {1, 2, 3, 7, 64, 1000, 50000}) {
    SCOPED_TRACE("slice of " + std::to_string(slice) + " words");
    // Garbage between survivors, enough for more than the first chunk; the
    // free blocks left by the previous round's sweep are met again.
    r[0] = old_block(4000);
    for (mlsize_t i = 0; i < 4000; i++) {
      value b = old_block(1 + rng() % 24, rng() % 3 == 0 ? TAG_STRING : 0);
      if (rng() % 3 == 0) VESK_FIELD(r[0], i) = b;
      for (int k = rng() % 3; k > 0; k--) old_block(1 + rng() % 60);
    }
    start_cycle();
    finish_marking();
    ASSERT_EQ(vesk_gc_phase, vesk_uintnat(PHASE_SWEEP));
    std::vector<std::vector<model_block>> chunks;
    for (char *c = vesk_heap_start; c != nullptr; c = vesk_chunk_head(c)->next) {
      chunks.emplace_back();
      for (char *hp = c; hp < c + vesk_chunk_head(c)->size;) {
        header_t hd = *reinterpret_cast<header_t *>(hp);
        chunks.back().push_back({hp, VESK_WOSIZE_HD(hd) + 1, VESK_COLOR_HD(hd)});
        hp += (VESK_WOSIZE_HD(hd) + 1) * sizeof(value);
      }
    }
    ASSERT_GE(chunks.size(), 2u);
    size_t chunk = 0, block = 0;
    int slices = 0;
    while (vesk_gc_phase == PHASE_SWEEP) {
      // Where the slice should stop, or whether it should end the sweep.
      vesk_intnat work = slice;
      bool ends = false;
      while (work > 0) {
        if (block == chunks[chunk].size()) {
          if (++chunk == chunks.size()) {
            ends = true;
            break;
          }
          block = 0;
          continue;
        }
        const model_block &b = chunks[chunk][block++];
        work -= vesk_intnat(b.whsize);
        if (b.colour == WHITE)
          while (block < chunks[chunk].size() && chunks[chunk][block].colour != BLACK) block++;
      }
      vesk::major::sweep_slice(slice);
      slices++;
      if (ends) {
        ASSERT_EQ(vesk_gc_phase, vesk_uintnat(PHASE_IDLE)) << "after slice " << slices;
        break;
      }
      ASSERT_EQ(vesk_gc_phase, vesk_uintnat(PHASE_SWEEP)) << "after slice " << slices;
      char *want = block < chunks[chunk].size()
                       ? chunks[chunk][block].hp
                       : chunks[chunk].back().hp + chunks[chunk].back().whsize * sizeof(value);
      ASSERT_EQ(static_cast<void *>(vesk_gc_sweep_hp), static_cast<void *>(want)) << "after slice " << slices;
    }
    EXPECT_EQ(vesk_gc_phase, vesk_uintnat(PHASE_IDLE));
    r[0] = VESK_UNIT;
  }
}

TEST_F(MajorGcTest, NoMajorCycleStartsWhileTheMinorHeapHoldsBlocks)
{
  r[0] = vesk_alloc_small(1, 0);
  VESK_FIELD(r[0], 0) = VESK_UNIT;
  vesk_major_collection_slice(-1);
  EXPECT_EQ(vesk_gc_phase, vesk_uintnat(PHASE_IDLE));
  r[0] = VESK_UNIT;
}

TEST_F(MajorGcTest, FinalisingTheHeapFreesEverythingAndRunsEveryCustomFinaliser)
{
  EXPECT_EXIT(
      {
        finalised_count = 0;
        r[0] = vesk_alloc_final(2, count_finalised, 0, 1);  // young
        r[1] = vesk_alloc_final(300, count_finalised, 0, 1);  // major
        r[2] = vesk_alloc_final(2, count_finalised, 0, 1);
        r[2] = VESK_UNIT;  // dead already
        vesk_verb_gc = 0x01;
        vesk_finalise_heap();
        mlsize_t used = 0;
        for (char *c = vesk_heap_start; c != nullptr; c = vesk_chunk_head(c)->next)
          for (char *hp = c; hp < c + vesk_chunk_head(c)->size;) {
            header_t hd = *reinterpret_cast<header_t *>(hp);
            if (VESK_COLOR_HD(hd) != BLUE && VESK_WOSIZE_HD(hd) > 0 && VESK_TAG_HD(hd) != TAG_ABSTRACT) used++;
            hp += (VESK_WOSIZE_HD(hd) + 1) * sizeof(value);
          }
        exit(finalised_count == 3 && used == 0 ? 0 : 10 + finalised_count);
      },
      ::testing::ExitedWithCode(0), "Finishing major GC cycle \\(finalising heap\\)\n");
}

}  // namespace
