// Custom blocks: the registry, sizes and placement, and resource budgets.
#include <gtest/gtest.h>

#include "gc/major_gc.h"
#include "gc/minor_gc.h"
#include "interp/signals.h"
#include "runtime_fixture.h"
#include "vesk/address_class.h"
#include "vesk/alloc.h"
#include "vesk/custom.h"

namespace {

// Tests custom blocks from C++: finding operation records by id, block size and placement, and
// charging outside memory to the collector. Allocations go straight to the runtime, and their
// effects are read from shared state: the minor custom table and the minor and major budget
// fractions. A fraction passing 1.0 starts a minor collection or requests a major slice. That
// state outlives a test, so SetUp zeroes the fractions and the slice request.
int finalised = 0;
void count_finalise(value) { finalised++; }
void other_finalise(value) {}

// No callback is set, so a block with these operations enters the minor custom table only when
// outside memory is declared for it.
custom_operations plain_ops = {"test_plain", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
custom_operations finalised_ops = {"test_final", count_finalise, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

class CustomTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    lorv_test::start_runtime_memory();
    vesk_extra_heap_resources = 0.0;
    Vesk_state->extra_heap_resources_minor = 0.0;
    Vesk_state->requested_major_slice = 0;
  }
  // ptr stands one past the newest entry, so the byte distance from base divided by the entry size
  // is the entry count.
  static size_t custom_entries()
  {
    vesk_table *t = Vesk_state->custom_table;
    return size_t(t->ptr - t->base) / sizeof(vesk_custom_elt);
  }
};

TEST_F(CustomTest, RegistryFindsNewestFirst)
{
  EXPECT_EQ(vesk_find_custom_operations("_j"), &vesk_int64_ops);
  EXPECT_EQ(vesk_find_custom_operations("_i"), &vesk_int32_ops);
  EXPECT_EQ(vesk_find_custom_operations("_n"), &vesk_nativeint_ops);
  EXPECT_EQ(vesk_find_custom_operations("_bigarr02"), &vesk_ba_ops);
  EXPECT_EQ(vesk_find_custom_operations("_chan"), nullptr) << "channels are not registered";
  EXPECT_EQ(vesk_int64_ops.fixed_size->bsize_32, 8u);
  EXPECT_EQ(vesk_nativeint_ops.fixed_size->bsize_64, 8u);
  EXPECT_EQ(vesk_ba_ops.fixed_size, nullptr);
  // The two records share an id and differ only by address. They are static because the registry
  // hands back the registered record itself.
  static custom_operations first = {"test_twice", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  static custom_operations second = first;
  vesk_register_custom_operations(&first);
  vesk_register_custom_operations(&second);
  EXPECT_EQ(vesk_find_custom_operations("test_twice"), &second);
}

TEST_F(CustomTest, FinalRecordsAreMadeOncePerFunction)
{
  custom_operations *a = vesk_final_custom_operations(count_finalise);
  EXPECT_EQ(vesk_final_custom_operations(count_finalise), a);
  EXPECT_NE(vesk_final_custom_operations(other_finalise), a);
  EXPECT_STREQ(a->id, "_final");
  EXPECT_EQ(a->finalize, count_finalise);
  EXPECT_EQ(a->compare, nullptr);
  value f = vesk_alloc_final(3, count_finalise, 0, 1);
  EXPECT_EQ(VESK_WOSIZE_VAL(f), 4u);
  EXPECT_EQ(VESK_CUSTOM_OPS_VAL(f), a);
}

TEST_F(CustomTest, SizeAndPlacement)
{
  // One word holds the operations and the data is rounded up to 4-byte words: 5 bytes take 2, so 3
  // in all. 1020 bytes give 255 + 1 = 256 words and stay young; 1021 give 257 and do not.
  struct Case {
    vesk_uintnat bsz;
    mlsize_t wosize;
    bool young;
  } cases[] = {{0, 1, true}, {1, 2, true}, {4, 2, true}, {5, 3, true}, {1020, 256, true}, {1021, 257, false}};
  for (const Case &c : cases) {
    value b = vesk_alloc_custom(&plain_ops, c.bsz, 0, 1);
    EXPECT_EQ(VESK_TAG_VAL(b), unsigned(TAG_CUSTOM));
    EXPECT_EQ(VESK_WOSIZE_VAL(b), c.wosize) << c.bsz;
    EXPECT_EQ(VESK_CUSTOM_OPS_VAL(b), &plain_ops);
    EXPECT_EQ((vesk_page_kind(reinterpret_cast<void *>(b)) & PAGE_IN_YOUNG) != 0, c.young) << c.bsz;
  }
}

TEST_F(CustomTest, MinorTableEntriesOnlyForFinalisersOrOutsideMemory)
{
  size_t before = custom_entries();
  vesk_alloc_custom(&plain_ops, 8, 0, 1);
  EXPECT_EQ(custom_entries(), before);
  EXPECT_EQ(Vesk_state->extra_heap_resources_minor, 0.0);
  value b = vesk_alloc_custom(&finalised_ops, 8, 0, 1);
  ASSERT_EQ(custom_entries(), before + 1);
  auto *last = reinterpret_cast<vesk_custom_elt *>(Vesk_state->custom_table->ptr) - 1;
  EXPECT_EQ(last->block, b);
  // 10 of 100 adds 0.1. The finalised block before it declared no memory, so it added an entry but
  // no charge.
  vesk_alloc_custom(&plain_ops, 8, 10, 100);
  EXPECT_EQ(custom_entries(), before + 2);
  EXPECT_DOUBLE_EQ(Vesk_state->extra_heap_resources_minor, 0.1);
}

TEST_F(CustomTest, MemBudgetsSplitBetweenMinorAndMajor)
{
  vesk_uintnat old_max = vesk_custom_minor_max_bsz;
  vesk_custom_minor_max_bsz = 100;
  vesk_alloc_custom_mem(&plain_ops, 8, 150);
  auto *last = reinterpret_cast<vesk_custom_elt *>(Vesk_state->custom_table->ptr) - 1;
  EXPECT_EQ(last->mem, 100u) << "only the part up to the minor limit is charged to the minor heap";
  // The integer division comes before the multiplication; regrouping would truncate differently
  // and give another limit.
  vesk_uintnat max_major = vesk_uintnat(4 * vesk_uintnat(Vesk_state->stat_heap_wsz) / 150) * vesk_custom_major_ratio;
  EXPECT_EQ(last->max, max_major);
  EXPECT_DOUBLE_EQ(vesk_extra_heap_resources, 50.0 / double(max_major)) << "the excess goes to the major budget at once";
  vesk_uintnat max_minor = vesk_uintnat(4 * Vesk_state->minor_heap_wsz / 100) * vesk_custom_minor_ratio;
  EXPECT_DOUBLE_EQ(Vesk_state->extra_heap_resources_minor, 100.0 / double(max_minor));
  // The checks above are EXPECTs, which do not return early, so this restore runs even after one
  // fails.
  vesk_custom_minor_max_bsz = old_max;
}

TEST_F(CustomTest, AdjustGcSpeedCapsAtOneAndRequestsASlice)
{
  vesk_adjust_gc_speed(5, 0);
  EXPECT_DOUBLE_EQ(vesk_extra_heap_resources, 1.0);
  EXPECT_EQ(Vesk_state->requested_major_slice, 0) << "exactly 1.0 does not exceed the budget";
  // 1/1000 would bring the sum to 1.001, so it is cut back to 1.0 and a slice is requested.
  vesk_adjust_gc_speed(1, 1000);
  EXPECT_DOUBLE_EQ(vesk_extra_heap_resources, 1.0);
  EXPECT_EQ(Vesk_state->requested_major_slice, 1);
  EXPECT_EQ(Vesk_state->young_limit, Vesk_state->young_alloc_end);
  // The flags are cleared first so that the recomputed young limit no longer reflects the request.
  Vesk_state->requested_major_slice = 0;
  vesk_something_to_do = 0;
  vesk_update_young_limit();
}

TEST_F(CustomTest, MinorBudgetCrossingCollectsFromThatAllocation)
{
  Vesk_state->extra_heap_resources_minor = 0.0;
  vesk_intnat before = Vesk_state->stat_minor_collections;
  vesk_alloc_custom(&plain_ops, 8, 60, 100);
  EXPECT_EQ(Vesk_state->stat_minor_collections, before) << "0.6 of the budget: no collection yet";
  // 0.6 + 0.6 = 1.2 passes the budget inside this call; the excess 0.2 is not carried over.
  vesk_alloc_custom(&plain_ops, 8, 60, 100);
  EXPECT_EQ(Vesk_state->stat_minor_collections, before + 1) << "crossing 1.0 collects at once";
  EXPECT_EQ(Vesk_state->extra_heap_resources_minor, 0.0);
}

}  // namespace
