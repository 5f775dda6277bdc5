// Structural hashing. The golden values come from hash_reference.py, a model
// of the algorithm written apart from the runtime; string hashes are also
// checked against the system's MurmurHash3 (libmurmurhash), run as a host
// program, for every length that leaves no tail. The remaining tests check
// the equalities that hash tables rely on: every NaN alike, -0.0 like 0.0,
// colour bits and forward blocks invisible, objects by identifier only.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime_fixture.h"
#include "test_support.h"
#include "vesk/alloc.h"
#include "vesk/custom.h"
#include "vesk/hash.h"

// Builds runtime values by hand, hashes them and compares the results with fixed numbers, with
// each other or with a host program. Small builders make strings, blocks, float arrays, lists and
// custom blocks; the hash helpers tag the arguments and untag the result. The golden table keeps a
// maker function per row instead of a value, since a value can only be built once the fixture has
// started runtime memory. Other tests call the vesk_hash_mix functions directly, where the full
// 32-bit state is visible before the final mix and the cut to 30 bits.
extern "C" value vesk_hash(value count, value limit, value seed, value obj);

namespace {

// Count, limit and seed are passed as tagged integers, and the result must come back as one. The
// expected results in this file lie below 2^30, so the unsigned conversion keeps them as they are.
uint32_t hash(vesk_intnat count, vesk_intnat limit, vesk_intnat seed, value v)
{
  value h = vesk_hash(VESK_INT(count), VESK_INT(limit), VESK_INT(seed), v);
  EXPECT_TRUE(VESK_IS_INT(h));
  return uint32_t(VESK_INTVAL(h));
}

// Ten counted values, a queue limit of 100 and seed 0: the settings of most golden rows, so
// results from this overload can be set beside them.
uint32_t hash(value v) { return hash(10, 100, 0, v); }

// The length is passed along with the bytes, so embedded zero bytes survive: std::string("abcd\0",
// 5) becomes a string of five bytes.
value str(const std::string &s) { return vesk_alloc_initialized_string(mlsize_t(s.size()), s.data()); }

value block(tag_t tag, const std::vector<value> &fields)
{
  // A block without fields is the shared atom of its tag; there is nothing to allocate for it.
  value b = fields.empty() ? VESK_ATOM(tag) : vesk_alloc_small(mlsize_t(fields.size()), tag);
  // The fields are stored with no allocation in between, so no collection can meet the block half
  // filled. Nested blocks are built by the caller before this function runs.
  for (size_t i = 0; i < fields.size(); i++) VESK_FIELD(b, i) = fields[i];
  return b;
}

value double_of_bits(uint64_t bits)
{
  // Copying the bits gives exact control over sign and NaN payload, which a floating-point literal
  // cannot express.
  double d;
  memcpy(&d, &bits, sizeof d);
  return vesk_copy_double(d);
}

value float_array(const std::vector<double> &xs)
{
  value a = vesk_alloc_float_array(mlsize_t(xs.size()));
  // A double takes eight bytes, two words of the 32-bit platform, and the elements lie unboxed in
  // the block. The copy therefore covers 8 * n bytes for n elements.
  memcpy(reinterpret_cast<void *>(a), xs.data(), 8 * xs.size());
  return a;
}

value list(const std::vector<int> &xs)
{
  value l = VESK_INT(0);
  // Cells are made from the last to the first, since a cell needs its tail when it is built. For
  // {1, 2, 3} the cell of 3 comes first, with integer 0 (the empty list) as its tail.
  for (size_t i = xs.size(); i > 0; i--) l = block(0, {VESK_INT(xs[i - 1]), l});
  return l;
}

value forward_chain(int links, value target)
{
  // Each round wraps the previous result, so the value returned is the outermost link. In the
  // golden rows 1000 links over "abc" still hash as "abc", while 1001 links with seed 11 give
  // 0x13a0fe04, the result of that seed with a count of 0: nothing was mixed in.
  for (int i = 0; i < links; i++) target = block(TAG_FORWARD, {target});
  return target;
}

// An object: its method table (a stand-in integer), identifier, one field.
value object(vesk_intnat id, value field) { return block(TAG_OBJECT, {VESK_INT(0), VESK_INT(id), field}); }

// The word has its top bit set, so it is negative as a 32-bit vesk_intnat and does not fit a
// tagged integer.
vesk_intnat fixed_custom_hash(value) { return vesk_intnat(0x92345678u); }
// The fourth entry is the hash operation. The table below leaves it null, for the case of a custom
// block that cannot be hashed.
custom_operations hashed_ops = {"_test_hashed", nullptr, nullptr, &fixed_custom_hash, nullptr, nullptr, nullptr, nullptr};
custom_operations unhashed_ops = {"_test_unhashed", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// A custom block whose hash operation returns the word stored in it.
vesk_intnat stored_word_hash(value v)
{
  vesk_intnat w;
  memcpy(&w, VESK_DATA_CUSTOM_VAL(v), sizeof w);
  return w;
}
// Lets a test choose the word that is mixed in, here to imitate the hashing of an address.
custom_operations stored_word_ops = {"_test_word", nullptr, nullptr, &stored_word_hash, nullptr, nullptr, nullptr, nullptr};

value custom(custom_operations *ops, vesk_intnat word = 0)
{
  value c = vesk_alloc_custom(ops, sizeof word, 0, 1);
  // The word is written for each kind of custom block, also for those whose hash operation ignores
  // it, so the data is never left undefined.
  memcpy(VESK_DATA_CUSTOM_VAL(c), &word, sizeof word);
  return c;
}

// A closure of five fields whose field 3 is reached through an infix
// header at field 2; plain integers stand in for code pointers.
value closure()
{
  // Field 3 begins three words after the start of the closure, and the infix header just before it
  // records that distance as its size, 3. The golden row "infix" hashes the address of field 3,
  // not of the closure.
  return block(TAG_CLOSURE, {VESK_INT(11), VESK_INT(13), value(VESK_MAKE_HEADER(3, TAG_INFIX, 0)), VESK_INT(17),
                             VESK_INT(19)});
}

std::vector<value> ints(int n)
{
  std::vector<value> v;
  for (int i = 0; i < n; i++) v.push_back(VESK_INT(i));
  return v;
}

class HashTest : public ::testing::Test {
 protected:
  // Runs before each test body, and so before any builder allocates.
  void SetUp() override { lorv_test::start_runtime_memory(); }
};

struct GoldenCase {
  const char *name;
  vesk_intnat count, limit, seed;
  // A plain function pointer, so the lambdas in the table cannot capture anything. It is called
  // inside the test, not while the table is set up at program start.
  value (*make)();
  uint32_t expected;
};

std::vector<double> halves(int n)
{
  // The first ten elements do not depend on n. That is why the rows for 20 and for 10 elements
  // expect the same hash when the count is 10.
  std::vector<double> xs;
  for (int i = 0; i < n; i++) xs.push_back(i * 0.5);
  return xs;
}

// Rows that repeat an expected value mark the edges of the parameters. A count of -3 acts like 0,
// a limit of 0 like 1, and a limit of -1 gives the three-element list the same hash as 256 or
// 1000. An empty string with seed 11 equals a count of 0 with that seed, as an empty string leaves
// the state unchanged. The 300-field block needs no more than a limit of 300.
const GoldenCase golden_cases[] = {
    {"int 0", 10, 100, 0, [] { return VESK_INT(0); }, 0x07be548a},
    {"int -1", 10, 100, 0, [] { return VESK_INT(-1); }, 0x3653e015},
    {"int 42 seed 7", 10, 100, 7, [] { return VESK_INT(42); }, 0x3564ee72},
    {"atom 0", 10, 100, 0, [] { return VESK_ATOM(0); }, 0x3f19274a},
    {"count 0", 0, 100, 7, [] { return VESK_INT(42); }, 0x18c9aec4},
    {"count -3", -3, 100, 7, [] { return VESK_INT(42); }, 0x18c9aec4},
    {"seed -1", 10, 100, -1, [] { return VESK_INT(5); }, 0x16fef0c0},
    {"\"\"", 10, 100, 0, [] { return str(""); }, 0x00000000},
    {"\"\" seed 11", 10, 100, 11, [] { return str(""); }, 0x13a0fe04},
    {"count 0 seed 11", 0, 100, 11, [] { return VESK_INT(1); }, 0x13a0fe04},
    {"\"a\"", 10, 100, 0, [] { return str("a"); }, 0x2b038801},
    {"\"abc\"", 10, 100, 0, [] { return str("abc"); }, 0x2db9183a},
    {"\"abcd\"", 10, 100, 0, [] { return str("abcd"); }, 0x03ed676a},
    {"\"abcde\"", 10, 100, 0, [] { return str("abcde"); }, 0x14015d5c},
    {"high bytes seed 3", 10, 100, 3, [] { return str(std::string("\xff\x80\x00\x01\xfe", 5)); }, 0x30769b65},
    {"1.5", 10, 100, 0, [] { return vesk_copy_double(1.5); }, 0x30d3d2e3},
    {"0.0", 10, 100, 0, [] { return vesk_copy_double(0.0); }, 0x0f478b8c},
    {"quiet NaN", 10, 100, 0, [] { return double_of_bits(0x7ff8000000000000ull); }, 0x3228858d},
    {"infinity", 10, 100, 0, [] { return double_of_bits(0x7ff0000000000000ull); }, 0x23ea56fb},
    {"float array 20 count 10", 10, 100, 0, [] { return float_array(halves(20)); }, 0x39614285},
    {"float array 10 count 10", 10, 100, 0, [] { return float_array(halves(10)); }, 0x39614285},
    {"float array 3", 10, 100, 0, [] { return float_array({1.0, -2.5, 1e300}); }, 0x02fd9e28},
    {"pair", 10, 10, 0, [] { return block(0, {VESK_INT(1), VESK_INT(2)}); }, 0x3c7bb9fa},
    {"breadth first", 10, 10, 0, [] { return block(0, {block(0, {VESK_INT(1)}), VESK_INT(2)}); }, 0x00b39a74},
    {"list limit 0", 10, 0, 0, [] { return list({1, 2, 3}); }, 0x3a720173},
    {"list limit 1", 10, 1, 0, [] { return list({1, 2, 3}); }, 0x3a720173},
    {"list limit 2", 10, 2, 0, [] { return list({1, 2, 3}); }, 0x1405f68d},
    {"list limit 256", 10, 256, 0, [] { return list({1, 2, 3}); }, 0x2f5b6857},
    {"list limit 1000", 10, 1000, 0, [] { return list({1, 2, 3}); }, 0x2f5b6857},
    {"list limit -1", 10, -1, 0, [] { return list({1, 2, 3}); }, 0x2f5b6857},
    {"tuple count 3", 3, 100, 0,
     [] { return block(0, {VESK_INT(1), VESK_INT(2), VESK_INT(3), VESK_INT(4), VESK_INT(5)}); }, 0x1daf8586},
    {"tag 7 block", 10, 100, 0, [] { return block(7, {str("x"), vesk_copy_double(2.0)}); }, 0x0a2e2c5f},
    {"object 7", 10, 100, 0, [] { return object(7, VESK_INT(99)); }, 0x091713d5},
    {"object -5 in pair", 10, 100, 0, [] { return block(0, {object(-5, VESK_INT(0)), VESK_INT(1)}); }, 0x2049da0c},
    {"custom 0x92345678", 10, 100, 0, [] { return custom(&hashed_ops); }, 0x23961435},
    {"custom without hash in pair", 10, 100, 0, [] { return block(0, {custom(&unhashed_ops), VESK_INT(3)}); },
     0x3d7c1f5c},
    {"abstract in pair", 10, 100, 0, [] { return block(0, {vesk_alloc_small(1, TAG_ABSTRACT), VESK_INT(5)}); },
     0x2b06ab04},
    {"forward 1 to abc", 10, 100, 0, [] { return forward_chain(1, str("abc")); }, 0x2db9183a},
    {"forward 1000 to abc", 10, 100, 0, [] { return forward_chain(1000, str("abc")); }, 0x2db9183a},
    {"forward 1001 to abc", 10, 100, 11, [] { return forward_chain(1001, str("abc")); }, 0x13a0fe04},
    {"forward to int 9", 10, 100, 0, [] { return forward_chain(3, VESK_INT(9)); }, 0x1fa9ea48},
    {"infix", 10, 100, 0, [] { return value(&VESK_FIELD(closure(), 3)); }, 0x0812709f},
    {"closure", 10, 100, 0, closure, 0x3a44455f},
    {"lazy", 10, 100, 0, [] { return block(TAG_LAZY, {VESK_INT(4)}); }, 0x0958b8c1},
    {"wide block limit 1000", 1000, 1000, 0, [] { return block(0, ints(300)); }, 0x28183756},
    {"wide block limit 300", 1000, 300, 0, [] { return block(0, ints(300)); }, 0x28183756},
};

TEST_F(HashTest, GoldenValues)
{
  for (const GoldenCase &c : golden_cases) {
    SCOPED_TRACE(c.name);
    // The value is made right before it is hashed, so it need not survive the allocations of other
    // rows.
    EXPECT_EQ(hash(c.count, c.limit, c.seed, c.make()), c.expected);
  }
}

TEST_F(HashTest, EveryNanHashesAlikeAndNegativeZeroLikeZero)
{
  // Quiet and signalling patterns of both signs. 0x7ff0000000000001 has its payload only in the
  // low word and 0x7ff0000100000000 only in the high word, so a NaN check that looks at one half
  // misses one of them.
  const uint64_t nans[] = {0x7ff8000000000000ull, 0xfff8000000000000ull, 0x7ff0000000000001ull,
                           0xfff0000000000001ull, 0x7fffffffffffffffull, 0x7ff0000100000000ull};
  const uint32_t quiet = hash(double_of_bits(nans[0]));
  for (uint64_t bits : nans) {
    SCOPED_TRACE(testing::Message() << std::hex << bits);
    EXPECT_EQ(hash(double_of_bits(bits)), quiet);
    double d;
    memcpy(&d, &bits, sizeof d);
    // The NaN stands second, so it is mixed into a state that already holds another element. This
    // goes through the float array path rather than the boxed one.
    EXPECT_EQ(hash(float_array({1.0, d})), hash(float_array({1.0, NAN})));
    EXPECT_EQ(vesk_hash_mix_double(77, d), vesk_hash_mix_double(77, NAN));
  }
  // Infinities are not NaNs, and differ by sign.
  EXPECT_NE(hash(double_of_bits(0x7ff0000000000000ull)), quiet);
  // The two infinities differ only in the sign bit, which must still count here although it is
  // dropped for NaNs and zeros.
  EXPECT_NE(hash(double_of_bits(0x7ff0000000000000ull)), hash(double_of_bits(0xfff0000000000000ull)));

  // 0.0 and -0.0 compare equal, so as keys of a hash table they must land in the same bucket.
  EXPECT_EQ(hash(vesk_copy_double(-0.0)), hash(vesk_copy_double(0.0)));
  EXPECT_EQ(hash(float_array({-0.0, 2.0})), hash(float_array({0.0, 2.0})));
  EXPECT_EQ(vesk_hash_mix_double(3, -0.0), vesk_hash_mix_double(3, 0.0));
  // Only the exact pattern of -0.0 is folded: the smallest negative
  // subnormal keeps its sign.
  EXPECT_NE(hash(double_of_bits(0x8000000000000001ull)), hash(double_of_bits(0x0000000000000001ull)));

  const uint32_t float_nans[] = {0x7fc00000u, 0xffc00000u, 0x7f800001u, 0xff800001u, 0x7fffffffu};
  for (uint32_t bits : float_nans) {
    float f;
    memcpy(&f, &bits, sizeof f);
    // Each single-precision NaN is replaced by the pattern 0x7f800001 and then mixed as an
    // ordinary 32-bit word.
    EXPECT_EQ(vesk_hash_mix_float(5, f), vesk_hash_mix_uint32(5, 0x7f800001u)) << std::hex << bits;
  }
  EXPECT_EQ(vesk_hash_mix_float(5, -0.0f), vesk_hash_mix_uint32(5, 0));
  // Infinity keeps its own bits, 0x7f800000, just one below the pattern that stands for the NaNs.
  EXPECT_EQ(vesk_hash_mix_float(5, INFINITY), vesk_hash_mix_uint32(5, 0x7f800000u));
}

TEST_F(HashTest, ColourBitsAreNotHashed)
{
  value b = block(3, {VESK_INT(1), str("two")});
  const uint32_t white = hash(b);
  for (header_t colour : {GRAY, BLUE, BLACK}) {
    // The whole header is rewritten, so size 2 and tag 3 must match the block built above;
    // otherwise the hash would change for a reason other than colour.
    VESK_HD_VAL(b) = VESK_MAKE_HEADER(2, 3, colour);
    EXPECT_EQ(hash(b), white) << colour;
  }
  // Back to white, so that no later collection meets a colour the collector did not set itself.
  VESK_HD_VAL(b) = VESK_MAKE_HEADER(2, 3, WHITE);
}

TEST_F(HashTest, ObjectsHashByIdentifierAlone)
{
  // Same identifier, different third field: an integer against a string. If the field were
  // visited, the two hashes would differ.
  EXPECT_EQ(hash(object(12, VESK_INT(1))), hash(object(12, str("other"))));
  EXPECT_NE(hash(object(12, VESK_INT(1))), hash(object(13, VESK_INT(1))));
}

TEST_F(HashTest, IntegerZeroAndTheEmptyBlockDiffer)
{
  EXPECT_NE(hash(VESK_INT(0)), hash(VESK_ATOM(0)));
  // The block helper returns the atom for an empty field list, so both sides hash the same shared
  // value.
  EXPECT_EQ(hash(VESK_ATOM(0)), hash(block(0, {})));
}

TEST_F(HashTest, StringsExtendedByOneByteDiffer)
{
  // The tail word and the length both change.
  EXPECT_NE(hash(str("abcd")), hash(str(std::string("abcd\0", 5))));
  // The mixing function is called directly as well, so the difference is shown to exist before the
  // final mix.
  EXPECT_NE(vesk_hash_mix_string(0, str("abcd")), vesk_hash_mix_string(0, str(std::string("abcd\0", 5))));
  EXPECT_EQ(vesk_hash_mix_string(0, str("")), 0u);
  // An empty string has no words, no tail and length 0, so the state comes back exactly as it went
  // in.
  EXPECT_EQ(vesk_hash_mix_string(0x1234, str("")), 0x1234u);
}

TEST_F(HashTest, OutsidePointersHashByAddress)
{
  // A word-aligned address that no page of the value area holds counts as
  // one value, its address mixed as a word: the same as a custom block
  // whose hash operation returns that address.
  static value outside[2];
  // The address of a static array has its low bit clear, so it reads as a pointer, yet it lies
  // outside the memory the runtime manages.
  const value p = value(&outside[0]);
  EXPECT_EQ(hash(p), hash(custom(&stored_word_ops, p)));
  // The integer after the pointer shows that the walk goes on past it, in step with the custom
  // block.
  EXPECT_EQ(hash(block(0, {p, VESK_INT(4)})), hash(block(0, {custom(&stored_word_ops, p), VESK_INT(4)})));
  // A meaningful value: counted against the count.
  EXPECT_EQ(hash(1, 100, 0, block(0, {p, VESK_INT(4)})), hash(1, 100, 0, block(0, {p, VESK_INT(5)})));
}

TEST_F(HashTest, MixingFunctions)
{
  // Mixing a zero word into a zero state leaves only the constant added at the end of a
  // MurmurHash3 round: 0 * 5 + 0xe6546b64.
  EXPECT_EQ(vesk_hash_mix_uint32(0, 0), 0xe6546b64u);
  EXPECT_EQ(vesk_hash_mix_uint32(0x12345678u, 0xdeadbeefu), 0xbfad10ceu);
  // On a 32-bit platform vesk_intnat is one word, so 0xdeadbeef mixes as the unsigned word above
  // although it is negative here.
  EXPECT_EQ(vesk_hash_mix_intnat(0x12345678u, vesk_intnat(0xdeadbeefu)), 0xbfad10ceu);
  EXPECT_EQ(vesk_hash_mix_int64(1, 0x0123456789abcdefll), 0xfef7d12au);
  EXPECT_EQ(vesk_hash_mix_double(1, 1.5), 0x6d6ef09du);
  EXPECT_EQ(vesk_hash_mix_double(1, NAN), 0xbf77be30u);
  EXPECT_EQ(vesk_hash_mix_float(1, 1.5f), 0xd0199881u);
  EXPECT_EQ(vesk_hash_mix_float(1, NAN), 0x1a561e36u);
  EXPECT_EQ(vesk_hash_mix_string(9, str("hello")), 0xca24ad4du);
}

TEST_F(HashTest, VariantNames)
{
  // The expected numbers follow h = h * 223 + byte, with bytes taken as unsigned, reduced to a
  // signed 31-bit integer. "Foo" gives 70, then 70 * 223 + 111 = 15721, then 15721 * 223 + 111 =
  // 3505894. "Delta" leaves 1783912408 after reduction modulo 2^31; that is at least 2^30, so 2^31
  // is subtracted and -363571240 remains.
  const struct {
    const char *name;
    vesk_intnat expected;
  } cases[] = {
      {"", 0},
      {"a", 97},
      {"Foo", 3505894},
      {"Some_long_constructor_name", 879709096},
      {"Delta", -363571240},
      {"Constructor", -67648294},
      {"\xff\xfe", 57119},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    value v = vesk_hash_variant(c.name);
    ASSERT_TRUE(VESK_IS_INT(v));
    EXPECT_EQ(VESK_INTVAL(v), c.expected);
  }
}

TEST_F(HashTest, WorkIsBoundedOnLongAndCyclicValues)
{
  // A cyclic list: the queue's limit ends the walk.
  value cell = block(0, {VESK_INT(1), VESK_INT(0)});
  // The tail of the cell is the cell itself, so following the fields alone would not end.
  VESK_FIELD(cell, 1) = cell;
  EXPECT_EQ(hash(10, 100, 0, cell), hash(10, 100, 0, cell));
  // A long list is cut at the count of meaningful values: lists that agree
  // on their first elements hash alike.
  std::vector<int> long_a(1000, 7), long_b(1000, 7);
  // Element 999 lies far behind the ten values that count, so the change must stay unseen. Element
  // 2, changed further down, lies within them.
  long_b[999] = 8;
  EXPECT_EQ(hash(10, 256, 0, list(long_a)), hash(10, 256, 0, list(long_b)));
  long_b[2] = 8;
  EXPECT_NE(hash(10, 256, 0, list(long_a)), hash(10, 256, 0, list(long_b)));
}

// Every string of a length that leaves no tail hashes, through the
// structural hash, as the system's MurmurHash3 with the seed: the mixing
// steps and the final mix are that function's, bit for bit.
TEST_F(HashTest, WholeWordStringsAgreeWithMurmurHash3)
{
#ifndef LORV_MURMUR_ORACLE
  // A build without the oracle fails here instead of skipping, so the comparison cannot drop out
  // unnoticed.
  GTEST_FAIL() << "the oracle needs libmurmurhash-dev (see scripts/common.sh)";
#else
  lorv_test::TempDir dir;
  std::string input;
  std::vector<std::pair<std::string, vesk_intnat>> cases;
  // 0x3fffffff and -0x40000000 are the largest and smallest integers a 31-bit tagged value holds.
  const vesk_intnat seeds[] = {0, 1, 42, -1, 0x3fffffff, -0x40000000};
  uint32_t state = 12345;
  // 25 lengths from 0 to 96 bytes with six seeds each make 150 cases, written to one file so that
  // the host program runs only once.
  for (size_t len = 0; len <= 96; len += 4) {
    for (vesk_intnat seed : seeds) {
      std::string bytes, hex;
      for (size_t i = 0; i < len; i++) {
        // A linear congruential generator with a fixed start, so each run hashes the same bytes.
        // The top byte is used because the low bits of such a generator repeat after short
        // periods.
        state = state * 1103515245u + 12345u;
        bytes += char(state >> 24);
        char digits[3];
        snprintf(digits, sizeof digits, "%02x", unsigned(state >> 24));
        hex += digits;
      }
      // One line per case: the seed as an unsigned word, so -1 is written as 4294967295, then the
      // bytes in hex. An empty string is written as "-" to keep two fields on the line.
      input += std::to_string(uint32_t(seed)) + " " + (hex.empty() ? "-" : hex) + "\n";
      cases.emplace_back(bytes, seed);
    }
  }
  const std::string in_path = dir.write("cases.txt", input);
  const std::string out_path = dir.file("hashes.txt");
  const std::string command = std::string(LORV_MURMUR_ORACLE) + " <" + in_path + " >" + out_path;
  ASSERT_EQ(system(command.c_str()), 0) << command;
  FILE *out = fopen(out_path.c_str(), "r");
  ASSERT_NE(out, nullptr);
  for (const auto &[bytes, seed] : cases) {
    unsigned long expected;
    // Results are matched to cases by position alone, so a missing or unreadable number has to
    // stop the test at once.
    ASSERT_EQ(fscanf(out, "%lu", &expected), 1);
    SCOPED_TRACE(testing::Message() << bytes.size() << " bytes, seed " << seed);
    // MurmurHash3 gives 32 bits; the structural hash keeps the low 30 of them.
    EXPECT_EQ(hash(10, 100, seed, str(bytes)), uint32_t(expected) & 0x3fffffffu);
  }
  fclose(out);
#endif
}

}  // namespace
