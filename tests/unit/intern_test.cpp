// Reading marshalled values: every item code, sharing and cycles, where the
// result is placed, custom blocks, and every failure with its message. The
// inputs are written byte by byte, so the tests also pin the format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>

#include "gc/compact.h"
#include "gc/major_gc.h"
#include "gc/major_heap.h"
#include "gc/minor_gc.h"
#include "gc/verify.h"
#include "input_value_target.h"
#include "interp_harness.h"
#include "marshal/marshal.h"
#include "startup/code.h"
#include "test_support.h"
#include "vesk/address_class.h"
#include "vesk/alloc.h"
#include "vesk/custom.h"
#include "vesk/fail.h"
#include "vesk/intext.h"
#include "vesk/io.h"
#include "vesk/misc.h"

// Writes marshalled messages byte by byte, reads them through the block, string, malloc and
// channel entry points, and checks either the value built or the exception raised. A read expected
// to succeed is called directly. One expected to fail is stored in a global and run from a tiny
// bytecode program, which hands the exception back as a result that describe_exception turns into
// text. Custom types registered by the fixture supply payload readers, some of which fail on
// purpose. After a failure a small valid message is read to show that the reader can start again.
extern "C" value vesk_register_named_value(value name, value val);
extern "C" value vesk_marshal_data_size(value buf, value ofs);

using lorv_test::GlobalData;
using lorv_test::Program;

namespace {

// Taking int lets the tests write values such as 0xFF without casts; only the low eight bits are
// kept.
std::string bytes(std::initializer_list<int> list)
{
  std::string s;
  for (int b : list) s.push_back(char(b));
  return s;
}

// Most significant byte first, as in the message header: be32(0x01020304) gives the bytes 01 02 03
// 04.
std::string be32(uint32_t v) { return bytes({int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)}); }

std::string le_double(double d)
{
  std::string s(8, '\0');
  // Copies the bytes as they lie in memory, which is little-endian order on the platform the tests
  // run on. The big-endian form is the same bytes reversed.
  memcpy(s.data(), &d, 8);
  return s;
}

std::string be_double(double d)
{
  std::string s = le_double(d);
  return std::string(s.rbegin(), s.rend());
}

// The header for data, with the counts given (size_64 is never read).
std::string marshalled(const std::string &data, uint32_t num_objects, uint32_t size_32)
{
  // The header is 20 bytes: magic, data length, object count, size_32 and size_64, at offsets 0,
  // 4, 8, 12 and 16. size_32 counts words with headers, so a pair of integers needs 3. Tests below
  // overwrite the fields at offsets 8 and 12, so this layout must stay in step with them.
  return bytes({0x84, 0x95, 0xA6, 0xBE}) + be32(uint32_t(data.size())) + be32(num_objects) + be32(size_32) +
         be32(0) + data;
}

value read_block(const std::string &m) { return vesk_input_value_from_block(m.data(), vesk_intnat(m.size())); }

// Uses the runtime's own length, so zero bytes inside the string are kept.
std::string string_of(value s) { return std::string(VESK_STRING_VAL(s), vesk_string_length(s)); }

// ---------------------------------------------------------------------------
// Test custom types. Their payloads go through the deserialize functions.

struct point {
  uint32_t x;
  int32_t y;
};
// The payload of a point is two 4-byte numbers, eight bytes whatever the word size.
const custom_fixed_size point_size = {8, 8};
vesk_uintnat deserialize_point(void *dst)
{
  point p;
  // The read functions advance through the input, so the order of the calls is the order of the
  // fields in the message. The return value is the size of the data, which the reader compares
  // with what the item promised.
  p.x = vesk_deserialize_uint_4();
  p.y = vesk_deserialize_sint_4();
  memcpy(dst, &p, sizeof p);
  return sizeof p;
}
int finalised_points = 0;
void finalise_point(value) { finalised_points++; }
// The second entry is the finaliser, the sixth the deserialize function and the last the fixed
// size. _tpoint has a fixed size and no finaliser, _tspoint the reverse, and _tnone has none of
// these, so each reaches a different branch of the reader.
custom_operations point_ops = {"_tpoint", nullptr, nullptr, nullptr, nullptr, deserialize_point, nullptr, &point_size};
custom_operations sized_point_ops = {"_tspoint", finalise_point, nullptr, nullptr, nullptr, deserialize_point, nullptr,
                                     nullptr};
custom_operations undeserializable_ops = {"_tnone", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Every reader function in one payload.
struct every_width {
  int u1, s1, u2, s2;
  uint32_t u4;
  int32_t s4;
  uint64_t u8;
  int64_t s8;
  float f4;
  double f8;
  unsigned char b1[3];
  uint16_t b2[2];
  uint32_t b4[2];
  uint64_t b8[1];
  double bf8[2];
};
vesk_uintnat deserialize_every_width(void *dst)
{
  every_width w;
  // These calls must keep the order in which EveryDeserializeFunction lays out its payload;
  // swapping two of them shifts all later fields.
  w.u1 = vesk_deserialize_uint_1();
  w.s1 = vesk_deserialize_sint_1();
  w.u2 = vesk_deserialize_uint_2();
  w.s2 = vesk_deserialize_sint_2();
  w.u4 = vesk_deserialize_uint_4();
  w.s4 = vesk_deserialize_sint_4();
  w.u8 = vesk_deserialize_uint_8();
  w.s8 = vesk_deserialize_sint_8();
  w.f4 = vesk_deserialize_float_4();
  w.f8 = vesk_deserialize_float_8();
  // The block readers take a number of elements, not bytes: here 3 bytes, 2 half words, 2 words,
  // one 8-byte integer and 2 doubles.
  vesk_deserialize_block_1(w.b1, 3);
  vesk_deserialize_block_2(w.b2, 2);
  vesk_deserialize_block_4(w.b4, 2);
  vesk_deserialize_block_8(w.b8, 1);
  vesk_deserialize_block_float_8(w.bf8, 2);
  memcpy(dst, &w, sizeof w);
  return sizeof w;
}
custom_operations every_width_ops = {"_tevery", nullptr, nullptr, nullptr, nullptr, deserialize_every_width,
                                     nullptr, nullptr};

// Fails the way the builtin integer types report bad payloads.
vesk_uintnat deserialize_refusing(void *) { vesk_deserialize_error("input_value: native integer value too large"); }
// Stands in for a type whose own check rejects the payload, to show that its message reaches the
// caller unchanged.
custom_operations refusing_ops = {"_trefuse", nullptr, nullptr, nullptr, nullptr, deserialize_refusing, nullptr, nullptr};

// Notes where its data would go, then abandons the read.
void *probe_dst = nullptr;
vesk_uintnat deserialize_probe(void *dst)
{
  // Noted before the error is raised, as vesk_deserialize_error does not return. A test uses the
  // address to find the start of the reserved memory.
  probe_dst = dst;
  vesk_deserialize_error("probe");
}
custom_operations probe_ops = {"_tprobe", nullptr, nullptr, nullptr, nullptr, deserialize_probe, nullptr, nullptr};

// Claims more data than the item recorded.
bool oversize_called = false;
vesk_uintnat deserialize_oversize(void *)
{
  oversize_called = true;
  vesk_deserialize_uint_4();
  // Only four bytes are read but twelve are claimed, so the reader has to check the returned size
  // against the room left.
  return 12;
}
custom_operations oversize_ops = {"_tover", nullptr, nullptr, nullptr, nullptr, deserialize_oversize, nullptr, nullptr};

void register_test_types()
{
  // The fixture calls this before each test, but the types are registered once per process. The
  // tables are globals because blocks refer to them by address, as the tests check.
  static bool done = false;
  if (done) return;
  done = true;
  for (custom_operations *ops : {&point_ops, &sized_point_ops, &undeserializable_ops, &every_width_ops, &refusing_ops,
                                 &oversize_ops, &probe_ops})
    vesk_register_custom_operations(ops);
}

// ---------------------------------------------------------------------------
// Running a read inside bytecode, so that its exception can be looked at.

enum class entry { block, bytes, malloc_block };
// A primitive called from bytecode receives one value, so the C++ input travels through this
// global. read_error fills it just before the program runs.
struct pending_read {
  entry kind;
  std::string input;
  // Where the message starts in the string or the malloc buffer; a block read ignores it.
  vesk_intnat ofs;
} current_read;

// The argument is the dummy integer the bytecode loads; the real input is in current_read.
value prim_read(value)
{
  const std::string &in = current_read.input;
  switch (current_read.kind) {
    case entry::block: return read_block(in);
    case entry::bytes: return vesk_input_val_from_bytes(vesk_alloc_initialized_string(in.size(), in.data()), current_read.ofs);
    case entry::malloc_block: {
      // The buffer is handed over to the reader; nothing here frees it afterwards.
      char *copy = static_cast<char *>(vesk_stat_alloc(in.size()));
      memcpy(copy, in.data(), in.size());
      return vesk_input_value_from_malloc(copy, current_read.ofs);
    }
  }
  return VESK_UNIT;
}

// A plain function pointer, so the lambdas given to action_error cannot capture locals. What they
// need is kept in static or global variables.
value (*current_action)(void) = nullptr;
value prim_action(value) { return current_action(); }

// Maps the names used in the bytecode text to the C++ functions behind them.
const lorv_test::primitive_map read_prims = {{"test_read", reinterpret_cast<void *>(prim_read)},
                                             {"test_action", reinterpret_cast<void *>(prim_action)}};

// "Failure: msg", "End_of_file", ... or "" when nothing was raised.
std::string describe_exception(value r)
{
  if (!VESK_IS_EXCEPTION_RESULT(r)) return "";
  value exn = VESK_EXTRACT_EXCEPTION(r);
  // A constant exception is its constructor; one with an argument is a block of both.
  bool constant = VESK_TAG_VAL(exn) == TAG_OBJECT;
  // Either way ctor ends up as the constructor, whose first field is its name. A constant
  // exception such as End_of_file gives the name alone; Failure gives the name, a colon and its
  // string argument.
  value ctor = constant ? exn : VESK_FIELD(exn, 0);
  std::string s = VESK_STRING_VAL(VESK_FIELD(ctor, 0));
  if (!constant) s += ": " + string_of(VESK_FIELD(exn, 1));
  return s;
}

std::string run_in_bytecode(const char *prim)
{
  // Loads a dummy argument, calls the primitive and halts. Running under the interpreter turns a
  // raise into an exception result, where a direct call without a handler would end the process.
  Program p(std::string("LOAD_INT 0\nEXT_CALL1 ") + prim + "\nHALT", read_prims);
  value *sp_before = Vesk_state->extern_sp;
  std::string d = describe_exception(p.run());
  // A raise may leave the stack pointer elsewhere, so it is put back for the next program.
  Vesk_state->extern_sp = sp_before;
  return d;
}

std::string read_error(const std::string &input, entry kind = entry::block, vesk_intnat ofs = 0)
{
  current_read = {kind, input, ofs};
  return run_in_bytecode("test_read");
}

std::string action_error(value (*action)(void))
{
  current_action = action;
  return run_in_bytecode("test_action");
}

class InternTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The interpreter comes first, since registering types needs a running runtime.
    lorv_test::start_interpreter();
    register_test_types();
  }
  // A read after a failure proves the reader was returned to idle.
  static void expect_reader_idle()
  {
    // 0xA0 is a block of two fields with tag 0, and 0x41 and 0x42 are the integers 1 and 2. With
    // its header the pair takes three words, the size announced.
    value v = read_block(marshalled(bytes({0xA0, 0x41, 0x42}), 1, 3));
    ASSERT_TRUE(VESK_IS_BLOCK(v));
    EXPECT_EQ(VESK_FIELD(v, 1), VESK_INT(2));
  }
};

// ---------------------------------------------------------------------------
// Values read back.

struct value_case {
  const char *name;
  std::string data;
  uint32_t num_objects;
  uint32_t size_32;
  // Called once for each way of reading, so it must look only at the value and not depend on where
  // the message came from.
  void (*check)(value v);
};

void expect_int(value v, vesk_intnat n)
{
  // An assertion in a helper leaves only the helper, so the calling test carries on after a
  // failure.
  ASSERT_TRUE(VESK_IS_INT(v));
  EXPECT_EQ(VESK_INTVAL(v), n);
}

void expect_string(value v, const std::string &s, mlsize_t wosize)
{
  ASSERT_TRUE(VESK_IS_BLOCK(v));
  EXPECT_EQ(VESK_TAG_VAL(v), tag_t(TAG_STRING));
  EXPECT_EQ(VESK_WOSIZE_VAL(v), wosize);
  EXPECT_EQ(string_of(v), s);
  // The last byte of a string block tells how many padding bytes come before it. "abcd" fills one
  // word, so a second is needed and its last byte is 8 - 1 - 4 = 3; the empty string has one word,
  // also ending in 3.
  EXPECT_EQ(VESK_BYTES_VAL(v)[4 * wosize - 1], 4 * wosize - 1 - s.size()) << "padding byte";
}

void expect_doubles(value v, std::initializer_list<double> expected)
{
  ASSERT_TRUE(VESK_IS_BLOCK(v));
  EXPECT_EQ(VESK_TAG_VAL(v), tag_t(TAG_DOUBLE_ARRAY));
  // Two words per double on this platform. The size is asserted first, so the loop does not read
  // past the block.
  ASSERT_EQ(VESK_WOSIZE_VAL(v), 2 * expected.size());
  mlsize_t i = 0;
  for (double d : expected) EXPECT_EQ(vesk_double_flat_field(v, i++), d);
}

const std::string floats_le = le_double(1.5) + le_double(-0.25);
const std::string floats_be = be_double(1.5) + be_double(-0.25);

// In these rows 0x40 + n is an integer below 64, 0x20 + n a string of n bytes, 0x80 + 16 * size +
// tag a small block, and 0x08 a block with its full header in big-endian. Sizes include headers:
// the 40 bytes of Str8 take 11 words with padding, so 12 are announced. Atoms and integers need
// neither objects nor words. Strings such as floats_le are set up at program start in file order,
// so they must stand above this table.
const value_case value_cases[] = {
    {"SmallInt63", bytes({0x7F}), 0, 0, [](value v) { expect_int(v, 63); }},
    {"Int8Of64", bytes({0x00, 0x40}), 0, 0, [](value v) { expect_int(v, 64); }},
    {"Int8OfMinus1", bytes({0x00, 0xFF}), 0, 0, [](value v) { expect_int(v, -1); }},
    {"Int16Of128", bytes({0x01, 0x00, 0x80}), 0, 0, [](value v) { expect_int(v, 128); }},
    {"Int16OfMinus129", bytes({0x01, 0xFF, 0x7F}), 0, 0, [](value v) { expect_int(v, -129); }},
    {"Int32Of32768", bytes({0x02, 0x00, 0x00, 0x80, 0x00}), 0, 0, [](value v) { expect_int(v, 32768); }},
    {"Int32LosesItsTopBit", bytes({0x02, 0x7F, 0xFF, 0xFF, 0xFF}), 0, 0, [](value v) { expect_int(v, -1); }},
    {"EmptyString", bytes({0x20}), 1, 2, [](value v) { expect_string(v, "", 1); }},
    {"FourByteString", bytes({0x24}) + "abcd", 1, 3, [](value v) { expect_string(v, "abcd", 2); }},
    {"Str8", bytes({0x09, 40}) + std::string(40, 'q'), 1, 12, [](value v) { expect_string(v, std::string(40, 'q'), 11); }},
    {"Str32", bytes({0x0A}) + be32(300) + std::string(300, 'z'), 1, 77,
     [](value v) { expect_string(v, std::string(300, 'z'), 76); }},
    {"AtomOfTag0", bytes({0x80}), 0, 0, [](value v) { EXPECT_EQ(v, VESK_ATOM(0)); }},
    {"EmptyFloatArrayAtom", bytes({0x08, 0x00, 0x00, 0x00, 0xFE}), 0, 0,
     [](value v) { EXPECT_EQ(v, VESK_ATOM(TAG_DOUBLE_ARRAY)); }},
    {"SmallBlock", bytes({0xA3, 0x41, 0x42}), 1, 3,
     [](value v) {
       ASSERT_TRUE(VESK_IS_BLOCK(v));
       // 0xA3 splits into 0x80, size 2 in the next three bits and tag 3 in the low four. The
       // header is compared whole, so the colour is checked too.
       EXPECT_EQ(VESK_HD_VAL(v), VESK_MAKE_HEADER(2, 3, WHITE));
       EXPECT_EQ(VESK_FIELD(v, 0), VESK_INT(1));
       EXPECT_EQ(VESK_FIELD(v, 1), VESK_INT(2));
     }},
    {"Block32OfSize8", bytes({0x08, 0x00, 0x00, 0x20, 0x00, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47}), 1, 9,
     [](value v) {
       // Eight is the first size the one-byte form cannot hold, with only three bits for it. The
       // header 0x00002000 is 8 shifted left by ten, with tag 0.
       ASSERT_EQ(VESK_WOSIZE_VAL(v), 8u);
       for (int i = 0; i < 8; i++) EXPECT_EQ(VESK_FIELD(v, i), VESK_INT(i));
     }},
    {"Block32HeaderIgnoresColourBits", bytes({0x08, 0x00, 0x00, 0x07, 0x10, 0x45}), 1, 2,
     [](value v) { EXPECT_EQ(VESK_HD_VAL(v), VESK_MAKE_HEADER(1, 0x10, WHITE)); }},
    // The information word (2) puts the environment at field 2, so the
    // block there is a value of the environment.
    {"ClosureWithABlockInItsEnvironment", bytes({0x08, 0x00, 0x00, 0x0C, 0xF7, 0x41, 0x42, 0xA0, 0x41, 0x41}), 2, 7,
     [](value v) {
       EXPECT_EQ(VESK_TAG_VAL(v), tag_t(TAG_CLOSURE));
       value env = VESK_FIELD(v, 2);
       ASSERT_TRUE(VESK_IS_BLOCK(env));
       EXPECT_EQ(VESK_FIELD(env, 1), VESK_INT(1));
     }},
    {"ForwardBlockOfOneField", bytes({0x08, 0x00, 0x00, 0x04, 0xFA, 0x45}), 1, 2,
     [](value v) {
       // In the header 0x000004FA the size is 1 and the tag 0xFA.
       EXPECT_EQ(VESK_HD_VAL(v), VESK_MAKE_HEADER(1, TAG_FORWARD, WHITE));
       EXPECT_EQ(VESK_FIELD(v, 0), VESK_INT(5));
     }},
    {"BoxedFloatLittleEndian", bytes({0x0C}) + le_double(3.25), 1, 3,
     [](value v) {
       EXPECT_EQ(VESK_TAG_VAL(v), tag_t(TAG_DOUBLE));
       EXPECT_EQ(vesk_double_val(v), 3.25);
     }},
    {"BoxedFloatBigEndian", bytes({0x0B}) + be_double(-7.5), 1, 3, [](value v) { EXPECT_EQ(vesk_double_val(v), -7.5); }},
    {"Floats8Le", bytes({0x0E, 2}) + floats_le, 1, 5, [](value v) { expect_doubles(v, {1.5, -0.25}); }},
    {"Floats8Be", bytes({0x0D, 2}) + floats_be, 1, 5, [](value v) { expect_doubles(v, {1.5, -0.25}); }},
    {"Floats32Le", bytes({0x07}) + be32(2) + floats_le, 1, 5, [](value v) { expect_doubles(v, {1.5, -0.25}); }},
    {"Floats32Be", bytes({0x0F}) + be32(2) + floats_be, 1, 5, [](value v) { expect_doubles(v, {1.5, -0.25}); }},
    {"SharedStringInAPair", bytes({0xA0, 0x23}) + "abc" + bytes({0x04, 0x01}), 2, 5,
     [](value v) {
       // A reference counts back from the objects read so far. The pair is the first object and
       // the string the second, so distance 1 means the string.
       EXPECT_EQ(VESK_FIELD(v, 0), VESK_FIELD(v, 1));
       expect_string(VESK_FIELD(v, 0), "abc", 1);
     }},
    {"Ref16AndRef32", bytes({0xB0, 0x0C}) + le_double(2.0) + bytes({0x05, 0x00, 0x01, 0x06, 0x00, 0x00, 0x00, 0x02}), 2,
     7,
     [](value v) {
       // The block and the float are the two objects, so distance 1, given in two bytes, is the
       // float. Distance 2, given in four, is the block itself.
       EXPECT_EQ(VESK_FIELD(v, 1), VESK_FIELD(v, 0));
       EXPECT_EQ(VESK_FIELD(v, 2), v);
     }},
    {"CyclicList", bytes({0xA0, 0x41, 0x04, 0x01}), 1, 3,
     [](value v) {
       EXPECT_EQ(VESK_FIELD(v, 0), VESK_INT(1));
       EXPECT_EQ(VESK_FIELD(v, 1), v) << "the reference points at the block still being read";
     }},
    {"TwoCellCycle", bytes({0xA0, 0x41, 0xA0, 0x42, 0x04, 0x02}), 2, 6,
     [](value v) {
       // Distance 2 from the second cell is the first one, whose fields are still being filled at
       // that point.
       value second = VESK_FIELD(v, 1);
       EXPECT_EQ(VESK_FIELD(second, 0), VESK_INT(2));
       EXPECT_EQ(VESK_FIELD(second, 1), v);
     }},
    {"CustomFixed", bytes({0x19}) + std::string("_tpoint", 8) + be32(7) + be32(uint32_t(-2)), 1, 4,
     [](value v) {
       // Three words: the pointer to the operations and eight bytes of data.
       EXPECT_EQ(VESK_HD_VAL(v), VESK_MAKE_HEADER(3, TAG_CUSTOM, WHITE));
       EXPECT_EQ(VESK_CUSTOM_OPS_VAL(v), &point_ops);
       point p;
       memcpy(&p, VESK_DATA_CUSTOM_VAL(v), sizeof p);
       EXPECT_EQ(p.x, 7u);
       EXPECT_EQ(p.y, -2);
     }},
    {"CustomSized", bytes({0x18}) + std::string("_tpoint", 8) + be32(8) + be32(0) + be32(8) + be32(1) + be32(2), 1, 4,
     [](value v) { EXPECT_EQ(VESK_CUSTOM_OPS_VAL(v), &point_ops); }},
    {"CustomOldForm", bytes({0x12}) + std::string("_tspoint", 9) + be32(1) + be32(2), 1, 4,
     [](value v) { EXPECT_EQ(VESK_CUSTOM_OPS_VAL(v), &sized_point_ops); }},
    {"ResultSmallerThanAnnounced", bytes({0x90, 0x41}), 1, 6,
     [](value v) { EXPECT_EQ(VESK_FIELD(v, 0), VESK_INT(1)); }},
};

// Joins the interpreter fixture with the table, so each row runs as a test of its own.
class ReadValue : public InternTest, public ::testing::WithParamInterface<value_case> {};

TEST_P(ReadValue, FromEveryEntryPoint)
{
  const value_case &c = GetParam();
  std::string m = marshalled(c.data, c.num_objects, c.size_32);
  c.check(read_block(m));
  // Three bytes in front of the message give an offset that is neither zero nor a multiple of the
  // word size.
  value s = vesk_alloc_initialized_string(m.size() + 3, ("xyz" + m).data());
  local_root_frame roots;
  // The read allocates, so the source string is registered as a root while it runs. The frame must
  // be popped before roots goes out of scope; a failed assertion inside check returns only from
  // check, so the pop is still reached.
  vesk_push_local_roots1(&roots, &s);
  c.check(vesk_input_val_from_bytes(s, 3));
  vesk_pop_local_roots(&roots);
  // One spare byte in front tests the offset of this entry point. The buffer passes to the reader
  // and is not freed here.
  char *copy = static_cast<char *>(vesk_stat_alloc(m.size() + 1));
  memcpy(copy + 1, m.data(), m.size());
  c.check(vesk_input_value_from_malloc(copy, 1));
}

// The row's name becomes part of the test name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Items, ReadValue, ::testing::ValuesIn(value_cases),
                         [](const ::testing::TestParamInfo<value_case> &info) { return std::string(info.param.name); });

TEST_F(InternTest, IntegerRootReservesNothing)
{
  // An announced size of 0 must not move the allocation pointer of the minor heap at all.
  value *young_before = Vesk_state->young_ptr;
  EXPECT_EQ(read_block(marshalled(bytes({0x45}), 0, 0)), VESK_INT(5));
  EXPECT_EQ(Vesk_state->young_ptr, young_before);
}

TEST_F(InternTest, BlocksAreLaidOutConsecutivelyInItemOrder)
{
  // (("ab", 1.0), [|2.0|]): pair, string, float, array, one after the other.
  std::string data = bytes({0xA0, 0xA0, 0x22}) + "ab" + bytes({0x0C}) + le_double(1.0) + bytes({0x0E, 1}) + le_double(2.0);
  // Five objects and 14 words: 3 for each pair, 2 for "ab", and 3 for the boxed float and for the
  // array.
  value v = read_block(marshalled(data, 5, 3 + 3 + 2 + 3 + 3));
  value inner = VESK_FIELD(v, 0);
  // A value points just past its header, so the distance between two neighbours is the full size
  // of the first, header included: 3 words or 12 bytes after a pair.
  EXPECT_EQ(uintptr_t(inner), uintptr_t(v) + 3 * 4);
  EXPECT_EQ(uintptr_t(VESK_FIELD(inner, 0)), uintptr_t(inner) + 3 * 4);
  EXPECT_EQ(uintptr_t(VESK_FIELD(inner, 1)), uintptr_t(VESK_FIELD(inner, 0)) + 2 * 4);
  // The array is last because the inner pair is read to its end before the second field of the
  // outer pair.
  EXPECT_EQ(uintptr_t(VESK_FIELD(v, 1)), uintptr_t(VESK_FIELD(inner, 1)) + 3 * 4);
  // 14 words are few enough for the result to be placed in the minor heap.
  EXPECT_TRUE(vesk::is_young(v));
}

TEST_F(InternTest, FloatArraysAtTheCodeBoundary)
{
  std::string d255, d256;
  for (int i = 0; i < 255; i++) d255 += be_double(i);
  d256 = d255 + be_double(255);
  // 255 is the largest count the one-byte form can give. One more element needs the form with a
  // four-byte count, read below.
  value a = read_block(marshalled(bytes({0x0D, 0xFF}) + d255, 1, 1 + 510));
  ASSERT_EQ(VESK_WOSIZE_VAL(a), 510u);
  EXPECT_EQ(vesk_double_flat_field(a, 254), 254.0);
  value b = read_block(marshalled(bytes({0x0F, 0x00, 0x00, 0x01, 0x00}) + d256, 1, 1 + 512));
  ASSERT_EQ(VESK_WOSIZE_VAL(b), 512u);
  EXPECT_EQ(vesk_double_flat_field(b, 255), 255.0);
  EXPECT_FALSE(vesk::is_young(b)) << "more than 256 words go to the major heap";
  EXPECT_TRUE(VESK_IS_IN_HEAP(b));
}

TEST_F(InternTest, DeepNestingGrowsTheWorkStack)
{
  // Each block's first field is the next block: every level waits for its second field.
  const int depth = 3000;
  std::string data;
  for (int i = 0; i < depth; i++) data += bytes({0xA0});
  // After the openings comes the innermost first field, then one second field per level from the
  // inside out. With a depth of 2 the data would be A0 A0 40 41 41, which is ((0, 1), 1).
  data += bytes({0x40});
  for (int i = 0; i < depth; i++) data += bytes({0x41});
  // An object count of 0 is allowed, as the message contains no references.
  value v = read_block(marshalled(data, 0, 3 * depth));
  int levels = 0;
  // Follows the first fields down until the integer 0 ends the chain, so levels counts the blocks
  // actually linked.
  for (; VESK_IS_BLOCK(v); v = VESK_FIELD(v, 0)) {
    EXPECT_EQ(VESK_FIELD(v, 1), VESK_INT(1));
    levels++;
  }
  EXPECT_EQ(levels, depth);
  expect_reader_idle();
}

TEST_F(InternTest, ObjectsGetFreshIdentifiersUnlessNegative)
{
  // Objects of three fields; field 1 is 5, then -3.
  std::string obj5 = bytes({0x08, 0x00, 0x00, 0x0C, 0xF8, 0x40, 0x45, 0x47});
  std::string obj_neg = bytes({0x08, 0x00, 0x00, 0x0C, 0xF8, 0x40, 0x00, 0xFD, 0x47});
  // A tagged integer, so it can be compared with a field directly but must be untagged before
  // arithmetic.
  value before = vesk_oo_last_id;
  value a = read_block(marshalled(obj5, 1, 4));
  // The 5 in the message is replaced by the next free identifier, and the counter moves on by one.
  EXPECT_EQ(VESK_FIELD(a, 1), before);
  EXPECT_EQ(VESK_FIELD(a, 2), VESK_INT(7));
  EXPECT_EQ(vesk_oo_last_id, VESK_INT(VESK_INTVAL(before) + 1));
  value b = read_block(marshalled(obj_neg, 1, 4));
  // A negative identifier is kept as it is and uses up no number. It is written as 0x00 0xFD
  // because the one-byte integers cover only 0 to 63.
  EXPECT_EQ(VESK_FIELD(b, 1), VESK_INT(-3));
  EXPECT_EQ(vesk_oo_last_id, VESK_INT(VESK_INTVAL(before) + 1));
  // With two fields there is nothing after the identifier.
  value c = read_block(marshalled(bytes({0x08, 0x00, 0x00, 0x08, 0xF8, 0x40, 0x40}), 1, 3));
  // Only the first object has taken an identifier so far, so this one receives the number after
  // it.
  EXPECT_EQ(VESK_FIELD(c, 1), VESK_INT(VESK_INTVAL(before) + 1));
}

// A closure of four fields whose field 2 is the infix header of offset 3 words.
const std::string closure_item =
    bytes({0x08, 0x00, 0x00, 0x10, 0xF7, 0x41, 0x41, 0x02}) + be32(VESK_MAKE_HEADER(3, TAG_INFIX, WHITE) >> 1) + bytes({0x42});

TEST_F(InternTest, InfixPointersLandOnTheirInfixHeader)
{
  // Code 0x11 gives a byte offset and then the closure. Offset 12 leads to field 3, whose
  // preceding word, field 2, is the infix header.
  value direct = read_block(marshalled(bytes({0x11}) + be32(12) + closure_item, 1, 5));
  // The header travels as the integer header >> 1. Tagging doubles it and adds one, which gives
  // back the header exactly because its lowest bit is set.
  EXPECT_EQ(VESK_HD_VAL(direct), VESK_MAKE_HEADER(3, TAG_INFIX, WHITE));
  EXPECT_EQ(VESK_TAG_VAL(direct - 12), tag_t(TAG_CLOSURE));
  // The second field applies the offset to a reference. Distance 1 finds the closure, as the pair
  // and the closure are the two objects of the message.
  value pair = read_block(marshalled(bytes({0xA0}) + closure_item + bytes({0x11}) + be32(12) + bytes({0x04, 0x01}), 2, 8));
  EXPECT_EQ(VESK_FIELD(pair, 1), VESK_FIELD(pair, 0) + 12);
}

TEST_F(InternTest, EveryDeserializeFunction)
{
  // The signed and unsigned readers get the same bytes, so only sign extension tells them apart:
  // 0xFE reads as 254 or as -2, and the 8-byte 0xFFFFFFFFFFFFFFF0 as -16.
  std::string payload = bytes({0xFE, 0xFE, 0xFF, 0xFE, 0xFF, 0xFE}) + be32(0xFFFFFFFE) + be32(0xFFFFFFFE) +
                        be32(0x01020304) + be32(0x05060708) + be32(0xFFFFFFFF) + be32(0xFFFFFFF0);
  float f = 2.5f;
  uint32_t fbits;
  memcpy(&fbits, &f, 4);
  // Integers and the 4-byte float are big-endian, while the 8-byte doubles here are given in
  // little-endian order.
  payload += be32(fbits) + le_double(-1.25) + "xyz" + bytes({0x12, 0x34, 0xAB, 0xCD}) + be32(0xDEADBEEF) + be32(7) +
             be32(0x01020304) + be32(0x05060708) + le_double(0.5) + le_double(8.0);
  // The structure rounded up to whole words, plus the header and the pointer to the operations.
  uint32_t words = (sizeof(every_width) + 3) / 4 + 2;
  // The sized form records the data size twice, for 32-bit and for 64-bit platforms, the latter as
  // eight bytes with the high half first.
  value v = read_block(marshalled(bytes({0x18}) + std::string("_tevery", 8) + be32(sizeof(every_width)) + be32(0) +
                                      be32(sizeof(every_width)) + payload,
                                  1, words));
  every_width w;
  // Copied out instead of read in place, since the data of a custom block is only known to be
  // word-aligned.
  memcpy(&w, VESK_DATA_CUSTOM_VAL(v), sizeof w);
  EXPECT_EQ(w.u1, 0xFE);
  EXPECT_EQ(w.s1, -2);
  EXPECT_EQ(w.u2, 0xFFFE);
  EXPECT_EQ(w.s2, -2);
  EXPECT_EQ(w.u4, 0xFFFFFFFEu);
  EXPECT_EQ(w.s4, -2);
  EXPECT_EQ(w.u8, 0x0102030405060708ull);
  EXPECT_EQ(w.s8, -16);
  EXPECT_EQ(w.f4, 2.5f);
  EXPECT_EQ(w.f8, -1.25);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(w.b1), 3), "xyz");
  EXPECT_EQ(w.b2[0], 0x1234);
  EXPECT_EQ(w.b2[1], 0xABCD);
  EXPECT_EQ(w.b4[0], 0xDEADBEEFu);
  EXPECT_EQ(w.b4[1], 7u);
  EXPECT_EQ(w.b8[0], 0x0102030405060708ull);
  EXPECT_EQ(w.bf8[0], 0.5);
  EXPECT_EQ(w.bf8[1], 8.0);
}

TEST_F(InternTest, YoungCustomBlocksWithFinalisersJoinTheCustomTable)
{
  // The first entry creates the table.
  read_block(marshalled(bytes({0x12}) + std::string("_tspoint", 9) + be32(1) + be32(2), 1, 4));
  vesk_table *t = Vesk_state->custom_table;
  // Entries are appended at ptr, so this is where the next block's entry will be written.
  char *before = t->ptr;
  value v = read_block(marshalled(bytes({0x12}) + std::string("_tspoint", 9) + be32(1) + be32(2), 1, 4));
  ASSERT_TRUE(vesk::is_young(v));
  // Exactly one entry for the one block read.
  ASSERT_EQ(t->ptr, before + sizeof(vesk_custom_elt));
  vesk_custom_elt e;
  memcpy(&e, before, sizeof e);
  EXPECT_EQ(e.block, v);
  // Memory 0 against a maximum of 1: the block is listed for its finaliser but adds nothing to the
  // collector's pace.
  EXPECT_EQ(e.mem, 0u);
  EXPECT_EQ(e.max, 1u);
  char *after_first = t->ptr;
  read_block(marshalled(bytes({0x19}) + std::string("_tpoint", 8) + be32(1) + be32(2), 1, 4));
  EXPECT_EQ(t->ptr, after_first) << "no finaliser, no entry";
}

TEST_F(InternTest, CodePointersResolveThroughTheFragmentDigest)
{
  static uint32_t code[16];
  unsigned char digest[16];
  // The digest runs from A0 to AF, which makes its hex form easy to recognise in the messages
  // below.
  for (int i = 0; i < 16; i++) digest[i] = static_cast<unsigned char>(0xA0 + i);
  char *start = reinterpret_cast<char *>(code);
  // The fragment covers 64 bytes and its end is exclusive, so offset 64 further down is the first
  // one refused. Offset 0xFFFFFFFC would wrap to four bytes before the start, and 6 is not a
  // multiple of the word size.
  int number = vesk_register_code_fragment(start, start + sizeof code, DIGEST_SUPPLIED, digest);
  std::string digest_bytes(reinterpret_cast<char *>(digest), 16);
  // Code 0x10 carries a four-byte offset and the 16-byte digest. The result is a bare code
  // address, not a block, so it counts as no object and needs no words.
  value v = read_block(marshalled(bytes({0x10}) + be32(8) + digest_bytes, 0, 0));
  EXPECT_EQ(uintptr_t(v), uintptr_t(start + 8));
  // The reads below raise Failure, which needs the predefined exceptions held in the global data.
  GlobalData globals;
  std::string hex = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF";
  EXPECT_EQ(read_error(marshalled(bytes({0x10}) + be32(64) + digest_bytes, 0, 0)),
            "Failure: input_value: unknown code module " + hex)
      << "an offset at the end is outside the fragment";
  EXPECT_EQ(read_error(marshalled(bytes({0x10}) + be32(0xFFFFFFFC) + digest_bytes, 0, 0)),
            "Failure: input_value: unknown code module " + hex)
      << "start + offset must not wrap";
  EXPECT_EQ(read_error(marshalled(bytes({0x10}) + be32(6) + digest_bytes, 0, 0)),
            "Failure: input_value: unknown code module " + hex)
      << "code addresses are word-aligned";
  // Removed so that later tests do not find a fragment that belongs to this one.
  vesk_remove_code_fragment(vesk_find_code_fragment_by_num(number));
}

// No fragment is registered with a digest of sixteen 0x5A bytes, so the reader falls back to the
// named value. The child reports through its exit status whether it received 77.
TEST_F(InternTest, UnknownCodeModuleFallsBackToThePlaceholder)
{
  // The named value lasts for the process: register it in a child only.
  EXPECT_EXIT(
      {
        value name = vesk_copy_string("Debugger.function_placeholder");
        vesk_register_named_value(name, VESK_INT(77));
        value v = read_block(marshalled(bytes({0x10}) + be32(0) + std::string(16, '\x5A'), 0, 0));
        exit(v == VESK_INT(77) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(InternTest, ResultsLargerThanABlockGetAChunkOfTheirOwn)
{
  // Three strings of 1.5 million words each and the block holding them.
  const uint32_t len = 6000000;
  std::string str_item = bytes({0x0A}) + be32(len) + std::string(len, 's');
  // The string needs at least one byte of padding, so 6000000 bytes take 1500001 words, and
  // 1500002 with the header.
  uint32_t str_wsz = 1 + (len + 4) / 4;
  // The total is 4 + 3 * 1500002 = 4500010 words, more than the 4194303 fields a single block can
  // have, though each string fits in one.
  std::string m = marshalled(bytes({0xB0}) + str_item + str_item + str_item, 4, 4 + 3 * str_wsz);
  vesk_intnat chunks_before = Vesk_state->stat_heap_chunks;
  vesk_uintnat allocated_before = vesk_allocated_words;
  value v = read_block(m);
  // The count rises by the words of the result alone; the unused end of the chunk is not included.
  EXPECT_EQ(vesk_allocated_words, allocated_before + 4 + 3 * str_wsz);
  // Keep the count from asking later tests' allocations for a major slice.
  vesk_allocated_words = allocated_before;
  EXPECT_EQ(Vesk_state->stat_heap_chunks, chunks_before + 1);
  ASSERT_TRUE(VESK_IS_IN_HEAP(v));
  // The first header is the chunk's first word.
  char *chunk = reinterpret_cast<char *>(&VESK_HD_VAL(v));
  EXPECT_EQ(uintptr_t(chunk) % 4096, 0u);
  for (int i = 0; i < 3; i++) {
    value s = VESK_FIELD(v, i);
    ASSERT_EQ(vesk_string_length(s), len);
    EXPECT_EQ(VESK_BYTES_VAL(s)[len - 1], 's');
  }
  // Words after the result are made into a free block.
  header_t *after = reinterpret_cast<header_t *>(chunk) + 4 + 3 * str_wsz;
  // The chunk may be larger than the result because its size is rounded up. If the result filled
  // it exactly, there would be no end piece to check.
  if (reinterpret_cast<char *>(after) < chunk + vesk_chunk_head(chunk)->size) {
    EXPECT_EQ(reinterpret_cast<char *>(after + 1 + VESK_WOSIZE_HD(*after)), chunk + vesk_chunk_head(chunk)->size);
  }
}

TEST_F(InternTest, FailedReadRestoresTheReservedStringBlock)
{
  GlobalData globals;
  // The probe is the first item: its data starts two words into the reservation.
  EXPECT_EQ(read_error(marshalled(bytes({0x12}) + std::string("_tprobe", 8), 1, 10)), "Failure: probe");
  // In a custom block the data follows the header and the operations pointer. Stepping back two
  // words from the data of the first item therefore gives the first header of the reservation.
  header_t *reserved = reinterpret_cast<header_t *>(probe_dst) - 2;
  EXPECT_EQ(*reserved, VESK_MAKE_HEADER(9, TAG_STRING, WHITE)) << "one string of size_32 - 1 fields";
  expect_reader_idle();
}

// ---------------------------------------------------------------------------
// Reservations of a chunk of their own.

// The chunk a result arrived in: the one the read added to the heap.
char *newest_chunk(const std::vector<char *> &before)
{
  // Compares the present list with one taken before the read; null means that no chunk was added.
  for (char *c = vesk_heap_start; c != nullptr; c = vesk_chunk_head(c)->next)
    if (std::find(before.begin(), before.end(), c) == before.end()) return c;
  return nullptr;
}

std::vector<char *> heap_chunks()
{
  std::vector<char *> list;
  for (char *c = vesk_heap_start; c != nullptr; c = vesk_chunk_head(c)->next) list.push_back(c);
  return list;
}

// A header may announce up to 2^32 - 1 words. Offsets of 2^31 bytes or more
// from a pointer are undefined on a 32-bit platform, so a reservation stays
// at a gibibyte at most; above that nothing is reserved at all.
TEST_F(InternTest, ReservationsAboveAGibibyteAreRefusedWithOutOfMemory)
{
  GlobalData globals;
  vesk_intnat chunks_before = Vesk_state->stat_heap_chunks;
  // 0x10000001 words is one word above a gibibyte. The last two sizes no longer fit in 32 bits
  // once multiplied by four, so a check on the byte size after multiplication could be fooled.
  for (uint32_t size_32 : {0x10000001u, 0x20000100u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    // The data is the single integer 1, so the announced size alone causes the refusal.
    EXPECT_EQ(read_error(marshalled(bytes({0x41}), 0, size_32)), "Out_of_memory") << std::hex << size_32;
    EXPECT_EQ(Vesk_state->stat_heap_chunks, chunks_before) << std::hex << size_32;
  }
  expect_reader_idle();
}

// A result announced at 2 GiB or more once joined the heap as one chunk; the
// sweeper, counting the words of the chunk's one dead run by a pointer
// difference, then wrote free-block headers far past the chunk's end.
TEST_F(InternTest, NoChunkOfTwoGibibytesReachesTheSweeper)
{
  // 0x20000400 words are 2 GiB and one page. The collections run in a child process, so damage to
  // the heap would show in its exit status and not upset later tests. The first call may only
  // finish a cycle already under way; the second runs a full one, which sweeps whatever has died.
  EXPECT_EXIT(
      {
        GlobalData globals;
        std::string outcome = read_error(marshalled(bytes({0x41}), 0, 0x20000400));
        vesk_empty_minor_heap();
        vesk_finish_major_cycle();
        vesk_finish_major_cycle();
        bool small_chunks = true;
        for (char *c : heap_chunks()) small_chunks = small_chunks && vesk_chunk_head(c)->size < (uint32_t(1) << 31);
        const char *fault = vesk_verify_heap_report();
        if (fault != nullptr) fprintf(stderr, "%s\n", fault);
        exit(outcome == "Out_of_memory" && small_chunks && fault == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The words after the result hold whatever the memory held. They become
// dead blocks the sweeper reclaims, and abstract ones: as blocks with fields
// they would hand arbitrary words to whatever walks the heap's fields (the
// heap check reported them as pointers to nowhere).
TEST_F(InternTest, TheUnusedEndOfAReservedChunkIsUnscannedFiller)
{
  std::vector<char *> before = heap_chunks();
  vesk_uintnat allocated_before = vesk_allocated_words;
  // An integer root: not one word of the 2^23 + 1 reserved is used.
  EXPECT_EQ(read_block(marshalled(bytes({0x41}), 0, 0x800001)), VESK_INT(1));
  // Put back so that the large reservation does not push later allocations into major collection
  // work.
  vesk_allocated_words = allocated_before;
  char *chunk = newest_chunk(before);
  ASSERT_NE(chunk, nullptr);
  char *end = chunk + vesk_chunk_head(chunk)->size;
  int pieces = 0;
  for (char *hp = chunk; hp < end; pieces++) {
    header_t hd = *reinterpret_cast<header_t *>(hp);
    EXPECT_EQ(VESK_TAG_HD(hd), TAG_ABSTRACT) << "piece " << pieces;
    EXPECT_EQ(VESK_COLOR_HD(hd), WHITE) << "piece " << pieces;
    hp += (VESK_WOSIZE_HD(hd) + 1) * sizeof(value);
    // Stops before the next round would read a header beyond the chunk.
    ASSERT_LE(hp, end);
  }
  // Rounded up to whole pages, the chunk has 8389632 words. Two blocks of 4194303 fields take
  // 4194304 words each with their headers, and the remaining 1024 form the third piece.
  EXPECT_EQ(pieces, 3) << "2^23 words and a page: two blocks of the largest size and the page";
  const char *fault = vesk_verify_heap_report();
  EXPECT_EQ(fault, nullptr) << fault;
}

// Many refused and accepted messages in a row, some with chunks of their
// own, with collections and compactions in between: the heap checks after
// every step, so a reservation that leaves anything behind shows at once.
TEST_F(InternTest, ManyMessagesBetweenCollectionsAndCompactions)
{
  GlobalData globals;
  std::vector<std::string> seeds;
  for (const value_case &c : value_cases) seeds.push_back(marshalled(c.data, c.num_objects, c.size_32));
  uint32_t state = 12345;
  // The start value is fixed, so a failure at message i can be repeated. Eight low bits are
  // dropped because they vary least.
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  // Sizes for the chunk path, above the reservation bound, and small.
  const uint32_t sizes[] = {0x400001, 0x500000, 0x10000001, 0x20000400, 0xFFFFFFFF, 3, 40, 300};
  // 0x400001 is one word more than the largest block with its header, the smallest size that needs
  // a chunk of its own.
  int accepted = 0, in_own_chunk = 0;
  for (int i = 0; i < 400; i++) {
    std::string m = seeds[next() % seeds.size()];
    // Four kinds of damage: the data is cut short, one bit of it flipped, size_32 replaced, or the
    // object count set to 0 to 3. The first 20 bytes are kept by the cut and skipped by the flip,
    // so in those two cases the header itself stays intact. Each seed has at least one byte of
    // data, so the divisors are not zero.
    switch (next() % 4) {
      case 0: m = m.substr(0, 20 + next() % (m.size() - 19)); break;
      case 1: m[20 + next() % (m.size() - 20)] ^= char(1 << (next() % 8)); break;
      case 2: m.replace(12, 4, be32(sizes[next() % (sizeof sizes / sizeof sizes[0])])); break;
      default: m.replace(8, 4, be32(next() % 4)); break;
    }
    vesk_intnat chunks_before = Vesk_state->stat_heap_chunks;
    accepted += lorv_fuzz::read_marshalled(reinterpret_cast<const uint8_t *>(m.data()), m.size());
    // Growth of the heap during the read is taken as a sign that the message got its own chunk.
    if (Vesk_state->stat_heap_chunks > chunks_before) in_own_chunk++;
    if (i % 7 == 0) {
      vesk_empty_minor_heap();
      vesk_finish_major_cycle();
    }
    // At i = 49, 99 and so on the dead results are collected in full before compaction, which can
    // then give their chunks back.
    if (i % 50 == 49) {
      vesk_empty_minor_heap();
      vesk_finish_major_cycle();
      vesk_finish_major_cycle();
      vesk_compact_heap(-1);
    }
    const char *fault = vesk_verify_heap_report();
    ASSERT_EQ(fault, nullptr) << "after message " << i << ": " << fault;
  }
  // Lower bounds on both counts make sure that the mixture really reaches successful reads and the
  // chunk path, and does not pass by refusing nearly everything.
  EXPECT_GT(accepted, 40);
  EXPECT_GT(in_own_chunk, 3);
  expect_reader_idle();
}

TEST_F(InternTest, MarshalDataSizeReadsTheHeader)
{
  GlobalData globals;
  std::string m = marshalled(std::string(1000, '\x40'), 0, 0);
  // The result is the length of the data alone, without the 20 bytes of the header.
  EXPECT_EQ(vesk_marshal_data_size(vesk_alloc_initialized_string(m.size(), m.data()), VESK_INT(0)), VESK_INT(1000));
  // Static, so the lambdas below can use it without capturing.
  static std::string header;
  header = "bad header at all";
  EXPECT_EQ(action_error([] {
              return vesk_marshal_data_size(vesk_alloc_initialized_string(header.size(), header.data()), VESK_INT(0));
            }),
            "Failure: Marshal.data_size: bad object");
  // The magic ending in 0xBF marks the large format, whose header has 32 bytes: these 4 and 28
  // more.
  header = bytes({0x84, 0x95, 0xA6, 0xBF}) + std::string(28, '\0');
  EXPECT_EQ(action_error([] {
              return vesk_marshal_data_size(vesk_alloc_initialized_string(header.size(), header.data()), VESK_INT(0));
            }),
            "Failure: Marshal.data_size: object too large to be read back on a 32-bit platform");
  // The length comes back as an integer: one beyond the largest fails
  // instead of wrapping to a negative size.
  header = bytes({0x84, 0x95, 0xA6, 0xBE, 0x3F, 0xFF, 0xFF, 0xFF}) + std::string(12, '\0');
  // 0x3FFFFFFF is the largest tagged integer on a 32-bit platform. The string holds only a header,
  // which is enough, as the length is not compared with the bytes present.
  EXPECT_EQ(vesk_marshal_data_size(vesk_alloc_initialized_string(header.size(), header.data()), VESK_INT(0)),
            VESK_INT(0x3FFFFFFF));
  // 0x40FFFFF0 lies just above that largest integer and 0xFFFFFFF0 near the top of 32 bits, so
  // both ends of the refused range are tried.
  for (uint8_t top : {0x40, 0xFF}) {
    SCOPED_TRACE(int(top));
    header = bytes({0x84, 0x95, 0xA6, 0xBE, top, 0xFF, 0xFF, 0xF0}) + std::string(12, '\0');
    EXPECT_EQ(action_error([] {
                return vesk_marshal_data_size(vesk_alloc_initialized_string(header.size(), header.data()), VESK_INT(0));
              }),
              "Failure: Marshal.data_size: object too large to be read back on a 32-bit platform");
  }
}

// ---------------------------------------------------------------------------
// Failures.

struct error_case {
  const char *name;
  std::string input;  // whole, header included
  // The exact text from describe_exception, with the exception's name in front.
  const char *message;
  entry kind;
  vesk_intnat ofs;
};

// The shortest valid message, 21 bytes holding the integer 1. Rows below cut or patch it to break
// one thing at a time.
const std::string good = marshalled(bytes({0x41}), 0, 0);
// A complete 32-byte header of the large format, so the refusal is due to the format and not to
// missing bytes.
const std::string big_header = bytes({0x84, 0x95, 0xA6, 0xBF}) + std::string(28, '\0');
std::string ill(const std::string &data, uint32_t num_objects, uint32_t size_32) { return marshalled(data, num_objects, size_32); }
const char *const kIll = "Failure: input_value: ill-formed message";
// Eight characters, since the identifier must include its terminating zero.
const std::string point_id = std::string("_tpoint", 8);

// Several rows use numbers that wrap in 32 bits. A data length of 0xFFFFFFF0 plus the 20-byte
// header comes to 4, and 0xFFFFFFEC plus 20 to 0, so a simple sum would seem to fit the input. A
// float array of 0x80000000 elements would need 0 words after doubling, and an object table of
// 0x40000000 words 0 bytes. The remaining rows each break one rule of the format, with the rest of
// the message kept valid where possible.
const error_case error_cases[] = {
    {"BadMagic", "\x12\x34\x56\x78" + good.substr(4), "Failure: input_value_from_block: bad object", entry::block, 0},
    {"BigMagic", big_header, "Failure: input_value_from_block: object too large to be read back on a 32-bit platform",
     entry::block, 0},
    {"BlockShorterThanHeader", good.substr(0, 19), "Failure: input_val_from_block: bad length", entry::block, 0},
    {"BlockShorterThanData", marshalled(bytes({0x41, 0x41}), 0, 0).substr(0, 21), "Failure: input_val_from_block: bad length",
     entry::block, 0},
    {"BlockDataLengthWraps", good.substr(0, 4) + be32(0xFFFFFFF0) + good.substr(8),
     "Failure: input_val_from_block: bad length", entry::block, 0},
    {"StringBadMagic", "xyz" + std::string("\x12\x34\x56\x78") + good.substr(4), "Failure: input_val_from_string: bad object",
     entry::bytes, 3},
    {"StringBigMagic", big_header, "Failure: input_val_from_string: object too large to be read back on a 32-bit platform",
     entry::bytes, 0},
    {"StringOneByteShort", marshalled(bytes({0x41, 0x41}), 0, 0).substr(0, 21), "Failure: input_val_from_string: bad length",
     entry::bytes, 0},
    {"StringOffsetBeyondEnd", good, "Failure: input_val_from_string: bad length", entry::bytes, 30},
    {"StringNegativeOffset", good, "Failure: input_val_from_string: bad length", entry::bytes, -4},
    {"StringHeaderCutByOffset", good, "Failure: input_val_from_string: bad length", entry::bytes, 2},
    {"StringDataLengthWraps", good.substr(0, 4) + be32(0xFFFFFFEC) + good.substr(8),
     "Failure: input_val_from_string: bad length", entry::bytes, 0},
    {"MallocBadMagic", "\x12\x34\x56\x78" + good.substr(4), "Failure: input_value_from_malloc: bad object", entry::malloc_block,
     0},
    {"Int64", ill(bytes({0x03, 0, 0, 0, 0, 0, 0, 0, 1}), 0, 0), "Failure: input_value: integer too large", entry::block, 0},
    {"Code13", ill(bytes({0x13}), 0, 0), kIll, entry::block, 0},
    {"Code14", ill(bytes({0x14}), 0, 0), kIll, entry::block, 0},
    {"Code15", ill(bytes({0x15}), 0, 0), kIll, entry::block, 0},
    {"Code16", ill(bytes({0x16}), 0, 0), kIll, entry::block, 0},
    {"Code17", ill(bytes({0x17}), 0, 0), kIll, entry::block, 0},
    {"Code1A", ill(bytes({0x1A}), 0, 0), kIll, entry::block, 0},
    {"Code1B", ill(bytes({0x1B}), 0, 0), kIll, entry::block, 0},
    {"Code1C", ill(bytes({0x1C}), 0, 0), kIll, entry::block, 0},
    {"Code1D", ill(bytes({0x1D}), 0, 0), kIll, entry::block, 0},
    {"Code1E", ill(bytes({0x1E}), 0, 0), kIll, entry::block, 0},
    {"Code1F", ill(bytes({0x1F}), 0, 0), kIll, entry::block, 0},
    {"UnknownCustom", ill(bytes({0x19}) + std::string("_tnothing", 10), 1, 4),
     "Failure: input_value: unknown custom block identifier", entry::block, 0},
    {"FixedFormWithoutFixedSize", ill(bytes({0x19}) + std::string("_tspoint", 9) + be32(1) + be32(2), 1, 4),
     "Failure: input_value: expected a fixed-size custom block", entry::block, 0},
    {"SizedFormWrongLength", ill(bytes({0x18}) + point_id + be32(4) + be32(0) + be32(4) + be32(1) + be32(2), 1, 4),
     "Failure: input_value: incorrect length of serialized custom block", entry::block, 0},
    {"CustomWithoutDeserialize", ill(bytes({0x12}) + std::string("_tnone", 7), 1, 4), kIll, entry::block, 0},
    {"CustomIdentifierUnterminated", ill(bytes({0x12}) + "_tpoint", 1, 4), kIll, entry::block, 0},
    {"CustomRaisesItsOwnMessage", ill(bytes({0x12}) + std::string("_trefuse", 9), 1, 4),
     "Failure: input_value: native integer value too large", entry::block, 0},
    {"CustomPayloadPastTheInput", ill(bytes({0x19}) + point_id + be32(1), 1, 4), kIll, entry::block, 0},
    {"CustomLargerThanTheReservation", ill(bytes({0x19}) + point_id + be32(1) + be32(2), 1, 3), kIll, entry::block, 0},
    {"OldFormBuildsMoreThanTheRoomLeft", ill(bytes({0x12}) + std::string("_tover", 7) + be32(1), 1, 4), kIll, entry::block, 0},
    {"RefWithoutObjectTable", ill(bytes({0xA0, 0x41, 0x04, 0x01}), 0, 3), kIll, entry::block, 0},
    {"RefDistanceZero", ill(bytes({0xA0, 0x41, 0x04, 0x00}), 1, 3), kIll, entry::block, 0},
    {"RefBeyondObjectsSoFar", ill(bytes({0xA0, 0x41, 0x04, 0x02}), 1, 3), kIll, entry::block, 0},
    {"MoreObjectsThanAnnounced", ill(bytes({0xA0, 0x20, 0x20}), 2, 7), kIll, entry::block, 0},
    {"ObjectTableLargerThanTheResult", ill(bytes({0x20}), 0x40000000, 2), kIll, entry::block, 0},
    {"BlockPastTheReservation", ill(bytes({0xA0, 0x41, 0x42}), 1, 2), kIll, entry::block, 0},
    {"BlockWithoutReservation", ill(bytes({0xA0, 0x41, 0x42}), 0, 0), kIll, entry::block, 0},
    {"StringPastTheInput", ill(bytes({0x0A}) + be32(0xFFFFFFFF) + "ab", 1, 3), kIll, entry::block, 0},
    {"FloatArrayTooLargeForABlock", ill(bytes({0x07}) + be32(0x80000000), 1, 3), kIll, entry::block, 0},
    {"TruncatedItem", ill(bytes({0x01, 0x05}), 0, 0), kIll, entry::block, 0},
    {"TruncatedFields", ill(bytes({0xA0, 0x41}), 1, 3), kIll, entry::block, 0},
    {"Block32Tag249", ill(bytes({0x08, 0x00, 0x00, 0x04, 0xF9, 0x41}), 1, 2), kIll, entry::block, 0},
    {"Block32Tag251", ill(bytes({0x08, 0x00, 0x00, 0x04, 0xFB, 0x41}), 1, 2), kIll, entry::block, 0},
    {"Block32Tag252", ill(bytes({0x08, 0x00, 0x00, 0x04, 0xFC, 0x41}), 1, 2), kIll, entry::block, 0},
    {"Block32Tag253", ill(bytes({0x08, 0x00, 0x00, 0x04, 0xFD, 0x41}), 1, 2), kIll, entry::block, 0},
    {"Block32Tag254", ill(bytes({0x08, 0x00, 0x00, 0x04, 0xFE, 0x41}), 1, 2), kIll, entry::block, 0},
    {"Block32Tag255", ill(bytes({0x08, 0x00, 0x00, 0x04, 0xFF, 0x41}), 1, 2), kIll, entry::block, 0},
    {"ObjectOfOneField", ill(bytes({0x08, 0x00, 0x00, 0x04, 0xF8, 0x41}), 1, 2), kIll, entry::block, 0},
    {"ClosureOfOneField", ill(bytes({0x08, 0x00, 0x00, 0x04, 0xF7, 0x41}), 1, 2), kIll, entry::block, 0},
    {"ClosureInformationWordIsABlock", ill(bytes({0x08, 0x00, 0x00, 0x08, 0xF7, 0x41, 0xA0, 0x41, 0x41}), 2, 6), kIll,
     entry::block, 0},
    // The information word (3) puts the environment at field 3: the block in
    // field 2 would sit in the code part, which the collector does not scan.
    {"ClosureValueInItsCodePart", ill(bytes({0x08, 0x00, 0x00, 0x0C, 0xF7, 0x41, 0x43, 0xA0, 0x41, 0x41}), 2, 7), kIll,
     entry::block, 0},
    {"ForwardOfTwoFields", ill(bytes({0x08, 0x00, 0x00, 0x08, 0xFA, 0x41, 0x41}), 1, 3), kIll, entry::block, 0},
    {"InfixIntoANonClosure", ill(bytes({0x11}) + be32(4) + bytes({0xA0, 0x41, 0x41}), 1, 3), kIll, entry::block, 0},
    {"InfixOffsetNotOnAnInfixHeader", ill(bytes({0x11}) + be32(8) + closure_item, 1, 5), kIll, entry::block, 0},
    {"InfixOffsetOutsideTheClosure", ill(bytes({0x11}) + be32(16) + closure_item, 1, 5), kIll, entry::block, 0},
    {"InfixOntoAnInteger", ill(bytes({0x11}) + be32(12) + bytes({0x41}), 0, 0), kIll, entry::block, 0},
};

class ReadError : public InternTest, public ::testing::WithParamInterface<error_case> {};

TEST_P(ReadError, FailsWithItsMessageAndLeavesTheReaderIdle)
{
  // Must be in place before the read, because raising Failure looks up the exception there.
  GlobalData globals;
  const error_case &c = GetParam();
  EXPECT_EQ(read_error(c.input, c.kind, c.ofs), c.message);
  expect_reader_idle();
}

INSTANTIATE_TEST_SUITE_P(Messages, ReadError, ::testing::ValuesIn(error_cases),
                         [](const ::testing::TestParamInfo<error_case> &info) { return std::string(info.param.name); });

TEST_F(InternTest, OversizedCustomIsRefusedBeforeItsPayloadIsWritten)
{
  GlobalData globals;
  // The flag is shared by the process, and a row of the error table also runs this type, so it is
  // cleared first.
  oversize_called = false;
  // The item records 8 bytes of data where only one word is left.
  EXPECT_EQ(read_error(marshalled(bytes({0x18}) + std::string("_tover", 7) + be32(8) + be32(0) + be32(8) + be32(1), 1, 3)),
            kIll);
  // Three words leave one for data after the header and the operations pointer, while the item
  // asks for two. The recorded size alone must be enough to refuse it, before the type's function
  // can write anything.
  EXPECT_FALSE(oversize_called);
}

TEST_F(InternTest, StringThatEndsExactlyAtTheDataIsAccepted)
{
  // Offset, header and data add up to exactly the length of the string, the counterpart of the row
  // that is one byte short.
  std::string m = "ab" + marshalled(bytes({0x45}), 0, 0);
  value s = vesk_alloc_initialized_string(m.size(), m.data());
  EXPECT_EQ(vesk_input_val_from_bytes(s, 2), VESK_INT(5));
}

// ---------------------------------------------------------------------------
// Reading from channels.

class InternChannelTest : public InternTest {
 protected:
  // A channel over a file holding contents.
  struct channel *open_with(const std::string &contents)
  {
    // A second call in the same test rewrites the same file, so the previous channel should be
    // closed first. The descriptor belongs to the channel from here on.
    std::string path = dir_.write("in", contents);
    int fd = open(path.c_str(), O_RDONLY);
    return vesk_open_descriptor_in(fd);
  }
  lorv_test::TempDir dir_;
};

// Global because the lambdas run through action_error cannot capture a local channel.
struct channel *current_channel = nullptr;

TEST_F(InternChannelTest, ValuesFollowOneAnotherThenEndOfFile)
{
  GlobalData globals;
  current_channel = open_with(marshalled(bytes({0x23}) + "abc", 1, 2) + marshalled(bytes({0x00, 0x80}), 0, 0));
  value s = vesk_input_val(current_channel);
  EXPECT_EQ(string_of(s), "abc");
  // The second message is found only if the first read consumed its own bytes and no more.
  EXPECT_EQ(vesk_input_val(current_channel), VESK_INT(-128));
  // With no byte left at all the reader raises End_of_file; a message that stops after its first
  // byte is a different failure, tested below.
  EXPECT_EQ(action_error([] { return vesk_input_val(current_channel); }), "End_of_file");
  vesk_close_channel(current_channel);
}

TEST_F(InternChannelTest, ShortInputIsATruncatedObject)
{
  GlobalData globals;
  const std::string whole = marshalled(bytes({0x23}) + "abc", 1, 2);
  // One byte, one byte less than a header, a header without data, and everything except the last
  // byte.
  for (size_t cut : {size_t(1), size_t(19), size_t(20), whole.size() - 1}) {
    current_channel = open_with(whole.substr(0, cut));
    EXPECT_EQ(action_error([] { return vesk_input_val(current_channel); }), "Failure: input_value: truncated object")
        << cut << " bytes";
    vesk_close_channel(current_channel);
  }
  // 25 bytes would hold a small header but not the 32 of the large format, so the input counts as
  // truncated before its size is judged.
  current_channel = open_with(big_header.substr(0, 25));
  EXPECT_EQ(action_error([] { return vesk_input_val(current_channel); }), "Failure: input_value: truncated object");
  vesk_close_channel(current_channel);
  current_channel = open_with(big_header);
  EXPECT_EQ(action_error([] { return vesk_input_val(current_channel); }),
            "Failure: input_value: object too large to be read back on a 32-bit platform");
  vesk_close_channel(current_channel);
  expect_reader_idle();
}

TEST_F(InternChannelTest, TextChannelsAreRefused)
{
  GlobalData globals;
  current_channel = open_with(good);
  // The contents are a valid message, so only the mode of the channel can cause the refusal.
  current_channel->mode_bits |= CHANNEL_TEXT;
  EXPECT_EQ(action_error([] { return vesk_input_val(current_channel); }), "Failure: input_value: not a binary channel");
  vesk_close_channel(current_channel);
}

// Runs in a child process that must exit with status 2. The expected text is a regular expression,
// hence the escaped parentheses.
TEST_F(InternTest, UncaughtFailureNamesTheMessage)
{
  // Without global data the raise ends the process with the message.
  EXPECT_EXIT(read_block(marshalled(bytes({0x13}), 0, 0)), ::testing::ExitedWithCode(2),
              "Fatal error: exception Failure\\(\"input_value: ill-formed message\"\\)");
}

}  // namespace
