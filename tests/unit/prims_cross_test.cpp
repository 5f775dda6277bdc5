// Where the primitive families meet: structural comparison and hashing of
// the values that the integer, float, string and array primitives make.
// Boxed integers reach comparison and hashing only through their custom
// operations, floats made by arithmetic carry the processor's NaN patterns
// and signed zeros, and the string and array primitives have their own
// orders, which must agree with the structural one. Oracles: host integer
// and string arithmetic, and hash_reference.py for the hash values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime_fixture.h"
#include "vesk/alloc.h"

extern "C" {
value vesk_compare(value x, value y);
value vesk_equal(value x, value y);
value vesk_lessthan(value x, value y);
value vesk_hash(value count, value limit, value seed, value obj);
value vesk_float_compare(value x, value y);
value vesk_div_float(value x, value y);
value vesk_neg_float(value x);
value vesk_float_of_string(value s);
value vesk_make_vect(value len, value init);
value vesk_make_float_vect(value len);
value vesk_floatarray_set(value a, value i, value v);
value vesk_array_set(value a, value i, value v);
value vesk_string_compare(value s1, value s2);
value vesk_string_equal(value s1, value s2);
value vesk_string_lessthan(value s1, value s2);
}

namespace {

class PrimsCrossTest : public ::testing::Test {
 protected:
  void SetUp() override { lorv_test::start_runtime_memory(); }
};

int sign(vesk_intnat x) { return (x > 0) - (x < 0); }
int compare(value a, value b) { return int(VESK_INTVAL(vesk_compare(a, b))); }
uint32_t hash(vesk_intnat count, vesk_intnat limit, vesk_intnat seed, value v)
{
  return uint32_t(VESK_INTVAL(vesk_hash(VESK_INT(count), VESK_INT(limit), VESK_INT(seed), v)));
}
value str(const std::string &s) { return vesk_alloc_initialized_string(mlsize_t(s.size()), s.data()); }

enum Kind { INT32, INT64, NATIVEINT };

struct Boxed {
  Kind kind;
  int64_t n;
  value make() const
  {
    switch (kind) {
      case INT32: return vesk_copy_int32(int32_t(n));
      case INT64: return vesk_copy_int64(n);
      case NATIVEINT: return vesk_copy_nativeint(vesk_intnat(n));
    }
    return VESK_UNIT;
  }
};

// Values chosen where a wrong reading of the payload shows: the sign bit, a
// 64-bit value whose low word alone orders the other way, words that are
// equal in one half only.
const Boxed boxed[] = {
    {INT32, INT32_MIN},  {INT32, -1},          {INT32, 0},          {INT32, 1},
    {INT32, INT32_MAX},  {INT64, INT64_MIN},   {INT64, -(1LL << 32)}, {INT64, -1},
    {INT64, 0},          {INT64, 0xFFFFFFFFLL}, {INT64, 1LL << 32}, {INT64, (1LL << 32) + 1},
    {INT64, INT64_MAX},  {NATIVEINT, INT32_MIN}, {NATIVEINT, -7},   {NATIVEINT, 0},
    {NATIVEINT, INT32_MAX},
};

TEST_F(PrimsCrossTest, BoxedIntegersCompareByValueWithinAKindAndByIdentifierAcross)
{
  for (const Boxed &x : boxed)
    for (const Boxed &y : boxed) {
      SCOPED_TRACE(testing::Message() << "kinds " << x.kind << ", " << y.kind << " values " << x.n << ", " << y.n);
      // Different kinds order by their identifiers "_i" < "_j" < "_n",
      // whatever the values.
      const int expected = x.kind != y.kind ? sign(x.kind - y.kind) : (x.n > y.n) - (x.n < y.n);
      value a = x.make(), b = y.make();
      EXPECT_EQ(compare(a, b), expected);
      EXPECT_EQ(vesk_equal(a, b), VESK_BOOL(expected == 0));
      EXPECT_EQ(vesk_lessthan(a, b), VESK_BOOL(expected < 0));
      // Inside blocks the engine reaches the same operation field by field.
      value pa = vesk_alloc_small(2, 0), pb = vesk_alloc_small(2, 0);
      VESK_FIELD(pa, 0) = VESK_INT(1);
      VESK_FIELD(pa, 1) = a;
      VESK_FIELD(pb, 0) = VESK_INT(1);
      VESK_FIELD(pb, 1) = b;
      EXPECT_EQ(compare(pa, pb), expected);
    }
}

// Printed by hash_reference.py, which models each boxed integer as a custom
// block with the hash its kind gives.
struct HashCase {
  const char *name;
  vesk_intnat count, limit, seed;
  std::vector<Boxed> fields;  // one value alone, or a block of tag 0 holding them
  bool in_block;
  uint32_t expected;
};

const HashCase hash_cases[] = {
    {"int32 0", 10, 100, 0, {{INT32, 0}}, false, 0x3f19274a},
    {"int32 -1", 10, 100, 0, {{INT32, -1}}, false, 0x3653e015},
    {"int32 min", 10, 100, 0, {{INT32, INT32_MIN}}, false, 0x38c24cfb},
    {"int32 0x12345678 seed 5", 10, 100, 5, {{INT32, 0x12345678}}, false, 0x0838ad9c},
    {"int64 0x100000001", 10, 100, 0, {{INT64, 0x100000001LL}}, false, 0x3f19274a},
    {"int64 -1", 10, 100, 0, {{INT64, -1}}, false, 0x3f19274a},
    {"int64 1 << 32", 10, 100, 0, {{INT64, 1LL << 32}}, false, 0x07be548a},
    {"int64 0x0123456789abcdef", 10, 100, 0, {{INT64, 0x0123456789abcdefLL}}, false, 0x0002c493},
    {"int64 min", 10, 100, 0, {{INT64, INT64_MIN}}, false, 0x38c24cfb},
    {"nativeint -7", 10, 100, 0, {{NATIVEINT, -7}}, false, 0x049ba6c5},
    {"int32 5, int64 5, nativeint 5", 10, 100, 0, {{INT32, 5}, {INT64, 5}, {NATIVEINT, 5}}, true, 0x28effbdc},
    {"int32 1, int32 2 count 1", 1, 100, 0, {{INT32, 1}, {INT32, 2}}, true, 0x2a7b1e13},
};

TEST_F(PrimsCrossTest, BoxedIntegersHashThroughTheirHashOperation)
{
  for (const HashCase &c : hash_cases) {
    SCOPED_TRACE(c.name);
    value v;
    if (c.in_block) {
      v = vesk_alloc_small(mlsize_t(c.fields.size()), 0);
      for (size_t i = 0; i < c.fields.size(); i++) VESK_FIELD(v, i) = VESK_INT(0);
      for (size_t i = 0; i < c.fields.size(); i++) VESK_FIELD(v, i) = c.fields[i].make();
    } else {
      v = c.fields[0].make();
    }
    EXPECT_EQ(hash(c.count, c.limit, c.seed, v), c.expected);
  }
  // The hash sees the value, not the kind: the same number in a 32-bit and a
  // native box, and a 64-bit one whose halves xor to it, hash alike, though
  // they compare unequal.
  value i32 = vesk_copy_int32(3), n = vesk_copy_nativeint(3), i64 = vesk_copy_int64((5LL << 32) | 6);
  EXPECT_EQ(hash(10, 100, 0, i32), hash(10, 100, 0, n));
  EXPECT_EQ(hash(10, 100, 0, i32), hash(10, 100, 0, i64));
  EXPECT_NE(compare(i32, n), 0);
}

// Floats as the float primitives make them: 0 / 0 gives the processor's
// negative quiet NaN, text gives the positive one, negation gives -0.0.
TEST_F(PrimsCrossTest, FloatsFromThePrimitivesCompareAndHashByTheirRules)
{
  value zero = vesk_copy_double(0.0);
  const value floats[] = {
      vesk_div_float(zero, zero),                 // NaN from arithmetic
      vesk_float_of_string(str("nan")),           // NaN from text
      vesk_float_of_string(str("-inf")),
      vesk_float_of_string(str("-1.5")),
      vesk_neg_float(zero),                       // -0.0
      vesk_float_of_string(str("0x0p+0")),        // 0.0
      vesk_float_of_string(str("4.9e-324")),      // smallest subnormal
      vesk_div_float(vesk_copy_double(1.0), zero),  // +inf
  };
  // Expected total order: the NaNs first and equal, then by value, the two
  // zeros equal.
  const int rank[] = {0, 0, 1, 2, 3, 3, 4, 5};
  ASSERT_TRUE(std::isnan(vesk_double_val(floats[0])) && std::isnan(vesk_double_val(floats[1])));
  ASSERT_TRUE(std::signbit(vesk_double_val(floats[4])));
  for (size_t i = 0; i < std::size(floats); i++)
    for (size_t j = 0; j < std::size(floats); j++) {
      SCOPED_TRACE(testing::Message() << i << " vs " << j);
      const int expected = sign(rank[i] - rank[j]);
      EXPECT_EQ(compare(floats[i], floats[j]), expected);
      EXPECT_EQ(VESK_INTVAL(vesk_float_compare(floats[i], floats[j])), expected);
      // Equality mode follows IEEE: a NaN is equal to nothing.
      const bool nan = std::isnan(vesk_double_val(floats[i])) || std::isnan(vesk_double_val(floats[j]));
      EXPECT_EQ(vesk_equal(floats[i], floats[j]), VESK_BOOL(!nan && expected == 0));
      if (rank[i] == rank[j]) {
        EXPECT_EQ(hash(10, 100, 0, floats[i]), hash(10, 100, 0, floats[j]));
      }
    }
  // hash_reference.py: "quiet NaN" and "0.0".
  EXPECT_EQ(hash(10, 100, 0, floats[0]), 0x3228858du);
  EXPECT_EQ(hash(10, 100, 0, floats[4]), 0x0f478b8cu);

  // Float arrays: one made by vesk_make_vect from a boxed float, one filled
  // element by element, with the other NaN and zero patterns.
  value a = vesk_make_vect(VESK_INT(3), floats[0]);
  ASSERT_EQ(VESK_TAG_VAL(a), TAG_DOUBLE_ARRAY);
  vesk_floatarray_set(a, VESK_INT(2), floats[4]);
  value b = vesk_make_float_vect(VESK_INT(3));
  vesk_floatarray_set(b, VESK_INT(0), floats[1]);
  vesk_floatarray_set(b, VESK_INT(1), floats[1]);
  vesk_floatarray_set(b, VESK_INT(2), floats[5]);
  EXPECT_EQ(compare(a, b), 0);
  EXPECT_EQ(vesk_equal(a, b), VESK_FALSE);
  EXPECT_EQ(hash(10, 100, 0, a), hash(10, 100, 0, b));
  vesk_floatarray_set(b, VESK_INT(1), floats[2]);  // -inf sorts after NaN
  EXPECT_EQ(compare(a, b), -1);
  EXPECT_EQ(compare(b, a), 1);
  // A shorter float array comes first whatever its elements.
  value c = vesk_make_vect(VESK_INT(2), floats[7]);
  EXPECT_EQ(compare(c, a), -1);
}

TEST_F(PrimsCrossTest, StringCompareAgreesWithStructuralCompare)
{
  // Prefixes, lengths on both sides of a word boundary, bytes above 0x7f
  // (unsigned order), NUL bytes inside and at the end.
  const std::string texts[] = {"",
                               std::string(1, '\0'),
                               std::string("a\0", 2),
                               "a",
                               "ab",
                               "abc",
                               "abcd",
                               "abcde",
                               "abce",
                               "abd",
                               std::string("ab\0d", 4),
                               "\x7f",
                               "\x80",
                               "\xff",
                               "\xff\xff\xff\xff",
                               "\xff\xff\xff\xff\xff",
                               "b"};
  std::vector<value> values;
  for (const std::string &t : texts) values.push_back(str(t));
  for (size_t i = 0; i < values.size(); i++)
    for (size_t j = 0; j < values.size(); j++) {
      SCOPED_TRACE(testing::Message() << i << " vs " << j);
      // std::string orders its chars as unsigned bytes, then by length.
      const int expected = sign(texts[i].compare(texts[j]));
      EXPECT_EQ(VESK_INTVAL(vesk_string_compare(values[i], values[j])), expected);
      EXPECT_EQ(compare(values[i], values[j]), expected);
      EXPECT_EQ(vesk_string_equal(values[i], values[j]), vesk_equal(values[i], values[j]));
      EXPECT_EQ(vesk_string_lessthan(values[i], values[j]), vesk_lessthan(values[i], values[j]));
    }
}

TEST_F(PrimsCrossTest, ArraysFromMakeVectSortByLengthThenElements)
{
  std::mt19937 rng(20261226);
  std::uniform_int_distribution<int> length(0, 4), element(-3, 3);
  std::vector<std::vector<int>> model;
  std::vector<value> arrays;
  for (int k = 0; k < 300; k++) {
    std::vector<int> xs(size_t(length(rng)));
    for (int &x : xs) x = element(rng);
    value a = vesk_make_vect(VESK_INT(vesk_intnat(xs.size())), VESK_INT(xs.empty() ? 0 : xs[0]));
    for (size_t i = 1; i < xs.size(); i++) vesk_array_set(a, VESK_INT(vesk_intnat(i)), VESK_INT(xs[i]));
    model.push_back(xs);
    arrays.push_back(a);
  }
  // Structural order on blocks: the shorter first, then field by field.
  std::stable_sort(model.begin(), model.end(), [](const std::vector<int> &x, const std::vector<int> &y) {
    return x.size() != y.size() ? x.size() < y.size() : x < y;
  });
  std::stable_sort(arrays.begin(), arrays.end(), [](value x, value y) { return compare(x, y) < 0; });
  for (size_t k = 0; k < arrays.size(); k++) {
    SCOPED_TRACE(k);
    ASSERT_EQ(VESK_WOSIZE_VAL(arrays[k]), model[k].size());
    for (size_t i = 0; i < model[k].size(); i++) EXPECT_EQ(VESK_FIELD(arrays[k], i), VESK_INT(model[k][i]));
    if (k > 0) {
      EXPECT_LE(compare(arrays[k - 1], arrays[k]), 0);
    }
  }
}

}  // namespace
