// Collector control and statistics: the control record and its clamps and
// messages, minor-heap resizing and policy changes through it, the heap walk
// and the counters, explicit collections and the work ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "gc/freelist.h"
#include "gc/gc_ctrl.h"
#include "gc/major_gc.h"
#include "gc/major_heap.h"
#include "gc/minor_gc.h"
#include "gc/verify.h"
#include "interp/signals.h"
#include "interp/stack.h"
#include "interp_harness.h"
#include "vesk/alloc.h"
#include "vesk/misc.h"

extern "C" {
value vesk_gc_get(value unit);
value vesk_gc_set(value r);
value vesk_gc_stat(value unit);
value vesk_gc_quick_stat(value unit);
value vesk_gc_counters(value unit);
value vesk_gc_minor_words(value unit);
value vesk_gc_minor(value unit);
value vesk_gc_major(value unit);
value vesk_gc_full_major(value unit);
value vesk_gc_compaction(value unit);
value vesk_gc_major_slice(value howmuch);
value vesk_get_minor_free(value unit);
value vesk_get_major_bucket(value n);
value vesk_get_major_credit(value unit);
}

namespace {

// Fields of the control record.
enum : size_t {
  MINOR_WSZ,
  INCREMENT,
  OVERHEAD,
  VERBOSE,
  MAX_OVERHEAD,
  STACK_LIMIT,
  POLICY,
  WINDOW,
  CUSTOM_MAJOR,
  CUSTOM_MINOR,
  CUSTOM_MINOR_BSZ,
};
using control = std::array<vesk_intnat, 11>;

// Fields of the statistics record.
enum : mlsize_t {
  MINOR_WORDS,
  PROMOTED_WORDS,
  MAJOR_WORDS,
  MINOR_COLLECTIONS,
  MAJOR_COLLECTIONS,
  HEAP_WORDS,
  HEAP_CHUNKS,
  LIVE_WORDS,
  LIVE_BLOCKS,
  FREE_WORDS,
  FREE_BLOCKS,
  LARGEST_FREE,
  FRAGMENTS,
  COMPACTIONS,
  TOP_HEAP_WORDS,
  STACK_SIZE,
  FORCED_MAJOR_COLLECTIONS,
};

control read_control()
{
  value r = vesk_gc_get(VESK_UNIT);
  EXPECT_EQ(VESK_WOSIZE_VAL(r), 11u);
  EXPECT_EQ(VESK_TAG_VAL(r), 0u);
  control c{};
  for (size_t i = 0; i < c.size(); i++) c[i] = VESK_INTVAL(VESK_FIELD(r, i));
  return c;
}

// Applies the first `fields` settings of c as a record of that length.
void write_control(const control &c, mlsize_t fields = 11)
{
  value r = vesk_alloc_small(fields, 0);
  for (mlsize_t i = 0; i < fields; i++) VESK_FIELD(r, i) = VESK_INT(c[i]);
  vesk_gc_set(r);
}

std::string write_control_capturing(const control &c, mlsize_t fields = 11)
{
  ::testing::internal::CaptureStderr();
  write_control(c, fields);
  return ::testing::internal::GetCapturedStderr();
}

// The messages of bit 0x01 other than those of the collector's own cycles.
std::string without_cycle_starts(std::string text)
{
  const std::string start = "Starting new major GC cycle\n";
  for (size_t at; (at = text.find(start)) != std::string::npos;) text.erase(at, start.size());
  return text;
}

// The integer fields of a statistics record (the doubles as integers).
struct stats {
  std::array<vesk_intnat, 17> f;
  vesk_intnat operator[](mlsize_t i) const { return f[i]; }
};

stats to_stats(value r)
{
  EXPECT_EQ(VESK_WOSIZE_VAL(r), 17u);
  stats s{};
  for (mlsize_t i = 0; i < 17; i++) {
    value v = VESK_FIELD(r, i);
    if (i <= MAJOR_WORDS) {
      EXPECT_EQ(VESK_TAG_VAL(v), unsigned(TAG_DOUBLE)) << "field " << i;
      s.f[i] = vesk_intnat(vesk_double_val(v));
    } else {
      EXPECT_TRUE(VESK_IS_INT(v)) << "field " << i;
      s.f[i] = VESK_INTVAL(v);
    }
  }
  return s;
}

stats full_stats() { return to_stats(vesk_gc_stat(VESK_UNIT)); }
stats quick_stats() { return to_stats(vesk_gc_quick_stat(VESK_UNIT)); }

// Every word of every chunk is a live block, a free block or a fragment
// while nothing is GRAY (the marker never leaves blocks GRAY).
void expect_walk_adds_up(const stats &s)
{
  EXPECT_EQ(s[LIVE_WORDS] + s[FREE_WORDS] + s[FRAGMENTS], s[HEAP_WORDS]);
  EXPECT_EQ(s[HEAP_WORDS], Vesk_state->stat_heap_wsz);
  EXPECT_EQ(s[HEAP_CHUNKS], Vesk_state->stat_heap_chunks);
  EXPECT_LE(s[LARGEST_FREE], s[FREE_WORDS]);
  EXPECT_LE(s[FREE_BLOCKS], s[FREE_WORDS]);
  EXPECT_LE(s[LIVE_BLOCKS], s[LIVE_WORDS]);
  EXPECT_EQ(s[FREE_BLOCKS] == 0, s[FREE_WORDS] == 0);
}

// Finishes the cycle in progress and drops the minor collection that ends
// it, so that nothing collects between two measurements.
void settle_collector()
{
  vesk_empty_minor_heap();
  vesk_finish_major_cycle();
  Vesk_state->requested_minor_gc = 0;
  Vesk_state->requested_major_slice = 0;
  vesk_something_to_do = 0;
  vesk_update_young_limit();
}

value old_block(mlsize_t wosize, value fill)
{
  value v = vesk_alloc_shr(wosize, 0);
  for (mlsize_t i = 0; i < wosize; i++) vesk_initialize(&VESK_FIELD(v, i), fill);
  return v;
}

// Every test holds its values in r, a local root frame, and starts with
// the collector idle, automatic compaction off and no messages. The control
// settings of the process are put back afterwards.
class GcCtrlTest : public ::testing::Test {
 protected:
  lorv_test::GlobalData globals;
  value r[4];
  local_root_frame frame;
  control saved;
  control base;

  void SetUp() override
  {
    lorv_test::start_interpreter();
    for (value &v : r) v = VESK_UNIT;
    vesk_push_local_roots_n(&frame, r, 4);
    saved = read_control();
    base = saved;
    base[VERBOSE] = 0;
    base[MAX_OVERHEAD] = 1000000;
    write_control(base);
    settle_collector();
  }
  void TearDown() override
  {
    write_control(saved);
    vesk_empty_minor_heap();
    const char *fault = vesk_verify_heap_report();
    EXPECT_EQ(fault, nullptr) << fault;
    vesk_fl_check(nullptr, nullptr);
    vesk_pop_local_roots(&frame);
  }
};

struct ClampCase {
  const char *name;
  size_t field;
  vesk_intnat given;
  vesk_intnat stored;
};

const ClampCase clamp_cases[] = {
    {"MinorHeapOfOneWordIsTheMinimum", MINOR_WSZ, 1, 4096},
    {"MinorHeapNegativeIsTheMinimum", MINOR_WSZ, -8192, 4096},
    {"MinorHeapRoundsUpToKilowords", MINOR_WSZ, 5000, 5120},
    {"OverheadZeroIsOne", OVERHEAD, 0, 1},
    {"OverheadStoredAsGiven", OVERHEAD, 80, 80},
    {"HugeOverheadStoredAsGiven", OVERHEAD, 1000000000, 1000000000},
    {"WindowZeroIsOne", WINDOW, 0, 1},
    {"WindowNegativeIsOne", WINDOW, -3, 1},
    {"WindowAboveFiftyIsFifty", WINDOW, 80, 50},
    {"WindowInRangeStoredAsGiven", WINDOW, 7, 7},
    {"CustomMajorZeroIsOne", CUSTOM_MAJOR, 0, 1},
    {"CustomMinorZeroIsOne", CUSTOM_MINOR, 0, 1},
    {"CustomMinorSizeZeroStaysZero", CUSTOM_MINOR_BSZ, 0, 0},
    {"MaxOverheadZeroStaysZero", MAX_OVERHEAD, 0, 0},
    {"IncrementInWordsStoredAsGiven", INCREMENT, 300000, 300000},
    {"StackLimitStoredAsGiven", STACK_LIMIT, 2000000, 2000000},
    {"VerbosityStoredAsGiven", VERBOSE, 0x400, 0x400},
};

class ControlClamps : public GcCtrlTest, public ::testing::WithParamInterface<ClampCase> {};

TEST_P(ControlClamps, SettingReadsBackClampedAndNothingElseChanges)
{
  const ClampCase &c = GetParam();
  control wanted = base;
  wanted[c.field] = c.given;
  write_control(wanted);
  wanted[c.field] = c.stored;
  EXPECT_EQ(read_control(), wanted);
}

INSTANTIATE_TEST_SUITE_P(GcCtrl, ControlClamps, ::testing::ValuesIn(clamp_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(GcCtrlMinorSize, ClampsAtTwoToTheTwentyEight)
{
  EXPECT_EQ(vesk_norm_minor_heap_wsz(vesk_intnat(1) << 30), vesk_uintnat(1) << 28);
  EXPECT_EQ(vesk_norm_minor_heap_wsz((vesk_intnat(1) << 28) + 1), vesk_uintnat(1) << 28);
}

struct MessageCase {
  const char *name;
  size_t field;
  vesk_intnat given;
  const char *message;
};

const MessageCase message_cases[] = {
    {"Overhead", OVERHEAD, 80, "New space overhead: 80%\n"},
    {"OverheadZero", OVERHEAD, 0, "New space overhead: 1%\n"},
    {"MaxOverhead", MAX_OVERHEAD, 700, "New max overhead: 700%\n"},
    {"IncrementPercent", INCREMENT, 50, "New heap increment size: 50%\n"},
    {"IncrementPercentAtTheLimit", INCREMENT, 1000, "New heap increment size: 1000%\n"},
    {"IncrementWordsJustAboveTheLimit", INCREMENT, 1001, "New heap increment size: 0k words\n"},
    {"IncrementWords", INCREMENT, 4096, "New heap increment size: 4k words\n"},
    {"Window", WINDOW, 3, "New smoothing window size: 3\n"},
    {"WindowClamped", WINDOW, 99, "New smoothing window size: 50\n"},
    {"CustomMajor", CUSTOM_MAJOR, 0, "New custom major ratio: 1%\n"},
    {"CustomMinor", CUSTOM_MINOR, 50, "New custom minor ratio: 50%\n"},
    {"CustomMinorSize", CUSTOM_MINOR_BSZ, 100, "New custom minor size limit: 100%\n"},
    {"MinorHeap", MINOR_WSZ, 8192, "New minor heap size: 8k words\n"},
};

class ControlMessages : public GcCtrlTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(ControlMessages, ChangeIsReportedOnceUnderBit0x20)
{
  const MessageCase &c = GetParam();
  base[VERBOSE] = 0x20;
  write_control(base);
  // A setting equal to the current one, after its clamp, says nothing.
  ASSERT_EQ(write_control_capturing(base), "");
  control changed = base;
  changed[c.field] = c.given;
  EXPECT_EQ(write_control_capturing(changed), c.message);
  EXPECT_EQ(write_control_capturing(changed), "") << "applying it again";
}

INSTANTIATE_TEST_SUITE_P(GcCtrl, ControlMessages, ::testing::ValuesIn(message_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(GcCtrlTest, TheNewVerbosityAppliesToTheCallThatSetsIt)
{
  control loud = base;
  loud[VERBOSE] = 0x20;
  loud[OVERHEAD] = 90;
  EXPECT_EQ(write_control_capturing(loud), "New space overhead: 90%\n");
  control quiet = base;
  quiet[VERBOSE] = 0;
  quiet[OVERHEAD] = 95;
  EXPECT_EQ(write_control_capturing(quiet), "");
  EXPECT_EQ(vesk_percent_free, 95u);
}

TEST_F(GcCtrlTest, ShortRecordsLeaveTheLaterSettingsAlone)
{
  struct {
    mlsize_t fields;
    bool window_set;
    bool custom_set;
  } const cases[] = {{7, false, false}, {8, true, false}, {11, true, true}};
  // A window other than 1, which is what an absent field would give.
  base[WINDOW] = 3;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fields);
    write_control(base);
    control changed = base;
    changed[OVERHEAD] = 77;
    changed[WINDOW] = base[WINDOW] + 4;
    changed[CUSTOM_MAJOR] = base[CUSTOM_MAJOR] + 1;
    changed[CUSTOM_MINOR] = base[CUSTOM_MINOR] + 1;
    changed[CUSTOM_MINOR_BSZ] = base[CUSTOM_MINOR_BSZ] + 1;
    write_control(changed, c.fields);
    control got = read_control();
    EXPECT_EQ(got[OVERHEAD], 77);
    EXPECT_EQ(got[WINDOW], c.window_set ? changed[WINDOW] : base[WINDOW]);
    for (size_t f : {CUSTOM_MAJOR, CUSTOM_MINOR, CUSTOM_MINOR_BSZ})
      EXPECT_EQ(got[f], c.custom_set ? changed[f] : base[f]) << "field " << f;
  }
}

TEST_F(GcCtrlTest, MinorHeapIsReplacedAndItsBlocksPromoted)
{
  r[0] = vesk_alloc_small(2, 0);
  VESK_FIELD(r[0], 0) = VESK_INT(41);
  VESK_FIELD(r[0], 1) = VESK_INT(42);
  control small = base;
  small[MINOR_WSZ] = 5000;
  write_control(small);
  struct Vesk_state *s = Vesk_state;
  EXPECT_EQ(s->minor_heap_wsz, 5120u);
  EXPECT_EQ(s->young_end - s->young_start, 5120);
  EXPECT_EQ(s->young_ptr, s->young_alloc_end) << "the new minor heap starts empty";
  ASSERT_FALSE(vesk::is_young(r[0]));
  EXPECT_EQ(VESK_FIELD(r[0], 0), VESK_INT(41));
  EXPECT_EQ(VESK_FIELD(r[0], 1), VESK_INT(42));

  // 4097 words round up to the current size: the minor heap stays as it is.
  r[1] = vesk_alloc_small(1, 0);
  VESK_FIELD(r[1], 0) = VESK_INT(7);
  value *start = s->young_start;
  small[MINOR_WSZ] = 4097;
  small[VERBOSE] = 0x20;
  EXPECT_EQ(write_control_capturing(small), "");
  EXPECT_EQ(s->young_start, start);
  EXPECT_TRUE(vesk::is_young(r[1]));
}

struct PolicyCase {
  const char *name;
  vesk_intnat given;
  vesk_uintnat in_force;
};

const PolicyCase policy_cases[] = {
    {"NextFit", 0, VESK_POLICY_NEXT_FIT},
    {"FirstFit", 1, VESK_POLICY_FIRST_FIT},
    {"BestFit", 2, VESK_POLICY_BEST_FIT},
    {"OtherMeansBestFit", 7, VESK_POLICY_BEST_FIT},
    {"MinusOneMeansBestFit", -1, VESK_POLICY_BEST_FIT},
};

class PolicyChange : public GcCtrlTest, public ::testing::WithParamInterface<PolicyCase> {
 protected:
  // Leaves a heap with holes: every other block of a chain is dropped.
  void build_fragmented_chain()
  {
    r[0] = VESK_UNIT;
    for (int i = 0; i < 2000; i++) {
      r[1] = old_block(3 + i % 40, VESK_INT(i));
      vesk_modify(&VESK_FIELD(r[1], 0), r[0]);
      if (i % 2 == 0) r[0] = r[1];
    }
    r[1] = VESK_UNIT;
  }
  // The chain built above, followed through field 0 (the values 1998, 1996, ...).
  void expect_chain_intact()
  {
    int count = 0;
    for (value v = r[0]; v != VESK_UNIT; v = VESK_FIELD(v, 0)) {
      vesk_intnat i = 1998 - 2 * count;
      ASSERT_EQ(VESK_WOSIZE_VAL(v), mlsize_t(3 + i % 40));
      ASSERT_EQ(VESK_FIELD(v, 1), VESK_INT(i));
      count++;
    }
    EXPECT_EQ(count, 1000);
  }
};

TEST_P(PolicyChange, FinishesTwoCyclesSwitchesAndLeavesAWorkingHeap)
{
  const PolicyCase &c = GetParam();
  // Start from another policy than the one asked for.
  control start = base;
  start[POLICY] = c.in_force == VESK_POLICY_NEXT_FIT ? 1 : 0;
  write_control(start);
  build_fragmented_chain();

  vesk_intnat forced = Vesk_state->stat_forced_major_collections;
  vesk_intnat majors = Vesk_state->stat_major_collections;
  control changed = start;
  changed[POLICY] = c.given;
  changed[VERBOSE] = 0x21;
  std::string messages = without_cycle_starts(write_control_capturing(changed));
  EXPECT_EQ(messages, "Full major GC cycle (changing allocation policy)\nNew allocation policy: " +
                          std::to_string(vesk_uintnat(c.given)) + "\n");
  EXPECT_EQ(vesk_allocation_policy, c.in_force);
  EXPECT_EQ(Vesk_state->stat_forced_major_collections, forced + 1);
  EXPECT_GE(Vesk_state->stat_major_collections, majors + 2);
  expect_chain_intact();
  vesk_fl_check(nullptr, nullptr);
  expect_walk_adds_up(full_stats());

  // The new policy serves allocations of every size, including from holes.
  for (int i = 0; i < 3000; i++) {
    r[2] = old_block(1 + i % 300, VESK_INT(i));
    if (i % 3 == 0) r[3] = r[2];
  }
  vesk_fl_check(nullptr, nullptr);
  expect_walk_adds_up(full_stats());
  const char *fault = vesk_verify_heap_report();
  EXPECT_EQ(fault, nullptr) << fault;

  // The policy now in force is not changed again, but a number that reads
  // as another policy is.
  changed[VERBOSE] = 0;
  changed[POLICY] = vesk_intnat(vesk_allocation_policy);
  write_control(changed);
  EXPECT_EQ(Vesk_state->stat_forced_major_collections, forced + 1);
  changed[POLICY] = c.given;
  write_control(changed);
  bool reads_as_in_force = vesk_uintnat(c.given) == c.in_force;
  EXPECT_EQ(Vesk_state->stat_forced_major_collections, forced + (reads_as_in_force ? 1 : 2));
  expect_chain_intact();
}

INSTANTIATE_TEST_SUITE_P(GcCtrl, PolicyChange, ::testing::ValuesIn(policy_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(GcCtrlTest, HeapWalkAccountsForEveryWordOfEveryChunk)
{
  // Next-fit leaves no remnants, which the walk would count as live.
  base[POLICY] = VESK_POLICY_NEXT_FIT;
  write_control(base);
  settle_collector();
  stats before = full_stats();
  expect_walk_adds_up(before);

  // A block of n words moves n + 1 words from free to live (a word left
  // over by the cut becomes a fragment).
  r[0] = old_block(100, VESK_UNIT);
  stats after = full_stats();
  expect_walk_adds_up(after);
  EXPECT_EQ(after[LIVE_WORDS] - before[LIVE_WORDS], 101);
  EXPECT_EQ(after[LIVE_BLOCKS] - before[LIVE_BLOCKS], 1);
  EXPECT_EQ((before[FREE_WORDS] + before[FRAGMENTS]) - (after[FREE_WORDS] + after[FRAGMENTS]), 101);

  // A block larger than the largest free one grows the heap by a chunk.
  mlsize_t big_wsz = mlsize_t(after[LARGEST_FREE]) + 1000;
  r[1] = vesk_alloc_shr(big_wsz, TAG_STRING);
  stats grown = full_stats();
  expect_walk_adds_up(grown);
  EXPECT_EQ(grown[HEAP_CHUNKS], after[HEAP_CHUNKS] + 1);
  EXPECT_GE(grown[HEAP_WORDS] - after[HEAP_WORDS], vesk_intnat(big_wsz) + 1);
  EXPECT_GE(grown[TOP_HEAP_WORDS], grown[HEAP_WORDS]);
  EXPECT_EQ(grown[LIVE_WORDS] - after[LIVE_WORDS], vesk_intnat(big_wsz) + 1);
}

TEST_F(GcCtrlTest, DuringTheSweepUnsweptGarbageCountsAsFree)
{
  // Garbage and live blocks interleaved, so that the sweeper's position
  // decides how each WHITE block is counted.
  for (int i = 0; i < 4000; i++) {
    value b = old_block(5 + i % 20, VESK_INT(i));
    if (i % 2 == 0) {
      vesk_modify(&VESK_FIELD(b, 0), r[0]);
      r[0] = b;
    }
  }
  settle_collector();
  stats settled = full_stats();

  // Drop half the chain and run a new cycle up to its sweep.
  value v = r[0];
  for (int i = 0; i < 500; i++) v = VESK_FIELD(v, 0);
  vesk_modify(&VESK_FIELD(v, 0), VESK_UNIT);
  vesk_empty_minor_heap();  // a cycle starts only from an empty minor heap
  int sweep_steps = 0;
  for (int i = 0; i < 100000 && vesk_gc_phase != PHASE_SWEEP; i++) vesk_major_collection_slice(200);
  ASSERT_EQ(vesk_gc_phase, vesk_uintnat(PHASE_SWEEP));
  std::array<stats, 3> during{};
  for (stats &s : during) {
    s = full_stats();
    vesk_major_collection_slice(1000);
    sweep_steps++;
    if (vesk_gc_phase != PHASE_SWEEP) break;
  }
  ASSERT_EQ(sweep_steps, 3) << "the sweep should take more than two small slices";
  vesk_finish_major_cycle();
  stats swept = full_stats();
  EXPECT_LT(swept[LIVE_WORDS], settled[LIVE_WORDS]);

  // Wherever the sweeper stands, live words are those that survive the
  // cycle, and free words with fragments are those free after it.
  for (const stats &s : during) {
    expect_walk_adds_up(s);
    EXPECT_EQ(s[LIVE_WORDS], swept[LIVE_WORDS]);
    EXPECT_EQ(s[FREE_WORDS] + s[FRAGMENTS], swept[FREE_WORDS] + swept[FRAGMENTS]);
  }
}

TEST_F(GcCtrlTest, QuickStatIsStatWithoutTheWalk)
{
  r[0] = old_block(50, VESK_UNIT);
  stats quick = quick_stats();
  stats full = full_stats();
  for (mlsize_t i = MINOR_COLLECTIONS; i < 17; i++) {
    SCOPED_TRACE(i);
    if (i >= LIVE_WORDS && i <= FRAGMENTS)
      EXPECT_EQ(quick[i], 0);
    else
      EXPECT_EQ(quick[i], full[i]);
  }
  EXPECT_EQ(quick[HEAP_CHUNKS], Vesk_state->stat_heap_chunks);
  EXPECT_EQ(quick[STACK_SIZE], vesk_intnat(vesk_stack_usage()));
  EXPECT_EQ(quick[PROMOTED_WORDS], full[PROMOTED_WORDS]);
  EXPECT_EQ(quick[MAJOR_WORDS], full[MAJOR_WORDS]);
  EXPECT_GT(quick[MAJOR_WORDS], 0);
}

TEST_F(GcCtrlTest, MinorWordsIncludeTheCurrentMinorHeap)
{
  double first = vesk_gc_minor_words_unboxed();
  EXPECT_EQ(vesk_gc_minor_words_unboxed(), first) << "no allocation in between";
  value free_before = vesk_get_minor_free(VESK_UNIT);
  r[0] = vesk_alloc_small(9, 0);
  for (mlsize_t i = 0; i < 9; i++) VESK_FIELD(r[0], i) = VESK_UNIT;
  EXPECT_EQ(vesk_gc_minor_words_unboxed(), first + 10);
  EXPECT_EQ(VESK_INTVAL(free_before) - VESK_INTVAL(vesk_get_minor_free(VESK_UNIT)), 10);

  // Each record holds the words counted before the record itself was made.
  double now = vesk_gc_minor_words_unboxed();
  EXPECT_EQ(vesk_double_val(vesk_gc_minor_words(VESK_UNIT)), now);
  now = vesk_gc_minor_words_unboxed();
  r[1] = vesk_gc_counters(VESK_UNIT);
  ASSERT_EQ(VESK_WOSIZE_VAL(r[1]), 3u);
  EXPECT_EQ(vesk_double_val(VESK_FIELD(r[1], 0)), now);
  EXPECT_EQ(vesk_double_val(VESK_FIELD(r[1], 1)), Vesk_state->stat_promoted_words);
  EXPECT_EQ(vesk_double_val(VESK_FIELD(r[1], 2)), Vesk_state->stat_major_words + double(vesk_allocated_words));
  now = vesk_gc_minor_words_unboxed();
  EXPECT_EQ(vesk_double_val(VESK_FIELD(vesk_gc_stat(VESK_UNIT), 0)), now);

  // A minor collection moves the words from the minor heap to the count.
  now = vesk_gc_minor_words_unboxed();
  vesk_empty_minor_heap();
  EXPECT_EQ(vesk_gc_minor_words_unboxed(), now);
  EXPECT_EQ(Vesk_state->stat_minor_words, now);
}

// Fills the minor heap until exactly free_wsz words are left before the
// point where the next allocation collects it.
void fill_minor_heap_leaving(vesk_intnat free_wsz)
{
  struct Vesk_state *s = Vesk_state;
  for (;;) {
    vesk_intnat left = s->young_ptr - s->young_alloc_start;
    vesk_intnat excess = left - free_wsz;
    ASSERT_GE(excess, 0);
    if (excess == 0) return;
    ASSERT_NE(excess, 1) << "a block takes at least two words";
    vesk_intnat wosize = std::min<vesk_intnat>(excess - 1, MAX_YOUNG_WOSIZE);
    if (excess - (wosize + 1) == 1) wosize--;
    value filler = vesk_alloc_small(mlsize_t(wosize), TAG_STRING);
    (void)filler;
  }
}

struct RecordCase {
  const char *name;
  value (*make)(value);
  mlsize_t wosize;
};

const RecordCase record_cases[] = {
    {"Stat", vesk_gc_stat, 17},
    {"QuickStat", vesk_gc_quick_stat, 17},
    {"Counters", vesk_gc_counters, 3},
};

class RecordBoxing : public GcCtrlTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordBoxing, RecordSurvivesTheCollectionItsBoxesTrigger)
{
  const RecordCase &c = GetParam();
  control small = base;
  small[MINOR_WSZ] = 4096;
  write_control(small);
  vesk_empty_minor_heap();
  // Room for the record and none, one or two boxes: the minor heap is
  // collected while the record is being filled.
  for (vesk_intnat boxes_that_fit = 0; boxes_that_fit < 3; boxes_that_fit++) {
    SCOPED_TRACE(boxes_that_fit);
    fill_minor_heap_leaving(vesk_intnat(c.wosize) + 1 + 3 * boxes_that_fit);
    double minor_words = vesk_gc_minor_words_unboxed();
    vesk_intnat minors = Vesk_state->stat_minor_collections;
    r[0] = c.make(VESK_UNIT);
    EXPECT_EQ(Vesk_state->stat_minor_collections, minors + 1);
    ASSERT_FALSE(vesk::is_young(r[0])) << "promoted with the collection";
    ASSERT_EQ(VESK_WOSIZE_VAL(r[0]), c.wosize);
    for (mlsize_t i = 0; i < 3; i++) ASSERT_EQ(VESK_TAG_VAL(VESK_FIELD(r[0], i)), unsigned(TAG_DOUBLE));
    EXPECT_EQ(vesk_double_val(VESK_FIELD(r[0], 0)), minor_words);
    for (mlsize_t i = 3; i < c.wosize; i++) EXPECT_TRUE(VESK_IS_INT(VESK_FIELD(r[0], i))) << i;
    const char *fault = vesk_verify_heap_report();
    ASSERT_EQ(fault, nullptr) << fault;
  }
}

INSTANTIATE_TEST_SUITE_P(GcCtrl, RecordBoxing, ::testing::ValuesIn(record_cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct CollectionCase {
  const char *name;
  value (*collect)(value);
  vesk_intnat major_delta;
  vesk_intnat forced_delta;
  bool compacts;  // once, or twice with a recompaction
  const char *message;  // under bit 0x01 or 0x10
};

const CollectionCase collection_cases[] = {
    {"Minor", vesk_gc_minor, 0, 0, false, ""},
    {"Major", vesk_gc_major, 1, 0, false, "Finishing major GC cycle (requested by user)\n"},
    {"FullMajor", vesk_gc_full_major, 2, 1, false, "Full major GC cycle (requested by user)\n"},
    {"Compaction", vesk_gc_compaction, 2, 1, true, "Heap compaction requested\nFull major GC cycle (compaction)\n"},
};

class ExplicitCollection : public GcCtrlTest, public ::testing::WithParamInterface<CollectionCase> {};

TEST_P(ExplicitCollection, ChangesTheCountersAndKeepsLiveData)
{
  const CollectionCase &c = GetParam();
  r[0] = old_block(10, VESK_INT(5));
  r[1] = vesk_alloc_small(2, 0);
  VESK_FIELD(r[1], 0) = r[0];
  VESK_FIELD(r[1], 1) = VESK_INT(6);
  vesk_intnat minors = Vesk_state->stat_minor_collections;
  stats before = quick_stats();
  base[VERBOSE] = 0x11;
  write_control(base);
  ::testing::internal::CaptureStderr();
  c.collect(VESK_UNIT);
  std::string messages = ::testing::internal::GetCapturedStderr();
  base[VERBOSE] = 0;
  write_control(base);
  stats after = quick_stats();
  // Messages of the collector's own cycles come too; ours come first.
  EXPECT_EQ(messages.substr(0, strlen(c.message)), c.message);
  EXPECT_GT(Vesk_state->stat_minor_collections, minors) << "the minor heap was emptied";
  EXPECT_FALSE(vesk::is_young(r[1]));
  EXPECT_EQ(after[MAJOR_COLLECTIONS] - before[MAJOR_COLLECTIONS], c.major_delta);
  EXPECT_EQ(after[FORCED_MAJOR_COLLECTIONS] - before[FORCED_MAJOR_COLLECTIONS], c.forced_delta);
  EXPECT_EQ(after[COMPACTIONS] > before[COMPACTIONS], c.compacts);
  EXPECT_EQ(VESK_FIELD(r[1], 0), r[0]);
  EXPECT_EQ(VESK_FIELD(r[0], 9), VESK_INT(5));
  EXPECT_EQ(VESK_FIELD(r[1], 1), VESK_INT(6));
}

INSTANTIATE_TEST_SUITE_P(GcCtrl, ExplicitCollection, ::testing::ValuesIn(collection_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(GcCtrlTest, OverheadCheckCompactsFromTheMaxOverheadOn)
{
  // The free share of a mostly empty heap is far above 100%.
  base[VERBOSE] = 0x200;
  base[MAX_OVERHEAD] = 999999;  // above any estimate but the limit
  write_control(base);
  vesk_intnat compactions = Vesk_state->stat_compactions;
  ::testing::internal::CaptureStderr();
  vesk_gc_major(VESK_UNIT);
  std::string quiet = ::testing::internal::GetCapturedStderr();
  double free_wsz = double(vesk_fl_cur_wsz);
  auto estimate = vesk_intnat(100.0 * free_wsz / (double(Vesk_state->stat_heap_wsz) - free_wsz));
  EXPECT_NE(quiet.find("Estimated overhead (lower bound) = " + std::to_string(estimate) + "%\n"), std::string::npos)
      << quiet;
  EXPECT_EQ(quiet.find("Automatic compaction triggered.\n"), std::string::npos) << quiet;
  EXPECT_EQ(Vesk_state->stat_compactions, compactions);

  base[MAX_OVERHEAD] = 0;
  write_control(base);
  ::testing::internal::CaptureStderr();
  vesk_gc_major(VESK_UNIT);
  std::string compacting = ::testing::internal::GetCapturedStderr();
  size_t at = compacting.find("Estimated overhead (lower bound) = ");
  ASSERT_NE(at, std::string::npos) << compacting;
  EXPECT_NE(compacting.find("Automatic compaction triggered.\n", at), std::string::npos) << compacting;
  EXPECT_GT(Vesk_state->stat_compactions, compactions);
}

TEST_F(GcCtrlTest, MajorSliceOfAnIdleCollectorStartsACycleAfterAMinorCollection)
{
  ASSERT_EQ(vesk_gc_phase, vesk_uintnat(PHASE_IDLE));
  r[0] = vesk_alloc_small(1, 0);
  VESK_FIELD(r[0], 0) = VESK_INT(3);
  vesk_intnat minors = Vesk_state->stat_minor_collections;
  vesk_gc_major_slice(VESK_INT(0));
  EXPECT_NE(vesk_gc_phase, vesk_uintnat(PHASE_IDLE));
  EXPECT_EQ(Vesk_state->stat_minor_collections, minors + 1);
  EXPECT_FALSE(vesk::is_young(r[0]));
  // Once a cycle runs, slices go to the collector directly.
  vesk_intnat majors = Vesk_state->stat_major_collections;
  for (int i = 0; i < 100000 && Vesk_state->stat_major_collections == majors; i++)
    vesk_gc_major_slice(VESK_INT(100000));
  EXPECT_EQ(Vesk_state->stat_major_collections, majors + 1);
}

TEST_F(GcCtrlTest, BucketsAreCountedFromTheCurrentOne)
{
  int saved_window = vesk_major_window, saved_index = vesk_major_ring_index;
  double saved_credit = vesk_major_work_credit;
  std::array<double, VESK_MAJOR_WINDOW_MAX> saved_ring;
  std::copy(std::begin(vesk_major_ring), std::end(vesk_major_ring), saved_ring.begin());

  vesk_major_window = 5;
  vesk_major_ring_index = 3;
  for (int i = 0; i < 5; i++) vesk_major_ring[i] = 0.1 * (i + 1) + 0.0000004;
  vesk_major_work_credit = 0.2500009;
  const std::pair<int, vesk_intnat> cases[] = {{0, 400000}, {1, 500000}, {2, 100000}, {4, 300000}, {5, 0}, {40, 0}};
  for (auto [n, bucket] : cases) EXPECT_EQ(VESK_INTVAL(vesk_get_major_bucket(VESK_INT(n))), bucket) << n;
  EXPECT_EQ(VESK_INTVAL(vesk_get_major_credit(VESK_UNIT)), 250000);

  vesk_major_window = saved_window;
  vesk_major_ring_index = saved_index;
  vesk_major_work_credit = saved_credit;
  std::copy(saved_ring.begin(), saved_ring.end(), std::begin(vesk_major_ring));
}

}  // namespace
