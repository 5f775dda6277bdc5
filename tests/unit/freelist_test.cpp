// The free-list policies over a heap of our own: a word array carved into
// blocks by headers, swept the way the collector sweeps a chunk.
//
// The policy state is process-wide and other suites keep a live heap in it,
// so every case runs in a child process that first empties all three
// policies.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "gc/freelist.h"
#include "gc/major_gc.h"
#include "vesk/custom.h"

namespace {

constexpr mlsize_t kMaxWhsize = mlsize_t(MAX_WOSIZE) + 1;  // 2^22 words

struct Block {
  mlsize_t wosize;
  header_t colour;
  tag_t tag;
};
// Marked: the sweeper keeps it.
Block live(mlsize_t wosize) { return {wosize, BLACK, 0}; }
Block dead(mlsize_t wosize, tag_t tag = 0) { return {wosize, WHITE, tag}; }

header_t *header_of(value b) { return reinterpret_cast<header_t *>(b) - 1; }
mlsize_t wosize_of(value b) { return VESK_WOSIZE_VAL(b); }
header_t colour_of(value b) { return VESK_COLOR_HD(VESK_HD_VAL(b)); }
void recolour(value b, header_t colour)
{
  VESK_HD_VAL(b) = VESK_MAKE_HEADER(wosize_of(b), VESK_TAG_VAL(b), colour);
}

// One chunk: blocks that tile a word array exactly.
class Heap {
 public:
  explicit Heap(const std::vector<Block> &blocks)
  {
    size_t total = 0;
    for (const Block &b : blocks) total += b.wosize + 1;
    words_.assign(total, 0);
    size_t at = 0;
    for (const Block &b : blocks) {
      starts_.push_back(at);
      words_[at] = VESK_MAKE_HEADER(b.wosize, b.tag, b.colour);
      at += b.wosize + 1;
    }
  }
  // Raw words, to be cut into blocks by the policy.
  explicit Heap(size_t words) : words_(words, 0) {}

  // Block i of the layout the heap was built with.
  value block(size_t i) { return reinterpret_cast<value>(&words_[starts_[i] + 1]); }
  size_t start(size_t i) const { return starts_[i]; }
  size_t offset(const header_t *hp) const { return size_t(hp - words_.data()); }
  size_t offset(value b) const { return offset(header_of(b)); }
  header_t *header_at(size_t offset) { return &words_[offset]; }
  value *words() { return reinterpret_cast<value *>(words_.data()); }
  size_t size() const { return words_.size(); }
  char *begin() { return reinterpret_cast<char *>(words_.data()); }
  char *end() { return reinterpret_cast<char *>(words_.data() + words_.size()); }

  // (header offset, header) of every block in address order.
  std::vector<std::pair<size_t, header_t>> walk() const
  {
    std::vector<std::pair<size_t, header_t>> blocks;
    for (size_t at = 0; at < words_.size(); at += VESK_WOSIZE_HD(words_[at]) + 1) {
      blocks.emplace_back(at, words_[at]);
    }
    return blocks;
  }

 private:
  std::vector<header_t> words_;
  std::vector<size_t> starts_;
};

// What the sweeper does in one chunk: dead blocks go to the policy, free
// ones become the merge cursor, marked ones are whitened for the next cycle.
void begin_sweep(Heap &heap)
{
  vesk_gc_sweep_hp = heap.begin();
  vesk_fl_p_init_merge();
  vesk_gc_phase = PHASE_SWEEP;
  vesk_fl_wsz_at_phase_change = vesk_fl_cur_wsz;
}

// Sweeps one block; false once the chunk is done.
bool sweep_one(Heap &heap)
{
  if (uintptr_t(vesk_gc_sweep_hp) >= uintptr_t(heap.end())) {
    vesk_gc_phase = PHASE_IDLE;
    return false;
  }
  header_t *hp = reinterpret_cast<header_t *>(vesk_gc_sweep_hp);
  value b = reinterpret_cast<value>(hp + 1);
  vesk_gc_sweep_hp = reinterpret_cast<char *>(hp + wosize_of(b) + 1);
  switch (colour_of(b)) {
    case WHITE: vesk_gc_sweep_hp = vesk_fl_p_merge_block(b, heap.end()); break;
    case BLUE: vesk_fl_merge = b; break;
    default: recolour(b, WHITE); break;
  }
  EXPECT_LE(uintptr_t(vesk_gc_sweep_hp), uintptr_t(heap.end())) << "the sweep went past the chunk";
  return true;
}

void sweep(Heap &heap)
{
  begin_sweep(heap);
  while (sweep_one(heap)) {
  }
}

// Allocation as the mutator does it: the policy finds room, the caller
// writes the header, BLACK when the sweeper has yet to pass it.
header_t *allocate(mlsize_t wosize)
{
  header_t *hp = vesk_fl_p_allocate(wosize);
  if (hp == nullptr) return nullptr;
  bool ahead = vesk_gc_phase == PHASE_SWEEP && uintptr_t(hp) >= uintptr_t(vesk_gc_sweep_hp);
  *hp = VESK_MAKE_HEADER(wosize, 0, ahead ? BLACK : WHITE);
  return hp;
}

std::vector<value> held_blocks()
{
  std::vector<value> blocks;
  vesk_fl_check([](value b, void *data) { static_cast<std::vector<value> *>(data)->push_back(b); }, &blocks);
  return blocks;
}

// (header offset, wosize) of the blocks held, by address.
using Layout = std::vector<std::pair<size_t, mlsize_t>>;
Layout held_layout(const Heap &heap)
{
  Layout layout;
  for (value b : held_blocks()) layout.emplace_back(heap.offset(b), wosize_of(b));
  std::sort(layout.begin(), layout.end());
  return layout;
}

// Every policy emptied, then the one under test selected.
void start_empty(vesk_intnat policy)
{
  vesk_gc_phase = PHASE_IDLE;
  vesk_gc_sweep_hp = nullptr;
  vesk_set_allocation_policy(VESK_POLICY_NEXT_FIT);
  vesk_fl_reset_and_switch_policy(VESK_POLICY_FIRST_FIT);
  vesk_fl_reset_and_switch_policy(VESK_POLICY_BEST_FIT);
  vesk_fl_reset_and_switch_policy(policy);
}

// Failures inside the child are reported by the child itself; the parent
// fails the case when the child fails or dies.
template <class Body>
void run_isolated(vesk_intnat policy, Body body)
{
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Only the child's own results count: earlier cases of the same test
    // may have failed in the parent.
    const testing::TestResult *result = testing::UnitTest::GetInstance()->current_test_info()->result();
    int first_part = result->total_part_count();
    start_empty(policy);
    body();
    bool failed = false;
    for (int i = first_part; i < result->total_part_count(); i++) failed |= result->GetTestPartResult(i).failed();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(failed ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "killed by signal " : "exit status ")
      << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
}

const char *policy_name(vesk_intnat policy)
{
  return policy == VESK_POLICY_NEXT_FIT ? "next-fit" : policy == VESK_POLICY_FIRST_FIT ? "first-fit" : "best-fit";
}

constexpr vesk_intnat kAllPolicies[] = {VESK_POLICY_NEXT_FIT, VESK_POLICY_FIRST_FIT, VESK_POLICY_BEST_FIT};

// ---------------------------------------------------------------------------
// Selecting and switching policies

TEST(FreeList, SetAllocationPolicySelectsByNumber)
{
  // Free blocks of 30 and 20 words, in that address order, and a request of
  // 10: the address-ordered policies cut the first, best-fit the smaller.
  struct Case {
    vesk_intnat requested;
    vesk_uintnat selected;
    size_t header_offset;
  };
  const Case cases[] = {{0, 0, 20}, {1, 1, 20}, {2, 2, 43}, {7, 2, 43}, {-5, 2, 43}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.requested);
    run_isolated(VESK_POLICY_NEXT_FIT, [&] {
      vesk_set_allocation_policy(c.requested);
      EXPECT_EQ(vesk_allocation_policy, c.selected);
      Heap heap({dead(30), live(1), dead(20), live(1)});
      sweep(heap);
      header_t *hp = allocate(10);
      ASSERT_NE(hp, nullptr);
      EXPECT_EQ(heap.offset(hp), c.header_offset) << "cut from the end of the block";
    });
  }
}

TEST(FreeList, ResetAndSwitchPolicyLeavesTheNewPolicyEmpty)
{
  for (vesk_intnat target : {vesk_intnat(VESK_POLICY_FIRST_FIT), vesk_intnat(-1)}) {
    SCOPED_TRACE(target);
    run_isolated(VESK_POLICY_BEST_FIT, [&] {
      // A free large block, and a 7-word block split into a remnant.
      Heap heap({dead(40), live(1), dead(7), live(1)});
      sweep(heap);
      ASSERT_NE(allocate(5), nullptr);
      value remnant = heap.block(2);
      ASSERT_EQ(colour_of(remnant), WHITE);

      vesk_fl_reset_and_switch_policy(target);
      EXPECT_EQ(vesk_allocation_policy, target == -1 ? 2u : vesk_uintnat(target));
      EXPECT_EQ(vesk_fl_cur_wsz, 0u);
      EXPECT_EQ(vesk_fl_check(nullptr, nullptr), 0u);
      EXPECT_EQ(vesk_fl_p_allocate(1), nullptr);
      EXPECT_EQ(colour_of(remnant), BLUE) << "the rebuild must see the remnant as free";

      // Refilled the way compaction refills it.
      vesk_fl_p_init_merge();
      vesk_fl_p_make_free_blocks(heap.words(), 41, 1, WHITE);
      EXPECT_EQ(held_layout(heap), (Layout{{0, 40}}));
      EXPECT_EQ(vesk_fl_cur_wsz, 41u);
    });
  }
}

// ---------------------------------------------------------------------------
// Next-fit

TEST(NextFit, SearchesOnFromTheLastAllocationAndWrapsAround)
{
  run_isolated(VESK_POLICY_NEXT_FIT, [] {
    // Free blocks A, B, C of 10 words at offsets 0, 13 and 26.
    Heap heap({dead(10), live(1), dead(10), live(1), dead(10), live(1)});
    sweep(heap);
    ASSERT_EQ(vesk_fl_cur_wsz, 33u);
    struct Step {
      mlsize_t request;
      long header_offset;  // -1: nothing fits
      mlsize_t cur_wsz;
    };
    const Step steps[] = {
        {3, 7, 29},   // A, cut from its end
        {3, 3, 25},   // A again: the search starts at the block allocated from
        {3, 20, 21},  // A has 2 words left: B
        {1, 18, 19},  // B, although A would fit: next-fit, not first-fit
        {5, 31, 13},  // C
        {5, -1, 13},  // wraps around and stops after the cursor (B)
        {3, 27, 8},   // C taken whole: 4 words, the spare one left as a fragment
        {4, 13, 3},   // wraps around to B, the cursor itself, taken whole
        {1, 1, 0},    // wraps around to A, the cursor
        {1, -1, 0},
    };
    for (const Step &step : steps) {
      SCOPED_TRACE(step.request);
      header_t *hp = allocate(step.request);
      EXPECT_EQ(hp == nullptr ? -1 : long(heap.offset(hp)), step.header_offset);
      EXPECT_EQ(vesk_fl_cur_wsz, step.cur_wsz);
      EXPECT_EQ(vesk_fl_check(nullptr, nullptr), step.cur_wsz);
    }
    EXPECT_EQ(*heap.header_at(26), VESK_MAKE_HEADER(0, 0, WHITE)) << "fragment left by C";
    EXPECT_EQ(*heap.header_at(0), VESK_MAKE_HEADER(0, 0, WHITE)) << "fragment left by A";
  });
}

TEST(NextFit, CursorFollowsABlockAbsorbedByMerging)
{
  run_isolated(VESK_POLICY_NEXT_FIT, [] {
    // Free A (0), C (17) and D (30); a request for 15 comes from D, so the
    // cursor is C. Then B (13) dies and absorbs C: the cursor moves back to A.
    Heap heap({dead(10), live(1), live(3), dead(10), live(1), dead(20), live(1)});
    sweep(heap);
    header_t *from_d = allocate(15);
    ASSERT_EQ(heap.offset(from_d), 30u + 20 - 15);
    recolour(heap.block(1), BLACK);
    recolour(heap.block(4), BLACK);
    recolour(heap.block(6), BLACK);
    *from_d = VESK_MAKE_HEADER(15, 0, BLACK);
    sweep(heap);
    EXPECT_EQ(held_layout(heap), (Layout{{0, 10}, {13, 14}, {30, 4}}));
    // The search resumes after A: B, not what is left of D.
    EXPECT_EQ(heap.offset(allocate(4)), 13u + 14 - 4);
  });
}

// ---------------------------------------------------------------------------
// First-fit

TEST(FirstFit, TakesTheFirstBlockLargeEnough)
{
  run_isolated(VESK_POLICY_FIRST_FIT, [] {
    // Free blocks of 5, 30, 10, 50 and 20 words at offsets 0, 8, 41, 54, 107.
    Heap heap({dead(5), live(1), dead(30), live(1), dead(10), live(1), dead(50), live(1), dead(20), live(1)});
    sweep(heap);
    ASSERT_EQ(vesk_fl_cur_wsz, 120u);
    struct Step {
      mlsize_t request;
      long header_offset;
      mlsize_t cur_wsz;
    };
    const Step steps[] = {
        {15, 23, 104},  // the 30, not the better-fitting 20
        {12, 10, 91},   // the 30 again, down to one word
        {8, 43, 82},    // the 10
        {4, 1, 76},     // the 5, taken whole: a record leaves the list
        {30, 74, 45},   // the 50
        {20, 107, 24},  // the 50 has 19 words left: the 20, taken whole
        {19, 54, 4},    // what is left of the 50, taken whole
        {1, 8, 2},
        {1, 41, 0},
        {1, -1, 0},
    };
    for (const Step &step : steps) {
      SCOPED_TRACE(step.request);
      header_t *hp = allocate(step.request);
      EXPECT_EQ(hp == nullptr ? -1 : long(heap.offset(hp)), step.header_offset);
      EXPECT_EQ(vesk_fl_cur_wsz, step.cur_wsz);
      EXPECT_EQ(vesk_fl_check(nullptr, nullptr), step.cur_wsz);
    }
  });
}

// ---------------------------------------------------------------------------
// Best-fit

TEST(BestFit, SmallRequestSplitsTheNextLargerList)
{
  struct Case {
    mlsize_t list;
    mlsize_t request;
  };
  // 7 for 5 leaves a 1-word remnant in list 1; 4 for 3 leaves a fragment.
  for (const Case &c : {Case{7, 5}, Case{4, 3}, Case{16, 1}}) {
    SCOPED_TRACE(c.list);
    run_isolated(VESK_POLICY_BEST_FIT, [&] {
      Heap heap({live(1), dead(c.list), live(1)});
      sweep(heap);
      value b = heap.block(1);
      ASSERT_EQ(held_layout(heap), (Layout{{2, c.list}}));

      header_t *hp = allocate(c.request);
      ASSERT_NE(hp, nullptr);
      mlsize_t rest = c.list - c.request - 1;
      EXPECT_EQ(heap.offset(hp), 2 + c.list - c.request) << "the request is cut from the end";
      EXPECT_EQ(VESK_HD_VAL(b), VESK_MAKE_HEADER(rest, TAG_ABSTRACT, WHITE));
      EXPECT_EQ(held_layout(heap), rest == 0 ? Layout{} : (Layout{{2, rest}}));
      EXPECT_EQ(vesk_fl_cur_wsz, rest == 0 ? 0 : rest + 1);
      if (rest == 0) return;

      // The remnant serves the next request of its size.
      EXPECT_EQ(vesk_fl_p_allocate(rest), header_of(b));
      EXPECT_EQ(vesk_fl_cur_wsz, 0u);
    });
  }
}

TEST(BestFit, RemnantsBecomeDeadBlocksAtTheNextSweep)
{
  run_isolated(VESK_POLICY_BEST_FIT, [] {
    Heap heap({live(1), dead(7), live(1)});
    sweep(heap);
    header_t *hp = allocate(5);
    ASSERT_NE(hp, nullptr);
    ASSERT_EQ(vesk_fl_cur_wsz, 2u);

    // The allocated block survives; the remnant is freed again, now BLUE.
    *hp = VESK_MAKE_HEADER(5, 0, BLACK);
    recolour(heap.block(0), BLACK);
    recolour(heap.block(2), BLACK);
    begin_sweep(heap);
    EXPECT_EQ(vesk_fl_cur_wsz, 0u) << "init_merge drops the remnants";
    while (sweep_one(heap)) {
    }
    EXPECT_EQ(held_layout(heap), (Layout{{2, 1}}));
    EXPECT_EQ(colour_of(heap.block(1)), BLUE);
    EXPECT_EQ(vesk_fl_cur_wsz, 2u);
  });
}

TEST(BestFit, RemnantAheadOfTheSweeperIsLeftForIt)
{
  // The 7-word block is at offset 2; the sweep has passed zero or two
  // blocks when the request for 5 words splits it.
  struct Case {
    int blocks_swept;
    mlsize_t cur_wsz_after_split;
  };
  for (const Case &c : {Case{0, 0}, Case{2, 2}}) {
    SCOPED_TRACE(c.blocks_swept);
    run_isolated(VESK_POLICY_BEST_FIT, [&] {
      Heap heap({live(1), dead(7), live(1)});
      sweep(heap);
      recolour(heap.block(0), BLACK);
      recolour(heap.block(2), BLACK);
      begin_sweep(heap);
      for (int i = 0; i < c.blocks_swept; i++) sweep_one(heap);

      header_t *hp = allocate(5);
      ASSERT_EQ(heap.offset(hp), 4u);
      EXPECT_EQ(vesk_fl_cur_wsz, c.cur_wsz_after_split);
      EXPECT_EQ(held_layout(heap), c.blocks_swept == 0 ? Layout{} : (Layout{{2, 1}}));
      while (sweep_one(heap)) {
      }
      // Either way the remnant ends up held once, and the new block survives.
      EXPECT_EQ(held_layout(heap), (Layout{{2, 1}}));
      EXPECT_EQ(vesk_fl_cur_wsz, 2u);
      EXPECT_EQ(*hp, VESK_MAKE_HEADER(5, 0, WHITE));
    });
  }
}

TEST(BestFit, EqualSizesAreUsedInInsertionOrderNodeLast)
{
  run_isolated(VESK_POLICY_BEST_FIT, [] {
    // Three 40-word blocks freed in address order: the first is the node.
    Heap heap({dead(40), live(1), dead(40), live(1), dead(40), live(1)});
    sweep(heap);
    for (size_t i : {size_t(2), size_t(4), size_t(0)}) {
      SCOPED_TRACE(i);
      EXPECT_EQ(vesk_fl_p_allocate(40), header_of(heap.block(i)));
      EXPECT_EQ(vesk_fl_check(nullptr, nullptr), vesk_fl_cur_wsz);
    }
    EXPECT_EQ(vesk_fl_cur_wsz, 0u);
    EXPECT_EQ(vesk_fl_p_allocate(40), nullptr);
  });
}

TEST(BestFit, LargeRequestCutsTheBestNodeInPlaceOnlyAboveItsPredecessor)
{
  // The 100-word block comes last. A cut in place must leave it larger than
  // the next smaller node, or the tree loses its order (the check catches
  // that); otherwise the rest is filed again.
  struct Case {
    std::vector<mlsize_t> smaller_nodes;
    mlsize_t request;
  };
  // {48} and {49} sit on either side of the bound: 100 - 51 = 49 words stay.
  const Case cases[] = {{{}, 50}, {{30}, 50}, {{48}, 50}, {{49}, 50}, {{45}, 60}, {{20, 45, 30}, 60}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    run_isolated(VESK_POLICY_BEST_FIT, [&] {
      std::vector<Block> blocks;
      for (mlsize_t s : c.smaller_nodes) {
        blocks.push_back(dead(s));
        blocks.push_back(live(1));
      }
      blocks.push_back(dead(100));
      blocks.push_back(live(1));
      Heap heap(blocks);
      sweep(heap);
      value node = heap.block(blocks.size() - 2);
      mlsize_t before = vesk_fl_cur_wsz;

      header_t *hp = allocate(c.request);
      ASSERT_NE(hp, nullptr);
      EXPECT_EQ(hp, header_of(node) + (100 - c.request));
      mlsize_t rest = 100 - c.request - 1;
      EXPECT_EQ(wosize_of(node), rest);
      EXPECT_EQ(colour_of(node), BLUE);
      EXPECT_EQ(vesk_fl_check(nullptr, nullptr), before - (c.request + 1));
      // The rest is still found by size.
      EXPECT_EQ(vesk_fl_p_allocate(rest), header_of(node));
    });
  }
}

TEST(BestFit, TreeFollowsTheSplayRules)
{
  // Blocks freed in address order, then an exact request that removes a
  // node; the tree is seen in pre-order, ring members after their node.
  struct Case {
    std::vector<mlsize_t> freed;
    mlsize_t request;  // 0: none
    std::vector<mlsize_t> pre_order;
  };
  const Case cases[] = {
      // A left chain 100 > 90 > 80 > 70 > 60; a second 60 joins the ring of
      // the deepest node and the zig-zig splay brings it to the root.
      {{100, 90, 80, 70, 60, 60}, 0, {60, 60, 90, 70, 80, 100}},
      // Removing 90, which has two subtrees: its successor 100 replaces it.
      {{100, 90, 80, 70, 60, 60}, 90, {60, 60, 100, 70, 80}},
      // Removing the root 50: the least node of its larger subtree (a left
      // chain 100 > 90 > 80 > 70) is splayed up by rotations to replace it.
      {{50, 40, 100, 90, 80, 70}, 50, {70, 40, 90, 80, 100}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pre_order.size());
    run_isolated(VESK_POLICY_BEST_FIT, [&] {
      std::vector<Block> blocks;
      for (mlsize_t s : c.freed) {
        blocks.push_back(dead(s));
        blocks.push_back(live(1));
      }
      Heap heap(blocks);
      sweep(heap);
      if (c.request != 0) {
        ASSERT_NE(allocate(c.request), nullptr);
      }
      std::vector<mlsize_t> sizes;
      for (value b : held_blocks()) sizes.push_back(wosize_of(b));
      EXPECT_EQ(sizes, c.pre_order);
    });
  }
}

// ---------------------------------------------------------------------------
// Merging, all policies

int finalised_count = 0;
value last_finalised = 0;
void count_finalisation(value v)
{
  finalised_count++;
  last_finalised = v;
}
custom_operations counting_ops = {"freelist_test", count_finalisation, nullptr, nullptr,
                                  nullptr,         nullptr,            nullptr, nullptr};
custom_operations silent_ops = {"freelist_test_silent", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(FreeList, SweepMergesDeadAndFreeNeighbours)
{
  for (vesk_intnat policy : kAllPolicies) {
    SCOPED_TRACE(policy_name(policy));
    run_isolated(policy, [] {
      // Offsets: 0 live, 5 dead, 16 dead custom, 23 live, 27 dead one-word,
      // 28 live, 31 dead custom without a finaliser, 36 dead, 57 live.
      Heap heap({live(4), dead(10), dead(6, TAG_CUSTOM), live(3), dead(0), live(2), dead(4, TAG_CUSTOM), dead(20),
                 live(1)});
      VESK_FIELD(heap.block(2), 0) = reinterpret_cast<value>(&counting_ops);
      VESK_FIELD(heap.block(6), 0) = reinterpret_cast<value>(&silent_ops);
      sweep(heap);
      EXPECT_EQ(finalised_count, 1);
      EXPECT_EQ(last_finalised, heap.block(2));
      EXPECT_EQ(held_layout(heap), (Layout{{5, 17}, {31, 25}}));
      EXPECT_EQ(vesk_fl_cur_wsz, 18u + 26u) << "the one-word block is a fragment, held nowhere";
      EXPECT_EQ(*heap.header_at(27), VESK_MAKE_HEADER(0, 0, WHITE));
      EXPECT_EQ(*heap.header_at(0), VESK_MAKE_HEADER(4, 0, WHITE)) << "survivors are whitened";

      // The blocks between the two free runs die: one free block remains.
      recolour(heap.block(0), BLACK);
      recolour(heap.block(8), BLACK);
      sweep(heap);
      EXPECT_EQ(held_layout(heap), (Layout{{5, 51}}));
      EXPECT_EQ(vesk_fl_cur_wsz, 52u);
      EXPECT_EQ(finalised_count, 1) << "a free block is never finalised";
    });
  }
}

TEST(FreeList, MergingStopsAtTheLargestBlockSize)
{
  // Two neighbours a and b; "first free" frees a in an earlier sweep, so b
  // then merges into a free block before it, else b merges with the free
  // block after it; "together" frees both in one sweep. The free block
  // before may only grow strictly below MAX_WOSIZE, the dead block may reach it.
  struct Case {
    vesk_intnat policy;
    enum { FIRST_FREE, SECOND_FREE, TOGETHER } order;
    mlsize_t a, b;
    Layout held;  // offsets and sizes; b's header is at a + 1
  };
  constexpr mlsize_t M = MAX_WOSIZE;
  const Case cases[] = {
      {0, Case::FIRST_FREE, M - 1000, 998, {{0, M - 1}}},
      {1, Case::FIRST_FREE, M - 1000, 999, {{0, M - 1000}, {M - 999, 999}}},
      {0, Case::SECOND_FREE, M - 1000, 999, {{0, M}}},
      {1, Case::SECOND_FREE, M - 1000, 1000, {{0, M - 1000}, {M - 999, 1000}}},
      {0, Case::TOGETHER, M - 10, 20, {{0, M - 10}, {M - 9, 20}}},
      {1, Case::TOGETHER, M - 10, 20, {{0, M - 10}, {M - 9, 20}}},
      // Best-fit rewrites a run of more than 2^22 words as a largest block
      // and a rest: a fragment, a small block or nothing at all.
      {2, Case::TOGETHER, M - 10, 8, {{0, M - 1}}},
      {2, Case::TOGETHER, M - 10, 9, {{0, M}}},
      {2, Case::TOGETHER, M - 10, 10, {{0, M}, {kMaxWhsize, 0}}},
      {2, Case::TOGETHER, M - 10, 14, {{0, M}, {kMaxWhsize, 4}}},
      {2, Case::FIRST_FREE, M - 1000, 1000, {{0, M}, {kMaxWhsize, 0}}},
      {2, Case::SECOND_FREE, 30, M - 20, {{0, M}, {kMaxWhsize, 10}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << policy_name(c.policy) << " order " << c.order << " b " << c.b);
    run_isolated(c.policy, [&] {
      bool a_dies_first = c.order != Case::SECOND_FREE;
      bool b_dies_first = c.order != Case::FIRST_FREE;
      Heap heap({a_dies_first ? dead(c.a) : live(c.a), b_dies_first ? dead(c.b) : live(c.b), live(1)});
      sweep(heap);
      if (c.order != Case::TOGETHER) {
        recolour(heap.block(2), BLACK);
        sweep(heap);
      }
      Layout expected;
      for (auto [offset, wosize] : c.held) {
        if (wosize > 0) expected.emplace_back(offset, wosize);
      }
      EXPECT_EQ(held_layout(heap), expected);
      mlsize_t words = 0;
      for (auto [offset, wosize] : expected) words += wosize + 1;
      EXPECT_EQ(vesk_fl_cur_wsz, words);
      // A trailing zero-size entry names a fragment the run left behind.
      if (!c.held.empty() && c.held.back().second == 0) {
        EXPECT_EQ(*heap.header_at(c.held.back().first), VESK_MAKE_HEADER(0, 0, WHITE));
      }
    });
  }
}

TEST(FreeList, PendingFragmentJoinsTheDeadBlockAfterIt)
{
  for (vesk_intnat policy : kAllPolicies) {
    SCOPED_TRACE(policy_name(policy));
    run_isolated(policy, [] {
      // A one-word block first, away from any free block, then a dead
      // block right after it: one free block of 6 words at offset 2.
      Heap heap({live(1), dead(0), dead(5), live(1)});
      sweep(heap);
      EXPECT_EQ(held_layout(heap), (Layout{{2, 6}}));
      EXPECT_EQ(vesk_fl_cur_wsz, 7u);
    });
  }
}

// ---------------------------------------------------------------------------
// Fresh chunks and cut ranges

TEST(FreeList, AddBlocksFilesAFreshChunkInAddressOrder)
{
  // The fresh blocks (offsets 8 and 40) arrive while the sweep stands just
  // before the dead 7-word block at offset 53, after a free block at 0.
  struct Case {
    vesk_intnat policy;
    Layout held;
    mlsize_t cur_wsz;
  };
  const Case cases[] = {
      {0, {{0, 5}, {8, 31}, {40, 10}, {53, 7}, {63, 3}}, 6 + 32 + 11 + 8 + 4},
      {1, {{0, 5}, {8, 31}, {40, 10}, {53, 7}, {63, 3}}, 6 + 32 + 11 + 8 + 4},
      // Best-fit files the small fresh block as a remnant.
      {2, {{0, 5}, {8, 31}, {40, 10}, {53, 7}, {63, 3}}, 6 + 32 + 11 + 8 + 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(policy_name(c.policy));
    run_isolated(c.policy, [&] {
      Heap heap({dead(5), live(1), live(31), live(10), live(1), dead(7), live(1), dead(3), live(1)});
      begin_sweep(heap);
      for (int i = 0; i < 5; i++) sweep_one(heap);
      ASSERT_EQ(heap.offset(reinterpret_cast<header_t *>(vesk_gc_sweep_hp)), 53u);

      value first = heap.block(2), last = heap.block(3);
      recolour(first, BLUE);
      recolour(last, BLUE);
      VESK_FIELD(first, 0) = last;
      VESK_FIELD(first, 1) = last;
      VESK_FIELD(last, 0) = 0;
      vesk_fl_p_add_blocks(first);
      while (sweep_one(heap)) {
      }
      EXPECT_EQ(held_layout(heap), c.held);
      EXPECT_EQ(vesk_fl_cur_wsz, c.cur_wsz);
      if (c.policy == VESK_POLICY_BEST_FIT) {
        EXPECT_EQ(VESK_HD_VAL(last), VESK_MAKE_HEADER(10, TAG_ABSTRACT, WHITE));
      } else {
        // The list stayed in address order (the check would stop otherwise)
        // and first-fit's search sees the new blocks.
        EXPECT_EQ(vesk_fl_p_allocate(20), heap.header_at(8) + 11);
      }
    });
  }
}

TEST(FreeList, MakeFreeBlocksCutsRangesIntoBlocksOfAtMost2To22Words)
{
  struct Case {
    mlsize_t words;
    std::vector<mlsize_t> pieces;
  };
  const Case cases[] = {
      {7, {6}},
      {kMaxWhsize, {MAX_WOSIZE}},
      {kMaxWhsize + 1, {MAX_WOSIZE, 0}},
      {kMaxWhsize + 10, {MAX_WOSIZE, 9}},
      {kMaxWhsize + 30, {MAX_WOSIZE, 29}},
  };
  for (const Case &c : cases) {
    for (vesk_intnat policy : kAllPolicies) {
      SCOPED_TRACE(::testing::Message() << policy_name(policy) << " " << c.words << " words");
      run_isolated(policy, [&] {
        Heap heap(size_t(c.words));
        // Without merging: coloured as asked, held nowhere.
        vesk_fl_p_make_free_blocks(heap.words(), c.words, 0, BLACK);
        EXPECT_EQ(vesk_fl_cur_wsz, 0u);
        auto blocks = heap.walk();
        ASSERT_EQ(blocks.size(), c.pieces.size());
        for (size_t i = 0; i < blocks.size(); i++) {
          EXPECT_EQ(blocks[i].second, VESK_MAKE_HEADER(c.pieces[i], 0, BLACK));
        }

        // Merged: every piece is free memory, held once, whatever its form.
        vesk_fl_p_init_merge();
        vesk_fl_p_make_free_blocks(heap.words(), c.words, 1, WHITE);
        Layout expected;
        mlsize_t words = 0;
        size_t at = 0;
        for (mlsize_t piece : c.pieces) {
          if (piece > 0) {
            expected.emplace_back(at, piece);
            words += piece + 1;
          }
          at += piece + 1;
        }
        EXPECT_EQ(held_layout(heap), expected);
        EXPECT_EQ(vesk_fl_cur_wsz, words);
        for (auto [offset, wosize] : expected) {
          header_t hd = *heap.header_at(offset);
          bool remnant = policy == VESK_POLICY_BEST_FIT && wosize <= 16;
          EXPECT_EQ(VESK_COLOR_HD(hd), remnant ? WHITE : BLUE) << offset;
        }
      });
    }
  }
}

// ---------------------------------------------------------------------------
// The check names what is broken

TEST(FreeList, CheckStopsOnABrokenStructure)
{
  struct Case {
    vesk_intnat policy;
    void (*corrupt)(Heap &heap);
    const char *message;
  };
  const Case cases[] = {
      {0, [](Heap &heap) { recolour(heap.block(2), WHITE); }, "next-fit.*not BLUE"},
      {1, [](Heap &heap) { VESK_FIELD(heap.block(2), 0) = heap.block(0); }, "first-fit.*address order"},
      {2, [](Heap &heap) { recolour(heap.block(0), BLACK); }, "best-fit.*neither free nor a remnant"},
      {2, [](Heap &heap) { recolour(heap.block(2), WHITE); }, "best-fit.*large free block is not BLUE"},
      {2, [](Heap &) { vesk_fl_cur_wsz += 1; }, "best-fit.*fewer words than counted"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_DEATH(
        {
          start_empty(c.policy);
          Heap heap({dead(5), live(1), dead(30), live(1), dead(40), live(1)});
          sweep(heap);
          vesk_fl_check(nullptr, nullptr);
          c.corrupt(heap);
          vesk_fl_check(nullptr, nullptr);
        },
        c.message);
  }
}

// ---------------------------------------------------------------------------
// Random allocation and sweeping against a checker that walks the heap

class RandomRun {
 public:
  RandomRun(vesk_intnat policy, Heap &heap, unsigned seed, mlsize_t max_request)
      : policy_(policy), heap_(heap), rng_(seed), max_request_(max_request)
  {
  }

  void keep(value b) { live_[heap_.offset(b)] = wosize_of(b); }

  // Idle allocations and deaths, then a cycle whose sweep is interleaved
  // with allocations on both sides of the sweep pointer.
  void cycle(int idle_steps, unsigned allocations_per_sweep_step_in_16)
  {
    for (int i = 0; i < idle_steps && !::testing::Test::HasFailure(); i++) {
      if (!live_.empty() && rng_() % 3 == 0) kill_one();
      else allocate_one();
    }
    for (auto [offset, wosize] : live_) *heap_.header_at(offset) = VESK_MAKE_HEADER(wosize, 0, BLACK);
    begin_sweep(heap_);
    while (sweep_one(heap_) && !::testing::Test::HasFailure()) {
      if (rng_() % 16 < allocations_per_sweep_step_in_16) allocate_one();
    }
    check(true);
  }

 private:
  mlsize_t random_request()
  {
    switch (rng_() % 8) {
      case 0: case 1: case 2: case 3: case 4: return 1 + rng_() % 16;
      case 5: case 6: return 17 + rng_() % 100;
      default: return 1 + rng_() % max_request_;
    }
  }

  void kill_one()
  {
    auto victim = std::next(live_.begin(), long(rng_() % live_.size()));
    live_.erase(victim);
  }

  void allocate_one() { allocate_checked(random_request()); }

 public:
  // Allocates, checking the block chosen against the policy's rule.
  void allocate_checked(mlsize_t request)
  {
    std::vector<std::pair<size_t, mlsize_t>> before;  // in the policy's order
    for (value b : held_blocks()) before.emplace_back(heap_.offset(b), wosize_of(b));
    header_t *hp = allocate(request);
    SCOPED_TRACE(::testing::Message() << "request " << request);
    if (hp == nullptr) {
      for (auto [offset, wosize] : before) EXPECT_LT(wosize, request) << "a block at " << offset << " fits";
      return;
    }
    size_t at = heap_.offset(hp);
    auto source = std::find_if(before.begin(), before.end(), [&](auto held) {
      return held.first <= at && at + request == held.first + held.second;
    });
    ASSERT_NE(source, before.end()) << "not cut from the end of a held block: " << at;
    if (policy_ == VESK_POLICY_FIRST_FIT) {
      auto first = std::find_if(before.begin(), before.end(), [&](auto held) { return held.second >= request; });
      EXPECT_EQ(source, first) << "not the first block large enough";
    }
    if (policy_ == VESK_POLICY_BEST_FIT) {
      mlsize_t best = MAX_WOSIZE + 1;
      for (auto [offset, wosize] : before) {
        if (wosize >= request) best = std::min(best, wosize);
      }
      EXPECT_EQ(source->second, best) << "not the smallest size that fits";
    }
    live_[at] = request;
    check(false);
  }

 private:
  // Free blocks, live blocks and the count agree with a walk of the heap.
  void check(bool swept)
  {
    auto blocks = heap_.walk();  // by offset
    ASSERT_EQ(blocks.back().first + VESK_WOSIZE_HD(blocks.back().second) + 1, heap_.size());
    auto is_block = [&](size_t offset) {
      auto found = std::lower_bound(blocks.begin(), blocks.end(), std::make_pair(offset, header_t(0)));
      return found != blocks.end() && found->first == offset;
    };

    std::vector<size_t> held;
    mlsize_t words = 0;
    for (value b : held_blocks()) {
      size_t offset = heap_.offset(b);
      ASSERT_TRUE(is_block(offset)) << "not a block of the heap: " << offset;
      bool remnant = policy_ == VESK_POLICY_BEST_FIT && colour_of(b) == WHITE && wosize_of(b) <= 16;
      EXPECT_TRUE(colour_of(b) == BLUE || remnant) << offset;
      EXPECT_EQ(live_.count(offset), 0u) << "a live block is held: " << offset;
      words += wosize_of(b) + 1;
      held.push_back(offset);
    }
    EXPECT_EQ(words, vesk_fl_cur_wsz);
    std::sort(held.begin(), held.end());
    auto twice = std::adjacent_find(held.begin(), held.end());
    ASSERT_EQ(twice, held.end()) << "held twice: " << *twice;

    auto next_live = live_.begin();
    auto next_held = held.begin();
    for (auto [offset, header] : blocks) {
      while (next_live != live_.end() && next_live->first < offset) {
        ADD_FAILURE() << "a live block was overwritten: " << next_live->first;
        ++next_live;
      }
      bool is_live = next_live != live_.end() && next_live->first == offset;
      bool is_held = next_held != held.end() && *next_held == offset;
      if (is_held) ++next_held;
      if (is_live) {
        EXPECT_EQ(VESK_WOSIZE_HD(header), next_live->second) << offset;
        EXPECT_NE(VESK_COLOR_HD(header), BLUE) << offset;
        ++next_live;
      }
      EXPECT_TRUE(is_held || VESK_COLOR_HD(header) != BLUE) << "a free block is lost: " << offset;
      // After a whole sweep every block is live, held, or a fragment.
      EXPECT_TRUE(!swept || is_live || is_held || VESK_WOSIZE_HD(header) == 0) << "dead block left over: " << offset;
    }
    EXPECT_EQ(next_live, live_.end()) << "a live block was overwritten";
  }

  vesk_intnat policy_;
  Heap &heap_;
  std::mt19937 rng_;
  mlsize_t max_request_;
  std::map<size_t, mlsize_t> live_;  // header offset -> size
};

TEST(FreeList, RandomAllocationAndSweepingStayConsistent)
{
  for (vesk_intnat policy : kAllPolicies) {
    for (unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(::testing::Message() << policy_name(policy) << " seed " << seed);
      run_isolated(policy, [&] {
        Heap heap(size_t(20000));
        vesk_fl_p_init_merge();
        vesk_fl_p_make_free_blocks(heap.words(), heap.size(), 1, WHITE);
        RandomRun run(policy, heap, seed, 1500);
        for (int cycle = 0; cycle < 40 && !::testing::Test::HasFailure(); cycle++) run.cycle(60, 4);
      });
    }
  }
}

// More records than the first-fit table holds: every allocation is checked
// against a plain scan of the list.
TEST(FirstFit, MatchesAPlainScanBeyondItsTable)
{
  run_isolated(VESK_POLICY_FIRST_FIT, [] {
    std::vector<Block> blocks;
    for (mlsize_t s = 1; s <= 1100; s++) {
      blocks.push_back(dead(s));
      blocks.push_back(live(1));
    }
    Heap heap(blocks);
    RandomRun run(VESK_POLICY_FIRST_FIT, heap, 7, 1200);
    for (size_t i = 1; i < blocks.size(); i += 2) run.keep(heap.block(i));
    sweep(heap);
    for (int cycle = 0; cycle < 4 && !::testing::Test::HasFailure(); cycle++) run.cycle(300, 1);
  });
}

TEST(FirstFit, RepairsAFullTable)
{
  run_isolated(VESK_POLICY_FIRST_FIT, [] {
    // Records of 4k + 4 words, k = 1 to 1100; in a few places three blocks
    // of 4k + 1 to 4k + 3 words follow the record. Taking such a record
    // whole turns them into three records: more than the table has room for.
    const std::set<mlsize_t> crowded = {5, 400, 900, 999};
    std::vector<Block> blocks;
    for (mlsize_t k = 1; k <= 1100; k++) {
      blocks.push_back(dead(4 * k + 4));
      blocks.push_back(live(1));
      if (crowded.count(k) == 0) continue;
      for (mlsize_t extra = 1; extra <= 3; extra++) {
        blocks.push_back(dead(4 * k + extra));
        blocks.push_back(live(1));
      }
    }
    Heap heap(blocks);
    RandomRun run(VESK_POLICY_FIRST_FIT, heap, 11, 1);
    for (size_t i = 1; i < blocks.size(); i += 2) run.keep(heap.block(i));
    sweep(heap);
    run.allocate_checked(8000);  // fills the table and finds nothing
    // 999 is entry 998: the new records overflow the table. The others
    // would push the table past its end.
    for (mlsize_t k : {999, 900, 5, 400}) {
      SCOPED_TRACE(k);
      run.allocate_checked(4 * k + 3);
      for (mlsize_t request : {4 * k + 2, 4 * k + 1, 4 * k + 5, 4 * k}) run.allocate_checked(request);
    }
  });
}

}  // namespace
