// The memory profiler: the gap sequence's range and rates, counted
// allocations, combined minor-heap allocations from bytecode (their
// placeholders, an exception that cancels them, a stop inside them) and the
// tables of other threads' contexts.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "gc/major_gc.h"
#include "gc/memprof.h"
#include "gc/minor_gc.h"
#include "gc/verify.h"
#include "interp/signals.h"
#include "interp_harness.h"
#include "memory/alloc.h"
#include "vesk/custom.h"
#include "vesk/fail.h"
#include "vesk/roots.h"

using lorv_test::GlobalData;
using lorv_test::Program;

extern "C" value vesk_memprof_start(value lambda, value callstack_size, value tracker);
extern "C" value vesk_memprof_stop(value unit);

namespace {

constexpr uint32_t largest_gap = 1073741823;

// The tracker's callbacks, by field.
enum { ALLOC_MINOR = 0, ALLOC_MAJOR = 1, PROMOTE = 2, DEALLOC_MINOR = 3, DEALLOC_MAJOR = 4 };

struct event {
  int kind;
  vesk_intnat id;  // the entry's number (given by its allocation callback)
  vesk_intnat samples, wosize, source;  // allocation callbacks only
};

std::vector<event> events;
vesk_intnat next_id = 1;
// The allocation callback numbered this raises; stops the profiler.
vesk_intnat raising_id = -1, stopping_id = -1;
bool stop_on_promote = false;

value test_event(value kind, value arg)
{
  int k = int(VESK_INTVAL(kind));
  if (k == ALLOC_MINOR || k == ALLOC_MAJOR) {
    vesk_intnat id = next_id++;
    events.push_back({k, id, VESK_INTVAL(VESK_FIELD(arg, 0)), VESK_INTVAL(VESK_FIELD(arg, 1)),
                      VESK_INTVAL(VESK_FIELD(arg, 2))});
    if (id == stopping_id) vesk_memprof_stop(VESK_UNIT);
    if (id == raising_id) vesk_failwith("allocation callback failed");
    return vesk_alloc_some(VESK_INT(id));
  }
  events.push_back({k, VESK_INTVAL(arg), 0, 0, 0});
  if (k == PROMOTE && stop_on_promote) vesk_memprof_stop(VESK_UNIT);
  return k == PROMOTE ? vesk_alloc_some(arg) : VESK_UNIT;
}

void (*attempt)() = nullptr;
value test_try(value)
{
  attempt();
  return VESK_INT(1);
}

const lorv_test::primitive_map prims = {{"test_event", reinterpret_cast<void *>(test_event)},
                                        {"test_try", reinterpret_cast<void *>(test_try)}};
#define PRIMS ".prim test_event\n.prim test_try\n"

// A combined allocation as compiled code makes it: one lowering of the
// allocation pointer for all the blocks, the slow path told their total
// size (less one word, as for a single block) and each block's.
// Leaves the blocks, lowest first, in combined_blocks.
unsigned char combined_lens[3] = {1, 2, 3};
value combined_blocks[3];
void allocate_combined()
{
  struct Vesk_state *s = Vesk_state;
  mlsize_t whsize = 0;
  for (unsigned char len : combined_lens) whsize += len + 1u;
  s->young_ptr -= whsize;
  if (uintptr_t(s->young_ptr) < uintptr_t(s->young_limit))
    vesk_alloc_small_dispatch(vesk_intnat(whsize) - 1, VESK_ALLOC_TRACK | VESK_ALLOC_FROM_BYTECODE, 3, combined_lens);
  value *p = s->young_ptr;
  for (int i = 0; i < 3; i++) {
    *reinterpret_cast<header_t *>(p) = VESK_MAKE_HEADER(combined_lens[i], 0, WHITE);
    combined_blocks[i] = value(p + 1);
    for (unsigned j = 0; j < combined_lens[i]; j++) VESK_FIELD(combined_blocks[i], j) = VESK_INT(j);
    p += combined_lens[i] + 1;
  }
}

class MemprofTest : public ::testing::Test {
 protected:
  GlobalData globals;
  // The tracker: field k is a closure that calls test_event (k, argument).
  Program maker{PRIMS "LOAD_INT 4\nMAKE_CLOSURE 1, f\nPUSH\nLOAD_INT 3\nMAKE_CLOSURE 1, f\nPUSH\n"
                      "LOAD_INT 2\nMAKE_CLOSURE 1, f\nPUSH\nLOAD_INT 1\nMAKE_CLOSURE 1, f\nPUSH\n"
                      "LOAD_INT 0\nMAKE_CLOSURE 1, f\nALLOC 5, 0\nHALT\n"
                      "f: LOAD_SLOT0\nPUSH\nLOAD_ENV 2\nEXT_CALL2 test_event\nLEAVE 1\n",
                prims};
  Program poll{PRIMS "POLL\nLOAD_INT 5\nHALT\n", prims};
  Program trier{PRIMS "PUSH_HANDLER h\nEXT_CALL1 test_try\nPOP_HANDLER\nHALT\nh: HALT\n", prims};
  value r[4];
  local_root_frame frame;

  void SetUp() override
  {
    for (value &v : r) v = VESK_UNIT;
    vesk_push_local_roots_n(&frame, r, 4);
    events.clear();
    next_id = 1;
    raising_id = stopping_id = -1;
    stop_on_promote = false;
    vesk_minor_collection();
  }
  void TearDown() override
  {
    stop_if_started();
    for (value &v : r) v = VESK_UNIT;
    vesk_minor_collection();
    const char *fault = vesk_verify_heap_report();
    EXPECT_EQ(fault, nullptr) << fault;
    vesk_pop_local_roots(&frame);
  }
  void start(double lambda)
  {
    value tracker = maker.run();
    Vesk_state->extern_sp = Vesk_state->stack_high;
    r[3] = tracker;
    vesk_memprof_start(vesk_copy_double(lambda), VESK_INT(0), r[3]);
  }
  // Stops the profiler; the failure when it is not running is caught.
  void stop_if_started() { try_run([] { vesk_memprof_stop(VESK_UNIT); }); }
  value run_safe_point()
  {
    vesk_something_to_do = 1;
    value res = poll.run();
    Vesk_state->extern_sp = Vesk_state->stack_high;
    return res;
  }
  value try_run(void (*body)())
  {
    attempt = body;
    value res = trier.run();
    Vesk_state->extern_sp = Vesk_state->stack_high;
    return res;
  }
  static std::vector<int> kinds_of(vesk_intnat id)
  {
    std::vector<int> kinds;
    for (const event &e : events)
      if (e.id == id) kinds.push_back(e.kind);
    return kinds;
  }
};

TEST(MemprofGaps, StayInRangeWithTheRateAsMean)
{
  struct Case {
    double lambda;
    double mean;        // expected mean gap; 0: every gap is `only`
    uint32_t only;
  } cases[] = {
      {1.0, 0, 1},
      {0.5, 2.0, 0},
      {0.01, 100.0, 0},
      {1e-6, 1e6, 0},
      // Beyond the float range the scale is infinite: the largest gap,
      // never an undefined conversion.
      {1e-300, 0, largest_gap},
      {5e-324, 0, largest_gap},
  };
  constexpr int draws = 20000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lambda);
    vesk_memprof_testing_reseed(c.lambda);
    double sum = 0;
    for (int i = 0; i < draws; i++) {
      uint32_t gap = vesk_memprof_testing_next_gap();
      ASSERT_GE(gap, 1u);
      ASSERT_LE(gap, largest_gap);
      if (c.mean == 0) {
        ASSERT_EQ(gap, c.only);
      }
      sum += gap;
    }
    // The mean of 20000 geometric gaps is within 3 % of 1/lambda with
    // overwhelming odds (its standard deviation is below 1 %).
    if (c.mean != 0) {
      EXPECT_NEAR(sum / draws, c.mean, 0.03 * c.mean);
    }
  }
}

TEST(MemprofGaps, ReseedingRepeatsTheSequenceAndTouchesNothingElse)
{
  lorv_test::start_interpreter();
  value *trigger = vesk_memprof_young_trigger;
  value *limit = Vesk_state->young_limit;
  std::vector<uint32_t> first, second;
  vesk_memprof_testing_reseed(0.1);
  for (int i = 0; i < 300; i++) first.push_back(vesk_memprof_testing_next_gap());
  vesk_memprof_testing_reseed(0.1);
  for (int i = 0; i < 300; i++) second.push_back(vesk_memprof_testing_next_gap());
  EXPECT_EQ(first, second);
  EXPECT_EQ(vesk_memprof_young_trigger, trigger);
  EXPECT_EQ(Vesk_state->young_limit, limit);
  // Not started: a minor collection sets no sampling point.
  vesk_minor_collection();
  EXPECT_EQ(vesk_memprof_young_trigger, Vesk_state->young_alloc_start);
}

TEST_F(MemprofTest, CountsEveryWordAtRateOne)
{
  start(1.0);
  r[0] = vesk_alloc_shr(500, 0);
  for (mlsize_t i = 0; i < 500; i++) VESK_FIELD(r[0], i) = VESK_UNIT;
  r[1] = vesk_alloc_custom_mem(vesk_find_custom_operations("_i"), sizeof(int32_t), 4000);
  EXPECT_EQ(events.size(), 0u) << "callbacks wait for a safe point";
  run_safe_point();
  // (A collection at every allocation may add promotions.)
  std::erase_if(events, [](const event &e) { return e.kind != ALLOC_MINOR && e.kind != ALLOC_MAJOR; });
  ASSERT_EQ(events.size(), 3u);
  struct Expected {
    int kind;
    vesk_intnat samples, wosize, source;
  } expected[] = {
      {ALLOC_MAJOR, 501, 500, 0},   // the block and its header
      {ALLOC_MINOR, 3, 2, 0},       // the custom block itself
      {ALLOC_MINOR, 1000, 1000, 2}, // its 4000 bytes outside the heap
  };
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].kind, expected[i].kind);
    EXPECT_EQ(events[i].samples, expected[i].samples);
    EXPECT_EQ(events[i].wosize, expected[i].wosize);
    EXPECT_EQ(events[i].source, expected[i].source);
  }
}

TEST_F(MemprofTest, CombinedAllocationGetsEachBlockItsAddress)
{
  start(1.0);
  value res = try_run(allocate_combined);
  ASSERT_EQ(res, VESK_INT(1));
  // The callbacks run at once, from the last block to the first, each with
  // all the words of its block.
  ASSERT_EQ(events.size(), 3u);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].kind, ALLOC_MINOR);
    EXPECT_EQ(events[i].wosize, combined_lens[2 - i]);
    EXPECT_EQ(events[i].samples, combined_lens[2 - i] + 1);
  }
  // Only the middle block survives: it is promoted, the others die young.
  r[0] = combined_blocks[1];
  events.clear();
  vesk_minor_collection();
  run_safe_point();
  EXPECT_EQ(kinds_of(1), std::vector<int>{DEALLOC_MINOR});
  EXPECT_EQ(kinds_of(2), std::vector<int>{PROMOTE});
  EXPECT_EQ(kinds_of(3), std::vector<int>{DEALLOC_MINOR});
  EXPECT_EQ(VESK_FIELD(r[0], 1), VESK_INT(1));
}

TEST_F(MemprofTest, ExceptionInACombinedAllocationCancelsIt)
{
  start(1.0);
  raising_id = 2;  // the middle block's
  for (value &b : combined_blocks) b = 0;
  value res = try_run(allocate_combined);
  ASSERT_TRUE(VESK_IS_BLOCK(res));
  EXPECT_STREQ(VESK_STRING_VAL(VESK_FIELD(res, 1)), "allocation callback failed");
  for (value b : combined_blocks) EXPECT_EQ(b, 0u) << "the allocation did not happen";
  // The last block's callback returned Some: it is reported dead, as a
  // block that was never promoted. The raising entry is gone, and the first
  // block's callback never ran.
  run_safe_point();
  EXPECT_EQ(kinds_of(1), (std::vector<int>{ALLOC_MINOR, DEALLOC_MINOR}));
  EXPECT_EQ(kinds_of(2), std::vector<int>{ALLOC_MINOR});
  EXPECT_EQ(kinds_of(3), std::vector<int>{});
  vesk_minor_collection();
  run_safe_point();
  EXPECT_EQ(events.size(), 3u);
}

TEST_F(MemprofTest, StopInsideACombinedAllocation)
{
  start(1.0);
  stopping_id = 1;
  value res = try_run(allocate_combined);
  ASSERT_EQ(res, VESK_INT(1));
  EXPECT_EQ(events.size(), 1u) << "no callback after the stop";
  EXPECT_EQ(VESK_FIELD(combined_blocks[2], 2), VESK_INT(2)) << "the allocation happened";
  vesk_minor_collection();
  run_safe_point();
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(vesk_memprof_young_trigger, Vesk_state->young_alloc_start);
  // Stopped: starting again works.
  start(1.0);
  r[0] = vesk_alloc_shr(10, 0);
  for (mlsize_t i = 0; i < 10; i++) VESK_FIELD(r[0], i) = VESK_UNIT;
  run_safe_point();
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(MemprofTest, StopInsideAPromotionCallbackEndsTheCallbacks)
{
  start(1.0);
  for (int i = 0; i < 3; i++) {
    r[i] = vesk_alloc_small(2, 0);
    VESK_FIELD(r[i], 0) = VESK_FIELD(r[i], 1) = VESK_UNIT;
  }
  stop_on_promote = true;
  EXPECT_EQ(run_safe_point(), VESK_INT(5));
  vesk_minor_collection();
  // (With a collection at every allocation the blocks are promoted at the
  // first safe point already.)
  EXPECT_EQ(run_safe_point(), VESK_INT(5)) << "the callback's result is discarded, not raised";
  ASSERT_EQ(events.size(), 4u) << "three allocation callbacks, one promotion callback, then none";
  EXPECT_EQ(events.back().kind, PROMOTE);
  stop_on_promote = false;
  r[0] = r[1] = r[2] = VESK_UNIT;
  vesk_minor_collection();
  vesk_finish_major_cycle();
  run_safe_point();
  EXPECT_EQ(events.size(), 4u);
  value again = try_run([] { vesk_memprof_stop(VESK_UNIT); });
  ASSERT_TRUE(VESK_IS_BLOCK(again));
  EXPECT_STREQ(VESK_STRING_VAL(VESK_FIELD(again, 1)), "Gc.Memprof.stop: not started.");
}

// A threading library's contexts: each thread queues its own samples, and
// only that thread runs their callbacks. The hook makes every root walk
// visit both tables.
memprof_th_ctx *other_ctx = nullptr;
void iterate_both(vesk_memprof_th_ctx_action f, void *data)
{
  f(&vesk_memprof_main_ctx, data);
  if (other_ctx != nullptr) f(other_ctx, data);
}

TEST_F(MemprofTest, ThreadContextsKeepTheirOwnQueues)
{
  auto *saved_hook = vesk_memprof_th_ctx_iter_hook;
  vesk_memprof_th_ctx_iter_hook = iterate_both;
  other_ctx = vesk_memprof_new_th_ctx();
  start(1.0);
  vesk_memprof_leave_thread();
  vesk_memprof_enter_thread(other_ctx);
  r[0] = vesk_alloc_shr(20, 0);
  for (mlsize_t i = 0; i < 20; i++) VESK_FIELD(r[0], i) = VESK_UNIT;
  vesk_memprof_leave_thread();
  vesk_memprof_enter_thread(&vesk_memprof_main_ctx);
  // The main thread has nothing queued; the other thread's entry and its
  // call stack survive the main thread's collections.
  run_safe_point();
  vesk_minor_collection();
  vesk_finish_major_cycle();
  EXPECT_EQ(events.size(), 0u);
  vesk_memprof_leave_thread();
  vesk_memprof_enter_thread(other_ctx);
  run_safe_point();
  vesk_memprof_leave_thread();
  vesk_memprof_enter_thread(&vesk_memprof_main_ctx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].samples, 21);
  vesk_memprof_delete_th_ctx(other_ctx);
  other_ctx = nullptr;
  vesk_memprof_th_ctx_iter_hook = saved_hook;
}

}  // namespace
