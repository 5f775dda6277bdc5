// Float primitives. The platform's C library is the oracle for text: every
// formatted, hexadecimal and parsed form is compared with what snprintf,
// "%a" and strtod give for the same input, over a table of edge values and
// a few thousand random doubles drawn from a fixed seed. Failures are
// caught by a bytecode handler around the call, so the exception and its
// message can be inspected in-process.
#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <random>
#include <string>
#include <vector>

#include "interp_harness.h"
#include "vesk/alloc.h"
#include "vesk/custom.h"
#include "vesk/floats.h"

extern "C" {
// With C linkage the linker matches these functions by name alone. Where no included header
// declares the same function, a parameter list that differs from the definition would still link,
// so these lines must be kept in step by hand.
value vesk_add_float(value x, value y);
value vesk_sub_float(value x, value y);
value vesk_mul_float(value x, value y);
value vesk_sqrt_float(value x);
value vesk_div_float(value x, value y);
value vesk_neg_float(value x);
value vesk_abs_float(value x);
value vesk_fma_float(value x, value y, value z);
value vesk_ldexp_float(value x, value n);
value vesk_round_float(value x);
value vesk_float_of_int(value n);
value vesk_int_of_float(value x);
value vesk_frexp_float(value x);
value vesk_modf_float(value x);
value vesk_eq_float(value x, value y);
value vesk_neq_float(value x, value y);
value vesk_lt_float(value x, value y);
value vesk_le_float(value x, value y);
value vesk_gt_float(value x, value y);
value vesk_ge_float(value x, value y);
value vesk_float_compare(value x, value y);
value vesk_classify_float(value x);
value vesk_signbit_float(value x);
value vesk_format_float(value fmt, value x);
value vesk_float_of_string(value s);
// The precision and the style are tagged integers: a negative precision asks for the exact digits,
// and the style is a character code, '-', ' ' or '+'.
value vesk_hexstring_of_float(value x, value prec, value style);
value vesk_int32_of_float(value x);
value vesk_int64_of_float(value x);
value vesk_nativeint_of_float(value x);
value vesk_int32_to_float(value n);
value vesk_int64_to_float(value n);
value vesk_nativeint_to_float(value n);
value vesk_int32_bits_of_float(value x);
value vesk_int64_bits_of_float(value x);
}

using lorv_test::GlobalData;
using lorv_test::Program;

namespace {

// Positions of the builtin exceptions in the global data.
constexpr int FAILURE = 2;
// float_of_string is expected to raise FAILURE and format_float INVALID_ARGUMENT. A test compares
// field 0 of the caught exception block with the global at this position, so both numbers must
// follow the layout of the global data.
constexpr int INVALID_ARGUMENT = 3;

value boxed(double d) { return vesk_copy_double(d); }
double unboxed(value v) { return vesk_double_val(v); }
// Comparing bit patterns instead of doubles tells -0.0 from 0.0 and lets a NaN equal itself, which
// == does not. Copying with memcpy avoids reading a double through a pointer of another type.
uint64_t bits(double d)
{
  uint64_t u;
  memcpy(&u, &d, sizeof u);
  return u;
}
// The inverse of bits(), for values that no decimal literal can spell, such as a NaN with a chosen
// payload.
double of_bits(uint64_t u)
{
  double d;
  memcpy(&d, &u, sizeof d);
  return d;
}
// The length is passed explicitly, so a NUL inside the text becomes part of the string instead of
// ending it. string_of reads the length back the same way.
value lorv_string(const std::string &s) { return vesk_alloc_initialized_string(mlsize_t(s.size()), s.data()); }
std::string string_of(value s) { return std::string(VESK_STRING_VAL(s), vesk_string_length(s)); }

// Produces the reference text for the formatting tests. The output has to fit the buffer, because
// snprintf returns the full length even when it cuts the text. The longest used here is "%.300f"
// of -DBL_MAX: a sign, 309 digits, a point and 300 decimals, 611 characters in all.
std::string c_format(const char *fmt, double x)
{
  char buf[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = snprintf(buf, sizeof buf, fmt, x);
#pragma GCC diagnostic pop
  return std::string(buf, size_t(n));
}

// Doubles printed by their bits, so that a failure names -0.0 and NaN
// payloads exactly.
std::string describe(double x) { return c_format("%a", x) + " (" + std::to_string(bits(x)) + ")"; }

// The call under test: a plain function of values prepared beforehand, so
// that no frame a raise jumps over holds anything to destroy.
using body_fn = value (*)(value *args);
// A bytecode primitive receives only the values the program hands it, so the function to call and
// its arguments travel through these globals. run_guarded fills them before each run.
body_fn guarded_body;
value guarded_args[3];
bool guarded_raised;

// Runs inside the program's handler: the argument is a dummy, and a raise in the body skips the
// rest of this frame and continues at label h.
value prim_run(value) { return guarded_body(guarded_args); }
// Entered only from label h, with the exception as its argument. It returns the exception
// unchanged, so that the HALT after it delivers it as the result of the run.
value prim_caught(value exn)
{
  guarded_raised = true;
  return exn;
}

// Both ways through the program end in a plain HALT, so the value alone does not show whether it
// is a result or an exception. The flag has to be looked at first.
struct Outcome {
  bool raised;
  value v;  // the result, or the exception
};

// Calls a body under a bytecode exception handler and reports how it ended. On the normal path
// POP_HANDLER removes the handler before HALT; on a raise control goes to h, where test_caught
// sets the flag. The body is a plain function pointer, so a lambda with captures cannot be passed.
Outcome run_guarded(body_fn body, value a = VESK_UNIT, value b = VESK_UNIT)
{
  static const lorv_test::primitive_map prims = {{"test_run", reinterpret_cast<void *>(prim_run)},
                                                 {"test_caught", reinterpret_cast<void *>(prim_caught)}};
  // Assembled once: the oracle tests parse thousands of texts.
  static Program p("PUSH_HANDLER h\nLOAD_INT 0\nEXT_CALL1 test_run\nPOP_HANDLER\nHALT\nh: EXT_CALL1 test_caught\nHALT",
            prims);
  // These must be set before the run, since test_run reads them during it. The flag is cleared
  // each time because a raise in an earlier call would otherwise still show.
  guarded_body = body;
  guarded_args[0] = a, guarded_args[1] = b;
  guarded_raised = false;
  value r = p.run();
  return {guarded_raised, r};
}

// Adapters from the argument array to the real signatures, so that one body type serves primitives
// of one and of two arguments.
value call_float_of_string(value *a) { return vesk_float_of_string(a[0]); }
value call_format_float(value *a) { return vesk_format_float(a[0], a[1]); }

// The edge values: signed zeros, subnormals, the extremes, NaN payloads,
// infinities, and values whose shortest decimal form rounds at the last digit.
std::vector<double> edge_values()
{
  std::vector<double> v = {0.0,
                           -0.0,
                           1.0,
                           -1.0,
                           0.1,
                           0.5,
                           1.5,
                           2.5,
                           1.25,
                           1.0 / 3.0,
                           2.0 / 3.0,
                           100.0,
                           1e21,
                           1e22,
                           1e23,
                           123456789.125,
                           9007199254740993.0,  // 2^53 + 1 rounds to 2^53
                           0.3,
                           5e-324,
                           -5e-324,
                           1e-310,
                           DBL_MIN,
                           -DBL_MIN,
                           std::nextafter(DBL_MIN, 0.0),
                           DBL_MAX,
                           -DBL_MAX,
                           std::nextafter(1.0, 2.0),
                           std::nextafter(1.0, 0.0),
                           HUGE_VAL,
                           -HUGE_VAL,
                           of_bits(0x7ff8000000000000ull),
                           of_bits(0xfff8000000000000ull),
                           of_bits(0x7ff0000000000001ull),
                           of_bits(0x7ffdeadbeef12345ull),
                           of_bits(0x3ff8000000000000ull),  // 1.5
                           of_bits(0x3ff0000000000008ull),  // 1 + 2^-49: a half at digit 12
                           of_bits(0x3ff0000000000018ull),
                           of_bits(0x3fffffffffffffffull),  // just below 2: rounding carries
                           of_bits(0x000fffffffffffffull),  // the largest subnormal
                           0.000123456789012345678,
                           1.7976931348623157e308,
                           4.9406564584124654e-324,
                           2.2250738585072011e-308,
                           0.1 + 0.2};
  return v;
}

// A few thousand random doubles from a fixed seed: bit patterns over every
// exponent, and plain decimal-sized magnitudes.
std::vector<double> random_values()
{
  // The generator's sequence is fixed by the C++ standard, so a failing bit pattern comes back on
  // every run. The standard does not fix the algorithm of uniform_real_distribution, so the second
  // part may differ between libraries.
  std::mt19937_64 gen(20261226);
  std::vector<double> v;
  // Uniform 64-bit patterns make every exponent equally likely, including the subnormal one and
  // the one shared by infinities and NaNs. They come first in the vector, and the hexadecimal test
  // relies on this when it takes only the first 1000.
  for (int i = 0; i < 2000; i++) v.push_back(of_bits(gen()));
  std::uniform_real_distribution<double> magnitude(-1e6, 1e6);
  // Bit patterns rarely land on everyday sizes, so these add numbers within a million of zero,
  // where "%f" and "%g" print ordinary digits.
  for (int i = 0; i < 1000; i++) v.push_back(magnitude(gen));
  return v;
}

class FloatsTest : public ::testing::Test {
 protected:
  // The ASSERT lines return from this helper only, so the calling loop goes on to its next text.
  // The block check comes before the fields are read, because an immediate integer has no fields.
  void expect_failure(const std::string &text)
  {
    Outcome o = run_guarded(call_float_of_string, lorv_string(text));
    // The message is evaluated only when the assertion fails, that is when nothing was raised, so
    // unboxed() is applied to a float result and not to an exception.
    ASSERT_TRUE(o.raised) << "accepted: '" << text << "' as " << (o.raised ? "" : describe(unboxed(o.v)));
    ASSERT_TRUE(VESK_IS_BLOCK(o.v));
    EXPECT_EQ(VESK_FIELD(o.v, 0), globals.exception(FAILURE));
    EXPECT_EQ(string_of(VESK_FIELD(o.v, 1)), "float_of_string");
  }
  // A refused text is reported here and yields NaN, so the caller can go on comparing without
  // touching the exception block as if it were a float.
  double parse(const std::string &text)
  {
    Outcome o = run_guarded(call_float_of_string, lorv_string(text));
    EXPECT_FALSE(o.raised) << "refused: '" << text << "'";
    return o.raised ? std::nan("") : unboxed(o.v);
  }

  GlobalData globals;
};

// ---- hexstring_of_float against "%a" --------------------------------------

// The C library's "%a" spells infinity "inf"; the language's form spells it out.
std::string expected_hex(double x, int prec, int style)
{
  // Builds the C format from the primitive's arguments. Style '-' adds no flag, since C prints a
  // minus sign by itself, and a negative precision is left out. Precision 2 with style '+' gives
  // "%+.2a", which prints 1.0 as "+0x1.00p+0".
  std::string fmt = "%";
  if (style == ' ' || style == '+') fmt += char(style);
  if (prec >= 0) fmt += "." + std::to_string(prec);
  fmt += "a";
  std::string s = c_format(fmt.c_str(), x);
  // Hexadecimal digits contain no 'i', so the search can only hit an infinity. Only the three
  // letters are replaced, so a sign or space in front stays: "+inf" becomes "+infinity".
  size_t inf = s.find("inf");
  if (inf != std::string::npos) s.replace(inf, 3, "infinity");
  return s;
}

TEST_F(FloatsTest, HexstringOfFloatMatchesTheCLibrary)
{
  std::vector<double> values = edge_values();
  std::vector<double> random = random_values();
  // Only the first 1000 random values are taken, because each one is formatted with every
  // precision in every style.
  values.insert(values.end(), random.begin(), random.begin() + 1000);
  // A double has 13 hexadecimal digits after the point, so 12 drops one digit, 13 keeps all and 14
  // or more pad with zeros. At 12, the pattern 0x3ff0000000000018 ends in 1 with a half left over
  // and rounds to the even digit 2, while 0x3ff0000000000008 ends in 0 and stays.
  const int precisions[] = {-1, 0, 1, 2, 3, 5, 12, 13, 14, 20, 60};
  const int styles[] = {'-', ' ', '+'};
  int failures = 0;
  for (double x : values)
    for (int prec : precisions)
      for (int style : styles) {
        std::string got = string_of(vesk_hexstring_of_float(boxed(x), VESK_INT(prec), VESK_INT(style)));
        std::string want = expected_hex(x, prec, style);
        // The counter goes up only on a mismatch, because && stops before it otherwise. Reports
        // end after twenty, and the check after the loops still shows the full number.
        if (got != want && ++failures <= 20)
          ADD_FAILURE() << describe(x) << " prec " << prec << " style " << style << ": '" << got << "', want '"
                        << want << "'";
      }
  EXPECT_EQ(failures, 0);
}

// Literal texts, so that these results do not depend on the C library of the machine.
TEST_F(FloatsTest, HexstringOfFloatEdgeCases)
{
  struct Case {
    double x;
    int prec;
    int style;
    const char *text;
  };
  // With no digits after the point, 1.5 is 1.8 in hexadecimal, an exact half above the odd digit
  // 1, and rounds to 2. 1.25 is 1.4, less than half, and stays 1.
  const Case cases[] = {
      {1.0, -1, '-', "0x1p+0"},
      {0.0, -1, '-', "0x0p+0"},
      {-0.0, -1, '-', "-0x0p+0"},
      {0.1, -1, '-', "0x1.999999999999ap-4"},
      {5e-324, -1, '-', "0x0.0000000000001p-1022"},
      {1.5, 0, '-', "0x2p+0"},
      {1.25, 0, '-', "0x1p+0"},
      {1.0, 2, '-', "0x1.00p+0"},
      {1.0, 20, '-', "0x1.00000000000000000000p+0"},
      {of_bits(0xfff8000000000000ull), -1, '-', "-nan"},
      {HUGE_VAL, -1, '+', "+infinity"},
      {2.0, -1, ' ', " 0x1p+1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(string_of(vesk_hexstring_of_float(boxed(c.x), VESK_INT(c.prec), VESK_INT(c.style))), c.text);
  }
  // A precision far beyond what a frame buffer holds.
  std::string wide = string_of(vesk_hexstring_of_float(boxed(1.5), VESK_INT(500), VESK_INT('-')));
  // 1.5 needs the single digit 8, so a precision of 500 leaves 499 zeros to be filled in.
  EXPECT_EQ(wide, "0x1.8" + std::string(499, '0') + "p+0");
}

// ---- format_float against snprintf ----------------------------------------

TEST_F(FloatsTest, FormatFloatMatchesTheCLibrary)
{
  std::vector<double> values = edge_values();
  std::vector<double> random = random_values();
  values.insert(values.end(), random.begin(), random.end());
  // Every conversion letter, the flags, widths and precisions, and outputs
  // longer than a frame buffer ("%.300f" of a large value, a wide field).
  const char *formats[] = {"%.17g", "%.12g", "%g",     "%G",    "%e",    "%.3E", "%f",    "%.0f",
                           "%F",    "%a",    "%A",     "%.2a",  "%+.6e", "% g",  "%#g",   "%#.0f",
                           "%012.3f", "%-12.4f", "%.300f", "%200g", "%.0e", "%.1f", "%-+#0 12.5g"};
  int failures = 0;
  for (const char *fmt : formats) {
    std::string f = fmt;
    for (double x : values) {
      std::string got = string_of(vesk_format_float(lorv_string(f), boxed(x)));
      std::string want = c_format(fmt, x);
      // Comparing text rather than numbers also checks the sign of a zero or a NaN, the padding
      // and the case of the letters.
      if (got != want && ++failures <= 20)
        ADD_FAILURE() << describe(x) << " with " << fmt << ": '" << got << "', want '" << want << "'";
    }
  }
  EXPECT_EQ(failures, 0);
}

// The accepted shape is one percent sign, flags, an optional width and precision in digits, and
// one floating-point letter, with nothing before or after. Anything else could make the C library
// read an argument that was not passed, as "%*f" and "%s" do, or write through one, as "%n" does.
TEST_F(FloatsTest, FormatFloatAcceptsOnlyOneConversionOfADouble)
{
  const std::string rejected[] = {"",      "%",     "f",      "%s",     "%d",   "%n",     "%p",  "%f%f",
                                  "%f ",   " %f",   "x%f",    "%%",     "%lf",  "%Lf",    "%*f", "%.*f",
                                  "%1$f",  "%.2.3f", "%5",    "%.",     "%'f",  "%hf",    "%c",  "%x",
                                  "%f%n",  "%f%s",  std::string("%f\0%s", 5), std::string("%\0f", 3)};
  // The two formats with an embedded NUL are built with explicit lengths. C would see only "%f" in
  // the first of them, so it must be refused by its full length.
  for (const std::string &fmt : rejected) {
    SCOPED_TRACE("'" + fmt + "'");
    Outcome o = run_guarded(call_format_float, lorv_string(fmt), boxed(1.0));
    ASSERT_TRUE(o.raised) << "accepted";
    ASSERT_TRUE(VESK_IS_BLOCK(o.v));
    EXPECT_EQ(VESK_FIELD(o.v, 0), globals.exception(INVALID_ARGUMENT));
  }
  // A point without digits means precision 0. In "%000123.000456e" the leading zeros are flags,
  // the width is 123 and the precision 456, so 2.5 prints as 462 characters and the width adds
  // nothing.
  const char *accepted[] = {"%f", "%.f", "%10.f", "%-+ #0f", "%000123.000456e"};
  for (const char *fmt : accepted) {
    SCOPED_TRACE(fmt);
    Outcome o = run_guarded(call_format_float, lorv_string(fmt), boxed(2.5));
    ASSERT_FALSE(o.raised);
    EXPECT_EQ(string_of(o.v), c_format(fmt, 2.5));
  }
}

// ---- float_of_string against strtod ---------------------------------------

TEST_F(FloatsTest, FloatOfStringReadsWhatTheCLibraryPrints)
{
  std::vector<double> values = edge_values();
  std::vector<double> random = random_values();
  values.insert(values.end(), random.begin(), random.end());
  // Decimal forms go through the C library's reader, hexadecimal forms
  // through the runtime's own: both must give strtod's double bit for bit.
  const char *formats[] = {"%.17g", "%.6e", "%.3g", "%.20f", "%a", "%.3a", "%A", "%.0a"};
  int failures = 0;
  for (const char *fmt : formats)
    for (double x : values) {
      std::string text = c_format(fmt, x);
      // The reference is what strtod reads from the text, not x itself, because the short formats
      // lose digits. "%.3g" prints DBL_MAX as 1.8e+308, which is out of range and reads back as
      // infinity.
      double want = strtod(text.c_str(), nullptr);
      double got = parse(text);
      // The text of a NaN need not carry its payload, so two NaNs count as a match whatever their
      // bits are. All other values must agree in every bit, the sign of zero included.
      if (bits(got) != bits(want) && !(std::isnan(got) && std::isnan(want)) && ++failures <= 20)
        ADD_FAILURE() << "'" << text << "': " << describe(got) << ", want " << describe(want);
    }
  EXPECT_EQ(failures, 0);
}

// Compares the runtime's reader with strtod on random mantissas longer than a double can hold, so
// that nearly every text has to be rounded.
TEST_F(FloatsTest, LongHexadecimalMantissasRoundOnceLikeTheCLibrary)
{
  // Mantissas of 14 to 40 digits keep 60 bits and a sticky bit for the
  // rest; exponents from the overflow to the subnormal range, where the
  // rounding position moves.
  std::mt19937_64 gen(1729);
  const char hex[] = "0123456789abcdef";
  int failures = 0;
  for (int i = 0; i < 3000; i++) {
    // gen() % 27 is 0 to 26, which gives 14 to 40 digits.
    int digits = 14 + int(gen() % 27);
    std::string text = (gen() & 1) ? "-0x" : "0x";
    // The first digit is 1 to f, not 0, so the mantissa really has the chosen number of
    // significant digits.
    text += hex[1 + gen() % 15];
    for (int d = 1; d < digits; d++) {
      // Runs of zeros and of f's make the half-way and carry cases common.
      uint64_t r = gen() % 8;
      // Of eight equally likely draws three give 0, two give f, one gives 8 and two give a random
      // digit.
      text += r < 3 ? '0' : r < 5 ? 'f' : r == 5 ? '8' : hex[gen() % 16];
    }
    // Index 3 is just after the first digit of an unsigned text and just before it in a negative
    // one, so over the run the point lands before, among and after the digits.
    if (gen() & 1) text.insert(3 + gen() % size_t(digits), ".");
    // Half of them land among the subnormals, where a mantissa rounded to
    // 53 bits first and scaled after would be rounded a second time.
    long exp = (gen() & 1) ? long(gen() % 2300) - 1250 : -1074 - 4 * long(digits - 1) + long(gen() % 200) - 100;
    // A mantissa of d digits without a point is about 2 to the power 4(d-1), so the second choice
    // of exponent subtracts that amount to bring the value near 2^-1074. With 14 digits it centres
    // on -1074 - 52 = -1126, and the random part moves it by up to 100 either way.
    text += "p" + std::to_string(exp);
    double want = strtod(text.c_str(), nullptr);
    double got = parse(text);
    // These texts are all numbers, so no NaN needs an exception and the bits must simply agree.
    if (bits(got) != bits(want) && ++failures <= 20)
      ADD_FAILURE() << "'" << text << "': " << describe(got) << ", want " << describe(want);
  }
  EXPECT_EQ(failures, 0);
}

TEST_F(FloatsTest, FloatOfStringEdgeCases)
{
  struct Case {
    std::string text;
    double value;
  };
  // Underscores are dropped wherever they stand, and a hexadecimal text may omit its exponent:
  // "0xA.8" is 10 + 8/16 = 10.5. Exponents too large for an int go to infinity or zero, but a zero
  // mantissa stays zero. "0x1.00000000000018" lies half-way between two doubles and goes to the
  // even one, two steps above 1.
  const Case cases[] = {
      {"1_000.5", 1000.5},
      {"_1", 1.0},
      {"1__0", 10.0},
      {" 1.5", 1.5},
      {"0x1p-1074", 5e-324},
      {"0x1.8p1", 3.0},
      {"0xA.8", 10.5},
      {"0x1p+2", 4.0},
      {"0X1P-2", 0.25},
      {"0x_1_0", 16.0},
      {"+0x10", 16.0},
      {"0x.8", 0.5},
      {"0x8.", 8.0},
      {"0x0000000000000000000000001p0", 1.0},
      {"0x1p2147483647", HUGE_VAL},
      {"0x0p2147483647", 0.0},
      {"0x1p99999999999", HUGE_VAL},
      {"0x1p-2147483648", 0.0},
      {"0x1p-99999999999", 0.0},
      {"0x1p1024", HUGE_VAL},
      {"0x1.fffffffffffff8p1023", HUGE_VAL},  // rounds up past the largest double
      {"0x1.fffffffffffff7ffp1023", DBL_MAX},
      // 2^-1075 exactly is half the smallest subnormal: ties to even, zero;
      // a nonzero digit far beyond the sixtieth bit makes it round up.
      {"0x1p-1075", 0.0},
      {"0x1.0000000000000000000000000000000000001p-1075", 5e-324},
      // Half-way between 1 and its successor, then just above it.
      {"0x1.00000000000008", 1.0},
      {"0x1.000000000000080000000000000000000001", std::nextafter(1.0, 2.0)},
      {"0x1.00000000000018", 1.0 + 2 * DBL_EPSILON},
      {"inf", HUGE_VAL},
      {"-inf", -HUGE_VAL},
      {"infinity", HUGE_VAL},
      {"1e400", HUGE_VAL},
      {"1e-400", 0.0},
      {"1_e_5", 1e5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    double got = parse(c.text);
    // Comparing bits makes a zero of the wrong sign fail, which == would let through.
    EXPECT_EQ(bits(got), bits(c.value)) << describe(got) << ", want " << describe(c.value);
  }
  // The minus sign must survive although the magnitude is zero, in the hexadecimal reader as well
  // as in the decimal one.
  EXPECT_EQ(bits(parse("-0x0p0")), bits(-0.0));
  EXPECT_EQ(bits(parse("-0")), bits(-0.0));
  EXPECT_TRUE(std::isnan(parse("nan")));
  EXPECT_TRUE(std::isnan(parse("NAN")));
  // Text of 64 bytes and more goes through a buffer outside the heap.
  std::string long_text = "0." + std::string(100, '0') + "1e101";
  // The digit 1 is the 101st decimal, so the exponent 101 brings the value back to exactly 1. The
  // text is 107 bytes long.
  EXPECT_EQ(parse(long_text), 1.0);
  // The length before the underscores are dropped is 203 bytes, though only three characters
  // matter to the number.
  EXPECT_EQ(parse(std::string(200, '_') + "2.5"), 2.5);
}

TEST_F(FloatsTest, FloatOfStringRefusesMalformedText)
{
  // Leading space is accepted by the test above, but trailing space is refused. Texts of
  // underscores, signs or a bare 0x prefix have no digit, and a hexadecimal exponent must be a
  // whole decimal number. The strings with a NUL are given explicit lengths, since a plain literal
  // would stop there.
  const std::string refused[] = {
      "", "_", "___", "1.5 ", "1.5x", "abc", "-", "+", "0x", "-0x", "0x_", "0x.", "0x1..2p0", "0x1.2.3",
      "0x1p", "0x1p+", "0x1p-", "0x1pz", "0x1p1.5", "0x1p1 ", "0xg", "0x1g", "0x1 ", "1e", "1e+", "--1", "+-1",
      "0x-1", "1,5",
      // Text after an embedded NUL would be ignored by the C library's reader.
      std::string("1.5\0x", 5), std::string("1.5\0", 4), std::string("0x1\0p4", 6), std::string("\0", 1),
      // The same faults past the frame buffer's length.
      std::string(70, '1') + "x", std::string(70, '1') + std::string("\0", 1) + "1", "0x" + std::string(80, '1') + "q"};
  for (const std::string &text : refused) {
    // The checks fail inside the helper, at the same line for every text, so the trace is what
    // names the input.
    SCOPED_TRACE("'" + text + "'");
    expect_failure(text);
  }
}

// The thread is given a locale object of its own, so that a conversion which switches locales and
// fails to switch back can be noticed by comparing handles.
TEST_F(FloatsTest, TextConversionsLeaveTheThreadLocaleAsTheyFoundIt)
{
  locale_t own = newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
  if (own == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  // uselocale installs the new locale and returns the one before it, which is kept for the end of
  // the test. The checks that follow are EXPECT and not ASSERT, so a failure still reaches the
  // lines that restore it.
  locale_t previous = uselocale(own);
  EXPECT_EQ(string_of(vesk_format_float(lorv_string("%.2f"), boxed(1.5))), "1.50");
  // The 200 decimals give 202 characters, so the route for long output has to restore the locale
  // as well.
  EXPECT_EQ(string_of(vesk_format_float(lorv_string("%.200f"), boxed(1.5))), c_format("%.200f", 1.5));
  EXPECT_EQ(unboxed(vesk_float_of_string(lorv_string("2.25"))), 2.25);
  // A null argument only asks for the current locale and changes nothing.
  EXPECT_EQ(uselocale(static_cast<locale_t>(nullptr)), own) << "the thread's locale was not restored";
  // The order matters: a locale must no longer be in use by the thread when it is freed.
  uselocale(previous);
  freelocale(own);
}

// ---- Integers and classification --------------------------------------------

TEST_F(FloatsTest, IntOfFloatTruncatesAndKeepsTheLow31Bits)
{
  struct Case {
    double x;
    vesk_intnat n;
  };
  // The float is truncated to 32 bits and the low 31 are kept, with bit 30 as the sign. 2147483647
  // has all 31 low bits set and becomes -1. -2147483648 has only bit 31 set and becomes 0, which
  // is also why every out-of-range input gives 0.
  const Case cases[] = {
      {-3.7, -3},
      {3.7, 3},
      {-0.5, 0},
      {1073741823.9, 1073741823},
      {-1073741824.0, -1073741824},
      {1073741824.0, -1073741824},  // 2^30 wraps
      {2147483647.0, -1},
      {-2147483648.0, 0},
      {2147483648.0, 0},  // out of the 32-bit range: the processor's -2^31
      {-2147483649.0, 0},
      {1e10, 0},
      {HUGE_VAL, 0},
      {-HUGE_VAL, 0},
      {std::nan(""), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(describe(c.x));
    EXPECT_EQ(VESK_INTVAL(vesk_int_of_float(boxed(c.x))), c.n);
  }
}

// Copies the payload out of a custom block, so the read needs no particular alignment of the
// block's data.
int32_t int32_payload(value v)
{
  int32_t n;
  memcpy(&n, VESK_DATA_CUSTOM_VAL(v), sizeof n);
  return n;
}
int64_t int64_payload(value v)
{
  int64_t n;
  memcpy(&n, VESK_DATA_CUSTOM_VAL(v), sizeof n);
  return n;
}

TEST_F(FloatsTest, BoxedIntegerConversionsGiveTheSmallestValueOutOfRange)
{
  struct Case {
    double x;
    int32_t n32;
    int64_t n64;
  };
  // The range applies after truncation: 2147483647.5 still gives INT32_MAX and -2147483648.9 gives
  // a proper INT32_MIN, while 2147483648.0 is out of range. The smallest value is therefore both a
  // valid result and the mark of an overflow or a NaN.
  const Case cases[] = {
      {-3.9, -3, -3},
      {2147483647.5, INT32_MAX, 2147483647},
      {2147483648.0, INT32_MIN, 2147483648LL},
      {-2147483648.9, INT32_MIN, -2147483648LL},
      {-2147483649.0, INT32_MIN, -2147483649LL},
      {9223372036854774784.0, INT32_MIN, 9223372036854774784LL},  // the largest double below 2^63
      {9223372036854775808.0, INT32_MIN, INT64_MIN},
      {-9223372036854775808.0, INT32_MIN, INT64_MIN},
      {-1e300, INT32_MIN, INT64_MIN},
      {std::nan(""), INT32_MIN, INT64_MIN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(describe(c.x));
    value n32 = vesk_int32_of_float(boxed(c.x));
    // The operations pointer in a custom block tells the kinds of boxed integer apart. An int32
    // and a nativeint have the same 32-bit payload here, so the payload alone would not show a
    // mix-up.
    EXPECT_EQ(VESK_CUSTOM_OPS_VAL(n32), &vesk_int32_ops);
    EXPECT_EQ(int32_payload(n32), c.n32);
    value native = vesk_nativeint_of_float(boxed(c.x));
    EXPECT_EQ(VESK_CUSTOM_OPS_VAL(native), &vesk_nativeint_ops);
    EXPECT_EQ(int32_payload(native), c.n32);
    value n64 = vesk_int64_of_float(boxed(c.x));
    EXPECT_EQ(VESK_CUSTOM_OPS_VAL(n64), &vesk_int64_ops);
    EXPECT_EQ(int64_payload(n64), c.n64);
  }
  // Back to floats: exact in range, rounded to nearest beyond 2^53.
  EXPECT_EQ(unboxed(vesk_int32_to_float(vesk_int32_of_float(boxed(-123456.0)))), -123456.0);
  EXPECT_EQ(unboxed(vesk_nativeint_to_float(vesk_nativeint_of_float(boxed(2147483647.0)))), 2147483647.0);
  EXPECT_EQ(unboxed(vesk_int64_to_float(vesk_int64_of_float(boxed(-9007199254740993.0)))), -9007199254740992.0);
  // -2^63 is a power of two, so it passes through the 64-bit integer and back without rounding.
  EXPECT_EQ(unboxed(vesk_int64_to_float(vesk_int64_of_float(boxed(-9223372036854775808.0)))), -9223372036854775808.0);
}

TEST_F(FloatsTest, BitCastsKeepEveryBit)
{
  std::vector<double> values = edge_values();
  for (double x : values) {
    SCOPED_TRACE(describe(x));
    value b64 = vesk_int64_bits_of_float(boxed(x));
    EXPECT_EQ(VESK_CUSTOM_OPS_VAL(b64), &vesk_int64_ops);
    EXPECT_EQ(uint64_t(int64_payload(b64)), bits(x));
    // The 32-bit form narrows to single precision first and takes the bits of that, so 5e-324
    // becomes the pattern of zero. The 64-bit form above keeps NaN payloads and signs untouched.
    float single = float(x);
    uint32_t single_bits;
    memcpy(&single_bits, &single, sizeof single_bits);
    EXPECT_EQ(uint32_t(int32_payload(vesk_int32_bits_of_float(boxed(x)))), single_bits);
  }
}

TEST_F(FloatsTest, ClassifyAndSignbit)
{
  struct Case {
    double x;
    int cls;
    bool sign;
  };
  // The classes are 0 for normal, 1 for subnormal, 2 for zero, 3 for infinite and 4 for NaN. The
  // sign is that of the sign bit, so it is also set for -0.0 and for a NaN with the top bit on.
  const Case cases[] = {
      {1.0, 0, false},          {-DBL_MAX, 0, true},     {DBL_MIN, 0, false},
      {5e-324, 1, false},       {-std::nextafter(DBL_MIN, 0.0), 1, true},
      {0.0, 2, false},          {-0.0, 2, true},         {HUGE_VAL, 3, false},
      {-HUGE_VAL, 3, true},     {of_bits(0x7ff8000000000000ull), 4, false},
      {of_bits(0xfff0000000000001ull), 4, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(describe(c.x));
    EXPECT_EQ(VESK_INTVAL(vesk_classify_float(boxed(c.x))), c.cls);
    // The unboxed variants take a plain double but still return a tagged integer, so they are
    // compared with VESK_INT and not with the bare number.
    EXPECT_EQ(vesk_classify_float_unboxed(c.x), VESK_INT(c.cls));
    EXPECT_EQ(vesk_signbit_float(boxed(c.x)), VESK_INT(c.sign));
    EXPECT_EQ(vesk_signbit(c.x), VESK_INT(c.sign));
  }
}

// ---- Comparison -------------------------------------------------------------

TEST_F(FloatsTest, ComparisonsFollowIeeeAndTheTotalOrder)
{
  // Sorted by the total order; entries of equal rank are equal in it.
  struct Ranked {
    // The rank drives every expectation below. NaNs of any sign and payload share the lowest rank,
    // under minus infinity, and the two zeros share one rank as well.
    double x;
    int rank;
  };
  const double nan = std::nan(""), other_nan = of_bits(0xfff0000000000abcull);
  const Ranked ordered[] = {{nan, 0},     {other_nan, 0}, {-HUGE_VAL, 1}, {-DBL_MAX, 2}, {-1.0, 3}, {-5e-324, 4},
                            {-0.0, 5},    {0.0, 5},       {5e-324, 6},    {1.0, 7},      {DBL_MAX, 8}, {HUGE_VAL, 9}};
  for (const Ranked &a : ordered)
    for (const Ranked &b : ordered) {
      SCOPED_TRACE(describe(a.x) + " vs " + describe(b.x));
      // Subtracting the two tests gives -1, 0 or 1: ranks 3 and 7 give 0 - 1 = -1.
      int total = (a.rank > b.rank) - (a.rank < b.rank);
      EXPECT_EQ(VESK_INTVAL(vesk_float_compare(boxed(a.x), boxed(b.x))), total);
      // This variant returns a plain C integer, unlike the boxed primitive above it, which returns
      // a tagged one.
      EXPECT_EQ(vesk_float_compare_unboxed(a.x, b.x), total);
      // IEEE: every ordered test is false with a NaN, and != is true.
      bool unordered = std::isnan(a.x) || std::isnan(b.x);
      bool eq = !unordered && a.rank == b.rank;
      bool lt = !unordered && a.rank < b.rank;
      bool gt = !unordered && a.rank > b.rank;
      EXPECT_EQ(vesk_eq_float(boxed(a.x), boxed(b.x)), VESK_INT(eq));
      EXPECT_EQ(vesk_neq_float(boxed(a.x), boxed(b.x)), VESK_INT(!eq));
      EXPECT_EQ(vesk_lt_float(boxed(a.x), boxed(b.x)), VESK_INT(lt));
      // The expectation is written as less or equal and not as the negation of greater, because
      // that negation would be true when an operand is a NaN.
      EXPECT_EQ(vesk_le_float(boxed(a.x), boxed(b.x)), VESK_INT(lt || eq));
      EXPECT_EQ(vesk_gt_float(boxed(a.x), boxed(b.x)), VESK_INT(gt));
      EXPECT_EQ(vesk_ge_float(boxed(a.x), boxed(b.x)), VESK_INT(gt || eq));
    }
}

// ---- Decomposition and arithmetic --------------------------------------------

TEST_F(FloatsTest, FrexpAndModfReturnPairsOfNewBoxes)
{
  struct Case {
    double x;
    double first;
    double second;  // frexp: the exponent; modf: the integral part
  };
  // frexp gives a fraction of at least a half and below one, times a power of two: 8 is 0.5 * 2^4
  // and -3 is -0.75 * 2^2. 5e-324 is 2^-1074, so it comes out as 0.5 * 2^-1073, normalised
  // although the input is subnormal.
  const Case frexp_cases[] = {{8.0, 0.5, 4}, {-3.0, -0.75, 2}, {5e-324, 0.5, -1073}, {0.0, 0.0, 0}, {1.0, 0.5, 1}};
  for (const Case &c : frexp_cases) {
    SCOPED_TRACE(describe(c.x));
    value p = vesk_frexp_float(boxed(c.x));
    ASSERT_EQ(VESK_TAG_VAL(p), 0);
    ASSERT_EQ(VESK_WOSIZE_VAL(p), 2u);
    ASSERT_EQ(VESK_TAG_VAL(VESK_FIELD(p, 0)), TAG_DOUBLE);
    EXPECT_EQ(unboxed(VESK_FIELD(p, 0)), c.first);
    // The exponent is an immediate integer in the second field, while the first field points to a
    // box of its own.
    EXPECT_EQ(VESK_FIELD(p, 1), VESK_INT(vesk_intnat(c.second)));
  }
  // Both parts take the sign of the input: -2.5 splits into -0.5 and -2.0, and -0.0 into two
  // negative zeros. An infinity has a zero fraction.
  const Case modf_cases[] = {{-2.5, -0.5, -2.0}, {3.25, 0.25, 3.0}, {-0.0, -0.0, -0.0}, {HUGE_VAL, 0.0, HUGE_VAL}};
  for (const Case &c : modf_cases) {
    SCOPED_TRACE(describe(c.x));
    value p = vesk_modf_float(boxed(c.x));
    ASSERT_EQ(VESK_TAG_VAL(p), 0);
    ASSERT_EQ(VESK_TAG_VAL(VESK_FIELD(p, 0)), TAG_DOUBLE);
    ASSERT_EQ(VESK_TAG_VAL(VESK_FIELD(p, 1)), TAG_DOUBLE);
    // Bits are compared because == would accept 0.0 where -0.0 is expected.
    EXPECT_EQ(bits(unboxed(VESK_FIELD(p, 0))), bits(c.first));
    EXPECT_EQ(bits(unboxed(VESK_FIELD(p, 1))), bits(c.second));
  }
  value nan_parts = vesk_frexp_float(boxed(std::nan("")));
  // Only the fraction is checked, since C leaves the exponent of a NaN unspecified.
  EXPECT_TRUE(std::isnan(unboxed(VESK_FIELD(nan_parts, 0))));
}

// The interpreter runs add, sub, mul, div, the six comparisons (EXT_CALL2),
// sqrt, neg, abs and the conversions to and from integers (EXT_CALL1)
// without calling the primitive; the primitive called directly is the
// oracle, bit for bit (signed zeros, NaN payloads, subnormals), errno
// included, and a float result is a fresh box either way.
double operand_x, operand_y;
// The operands reach the bytecode through these globals. test_x and test_y box them during the
// run, so the program works on boxes other than those given to the direct call.
vesk_intnat int_operand;
value prim_operand_x(value) { return boxed(operand_x); }
value prim_operand_y(value) { return boxed(operand_y); }
value prim_int_operand(value) { return VESK_INT(int_operand); }

TEST_F(FloatsTest, InterpreterFloatOperationsMatchThePrimitives)
{
  static const lorv_test::primitive_map prims = {{"test_x", reinterpret_cast<void *>(prim_operand_x)},
                                                 {"test_y", reinterpret_cast<void *>(prim_operand_y)},
                                                 {"test_n", reinterpret_cast<void *>(prim_int_operand)}};
  enum operands { ONE_FLOAT, TWO_FLOATS, ONE_INT };
  struct Op {
    const char *name;
    operands args;
    // One signature for all operations, so that a single check can call any of them; the
    // one-argument entries ignore the second value. The function called must be the one named in
    // the same row, because the name is what goes into the bytecode.
    value (*direct)(value, value);
  };
  static const Op ops[] = {
      {"vesk_add_float", TWO_FLOATS, [](value x, value y) { return vesk_add_float(x, y); }},
      {"vesk_sub_float", TWO_FLOATS, [](value x, value y) { return vesk_sub_float(x, y); }},
      {"vesk_mul_float", TWO_FLOATS, [](value x, value y) { return vesk_mul_float(x, y); }},
      {"vesk_div_float", TWO_FLOATS, [](value x, value y) { return vesk_div_float(x, y); }},
      {"vesk_eq_float", TWO_FLOATS, [](value x, value y) { return vesk_eq_float(x, y); }},
      {"vesk_neq_float", TWO_FLOATS, [](value x, value y) { return vesk_neq_float(x, y); }},
      {"vesk_lt_float", TWO_FLOATS, [](value x, value y) { return vesk_lt_float(x, y); }},
      {"vesk_le_float", TWO_FLOATS, [](value x, value y) { return vesk_le_float(x, y); }},
      {"vesk_gt_float", TWO_FLOATS, [](value x, value y) { return vesk_gt_float(x, y); }},
      {"vesk_ge_float", TWO_FLOATS, [](value x, value y) { return vesk_ge_float(x, y); }},
      {"vesk_sqrt_float", ONE_FLOAT, [](value x, value) { return vesk_sqrt_float(x); }},
      {"vesk_neg_float", ONE_FLOAT, [](value x, value) { return vesk_neg_float(x); }},
      {"vesk_abs_float", ONE_FLOAT, [](value x, value) { return vesk_abs_float(x); }},
      {"vesk_int_of_float", ONE_FLOAT, [](value x, value) { return vesk_int_of_float(x); }},
      {"vesk_float_of_int", ONE_INT, [](value n, value) { return vesk_float_of_int(n); }},
  };
  // Besides the special values, the list has numbers on both sides of the 31-bit and 32-bit
  // integer limits, where the conversion to an integer truncates, wraps or overflows.
  const double values[] = {0.0,     -0.0,     1.0,      -1.0,      2.0,        0.1,         5e-324,
                           -5e-324, DBL_MAX,  -DBL_MAX, HUGE_VAL,  -HUGE_VAL,  std::nan(""), of_bits(0xFFF0000000000123u),
                           DBL_MIN, 1.0 / 3.0, -2.5,     1073741823.5, -1073741824.75, 2147483647.0, 2147483648.0,
                           -2147483648.0, -2147483649.0, 4294967296.0};
  // The ends of the 31-bit range, and 2^24 + 1, the first integer that single precision cannot
  // hold and which would come out changed if the conversion passed through a float.
  const vesk_intnat ints[] = {0, 1, -1, 12345, (vesk_intnat(1) << 30) - 1, -(vesk_intnat(1) << 30), (vesk_intnat(1) << 24) + 1};
  for (const Op &op : ops) {
    // The second operand is computed first and pushed, and the first is left in the accumulator,
    // as EXT_CALL2 expects. Subtraction, division and the ordered comparisons would show a swap.
    std::string source = op.args == TWO_FLOATS ? "EXT_CALL1 test_y\nPUSH\nEXT_CALL1 test_x\nEXT_CALL2 " + std::string(op.name) + "\nHALT"
                         : op.args == ONE_FLOAT ? "EXT_CALL1 test_x\nEXT_CALL1 " + std::string(op.name) + "\nHALT"
                                                : "EXT_CALL1 test_n\nEXT_CALL1 " + std::string(op.name) + "\nHALT";
    Program p(source, prims);
    ASSERT_TRUE(p.ok());
    // Runs one operation both ways and compares result and errno. An ASSERT inside returns from
    // the lambda only, so the loops carry on with the next operands.
    auto check = [&](value x, value y, const std::string &what) {
      SCOPED_TRACE(std::string(op.name) + " " + what);
      errno = 0;
      value expected = op.direct(x, y);
      int expected_errno = errno;
      // Read before the run, which may move the box.
      const bool integer = VESK_IS_INT(expected);
      const uint64_t expected_bits = integer ? 0 : bits(unboxed(expected));
      // errno is cleared a second time, or a value left by the direct call would hide that the
      // interpreter did not set it.
      errno = 0;
      value got = p.run();
      EXPECT_EQ(errno, expected_errno);
      if (integer) {
        EXPECT_EQ(got, expected);
        return;
      }
      ASSERT_TRUE(VESK_IS_BLOCK(got));
      EXPECT_EQ(VESK_TAG_VAL(got), TAG_DOUBLE);
      // A double takes 8 bytes, which is two words of 4 bytes.
      EXPECT_EQ(VESK_WOSIZE_VAL(got), 2u);
      EXPECT_EQ(bits(unboxed(got)), expected_bits) << describe(unboxed(got));
    };
    if (op.args == ONE_INT) {
      for (vesk_intnat n : ints) {
        int_operand = n;
        check(VESK_INT(n), VESK_UNIT, std::to_string(n));
      }
      continue;
    }
    for (double x : values) {
      for (double y : values) {
        // A one-operand operation does not use y, so only the values equal to the first entry are
        // run. -0.0 compares equal to 0.0, so each x is checked twice.
        if (op.args == ONE_FLOAT && y != values[0]) continue;
        // The globals have to be set before check, because the program reads them while it runs
        // and the boxes passed along serve only the direct call.
        operand_x = x, operand_y = y;
        check(boxed(x), boxed(y), describe(x) + " " + describe(y));
      }
    }
  }
}

// The interpreter remembers which primitive numbers are float operations;
// a later program that gives the same numbers to other functions must call
// those, and an operation at a number first seen as a plain call in an
// earlier program must still compute.
value prim_pair_marker(value, value) { return VESK_INT(77); }
// Each marker returns an immediate integer of its own, which cannot be confused with a boxed float
// or with the other marker.
value prim_single_marker(value) { return VESK_INT(78); }

TEST_F(FloatsTest, InterpreterReclassifiesPrimitiveNumbersPerProgram)
{
  static const lorv_test::primitive_map prims = {{"test_x", reinterpret_cast<void *>(prim_operand_x)},
                                                 {"test_y", reinterpret_cast<void *>(prim_operand_y)},
                                                 {"test_pair", reinterpret_cast<void *>(prim_pair_marker)},
                                                 {"test_single", reinterpret_cast<void *>(prim_single_marker)}};
  // Primitive numbers follow first use: test_y is 0, test_x 1, the third name 2.
  struct Row {
    const char *third;
    bool binary;
    value expected;  // an integer, or VESK_UNIT for a float result (x = 6, y = 1.5)
    double expected_float;
  };
  // The third number changes between float operations and plain functions, and between one and two
  // arguments, from one program to the next. With x = 6 and y = 1.5 the product is 9, the quotient
  // 4, the difference 4.5 and the sum 7.5.
  const Row rows[] = {
      {"vesk_mul_float", true, VESK_UNIT, 9.0},    {"test_pair", true, VESK_INT(77), 0.0},
      {"vesk_div_float", true, VESK_UNIT, 4.0},    {"vesk_sqrt_float", false, VESK_UNIT, std::sqrt(6.0)},
      {"test_single", false, VESK_INT(78), 0.0},   {"vesk_sub_float", true, VESK_UNIT, 4.5},
      {"vesk_add_float", true, VESK_UNIT, 7.5},    {"test_pair", true, VESK_INT(77), 0.0},
  };
  operand_x = 6.0, operand_y = 1.5;
  // The second round puts the multiplication right after a plain function at the same number, the
  // reverse of how the first round began.
  for (int round = 0; round < 2; round++) {
    for (const Row &r : rows) {
      SCOPED_TRACE(std::string(r.third) + " round " + std::to_string(round));
      // The one-argument source also calls test_y first, though its result is overwritten. This
      // keeps the numbering the same, with the third name at 2.
      std::string source = r.binary ? "EXT_CALL1 test_y\nPUSH\nEXT_CALL1 test_x\nEXT_CALL2 " + std::string(r.third) + "\nHALT"
                                    : "EXT_CALL1 test_y\nEXT_CALL1 test_x\nEXT_CALL1 " + std::string(r.third) + "\nHALT";
      Program p(source, prims);
      ASSERT_TRUE(p.ok());
      // The second run uses whatever the first one left remembered for this program, so both the
      // first and the repeated use are covered.
      for (int run = 0; run < 2; run++) {
        value got = p.run();
        if (r.expected != VESK_UNIT) {
          EXPECT_EQ(got, r.expected);
        } else {
          ASSERT_TRUE(VESK_IS_BLOCK(got));
          EXPECT_EQ(unboxed(got), r.expected_float);
        }
      }
    }
  }
}

TEST_F(FloatsTest, ArithmeticBoxesFreshResults)
{
  value x = boxed(1.5), y = boxed(-0.25);
  value sum = vesk_add_float(x, y);
  // The sum must be a block of its own; writing it into an operand's box would change a value the
  // program may still hold.
  EXPECT_NE(sum, x);
  EXPECT_EQ(VESK_TAG_VAL(sum), TAG_DOUBLE);
  EXPECT_EQ(VESK_WOSIZE_VAL(sum), 2u);
  EXPECT_EQ(unboxed(sum), 1.25);
  EXPECT_EQ(unboxed(vesk_sub_float(x, y)), 1.75);
  EXPECT_EQ(unboxed(vesk_mul_float(x, y)), -0.375);
  EXPECT_EQ(unboxed(vesk_div_float(x, y)), -6.0);
  // Dividing by a negative zero gives an infinity of the opposite sign, and zero by zero below
  // gives a NaN. Neither raises an exception.
  EXPECT_EQ(unboxed(vesk_div_float(x, boxed(-0.0))), -HUGE_VAL);
  EXPECT_TRUE(std::isnan(unboxed(vesk_div_float(boxed(0.0), boxed(0.0)))));
  // The sign bit has to be flipped: computing 0.0 - 0.0 would give a positive zero.
  EXPECT_EQ(bits(unboxed(vesk_neg_float(boxed(0.0)))), bits(-0.0));
  // fma rounds once: (1 + 2^-30)^2 - (1 + 2^-29) is 2^-60, lost by a product rounded first.
  double a = 1.0 + std::ldexp(1.0, -30);
  // The exact square is 1 + 2^-29 + 2^-60, which needs 61 bits where a double has 53. A product
  // rounded first would lose the last term and the result would be 0.
  EXPECT_EQ(unboxed(vesk_fma_float(boxed(a), boxed(a), boxed(-(1.0 + std::ldexp(1.0, -29))))), std::ldexp(1.0, -60));
  EXPECT_EQ(unboxed(vesk_ldexp_float(boxed(3.0), VESK_INT(-2))), 0.75);
  // Halves go away from zero, so -2.5 gives -3; rounding to even would give -2.
  EXPECT_EQ(unboxed(vesk_round_float(boxed(-2.5))), -3.0);
  EXPECT_EQ(unboxed(vesk_float_of_int(VESK_INT(-1073741824))), -1073741824.0);
  // The result is the smallest subnormal, so the scaling must not pass through a step that flushes
  // it to zero.
  EXPECT_EQ(vesk_ldexp_float_unboxed(1.0, -1074), 5e-324);
  EXPECT_EQ(vesk_round(0.5), 1.0);
  EXPECT_EQ(vesk_trunc(-1.9), -1.0);
}

}  // namespace
