// Minor collection: promotion of every shape, the roots, the tables, the
// statistics and hooks, and bytecode programs that collect while they run.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gc/major_gc.h"
#include "gc/minor_gc.h"
#include "gc/roots.h"
#include "gc/verify.h"
#include "interp/signals.h"
#include "interp_harness.h"
#include "memory/alloc.h"
#include "runtime_fixture.h"
#include "vesk/address_class.h"
#include "vesk/custom.h"
#include "vesk/misc.h"
#include "vesk/roots.h"

using lorv_test::GlobalData;
using lorv_test::Program;

namespace {

// Runs minor collections over small hand-built heap shapes and checks what each root or field
// holds afterwards. Helpers place blocks in the young or the major heap, and the fixture roots the
// array r around each test. A test reads its values back from r, since a collection moves live
// young blocks and updates only the locations it knows about. Several tests also set shared
// runtime state by hand, such as the bytecode stack pointer, hooks and request flags, and reset it
// before they end. The last tests run bytecode programs that trigger collections through
// allocation or an external call.
bool is_young(value v) { return VESK_IS_BLOCK(v) && vesk::is_young(v); }
// An integer and the outside word both give false, so an assertion on this also proves that the
// value can be dereferenced in the checks that follow.
bool is_old(value v) { return VESK_IS_BLOCK(v) && VESK_IS_IN_HEAP(v) && !vesk::is_young(v); }

// fill is not a root here. If it is a young pointer, the minor heap must have room for the block,
// because a collection inside the allocation would move the target and leave fill with the old
// address.
value young(mlsize_t wosize, tag_t tag, value fill = VESK_UNIT)
{
  value v = vesk_alloc_small(wosize, tag);
  // Plain stores are enough for a block that was just allocated young. Nothing may allocate before
  // the loop ends, or the collector could meet fields that were never set.
  for (mlsize_t i = 0; i < wosize; i++) VESK_FIELD(v, i) = fill;
  return v;
}

// As in young, neither argument is rooted during the allocation, so a young head or tail relies on
// there being room for 3 more words.
value young_cell(value head, value tail)
{
  value v = vesk_alloc_small(2, 0);
  VESK_FIELD(v, 0) = head;
  VESK_FIELD(v, 1) = tail;
  return v;
}

// Goes straight to the major heap whatever the size, so even a block of one field is old from the
// start. Every field gets a valid value before a collection or the heap check can read it.
value old(mlsize_t wosize, tag_t tag = 0)
{
  value v = vesk_alloc_shr(wosize, tag);
  for (mlsize_t i = 0; i < wosize; i++) vesk_initialize(&VESK_FIELD(v, i), VESK_UNIT);
  return v;
}

// A word outside every heap area, standing for a code pointer.
value outside_word[2];
// The address of an aligned static word has its low bit clear, so it looks like a block pointer
// while it has no header and belongs to no heap. The collector must leave it unchanged.
value outside() { return value(&outside_word[0]); }

// A young closure group of two functions, laid out as MAKE_REC_CLOSURES
// does, with one environment variable: returns the first closure; the second
// is 3 words further.
value young_rec_closures(value env_var)
{
  // Fields 1 and 4 hold the distance in words from each closure to the environment at field 5: 5
  // from the first one, and 5 - 3 = 2 from the second.
  value c = vesk_alloc_small(6, TAG_CLOSURE);
  VESK_FIELD(c, 0) = outside();
  VESK_FIELD(c, 1) = VESK_INT(5);
  // An infix header stored as an ordinary word. Its size of 3 is the distance from the start of
  // the group to the second closure, which is how a pointer to that closure leads back to the
  // whole block.
  VESK_FIELD(c, 2) = value(VESK_MAKE_HEADER(3, TAG_INFIX, WHITE));
  VESK_FIELD(c, 3) = outside();
  VESK_FIELD(c, 4) = VESK_INT(2);
  VESK_FIELD(c, 5) = env_var;
  return c;
}

// Every test starts from an empty minor heap and holds its values in r,
// which is a local root frame.
class MinorGcTest : public ::testing::Test {
 protected:
  value r[6];
  local_root_frame frame;

  // The slots are filled before the frame is pushed, since from then on a collection reads all six
  // of them.
  void SetUp() override
  {
    lorv_test::start_runtime_memory();
    for (value &v : r) v = VESK_UNIT;
    vesk_push_local_roots_n(&frame, r, 6);
    vesk_minor_collection();
  }
  // The frame stays pushed until the heap has been verified, so whatever a test left in r is still
  // live and gets checked. The fault text is streamed only when the expectation fails, when it is
  // not null.
  void TearDown() override
  {
    vesk_minor_collection();
    const char *fault = vesk_verify_heap_report();
    EXPECT_EQ(fault, nullptr) << fault;
    vesk_pop_local_roots(&frame);
  }
};

TEST_F(MinorGcTest, CycleIsPromotedOnceAndEveryPointerReachesTheCopy)
{
  // a = (1, b), b = (2, a); both rooted, plus a one-field box of a.
  r[0] = young_cell(VESK_INT(1), VESK_UNIT);
  r[1] = young_cell(VESK_INT(2), r[0]);
  // The cycle can only be closed once b exists. Both blocks are young, so a plain store does, with
  // no entry in a reference table.
  VESK_FIELD(r[0], 1) = r[1];
  r[2] = young(1, 0, r[0]);
  // The counter runs on across tests, so only the difference over this one collection means
  // anything.
  double promoted_before = Vesk_state->stat_promoted_words;
  vesk_minor_collection();
  ASSERT_TRUE(is_old(r[0]) && is_old(r[1]) && is_old(r[2]));
  EXPECT_EQ(VESK_FIELD(r[0], 1), r[1]);
  EXPECT_EQ(VESK_FIELD(r[1], 1), r[0]);
  EXPECT_EQ(VESK_FIELD(r[2], 0), r[0]);
  EXPECT_EQ(VESK_FIELD(r[0], 0), VESK_INT(1));
  EXPECT_EQ(VESK_FIELD(r[1], 0), VESK_INT(2));
  // Sizes include the header: two cells of 2 + 1 words and a box of 1 + 1 make 8. Copying a a
  // second time, once through the box and once through b, would give 11.
  EXPECT_EQ(Vesk_state->stat_promoted_words - promoted_before, 3 + 3 + 2) << "each block copied once";
}

// The collector gets only a pointer into the middle of a block. It has to step back to the closure
// header, copy all six words, and hand out the new address plus the same offset.
TEST_F(MinorGcTest, InfixPointerKeepsItsOffsetInTheCopy)
{
  value env = young_cell(VESK_INT(7), VESK_UNIT);
  value c = young_rec_closures(env);
  r[0] = c + 3 * value(sizeof(value));  // only the second function is rooted
  r[1] = young(1, 0, r[0]);             // and a block holding it
  vesk_minor_collection();
  ASSERT_TRUE(is_old(r[0]));
  // Steps back the same 3 words in the copy. If only the tail had been copied, or the offset lost,
  // the tag and size read here would be wrong.
  value copy = r[0] - 3 * value(sizeof(value));
  EXPECT_EQ(VESK_TAG_VAL(copy), unsigned(TAG_CLOSURE));
  EXPECT_EQ(VESK_WOSIZE_VAL(copy), 6u);
  EXPECT_EQ(VESK_TAG_VAL(r[0]), unsigned(TAG_INFIX));
  EXPECT_EQ(VESK_FIELD(copy, 0), outside());
  EXPECT_EQ(VESK_FIELD(copy, 3), outside());
  EXPECT_EQ(VESK_FIELD(r[1], 0), r[0]) << "the second pointer reaches the same copy";
  value env_copy = VESK_FIELD(copy, 5);
  ASSERT_TRUE(is_old(env_copy));
  EXPECT_EQ(VESK_FIELD(env_copy, 0), VESK_INT(7));
}

// Forward blocks: which are bypassed and which are kept.
enum class Outcome { Int, CopyOfTarget, Target, KeptForward };
// The target is made by a function rather than stored as a value, because the table is static data
// and heap blocks can be allocated only once the fixture has started the memory system.
struct ForwardCase {
  const char *name;
  value (*make_target)();
  Outcome outcome;
};

// In the ForwardIsKept case the outer block stays, because its target is itself a forward block.
// That inner block points to an integer, so it is bypassed when the outer block's field is
// scanned, and the field ends up holding 9 directly.
const ForwardCase forward_cases[] = {
    {"IntegerIsBypassed", [] { return VESK_INT(42); }, Outcome::Int},
    {"YoungBlockIsBypassed", [] { return young_cell(VESK_INT(5), VESK_UNIT); }, Outcome::CopyOfTarget},
    {"OldBlockIsBypassed", [] { return old(2); }, Outcome::Target},
    {"DoubleIsKept", [] { return vesk_copy_double(2.5); }, Outcome::KeptForward},
    {"LazyIsKept", [] { return young(1, TAG_LAZY, VESK_INT(3)); }, Outcome::KeptForward},
    {"ForwardIsKept", [] { return young(1, TAG_FORWARD, VESK_INT(9)); }, Outcome::KeptForward},
    {"OutsideTheValueAreaIsKept", [] { return outside(); }, Outcome::KeptForward},
};

class ForwardBlocks : public MinorGcTest, public ::testing::WithParamInterface<ForwardCase> {};

TEST_P(ForwardBlocks, PromotionFollowsTheRules)
{
  r[1] = GetParam().make_target();
  r[0] = young(1, TAG_FORWARD, r[1]);
  // Compared later only for the integer and the old block, which do not move. For a young target
  // this address is stale after the collection.
  value target_before = r[1];
  r[1] = VESK_UNIT;  // the target is reachable only through the forward block
  // Gives the forward block a second referrer, so the test also shows that a bypass decided for
  // one pointer is repeated for the other.
  r[2] = young(1, 0, r[0]);
  vesk_minor_collection();
  value got = r[0];
  EXPECT_EQ(VESK_FIELD(r[2], 0), got) << "both pointers agree";
  switch (GetParam().outcome) {
    case Outcome::Int:
      EXPECT_EQ(got, target_before);
      break;
    case Outcome::Target:
      EXPECT_EQ(got, target_before);
      break;
    case Outcome::CopyOfTarget:
      ASSERT_TRUE(is_old(got));
      EXPECT_EQ(VESK_TAG_VAL(got), 0u);
      EXPECT_EQ(VESK_FIELD(got, 0), VESK_INT(5));
      break;
    case Outcome::KeptForward: {
      ASSERT_TRUE(is_old(got));
      ASSERT_EQ(VESK_TAG_VAL(got), unsigned(TAG_FORWARD));
      value inner = VESK_FIELD(got, 0);
      // The inner value may be an integer or the outside word, and neither has a header to read.
      // Only a block in the heap goes on to the tag checks.
      if (VESK_IS_BLOCK(inner) && VESK_IS_IN_HEAP(inner)) {
        EXPECT_FALSE(vesk::is_young(inner));
        if (VESK_TAG_VAL(inner) == TAG_DOUBLE) {
          EXPECT_EQ(vesk_double_val(inner), 2.5);
        }
        if (VESK_TAG_VAL(inner) == TAG_LAZY) {
          EXPECT_EQ(VESK_FIELD(inner, 0), VESK_INT(3));
        }
        if (VESK_TAG_VAL(inner) == TAG_FORWARD) ADD_FAILURE() << "a forward to an integer is bypassed";
      } else if (inner != outside()) {
        // With the outside word ruled out, the only other value that is not a heap block comes
        // from the inner forward block, whose integer 9 must have replaced it.
        EXPECT_EQ(inner, VESK_INT(9)) << "the inner forward block to an integer is bypassed";
      }
      break;
    }
  }
}

// The case names become part of the test names, so they must be unique and contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Shapes, ForwardBlocks, ::testing::ValuesIn(forward_cases),
                         [](const ::testing::TestParamInfo<ForwardCase> &info) { return info.param.name; });

TEST_F(MinorGcTest, LongChainsArePromotedWithoutRecursion)
{
  // A chain of 200000 one-field boxes, and a list of 200000 cells: native
  // recursion this deep would overflow the stack.
  constexpr int n = 200000;
  // The integer ends the chain: the counting loop below stops at the first value that is not a
  // block.
  r[0] = VESK_INT(-1);
  for (int i = 0; i < n; i++) r[0] = young(1, 0, r[0]);
  r[1] = VESK_UNIT;
  for (int i = 0; i < n; i++) r[1] = young_cell(VESK_INT(i), r[1]);
  vesk_minor_collection();
  int boxes = 0;
  for (value v = r[0]; VESK_IS_BLOCK(v); v = VESK_FIELD(v, 0), boxes++) ASSERT_TRUE(is_old(v));
  EXPECT_EQ(boxes, n);
  int cells = 0;
  for (value v = r[1]; VESK_IS_BLOCK(v); v = VESK_FIELD(v, 1), cells++) {
    ASSERT_TRUE(is_old(v));
    // Cells were added at the front with i rising, so the list runs downwards: cell 0 holds
    // 199999, cell 1 holds 199998, and the last one holds 0.
    ASSERT_EQ(VESK_FIELD(v, 0), VESK_INT(n - 1 - cells));
  }
  EXPECT_EQ(cells, n);
}

TEST_F(MinorGcTest, LargeBlocksKeepEveryFieldThroughTheToDoList)
{
  // A 256-field block whose fields are young blocks of every size class,
  // each pointing back to the big block, and raw blocks copied whole.
  r[0] = young(MAX_YOUNG_WOSIZE, 0);
  // The index modulo 4 picks the kind of field. For example, field 1 is a block of 1 % 7 + 1 = 2
  // words pointing back to r[0], field 2 is the string "2", and field 3 is a pair whose two fields
  // share that string.
  for (mlsize_t i = 0; i < MAX_YOUNG_WOSIZE; i++) {
    value f;
    if (i % 4 == 0) f = VESK_INT(vesk_intnat(i));
    else if (i % 4 == 1) f = young(i % 7 + 1, 3, r[0]);
    else if (i % 4 == 2) f = vesk_copy_string(std::to_string(i).c_str());
    else f = young(2, 0, VESK_FIELD(r[0], i - 1));
    // A plain store is right only while r[0] is still young. Should the loop ever allocate enough
    // to promote r[0], this would have to be vesk_modify.
    VESK_FIELD(r[0], i) = f;
  }
  vesk_minor_collection();
  ASSERT_TRUE(is_old(r[0]));
  for (mlsize_t i = 0; i < MAX_YOUNG_WOSIZE; i++) {
    value f = VESK_FIELD(r[0], i);
    if (i % 4 == 0) {
      EXPECT_EQ(f, VESK_INT(vesk_intnat(i)));
      continue;
    }
    ASSERT_TRUE(is_old(f)) << i;
    if (i % 4 == 1) {
      EXPECT_EQ(VESK_WOSIZE_VAL(f), i % 7 + 1);
      EXPECT_EQ(VESK_TAG_VAL(f), 3u);
      for (mlsize_t j = 0; j < i % 7 + 1; j++) EXPECT_EQ(VESK_FIELD(f, j), r[0]);
    } else if (i % 4 == 2) {
      EXPECT_STREQ(VESK_STRING_VAL(f), std::to_string(i).c_str());
    } else {
      // The string is reached from the big block and from this pair. Equal addresses show that the
      // second visit found the first copy instead of making another.
      EXPECT_EQ(VESK_FIELD(f, 0), VESK_FIELD(r[0], i - 1)) << "shared string reached once";
    }
  }
}

// A scan-roots hook root, a stack word, local roots, global roots and a
// major-heap field: every kind of root reaches the copy.
value hook_root = VESK_UNIT;
int begin_calls = 0, end_calls = 0, hook_calls = 0;
void visit_hook_root(scanning_action f)
{
  hook_calls++;
  // The collector gets the address as well as the value, so that it can write the new location
  // back into hook_root.
  f(hook_root, &hook_root);
}

TEST_F(MinorGcTest, EveryKindOfRootIsUpdated)
{
  lorv_test::start_interpreter();
  value plain = young_cell(VESK_INT(1), VESK_UNIT);
  // Roots are registered by address, and here that is a local variable. Both registrations must be
  // removed before the test returns, or later collections would read a dead stack frame.
  vesk_register_global_root(&plain);
  value generational = young_cell(VESK_INT(2), VESK_UNIT);
  vesk_register_generational_global_root(&generational);
  hook_root = young_cell(VESK_INT(3), VESK_UNIT);
  vesk_scan_roots_hook = visit_hook_root;
  value *sp = Vesk_state->extern_sp;
  *--sp = young_cell(VESK_INT(4), VESK_UNIT);
  // The bytecode stack grows downwards. The collector scans from the published pointer, so the
  // pushed cell counts as a root only after this store.
  Vesk_state->extern_sp = sp;
  r[0] = young_cell(VESK_INT(5), VESK_UNIT);
  r[1] = old(3);
  // The write goes through vesk_modify so that the old block's field is recorded. After a plain
  // store the minor collection would not know of the field, and it would keep the old address.
  vesk_modify(&VESK_FIELD(r[1], 2), young_cell(VESK_INT(6), VESK_UNIT));
  // Held only in a C++ local, which the collector cannot see, so this cell is garbage by design.
  value unrooted = young_cell(VESK_INT(7), VESK_UNIT);

  vesk_minor_collection();
  vesk_scan_roots_hook = nullptr;
  Vesk_state->extern_sp = sp + 1;
  // The table copies the values, so it has to be built after the collection. The word at sp[0] is
  // still intact although it was popped, as nothing has been pushed since.
  struct { const char *name; value v; int head; } roots[] = {
      {"plain global root", plain, 1},   {"generational root", generational, 2},
      {"scan-roots hook", hook_root, 3}, {"stack word", sp[0], 4},
      {"local root frame", r[0], 5},     {"ref_table field", VESK_FIELD(r[1], 2), 6},
  };
  for (auto &root : roots) {
    ASSERT_TRUE(is_old(root.v)) << root.name;
    EXPECT_EQ(VESK_FIELD(root.v, 0), VESK_INT(root.head)) << root.name;
  }
  // Looks at the abandoned cell in the emptied minor heap. This works only until the next young
  // allocation, which may overwrite the place.
  EXPECT_EQ(VESK_HD_VAL(unrooted), VESK_MAKE_HEADER(2, 0, WHITE)) << "an unreachable block is not promoted";
  vesk_remove_global_root(&plain);
  vesk_remove_generational_global_root(&generational);
  hook_root = VESK_UNIT;
}

// The stack scan tests the minor heap's range before the tag: an odd word
// whose value falls inside the minor heap is an integer and stays as it is,
// and a block met again after its promotion gets the same copy.
TEST_F(MinorGcTest, StackWordsOfEveryKindAreScanned)
{
  lorv_test::start_interpreter();
  value cell = young_cell(VESK_INT(8), VESK_UNIT);
  value closures = young_rec_closures(VESK_INT(9));
  value infix = closures + 3 * value(sizeof(value));
  // Setting the low bit turns the cell's address into a tagged integer. If the scan went by
  // address range alone, it would take this word for a block.
  value in_range_int = value(uintptr_t(cell) | 1);
  value old_block = old(2);
  value *sp = Vesk_state->extern_sp;
  // The array is not a root, so every allocation is done before it is filled, and nothing
  // allocates until its words are on the stack. The closure group is reachable only through the
  // infix pointer at index 2, and the cell appears at 0, 3 and 7.
  const value words[] = {cell, in_range_int, infix, cell, old_block, outside(), VESK_INT(-3), cell};
  const size_t n = sizeof(words) / sizeof(words[0]);
  sp -= n;
  for (size_t i = 0; i < n; i++) sp[i] = words[i];
  // Publishing the lowered pointer is what puts all eight words in reach of the scan.
  Vesk_state->extern_sp = sp;

  vesk_minor_collection();
  Vesk_state->extern_sp = sp + n;
  ASSERT_TRUE(is_old(sp[0]));
  EXPECT_EQ(VESK_FIELD(sp[0], 0), VESK_INT(8));
  EXPECT_EQ(sp[3], sp[0]) << "a block seen again reaches the same copy";
  EXPECT_EQ(sp[7], sp[0]);
  EXPECT_EQ(sp[1], in_range_int) << "an integer inside the minor heap's range is not a pointer";
  ASSERT_TRUE(is_old(sp[2]));
  EXPECT_EQ(VESK_TAG_VAL(sp[2]), unsigned(TAG_INFIX));
  EXPECT_EQ(VESK_TAG_VAL(sp[2] - 3 * value(sizeof(value))), unsigned(TAG_CLOSURE));
  EXPECT_EQ(sp[4], old_block);
  EXPECT_EQ(sp[5], outside());
  EXPECT_EQ(sp[6], VESK_INT(-3));
}

void count_begin() { begin_calls++; }
void count_end() { end_calls++; }

TEST_F(MinorGcTest, StatisticsAndHooksCountWhatWasCollected)
{
  vesk_minor_gc_begin_hook = count_begin;
  vesk_minor_gc_end_hook = count_end;
  begin_calls = end_calls = 0;
  struct Vesk_state *s = Vesk_state;
  double minor_before = s->stat_minor_words, promoted_before = s->stat_promoted_words;
  vesk_intnat collections_before = s->stat_minor_collections;
  // This clock measures allocation in units of whole minor heaps, so the 15 words below should
  // advance it by 15 divided by the heap size in words.
  double clock_before = vesk_gc_clock;

  for (int i = 0; i < 3; i++) young_cell(VESK_INT(i), VESK_UNIT);  // 9 words, garbage
  // The float takes a header and two data words, and the cell takes a header and two fields: 3 + 3
  // = 6. Only these survive, while all 15 words count as allocated.
  r[0] = young_cell(VESK_INT(1), vesk_copy_double(1.0));           // 6 words, promoted
  vesk_minor_collection();
  EXPECT_EQ(s->stat_minor_words - minor_before, 15);
  EXPECT_EQ(s->stat_promoted_words - promoted_before, 6);
  EXPECT_EQ(s->stat_minor_collections - collections_before, 1);
  EXPECT_DOUBLE_EQ(vesk_gc_clock - clock_before, 15.0 / double(s->minor_heap_wsz));
  EXPECT_EQ(begin_calls, 1);
  EXPECT_EQ(end_calls, 1);

  // An empty minor heap: nothing is counted and no hook runs.
  vesk_empty_minor_heap();
  EXPECT_EQ(s->stat_minor_collections - collections_before, 1);
  EXPECT_EQ(s->stat_minor_words - minor_before, 15);
  EXPECT_EQ(begin_calls, 1);
  // The hooks are global and the teardown collects again, so they are taken out here rather than
  // left to count later collections.
  vesk_minor_gc_begin_hook = nullptr;
  vesk_minor_gc_end_hook = nullptr;
}

int custom_finalised = 0;
value custom_last_finalised = 0;
void count_custom_finalise(value v)
{
  custom_finalised++;
  custom_last_finalised = v;
}
custom_operations finalised_ops = {"test_minor_final", count_custom_finalise, nullptr, nullptr,
                                   nullptr,            nullptr,               nullptr, nullptr};
custom_operations plain_ops = {"test_minor_plain", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST_F(MinorGcTest, YoungCustomBlocksAreFinalisedOrChargedToTheMajorBudget)
{
  custom_finalised = 0;
  // The last two arguments are an amount and its maximum. 0 of 1 charges nothing, so the budget
  // checked below comes from the survivor alone, with 10 of 1000.
  value dying = vesk_alloc_custom(&finalised_ops, 4, 0, 1);
  r[0] = vesk_alloc_custom(&finalised_ops, 4, 10, 1000);
  // Cleared after both allocations, so that the value read afterwards is exactly what the
  // collection itself added.
  vesk_extra_heap_resources = 0.0;
  // Only a minor collection: a major slice would spend the budget charged.
  vesk_empty_minor_heap();
  EXPECT_EQ(custom_finalised, 1) << "only the dead block, during the collection";
  // The finaliser receives the original young address: a dead custom block is finalised where it
  // lies and is not copied first.
  EXPECT_EQ(custom_last_finalised, dying);
  EXPECT_DOUBLE_EQ(vesk_extra_heap_resources, 10.0 / 1000.0) << "the survivor's memory";
  ASSERT_TRUE(is_old(r[0]));
  EXPECT_EQ(VESK_CUSTOM_OPS_VAL(r[0]), &finalised_ops);
  // The survivor is now old and still rooted, and the dead block must be gone from the collector's
  // records, so this second collection has nothing to finalise.
  vesk_minor_collection();
  EXPECT_EQ(custom_finalised, 1) << "never finalised twice";
  vesk_extra_heap_resources = 0.0;
}

TEST_F(MinorGcTest, CrossingTheMinorCustomBudgetCollectsAtThatAllocation)
{
  vesk_intnat before = Vesk_state->stat_minor_collections;
  // This uses 60 of 100, or 0.6 of the budget, and the block stays young. The second allocation
  // brings the sum to 1.2, past the limit of 1, and so collects.
  r[0] = vesk_alloc_custom(&plain_ops, 8, 60, 100);
  EXPECT_EQ(Vesk_state->stat_minor_collections, before);
  EXPECT_TRUE(is_young(r[0]));
  r[1] = vesk_alloc_custom(&plain_ops, 8, 60, 100);
  EXPECT_EQ(Vesk_state->stat_minor_collections, before + 1);
  // The second block is promoted by the collection its own allocation caused, so vesk_alloc_custom
  // has to return the moved address.
  EXPECT_TRUE(is_old(r[0]) && is_old(r[1])) << "the new block is rooted through the collection";
  EXPECT_EQ(Vesk_state->extra_heap_resources_minor, 0.0);
}

// Ephemerons built by hand: keys in fields 2 and up, data in field 1.
value make_ephemeron(mlsize_t keys)
{
  // The abstract tag keeps the collector from scanning the fields as strong pointers. The block
  // itself is old, so a minor collection learns of young keys and data only through the entries
  // that ephe_store adds.
  value e = vesk_alloc_shr(keys + 2, TAG_ABSTRACT);
  VESK_FIELD(e, 0) = VESK_UNIT;
  for (mlsize_t i = 1; i < keys + 2; i++) VESK_FIELD(e, i) = vesk_ephe_none;
  return e;
}

void ephe_store(value e, mlsize_t field, value v)
{
  VESK_FIELD(e, field) = v;
  // Integers, old blocks and the empty marker do not move in a minor collection, so they need no
  // entry.
  if (!is_young(v)) return;
  vesk_table *t = Vesk_state->ephe_ref_table;
  // Room is made before the write. The table may start out with no memory at all, in which case
  // this call provides the first; ptr is read again afterwards because it can change.
  if (uintptr_t(t->ptr) >= uintptr_t(t->limit)) vesk_realloc_ephe_ref_table(t);
  *reinterpret_cast<vesk_ephe_ref_elt *>(t->ptr) = {e, field};
  t->ptr += sizeof(vesk_ephe_ref_elt);
}

enum class Key { Absent, Rooted, Dead, Old, RootedInfix };
// Describes the two keys and says whether the data has a root of its own. Without that root, the
// data can survive only if the ephemeron keeps it.
struct EpheCase {
  const char *name;
  Key keys[2];
  bool data_rooted;
};

// In the last case the data block lives on through r[3], yet the ephemeron's data field is still
// emptied, because its key died.
const EpheCase ephe_cases[] = {
    {"LiveKeyKeepsTheData", {Key::Rooted, Key::Absent}, false},
    {"DeadKeyEmptiesKeyAndData", {Key::Dead, Key::Absent}, false},
    {"OldKeyKeepsYoungData", {Key::Old, Key::Absent}, false},
    {"InfixKeyKeepsItsOffset", {Key::RootedInfix, Key::Absent}, false},
    {"OneDeadKeyOfTwoEmptiesTheData", {Key::Rooted, Key::Dead}, false},
    {"RootedDataFollowsItsCopyEvenWhenTheKeyDies", {Key::Dead, Key::Absent}, true},
};

class EphemeronReferences : public MinorGcTest, public ::testing::WithParamInterface<EpheCase> {};

TEST_P(EphemeronReferences, KeysAndDataFollowTheirBlocks)
{
  const EpheCase &c = GetParam();
  r[0] = make_ephemeron(2);
  value key_roots_offset[2] = {0, 0};
  for (int k = 0; k < 2; k++) {
    value key = vesk_ephe_none;
    switch (c.keys[k]) {
      case Key::Absent: break;
      case Key::Rooted: key = r[1 + k] = young_cell(VESK_INT(k), VESK_UNIT); break;
      case Key::Dead: key = young_cell(VESK_INT(k), VESK_UNIT); break;
      case Key::Old: key = r[1 + k] = old(1); break;
      // The root holds the start of the closure group while the ephemeron holds the pointer 3
      // words further. After the move, the key must equal the new root plus those 3 words.
      case Key::RootedInfix:
        r[1 + k] = young_rec_closures(VESK_UNIT);
        key_roots_offset[k] = 3 * value(sizeof(value));
        key = r[1 + k] + key_roots_offset[k];
        break;
    }
    // Keys start at field 2, so k = 0 and 1 go to fields 2 and 3. An absent key just stores the
    // empty marker again.
    ephe_store(r[0], mlsize_t(2 + k), key);
  }
  value data = young_cell(VESK_INT(99), VESK_UNIT);
  if (c.data_rooted) r[3] = data;
  ephe_store(r[0], 1, data);

  vesk_minor_collection();
  // One dead key is enough to empty the data, even when the other key is still live.
  bool any_dead = c.keys[0] == Key::Dead || c.keys[1] == Key::Dead;
  for (int k = 0; k < 2; k++) {
    value key = VESK_FIELD(r[0], 2 + k);
    if (c.keys[k] == Key::Absent || c.keys[k] == Key::Dead) {
      EXPECT_EQ(key, vesk_ephe_none) << k;
    } else {
      EXPECT_EQ(key, r[1 + k] + key_roots_offset[k]) << k;
    }
  }
  value got = VESK_FIELD(r[0], 1);
  if (any_dead) {
    EXPECT_EQ(got, vesk_ephe_none);
  } else {
    ASSERT_TRUE(is_old(got));
    EXPECT_EQ(VESK_FIELD(got, 0), VESK_INT(99));
  }
  if (c.data_rooted) {
    EXPECT_TRUE(is_old(r[3]));
  }
}

INSTANTIATE_TEST_SUITE_P(Ephemerons, EphemeronReferences, ::testing::ValuesIn(ephe_cases),
                         [](const ::testing::TestParamInfo<EpheCase> &info) { return info.param.name; });

TEST_F(MinorGcTest, EphemeronDataChainsArePromotedUntilNothingIsLeft)
{
  // e1's data is the key of e2: once e1's data is promoted, e2's data must be
  // too, in a later round of the mopup.
  r[0] = make_ephemeron(1);
  r[1] = make_ephemeron(1);
  r[2] = young_cell(VESK_INT(1), VESK_UNIT);  // e1's key, rooted
  value link = young_cell(VESK_INT(2), VESK_UNIT);
  // The entries for e2 go into the table before those for e1. A pass in that order finds the link
  // not yet promoted and has to leave e2's data, then promotes the link through e1, so a further
  // pass is needed.
  ephe_store(r[1], 1, young_cell(VESK_INT(3), VESK_UNIT));
  ephe_store(r[1], 2, link);
  ephe_store(r[0], 2, r[2]);
  ephe_store(r[0], 1, link);
  vesk_minor_collection();
  value e1_data = VESK_FIELD(r[0], 1), e2_key = VESK_FIELD(r[1], 2), e2_data = VESK_FIELD(r[1], 1);
  ASSERT_TRUE(is_old(e1_data));
  EXPECT_EQ(e2_key, e1_data);
  ASSERT_TRUE(is_old(e2_data));
  EXPECT_EQ(VESK_FIELD(e2_data, 0), VESK_INT(3));
}

TEST_F(MinorGcTest, RefTableCrossesItsThresholdThenDoublesAndEmptiesAtTheCollection)
{
  struct Vesk_state *s = Vesk_state;
  // A fresh minor heap of the same size: the tables start unallocated, and
  // the rooted young block in it is promoted first.
  r[2] = young_cell(VESK_INT(8), VESK_UNIT);
  // The size is given in bytes, hence the multiplication by the word size.
  vesk_set_minor_heap_size(s->minor_heap_wsz * sizeof(value));
  EXPECT_TRUE(is_old(r[2]));
  EXPECT_EQ(s->young_ptr, s->young_end);
  EXPECT_EQ(s->ref_table->base, nullptr);

  vesk_uintnat size = s->minor_heap_wsz / 8;
  // Enough fields to fill the table, use up its reserve of 256 entries, and then need exactly one
  // entry more.
  mlsize_t fields = size + 256 + 1;
  r[0] = old(fields);
  // A request left pending here would spoil the check below that none is raised before the
  // threshold.
  vesk_minor_collection();  // clears any request the big allocation made
  r[1] = young_cell(VESK_INT(5), VESK_UNIT);
  vesk_uintnat verb = vesk_verb_gc;
  vesk_verb_gc = 0x08;
  ::testing::internal::CaptureStderr();
  // Each field held an integer until now, so each store adds exactly one entry. After size stores
  // the table is full up to the threshold, but nothing has crossed it.
  for (mlsize_t i = 0; i < size; i++) vesk_modify(&VESK_FIELD(r[0], i), r[1]);
  EXPECT_EQ(s->requested_minor_gc, 0);
  EXPECT_EQ(s->ref_table->limit, s->ref_table->threshold);
  vesk_modify(&VESK_FIELD(r[0], size), r[1]);
  EXPECT_EQ(s->requested_minor_gc, 1) << "crossing the threshold asks for a collection";
  EXPECT_EQ(s->ref_table->limit, s->ref_table->end);
  // Adds 255 entries to the one that crossed the threshold, which fills the reserve exactly. The
  // store after this loop is the one that forces the table to double.
  for (mlsize_t i = size + 1; i < fields - 1; i++) vesk_modify(&VESK_FIELD(r[0], i), r[1]);
  EXPECT_EQ(s->ref_table->size, size) << "the reserve absorbs the entries";
  vesk_modify(&VESK_FIELD(r[0], fields - 1), r[1]);
  EXPECT_EQ(s->ref_table->size, 2 * size);
  std::string err = ::testing::internal::GetCapturedStderr();
  vesk_verb_gc = verb;
  // The reported figure covers the doubled table and its reserve. With 4-byte words and a size of
  // 32768, for example, it is (65536 + 256) * 4 / 1024 = 257.
  EXPECT_EQ(err, "ref_table threshold crossed\nGrowing ref_table to " +
                     std::to_string((2 * size + 256) * sizeof(value) / 1024) + "k bytes\n");

  vesk_intnat before = s->stat_minor_collections;
  r[3] = vesk_alloc_small(1, 0);  // the next allocation collects
  VESK_FIELD(r[3], 0) = VESK_UNIT;
  EXPECT_EQ(s->stat_minor_collections, before + 1);
  // The table is emptied but keeps its memory, and the limit drops back to the threshold so that
  // the next crossing is noticed again.
  EXPECT_EQ(s->ref_table->ptr, s->ref_table->base);
  EXPECT_EQ(s->ref_table->limit, s->ref_table->threshold);
  ASSERT_TRUE(is_old(r[1]));
  // Covers entries made before the threshold, in the reserve and after the growth, so one lost
  // when the table was enlarged would show up as a stale address.
  for (mlsize_t i = 0; i < fields; i++) ASSERT_EQ(VESK_FIELD(r[0], i), r[1]) << i;
  // Drops the action still pending and recomputes the allocation limit, so that later tests do not
  // collect at an unexpected point.
  vesk_something_to_do = 0;
  vesk_update_young_limit();
}

TEST_F(MinorGcTest, RequestedCollectionRunsAtTheNextNativeAllocation)
{
  struct Vesk_state *s = Vesk_state;
  // The major collector idle, nothing requested.
  vesk_finish_major_cycle();
  s->requested_minor_gc = s->requested_major_slice = 0;
  vesk_something_to_do = 0;
  // The allocation limit depends on the flags just cleared by hand, so it has to be recomputed
  // before the next allocation.
  vesk_update_young_limit();
  ASSERT_EQ(vesk_gc_phase, vesk_uintnat(PHASE_IDLE));
  r[0] = young_cell(VESK_INT(1), VESK_UNIT);
  vesk_intnat before = s->stat_minor_collections;
  vesk_request_minor_gc();
  r[1] = vesk_alloc_small(1, 0);
  VESK_FIELD(r[1], 0) = VESK_UNIT;
  EXPECT_EQ(s->stat_minor_collections, before + 1);
  EXPECT_TRUE(is_old(r[0]));
  EXPECT_TRUE(is_young(r[1])) << "the allocation itself lands in the emptied minor heap";
  EXPECT_EQ(s->young_trigger, s->young_alloc_start) << "an idle major collector also had its slice";
  EXPECT_EQ(vesk_gc_phase, vesk_uintnat(PHASE_MARK)) << "the slice started a cycle on the emptied minor heap";
  EXPECT_EQ(vesk_something_to_do, 1) << "actions stay pending for the next poll";
  vesk_something_to_do = 0;
  vesk_update_young_limit();
  // vesk_check_urgent_gc hands back the moved value.
  value v = young_cell(VESK_INT(2), VESK_UNIT);
  // v is a plain local and not a root. The call has to keep the block alive itself, and the result
  // must be assigned back because the old address is no longer valid.
  s->requested_minor_gc = 1;
  v = vesk_check_urgent_gc(v);
  ASSERT_TRUE(is_old(v));
  EXPECT_EQ(VESK_FIELD(v, 0), VESK_INT(2));
}

// Bytecode programs that collect while they run.
value collect_now(value unit)
{
  // The argument is not rooted, so a block passed in would come back with its old address. The
  // program that calls this loads a constant right after each call and never uses the result.
  vesk_minor_collection();
  return unit;
}

class MinorGcProgramTest : public MinorGcTest {};

TEST_F(MinorGcProgramTest, ListSurvivesMillionsOfDroppedCells)
{
  // A PUSH shifts the slot numbers by one. In the build loop, the LOAD_SLOT1 after PUSH therefore
  // reads the counter and not the list, which makes the new cell (i, list). The sum loop reads its
  // running total in the same way.
  GlobalData globals;
  // slot 1 = list of 0..999, built first; then 3,000,000 iterations each cons
  // a garbage cell onto the list and keep the newest in slot 2; finally sum
  // the list's heads.
  Program p(
      "    LOAD_INT 0\n    PUSH\n    PUSH\n    PUSH\n"  // slot0 = i, slot1 = list, slot2 = recent
      "build: LOAD_SLOT1\n    PUSH\n    LOAD_SLOT1\n    ALLOC2 0\n    STORE_SLOT 1\n"
      "    LOAD_SLOT0\n    INT_ADD_IMM 1\n    STORE_SLOT 0\n    LOAD_SLOT0\n    JUMP_IF_GT 1000, build\n"
      "    LOAD_INT 0\n    STORE_SLOT 0\n"
      "churn: LOAD_SLOT1\n    PUSH\n    LOAD_INT 7\n    ALLOC2 0\n    STORE_SLOT 2\n"
      "    LOAD_SLOT0\n    INT_ADD_IMM 1\n    STORE_SLOT 0\n    LOAD_SLOT0\n    JUMP_IF_GT 3000000, churn\n"
      "    LOAD_INT 0\n    STORE_SLOT 0\n"  // slot0 = sum
      "sum: LOAD_SLOT1\n    IS_IMM\n    JUMP_IF done\n"
      "    LOAD_SLOT1\n    LOAD_FIELD0\n    PUSH\n    LOAD_SLOT1\n    INT_ADD\n    STORE_SLOT 0\n"
      "    LOAD_SLOT1\n    LOAD_FIELD1\n    STORE_SLOT 1\n    JUMP sum\n"
      "done: LOAD_SLOT0\n    HALT\n");
  ASSERT_TRUE(p.ok());
  vesk_intnat before = Vesk_state->stat_minor_collections;
  value res = p.run();
  ASSERT_FALSE(VESK_IS_EXCEPTION_RESULT(res));
  // The sum 0 + 1 + ... + 999 is 999 * 1000 / 2 = 499500, so a lost, repeated or damaged cell
  // would change the result.
  EXPECT_EQ(res, VESK_INT(499500));
  EXPECT_GE(Vesk_state->stat_minor_collections - before, 4) << "9 million words went through the minor heap";
  EXPECT_EQ(vesk_verify_heap_report(), nullptr);
  // The program halts with its three slots still on the stack. Resetting the pointer drops them,
  // so the list is no longer a root.
  Vesk_state->extern_sp = Vesk_state->stack_high;
}

TEST_F(MinorGcProgramTest, RecursiveClosuresSurviveCollectionsWithTheirInfixOffset)
{
  // f reads the box at field 5 of the group and returns 100 + 1. g reads the same box from its own
  // position, at offset 2, and returns 100, so the result is 201. A group moved with a wrong
  // offset would make g read some other word.
  GlobalData globals;
  Program p(
      "    LOAD_INT 100\n    ALLOC1 0\n    MAKE_REC_CLOSURES 1, [f, g]\n"  // stack: g, f
      "    EXT_CALL1 collect_now\n"
      "    LOAD_INT 0\n    PUSH\n    LOAD_SLOT1\n    CALL1\n    PUSH\n"  // r1 = g 0; stack: r1, g, f
      "    EXT_CALL1 collect_now\n"
      "    LOAD_INT 0\n    PUSH\n    LOAD_SLOT3\n    CALL1\n"  // accu = f 0
      "    INT_ADD\n    HALT\n"
      "f: LOAD_ENV 5\n    LOAD_FIELD0\n    INT_ADD_IMM 1\n    LEAVE 1\n"
      "g: LOAD_ENV 2\n    LOAD_FIELD0\n    LEAVE 1\n",
      {{"collect_now", reinterpret_cast<void *>(collect_now)}});
  ASSERT_TRUE(p.ok());
  value res = p.run();
  ASSERT_FALSE(VESK_IS_EXCEPTION_RESULT(res));
  EXPECT_EQ(res, VESK_INT(201));
  value *sp = Vesk_state->extern_sp;
  // INT_ADD has consumed r1, which leaves g on top of the stack with f below it.
  value g = sp[0], f = sp[1];
  ASSERT_TRUE(is_old(f));
  EXPECT_EQ(VESK_TAG_VAL(f), unsigned(TAG_CLOSURE));
  // Both stack words were updated separately, so their distance shows that they still point into
  // one and the same copy.
  EXPECT_EQ(g - f, 3 * value(sizeof(value)));
  EXPECT_TRUE(is_old(VESK_FIELD(f, 5)));
  Vesk_state->extern_sp = Vesk_state->stack_high;
}

}  // namespace
