// Value layouts, allocation and the write barrier.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gc/major_gc.h"
#include "gc/major_heap.h"
#include "gc/minor_gc.h"
#include "runtime_fixture.h"
#include "startup/startup.h"
#include "vesk/address_class.h"
#include "vesk/alloc.h"

extern "C" {
value vesk_alloc_dummy(value size);
value vesk_alloc_dummy_float(value size);
value vesk_alloc_dummy_infix(value size, value offset);
value vesk_update_dummy(value dummy, value newval);
}

namespace {

// The helpers tell the two heaps apart by the page table's bits, so a placement check also
// exercises the page marks. Values in these tests are plain locals, not registered roots, so a
// minor collection must not run while a test still uses a young block.
class AllocTest : public ::testing::Test {
 protected:
  void SetUp() override { lorv_test::start_runtime_memory(); }
  static bool in_minor(value v) { return vesk_page_kind(reinterpret_cast<void *>(v)) & PAGE_IN_YOUNG; }
  static bool in_major(value v) { return vesk_page_kind(reinterpret_cast<void *>(v)) & PAGE_IN_HEAP; }
  // The table's pointers count bytes, so the distance is divided by the size of an entry: 12 bytes
  // in use means 3 recorded fields.
  static size_t ref_entries()
  {
    vesk_table *t = Vesk_state->ref_table;
    return size_t(t->ptr - t->base) / sizeof(value *);
  }
};

TEST(Header, FieldsRoundTrip)
{
  struct Case {
    mlsize_t size;
    tag_t tag;
    header_t color;
  } cases[] = {{0, 0, WHITE}, {1, 255, BLACK}, {MAX_WOSIZE, 247, BLUE}, {256, 252, GRAY}};
  for (const Case &c : cases) {
    header_t h = VESK_MAKE_HEADER(c.size, c.tag, c.color);
    EXPECT_EQ(VESK_WOSIZE_HD(h), c.size);
    EXPECT_EQ(VESK_TAG_HD(h), c.tag);
    EXPECT_EQ(VESK_COLOR_HD(h), c.color);
    // The size starts at bit 10 and the color constants already sit in bits 8 and 9, so the three
    // parts add without overlapping. A size of 256 contributes 262144, and a tag stays below 256.
    EXPECT_EQ(h, c.size * 1024 + c.color + c.tag);
  }
  // An integer n is stored as 2n + 1, so 0 becomes 1 and -1 stays -1.
  EXPECT_EQ(VESK_INT(0), 1);
  EXPECT_EQ(VESK_INT(-1), -1);
  EXPECT_EQ(VESK_INTVAL(VESK_INT(-1073741824)), -1073741824);
  // Doubling 2^30 and adding 1 gives 2^31 + 1, which is -2147483647 as a signed 32-bit word;
  // dropping the low bit leaves -2^30.
  EXPECT_EQ(VESK_INTVAL(VESK_INT(1073741824)), -1073741824) << "2^30 wraps to min_int";
}

TEST_F(AllocTest, StringPaddingAndPlacement)
{
  // A string of len bytes takes len / 4 + 1 words, and its last byte holds 4 * wosize - 1 - len.
  // For len 5 that is 2 words and 7 - 5 = 2; for len 3 the last byte is 0 and doubles as the
  // terminator.
  struct Case {
    mlsize_t len;
    mlsize_t wosize;
    unsigned last_byte;
  } cases[] = {{0, 1, 3}, {1, 1, 2}, {2, 1, 1}, {3, 1, 0}, {4, 2, 3}, {5, 2, 2}, {6, 2, 1}, {7, 2, 0},
               {8, 3, 3}, {1023, 256, 0}, {1024, 257, 3}};
  for (const Case &c : cases) {
    std::string text(c.len, 'x');
    value s = vesk_alloc_initialized_string(c.len, text.data());
    EXPECT_EQ(VESK_TAG_VAL(s), unsigned(TAG_STRING));
    EXPECT_EQ(VESK_WOSIZE_VAL(s), c.wosize) << c.len;
    EXPECT_EQ(VESK_BYTES_VAL(s)[4 * c.wosize - 1], c.last_byte) << c.len;
    EXPECT_EQ(vesk_string_length(s), c.len);
    EXPECT_EQ(VESK_BYTES_VAL(s)[c.len], 0) << "every string is followed by a zero byte";
    // 1023 bytes fill exactly 256 words, the largest block placed in the minor heap; one more byte
    // needs 257 words.
    EXPECT_EQ(in_minor(s), c.len <= 1023) << c.len;
    EXPECT_EQ(in_major(s), c.len > 1023) << c.len;
  }
}

TEST_F(AllocTest, FloatArraysAndAtoms)
{
  EXPECT_EQ(vesk_alloc_float_array(0), VESK_ATOM(0));
  // A double takes two words, so 128 elements reach the 256-word limit of the minor heap and 129
  // need 258.
  value small = vesk_alloc_float_array(128);
  EXPECT_TRUE(in_minor(small));
  EXPECT_EQ(VESK_WOSIZE_VAL(small), 256u);
  EXPECT_EQ(VESK_TAG_VAL(small), unsigned(TAG_DOUBLE_ARRAY));
  EXPECT_TRUE(in_major(vesk_alloc_float_array(129)));
  for (tag_t tag : {0u, 7u, 246u, 255u}) {
    value a = vesk_alloc(0, tag);
    EXPECT_EQ(a, vesk_alloc(0, tag)) << "atoms are shared";
    EXPECT_EQ(VESK_TAG_VAL(a), tag);
    EXPECT_EQ(VESK_WOSIZE_VAL(a), 0u);
    EXPECT_EQ(VESK_COLOR_HD(VESK_HD_VAL(a)), BLACK);
    EXPECT_TRUE(vesk_page_kind(reinterpret_cast<void *>(a)) & PAGE_IN_STATIC_DATA);
  }
  EXPECT_EQ(uintptr_t(vesk_atom_table) % 4096, 0u);
  value d = vesk_copy_double(2.5);
  EXPECT_EQ(VESK_TAG_VAL(d), unsigned(TAG_DOUBLE));
  EXPECT_EQ(vesk_double_val(d), 2.5);
}

TEST_F(AllocTest, FieldsStartAsUnitOnlyForScannedTags)
{
  value t = vesk_alloc(3, 0);
  for (int i = 0; i < 3; i++) EXPECT_EQ(VESK_FIELD(t, i), VESK_UNIT);
  // 300 fields exceed the minor heap's limit, so this takes the major-heap path, which has to fill
  // the fields with unit as well.
  value big = vesk_alloc(300, 5);
  EXPECT_TRUE(in_major(big));
  EXPECT_EQ(VESK_FIELD(big, 299), VESK_UNIT);
  EXPECT_EQ(VESK_COLOR_HD(VESK_HD_VAL(big)), WHITE) << "allocated while the collector is idle";
}

TEST_F(AllocTest, TooLargeBlocksGiveOutOfMemory)
{
  // The exit checks run their statement in a child process, so the fatal exit does not end the
  // test program.
  EXPECT_EXIT(vesk_alloc(MAX_WOSIZE + 1, 0), ::testing::ExitedWithCode(2), "Fatal error: exception Out_of_memory");
  // The terminator and padding count towards the size: 4 * MAX_WOSIZE bytes need MAX_WOSIZE + 1
  // words, one too many.
  EXPECT_EXIT(vesk_alloc_string(4 * MAX_WOSIZE), ::testing::ExitedWithCode(2), "Out_of_memory");
  EXPECT_EQ(vesk_alloc_shr_no_track_noexc(MAX_WOSIZE + 1, 0), 0);
  // The heap grows by the request plus the space overhead's share of it. An
  // overhead that makes that size unrepresentable (1000000%), or that would
  // wrap it in 32 bits to less than the request (429447%: 10^6 words ask for
  // 502704), leaves the allocation failed, not a chunk too small for it.
  for (vesk_uintnat overhead : {vesk_uintnat(1000000), vesk_uintnat(429447)}) {
    SCOPED_TRACE(overhead);
    // The new overhead is set in the child and does not reach later tests. For 429447 the sum is
    // 1000000 + 4294470000 = 4295470000, and taking off 2^32 leaves the 502704 named above.
    EXPECT_EXIT(
        {
          vesk_percent_free = overhead;
          vesk_alloc_shr(1000000, 0);
        },
        ::testing::ExitedWithCode(2), "Fatal error: exception Out_of_memory");
  }
  // During a minor collection the same request ends in a plain fatal error instead of raising
  // Out_of_memory; the different message tells the two paths apart.
  EXPECT_DEATH(
      {
        Vesk_state->in_minor_collection = 1;
        vesk_alloc_shr(MAX_WOSIZE + 1, 0);
      },
      "Fatal error: out of memory");
}

TEST_F(AllocTest, WriteBarrierRecordsOldToYoungStoresOnce)
{
  value old_block = vesk_alloc_shr(4, 0);
  // Blocks from vesk_alloc_shr have no usable contents yet, and vesk_modify looks at the value it
  // overwrites, so the fields need valid values first.
  for (int i = 0; i < 4; i++) vesk_initialize(&VESK_FIELD(old_block, i), VESK_UNIT);
  value young = vesk_alloc(2, 0);
  value young2 = vesk_alloc(2, 0);
  value other_old = vesk_alloc_shr(1, 0);
  vesk_initialize(&VESK_FIELD(other_old, 0), VESK_UNIT);
  struct Step {
    value *field;
    value stored;
    size_t new_entries;
  } steps[] = {
      {&VESK_FIELD(old_block, 0), young, 1},       // young pointer into an old field
      {&VESK_FIELD(old_block, 0), young2, 0},      // the field already held a young pointer
      {&VESK_FIELD(old_block, 1), VESK_INT(5), 0}, // integers never add entries
      {&VESK_FIELD(old_block, 2), other_old, 0},   // nor old pointers
      {&VESK_FIELD(young, 0), young2, 0},          // stores into young blocks are never recorded
      {&VESK_FIELD(old_block, 2), young, 1},       // old value was old: a new entry
  };
  // The steps depend on their order, because the barrier looks at what the field held before. The
  // second step adds nothing since the first left a young pointer there, and the last adds an
  // entry since the fourth left an old one.
  for (const Step &s : steps) {
    size_t before = ref_entries();
    vesk_modify(s.field, s.stored);
    EXPECT_EQ(*s.field, s.stored);
    EXPECT_EQ(ref_entries() - before, s.new_entries);
  }
  size_t before = ref_entries();
  value fresh = vesk_alloc_shr(1, 0);
  // vesk_initialize has no earlier value to consult, so a young pointer stored into an old block
  // is recorded here too.
  vesk_initialize(&VESK_FIELD(fresh, 0), young);
  EXPECT_EQ(ref_entries() - before, 1u);
  // An entry is the address of the field, not the value in it, and the newest one lies just below
  // ptr.
  EXPECT_EQ(*reinterpret_cast<value **>(Vesk_state->ref_table->ptr - sizeof(value *)), &VESK_FIELD(fresh, 0));
}

// Run in a child: the table's growth is process-wide state.
TEST_F(AllocTest, RefTableCrossesItsThresholdThenDoubles)
{
  // With a minor heap of 32768 words the threshold is 4096 entries and n is 4353. Reaching 4096
  // requests nothing; the next store must request a minor collection and move young_limit to the
  // end of the young area. Exit codes 3, 4 and 5 tell which stage failed.
  EXPECT_EXIT(
      {
        vesk_verb_gc = 0x08;
        vesk_table *t = Vesk_state->ref_table;
        mlsize_t n = Vesk_state->minor_heap_wsz / 8 + 256 + 1;
        value old_block = vesk_alloc_shr(n, 0);
        for (mlsize_t i = 0; i < n; i++) vesk_initialize(&VESK_FIELD(old_block, i), VESK_UNIT);
        value young = vesk_alloc(1, 0);
        size_t filled = size_t(t->ptr - t->base) / sizeof(value *);
        for (mlsize_t i = 0; i < n && filled < Vesk_state->minor_heap_wsz / 8; i++, filled++)
          vesk_modify(&VESK_FIELD(old_block, i), young);
        fprintf(stderr, "full\n");
        if (Vesk_state->requested_minor_gc) _exit(3);
        vesk_modify(&VESK_FIELD(old_block, n - 1), young);
        if (!Vesk_state->requested_minor_gc || Vesk_state->young_limit != Vesk_state->young_alloc_end) _exit(4);
        for (mlsize_t i = 0; i < 256; i++) {
          // The table has room for 256 entries past its threshold. The crossing store used one, so
          // the last of these 256 stores no longer fits and forces the doubling. A collection in
          // between would empty the table, so the pending request must stay unserved here.
          value fresh = vesk_alloc_shr(1, 0);
          vesk_initialize(&VESK_FIELD(fresh, 0), young);
        }
        exit(t->size == 2 * (Vesk_state->minor_heap_wsz / 8) ? 0 : 5);
      },
      ::testing::ExitedWithCode(0),
      "^full\nref_table threshold crossed\nGrowing ref_table to " +
          std::to_string((2 * (Vesk_state->minor_heap_wsz / 8) + 256) * 4 / 1024) + "k bytes\n$");
}

TEST_F(AllocTest, OverwrittenValueIsDarkenedWhileMarking)
{
  value holder = vesk_alloc_shr(2, 0);
  value white = vesk_alloc_shr(1, 0);
  value stored = vesk_alloc_shr(1, 0);
  vesk_initialize(&VESK_FIELD(white, 0), VESK_UNIT);
  vesk_initialize(&VESK_FIELD(stored, 0), VESK_UNIT);
  vesk_initialize(&VESK_FIELD(holder, 0), white);
  vesk_initialize(&VESK_FIELD(holder, 1), VESK_UNIT);
  // The phase is set by hand so that vesk_modify takes its marking path. Darkening the old value
  // keeps a block that was reachable when marking began from being swept after its last reference
  // is overwritten.
  vesk_gc_phase = PHASE_MARK;
  vesk_modify(&VESK_FIELD(holder, 0), stored);
  vesk_gc_phase = PHASE_IDLE;
  EXPECT_EQ(VESK_COLOR_HD(VESK_HD_VAL(white)), BLACK) << "the overwritten block is darkened";
  EXPECT_EQ(VESK_COLOR_HD(VESK_HD_VAL(stored)), WHITE) << "the stored one is not";
  // The mask clears the two color bits, returning the block to white, the color blocks have while
  // the collector is idle.
  VESK_HD_VAL(white) &= ~header_t(0x300);
}

TEST_F(AllocTest, SprintfAroundItsBuffer)
{
  // With the terminating zero, 127 characters take 128 bytes and 128 take 129, so the pair
  // straddles a 128-byte buffer. 2000 characters also put the result in the major heap.
  for (size_t n : {0u, 5u, 127u, 128u, 1000u, 2000u}) {
    std::string want(n, 'a');
    value s = vesk_alloc_sprintf("%s", want.c_str());
    EXPECT_EQ(vesk_string_length(s), n);
    EXPECT_EQ(std::string(VESK_STRING_VAL(s), vesk_string_length(s)), want);
  }
  value s = vesk_alloc_sprintf("%d-%s", 42, "x");
  EXPECT_STREQ(VESK_STRING_VAL(s), "42-x");
}

TEST_F(AllocTest, ArraysOfStrings)
{
  const char *words[] = {"one", "two", "three", nullptr};
  value a = vesk_copy_string_array(words);
  ASSERT_EQ(VESK_WOSIZE_VAL(a), 3u);
  EXPECT_STREQ(VESK_STRING_VAL(VESK_FIELD(a, 2)), "three");
  const char *none[] = {nullptr};
  // The null pointer ends the list and is not counted, so a list holding just that gives the
  // shared atom.
  EXPECT_EQ(vesk_copy_string_array(none), VESK_ATOM(0));
  value some = vesk_alloc_some(VESK_INT(7));
  EXPECT_EQ(VESK_WOSIZE_VAL(some), 1u);
  EXPECT_EQ(VESK_FIELD(some, 0), VESK_INT(7));
}

TEST_F(AllocTest, UpdateDummyCases)
{
  // A double array turns a tag-0 placeholder into a double array.
  value floats = vesk_alloc_float_array(2);
  vesk_store_double_flat_field(floats, 0, 1.5);
  vesk_store_double_flat_field(floats, 1, -2.0);
  value d1 = vesk_alloc_dummy_float(VESK_INT(2));
  EXPECT_EQ(VESK_TAG_VAL(d1), 0u);
  vesk_update_dummy(d1, floats);
  EXPECT_EQ(VESK_TAG_VAL(d1), unsigned(TAG_DOUBLE_ARRAY));
  EXPECT_EQ(vesk_double_flat_field(d1, 1), -2.0);

  // A closure of a recursive group fills the enclosing block of the placeholder.
  value group = vesk_alloc(6, TAG_CLOSURE);
  for (int i = 0; i < 6; i++) VESK_FIELD(group, i) = VESK_INT(i);
  // An infix header sits inside the closure block, and its size field is the distance in words
  // back to the block's start. The header is field 2, so the inner closure begins at field 3, 12
  // bytes after the group.
  VESK_FIELD(group, 2) = value(VESK_MAKE_HEADER(3, TAG_INFIX, WHITE));
  value second = group + 3 * sizeof(value);
  value d2 = vesk_alloc_dummy_infix(VESK_INT(6), VESK_INT(3));
  value d2_block = d2 - 3 * sizeof(value);
  EXPECT_EQ(VESK_TAG_VAL(d2_block), unsigned(TAG_CLOSURE));
  EXPECT_EQ(VESK_FIELD(d2_block, 1), VESK_INT(6));
  EXPECT_EQ(VESK_TAG_VAL(d2), unsigned(TAG_INFIX));
  EXPECT_EQ(VESK_WOSIZE_VAL(d2), 3u);
  // Both arguments point 3 words into their blocks, so the update has to step back to the start of
  // each; fields 0 and 1 show that it did.
  vesk_update_dummy(d2, second);
  // Field 2 is left out because it holds the infix header, not an integer.
  for (int i : {0, 1, 3, 4, 5}) EXPECT_EQ(VESK_FIELD(d2_block, i), VESK_INT(i));

  // Any other block: its tag and fields.
  value pair = vesk_alloc(2, 3);
  VESK_FIELD(pair, 0) = VESK_INT(10);
  VESK_FIELD(pair, 1) = VESK_INT(11);
  value d3 = vesk_alloc_dummy(VESK_INT(2));
  vesk_update_dummy(d3, pair);
  EXPECT_EQ(VESK_TAG_VAL(d3), 3u);
  EXPECT_EQ(VESK_FIELD(d3, 1), VESK_INT(11));
  EXPECT_EQ(VESK_WOSIZE_VAL(d3), 2u);
}

TEST(PageTable, RangesAndKinds)
{
  vesk_page_table_initialize(0);
  // A region far from anything the process maps, used only as addresses.
  char *base = reinterpret_cast<char *>(0xE0000000u);
  ASSERT_EQ(vesk_page_table_add(PAGE_IN_HEAP, base, base + 8192), 0);
  EXPECT_EQ(vesk_page_kind(base), PAGE_IN_HEAP);
  EXPECT_EQ(vesk_page_kind(base + 8191), PAGE_IN_HEAP);
  EXPECT_EQ(vesk_page_kind(base + 8192), 0) << "a range ending on a page boundary does not mark the next page";
  // The start is rounded down and the end up to a page boundary, so these 100 bytes mark the whole
  // 4096-byte page. The new bit is added to those already there.
  ASSERT_EQ(vesk_page_table_add(PAGE_IN_YOUNG, base + 100, base + 200), 0);
  EXPECT_EQ(vesk_page_kind(base), PAGE_IN_HEAP | PAGE_IN_YOUNG) << "a range within one page marks that page";
  // Removal clears just the given bit, so the first page stays young while the second drops to 0.
  vesk_page_table_remove(PAGE_IN_HEAP, base, base + 8192);
  EXPECT_EQ(vesk_page_kind(base), PAGE_IN_YOUNG);
  EXPECT_EQ(vesk_page_kind(base + 4096), 0);
  vesk_page_table_remove(PAGE_IN_YOUNG, base, base + 4096);
  EXPECT_EQ(vesk_page_kind(base), 0);
}

}  // namespace
