// Finalisation functions: registration, when each table decides that a value
// died, the order of the calls and their running at safe points.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "gc/finalise.h"
#include "gc/major_gc.h"
#include "gc/minor_gc.h"
#include "gc/verify.h"
#include "interp/signals.h"
#include "interp_harness.h"
#include "memory/alloc.h"
#include "vesk/address_class.h"
#include "vesk/fail.h"

using lorv_test::GlobalData;
using lorv_test::Program;

extern "C" value vesk_final_register(value f, value v);
extern "C" value vesk_final_register_called_without_value(value f, value v);
extern "C" value vesk_final_release(value unit);

namespace {

// Calls made to the test functions: (function id, argument).
std::vector<std::pair<int, value>> calls;
int next_id = 0;
int raising_id = -1;

value test_record(value id, value arg)
{
  calls.emplace_back(int(VESK_INTVAL(id)), arg);
  if (VESK_INTVAL(id) == raising_id) vesk_failwith("finaliser failed");
  return VESK_UNIT;
}
value test_next_id(value) { return VESK_INT(next_id++); }
void (*attempt)() = nullptr;
value test_try(value)
{
  attempt();
  return VESK_INT(1);
}

const lorv_test::primitive_map prims = {{"test_record", reinterpret_cast<void *>(test_record)},
                                        {"test_next_id", reinterpret_cast<void *>(test_next_id)},
                                        {"test_try", reinterpret_cast<void *>(test_try)}};
// Every program declares the primitives in one order, so that closures made
// by one program still call the right primitive from another.
#define PRIMS ".prim test_record\n.prim test_next_id\n.prim test_try\n"

class FinaliseTest : public ::testing::Test {
 protected:
  GlobalData globals;
  // A closure whose body records (its id, its argument).
  Program maker{PRIMS "EXT_CALL1 test_next_id\nMAKE_CLOSURE 1, f\nHALT\n"
                      "f: LOAD_SLOT0\nPUSH\nLOAD_ENV 2\nEXT_CALL2 test_record\nLEAVE 1\n",
                prims};
  Program poll{PRIMS "POLL\nLOAD_INT 5\nHALT\n", prims};
  Program trier{PRIMS "PUSH_HANDLER h\nEXT_CALL1 test_try\nPOP_HANDLER\nHALT\nh: HALT\n", prims};
  value r[4];
  local_root_frame frame;

  void SetUp() override
  {
    for (value &v : r) v = VESK_UNIT;
    vesk_push_local_roots_n(&frame, r, 4);
    calls.clear();
    raising_id = -1;
    vesk_minor_collection();
    // The collector at rest: the cycle a collection may have started is
    // finished, so its finaliser decisions are taken now, and the calls they
    // queue are drained with the rest left by earlier tests.
    settle_collector();
    run_safe_point();  // anything left by earlier tests
    calls.clear();
  }
  void TearDown() override
  {
    vesk_minor_collection();
    const char *fault = vesk_verify_heap_report();
    EXPECT_EQ(fault, nullptr) << fault;
    // Nothing is left for later tests: without the test's roots every value
    // it watched dies, and the functions run now, while the code of this
    // fixture's closures still exists. A value handed to its function
    // survives the cycle that decided it, so an entry of the other table
    // watching it is decided by a later cycle.
    for (value &v : r) v = VESK_UNIT;
    raising_id = -1;
    settle_collector();  // the cycle in progress
    vesk_uintnat queued;
    do {
      vesk_empty_minor_heap();
      vesk_finish_major_cycle();  // a whole cycle, begun with nothing queued
      settle_collector();
      queued = counts().queued;
      run_safe_point();
    } while (queued != 0);
    vesk_pop_local_roots(&frame);
  }
  // An empty minor heap, an idle major collector (every major block WHITE,
  // the mark stack empty) and no collection requested, not even the minor
  // collection that the end of a cycle asks for.
  static void settle_collector()
  {
    vesk_empty_minor_heap();
    if (vesk_gc_phase != PHASE_IDLE) vesk_finish_major_cycle();
    Vesk_state->requested_minor_gc = 0;
    Vesk_state->requested_major_slice = 0;
    vesk_something_to_do = 0;
    vesk_update_young_limit();
  }
  // Returns (closure, its id).
  std::pair<value, int> make_function()
  {
    int id = next_id;
    value c = maker.run();
    Vesk_state->extern_sp = Vesk_state->stack_high;
    return {c, id};
  }
  value run_safe_point()
  {
    vesk_something_to_do = 1;
    value res = poll.run();
    Vesk_state->extern_sp = Vesk_state->stack_high;
    return res;
  }
  static value young_block()
  {
    value v = vesk_alloc_small(1, 0);
    VESK_FIELD(v, 0) = VESK_UNIT;
    return v;
  }
  static vesk_final_counts counts()
  {
    vesk_final_counts c;
    vesk_final_get_counts(&c);
    return c;
  }
};

value candidate = 0;
value candidate_function = 0;

TEST_F(FinaliseTest, RegistrationRejectsWhatCannotDie)
{
  r[0] = make_function().first;
  struct Case {
    const char *name;
    value (*make)();
    bool accepted;
  } cases[] = {
      {"integer", [] { return VESK_INT(3); }, false},
      {"atom", [] { return VESK_ATOM(0); }, false},
      {"float", [] { return vesk_copy_double(1.5); }, false},
      {"lazy", [] { return vesk_alloc(1, TAG_LAZY); }, false},
      {"forward", [] { return vesk_alloc(1, TAG_FORWARD); }, false},
      {"young block", [] { return vesk_alloc(2, 0); }, true},
      {"old block", [] { return vesk_alloc(300, 0); }, true},
  };
  for (const Case &c : cases) {
    vesk_final_counts before = counts();
    candidate_function = r[0];
    candidate = c.make();
    for (bool without_value : {false, true}) {
      attempt = without_value ? [] { vesk_final_register_called_without_value(candidate_function, candidate); }
                              : [] { vesk_final_register(candidate_function, candidate); };
      value res = trier.run();
      Vesk_state->extern_sp = Vesk_state->stack_high;
      if (c.accepted) {
        EXPECT_EQ(res, VESK_INT(1)) << c.name;
      } else {
        ASSERT_TRUE(VESK_IS_BLOCK(res)) << c.name;
        EXPECT_EQ(VESK_FIELD(res, 0), globals.exception(3)) << c.name;
        EXPECT_STREQ(VESK_STRING_VAL(VESK_FIELD(res, 1)), "Gc.finalise") << c.name;
      }
    }
    vesk_final_counts after = counts();
    EXPECT_EQ(after.first_count - before.first_count, c.accepted ? 1u : 0u) << c.name;
    EXPECT_EQ(after.last_count - before.last_count, c.accepted ? 1u : 0u) << c.name;
  }
  candidate = candidate_function = 0;
}

TEST_F(FinaliseTest, YoungDeathIsDecidedByTheMinorCollectionOnlyWithoutValue)
{
  auto [f, f_id] = make_function();
  r[0] = f;
  auto [g, g_id] = make_function();
  r[1] = g;
  vesk_final_register_called_without_value(r[0], young_block());
  vesk_final_register(r[1], young_block());
  vesk_final_counts before = counts();
  vesk_minor_collection();
  vesk_final_counts after = counts();
  EXPECT_EQ(after.queued, 1u);
  EXPECT_EQ(after.last_count, before.last_count - 1) << "the dead entry left its table";
  EXPECT_EQ(after.first_count, before.first_count) << "the value is promoted instead";
  EXPECT_EQ(after.first_old, after.first_count);
  EXPECT_TRUE(calls.empty()) << "functions never run inside a collection";
  EXPECT_EQ(run_safe_point(), VESK_INT(5));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_pair(f_id, VESK_UNIT));
  EXPECT_EQ(counts().queued, 0u);
  EXPECT_EQ(run_safe_point(), VESK_INT(5));
  EXPECT_EQ(calls.size(), 1u) << "called once";
}

// Paints every registered value except the given one black, or back to white.
value spared = 0;
void paint_black(value v, value *)
{
  if (v != spared) VESK_HD_VAL(v) = (VESK_HD_VAL(v) & ~header_t(0x300)) | BLACK;
}
void paint_white(value v, value *) { VESK_HD_VAL(v) &= ~header_t(0x300); }

TEST_F(FinaliseTest, MajorDecisionQueuesWithValueInReverseRegistrationOrder)
{
  auto [f, f_id] = make_function();
  r[0] = f;
  auto [g, g_id] = make_function();
  r[1] = g;
  r[2] = vesk_copy_string("watched");
  vesk_final_register(r[0], r[2]);
  vesk_final_register(r[1], r[2]);
  // Only a minor collection: entering the idle collector would start a
  // cycle, whose colours the decision below must not see.
  vesk_empty_minor_heap();
  r[3] = young_block();
  vesk_final_register(r[0], r[3]);  // stays in the young part
  vesk_final_counts before = counts();
  // Only the watched string is left white, as if marking had not reached it.
  spared = r[2];
  vesk_final_invert_finalisable_values(paint_black);
  vesk_final_update_mark_phase();
  vesk_final_invert_finalisable_values(paint_white);
  EXPECT_EQ(VESK_COLOR_HD(VESK_HD_VAL(r[2])), BLACK) << "a dead value is darkened for its functions";
  VESK_HD_VAL(r[2]) &= ~header_t(0x300);
  vesk_final_counts after = counts();
  EXPECT_EQ(after.queued, 2u);
  EXPECT_EQ(after.first_old, before.first_old - 2);
  EXPECT_EQ(after.first_count, before.first_count - 2) << "the young part moved down";
  value watched = r[2];
  r[2] = VESK_UNIT;
  // A whole cycle: the to-do list keeps the value alive.
  vesk_empty_minor_heap();
  vesk_finish_major_cycle();
  EXPECT_EQ(run_safe_point(), VESK_INT(5));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, g_id) << "the later registration runs first";
  EXPECT_EQ(calls[1].first, f_id);
  EXPECT_EQ(calls[0].second, watched);
  EXPECT_STREQ(VESK_STRING_VAL(calls[1].second), "watched");
}

TEST_F(FinaliseTest, InfixClosureIsWatchedThroughItsBlockAndHandedBackAsGiven)
{
  auto [f, f_id] = make_function();
  r[0] = f;
  Program rec(PRIMS "MAKE_REC_CLOSURES 0, [a, b]\nHALT\na: HALT\nb: HALT\n", prims);
  rec.run();
  value infix = Vesk_state->extern_sp[0];
  Vesk_state->extern_sp = Vesk_state->stack_high;
  r[1] = infix;
  vesk_final_register(r[0], r[1]);
  // Only a minor collection (the collector stays idle): promotes the
  // closure through the table's young part.
  vesk_empty_minor_heap();
  value block = r[1] - 3 * value(sizeof(value));
  ASSERT_TRUE(VESK_IS_IN_HEAP(block));
  spared = block;
  vesk_final_invert_finalisable_values(paint_black);
  vesk_final_update_mark_phase();
  vesk_final_invert_finalisable_values(paint_white);
  // The darkened closure went onto the mark stack, which no collector drains
  // here; it is taken off and made WHITE again, as an idle collector has it.
  vesk_mark_stack *stack = Vesk_state->mark_stack;
  ASSERT_EQ(stack->count, 1u);
  EXPECT_EQ(stack->entries[0].block, block) << "the closure's block is darkened, not the infix pointer";
  stack->count--;
  EXPECT_EQ(VESK_COLOR_HD(VESK_HD_VAL(block)), BLACK);
  VESK_HD_VAL(block) &= ~header_t(0x300);
  EXPECT_EQ(run_safe_point(), VESK_INT(5));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second, r[1]);
}

TEST_F(FinaliseTest, RaisingFunctionReachesTheProgramAndTheRestRunLater)
{
  auto [f, f_id] = make_function();
  r[0] = f;
  auto [g, g_id] = make_function();
  r[1] = g;
  raising_id = g_id;
  vesk_final_register_called_without_value(r[0], young_block());
  vesk_final_register_called_without_value(r[1], young_block());  // runs first, raises
  vesk_minor_collection();
  value res = run_safe_point();
  ASSERT_TRUE(VESK_IS_EXCEPTION_RESULT(res));
  value exn = VESK_EXTRACT_EXCEPTION(res);
  EXPECT_EQ(VESK_FIELD(exn, 0), globals.exception(2));
  EXPECT_STREQ(VESK_STRING_VAL(VESK_FIELD(exn, 1)), "finaliser failed");
  run_safe_point();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, g_id);
  EXPECT_EQ(calls[1].first, f_id);
  EXPECT_EQ(counts().queued, 0u);
}

TEST_F(FinaliseTest, QueuedFunctionsAndValuesAreRootsButWatchedValuesAreNot)
{
  auto [f, f_id] = make_function();
  r[0] = f;
  r[1] = young_block();
  vesk_final_register(r[0], r[1]);
  vesk_final_register_called_without_value(r[0], young_block());
  int visits = 0;
  static int *counter;
  counter = &visits;
  vesk_final_do_roots([](value, value *) { (*counter)++; });
  int registered_only = visits;
  vesk_minor_collection();  // queues the final_last entry: function and unit
  visits = 0;
  vesk_final_do_roots([](value, value *) { (*counter)++; });
  EXPECT_EQ(visits, registered_only - 1 + 2);
  // The release primitive re-arms the pending action while work is queued.
  vesk_something_to_do = 0;
  vesk_final_release(VESK_UNIT);
  EXPECT_EQ(vesk_something_to_do, 1);
  run_safe_point();
  EXPECT_EQ(calls.size(), 1u);
}

}  // namespace
