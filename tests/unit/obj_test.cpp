// Object, lazy and block primitives: tags and pseudo-tags, new blocks and
// their errors, copies under a new tag, truncation and the leftover block
// it leaves, forward blocks, raw words, identifiers and method lookup.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gc/major_gc.h"
#include "gc/minor_gc.h"
#include "gc/verify.h"
#include "guarded_call.h"
#include "interp_harness.h"
#include "memory/alloc.h"
#include "vesk/address_class.h"
#include "vesk/custom.h"

extern "C" {
// Calls the object, lazy and method-lookup primitives directly as C functions and checks the
// headers, fields and errors they produce. The prototypes are written out by hand, and C linkage
// does not check their types, so they must match the definitions. Helpers fill blocks with rising
// tagged integers, so that a lost or shifted word is noticed. The fixture roots the array r, and
// calls that may raise go through run_guarded, which turns the exception into an outcome to
// inspect. Teardown collects and verifies the heap, so a test must leave its rooted blocks in a
// form the collector can walk.
value vesk_obj_tag(value v);
value vesk_obj_set_tag(value v, value t);
value vesk_obj_block(value tag, value size);
value vesk_obj_with_tag(value tag, value v);
value vesk_obj_dup(value v);
value vesk_obj_truncate(value v, value size);
value vesk_obj_make_forward(value v, value target);
value vesk_lazy_make_forward(value v);
value vesk_obj_raw_field(value v, value i);
value vesk_obj_set_raw_field(value v, value i, value n);
value vesk_obj_add_offset(value v, value d);
value vesk_int_as_pointer(value n);
value vesk_fresh_oo_id(value unit);
value vesk_set_oo_id(value obj);
value vesk_get_public_method(value obj, value label);
}

using lorv_test::GlobalData;
using lorv_test::invalid_argument_text;
using lorv_test::Outcome;
using lorv_test::run_guarded;

namespace {

bool is_young(value v) { return VESK_IS_BLOCK(v) && vesk::is_young(v); }

// The fields count up from base: young_ints(2, 20) gives (20, 21). Larger blocks, such as those of
// 300 fields, need vesk_alloc instead.
value young_ints(mlsize_t n, vesk_intnat base = 0, tag_t tag = 0)
{
  value a = vesk_alloc_small(n, tag);
  for (mlsize_t i = 0; i < n; i++) VESK_FIELD(a, i) = VESK_INT(base + vesk_intnat(i));
  return a;
}

// Allocates in the major heap even for one or two fields, which lets a small block stand for an
// old one without a promotion.
value old_ints(mlsize_t n, vesk_intnat base = 0)
{
  value a = vesk_alloc_shr(n, 0);
  for (mlsize_t i = 0; i < n; i++) vesk_initialize(&VESK_FIELD(a, i), VESK_INT(base + vesk_intnat(i)));
  return a;
}

// The amount of 0 out of 1 means that the box adds nothing to the custom memory budget, so its
// payload does not bring a collection closer.
value boxed(struct custom_operations *ops, const void *payload, size_t bsz)
{
  value v = vesk_alloc_custom(ops, bsz, 0, 1);
  memcpy(VESK_DATA_CUSTOM_VAL(v), payload, bsz);
  return v;
}

vesk_intnat nativeint_of(value v)
{
  vesk_intnat n;
  memcpy(&n, VESK_DATA_CUSTOM_VAL(v), sizeof n);
  return n;
}

// A static string outside every heap area.
struct {
  // The header must lie directly before the bytes, because a value points just past its header.
  // The final byte counts the padding before it, so the length is 4 - 1 - 1 = 2.
  header_t header = VESK_MAKE_HEADER(1, TAG_STRING, BLACK);
  char bytes[4] = {'a', 'b', 0, 1};
} outside_string;

class ObjTest : public ::testing::Test {
 protected:
  static constexpr int root_count = 8;
  value r[root_count];
  local_root_frame frame;
  // As a member it is constructed before SetUp runs. The error checks use it to recognise which
  // exception was raised.
  GlobalData globals;

  void SetUp() override
  {
    for (value &v : r) v = VESK_UNIT;
    vesk_push_local_roots_n(&frame, r, root_count);
    vesk_minor_collection();
  }
  // The frame is popped last, so the values a test leaves in r are still live during the
  // collection and the check.
  void TearDown() override
  {
    vesk_minor_collection();
    const char *fault = vesk_verify_heap_report();
    EXPECT_EQ(fault, nullptr) << fault;
    vesk_pop_local_roots(&frame);
  }
};

TEST_F(ObjTest, TagOfEveryKindOfWord)
{
  r[0] = vesk_copy_double(1.0);
  r[1] = young_ints(2, 0, 7);
  r[2] = old_ints(3);
  // The cases hold unrooted copies of r, so they are built after the last allocation, and nothing
  // in the loop may move the blocks.
  struct Case {
    const char *name;
    value v;
    vesk_intnat tag;
  } cases[] = {
      {"integer", VESK_INT(5), 1000},
      {"negative integer", VESK_INT(-1), 1000},
      {"static string", value(&outside_string.bytes), 1001},
      {"bit 1 set", r[2] + 2, 1002},
      {"float", r[0], TAG_DOUBLE},
      {"young block", r[1], 7},
      {"old block", r[2], 0},
      {"atom", VESK_ATOM(9), 9},
      {"empty float array", VESK_ATOM(TAG_DOUBLE_ARRAY), TAG_DOUBLE_ARRAY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vesk_obj_tag(c.v), VESK_INT(c.tag));
  }
}

TEST_F(ObjTest, SetTagKeepsSizeAndColour)
{
  r[0] = old_ints(3);
  header_t before = VESK_HD_VAL(r[0]);
  vesk_obj_set_tag(r[0], VESK_INT(TAG_LAZY));
  EXPECT_EQ(VESK_TAG_VAL(r[0]), tag_t(TAG_LAZY));
  EXPECT_EQ(VESK_WOSIZE_VAL(r[0]), 3u);
  EXPECT_EQ(VESK_COLOR_HD(VESK_HD_VAL(r[0])), VESK_COLOR_HD(before));
  vesk_obj_set_tag(r[0], VESK_INT(0));
  // Restoring the tag must bring back the whole header word, which shows that no other bit was
  // touched.
  EXPECT_EQ(VESK_HD_VAL(r[0]), before);
}

TEST_F(ObjTest, NewBlockByTagAndSize)
{
  // A string needs at least one word for its padding byte, a closure needs at least two, and a
  // custom block is refused at every size tried.
  struct Case {
    vesk_intnat tag, size;
    bool raises;
  } cases[] = {
      {TAG_STRING, 0, true},   {TAG_STRING, 1, false},  {TAG_STRING, 300, false}, {TAG_CUSTOM, 0, true},
      {TAG_CUSTOM, 3, true},   {TAG_CLOSURE, 0, true},  {TAG_CLOSURE, 1, true},   {TAG_CLOSURE, 2, false},
      {TAG_CLOSURE, -1, false}, {0, 0, false},          {0, 3, false},            {TAG_LAZY, 1, false},
      {TAG_DOUBLE_ARRAY, 4, false}, {0, 300, false},
  };
  for (const Case &c : cases) {
    // A negative closure size is huge unsigned: it passes the size test and
    // fails the allocation.
    bool out_of_memory = c.size < 0;
    SCOPED_TRACE("tag " + std::to_string(c.tag) + " size " + std::to_string(c.size));
    Outcome o = run_guarded([](value *a) { return vesk_obj_block(a[0], a[1]); }, VESK_INT(c.tag), VESK_INT(c.size));
    if (c.raises) {
      EXPECT_EQ(invalid_argument_text(o, globals), "Obj.new_block");
      continue;
    }
    if (out_of_memory) {
      EXPECT_TRUE(lorv_test::raised_out_of_memory(o, globals));
      continue;
    }
    ASSERT_FALSE(o.raised) << invalid_argument_text(o, globals);
    r[0] = o.v;
    EXPECT_EQ(VESK_TAG_VAL(r[0]), tag_t(c.tag));
    EXPECT_EQ(VESK_WOSIZE_VAL(r[0]), mlsize_t(c.size));
    if (c.size == 0) {
      // Blocks of size 0 are not allocated: the result is the static atom for the tag.
      EXPECT_EQ(r[0], VESK_ATOM(c.tag));
    }
    if (c.tag == TAG_STRING) {
      EXPECT_EQ(VESK_FIELD(r[0], c.size - 1), 0) << "the padding word";
      // The zero last word means no padding beyond the final byte, so 1 word gives a length of 3
      // and 300 words give 1199.
      EXPECT_EQ(vesk_string_length(r[0]), mlsize_t(4 * c.size - 1));
    }
    if (c.tag == TAG_CLOSURE) {
      // The raw word 5 is the tagged form of 2, the field where the closure's environment would
      // begin.
      EXPECT_EQ(VESK_FIELD(r[0], 1), 5);
    }
    if (c.tag == 0) {
      for (mlsize_t i = 0; i < mlsize_t(c.size); i++) EXPECT_EQ(VESK_FIELD(r[0], i), VESK_UNIT);
    }
    r[0] = VESK_UNIT;
  }
}

TEST_F(ObjTest, DupAndWithTagCopyEveryWord)
{
  struct Case {
    const char *name;
    mlsize_t wosize;
    tag_t tag, new_tag;
    bool young_copy;
  } cases[] = {
      {"small block", 3, 0, 0, true},
      {"small block, new tag", 3, 0, 5, true},
      {"300 fields", 300, 0, 0, false},
      {"float array of 300 elements", 600, TAG_DOUBLE_ARRAY, TAG_DOUBLE_ARRAY, false},
      {"string", 4, TAG_STRING, TAG_STRING, true},
      {"scanned to unscanned", 3, 0, TAG_ABSTRACT, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    r[0] = vesk_alloc(c.wosize, c.tag);
    // Plain stores are fine in either heap, as the words are tagged integers. The single pointer
    // is added afterwards through vesk_modify, because the blocks of 300 fields are old.
    for (mlsize_t i = 0; i < c.wosize; i++) VESK_FIELD(r[0], i) = VESK_INT(vesk_intnat(i) * 3);
    if (c.tag < TAG_NO_SCAN) {
      r[1] = young_ints(1, 42);  // one young pointer among the fields
      vesk_modify(&VESK_FIELD(r[0], c.wosize - 1), r[1]);
    }
    std::vector<value> words(c.wosize);
    // The snapshot and the comparison must both come before the collection below, which changes
    // the address held in the last field.
    memcpy(words.data(), reinterpret_cast<void *>(r[0]), c.wosize * sizeof(value));
    r[2] = c.new_tag == c.tag ? vesk_obj_dup(r[0]) : vesk_obj_with_tag(VESK_INT(c.new_tag), r[0]);
    ASSERT_NE(r[2], r[0]);
    EXPECT_EQ(VESK_TAG_VAL(r[2]), c.new_tag);
    ASSERT_EQ(VESK_WOSIZE_VAL(r[2]), c.wosize);
    EXPECT_EQ(is_young(r[2]), c.young_copy);
    EXPECT_EQ(memcmp(words.data(), reinterpret_cast<void *>(r[2]), c.wosize * sizeof(value)), 0);
    if (!c.young_copy && c.tag < TAG_NO_SCAN) {
      // The copy is old and holds a young pointer. If the field were not recorded, the next minor
      // collection would leave it with a stale address.
      EXPECT_TRUE(vesk::is_remembered(&VESK_FIELD(r[2], c.wosize - 1))) << "the copied young pointer";
    }
    vesk_minor_collection();
    // A copy with an unscanned tag is skipped here: the collector does not update its fields, so
    // the last one must not be followed after the collection.
    if (c.new_tag < TAG_NO_SCAN) {
      EXPECT_EQ(VESK_FIELD(VESK_FIELD(r[2], c.wosize - 1), 0), VESK_INT(42));
    }
  }
  // A block of size 0 gives the atom of the new tag.
  EXPECT_EQ(vesk_obj_with_tag(VESK_INT(6), VESK_ATOM(0)), VESK_ATOM(6));
  EXPECT_EQ(vesk_obj_dup(VESK_ATOM(3)), VESK_ATOM(3));
}

TEST_F(ObjTest, TruncateSizesAndTheLeftoverBlock)
{
  struct Case {
    const char *name;
    tag_t tag;
    mlsize_t wosize;
    vesk_intnat size;  // the argument
    const char *error;
    // Expected size in words, while the argument counts elements. A float takes two words, so
    // cutting an array of 20 words to 4 floats leaves 8. After an error the size is unchanged.
    mlsize_t new_wosize;
  } cases[] = {
      {"10 fields to 4", 0, 10, 4, nullptr, 4},
      {"10 fields to 9", 0, 10, 9, nullptr, 9},
      {"10 fields to 1", 0, 10, 1, nullptr, 1},
      {"to its own size", 0, 10, 10, nullptr, 10},
      {"to 11", 0, 10, 11, "Obj.truncate", 10},
      {"to 0", 0, 10, 0, "Obj.truncate", 10},
      {"to -1", 0, 10, -1, "Obj.truncate", 10},
      {"float array of 10 to 4", TAG_DOUBLE_ARRAY, 20, 4, nullptr, 8},
      {"float array of 10 to 11", TAG_DOUBLE_ARRAY, 20, 11, "Obj.truncate", 20},
      {"string of 5 words to 2", TAG_STRING, 5, 2, nullptr, 2},
  };
  for (bool old : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(old ? "old " : "young ") + c.name);
      r[0] = old ? vesk_alloc_shr(c.wosize, c.tag) : vesk_alloc_small(c.wosize, c.tag);
      for (mlsize_t i = 0; i < c.wosize; i++) VESK_FIELD(r[0], i) = VESK_INT(vesk_intnat(i));
      header_t colour = VESK_COLOR_HD(VESK_HD_VAL(r[0]));
      Outcome o = run_guarded([](value *a) { return vesk_obj_truncate(a[0], a[1]); }, r[0], VESK_INT(c.size));
      if (c.error != nullptr)
        EXPECT_EQ(invalid_argument_text(o, globals), c.error);
      else
        EXPECT_FALSE(o.raised) << invalid_argument_text(o, globals);
      ASSERT_EQ(VESK_WOSIZE_VAL(r[0]), c.new_wosize);
      EXPECT_EQ(VESK_TAG_VAL(r[0]), c.tag);
      EXPECT_EQ(VESK_COLOR_HD(VESK_HD_VAL(r[0])), colour);
      for (mlsize_t i = 0; i < c.new_wosize; i++) EXPECT_EQ(VESK_FIELD(r[0], i), VESK_INT(vesk_intnat(i)));
      if (c.new_wosize < c.wosize) {
        // The first dropped word becomes the header of the leftover block. Cutting 10 fields to 4
        // turns word 4 into a header for the 10 - 4 - 1 = 5 words after it; cutting to 9 leaves a
        // header with size 0.
        header_t leftover = header_t(VESK_FIELD(r[0], c.new_wosize));
        EXPECT_EQ(VESK_WOSIZE_HD(leftover), c.wosize - c.new_wosize - 1);
        EXPECT_EQ(VESK_TAG_HD(leftover), tag_t(TAG_ABSTRACT));
        // In the major heap the leftover must not be white, or a sweep could take it for a dead
        // block. The minor heap is not swept, and blocks there are white.
        EXPECT_EQ(VESK_COLOR_HD(leftover), old ? BLACK : WHITE);
      }
    }
  }
}

TEST_F(ObjTest, TruncatedOldBlocksKeepTheHeapWalkableThroughMajorCycles)
{
  // Old blocks whose dropped fields held young and old values, truncated
  // while idle and while marking; then full cycles with the heap verified.
  for (bool marking : {false, true}) {
    SCOPED_TRACE(marking ? "while marking" : "idle");
    vesk_empty_minor_heap();
    vesk_finish_major_cycle();
    r[0] = old_ints(50);
    r[1] = old_ints(400);
    r[2] = old_ints(2, 900);  // reachable only from a dropped field of r[0]
    vesk_modify(&VESK_FIELD(r[0], 40), r[2]);
    r[2] = VESK_UNIT;
    if (marking) {
      // A cycle started, nothing scanned yet.
      vesk_empty_minor_heap();
      vesk_finish_major_cycle();
      Vesk_state->requested_major_slice = 0;
      // The forced slice is there only to start a cycle, so the work credit is put back and the
      // pacing of later slices is not affected.
      double saved_credit = vesk_major_work_credit;
      vesk_major_collection_slice(-1);
      vesk_major_work_credit = saved_credit;
      ASSERT_EQ(vesk_gc_phase, vesk_uintnat(PHASE_MARK));
    }
    r[3] = young_ints(2, 7);
    // These stores put young pointers into fields that are about to be dropped. Their table
    // entries may still exist when the next minor collection runs, and by then the fields lie
    // inside a leftover block.
    vesk_modify(&VESK_FIELD(r[0], 30), r[3]);
    vesk_modify(&VESK_FIELD(r[1], 399), r[3]);
    // Read before the truncation, since field 40 is out of bounds afterwards. The block is old, so
    // its address stays valid.
    value dropped_old = VESK_FIELD(r[0], 40);
    if (marking) {
      ASSERT_EQ(VESK_COLOR_HD(VESK_HD_VAL(dropped_old)), WHITE) << "not reached yet";
    }
    vesk_obj_truncate(r[0], VESK_INT(20));
    vesk_obj_truncate(r[1], VESK_INT(1));
    if (marking) {
      // Marking has not reached this block, and the only field leading to it is about to disappear
      // from r[0]. Darkening it keeps everything that was reachable when the cycle began alive
      // until the cycle ends.
      EXPECT_NE(VESK_COLOR_HD(VESK_HD_VAL(dropped_old)), WHITE) << "a dropped value is darkened";
    }
    // When marking was under way, the first round completes that cycle. The later rounds run whole
    // cycles over a heap that contains the leftover blocks.
    for (int cycle = 0; cycle < 3; cycle++) {
      vesk_empty_minor_heap();
      vesk_finish_major_cycle();
      const char *fault = vesk_verify_heap_report();
      ASSERT_EQ(fault, nullptr) << fault;
    }
    EXPECT_EQ(VESK_WOSIZE_VAL(r[0]), 20u);
    EXPECT_EQ(VESK_FIELD(r[0], 19), VESK_INT(19));
    EXPECT_EQ(VESK_FIELD(r[1], 0), VESK_INT(0));
  }
}

TEST_F(ObjTest, ForwardBlocksForLazyValues)
{
  r[0] = young_ints(1, 3, TAG_LAZY);
  r[1] = old_ints(1, 11);
  r[2] = young_ints(2, 20);
  vesk_obj_make_forward(r[0], r[2]);
  EXPECT_EQ(VESK_TAG_VAL(r[0]), tag_t(TAG_FORWARD));
  EXPECT_EQ(VESK_FIELD(r[0], 0), r[2]);
  // An old lazy block made to forward to a young value is remembered.
  vesk_obj_set_tag(r[1], VESK_INT(TAG_LAZY));
  vesk_obj_make_forward(r[1], r[2]);
  EXPECT_EQ(VESK_TAG_VAL(r[1]), tag_t(TAG_FORWARD));
  EXPECT_TRUE(vesk::is_remembered(&VESK_FIELD(r[1], 0)));
  r[3] = vesk_lazy_make_forward(r[2]);
  EXPECT_TRUE(is_young(r[3]));
  EXPECT_EQ(VESK_TAG_VAL(r[3]), tag_t(TAG_FORWARD));
  EXPECT_EQ(VESK_WOSIZE_VAL(r[3]), 1u);
  EXPECT_EQ(VESK_FIELD(r[3], 0), r[2]);
  vesk_minor_collection();
  // The old block's field must now lead to the promoted copy, whose fields are 20 and 21. Only the
  // recorded entry makes the collector update it.
  EXPECT_EQ(VESK_FIELD(VESK_FIELD(r[1], 0), 1), VESK_INT(21));
}

TEST_F(ObjTest, RawFieldsAndOffsets)
{
  r[0] = young_ints(3, 0);
  r[1] = vesk_obj_raw_field(r[0], VESK_INT(1));
  EXPECT_EQ(VESK_CUSTOM_OPS_VAL(r[1]), &vesk_nativeint_ops);
  EXPECT_EQ(nativeint_of(r[1]), VESK_INT(1)) << "the raw word of the tagged 1";
  vesk_intnat word = 0x1234568;  // even: would not be an integer
  r[2] = boxed(&vesk_nativeint_ops, &word, sizeof word);
  vesk_obj_set_raw_field(r[0], VESK_INT(2), r[2]);
  EXPECT_EQ(VESK_FIELD(r[0], 2), word);
  // The even word looks like a block pointer, so it must be replaced before anything allocates:
  // r[0] is rooted, and a collection would try to follow it.
  VESK_FIELD(r[0], 2) = VESK_UNIT;

  struct Case {
    int32_t offset;
  } offsets[] = {{0}, {4}, {-4}, {-8}, {12}};
  for (const Case &c : offsets) {
    SCOPED_TRACE(c.offset);
    r[3] = boxed(&vesk_int32_ops, &c.offset, sizeof c.offset);
    // A negative offset wraps around as an unsigned number, so adding -4 gives the address one
    // word lower. The result may not be a valid block, so it is compared at once and not stored in
    // a root.
    EXPECT_EQ(vesk_obj_add_offset(r[0], r[3]), value(vesk_uintnat(r[0]) + vesk_uintnat(c.offset)));
  }
  const vesk_intnat ints[] = {0, 1, -1, 0x12345, (vesk_intnat(1) << 29) + 3};
  // The result is the tagged word without its tag bit: 5 is stored as 11 and gives 10, and -1
  // gives -2.
  for (vesk_intnat n : ints) EXPECT_EQ(vesk_int_as_pointer(VESK_INT(n)), value(vesk_uintnat(n) * 2)) << n;
}

TEST_F(ObjTest, IdentifiersFollowOneAnother)
{
  // The counter is shared by the whole process, so the first identifier can be any number and the
  // checks are relative to it.
  value first = vesk_fresh_oo_id(VESK_UNIT);
  ASSERT_TRUE(VESK_IS_INT(first));
  EXPECT_EQ(vesk_fresh_oo_id(VESK_UNIT), VESK_INT(VESK_INTVAL(first) + 1));
  r[0] = vesk_alloc_small(2, TAG_OBJECT);
  VESK_FIELD(r[0], 0) = VESK_UNIT;
  VESK_FIELD(r[0], 1) = VESK_UNIT;
  EXPECT_EQ(vesk_set_oo_id(r[0]), r[0]);
  // vesk_set_oo_id takes the next number from the same counter: first + 1 went to the call above,
  // so the object gets first + 2.
  EXPECT_EQ(VESK_FIELD(r[0], 1), VESK_INT(VESK_INTVAL(first) + 2));
  EXPECT_EQ(vesk_fresh_oo_id(VESK_UNIT), VESK_INT(VESK_INTVAL(first) + 3));
}

// An object whose method table has the given labels (sorted); method k is the
// block [k] of tag 0.
value object_with_methods(value *roots, const std::vector<vesk_intnat> &labels)
{
  // Field 0 holds the number of methods, and the pairs start at field 2: method k is at 2 + 2k and
  // its label at 3 + 2k. The first two slots of roots are used as work space and must already be
  // registered as roots.
  mlsize_t n = labels.size();
  roots[0] = vesk_alloc(2 + 2 * n, 0);
  VESK_FIELD(roots[0], 0) = VESK_INT(vesk_intnat(n));
  for (mlsize_t k = 0; k < n; k++) {
    roots[1] = young_ints(1, vesk_intnat(k));
    // Allocating the method block may have moved the table, even into the major heap. It is
    // therefore read again through roots[0] and written through vesk_modify, while the label is an
    // integer and needs only a plain store.
    vesk_modify(&VESK_FIELD(roots[0], 2 + 2 * k), roots[1]);
    VESK_FIELD(roots[0], 3 + 2 * k) = VESK_INT(labels[k]);
  }
  roots[1] = vesk_alloc_small(2, TAG_OBJECT);
  VESK_FIELD(roots[1], 0) = roots[0];
  VESK_FIELD(roots[1], 1) = VESK_INT(0);
  return roots[1];
}

TEST_F(ObjTest, PublicMethodFoundByLabelOrZero)
{
  // The tables cover no method, one, two, an even and an odd count, with negative labels,
  // neighbouring labels and wide gaps.
  const std::vector<std::vector<vesk_intnat>> tables = {
      {},
      {17},
      {-5, 40},
      {-1000000, -3, 0, 8, 9, 120, 5000, 1 << 29},
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
  };
  for (const auto &labels : tables) {
    SCOPED_TRACE(std::to_string(labels.size()) + " methods");
    r[2] = object_with_methods(r, labels);
    // Every label finds its own method; a miss returns the raw word 0.
    for (size_t k = 0; k < labels.size(); k++) {
      value m = vesk_get_public_method(r[2], VESK_INT(labels[k]));
      // A failed lookup returns the raw word 0, whose low bit is clear, so it would pass as a
      // block. The extra comparison with 0 rules that out before the field is read.
      ASSERT_TRUE(VESK_IS_BLOCK(m) && m != 0) << "label " << labels[k];
      EXPECT_EQ(VESK_FIELD(m, 0), VESK_INT(vesk_intnat(k))) << "label " << labels[k];
    }
    // The smallest and the largest tagged integer lie below and above all labels, so they test
    // both ends of the search.
    std::vector<vesk_intnat> misses = {-(vesk_intnat(1) << 30), (vesk_intnat(1) << 30) - 1};
    for (size_t k = 0; k < labels.size(); k++) {
      misses.push_back(labels[k] - 1);
      misses.push_back(labels[k] + 1);
    }
    for (vesk_intnat miss : misses) {
      bool present = false;
      // A neighbour of one label can itself be a label: 8 + 1 = 9 in the fourth table. Such values
      // are skipped, and for the labels 1 to 17 only 0 and 18 remain as neighbours.
      for (vesk_intnat l : labels) present = present || l == miss;
      if (present) continue;
      EXPECT_EQ(vesk_get_public_method(r[2], VESK_INT(miss)), 0) << "label " << miss;
    }
  }
}

}  // namespace
