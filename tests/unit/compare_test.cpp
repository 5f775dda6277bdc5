// Structural comparison. Values are built in an arena outside the collector's
// heap whose pages are registered as static data: they are in the value area,
// never move and need no roots, so graphs of any size and shape can be made
// between comparisons. Raises are caught by a bytecode handler around the
// call, so the exception and its message can be inspected in-process.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/mman.h>
#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's run-time library, which replaces malloc.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "interp_harness.h"
#include "vesk/address_class.h"
#include "vesk/alloc.h"
#include "vesk/custom.h"
#include "vesk/fail.h"
#include "vesk/misc.h"
#include "vesk/state.h"

extern "C" {
value vesk_compare(value x, value y);
value vesk_equal(value x, value y);
value vesk_notequal(value x, value y);
value vesk_lessthan(value x, value y);
value vesk_lessequal(value x, value y);
value vesk_greaterthan(value x, value y);
value vesk_greaterequal(value x, value y);
value vesk_int_compare(value x, value y);
}

using lorv_test::GlobalData;
using lorv_test::Program;

namespace {

constexpr int OUT_OF_MEMORY = 0;
constexpr int FAILURE = 2;
constexpr int INVALID_ARGUMENT = 3;

// Blocks in mmapped pages registered as static data, made by bumping a pointer.
class Arena {
 public:
  explicit Arena(size_t bytes) : size_((bytes + 4095) & ~size_t(4095))
  {
    void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      ADD_FAILURE() << "cannot map the arena";
      return;
    }
    start_ = static_cast<char *>(p);
    next_ = start_;
    if (vesk_page_table_add(PAGE_IN_STATIC_DATA, start_, start_ + size_) != 0) ADD_FAILURE() << "page table";
  }
  ~Arena()
  {
    if (start_ == nullptr) return;
    vesk_page_table_remove(PAGE_IN_STATIC_DATA, start_, start_ + size_);
    munmap(start_, size_);
  }
  Arena(const Arena &) = delete;
  Arena &operator=(const Arena &) = delete;

  // A block with its fields left as unit.
  value raw(mlsize_t wosize, tag_t tag)
  {
    size_t bytes = (wosize + 1) * sizeof(value);
    if (start_ == nullptr || size_t(next_ - start_) + bytes > size_) {
      ADD_FAILURE() << "arena full";
      std::abort();
    }
    header_t *hp = reinterpret_cast<header_t *>(next_);
    next_ += bytes;
    *hp = VESK_MAKE_HEADER(wosize, tag, BLACK);
    value v = value(uintptr_t(hp + 1));
    for (mlsize_t i = 0; i < wosize; i++) VESK_FIELD(v, i) = VESK_UNIT;
    return v;
  }
  value block(tag_t tag, std::initializer_list<value> fields) { return block(tag, std::vector<value>(fields)); }
  value block(tag_t tag, const std::vector<value> &fields)
  {
    value v = raw(fields.size(), tag);
    for (size_t i = 0; i < fields.size(); i++) VESK_FIELD(v, i) = fields[i];
    return v;
  }
  value pair(value a, value b)
  {
    value v = raw(2, 0);
    VESK_FIELD(v, 0) = a;
    VESK_FIELD(v, 1) = b;
    return v;
  }
  value str(const std::string &s)
  {
    mlsize_t wosize = (s.size() + 4) / 4;
    value v = raw(wosize, TAG_STRING);
    char *bytes = VESK_STRING_VAL(v);
    memset(bytes, 0, wosize * 4);
    memcpy(bytes, s.data(), s.size());
    bytes[wosize * 4 - 1] = char(wosize * 4 - 1 - s.size());
    return v;
  }
  value dbl(double d)
  {
    value v = raw(2, TAG_DOUBLE);
    memcpy(&VESK_FIELD(v, 0), &d, sizeof d);
    return v;
  }
  value floats(const std::vector<double> &ds)
  {
    value v = raw(2 * ds.size(), TAG_DOUBLE_ARRAY);
    for (size_t i = 0; i < ds.size(); i++) memcpy(&VESK_FIELD(v, 2 * i), &ds[i], sizeof(double));
    return v;
  }
  value object(vesk_intnat id, value other = VESK_UNIT) { return block(TAG_OBJECT, {other, VESK_INT(id), VESK_UNIT}); }
  value forward(value target) { return block(TAG_FORWARD, {target}); }
  // A closure of two functions: [code, info, infix header, code]; returns
  // the closure and sets *infix to the pointer to its second function.
  value closure(value *infix = nullptr)
  {
    value c = raw(4, TAG_CLOSURE);
    VESK_FIELD(c, 2) = value(VESK_MAKE_HEADER(3, TAG_INFIX, 0));
    if (infix != nullptr) *infix = value(uintptr_t(&VESK_FIELD(c, 3)));
    return c;
  }
  value custom(custom_operations *ops, int32_t payload)
  {
    value v = raw(2, TAG_CUSTOM);
    VESK_CUSTOM_OPS_VAL(v) = ops;
    memcpy(VESK_DATA_CUSTOM_VAL(v), &payload, sizeof payload);
    return v;
  }

 private:
  size_t size_;
  char *start_ = nullptr;
  char *next_ = nullptr;
};

// Custom blocks for the tests. "test_num" holds an integer and answers with
// huge magnitudes; the payload num_unordered stands for an unordered
// element (like a NaN). Its compare_with_int orders the payload against the
// integer, whichever side each is on.
constexpr int32_t num_unordered = 999;
int32_t payload(value v)
{
  int32_t n;
  memcpy(&n, VESK_DATA_CUSTOM_VAL(v), sizeof n);
  return n;
}
int compare_num(value a, value b)
{
  int32_t x = payload(a), y = payload(b);
  if (x == num_unordered || y == num_unordered) {
    Vesk_state->compare_unordered = 1;
    return x == y ? 0 : x == num_unordered ? -1 : 1;
  }
  return x < y ? INT_MIN : x > y ? INT_MAX : 0;
}
std::vector<std::pair<bool, bool>> with_int_calls;  // (first is an integer, second is an integer)
int compare_num_with_int(value a, value b)
{
  with_int_calls.emplace_back(VESK_IS_INT(a), VESK_IS_INT(b));
  vesk_intnat x = VESK_IS_INT(a) ? VESK_INTVAL(a) : payload(a);
  vesk_intnat y = VESK_IS_INT(b) ? VESK_INTVAL(b) : payload(b);
  return x < y ? -1000 : x > y ? 1000 : 0;
}
int compare_other(value a, value b) { return payload(a) - payload(b); }
int compare_raising(value, value) { vesk_failwith("custom comparison failed"); }

custom_operations num_ops = {"test_num", nullptr, compare_num, nullptr, nullptr, nullptr, compare_num_with_int, nullptr};
// Same function, another identifier: still compared by the function.
custom_operations num_alias_ops = {"test_alias", nullptr, compare_num, nullptr, nullptr, nullptr, nullptr, nullptr};
custom_operations other_ops = {"test_other", nullptr, compare_other, nullptr, nullptr, nullptr, nullptr, nullptr};
// Another function under the identifier of other_ops.
custom_operations other_twin_ops = {"test_other", nullptr, compare_num, nullptr, nullptr, nullptr, nullptr, nullptr};
custom_operations opaque_ops = {"test_opaque", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
custom_operations raising_ops = {"test_raising", nullptr, compare_raising, nullptr, nullptr, nullptr, nullptr, nullptr};

// What a comparison can end in.
enum Result { LT, EQ, GT, UNORDERED, FUNCTIONAL, ABSTRACT, FAILS, NO_MEMORY };

const char *name_of(Result r)
{
  static const char *const names[] = {"LT", "EQ", "GT", "UNORDERED", "FUNCTIONAL", "ABSTRACT", "FAILS", "NO_MEMORY"};
  return names[r];
}
Result reverse(Result r) { return r == LT ? GT : r == GT ? LT : r; }
Result sign_result(long long d) { return d < 0 ? LT : d > 0 ? GT : EQ; }

// The call under test runs as a primitive inside a handler.
using prim2 = value (*)(value, value);
prim2 guarded_prim;
value guarded_x, guarded_y;
bool guarded_raised;
value prim_run(value) { return guarded_prim(guarded_x, guarded_y); }
value prim_caught(value exn)
{
  guarded_raised = true;
  return exn;
}

struct Outcome {
  bool raised;
  value v;
};

Outcome run_guarded(prim2 prim, value x, value y)
{
  static const lorv_test::primitive_map prims = {{"test_run", reinterpret_cast<void *>(prim_run)},
                                                 {"test_caught", reinterpret_cast<void *>(prim_caught)}};
  static Program p("PUSH_HANDLER h\nLOAD_INT 0\nEXT_CALL1 test_run\nPOP_HANDLER\nHALT\nh: EXT_CALL1 test_caught\nHALT",
                   prims);
  guarded_prim = prim, guarded_x = x, guarded_y = y;
  guarded_raised = false;
  // A stale flag must not leak into the result: the engine clears it before each custom call.
  Vesk_state->compare_unordered = 1;
  value r = p.run();
  return {guarded_raised, r};
}

class CompareTest : public ::testing::Test {
 protected:
  // The outcome of a primitive as one of the Result values, or the raise.
  Result raised_result(const Outcome &o)
  {
    if (o.v == globals.exception(OUT_OF_MEMORY)) return NO_MEMORY;
    if (!VESK_IS_BLOCK(o.v) || VESK_WOSIZE_VAL(o.v) != 2) return FAILS;
    std::string msg(VESK_STRING_VAL(VESK_FIELD(o.v, 1)), vesk_string_length(VESK_FIELD(o.v, 1)));
    if (VESK_FIELD(o.v, 0) == globals.exception(INVALID_ARGUMENT) && msg == "compare: functional value")
      return FUNCTIONAL;
    if (VESK_FIELD(o.v, 0) == globals.exception(INVALID_ARGUMENT) && msg == "compare: abstract value")
      return ABSTRACT;
    EXPECT_EQ(VESK_FIELD(o.v, 0), globals.exception(FAILURE)) << msg;
    EXPECT_EQ(msg, "custom comparison failed");
    return FAILS;
  }

  // vesk_compare in total mode.
  Result total(value x, value y)
  {
    Outcome o = run_guarded(vesk_compare, x, y);
    if (o.raised) return raised_result(o);
    EXPECT_TRUE(o.v == VESK_INT(-1) || o.v == VESK_INT(0) || o.v == VESK_INT(1)) << o.v;
    return sign_result(VESK_INTVAL(o.v));
  }

  // The six operators in equality mode, checked against each other and
  // folded into one Result.
  Result equality(value x, value y)
  {
    static const prim2 ops[6] = {vesk_equal,    vesk_notequal,   vesk_lessthan,
                                 vesk_lessequal, vesk_greaterthan, vesk_greaterequal};
    static const char *const names[6] = {"=", "<>", "<", "<=", ">", ">="};
    // Truth of each operator for LT, EQ, GT and UNORDERED.
    static const bool truth[4][6] = {{false, true, true, true, false, false},
                                     {true, false, false, true, false, true},
                                     {false, true, false, false, true, true},
                                     {false, true, false, false, false, false}};
    bool got[6];
    Result raised = EQ;
    bool any_raised = false;
    for (int i = 0; i < 6; i++) {
      Outcome o = run_guarded(ops[i], x, y);
      if (o.raised) {
        Result r = raised_result(o);
        if (any_raised) {
          EXPECT_EQ(r, raised) << names[i];
        }
        if (i > 0 && !any_raised) ADD_FAILURE() << names[i] << " raised where others did not";
        raised = r, any_raised = true;
        continue;
      }
      if (any_raised) ADD_FAILURE() << names[i] << " did not raise";
      EXPECT_TRUE(o.v == VESK_FALSE || o.v == VESK_TRUE);
      got[i] = o.v == VESK_TRUE;
    }
    if (any_raised) return raised;
    for (int r = 0; r < 4; r++) {
      if (std::equal(got, got + 6, truth[r])) return Result(r);
    }
    ADD_FAILURE() << "the operators disagree";
    return FAILS;
  }

  GlobalData globals;
};

// A value outside the value area: never dereferenced, so it needs no header.
alignas(8) value outside_words[2][4];
value outside(int i) { return value(uintptr_t(&outside_words[i][1])); }

TEST_F(CompareTest, TableOfPairsInBothModes)
{
  Arena a(1 << 16);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  value clos_infix;
  value clos = a.closure(&clos_infix);
  value other_clos = a.closure();
  value abs1 = a.block(TAG_ABSTRACT, {VESK_INT(1)}), abs2 = a.block(TAG_ABSTRACT, {VESK_INT(1)});
  value nan_box = a.dbl(nan);
  value nan_array = a.floats({nan});
  value same_string = a.str("same");
  value opaque = a.custom(&opaque_ops, 1);
  value deep_nan = a.pair(a.pair(VESK_INT(1), a.dbl(nan)), VESK_INT(0));
  ASSERT_FALSE(VESK_IS_IN_VALUE_AREA(outside(0)));
  ASSERT_TRUE(VESK_IS_IN_VALUE_AREA(clos));

  struct Case {
    const char *what;
    value x, y;
    Result total, equality;
    bool antisymmetric;  // the reversed pair gives the reversed results
  } cases[] = {
      // Integers.
      {"ints", VESK_INT(1), VESK_INT(2), LT, LT, true},
      {"same int", VESK_INT(7), VESK_INT(7), EQ, EQ, true},
      {"negative ints", VESK_INT(-3), VESK_INT(-30), GT, GT, true},
      {"extreme ints", VESK_INT((1 << 30) - 1), VESK_INT(-(1 << 30)), GT, GT, true},
      // An integer against a block of any tag, in the value area or not.
      {"int vs empty block", VESK_INT(1000), a.raw(0, 0), LT, LT, true},
      {"int vs string", VESK_INT(1 << 29), a.str(""), LT, LT, true},
      {"int vs pair", VESK_INT(5), a.pair(VESK_INT(0), VESK_INT(0)), LT, LT, true},
      {"int vs closure", VESK_INT(0), clos, LT, LT, true},
      {"int vs abstract", VESK_INT(0), abs1, LT, LT, true},
      {"int vs nan", VESK_INT(0), nan_box, LT, LT, true},
      {"int vs outside", VESK_INT(1 << 29), outside(0), LT, LT, true},
      {"int vs custom without int comparison", VESK_INT(5), a.custom(&other_ops, 1), LT, LT, true},
      // Forwarded blocks are followed, also against integers.
      {"int vs forwarded int", VESK_INT(3), a.forward(VESK_INT(3)), EQ, EQ, true},
      {"int vs forwarded larger", VESK_INT(2), a.forward(VESK_INT(3)), LT, LT, true},
      {"forwarded block vs int", a.forward(a.str("x")), VESK_INT(9), GT, GT, true},
      {"forwarded both", a.forward(VESK_INT(1)), a.forward(VESK_INT(2)), LT, LT, true},
      {"forwarded vs other tag", a.forward(a.str("b")), a.str("a"), GT, GT, true},
      {"forward chain", a.forward(a.forward(a.str("a"))), a.str("a"), EQ, EQ, true},
      // Custom blocks against integers through compare_with_int.
      {"int vs custom", VESK_INT(5), a.custom(&num_ops, 7), LT, LT, true},
      {"custom vs int", a.custom(&num_ops, 7), VESK_INT(5), GT, GT, true},
      {"custom equal to int", a.custom(&num_ops, 5), VESK_INT(5), EQ, EQ, true},
      // Blocks outside the value area: by address.
      {"outside vs outside", outside(0), outside(1), LT, LT, true},
      {"outside itself", outside(1), outside(1), EQ, EQ, true},
      {"outside vs arena block", outside(0), clos,
       sign_result((long long)(outside(0) >> 1) - (long long)(clos >> 1)),
       sign_result((long long)(outside(0) >> 1) - (long long)(clos >> 1)), true},
      {"arena closure vs outside", clos, outside(0),
       sign_result((long long)(clos >> 1) - (long long)(outside(0) >> 1)),
       sign_result((long long)(clos >> 1) - (long long)(outside(0) >> 1)), true},
      // Tags that differ decide before sizes and contents.
      {"tag 0 vs tag 1", a.block(0, {VESK_INT(9), VESK_INT(9)}), a.block(1, {VESK_INT(0)}), LT, LT, true},
      {"lazy vs tag 0", a.block(TAG_LAZY, {VESK_INT(0)}), a.block(0, {VESK_INT(5)}), GT, GT, true},
      {"closure vs pair", clos, a.pair(VESK_INT(0), VESK_INT(0)), GT, GT, true},
      {"closure vs string", clos, a.str("s"), LT, LT, true},
      {"infix vs pair", clos_infix, a.pair(VESK_INT(0), VESK_INT(0)), GT, GT, true},
      {"infix vs object", clos_infix, a.object(1), LT, LT, true},
      {"infix vs infix", clos_infix, clos_infix, EQ, FUNCTIONAL, true},
      {"infix vs closure", clos_infix, clos, FUNCTIONAL, FUNCTIONAL, true},
      {"closure vs infix", other_clos, clos_infix, FUNCTIONAL, FUNCTIONAL, true},
      {"abstract vs string", abs1, a.str("s"), LT, LT, true},
      {"string vs float", a.str("s"), a.dbl(0.0), LT, LT, true},
      {"float vs float array", a.dbl(1e300), a.floats({}), LT, LT, true},
      {"float array vs custom", a.floats({1.0}), opaque, LT, LT, true},
      // Ordinary blocks: size, then fields left to right, depth first.
      {"size before contents", a.block(0, {VESK_INT(1)}), a.block(0, {VESK_INT(0), VESK_INT(0)}), LT, LT, true},
      {"empty blocks", a.raw(0, 3), a.raw(0, 3), EQ, EQ, true},
      {"first field decides", a.pair(VESK_INT(1), VESK_INT(0)), a.pair(VESK_INT(0), VESK_INT(5)), GT, GT, true},
      {"last field decides", a.block(2, {VESK_INT(1), VESK_INT(1), VESK_INT(2)}),
       a.block(2, {VESK_INT(1), VESK_INT(1), VESK_INT(3)}), LT, LT, true},
      {"depth first", a.pair(a.pair(VESK_INT(0), VESK_INT(9)), VESK_INT(1)),
       a.pair(a.pair(VESK_INT(0), VESK_INT(8)), VESK_INT(0)), GT, GT, true},
      {"nested equal", a.pair(a.str("k"), a.pair(a.dbl(1.5), VESK_INT(0))),
       a.pair(a.str("k"), a.pair(a.dbl(1.5), VESK_INT(0))), EQ, EQ, true},
      {"lazy blocks compared structurally", a.block(TAG_LAZY, {VESK_INT(1)}), a.block(TAG_LAZY, {VESK_INT(2)}), LT, LT,
       true},
      {"earlier difference before a closure", a.pair(VESK_INT(1), clos), a.pair(VESK_INT(2), clos), LT, LT, true},
      {"closure met before a later difference", a.pair(clos, VESK_INT(1)), a.pair(other_clos, VESK_INT(2)),
       FUNCTIONAL, FUNCTIONAL, true},
      {"shared closure field", a.pair(clos, VESK_INT(1)), a.pair(clos, VESK_INT(2)), LT, FUNCTIONAL, true},
      // Closures, objects, abstract blocks.
      {"same closure", clos, clos, EQ, FUNCTIONAL, true},
      {"two closures", clos, other_clos, FUNCTIONAL, FUNCTIONAL, true},
      {"objects by identifier", a.object(3, VESK_INT(100)), a.object(5, VESK_INT(0)), LT, LT, true},
      {"objects with one identifier", a.object(4, VESK_INT(1)), a.object(4, VESK_INT(2)), EQ, EQ, true},
      {"two abstract blocks", abs1, abs2, ABSTRACT, ABSTRACT, true},
      {"same abstract block", abs1, abs1, EQ, ABSTRACT, true},
      // Strings: unsigned bytes of the common prefix, then the length.
      {"strings", a.str("abc"), a.str("abd"), LT, LT, true},
      {"prefix is smaller", a.str("ab"), a.str("abc"), LT, LT, true},
      {"bytes are unsigned", a.str("\xff"), a.str("\x7f\x7f"), GT, GT, true},
      {"nul bytes count", a.str(std::string("a\0b", 3)), a.str(std::string("a\0", 2)), GT, GT, true},
      {"empty strings", a.str(""), a.str(""), EQ, EQ, true},
      {"same string", same_string, same_string, EQ, EQ, true},
      {"equal long strings", a.str(std::string(1000, 'q') + "z"), a.str(std::string(1000, 'q') + "z"), EQ, EQ, true},
      // Floats.
      {"floats", a.dbl(1.0), a.dbl(2.0), LT, LT, true},
      {"zeros", a.dbl(-0.0), a.dbl(0.0), EQ, EQ, true},
      {"nan vs nan", a.dbl(nan), a.dbl(nan), EQ, UNORDERED, true},
      {"same nan", nan_box, nan_box, EQ, UNORDERED, true},
      {"nan vs number", a.dbl(nan), a.dbl(1.0), LT, UNORDERED, true},
      {"nan vs minus infinity", a.dbl(nan), a.dbl(-inf), LT, UNORDERED, true},
      {"infinity vs nan", a.dbl(inf), a.dbl(nan), GT, UNORDERED, true},
      {"nan nested before a difference", deep_nan, a.pair(a.pair(VESK_INT(1), a.dbl(nan)), VESK_INT(1)), LT,
       UNORDERED, true},
      {"difference before a nan", a.pair(VESK_INT(0), a.dbl(nan)), a.pair(VESK_INT(1), a.dbl(nan)), LT, LT, true},
      {"same value holding nan", deep_nan, deep_nan, EQ, UNORDERED, true},
      // Float arrays: length first, then elements with the float rules.
      {"float arrays", a.floats({1.0, 2.0}), a.floats({1.0, 3.0}), LT, LT, true},
      {"float array length first", a.floats({5.0}), a.floats({1.0, 1.0}), LT, LT, true},
      {"empty float arrays", a.floats({}), a.floats({}), EQ, EQ, true},
      {"nan arrays", a.floats({nan}), a.floats({nan}), EQ, UNORDERED, true},
      {"same nan array", nan_array, nan_array, EQ, UNORDERED, true},
      {"nan then difference", a.floats({nan, 1.0}), a.floats({nan, 2.0}), LT, UNORDERED, true},
      {"number vs nan element", a.floats({0.0, 1.0}), a.floats({0.0, nan}), GT, UNORDERED, true},
      // Custom blocks.
      {"custom huge negative result", a.custom(&num_ops, 1), a.custom(&num_ops, 2), LT, LT, true},
      {"custom huge positive result", a.custom(&num_ops, 2), a.custom(&num_ops, 1), GT, GT, true},
      {"custom equal", a.custom(&num_ops, 4), a.custom(&num_ops, 4), EQ, EQ, true},
      {"custom unordered", a.custom(&num_ops, num_unordered), a.custom(&num_ops, 1), LT, UNORDERED, true},
      {"custom unordered both", a.custom(&num_ops, num_unordered), a.custom(&num_ops, num_unordered), EQ, UNORDERED,
       true},
      {"custom unordered nested", a.pair(a.custom(&num_ops, num_unordered), VESK_INT(1)),
       a.pair(a.custom(&num_ops, num_unordered), VESK_INT(0)), GT, UNORDERED, true},
      {"same function, other identifier", a.custom(&num_alias_ops, 3), a.custom(&num_ops, 2), GT, GT, true},
      {"kinds by identifier", a.custom(&num_ops, 100), a.custom(&other_ops, 0), LT, LT, true},
      {"no function vs function", opaque, a.custom(&other_ops, 0), LT, LT, true},
      {"two without function", opaque, a.custom(&opaque_ops, 1), ABSTRACT, ABSTRACT, true},
      {"same block without function", opaque, opaque, EQ, ABSTRACT, true},
      {"one identifier, two functions", a.custom(&other_ops, 1), a.custom(&other_twin_ops, 1), GT, GT, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_STREQ(name_of(total(c.x, c.y)), name_of(c.total));
    EXPECT_STREQ(name_of(equality(c.x, c.y)), name_of(c.equality));
    if (c.antisymmetric) {
      SCOPED_TRACE("reversed");
      EXPECT_STREQ(name_of(total(c.y, c.x)), name_of(reverse(c.total)));
      EXPECT_STREQ(name_of(equality(c.y, c.x)), name_of(reverse(c.equality)));
    }
  }
}

TEST_F(CompareTest, CompareWithIntSeesTheOperandsInTheirOrder)
{
  Arena a(4096);
  value n = a.custom(&num_ops, 7);
  with_int_calls.clear();
  EXPECT_EQ(vesk_compare(VESK_INT(5), n), VESK_INT(-1));
  EXPECT_EQ(vesk_compare(n, VESK_INT(5)), VESK_INT(1));
  EXPECT_EQ(vesk_compare(a.forward(n), VESK_INT(7)), VESK_INT(0));
  std::vector<std::pair<bool, bool>> expected = {{true, false}, {false, true}, {false, true}};
  EXPECT_EQ(with_int_calls, expected);
}

TEST_F(CompareTest, IntCompareOrdersTaggedWords)
{
  struct Case {
    vesk_intnat x, y, expected;
  } cases[] = {{0, 0, 0}, {1, 2, -1}, {2, 1, 1}, {-1, 1, -1}, {-(1 << 30), (1 << 30) - 1, -1},
               {(1 << 30) - 1, -(1 << 30), 1}, {-5, -5, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + " vs " + std::to_string(c.y));
    EXPECT_EQ(vesk_int_compare(VESK_INT(c.x), VESK_INT(c.y)), VESK_INT(c.expected));
    EXPECT_EQ(vesk_compare(VESK_INT(c.x), VESK_INT(c.y)), VESK_INT(c.expected));
  }
}

// Random value graphs, compared with an order written here recursively from
// its definition: integers below blocks; blocks by tag, then size, then
// fields left to right; strings by unsigned bytes, then length; floats with
// NaN equal to itself and below everything in total mode, unordered in
// equality mode; float arrays by length, then elements; objects by
// identifier; forwarding is transparent.
struct Node {
  enum Kind { INT, BLOCK, STRING, FLOAT, FLOATS, OBJECT, FORWARD } kind;
  vesk_intnat n = 0;     // INT, OBJECT identifier
  tag_t tag = 0;         // BLOCK
  std::vector<int> kids; // BLOCK fields, FORWARD target: node indices
  std::string s;
  std::vector<double> ds;  // FLOAT holds one
};

class Graph {
 public:
  explicit Graph(uint32_t seed) : rng_(seed) {}

  int random_node(int depth)
  {
    // Reuse an earlier node now and then: the values share parts.
    if (!nodes_.empty() && pick(5) == 0) return int(pick(uint32_t(nodes_.size())));
    Node nd;
    uint32_t k = depth <= 0 ? pick(4) : pick(10);
    static const double pool[] = {std::numeric_limits<double>::quiet_NaN(), -HUGE_VAL, -1.0, -0.0, 0.0, 1e-310, 1.0,
                                  2.5, HUGE_VAL};
    switch (k) {
      case 0:
        nd.kind = Node::INT;
        nd.n = pick(8) == 0 ? vesk_intnat(rng_()) >> 1 : vesk_intnat(pick(5)) - 2;
        break;
      case 1: {
        nd.kind = Node::STRING;
        static const char alphabet[] = {'a', 'b', '\0', '\x7f', '\x80', '\xff'};
        uint32_t len = pick(6);
        for (uint32_t i = 0; i < len; i++) nd.s += alphabet[pick(pick(2) ? 2 : 6)];
        break;
      }
      case 2:
        nd.kind = Node::FLOAT;
        nd.ds.push_back(pool[pick(9)]);
        break;
      case 3:
        nd.kind = Node::OBJECT;
        nd.n = vesk_intnat(pick(3));
        break;
      case 4:
        nd.kind = Node::FLOATS;
        for (uint32_t i = pick(4); i > 0; i--) nd.ds.push_back(pool[pick(9)]);
        break;
      case 5: {
        nd.kind = Node::FORWARD;
        int target = random_node(depth - 1);
        nd.kids.push_back(target);
        break;
      }
      default: {
        nd.kind = Node::BLOCK;
        static const tag_t tags[] = {0, 0, 0, 1, 2, TAG_LAZY};
        nd.tag = tags[pick(6)];
        for (uint32_t i = pick(4); i > 0; i--) {
          int kid = random_node(depth - 1);
          nd.kids.push_back(kid);
        }
        break;
      }
    }
    nodes_.push_back(nd);
    return int(nodes_.size() - 1);
  }

  // The value of node i; memo shares the values of shared nodes.
  value build(Arena &a, int i, std::vector<value> &memo) const
  {
    if (memo[size_t(i)] != 0) return memo[size_t(i)];
    const Node &nd = nodes_[size_t(i)];
    value v = 0;
    switch (nd.kind) {
      case Node::INT: v = VESK_INT(nd.n); break;
      case Node::STRING: v = a.str(nd.s); break;
      case Node::FLOAT: v = a.dbl(nd.ds[0]); break;
      case Node::FLOATS: v = a.floats(nd.ds); break;
      case Node::OBJECT: v = a.object(nd.n); break;
      case Node::FORWARD: v = a.forward(build(a, nd.kids[0], memo)); break;
      case Node::BLOCK: {
        std::vector<value> fields;
        for (int k : nd.kids) fields.push_back(build(a, k, memo));
        v = a.block(nd.tag, fields);
        break;
      }
    }
    memo[size_t(i)] = v;
    return v;
  }
  size_t size() const { return nodes_.size(); }

  Result oracle(int i, int j, bool total) const
  {
    const Node *x = &nodes_[size_t(i)], *y = &nodes_[size_t(j)];
    while (x->kind == Node::FORWARD) x = &nodes_[size_t(x->kids[0])];
    while (y->kind == Node::FORWARD) y = &nodes_[size_t(y->kids[0])];
    if (x->kind == Node::INT || y->kind == Node::INT) {
      if (x->kind != Node::INT) return GT;
      if (y->kind != Node::INT) return LT;
      return sign_result((long long)x->n - y->n);
    }
    if (tag_of(*x) != tag_of(*y)) return sign_result((long long)tag_of(*x) - tag_of(*y));
    switch (x->kind) {
      case Node::STRING: {
        std::vector<unsigned char> a(x->s.begin(), x->s.end()), b(y->s.begin(), y->s.end());
        if (std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end())) return LT;
        if (std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end())) return GT;
        return EQ;
      }
      case Node::FLOAT: return float_oracle(x->ds[0], y->ds[0], total);
      case Node::FLOATS:
        if (x->ds.size() != y->ds.size()) return sign_result((long long)x->ds.size() - (long long)y->ds.size());
        for (size_t k = 0; k < x->ds.size(); k++) {
          Result r = float_oracle(x->ds[k], y->ds[k], total);
          if (r != EQ) return r;
        }
        return EQ;
      case Node::OBJECT: return sign_result((long long)x->n - y->n);
      default:
        if (x->kids.size() != y->kids.size())
          return sign_result((long long)x->kids.size() - (long long)y->kids.size());
        for (size_t k = 0; k < x->kids.size(); k++) {
          Result r = oracle(x->kids[k], y->kids[k], total);
          if (r != EQ) return r;
        }
        return EQ;
    }
  }

  // Floats in total mode: NaN is one value below all others.
  static Result float_oracle(double a, double b, bool total)
  {
    if (std::isnan(a) || std::isnan(b)) {
      if (!total) return UNORDERED;
      return std::isnan(a) && std::isnan(b) ? EQ : std::isnan(a) ? LT : GT;
    }
    return a < b ? LT : a > b ? GT : EQ;
  }

 private:
  static unsigned tag_of(const Node &nd)
  {
    switch (nd.kind) {
      case Node::STRING: return TAG_STRING;
      case Node::FLOAT: return TAG_DOUBLE;
      case Node::FLOATS: return TAG_DOUBLE_ARRAY;
      case Node::OBJECT: return TAG_OBJECT;
      default: return nd.tag;
    }
  }
  uint32_t pick(uint32_t n) { return rng_() % n; }

  std::mt19937 rng_;
  std::vector<Node> nodes_;
};

// Every pair of 40 random values of the given depth against the oracle, in
// both modes, with antisymmetry and transitivity; equality runs the
// equality mode.
void check_random_graphs(std::initializer_list<uint32_t> seeds, int depth,
                         const std::function<Result(value, value)> &equality)
{
  for (uint32_t seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Graph g(seed);
    std::vector<int> roots;
    for (int i = 0; i < 40; i++) roots.push_back(g.random_node(depth));
    Arena a(1 << 22);
    std::vector<value> memo(g.size(), 0), copy_memo(g.size(), 0);
    std::vector<value> vals, copies;
    for (int r : roots) {
      vals.push_back(g.build(a, r, memo));
      copies.push_back(g.build(a, r, copy_memo));  // equal in structure, apart in memory
    }
    std::vector<std::vector<Result>> results(roots.size(), std::vector<Result>(roots.size()));
    for (size_t i = 0; i < roots.size(); i++) {
      for (size_t j = 0; j < roots.size(); j++) {
        Result want_total = g.oracle(roots[i], roots[j], true), want_eq = g.oracle(roots[i], roots[j], false);
        Result got = sign_result(VESK_INTVAL(vesk_compare(vals[i], vals[j])));
        results[i][j] = got;
        ASSERT_STREQ(name_of(got), name_of(want_total)) << i << " vs " << j;
        ASSERT_STREQ(name_of(equality(vals[i], copies[j])), name_of(want_eq)) << i << " vs copy of " << j;
        // Antisymmetry.
        ASSERT_EQ(VESK_INTVAL(vesk_compare(vals[j], vals[i])), -VESK_INTVAL(vesk_compare(vals[i], vals[j])));
      }
      // compare x x = 0 for data values, shared or copied.
      ASSERT_EQ(vesk_compare(vals[i], vals[i]), VESK_INT(0));
      ASSERT_EQ(vesk_compare(vals[i], copies[i]), VESK_INT(0));
    }
    // Transitivity of <= in total mode.
    for (size_t i = 0; i < roots.size(); i++)
      for (size_t j = 0; j < roots.size(); j++)
        for (size_t k = 0; k < roots.size(); k++)
          if (results[i][j] != GT && results[j][k] != GT) {
            ASSERT_NE(results[i][k], GT) << i << " " << j << " " << k;
          }
  }
}

TEST_F(CompareTest, RandomGraphsFollowTheRecursiveOrder)
{
  check_random_graphs({1u, 2u, 3u, 4u}, 4, [this](value x, value y) { return equality(x, y); });
}

// Shallow values: mostly small blocks of integers, strings, floats and
// objects, and forwarded fields, the shapes that total mode settles before
// the walk and the ones just beside them that it must leave to the walk.
TEST_F(CompareTest, ShallowRandomValuesFollowTheRecursiveOrder)
{
  auto eq = [this](value x, value y) { return equality(x, y); };
  check_random_graphs({5u, 6u, 7u, 8u, 9u, 10u}, 1, eq);
  check_random_graphs({11u, 12u, 13u}, 2, eq);
}

TEST_F(CompareTest, StringsOrderByUnsignedBytesThenLength)
{
  std::mt19937 rng(7);
  Arena a(1 << 20);
  std::vector<std::string> strings;
  for (int i = 0; i < 300; i++) {
    // Long shared prefixes, so that the difference often sits deep inside.
    std::string s(rng() % 3 == 0 ? 0 : rng() % 40, 'm');
    for (uint32_t n = rng() % 6; n > 0; n--) s += char(rng() % 4 == 0 ? 0x80 + rng() % 128 : 'a' + rng() % 3);
    strings.push_back(s);
  }
  std::vector<value> vals;
  for (const std::string &s : strings) vals.push_back(a.str(s));
  for (size_t i = 0; i < strings.size(); i += 3) {
    for (size_t j = 0; j < strings.size(); j++) {
      std::basic_string<unsigned char> x(strings[i].begin(), strings[i].end()), y(strings[j].begin(), strings[j].end());
      int want = x < y ? -1 : y < x ? 1 : 0;
      ASSERT_EQ(vesk_compare(vals[i], vals[j]), VESK_INT(want)) << i << " vs " << j;
      ASSERT_EQ(vesk_lessthan(vals[i], vals[j]), VESK_BOOL(want < 0));
      ASSERT_EQ(vesk_equal(vals[i], vals[j]), VESK_BOOL(want == 0));
    }
  }
}

TEST_F(CompareTest, FloatsOrderWithNanLowest)
{
  std::mt19937 rng(11);
  Arena a(1 << 20);
  std::vector<double> ds = {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::signaling_NaN(), -HUGE_VAL, HUGE_VAL, 0.0, -0.0,
                            std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max(),
                            -std::numeric_limits<double>::min()};
  for (int i = 0; i < 100; i++) {
    uint64_t bits = (uint64_t(rng()) << 32) | rng();
    double d;
    memcpy(&d, &bits, sizeof d);
    ds.push_back(d);
  }
  // An independent total order: NaNs first, then the numbers by value.
  auto key_less = [](double x, double y) { return std::isnan(x) ? !std::isnan(y) : !std::isnan(y) && x < y; };
  std::vector<value> boxes;
  for (double d : ds) boxes.push_back(a.dbl(d));
  for (size_t i = 0; i < ds.size(); i++) {
    for (size_t j = 0; j < ds.size(); j++) {
      int want = key_less(ds[i], ds[j]) ? -1 : key_less(ds[j], ds[i]) ? 1 : 0;
      ASSERT_EQ(vesk_compare(boxes[i], boxes[j]), VESK_INT(want)) << ds[i] << " vs " << ds[j];
      bool unordered = std::isnan(ds[i]) || std::isnan(ds[j]);
      ASSERT_EQ(vesk_equal(boxes[i], boxes[j]), VESK_BOOL(!unordered && want == 0));
      ASSERT_EQ(vesk_notequal(boxes[i], boxes[j]), VESK_BOOL(unordered || want != 0));
      ASSERT_EQ(vesk_greaterequal(boxes[i], boxes[j]), VESK_BOOL(!unordered && want >= 0));
    }
  }
}

// Deep values: the walk must not recurse on the C stack.
TEST_F(CompareTest, LongListsCompareWithoutGrowingTheStack)
{
  constexpr int cells = 10000000;
  Arena a(size_t(2) * cells * 3 * sizeof(value) + 4096);
  value lists[2] = {VESK_INT(0), VESK_INT(0)};
  value last[2] = {0, 0};
  for (int l = 0; l < 2; l++) {
    for (int i = cells - 1; i >= 0; i--) {
      lists[l] = a.pair(VESK_INT(i % 1000), lists[l]);
      if (last[l] == 0) last[l] = lists[l];
    }
  }
  // Longer than the stack's limit, but only the tail of each cell is pending.
  EXPECT_EQ(vesk_compare(lists[0], lists[1]), VESK_INT(0));
  EXPECT_EQ(vesk_equal(lists[0], lists[0]), VESK_TRUE);
  VESK_FIELD(last[1], 0) = VESK_INT(1000);
  EXPECT_EQ(vesk_compare(lists[0], lists[1]), VESK_INT(-1));
  EXPECT_EQ(vesk_greaterthan(lists[1], lists[0]), VESK_TRUE);
}

TEST_F(CompareTest, DeepTreeThroughLastFields)
{
  constexpr int depth = 1000000;
  Arena a(size_t(2) * depth * 10 * sizeof(value) + 4096);
  value trees[2];
  for (value &t : trees) {
    t = a.raw(0, 1);
    for (int i = 0; i < depth; i++) {
      value node = a.raw(2, 2);
      VESK_FIELD(node, 0) = a.pair(VESK_INT(i), a.str("leaf"));
      VESK_FIELD(node, 1) = t;
      t = node;
    }
  }
  EXPECT_EQ(vesk_compare(trees[0], trees[1]), VESK_INT(0));
  EXPECT_EQ(vesk_equal(trees[0], trees[1]), VESK_TRUE);
}

// A chain of depth pairs nested through their first fields; each level
// leaves its second field pending.
value first_field_chain(Arena &a, int depth, value innermost)
{
  value v = innermost;
  for (int i = 0; i < depth; i++) v = a.pair(v, VESK_INT(i));
  return v;
}

TEST_F(CompareTest, DepthLimitThroughFirstFields)
{
  // 524287 pending entries fit in the largest stack; one more overflows.
  constexpr int deepest = 524287;
  Arena a(size_t(5) * (deepest + 1) * 3 * sizeof(value) + 4096);
  value fits[2], over[2];
  for (int i = 0; i < 2; i++) fits[i] = first_field_chain(a, deepest, VESK_INT(0));
  for (int i = 0; i < 2; i++) over[i] = first_field_chain(a, deepest + 1, VESK_INT(0));
  EXPECT_STREQ(name_of(total(fits[0], fits[1])), "EQ");
  EXPECT_STREQ(name_of(equality(fits[0], fits[1])), "EQ");
  vesk_uintnat saved_verb = vesk_verb_gc;
  for (vesk_uintnat verb : {vesk_uintnat(0), vesk_uintnat(0x04)}) {
    SCOPED_TRACE("verbosity " + std::to_string(verb));
    vesk_verb_gc = verb;
    testing::internal::CaptureStderr();
    Result r = total(over[0], over[1]);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(name_of(r), "NO_MEMORY");
    EXPECT_EQ(err, verb ? "Stack overflow in structural comparison\n" : "");
    testing::internal::CaptureStderr();
    EXPECT_STREQ(name_of(equality(over[0], over[1])), "NO_MEMORY");
    testing::internal::GetCapturedStderr();
  }
  vesk_verb_gc = saved_verb;
  // The difference is decided at the innermost pair, after the deepest push.
  value differ = first_field_chain(a, deepest, VESK_INT(1));
  EXPECT_EQ(vesk_compare(fits[0], differ), VESK_INT(-1));
}

// Bytes obtained from malloc and not freed yet.
size_t malloc_bytes_in_use()
{
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

// Raises from inside a deep walk, after the stack has moved to the heap: the
// entry array is released whichever way the walk ends.
TEST_F(CompareTest, RaisesOutOfADeepWalkReleaseTheStack)
{
  Arena a(size_t(16) << 20);
  value clos = a.closure();
  value raising1 = a.custom(&raising_ops, 0), raising2 = a.custom(&raising_ops, 1);
  value opaque1 = a.custom(&opaque_ops, 0), opaque2 = a.custom(&opaque_ops, 1);
  struct Case {
    const char *what;
    value x, y;
    Result expected;
  } cases[] = {
      {"custom raise, inline stack", first_field_chain(a, 3, raising1), first_field_chain(a, 3, raising2), FAILS},
      {"custom raise, heap stack", first_field_chain(a, 100, raising1), first_field_chain(a, 100, raising2), FAILS},
      {"custom raise, grown stack", first_field_chain(a, 5000, raising1), first_field_chain(a, 5000, raising2),
       FAILS},
      {"functional value", first_field_chain(a, 100, clos), first_field_chain(a, 100, a.closure()), FUNCTIONAL},
      {"abstract custom", first_field_chain(a, 100, opaque1), first_field_chain(a, 100, opaque2), ABSTRACT},
      {"abstract block", first_field_chain(a, 100, a.raw(0, TAG_ABSTRACT)),
       first_field_chain(a, 100, a.raw(0, TAG_ABSTRACT)), ABSTRACT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_STREQ(name_of(total(c.x, c.y)), name_of(c.expected));
    EXPECT_STREQ(name_of(equality(c.x, c.y)), name_of(c.expected));
    // The handler that caught it is still in place for the next raise.
    EXPECT_STREQ(name_of(total(c.y, c.x)), name_of(c.expected));
    // A lost array would be at least 32 entries, 10 KB at this depth.
    size_t before = malloc_bytes_in_use();
    for (int i = 0; i < 200; i++) total(c.x, c.y);
    size_t after = malloc_bytes_in_use();
    EXPECT_LT(after, before + 65536) << "the entry arrays of raising walks are not freed";
  }
  {
    SCOPED_TRACE("depth limit");
    value deepest1 = first_field_chain(a, 524288, VESK_INT(0)), deepest2 = first_field_chain(a, 524288, VESK_INT(0));
    size_t before = malloc_bytes_in_use();
    for (int i = 0; i < 3; i++) EXPECT_STREQ(name_of(total(deepest1, deepest2)), "NO_MEMORY");
    EXPECT_LT(malloc_bytes_in_use(), before + 65536);
  }
  // A raise with no handler at all still reaches the uncaught-exception report.
  value deep1 = first_field_chain(a, 100, raising1), deep2 = first_field_chain(a, 100, raising2);
  EXPECT_DEATH(vesk_compare(deep1, deep2), "Fatal error: exception Failure");
}

}  // namespace
