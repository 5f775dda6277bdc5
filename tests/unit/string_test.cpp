// String and bytes primitives: every bound check at its boundaries, the
// little-endian accessors at every alignment, creation up to the maximum
// length, equality and ordering against the byte order of std::string,
// overlapping blits and fill. Raises are caught by a bytecode handler
// around the call, so the exception and its message can be inspected.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "interp_harness.h"
#include "vesk/alloc.h"
#include "vesk/custom.h"

extern "C" {
// Arguments and results are tagged values, so the tests wrap integers with VESK_INT before a call
// and compare against wrapped results.
value vesk_create_string(value len);
value vesk_create_bytes(value len);
value vesk_ml_string_length(value s);
value vesk_ml_bytes_length(value s);
value vesk_string_of_bytes(value s);
value vesk_bytes_of_string(value s);
value vesk_string_get(value s, value i);
value vesk_bytes_get(value s, value i);
value vesk_string_set(value s, value i, value c);
value vesk_bytes_set(value s, value i, value c);
value vesk_string_get16(value s, value i);
value vesk_bytes_get16(value s, value i);
value vesk_string_get32(value s, value i);
value vesk_bytes_get32(value s, value i);
value vesk_string_get64(value s, value i);
value vesk_bytes_get64(value s, value i);
// The multi-byte setters are declared for bytes only, which is why the accessor table has no
// string_set16, 32 or 64.
value vesk_bytes_set16(value b, value i, value v);
value vesk_bytes_set32(value b, value i, value v);
value vesk_bytes_set64(value b, value i, value v);
value vesk_string_equal(value s1, value s2);
value vesk_bytes_equal(value s1, value s2);
value vesk_string_notequal(value s1, value s2);
value vesk_bytes_notequal(value s1, value s2);
value vesk_string_compare(value s1, value s2);
value vesk_bytes_compare(value s1, value s2);
value vesk_string_lessthan(value s1, value s2);
value vesk_bytes_lessthan(value s1, value s2);
value vesk_string_lessequal(value s1, value s2);
value vesk_bytes_lessequal(value s1, value s2);
value vesk_string_greaterthan(value s1, value s2);
value vesk_bytes_greaterthan(value s1, value s2);
value vesk_string_greaterequal(value s1, value s2);
value vesk_bytes_greaterequal(value s1, value s2);
value vesk_blit_string(value src, value srcoff, value dst, value dstoff, value len);
value vesk_blit_bytes(value src, value srcoff, value dst, value dstoff, value len);
// The length comes before the character here. Both have type value, so the compiler won't notice a
// swap.
value vesk_fill_string(value s, value off, value len, value c);
value vesk_fill_bytes(value s, value off, value len, value c);
value vesk_bswap16(value x);
// Unlike the others, this one works on a plain, untagged 16-bit integer.
uint16_t vesk_bswap16_direct(uint16_t x);
}

using lorv_test::GlobalData;
using lorv_test::Program;

namespace {

// Index given to GlobalData::exception to get the Invalid_argument exception.
constexpr int INVALID_ARGUMENT = 3;
// A string of len bytes takes len / 4 + 1 words, as its last word always keeps at least one byte
// of padding. This length needs 16777211 / 4 + 1 = 4194303 words, the value the creation test
// expects to equal MAX_WOSIZE.
constexpr vesk_intnat max_length = 16777211;
// The range of a tagged integer is 31 bits, one bit of the 32-bit word being the tag: up to 2^30 -
// 1 and down to -2^30.
constexpr vesk_intnat max_int = 0x3fffffff;
constexpr vesk_intnat min_int = -0x40000000;

// The size is passed explicitly, here and in string_of, so that embedded NUL bytes survive the
// trip both ways.
value lorv_string(const std::string &s) { return vesk_alloc_initialized_string(mlsize_t(s.size()), s.data()); }
std::string string_of(value s) { return std::string(VESK_STRING_VAL(s), vesk_string_length(s)); }

value box32(int32_t n)
{
  value v = vesk_alloc_custom(&vesk_int32_ops, sizeof n, 0, 1);
  memcpy(VESK_DATA_CUSTOM_VAL(v), &n, sizeof n);
  return v;
}

value box64(int64_t n)
{
  // The payload follows 4-byte words and may not be aligned for an int64_t; memcpy needs no
  // alignment.
  value v = vesk_alloc_custom(&vesk_int64_ops, sizeof n, 0, 1);
  memcpy(VESK_DATA_CUSTOM_VAL(v), &n, sizeof n);
  return v;
}

// The call under test: a primitive of one to three arguments, on values
// prepared beforehand, so that no frame a raise jumps over holds anything
// to destroy.
struct Prim {
  // The function pointer is stored without its signature, so arity is the only record of which
  // type prim_run must cast it back to.
  int arity;
  void *f;
  // The constructors are deliberately implicit: a bare function name in a call or in the accessor
  // table selects the overload, and with it the arity.
  Prim(value (*f1)(value)) : arity(1), f(reinterpret_cast<void *>(f1)) {}
  Prim(value (*f2)(value, value)) : arity(2), f(reinterpret_cast<void *>(f2)) {}
  Prim(value (*f3)(value, value, value)) : arity(3), f(reinterpret_cast<void *>(f3)) {}
};
// Prim has no default constructor, so some function must be named here; run_guarded replaces it
// before each run.
Prim guarded_prim(vesk_bswap16);
value guarded_args[3];
bool guarded_raised;

// The bytecode can pass only one value through EXT_CALL1, so that argument is a dummy and the real
// ones come from guarded_args.
value prim_run(value)
{
  const value *a = guarded_args;
  switch (guarded_prim.arity) {
    case 1: return reinterpret_cast<value (*)(value)>(guarded_prim.f)(a[0]);
    case 2: return reinterpret_cast<value (*)(value, value)>(guarded_prim.f)(a[0], a[1]);
    default: return reinterpret_cast<value (*)(value, value, value)>(guarded_prim.f)(a[0], a[1], a[2]);
  }
}
// Runs only on the exception path. The flag is needed because a normal result may be a block too;
// returning exn makes it the result of the program.
value prim_caught(value exn)
{
  guarded_raised = true;
  return exn;
}

struct Outcome {
  bool raised;
  value v;  // the result, or the exception
};

// Runs one primitive under a bytecode exception handler. Arguments that its arity doesn't use
// default to unit and are ignored by prim_run.
Outcome run_guarded(Prim prim, value a, value b = VESK_UNIT, value c = VESK_UNIT)
{
  static const lorv_test::primitive_map prims = {{"test_run", reinterpret_cast<void *>(prim_run)},
                                                 {"test_caught", reinterpret_cast<void *>(prim_caught)}};
  // Assembled once and run again for each call. POP_HANDLER removes the handler on the normal
  // path, so that none is left behind for the next run.
  static Program p("PUSH_HANDLER h\nLOAD_INT 0\nEXT_CALL1 test_run\nPOP_HANDLER\nHALT\nh: EXT_CALL1 test_caught\nHALT",
                   prims);
  // The globals must be set before the run, and the flag cleared, since an earlier call may have
  // left it true.
  guarded_prim = prim;
  guarded_args[0] = a, guarded_args[1] = b, guarded_args[2] = c;
  guarded_raised = false;
  value r = p.run();
  return {guarded_raised, r};
}

class StringTest : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves only this helper, not the calling test. The order matters: the
  // fields are read only once the value is known to be a block.
  void expect_invalid_argument(const Outcome &o, const std::string &message)
  {
    ASSERT_TRUE(o.raised) << "no exception";
    ASSERT_TRUE(VESK_IS_BLOCK(o.v));
    ASSERT_EQ(VESK_FIELD(o.v, 0), globals.exception(INVALID_ARGUMENT)) << "not Invalid_argument";
    EXPECT_EQ(string_of(VESK_FIELD(o.v, 1)), message);
  }
  GlobalData globals;
};

// Bytes 0x80 and up, so that sign extension anywhere shows.
std::string sample(size_t len)
{
  std::string s;
  // Starts 0x81, 0x8e, 0x9b and reaches 0xf6 at i = 9; at i = 10 the sum is 259 and wraps to 0x03.
  // Neighbouring bytes differ, so a wrong offset or byte order changes the word read.
  for (size_t i = 0; i < len; i++) s += char(0x81 + 13 * i);
  return s;
}

uint64_t little_endian(const std::string &s, size_t at, int width)
{
  uint64_t w = 0;
  // Goes from the highest byte down: 0x81 followed by 0x8e gives 0x8e81. The uint8_t cast stops a
  // negative char from setting the upper bits.
  for (int k = width - 1; k >= 0; k--) w = w << 8 | uint8_t(s[at + size_t(k)]);
  return w;
}

// One row of the table that drives the indexed access test; width is in bytes, and writes decides
// both the third argument and which checks follow.
struct Accessor {
  const char *name;
  int width;
  bool writes;
  Prim prim;
};

const Accessor accessors[] = {
    {"string_get", 1, false, vesk_string_get},
    {"bytes_get", 1, false, vesk_bytes_get},
    {"string_set", 1, true, vesk_string_set},
    {"bytes_set", 1, true, vesk_bytes_set},
    {"string_get16", 2, false, vesk_string_get16},
    {"bytes_get16", 2, false, vesk_bytes_get16},
    {"string_get32", 4, false, vesk_string_get32},
    {"bytes_get32", 4, false, vesk_bytes_get32},
    {"string_get64", 8, false, vesk_string_get64},
    {"bytes_get64", 8, false, vesk_bytes_get64},
    {"bytes_set16", 2, true, vesk_bytes_set16},
    {"bytes_set32", 4, true, vesk_bytes_set32},
    {"bytes_set64", 8, true, vesk_bytes_set64},
};

// The value a setter stores: its low bytes are 0x5a, 0xa5, 0x3c, ...
constexpr uint64_t stored_pattern = 0xc3f00f3c5aa5a55aull;

value setter_argument(int width)
{
  switch (width) {
    case 1:
    // The argument is 0xa55a with bit 16 added, 0x1a55a. A one-byte setter must store 0x5a, a
    // two-byte setter 0x5a then 0xa5.
    case 2: return VESK_INT(vesk_intnat(stored_pattern & 0xffff) | 0x10000);  // bits above the width are dropped
    case 4: return box32(int32_t(uint32_t(stored_pattern)));
    default: return box64(int64_t(stored_pattern));
  }
}

uint64_t result_word(value r, int width)
{
  // Narrow reads return a tagged integer. A sign-extended 0x81 would show up here as 0xffffff81
  // and fail the comparison.
  if (width <= 2) return uint64_t(uint32_t(VESK_INTVAL(r)));
  const custom_operations *expected_ops = width == 4 ? &vesk_int32_ops : &vesk_int64_ops;
  EXPECT_EQ(VESK_TAG_VAL(r), tag_t(TAG_CUSTOM));
  EXPECT_EQ(VESK_CUSTOM_OPS_VAL(r), expected_ops);
  uint64_t w = 0;
  // Only width bytes are copied and the rest of w stays zero; this puts them in the low end of w
  // on a little-endian host.
  memcpy(&w, VESK_DATA_CUSTOM_VAL(r), size_t(width));
  return w;
}

TEST_F(StringTest, IndexedAccessesCheckBothEndsAndAreLittleEndian)
{
  const vesk_intnat lengths[] = {0, 1, 2, 3, 7, 8, 9, 17};
  for (const Accessor &a : accessors) {
    for (vesk_intnat len : lengths) {
      // The indices surround both limits: for length 8 and width 4, index 4 is the last valid one
      // and 5 the first invalid. For short strings some of them are negative or repeated, which
      // does no harm.
      std::vector<vesk_intnat> indices = {-1, 0, 1, len - a.width, len - a.width + 1, len - 1, len, max_int, min_int};
      for (vesk_intnat i : indices) {
        SCOPED_TRACE(testing::Message() << a.name << " length " << len << " index " << i);
        const std::string before = sample(size_t(len));
        // A new string for each index, because the setters change it.
        value s = lorv_string(before);
        value arg = a.writes ? setter_argument(a.width) : VESK_UNIT;
        Outcome o = run_guarded(a.prim, s, VESK_INT(i), arg);
        const bool in_bounds = i >= 0 && int64_t(i) + a.width <= int64_t(len);
        if (!in_bounds) {
          expect_invalid_argument(o, "index out of bounds");
          // Covers accesses that start inside the string and run past its end: none of their bytes
          // may be stored.
          EXPECT_EQ(string_of(s), before) << "written on a bound error";
          continue;
        }
        ASSERT_FALSE(o.raised);
        const size_t at = size_t(i);
        if (!a.writes) {
          EXPECT_EQ(result_word(o.v, a.width), little_endian(before, at, a.width));
          continue;
        }
        EXPECT_EQ(o.v, VESK_UNIT);
        std::string after = before;
        // The lowest byte of the pattern goes to the lowest address, and bytes outside the
        // accessed range keep their old content.
        for (int k = 0; k < a.width; k++) after[at + size_t(k)] = char(stored_pattern >> (8 * k));
        EXPECT_EQ(string_of(s), after);
        EXPECT_EQ(vesk_string_length(s), mlsize_t(len)) << "padding overwritten";
      }
    }
  }
}

// 256 + 65 is 0x141, whose low byte 0x41 is 'A'; -1 leaves 0xff. Reading that back must give 255,
// not -1.
TEST_F(StringTest, SetStoresTheLowByteOfTheCharacter)
{
  value s = lorv_string("xyz");
  ASSERT_FALSE(run_guarded(vesk_bytes_set, s, VESK_INT(1), VESK_INT(256 + 65)).raised);
  ASSERT_FALSE(run_guarded(vesk_string_set, s, VESK_INT(2), VESK_INT(-1)).raised);
  EXPECT_EQ(string_of(s), "xA\xff");
  EXPECT_EQ(vesk_string_get(s, VESK_INT(2)), VESK_INT(255)) << "bytes read as unsigned";
}

TEST_F(StringTest, CreateUpToTheMaximumLength)
{
  const struct {
    value (*create)(value);
    const char *message;
  } creators[] = {{vesk_create_string, "String.create"}, {vesk_create_bytes, "Bytes.create"}};
  for (const auto &c : creators) {
    SCOPED_TRACE(c.message);
    for (vesk_intnat len : {vesk_intnat(0), vesk_intnat(1), vesk_intnat(3), vesk_intnat(4), vesk_intnat(1000)}) {
      Outcome o = run_guarded(c.create, VESK_INT(len));
      ASSERT_FALSE(o.raised) << len;
      EXPECT_EQ(VESK_TAG_VAL(o.v), tag_t(TAG_STRING));
      EXPECT_EQ(vesk_ml_string_length(o.v), VESK_INT(len));
      EXPECT_EQ(vesk_ml_bytes_length(o.v), VESK_INT(len));
      // Lengths 0, 1 and 3 take one word and length 4 takes two, as a full last word would leave
      // no room for padding.
      EXPECT_EQ(VESK_WOSIZE_VAL(o.v), mlsize_t(len / 4 + 1));
    }
    // Holds the nearest invalid length on each side and the extreme integers; the exception
    // carries the creator's own name.
    for (vesk_intnat len : {vesk_intnat(-1), max_length + 1, max_int, min_int}) {
      SCOPED_TRACE(len);
      expect_invalid_argument(run_guarded(c.create, VESK_INT(len)), c.message);
    }
  }
  Outcome longest = run_guarded(vesk_create_bytes, VESK_INT(max_length));
  ASSERT_FALSE(longest.raised);
  value s = longest.v;
  EXPECT_EQ(VESK_WOSIZE_VAL(s), mlsize_t(MAX_WOSIZE));
  EXPECT_EQ(vesk_string_length(s), mlsize_t(max_length));
  vesk_fill_bytes(s, VESK_INT(0), VESK_INT(max_length), VESK_INT('q'));
  EXPECT_EQ(vesk_string_length(s), mlsize_t(max_length)) << "fill ran into the padding";
  EXPECT_EQ(run_guarded(vesk_bytes_get, s, VESK_INT(max_length - 1)).v, VESK_INT('q'));
  expect_invalid_argument(run_guarded(vesk_bytes_get, s, VESK_INT(max_length)), "index out of bounds");
  // The eight bytes from max_length - 8 end exactly at the last byte; starting one later would
  // reach into the padding.
  EXPECT_FALSE(run_guarded(vesk_bytes_get64, s, VESK_INT(max_length - 8)).raised);
  expect_invalid_argument(run_guarded(vesk_bytes_get64, s, VESK_INT(max_length - 7)), "index out of bounds");
}

TEST_F(StringTest, EqualityAndOrderFollowUnsignedBytesThenLength)
{
  // "abcd" and "abcd\0" both occupy two words and differ only in length, while "\x7f" against
  // "\x80" is misordered if bytes are compared as signed.
  const std::string texts[] = {"",  std::string(1, '\0'), "a", "ab", "abc", "abcd", std::string("abcd\0", 5), "abce",
                               "b", "\x7f", "\x80", "\xff", "\xff\xff", "zzzzzzzzz", "zzzzzzzzzz"};
  struct Predicate {
    const char *name;
    value (*f)(value, value);
    // Maps the order of the two texts, -1, 0 or 1, to the answer the predicate should give.
    bool (*expected)(int order);
  };
  const Predicate predicates[] = {
      {"equal", vesk_string_equal, [](int c) { return c == 0; }},
      {"bytes_equal", vesk_bytes_equal, [](int c) { return c == 0; }},
      {"notequal", vesk_string_notequal, [](int c) { return c != 0; }},
      {"bytes_notequal", vesk_bytes_notequal, [](int c) { return c != 0; }},
      {"lessthan", vesk_string_lessthan, [](int c) { return c < 0; }},
      {"bytes_lessthan", vesk_bytes_lessthan, [](int c) { return c < 0; }},
      {"lessequal", vesk_string_lessequal, [](int c) { return c <= 0; }},
      {"bytes_lessequal", vesk_bytes_lessequal, [](int c) { return c <= 0; }},
      {"greaterthan", vesk_string_greaterthan, [](int c) { return c > 0; }},
      {"bytes_greaterthan", vesk_bytes_greaterthan, [](int c) { return c > 0; }},
      {"greaterequal", vesk_string_greaterequal, [](int c) { return c >= 0; }},
      {"bytes_greaterequal", vesk_bytes_greaterequal, [](int c) { return c >= 0; }},
  };
  for (const std::string &x : texts) {
    for (const std::string &y : texts) {
      SCOPED_TRACE(testing::PrintToString(x) + " against " + testing::PrintToString(y));
      // std::string orders by unsigned bytes, then the shorter first.
      const int order = x.compare(y) < 0 ? -1 : x.compare(y) > 0 ? 1 : 0;
      // Allocated separately: equal contents in two blocks.
      value a = lorv_string(x), b = lorv_string(y);
      // The comparison must return exactly -1, 0 or 1; a result with merely the right sign would
      // fail.
      EXPECT_EQ(vesk_string_compare(a, b), VESK_INT(order));
      EXPECT_EQ(vesk_bytes_compare(a, b), VESK_INT(order));
      for (const Predicate &p : predicates) EXPECT_EQ(p.f(a, b), VESK_BOOL(p.expected(order))) << p.name;
    }
    // The loop above always allocates two blocks, so the case of one block compared with itself is
    // tested separately.
    value same = lorv_string(x);
    EXPECT_EQ(vesk_string_compare(same, same), VESK_INT(0));
    EXPECT_EQ(vesk_string_equal(same, same), VESK_TRUE);
  }
}

// The result must be as if the source were copied out first. In the forward case "23456" goes to
// offset 4, giving "0123234569"; a plain ascending byte copy would reread bytes it had just
// written and give "0123232329".
TEST_F(StringTest, BlitsOverlappingInBothDirections)
{
  const struct {
    const char *name;
    vesk_intnat srcoff, dstoff, len;
    const char *expected;
  } cases[] = {
      {"forward overlap", 2, 4, 5, "0123234569"},
      {"backward overlap", 4, 2, 5, "0145678789"},
      {"onto itself", 3, 3, 4, "0123456789"},
      {"whole", 0, 0, 10, "0123456789"},
      {"empty", 9, 0, 0, "0123456789"},
      {"last byte to first", 9, 0, 1, "9123456789"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    value s = lorv_string("0123456789");
    EXPECT_EQ(vesk_blit_bytes(s, VESK_INT(c.srcoff), s, VESK_INT(c.dstoff), VESK_INT(c.len)), VESK_UNIT);
    EXPECT_EQ(string_of(s), c.expected);
    value t = lorv_string("0123456789");
    vesk_blit_string(t, VESK_INT(c.srcoff), t, VESK_INT(c.dstoff), VESK_INT(c.len));
    EXPECT_EQ(string_of(t), c.expected);
  }
  value src = lorv_string("abcdef"), dst = lorv_string("0123456789");
  vesk_blit_string(src, VESK_INT(1), dst, VESK_INT(6), VESK_INT(4));
  EXPECT_EQ(string_of(dst), "012345bcde");
  EXPECT_EQ(string_of(src), "abcdef");
}

TEST_F(StringTest, FillStoresTheLowByte)
{
  value s = lorv_string("abcdef");
  EXPECT_EQ(vesk_fill_bytes(s, VESK_INT(1), VESK_INT(3), VESK_INT(256 + 65)), VESK_UNIT);
  EXPECT_EQ(string_of(s), "aAAAef");
  // Writing a NUL over the last byte must not shorten the string, as the length doesn't depend on
  // the content.
  vesk_fill_string(s, VESK_INT(5), VESK_INT(1), VESK_INT(0));
  EXPECT_EQ(string_of(s), std::string("aAAAe\0", 6));
  vesk_fill_string(s, VESK_INT(0), VESK_INT(0), VESK_INT('z'));
  EXPECT_EQ(string_of(s), std::string("aAAAe\0", 6));
  EXPECT_EQ(vesk_string_length(s), 6u);
}

// The result is the same block, not a copy, so a change made through the bytes is visible through
// the string.
TEST_F(StringTest, ConversionsAreTheIdentity)
{
  value s = lorv_string("same");
  EXPECT_EQ(vesk_string_of_bytes(s), s);
  EXPECT_EQ(vesk_bytes_of_string(s), s);
}

// A trailing NUL counts as content, whereas the padding after "abc" or "abcd" does not. On failure
// the size is printed, since the text itself may contain NUL.
TEST_F(StringTest, CSafetyIsTheAbsenceOfNul)
{
  const struct {
    std::string s;
    bool safe;
  } cases[] = {
      {"", true}, {"abc", true}, {"abcd", true}, {std::string("\0", 1), false},
      {std::string("a\0b", 3), false}, {std::string("abc\0", 4), false}, {"\xff\x01", true},
  };
  for (const auto &c : cases) EXPECT_EQ(vesk_string_is_c_safe(lorv_string(c.s)) != 0, c.safe) << c.s.size();
}

// Only the low 16 bits take part: 0x12345 is cut to 0x2345 and becomes 0x4523. For -1 the result
// is 0xffff, a positive number.
TEST_F(StringTest, ByteSwap16)
{
  const struct {
    vesk_intnat x, expected;
  } cases[] = {{0x1234, 0x3412}, {0x12345, 0x4523}, {0, 0}, {0xff, 0xff00}, {-1, 0xffff}, {0x3fff1234, 0x3412}};
  for (const auto &c : cases) {
    EXPECT_EQ(vesk_bswap16(VESK_INT(c.x)), VESK_INT(c.expected)) << std::hex << c.x;
    EXPECT_EQ(vesk_bswap16_direct(uint16_t(c.x)), uint16_t(c.expected)) << std::hex << c.x;
  }
}

}  // namespace
