// Array and float-array primitives: bound checks, creation limits and
// placement, blits and fills against a model of plain vectors, the write
// barrier's remembered set, and gathering (sub, append, concat).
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
#include "vesk/array.h"

extern "C" {
value vesk_array_get_addr(value a, value i);
value vesk_floatarray_get(value a, value i);
value vesk_array_get(value a, value i);
value vesk_array_set_addr(value a, value i, value v);
value vesk_floatarray_set(value a, value i, value v);
value vesk_array_set(value a, value i, value v);
value vesk_array_unsafe_get(value a, value i);
value vesk_floatarray_unsafe_get(value a, value i);
value vesk_array_unsafe_set(value a, value i, value v);
value vesk_floatarray_unsafe_set(value a, value i, value v);
value vesk_make_vect(value len, value init);
value vesk_make_array(value a);
value vesk_floatarray_create(value len);
value vesk_make_float_vect(value len);
value vesk_array_blit(value a1, value o1, value a2, value o2, value n);
value vesk_floatarray_blit(value a1, value o1, value a2, value o2, value n);
value vesk_array_fill(value a, value o, value n, value v);
value vesk_array_sub(value a, value o, value n);
value vesk_array_append(value a1, value a2);
value vesk_array_concat(value list);
}

using lorv_test::GlobalData;
using lorv_test::invalid_argument_text;
using lorv_test::Outcome;
using lorv_test::run_guarded;

namespace {

// One bit of the 32-bit word marks an integer, which leaves 31 bits: from -1073741824 to
// 1073741823.
constexpr vesk_intnat max_int = (vesk_intnat(1) << 30) - 1;
constexpr vesk_intnat min_int = -(vesk_intnat(1) << 30);

// The block test comes first because an integer is not an address and must not reach the heap
// checks.
bool is_young(value v) { return VESK_IS_BLOCK(v) && vesk::is_young(v); }
bool is_old(value v) { return VESK_IS_BLOCK(v) && VESK_IS_IN_HEAP(v) && !vesk::is_young(v); }

// Entries are counted per field, not per block. A minor collection empties the table, so a count
// taken before one cannot be compared with a count taken after it.
size_t ref_entries()
{
  vesk_table *t = Vesk_state->ref_table;
  return size_t(t->ptr - t->base) / sizeof(value *);
}

// Element i of an ordinary array is the integer base + i.
value young_ints(mlsize_t n, vesk_intnat base = 0)
{
  value a = vesk_alloc_small(n, 0);
  // The fields are stored directly, without the write barrier, because the block is new and lies
  // in the minor heap.
  for (mlsize_t i = 0; i < n; i++) VESK_FIELD(a, i) = VESK_INT(base + vesk_intnat(i));
  return a;
}

value old_ints(mlsize_t n, vesk_intnat base = 0)
{
  value a = vesk_alloc_shr(n, 0);
  // vesk_initialize fits here because a new major block has no earlier field values for
  // vesk_modify to examine.
  for (mlsize_t i = 0; i < n; i++) vesk_initialize(&VESK_FIELD(a, i), VESK_INT(base + vesk_intnat(i)));
  return a;
}

// Element i of a float array is base + i + 0.5.
value floats(mlsize_t n, double base = 0)
{
  // With base 100, element 2 is 102.5. The fraction shows up any mix-up between flat doubles and
  // tagged integers. A length of 0 gives the atom of tag 0.
  value a = vesk_alloc_float_array(n);
  for (mlsize_t i = 0; i < n; i++) vesk_store_double_flat_field(a, i, base + double(i) + 0.5);
  return a;
}

// The vector is not a root, so the collector does not update block pointers copied into it. The
// tests use it for arrays of integers, which a collection leaves unchanged.
std::vector<value> fields_of(value a)
{
  std::vector<value> out;
  for (mlsize_t i = 0; i < VESK_WOSIZE_VAL(a); i++) out.push_back(VESK_FIELD(a, i));
  return out;
}

std::vector<double> doubles_of(value a)
{
  std::vector<double> out;
  // An element spans two words, so the element count is half the block size.
  for (mlsize_t i = 0; i < VESK_WOSIZE_VAL(a) / 2; i++) out.push_back(vesk_double_flat_field(a, i));
  return out;
}

// Every test starts with an empty minor heap and keeps its values in r, a
// local root frame; the heap must verify at the end.
class ArrayTest : public ::testing::Test {
 protected:
  static constexpr int root_count = 8;
  // The collector treats these slots as roots and rewrites them when it moves a block. Code that
  // allocates must read a value from its slot again afterwards rather than keep an earlier copy.
  value r[root_count];
  local_root_frame frame;
  GlobalData globals;

  void SetUp() override
  {
    // The slots get valid values before the frame is pushed, since a collection would otherwise
    // follow whatever they happened to contain.
    for (value &v : r) v = VESK_UNIT;
    vesk_push_local_roots_n(&frame, r, root_count);
    // Starting from an empty minor heap also empties the remembered set and makes an unplanned
    // collection in the middle of a test unlikely.
    vesk_minor_collection();
  }
  void TearDown() override
  {
    // Collecting first promotes the survivors, so the verifier also sees the fields the barrier
    // should have recorded. A field that was missed would still point into the emptied minor heap.
    vesk_minor_collection();
    const char *fault = vesk_verify_heap_report();
    // The message after << is evaluated on failure alone, so a null report is not streamed.
    EXPECT_EQ(fault, nullptr) << fault;
    // The frame is popped last, because the collection and the verification above still need r as
    // roots.
    vesk_pop_local_roots(&frame);
  }
};

// The kinds of array a primitive may be given.
enum class Kind { ordinary, float_array, empty };

// The base of 100 keeps element values distinct from indices: element 2 is 102 or 102.5. For the
// empty kind n is ignored and the shared atom is returned.
value array_of_kind(Kind kind, mlsize_t n)
{
  switch (kind) {
    case Kind::ordinary: return young_ints(n, 100);
    case Kind::float_array: return floats(n, 100);
    case Kind::empty: return VESK_ATOM(0);
  }
  return VESK_UNIT;
}

TEST_F(ArrayTest, IndexOutsideTheArrayIsABoundErrorForEveryAccessor)
{
  struct Accessor {
    const char *name;
    value (*call)(value *args);  // args: array, index
    // These flags skip the kinds an accessor does not accept. The empty array has tag 0 whatever
    // its elements would be, so it goes to all six accessors.
    bool float_only, ordinary_only;
  } accessors[] = {
      {"get", [](value *a) { return vesk_array_get(a[0], a[1]); }, false, false},
      {"get_addr", [](value *a) { return vesk_array_get_addr(a[0], a[1]); }, false, true},
      {"floatarray_get", [](value *a) { return vesk_floatarray_get(a[0], a[1]); }, true, false},
      {"set", [](value *a) { return vesk_array_set(a[0], a[1], a[2]); }, false, false},
      {"set_addr", [](value *a) { return vesk_array_set_addr(a[0], a[1], a[2]); }, false, true},
      {"floatarray_set", [](value *a) { return vesk_floatarray_set(a[0], a[1], a[2]); }, true, false},
  };
  const Kind kinds[] = {Kind::ordinary, Kind::float_array, Kind::empty};
  const vesk_intnat lengths[] = {1, 3};
  // The indices cover both sides of each bound: 1 is outside for length 1 and inside for length 3.
  // The negative ones catch a signed comparison that tests the upper bound alone.
  const vesk_intnat indices[] = {min_int, -1, 0, 1, 2, 3, 4, max_int};
  for (const Accessor &acc : accessors) {
    for (Kind kind : kinds) {
      if (acc.float_only && kind == Kind::ordinary) continue;
      if (acc.ordinary_only && kind == Kind::float_array) continue;
      for (vesk_intnat len : lengths) {
        for (vesk_intnat i : indices) {
          vesk_intnat real_len = kind == Kind::empty ? 0 : len;
          SCOPED_TRACE(std::string(acc.name) + " kind " + std::to_string(int(kind)) + " length " +
                       std::to_string(real_len) + " index " + std::to_string(i));
          // The array is built again for each index because the setters change it. It is stored in
          // r before the double is allocated, so a collection there would keep it and update its
          // address.
          r[0] = array_of_kind(kind, mlsize_t(len));
          r[1] = vesk_copy_double(7.25);  // a value any kind of array can store
          // run_guarded turns a raised exception into an Outcome, so one failing call does not end
          // the loop. The getters ignore the third argument.
          Outcome o = run_guarded(acc.call, r[0], VESK_INT(i), r[1]);
          bool inside = i >= 0 && i < real_len;
          if (inside) {
            EXPECT_FALSE(o.raised) << invalid_argument_text(o, globals);
          } else {
            EXPECT_EQ(invalid_argument_text(o, globals), "index out of bounds");
          }
        }
      }
    }
  }
}

TEST_F(ArrayTest, GetAndSetReachTheElementOfEitherKind)
{
  r[0] = young_ints(5);
  r[1] = floats(5);
  r[2] = vesk_copy_double(-3.5);
  struct Setter {
    const char *name;
    value (*set)(value, value, value);
    value (*get)(value, value);
  } ordinary[] = {{"set/get", vesk_array_set, vesk_array_get},
                  {"set_addr/get_addr", vesk_array_set_addr, vesk_array_get_addr},
                  {"unsafe", vesk_array_unsafe_set, vesk_array_unsafe_get}},
    flat[] = {{"set/get", vesk_array_set, vesk_array_get},
              {"floatarray", vesk_floatarray_set, vesk_floatarray_get},
              {"unsafe", vesk_array_unsafe_set, vesk_array_unsafe_get},
              {"floatarray unsafe", vesk_floatarray_unsafe_set, vesk_floatarray_unsafe_get}};
  // Each pair works on its own element: ordinary pairs use 0 to 2 and flat pairs 0 to 3. Element 4
  // stays untouched in both arrays and is checked at the end.
  vesk_intnat i = 0;
  for (const Setter &s : ordinary) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.set(r[0], VESK_INT(i), VESK_INT(40 + i)), VESK_UNIT);
    EXPECT_EQ(s.get(r[0], VESK_INT(i)), VESK_INT(40 + i));
    // Reading the field directly catches a setter and getter that agree with each other but use
    // the wrong slot.
    EXPECT_EQ(VESK_FIELD(r[0], i), VESK_INT(40 + i));
    i++;
  }
  i = 0;
  for (const Setter &s : flat) {
    SCOPED_TRACE(s.name);
    // The same box is refilled for each pair, giving -3.5, -4.5, -5.5 and -6.5, so a value left by
    // an earlier pair cannot pass for the current one.
    vesk_store_double_val(r[2], -3.5 - double(i));
    EXPECT_EQ(s.set(r[1], VESK_INT(i), r[2]), VESK_UNIT);
    r[3] = s.get(r[1], VESK_INT(i));
    ASSERT_EQ(VESK_TAG_VAL(r[3]), tag_t(TAG_DOUBLE));
    EXPECT_EQ(vesk_double_val(r[3]), -3.5 - double(i));
    EXPECT_EQ(vesk_double_flat_field(r[1], i), -3.5 - double(i));
    i++;
  }
  // The untouched element keeps its value.
  EXPECT_EQ(vesk_double_flat_field(r[1], 4), 4.5);
  EXPECT_EQ(VESK_FIELD(r[0], 4), VESK_INT(4));
}

TEST_F(ArrayTest, FloatElementIsBoxedAfreshOnEveryRead)
{
  r[0] = floats(2);
  r[1] = vesk_array_get(r[0], VESK_INT(1));
  r[2] = vesk_array_get(r[0], VESK_INT(1));
  // A flat array holds bare doubles, so a read has to allocate a box for the result. Both boxes
  // are kept in r, so they are alive together and must differ in address.
  EXPECT_NE(r[1], r[2]);
  EXPECT_TRUE(is_young(r[1]) && is_young(r[2]));
  EXPECT_EQ(vesk_double_val(r[1]), 1.5);
  EXPECT_EQ(vesk_double_val(r[2]), 1.5);
}

TEST_F(ArrayTest, SettingAYoungValueIntoAnOldArrayIsRemembered)
{
  r[0] = old_ints(300);
  r[1] = young_ints(2, 7);
  size_t before = ref_entries();
  vesk_array_set(r[0], VESK_INT(299), r[1]);
  vesk_array_unsafe_set(r[0], VESK_INT(3), r[1]);
  EXPECT_TRUE(vesk::is_remembered(&VESK_FIELD(r[0], 299)));
  EXPECT_TRUE(vesk::is_remembered(&VESK_FIELD(r[0], 3)));
  // Both fields refer to the same young block, yet each needs its own entry, because the collector
  // has to update each field when the block moves.
  EXPECT_EQ(ref_entries(), before + 2);
  vesk_minor_collection();
  ASSERT_TRUE(is_old(VESK_FIELD(r[0], 299)));
  // The block is promoted once and both fields are redirected to that single copy, so sharing
  // survives.
  EXPECT_EQ(VESK_FIELD(r[0], 299), VESK_FIELD(r[0], 3));
  EXPECT_EQ(VESK_FIELD(VESK_FIELD(r[0], 299), 1), VESK_INT(8));
}

TEST_F(ArrayTest, MakeVectSizesKindsAndPlacement)
{
  // A double takes two words, so float lengths reach each limit at half the ordinary length. 128
  // doubles fill the 256 words allowed in the minor heap, and 2097151 need 4194302 words, within
  // the 4194303 a block can have; 2097152 need 4194304 and are refused.
  struct Case {
    vesk_intnat len;
    bool float_init;
    const char *error;  // expected Invalid_argument text, or null
    bool young;         // where the result lies
  } cases[] = {
      {0, false, nullptr, false},         {0, true, nullptr, false},
      {1, false, nullptr, true},          {1, true, nullptr, true},
      {128, true, nullptr, true},         {129, true, nullptr, false},
      {256, false, nullptr, true},        {257, false, nullptr, false},
      {2097151, true, nullptr, false},    {2097152, true, "Array.make", false},
      {4194303, false, nullptr, false},   {4194304, false, "Array.make", false},
      {-1, false, "Array.make", false},   {-1, true, "Array.make", false},
      {min_int, false, "Array.make", false}, {max_int, true, "Array.make", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.len) + (c.float_init ? " float" : " int"));
    r[1] = c.float_init ? vesk_copy_double(2.5) : VESK_INT(9);
    Outcome o = run_guarded([](value *a) { return vesk_make_vect(a[0], a[1]); }, VESK_INT(c.len), r[1]);
    if (c.error != nullptr) {
      EXPECT_EQ(invalid_argument_text(o, globals), c.error);
      continue;
    }
    ASSERT_FALSE(o.raised) << invalid_argument_text(o, globals);
    // The result is rooted before anything else can allocate.
    r[0] = o.v;
    if (c.len == 0) {
      EXPECT_EQ(r[0], VESK_ATOM(0)) << "the empty array is the atom of tag 0, whatever init is";
      continue;
    }
    EXPECT_EQ(is_young(r[0]), c.young);
    ASSERT_EQ(vesk_array_length(r[0]), mlsize_t(c.len));
    EXPECT_EQ(vesk_is_double_array(r[0]), c.float_init ? 1 : 0);
    // The first, middle and last elements stand for the whole array, since the longest case has
    // over four million fields. For length 1 all three are index 0.
    for (mlsize_t i : {mlsize_t(0), mlsize_t(c.len / 2), mlsize_t(c.len - 1)}) {
      if (c.float_init)
        EXPECT_EQ(vesk_double_flat_field(r[0], i), 2.5);
      else
        EXPECT_EQ(VESK_FIELD(r[0], i), VESK_INT(9));
    }
    // Dropping the root lets the collector reclaim the block; the largest take about 16 MB.
    r[0] = VESK_UNIT;
  }
}

TEST_F(ArrayTest, MakeVectOfAYoungInitPromotesItFirst)
{
  // A result of 1000 words goes to the major heap, so storing a young init directly would need
  // 1000 remembered entries. Promoting init with one minor collection avoids them.
  r[1] = young_ints(3, 1);
  double collections = double(Vesk_state->stat_minor_collections);
  size_t before = ref_entries();
  r[0] = vesk_make_vect(VESK_INT(1000), r[1]);
  EXPECT_EQ(double(Vesk_state->stat_minor_collections), collections + 1);
  ASSERT_TRUE(is_old(r[0]));
  ASSERT_TRUE(is_old(r[1])) << "init was promoted";
  // r[1] is a root and now holds the promoted address, so this comparison also shows that the
  // array was filled after the move, not with the old address.
  for (mlsize_t i = 0; i < 1000; i++) ASSERT_EQ(VESK_FIELD(r[0], i), r[1]) << i;
  EXPECT_EQ(ref_entries(), 0u) << "no field of the new array points into the minor heap";
  (void)before;
  // An old init needs no collection.
  collections = double(Vesk_state->stat_minor_collections);
  r[2] = vesk_make_vect(VESK_INT(1000), r[1]);
  EXPECT_EQ(double(Vesk_state->stat_minor_collections), collections);
  EXPECT_EQ(VESK_FIELD(r[2], 999), r[1]);
}

TEST_F(ArrayTest, MakeArrayUnboxesAnArrayOfFloats)
{
  struct Case {
    mlsize_t len;
    bool young;
  } cases[] = {{1, true}, {128, true}, {129, false}, {300, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.len);
    // vesk_alloc sets the fields of a tag-0 block to unit, so a collection during the boxing below
    // finds valid fields.
    r[0] = vesk_alloc(c.len, 0);
    for (mlsize_t i = 0; i < c.len; i++) {
      r[1] = vesk_copy_double(double(i) * 1.25);
      // For length 300 the source lies in the major heap while the boxes are young, so the store
      // must go through the barrier.
      vesk_modify(&VESK_FIELD(r[0], i), r[1]);
    }
    r[2] = vesk_make_array(r[0]);
    ASSERT_EQ(VESK_TAG_VAL(r[2]), tag_t(TAG_DOUBLE_ARRAY));
    // Placement follows the unboxed size: 129 boxed elements fit in the minor heap as 129 words,
    // but their flat copy needs 258 and goes to the major heap.
    EXPECT_EQ(is_young(r[2]), c.young);
    ASSERT_EQ(vesk_array_length(r[2]), c.len);
    for (mlsize_t i = 0; i < c.len; i++) ASSERT_EQ(vesk_double_flat_field(r[2], i), double(i) * 1.25) << i;
  }
  // Anything else comes back unchanged.
  r[0] = young_ints(3);
  EXPECT_EQ(vesk_make_array(r[0]), r[0]);
  EXPECT_EQ(vesk_make_array(VESK_ATOM(0)), VESK_ATOM(0));
  r[1] = floats(2);
  EXPECT_EQ(vesk_make_array(r[1]), r[1]);
  r[2] = vesk_alloc_small(1, 0);
  VESK_FIELD(r[2], 0) = young_ints(2);  // a block, but not a float
  EXPECT_EQ(vesk_make_array(r[2]), r[2]);
}

TEST_F(ArrayTest, FloatArrayCreationSizesAndPlacement)
{
  // Both creators share the same limits and report the same error text. The largest length is
  // 2097151, half of MAX_WOSIZE rounded down.
  struct Case {
    vesk_intnat len;
    bool ok, young;
  } cases[] = {{0, true, false},        {1, true, true},        {128, true, true},       {129, true, false},
               {2097151, true, false},  {2097152, false, false}, {-1, false, false},     {max_int, false, false},
               {min_int, false, false}};
  struct Creator {
    const char *name;
    value (*call)(value *args);
  } creators[] = {{"floatarray_create", [](value *a) { return vesk_floatarray_create(a[0]); }},
                  {"make_float_vect", [](value *a) { return vesk_make_float_vect(a[0]); }}};
  for (const Creator &cr : creators) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(cr.name) + " " + std::to_string(c.len));
      Outcome o = run_guarded(cr.call, VESK_INT(c.len));
      if (!c.ok) {
        EXPECT_EQ(invalid_argument_text(o, globals), "Float.Array.create");
        continue;
      }
      ASSERT_FALSE(o.raised);
      if (c.len == 0) {
        EXPECT_EQ(o.v, VESK_ATOM(0)) << "tag 0, not an empty block of the float-array tag";
        continue;
      }
      EXPECT_EQ(VESK_TAG_VAL(o.v), tag_t(TAG_DOUBLE_ARRAY));
      // The block size counts words, so it is twice the element count.
      EXPECT_EQ(VESK_WOSIZE_VAL(o.v), mlsize_t(2 * c.len));
      EXPECT_EQ(is_young(o.v), c.young);
    }
  }
}

// A blit's expected result, from plain vectors.
template <typename T> std::vector<T> blit_model(std::vector<T> dst, const std::vector<T> &src, size_t o1, size_t o2, size_t n)
{
  // The source range is copied out before anything is written, so overlap cannot affect the model.
  // For {0, 3, 5} on 0 to 9 the result is 0 1 2 0 1 2 3 4 8 9. Both ranges must lie inside their
  // vectors.
  std::vector<T> moved(src.begin() + long(o1), src.begin() + long(o1 + n));
  std::copy(moved.begin(), moved.end(), dst.begin() + long(o2));
  return dst;
}

struct BlitCase {
  // o1 is the source offset, o2 the destination offset and n the number of elements.
  mlsize_t o1, o2, n;
};
// Within one array of 10: overlapping both ways, equal offsets, the ends, nothing.
const BlitCase blit_cases[] = {{0, 3, 5}, {3, 0, 5}, {0, 1, 9}, {1, 0, 9}, {2, 2, 4},
                               {0, 9, 1}, {9, 0, 1}, {4, 4, 0}, {0, 0, 10}};

TEST_F(ArrayTest, BlitWithinOneArrayIsOverlapSafeInBothDirections)
{
  // The direction of the copy matters. For {0, 3, 5} an ascending loop would reread elements it
  // had overwritten and leave 0 1 2 0 1 2 0 1 8 9; for {3, 0, 5} a descending loop would start
  // with 6 7 5. Old arrays are tried as well because their stores must respect the write barrier.
  for (bool old : {false, true}) {
    for (const BlitCase &c : blit_cases) {
      SCOPED_TRACE((old ? "old " : "young ") + std::to_string(c.o1) + " -> " + std::to_string(c.o2) + " n " +
                   std::to_string(c.n));
      r[0] = old ? old_ints(10) : young_ints(10);
      std::vector<value> before = fields_of(r[0]);
      vesk_array_blit(r[0], VESK_INT(c.o1), r[0], VESK_INT(c.o2), VESK_INT(c.n));
      EXPECT_EQ(fields_of(r[0]), blit_model(before, before, c.o1, c.o2, c.n));
    }
  }
  // The generic primitive has to recognise the float tag and count in doubles, while the other one
  // is given nothing but float arrays. Both must match the same model.
  for (bool generic : {false, true}) {
    for (const BlitCase &c : blit_cases) {
      SCOPED_TRACE((generic ? "float generic " : "floatarray_blit ") + std::to_string(c.o1) + " -> " +
                   std::to_string(c.o2) + " n " + std::to_string(c.n));
      r[0] = floats(10);
      std::vector<double> before = doubles_of(r[0]);
      (generic ? vesk_array_blit : vesk_floatarray_blit)(r[0], VESK_INT(c.o1), r[0], VESK_INT(c.o2), VESK_INT(c.n));
      EXPECT_EQ(doubles_of(r[0]), blit_model(before, before, c.o1, c.o2, c.n));
    }
  }
}

TEST_F(ArrayTest, BlitOfYoungValuesIntoAnOldArrayRemembersEachField)
{
  // Source: a young array of young blocks; destination: an old array of 300.
  r[1] = vesk_alloc_small(6, 0);
  // The fields get integers first because the allocations below could start a collection, which
  // would scan r[1] and must not find uninitialised fields.
  for (mlsize_t i = 0; i < 6; i++) VESK_FIELD(r[1], i) = VESK_INT(0);
  for (mlsize_t i = 0; i < 6; i++) {
    // The cell is allocated before r[1] is read for the store, so the store uses the current
    // address of the array. The plain store without the barrier relies on r[1] still being young.
    value cell = young_ints(1, vesk_intnat(i) + 50);
    VESK_FIELD(r[1], i) = cell;
  }
  VESK_FIELD(r[1], 5) = VESK_INT(77);  // an integer among them
  r[0] = old_ints(300);
  // Source element i lands in field 290 + i, so the five cells go to 290 to 294 and the integer to
  // 295.
  vesk_array_blit(r[1], VESK_INT(0), r[0], VESK_INT(290), VESK_INT(6));
  for (mlsize_t i = 290; i < 295; i++) EXPECT_TRUE(vesk::is_remembered(&VESK_FIELD(r[0], i))) << i;
  EXPECT_FALSE(vesk::is_remembered(&VESK_FIELD(r[0], 295))) << "an integer needs no entry";
  vesk_minor_collection();
  for (mlsize_t i = 290; i < 295; i++) {
    value cell = VESK_FIELD(r[0], i);
    ASSERT_TRUE(is_old(cell)) << i;
    // Cell i was built with i + 50, so field 292 must lead to 52 after promotion.
    EXPECT_EQ(VESK_FIELD(cell, 0), VESK_INT(vesk_intnat(i) - 290 + 50));
  }
  EXPECT_EQ(VESK_FIELD(r[0], 295), VESK_INT(77));
  // Fields 289 and 296 border the copied range and must keep their original values.
  EXPECT_EQ(VESK_FIELD(r[0], 289), VESK_INT(289));
  EXPECT_EQ(VESK_FIELD(r[0], 296), VESK_INT(296));
}

TEST_F(ArrayTest, FillStoresOnlyInsideItsRange)
{
  struct Case {
    mlsize_t o, n;
  } cases[] = {{0, 0}, {0, 1}, {3, 4}, {9, 1}, {0, 10}};
  // Shape 0 is a young array, shape 1 an old one and shape 2 a float array.
  for (int shape = 0; shape < 3; shape++) {
    for (const Case &c : cases) {
      SCOPED_TRACE("shape " + std::to_string(shape) + " from " + std::to_string(c.o) + " n " + std::to_string(c.n));
      if (shape == 2) {
        r[0] = floats(10);
        r[1] = vesk_copy_double(-1.0);
        std::vector<double> want = doubles_of(r[0]);
        for (mlsize_t i = c.o; i < c.o + c.n; i++) want[i] = -1.0;
        vesk_array_fill(r[0], VESK_INT(c.o), VESK_INT(c.n), r[1]);
        EXPECT_EQ(doubles_of(r[0]), want);
      } else {
        r[0] = shape == 0 ? young_ints(10) : old_ints(10);
        std::vector<value> want = fields_of(r[0]);
        // The model changes o up to but not including o + n: {3, 4} replaces elements 3 to 6, and
        // {0, 0} leaves the array as it was.
        for (mlsize_t i = c.o; i < c.o + c.n; i++) want[i] = VESK_INT(-1);
        vesk_array_fill(r[0], VESK_INT(c.o), VESK_INT(c.n), VESK_INT(-1));
        EXPECT_EQ(fields_of(r[0]), want);
      }
    }
  }
}

TEST_F(ArrayTest, FillOfAnOldArrayRecordsEachFieldOnceAndSurvivesCollection)
{
  r[0] = old_ints(400);
  r[1] = young_ints(2, 5);
  size_t before = ref_entries();
  vesk_array_fill(r[0], VESK_INT(10), VESK_INT(300), r[1]);
  // Fields 10 to 309 held integers, so storing the young block adds one entry for each of the 300.
  EXPECT_EQ(ref_entries(), before + 300);
  for (mlsize_t i : {10u, 160u, 309u}) EXPECT_TRUE(vesk::is_remembered(&VESK_FIELD(r[0], i))) << i;
  // Filling again over fields that hold the value, or another young value,
  // adds nothing: those fields are recorded already.
  vesk_array_fill(r[0], VESK_INT(10), VESK_INT(300), r[1]);
  r[2] = young_ints(1, 9);
  vesk_array_fill(r[0], VESK_INT(100), VESK_INT(10), r[2]);
  EXPECT_EQ(ref_entries(), before + 300);
  vesk_minor_collection();
  ASSERT_TRUE(is_old(r[1]) && is_old(r[2]));
  EXPECT_EQ(VESK_FIELD(r[0], 10), r[1]);
  // Field 105 lies in the part refilled with r[2], fields 100 to 109. Its entry dates from the
  // first fill, which is enough because an entry names the field and the collector reads its
  // current value.
  EXPECT_EQ(VESK_FIELD(r[0], 105), r[2]);
  EXPECT_EQ(VESK_FIELD(r[0], 309), r[1]);
  EXPECT_EQ(VESK_FIELD(r[0], 9), VESK_INT(9));
  EXPECT_EQ(VESK_FIELD(r[0], 310), VESK_INT(310));
  const char *fault = vesk_verify_heap_report();
  EXPECT_EQ(fault, nullptr) << fault;
}

TEST_F(ArrayTest, FillAndBlitWhileMarkingDarkenWhatTheyOverwrite)
{
  // Ending any cycle in progress makes the collector idle, so the blocks allocated next start out
  // white.
  vesk_empty_minor_heap();
  vesk_finish_major_cycle();
  // Two old blocks reachable only from the old array's fields 0 and 1.
  r[0] = old_ints(300);
  vesk_modify(&VESK_FIELD(r[0], 0), old_ints(2));
  vesk_modify(&VESK_FIELD(r[0], 1), old_ints(2));
  // A second full cycle settles the new blocks: they survive through r[0] and are white again when
  // the next cycle begins.
  vesk_empty_minor_heap();
  vesk_finish_major_cycle();
  Vesk_state->requested_major_slice = 0;
  // The slice changes the work credit, so the saved value is put back to leave the pacing of later
  // collections as it was.
  double saved_credit = vesk_major_work_credit;
  vesk_major_collection_slice(-1);
  vesk_major_work_credit = saved_credit;
  // The checks below mean something only while marking is under way, so the test stops here if the
  // slice did not enter that phase.
  ASSERT_EQ(vesk_gc_phase, vesk_uintnat(PHASE_MARK));
  value first = VESK_FIELD(r[0], 0), second = VESK_FIELD(r[0], 1);
  ASSERT_EQ(VESK_COLOR_HD(VESK_HD_VAL(first)), WHITE) << "nothing scanned yet";
  // This overwrites the only reference to the first block. If the fill did not darken the block,
  // marking could miss it and leave it white.
  vesk_array_fill(r[0], VESK_INT(0), VESK_INT(1), VESK_INT(0));
  EXPECT_NE(VESK_COLOR_HD(VESK_HD_VAL(first)), WHITE);
  r[1] = old_ints(1);
  // The blit must do the same for the value it replaces, here the block in field 1.
  vesk_array_blit(r[1], VESK_INT(0), r[0], VESK_INT(1), VESK_INT(1));
  EXPECT_NE(VESK_COLOR_HD(VESK_HD_VAL(second)), WHITE);
  // The cycle is completed so that the test does not leave the collector in the middle of marking.
  vesk_finish_major_cycle();
}

// Sub, append and concat against the concatenation of plain vectors.
struct Piece {
  Kind kind;
  mlsize_t len;
};

TEST_F(ArrayTest, ConcatOfMixedPiecesMatchesTheJoinedElements)
{
  struct Case {
    const char *name;
    std::vector<Piece> pieces;
  } cases[] = {
      {"no arrays", {}},
      {"empties only", {{Kind::empty, 0}, {Kind::empty, 0}}},
      {"float between empties", {{Kind::empty, 0}, {Kind::float_array, 2}, {Kind::empty, 0}}},
      {"float then empty", {{Kind::float_array, 3}, {Kind::empty, 0}}},
      {"ordinary and empty", {{Kind::empty, 0}, {Kind::ordinary, 1}}},
      {"to 256 words in the minor heap", {{Kind::ordinary, 200}, {Kind::ordinary, 56}}},
      {"257 words in the major heap", {{Kind::ordinary, 200}, {Kind::ordinary, 57}}},
      {"floats into the major heap", {{Kind::float_array, 100}, {Kind::float_array, 29}}},
      {"seventeen arrays", std::vector<Piece>(17, {Kind::ordinary, 3})},
      {"forty float arrays", std::vector<Piece>(40, {Kind::float_array, 5})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The list, built from its end; the model alongside.
    std::vector<value> want_fields;
    std::vector<double> want_doubles;
    bool want_float = false;
    // The integer 0 is the empty list. A list cell is a block of two fields, the element and the
    // rest of the list.
    r[0] = VESK_INT(0);
    for (size_t k = c.pieces.size(); k > 0; k--) {
      const Piece &p = c.pieces[k - 1];
      // k counts from 1, so the third element of the second piece is 2002, or 2002.5 in a float
      // piece. Values thus show both the piece and the position they came from.
      r[1] = p.kind == Kind::float_array ? floats(p.len, double(k) * 1000) : young_ints(p.len, vesk_intnat(k) * 1000);
      if (p.kind == Kind::empty) r[1] = VESK_ATOM(0);
      // One float piece makes the whole result a float array; the empty pieces beside it have tag
      // 0 and must not decide the kind.
      want_float = want_float || p.kind == Kind::float_array;
      r[2] = vesk_alloc_small(2, 0);
      VESK_FIELD(r[2], 0) = r[1];
      VESK_FIELD(r[2], 1) = r[0];
      r[0] = r[2];
    }
    for (size_t k = 0; k < c.pieces.size(); k++) {
      const Piece &p = c.pieces[k];
      for (mlsize_t i = 0; i < p.len && p.kind != Kind::empty; i++) {
        // Both models are filled for each element, and want_float later selects the one to
        // compare.
        want_fields.push_back(VESK_INT(vesk_intnat(k + 1) * 1000 + vesk_intnat(i)));
        want_doubles.push_back(double(k + 1) * 1000 + double(i) + 0.5);
      }
    }
    r[3] = vesk_array_concat(r[0]);
    if (want_fields.empty()) {
      EXPECT_EQ(r[3], VESK_ATOM(0));
      continue;
    }
    // Placement depends on words, not elements: 100 + 29 doubles are 129 elements but 258 words,
    // so that result goes to the major heap.
    mlsize_t words = want_float ? 2 * want_doubles.size() : want_fields.size();
    EXPECT_EQ(is_young(r[3]), words <= MAX_YOUNG_WOSIZE);
    if (want_float) {
      ASSERT_EQ(VESK_TAG_VAL(r[3]), tag_t(TAG_DOUBLE_ARRAY));
      EXPECT_EQ(doubles_of(r[3]), want_doubles);
    } else {
      ASSERT_EQ(VESK_TAG_VAL(r[3]), tag_t(0));
      EXPECT_EQ(fields_of(r[3]), want_fields);
    }
    // Two pieces also through append.
    if (c.pieces.size() == 2) {
      // The arguments are the elements of the first and second list cells, so append must give the
      // same elements as concat.
      r[4] = vesk_array_append(VESK_FIELD(r[0], 0), VESK_FIELD(VESK_FIELD(r[0], 1), 0));
      if (want_float)
        EXPECT_EQ(doubles_of(r[4]), want_doubles);
      else
        EXPECT_EQ(fields_of(r[4]), want_fields);
    }
  }
}

TEST_F(ArrayTest, SubCopiesTheRangeIntoAFreshArray)
{
  struct Case {
    Kind kind;
    mlsize_t len, o, n;
  } cases[] = {{Kind::ordinary, 10, 0, 0},  {Kind::ordinary, 10, 9, 1},   {Kind::ordinary, 10, 2, 5},
               {Kind::ordinary, 300, 1, 299}, {Kind::float_array, 10, 3, 7}, {Kind::float_array, 300, 0, 129},
               {Kind::float_array, 4, 4, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(int(c.kind)) + " " + std::to_string(c.o) + "+" + std::to_string(c.n));
    r[0] = array_of_kind(c.kind, c.len);
    r[1] = vesk_array_sub(r[0], VESK_INT(c.o), VESK_INT(c.n));
    if (c.n == 0) {
      EXPECT_EQ(r[1], VESK_ATOM(0));
      continue;
    }
    // The result must be a separate block, not the source itself.
    EXPECT_NE(r[1], r[0]);
    if (c.kind == Kind::float_array) {
      std::vector<double> all = doubles_of(r[0]);
      EXPECT_EQ(doubles_of(r[1]), std::vector<double>(all.begin() + long(c.o), all.begin() + long(c.o + c.n)));
    } else {
      std::vector<value> all = fields_of(r[0]);
      EXPECT_EQ(fields_of(r[1]), std::vector<value>(all.begin() + long(c.o), all.begin() + long(c.o + c.n)));
    }
  }
}

TEST_F(ArrayTest, GatheredYoungValuesInAMajorResultAreRemembered)
{
  // 300 young blocks gathered into a major-heap array.
  r[0] = vesk_alloc_small(150, 0);
  for (mlsize_t i = 0; i < 150; i++) VESK_FIELD(r[0], i) = VESK_INT(0);
  for (mlsize_t i = 0; i < 150; i++) {
    value cell = young_ints(1, vesk_intnat(i));
    VESK_FIELD(r[0], i) = cell;
  }
  // Appending the array to itself gives 300 fields, above the 256-word limit, so the result is in
  // the major heap. Fields i and i + 150 share a cell, and each needs its own entry.
  r[1] = vesk_array_append(r[0], r[0]);
  ASSERT_TRUE(is_old(r[1]));
  for (mlsize_t i = 0; i < 300; i++) ASSERT_TRUE(vesk::is_remembered(&VESK_FIELD(r[1], i))) << i;
  vesk_minor_collection();
  // Field 200 came from source element 50, so it must lead to the integer 50 after the cells have
  // moved.
  for (mlsize_t i = 0; i < 300; i++) ASSERT_EQ(VESK_FIELD(VESK_FIELD(r[1], i), 0), VESK_INT(vesk_intnat(i % 150)));
}

TEST_F(ArrayTest, GatherTotalsBeyondTheLimitsRaiseArrayConcat)
{
  // One big array listed many times: totals above the kind's limit, and a
  // total that wraps 32 bits (1025 x 4194303 > 2^32), through the list path
  // that takes memory outside the heap for more than 16 arrays.
  struct Case {
    const char *name;
    bool float_array;
    mlsize_t len;
    int copies;
  } cases[] = {{"ordinary above the limit", false, MAX_WOSIZE, 2},
               {"floats above the limit", true, MAX_WOSIZE / 2, 2},
               {"floats of 2097152 elements", true, 1048576, 2},
               {"wrapping total", false, MAX_WOSIZE, 1025}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    r[1] = c.float_array ? vesk_alloc_float_array(c.len) : vesk_alloc(c.len, 0);
    r[0] = VESK_INT(0);
    // The cells all refer to one array, so even the list of 1025 needs memory for a single large
    // block.
    for (int k = 0; k < c.copies; k++) {
      r[2] = vesk_alloc_small(2, 0);
      VESK_FIELD(r[2], 0) = r[1];
      VESK_FIELD(r[2], 1) = r[0];
      r[0] = r[2];
    }
    // For 1025 copies the true total is 4299160575, which wraps to 4193279, below the limit of
    // 4194303. A check on the final sum alone would accept it, so the overflow has to be noticed
    // while adding.
    Outcome o = run_guarded([](value *a) { return vesk_array_concat(a[0]); }, r[0]);
    EXPECT_EQ(invalid_argument_text(o, globals), "Array.concat");
    // Append takes exactly two arrays, so the cases of two copies can go through it as well, with
    // the same error expected.
    if (c.copies == 2) {
      o = run_guarded([](value *a) { return vesk_array_append(a[0], a[0]); }, r[1]);
      EXPECT_EQ(invalid_argument_text(o, globals), "Array.concat");
    }
    // Clearing the slots releases the large array, so the next case does not have to keep it alive
    // beside its own.
    r[0] = r[1] = r[2] = VESK_UNIT;
    vesk_minor_collection();
  }
}

TEST_F(ArrayTest, LengthByKind)
{
  r[0] = young_ints(7);
  r[1] = floats(7);
  EXPECT_EQ(vesk_array_length(r[0]), 7u);
  // The float array occupies 14 words, and the length must still be reported as 7 elements.
  EXPECT_EQ(vesk_array_length(r[1]), 7u);
  EXPECT_EQ(vesk_array_length(VESK_ATOM(0)), 0u);
  EXPECT_EQ(vesk_is_double_array(r[0]), 0);
  EXPECT_EQ(vesk_is_double_array(r[1]), 1);
  // The empty array has tag 0, so it does not count as a float array even where it stands for one.
  EXPECT_EQ(vesk_is_double_array(VESK_ATOM(0)), 0);
}

}  // namespace
