// Writing marshalled values: the exact bytes of every code at its
// boundaries, random graphs written and read back with their sharing, every
// delivery giving the same bytes, the writer's failures, the reachable-words
// count, and a write started by a signal handler while another is being
// delivered. Values to write are built in an arena outside the collector's
// heap whose pages are registered as static data: they are in the value
// area, never move and need no roots.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "guarded_call.h"
#include "input_value_target.h"
#include "interp/signals.h"
#include "interp_harness.h"
#include "lorvasm.h"
#include "startup/code.h"
#include "test_support.h"
#include "vesk/address_class.h"
#include "vesk/alloc.h"
#include "vesk/custom.h"
#include "vesk/fail.h"
#include "vesk/intext.h"
#include "vesk/io.h"
#include "vesk/roots.h"
#include "vesk/misc.h"

extern "C" {
// Gives the marshalled value as a string value in the collector's heap, so callers that keep it
// across other runtime calls have to register it as a root.
value vesk_output_value_to_bytes(value v, value flags);
// Offset, length and result are tagged integers, not C ones. The result is the number of bytes
// written from ofs on.
value vesk_output_value_to_buffer(value buf, value ofs, value len, value v, value flags);
value vesk_obj_reachable_words(value v);
// Reads the header found at ofs and gives the size of the data after it, which the tests expect to
// be the total less the 20 bytes of the header.
value vesk_marshal_data_size(value buf, value ofs);
value vesk_install_signal_handler(value signal_number, value action);
}

using lorv_test::GlobalData;
using lorv_test::Program;

namespace {

// Blocks in mmapped pages registered as static data, made by bumping a pointer.
class Arena {
 public:
  // Rounds up to whole pages of 4096 bytes, since pages are what gets mapped and registered: 5000
  // becomes 8192.
  explicit Arena(size_t bytes) : size_((bytes + 4095) & ~size_t(4095))
  {
    void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    start_ = static_cast<char *>(p);
    next_ = start_;
    // Without this entry the writer would refuse every pointer into the arena as outside the heap.
    // A nonzero result means the page table could not take the range.
    if (vesk_page_table_add(PAGE_IN_STATIC_DATA, start_, start_ + size_) != 0) std::abort();
  }
  // The pages leave the page table before they are unmapped. In the other order the table would
  // for a while still vouch for addresses the system may hand out again.
  ~Arena()
  {
    vesk_page_table_remove(PAGE_IN_STATIC_DATA, start_, start_ + size_);
    munmap(start_, size_);
  }
  // A copy would unregister and unmap the same pages a second time.
  Arena(const Arena &) = delete;
  Arena &operator=(const Arena &) = delete;

  // Takes a header word and wosize fields from the free end of the arena and aborts when they do
  // not fit. Two fields take (2 + 1) * 4 = 12 bytes.
  value raw(mlsize_t wosize, tag_t tag)
  {
    size_t bytes = (wosize + 1) * sizeof(value);
    if (size_t(next_ - start_) + bytes > size_) std::abort();
    header_t *hp = reinterpret_cast<header_t *>(next_);
    next_ += bytes;
    *hp = VESK_MAKE_HEADER(wosize, tag, BLACK);
    // A value points at field 0, one word past its header.
    value v = value(uintptr_t(hp + 1));
    // Every field starts as the unit value, so the block is well formed even if the caller fills
    // only some of them or ties a cycle later.
    for (mlsize_t i = 0; i < wosize; i++) VESK_FIELD(v, i) = VESK_UNIT;
    return v;
  }
  // The tag comes first and the fields follow in order. An empty list gives a block of size 0,
  // which is not the same object as the runtime's atom of that tag.
  value block(tag_t tag, const std::vector<value> &fields)
  {
    value v = raw(fields.size(), tag);
    for (size_t i = 0; i < fields.size(); i++) VESK_FIELD(v, i) = fields[i];
    return v;
  }
  value str(const std::string &s)
  {
    // Leaves room for at least one byte after the text, so "abc" takes one word and "abcd" takes
    // two.
    mlsize_t wosize = (s.size() + 4) / 4;
    value v = raw(wosize, TAG_STRING);
    char *bytes = VESK_STRING_VAL(v);
    memset(bytes, 0, wosize * 4);
    memcpy(bytes, s.data(), s.size());
    // The last byte says how many padding bytes come before it, from which the length is
    // recovered. For "abcd" in two words it is 7 - 4 = 3, and the length is 7 - 3 = 4.
    bytes[wosize * 4 - 1] = char(wosize * 4 - 1 - s.size());
    return v;
  }
  value dbl(double d)
  {
    value v = raw(2, TAG_DOUBLE);
    // Copied bytewise because fields are 4-byte words and the arena does not line doubles up on 8
    // bytes.
    memcpy(&VESK_FIELD(v, 0), &d, sizeof d);
    return v;
  }
  value floats(const std::vector<double> &ds)
  {
    // The size is in 4-byte words, two for each double, so 255 doubles give a block of 510 fields.
    value v = raw(2 * ds.size(), TAG_DOUBLE_ARRAY);
    for (size_t i = 0; i < ds.size(); i++) memcpy(&VESK_FIELD(v, 2 * i), &ds[i], sizeof(double));
    return v;
  }
  // Field 0 holds the address of the operations and the data starts at field 1, rounded up to
  // whole words. Eight bytes of data give three fields.
  value custom(struct custom_operations *ops, const void *data, size_t bsz)
  {
    value v = raw(1 + (bsz + 3) / 4, TAG_CUSTOM);
    VESK_FIELD(v, 0) = value(uintptr_t(ops));
    memcpy(&VESK_FIELD(v, 1), data, bsz);
    return v;
  }
  // A list of small integers: the writer's flags.
  value flags(std::initializer_list<int> indices)
  {
    value list = VESK_INT(0);
    // Consed from the last index to the first, so the list reads in the order given. In these
    // tests index 0 turns sharing off and index 1 allows closures.
    for (auto it = std::rbegin(indices); it != std::rend(indices); ++it) list = block(0, {VESK_INT(*it), list});
    return list;
  }

 private:
  size_t size_;
  char *start_ = nullptr;
  // The first unused byte. It only moves up: blocks are not given back one by one but all together
  // when the arena goes.
  char *next_ = nullptr;
};

// Takes ints so that byte values above 127 can be written without a cast at each use; the
// conversion to char keeps the low eight bits.
std::string bytes(std::initializer_list<int> list)
{
  std::string s;
  for (int b : list) s.push_back(char(b));
  return s;
}

std::string be32(uint32_t v) { return bytes({int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)}); }

// Copies the double as the machine holds it, which is the expected little-endian form only when
// the tests run on a little-endian machine.
std::string le_double(double d)
{
  std::string s(8, '\0');
  memcpy(s.data(), &d, 8);
  return s;
}

// Twenty bytes: four fixed ones, then the length of the data, the number of objects, and the words
// the value takes with 4-byte and with 8-byte words, all big-endian.
std::string header(uint32_t data_len, uint32_t num_objects, uint32_t size_32, uint32_t size_64)
{
  return bytes({0x84, 0x95, 0xA6, 0xBE}) + be32(data_len) + be32(num_objects) + be32(size_32) + be32(size_64);
}

// The whole output through the owned-block entry point, which neither
// allocates in the heap nor raises for these values.
std::string written(value v, value flags = VESK_INT(0))
{
  // The writer allocates the block and hands it over with its length. The length is needed for the
  // copy because the bytes may contain zeros.
  char *buf = nullptr;
  vesk_intnat len = 0;
  vesk_output_value_to_malloc(v, flags, &buf, &len);
  std::string s(buf, size_t(len));
  vesk_stat_free(buf);
  return s;
}

// ---------------------------------------------------------------------------
// Test custom types.

// Writes every serialize function once; read back by its deserialize twin.
struct every_width {
  // The fields have fixed widths, one for each kind of serialize call. The expected bytes use
  // sizeof for the reported size, so padding the compiler adds is counted without being spelled
  // out.
  int32_t i1, i2, i4;
  int64_t i8;
  float f4;
  double f8;
  unsigned char b1[3];
  uint16_t b2[2];
  uint32_t b4[2];
  uint64_t b8[1];
  double bf8[2];
};
void serialize_every_width(value v, vesk_uintnat *bsize_32, vesk_uintnat *bsize_64)
{
  every_width w;
  // The data in a custom block is aligned only to 4 bytes, so it is copied to a proper struct
  // before its 8-byte members are read.
  memcpy(&w, VESK_DATA_CUSTOM_VAL(v), sizeof w);
  // The stream carries no marks between the items. The order and widths here must match
  // deserialize_every_width call for call, or every later item would be misread.
  vesk_serialize_int_1(w.i1);
  vesk_serialize_int_2(w.i2);
  vesk_serialize_int_4(w.i4);
  vesk_serialize_int_8(w.i8);
  vesk_serialize_float_4(w.f4);
  vesk_serialize_float_8(w.f8);
  vesk_serialize_block_1(w.b1, 3);
  vesk_serialize_block_2(w.b2, 2);
  vesk_serialize_block_4(w.b4, 2);
  vesk_serialize_block_8(w.b8, 1);
  vesk_serialize_block_float_8(w.bf8, 2);
  *bsize_32 = *bsize_64 = sizeof w;
}
vesk_uintnat deserialize_every_width(void *dst)
{
  every_width w;
  // Gives the padding between the members a fixed value, since the whole struct is copied out
  // below, padding included.
  memset(&w, 0, sizeof w);
  w.i1 = vesk_deserialize_sint_1();
  w.i2 = vesk_deserialize_sint_2();
  w.i4 = vesk_deserialize_sint_4();
  w.i8 = vesk_deserialize_sint_8();
  w.f4 = vesk_deserialize_float_4();
  w.f8 = vesk_deserialize_float_8();
  vesk_deserialize_block_1(w.b1, 3);
  vesk_deserialize_block_2(w.b2, 2);
  vesk_deserialize_block_4(w.b4, 2);
  vesk_deserialize_block_8(w.b8, 1);
  vesk_deserialize_block_float_8(w.bf8, 2);
  memcpy(dst, &w, sizeof w);
  // The size handed back is the same sizeof that the serialize side reports for the block.
  return sizeof w;
}
// The last entry is null, so the type declares no fixed size. That is why its expected encoding
// uses code 0x18 with the sizes after the name, where the boxed integers use 0x19 and none.
custom_operations every_width_ops = {"_xevery", nullptr, nullptr, nullptr, serialize_every_width,
                                     deserialize_every_width, nullptr, nullptr};

// With no serialize function the writer has nothing to call, and it reports the value as abstract.
custom_operations unserializable_ops = {"_xnone", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Claims sizes other than its fixed pair.
void serialize_lying(value, vesk_uintnat *bsize_32, vesk_uintnat *bsize_64)
{
  // Writes four bytes and then claims 4 and 16, while the type declares 4 and 8. The second figure
  // is the one that disagrees.
  vesk_serialize_int_4(1);
  *bsize_32 = 4;
  *bsize_64 = 16;
}
const custom_fixed_size lying_size = {4, 8};
custom_operations lying_ops = {"_xlying", nullptr, nullptr, nullptr, serialize_lying, nullptr, nullptr, &lying_size};

// Fails the way a type refusing a value would.
void serialize_raising(value, vesk_uintnat *, vesk_uintnat *)
{
  // Something is written before the raise, so the writer has to clean up a write already under
  // way.
  vesk_serialize_int_4(1);
  vesk_failwith("output_value: refused by the type");
}
custom_operations raising_ops = {"_xraise", nullptr, nullptr, nullptr, serialize_raising, nullptr, nullptr, nullptr};

// Starts a write of its own, which a serialize function must not do.
void serialize_nesting(value v, vesk_uintnat *bsize_32, vesk_uintnat *bsize_64)
{
  char buf[64];
  // The arguments are sound and the buffer is large enough, so the only thing left to object to is
  // that a write is already in progress.
  vesk_output_value_to_block(VESK_INT(1), VESK_INT(0), buf, sizeof buf);
  (void)v;
  *bsize_32 = *bsize_64 = 0;
}
custom_operations nesting_ops = {"_xnest", nullptr, nullptr, nullptr, serialize_nesting, nullptr, nullptr, nullptr};

void register_test_types()
{
  // The fixture's SetUp runs before every test, while the type should enter the process-wide list
  // of custom types once.
  static bool done = false;
  if (done) return;
  done = true;
  // Registration is what lets a reader find a type by its name. The other test types are written
  // but not read back here, so they are left out.
  vesk_register_custom_operations(&every_width_ops);
}

// Starts the interpreter before registering, so that the runtime is up when the custom type is
// added.
class ExternTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    lorv_test::start_interpreter();
    register_test_types();
  }
};

// ---------------------------------------------------------------------------
// Exact bytes.

struct encoding_case {
  // Also becomes part of the gtest name, so it has to be unique and made of letters and digits.
  const char *name;
  // A plain function pointer: the lambdas in the table capture nothing and get the arena of the
  // running test as their argument.
  value (*build)(Arena &a);
  std::string data;  // the data part
  // Both sizes count header words. Integers and atoms add nothing to the three figures.
  uint32_t num_objects, size_32, size_64;
  bool no_sharing;
};

// A block of n + 2 fields: a string, n distinct one-field blocks, the string
// again; the last field is a reference at distance n + 1.
value string_then_blocks(Arena &a, int n)
{
  // Objects are numbered in the order they are met: the outer block 0, the string 1, the small
  // blocks 2 to n + 1. When the string comes again the next number would be n + 2, so it lies n +
  // 1 back. With n = 254 that is 255, the last distance that fits in one byte.
  value s = a.str("s");
  std::vector<value> fields{s};
  // Each call makes a new block. Repeating one block would write references instead and spoil the
  // count.
  for (int i = 0; i < n; i++) fields.push_back(a.block(0, {VESK_INT(0)}));
  fields.push_back(s);
  return a.block(0, fields);
}

std::string string_then_blocks_bytes(int n, const std::string &reference)
{
  // Code 0x08 carries a full header word with the size above bit 10 and the tag, here 0, below.
  // Then 0x21 is a string of one byte, and each small block is 0x90 followed by 0x40 for the
  // integer 0.
  std::string s = bytes({0x08}) + be32(uint32_t(n + 2) << 10) + bytes({0x21, 's'});
  for (int i = 0; i < n; i++) s += bytes({0x90, 0x40});
  return s + reference;
}

std::string repeat(char c, size_t n) { return std::string(n, c); }

// Registered as the digest of the test code. The bytes after each code pointer in the expected
// output must be these sixteen.
unsigned char test_digest[16] = {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7,
                                 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF};
// Only the addresses of these words matter. Closures point into them and are written, not called.
uint32_t test_code[16];
// The code fragment that test closures point into, registered once.
char *test_code_start()
{
  // The array has one address for the whole process, so a second registration would add the same
  // range again.
  static bool registered = false;
  char *start = reinterpret_cast<char *>(test_code);
  if (!registered) {
    registered = true;
    vesk_register_code_fragment(start, start + sizeof test_code, DIGEST_SUPPLIED, test_digest);
  }
  return start;
}
std::string digest_bytes() { return std::string(reinterpret_cast<char *>(test_digest), 16); }

// These two sit on either side of the point where the element count no longer fits in one byte and
// the writer changes from code 0x0E to 0x07.
const std::vector<double> floats_255(255, 0.5);
const std::vector<double> floats_256(256, -2.0);
std::string doubles_bytes(const std::vector<double> &ds)
{
  std::string s;
  for (double d : ds) s += le_double(d);
  return s;
}

// Integers 0 to 63 are the single byte 0x40 + n, and strings shorter than 32 are 0x20 + length. A
// block with fewer than 8 fields and a tag below 16 is 0x80 + 16 * size + tag, so seven fields of
// tag 0 give 0xF0. Cases come in pairs around each limit. The figures after the data are objects,
// 4-byte words and 8-byte words: "abcd" needs 1 + 2 words of the first kind and 1 + 1 of the
// second.
const encoding_case encoding_cases[] = {
    {"Int0", [](Arena &) { return VESK_INT(0); }, bytes({0x40}), 0, 0, 0, false},
    {"Int63", [](Arena &) { return VESK_INT(63); }, bytes({0x7F}), 0, 0, 0, false},
    {"Int64", [](Arena &) { return VESK_INT(64); }, bytes({0x00, 0x40}), 0, 0, 0, false},
    {"Int127", [](Arena &) { return VESK_INT(127); }, bytes({0x00, 0x7F}), 0, 0, 0, false},
    {"IntMinus1", [](Arena &) { return VESK_INT(-1); }, bytes({0x00, 0xFF}), 0, 0, 0, false},
    {"IntMinus128", [](Arena &) { return VESK_INT(-128); }, bytes({0x00, 0x80}), 0, 0, 0, false},
    {"Int128", [](Arena &) { return VESK_INT(128); }, bytes({0x01, 0x00, 0x80}), 0, 0, 0, false},
    {"IntMinus129", [](Arena &) { return VESK_INT(-129); }, bytes({0x01, 0xFF, 0x7F}), 0, 0, 0, false},
    {"Int32767", [](Arena &) { return VESK_INT(32767); }, bytes({0x01, 0x7F, 0xFF}), 0, 0, 0, false},
    {"IntMinus32768", [](Arena &) { return VESK_INT(-32768); }, bytes({0x01, 0x80, 0x00}), 0, 0, 0, false},
    {"Int32768", [](Arena &) { return VESK_INT(32768); }, bytes({0x02, 0x00, 0x00, 0x80, 0x00}), 0, 0, 0, false},
    {"IntMinus32769", [](Arena &) { return VESK_INT(-32769); }, bytes({0x02, 0xFF, 0xFF, 0x7F, 0xFF}), 0, 0, 0, false},
    {"MaxInt", [](Arena &) { return VESK_INT(0x3FFFFFFF); }, bytes({0x02, 0x3F, 0xFF, 0xFF, 0xFF}), 0, 0, 0, false},
    {"MinInt", [](Arena &) { return VESK_INT(-0x40000000); }, bytes({0x02, 0xC0, 0x00, 0x00, 0x00}), 0, 0, 0, false},
    {"EmptyString", [](Arena &a) { return a.str(""); }, bytes({0x20}), 1, 2, 2, false},
    {"FourByteString", [](Arena &a) { return a.str("abcd"); }, bytes({0x24}) + "abcd", 1, 3, 2, false},
    {"String31", [](Arena &a) { return a.str(repeat('a', 31)); }, bytes({0x3F}) + repeat('a', 31), 1, 9, 5, false},
    {"String32", [](Arena &a) { return a.str(repeat('b', 32)); }, bytes({0x09, 0x20}) + repeat('b', 32), 1, 10, 6,
     false},
    {"String255", [](Arena &a) { return a.str(repeat('c', 255)); }, bytes({0x09, 0xFF}) + repeat('c', 255), 1, 65,
     33, false},
    {"String256", [](Arena &a) { return a.str(repeat('d', 256)); },
     bytes({0x0A, 0x00, 0x00, 0x01, 0x00}) + repeat('d', 256), 1, 66, 34, false},
    {"BoxedFloat", [](Arena &a) { return a.dbl(1.5); }, bytes({0x0C}) + le_double(1.5), 1, 3, 2, false},
    {"Floats255", [](Arena &a) { return a.floats(floats_255); }, bytes({0x0E, 0xFF}) + doubles_bytes(floats_255), 1,
     511, 256, false},
    {"Floats256", [](Arena &a) { return a.floats(floats_256); },
     bytes({0x07, 0x00, 0x00, 0x01, 0x00}) + doubles_bytes(floats_256), 1, 513, 257, false},
    {"EmptyFloatArrayAtom", [](Arena &) { return VESK_ATOM(TAG_DOUBLE_ARRAY); }, bytes({0x08, 0x00, 0x00, 0x00, 0xFE}),
     0, 0, 0, false},
    {"AtomOfTag0", [](Arena &) { return VESK_ATOM(0); }, bytes({0x80}), 0, 0, 0, false},
    {"AtomOfTag15", [](Arena &) { return VESK_ATOM(15); }, bytes({0x8F}), 0, 0, 0, false},
    {"AtomOfTag16", [](Arena &) { return VESK_ATOM(16); }, bytes({0x08, 0x00, 0x00, 0x00, 0x10}), 0, 0, 0, false},
    {"BlockTag0Size7",
     [](Arena &a) { return a.block(0, std::vector<value>(7, VESK_INT(1))); }, bytes({0xF0}) + repeat(0x41, 7), 1, 8,
     8, false},
    {"BlockTag0Size8", [](Arena &a) { return a.block(0, std::vector<value>(8, VESK_INT(1))); },
     bytes({0x08, 0x00, 0x00, 0x20, 0x00}) + repeat(0x41, 8), 1, 9, 9, false},
    {"BlockTag15Size1", [](Arena &a) { return a.block(15, {VESK_INT(2)}); }, bytes({0x9F, 0x42}), 1, 2, 2, false},
    {"BlockTag16Size1", [](Arena &a) { return a.block(16, {VESK_INT(2)}); },
     bytes({0x08, 0x00, 0x00, 0x04, 0x10, 0x42}), 1, 2, 2, false},
    {"ObjectBlock",
     [](Arena &a) { return a.block(TAG_OBJECT, {VESK_INT(0), VESK_INT(5)}); },
     bytes({0x08, 0x00, 0x00, 0x08, 0xF8, 0x40, 0x45}), 1, 3, 3, false},
    {"SharedStringInAPair",
     [](Arena &a) {
       // The pair is object 0 and the string object 1. The second use is a reference one object
       // back, written 0x04 0x01, and the string counts once: 3 + 2 = 5 words.
       value s = a.str("abc");
       return a.block(0, {s, s});
     },
     bytes({0xA0, 0x23}) + "abc" + bytes({0x04, 0x01}), 2, 5, 5, false},
    {"SameStringTwiceWithoutSharing",
     [](Arena &a) {
       // Without sharing the same string is written out twice and counted twice, 3 + 2 + 2 = 7
       // words. No objects are numbered, so that figure is 0.
       value s = a.str("abc");
       return a.block(0, {s, s});
     },
     bytes({0xA0, 0x23}) + "abc" + bytes({0x23}) + "abc", 0, 7, 7, true},
    {"SharedSubtree",
     [](Arena &a) {
       // The outer block is 0, x is 1 and the inner block is 2. At the second use of x the next
       // number is 3, so the distance is 2. The words are 3 + 2 + 3 + 3 = 11, and one fewer when
       // the float fits in a single 8-byte word.
       value x = a.block(1, {VESK_INT(7)});
       return a.block(0, {x, a.block(0, {x, a.dbl(2.0)})});
     },
     bytes({0xA0, 0x91, 0x47, 0xA0, 0x04, 0x02, 0x0C}) + le_double(2.0), 4, 11, 10, false},
    {"CyclicList",
     [](Arena &a) {
       // Made with a placeholder first, since a block cannot name itself before it exists. The
       // cell has its number before its fields are written, so its tail can refer one object back.
       value cell = a.block(0, {VESK_INT(1), VESK_INT(0)});
       VESK_FIELD(cell, 1) = cell;
       return cell;
     },
     bytes({0xA0, 0x41, 0x04, 0x01}), 1, 3, 3, false},
    {"Distance255IsRef8", [](Arena &a) { return string_then_blocks(a, 254); },
     string_then_blocks_bytes(254, bytes({0x04, 0xFF})), 256, 1 + 256 + 2 + 2 * 254, 1 + 256 + 2 + 2 * 254, false},
    {"Distance256IsRef16", [](Arena &a) { return string_then_blocks(a, 255); },
     string_then_blocks_bytes(255, bytes({0x05, 0x01, 0x00})), 257, 1 + 257 + 2 + 2 * 255, 1 + 257 + 2 + 2 * 255,
     false},
    {"Distance65535IsRef16", [](Arena &a) { return string_then_blocks(a, 65534); },
     string_then_blocks_bytes(65534, bytes({0x05, 0xFF, 0xFF})), 65536, 1 + 65536 + 2 + 2 * 65534,
     1 + 65536 + 2 + 2 * 65534, false},
    {"Distance65536IsRef32", [](Arena &a) { return string_then_blocks(a, 65535); },
     string_then_blocks_bytes(65535, bytes({0x06, 0x00, 0x01, 0x00, 0x00})), 65537, 1 + 65537 + 2 + 2 * 65535,
     1 + 65537 + 2 + 2 * 65535, false},
    {"Int32Box",
     [](Arena &) { return vesk_copy_int32(-2); }, bytes({0x19}) + std::string("_i", 3) + be32(0xFFFFFFFE), 1, 3, 3,
     false},
    {"Int64Box", [](Arena &) { return vesk_copy_int64(int64_t(0x0102030405060708)); },
     bytes({0x19}) + std::string("_j", 3) + be32(0x01020304) + be32(0x05060708), 1, 4, 3, false},
    {"NativeIntBox", [](Arena &) { return vesk_copy_nativeint(0x11223344); },
     bytes({0x19}) + std::string("_n", 3) + bytes({0x01}) + be32(0x11223344), 1, 3, 3, false},
    {"SizedCustom",
     [](Arena &a) {
       // Negative numbers show that the sign survives at each width. In the expected bytes the
       // integers and the 4-byte float are big-endian, while the 8-byte floats are little-endian.
       every_width w{-1, -2, -3, -4, 1.0f, 2.0, {1, 2, 3}, {0x0102, 0x0304}, {5, 6}, {7}, {0.5, 0.25}};
       return a.custom(&every_width_ops, &w, sizeof w);
     },
     bytes({0x18}) + std::string("_xevery", 8) + be32(sizeof(every_width)) + be32(0) + be32(sizeof(every_width)) +
         bytes({0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFD}) + be32(0xFFFFFFFF) + be32(0xFFFFFFFC) +
         be32(0x3F800000) + le_double(2.0) + bytes({1, 2, 3, 0x01, 0x02, 0x03, 0x04}) + be32(5) + be32(6) +
         be32(0) + be32(7) + le_double(0.5) + le_double(0.25),
     1, 2 + (sizeof(every_width) + 3) / 4, 2 + (sizeof(every_width) + 7) / 8, false},
    {"ClosureWithTheClosuresFlag",
     [](Arena &a) { return a.block(TAG_CLOSURE, {value(test_code_start() + 8), VESK_INT(2)}); },
     bytes({0x08, 0x00, 0x00, 0x08, 0xF7, 0x10}) + be32(8) + digest_bytes() + bytes({0x42}), 1, 3, 3, false},
    // [code, info, infix header (size 3, tag 249), code]; the value is the
    // second function, three words in, just after its infix header.
    {"InfixPointer",
     [](Arena &a) {
       // The infix header holds its own distance from the start of the block in words. Its low bit
       // is set, so among the fields it is written like an integer: 3 * 1024 + 249 = 3321, which
       // untags to 1660, or 0x067C.
       value c = a.block(TAG_CLOSURE, {value(test_code_start()), VESK_INT(3), value((3 << 10) | TAG_INFIX),
                                       value(test_code_start() + 4)});
       // Points at field 3, so the offset written after code 0x11 is 3 * 4 = 12 bytes. The whole
       // closure follows it.
       return value(c + 3 * sizeof(value));
     },
     bytes({0x11}) + be32(12) + bytes({0x08, 0x00, 0x00, 0x10, 0xF7, 0x10}) + be32(0) + digest_bytes() +
         bytes({0x43, 0x01, 0x06, 0x7C, 0x10}) + be32(4) + digest_bytes(),
     1, 5, 5, false},
    {"ForwardToAStringIsTheString", [](Arena &a) { return a.block(TAG_FORWARD, {a.str("xy")}); },
     bytes({0x22}) + "xy", 1, 2, 2, false},
    {"ForwardToAnIntegerIsTheInteger", [](Arena &a) { return a.block(TAG_FORWARD, {VESK_INT(9)}); }, bytes({0x49}),
     0, 0, 0, false},
    {"ForwardToAFloatStaysAForward", [](Arena &a) { return a.block(TAG_FORWARD, {a.dbl(0.5)}); },
     bytes({0x08, 0x00, 0x00, 0x04, 0xFA, 0x0C}) + le_double(0.5), 2, 5, 4, false},
    {"ForwardToALazyStaysAForward",
     [](Arena &a) { return a.block(TAG_FORWARD, {a.block(TAG_LAZY, {VESK_INT(1)})}); },
     bytes({0x08, 0x00, 0x00, 0x04, 0xFA, 0x08, 0x00, 0x00, 0x04, 0xF6, 0x41}), 2, 4, 4, false},
};

class Encoding : public ExternTest, public ::testing::WithParamInterface<encoding_case> {};

TEST_P(Encoding, IsByteExact)
{
  const encoding_case &c = GetParam();
  Arena a(size_t(24) << 20);
  // The closures flag is on in every case, so that cases with code pointers can share the table
  // with the rest; it makes no difference to the other values.
  value flags = c.no_sharing ? a.flags({0, 1}) : a.flags({1});
  std::string out = written(c.build(a), flags);
  std::string expected = header(uint32_t(c.data.size()), c.num_objects, c.size_32, c.size_64) + c.data;
  // Stops the test here when the lengths differ, so the comparisons below work on strings of equal
  // size.
  ASSERT_EQ(out.size(), expected.size());
  EXPECT_EQ(out.substr(0, 20), expected.substr(0, 20)) << "header";
  // Compared as a truth value, so a failure does not print outputs that run to hundreds of
  // kilobytes.
  EXPECT_TRUE(out == expected) << "data differs";
}

// Each case becomes a test named after its entry, so a failing encoding can be run by itself.
INSTANTIATE_TEST_SUITE_P(Values, Encoding, ::testing::ValuesIn(encoding_cases),
                         [](const ::testing::TestParamInfo<encoding_case> &info) { return std::string(info.param.name); });

// 2^24 bytes do not fit in a block here: the longest string is
// 4 * MAX_WOSIZE - 1 bytes, just below. Built here rather than in the table,
// whose strings every test process would hold.
TEST_F(ExternTest, TheLongestStringIsAStr32)
{
  // The expected length bytes 00 FF FF FB are 16777211, that is 4 * 4194303 - 1. With the header
  // this makes 4194304 words of 4 bytes, or 1 + 16777219 / 8 = 2097153 words of 8.
  const size_t len = 4 * size_t(MAX_WOSIZE) - 1;
  // The spare 4096 bytes hold the header word and the padding byte, which len does not count.
  Arena a(len + 4096);
  std::string out = written(a.str(repeat('e', len)));
  std::string data = bytes({0x0A, 0x00, 0xFF, 0xFF, 0xFB}) + repeat('e', len);
  EXPECT_TRUE(out == header(uint32_t(data.size()), 1, 4194304, 2097153) + data);
}

// The assembler writes the global data with an encoder of its own: every
// constant it writes, read back and written again, gives its bytes exactly,
// header included. (An object keeps its identifier through the reader only
// when it is negative.)
TEST_F(ExternTest, TheAssemblersEncoderAgrees)
{
  auto quoted = [](size_t n) { return "\"" + repeat('s', n) + "\""; };
  // Joins n copies of an item with the separator between them and none at the end, to write long
  // blocks and arrays in the assembler's notation.
  auto fields = [](const std::string &item, int n, const char *sep = ", ") {
    std::string s;
    for (int i = 0; i < n; i++) s += (i ? sep : "") + item;
    return s;
  };
  // The lines cover integer limits, string lengths, floats, float arrays, sharing through named
  // items, boxed integers and blocks whose size or tag needs the long header.
  const std::string constants[] = {
      "[0: 0, 1, 63, 64, -1, 127, 128, -128, -129, 32767, 32768, -32768, -32769, 1073741823, -1073741824]",
      "[0: " + quoted(0) + ", " + quoted(31) + ", " + quoted(32) + ", " + quoted(255) + ", " + quoted(256) + "]",
      "[0: 1.5, -0.0, nan, inf, float(0x7FF8000000000001), [| 1.0, 2 |], [||]]",
      "[0: [| " + fields("0.5", 255) + " |], [| " + fields("-2", 256) + " |]]",
      "[0: &s \"x\", *s, [3: *s, [0:]], &l [0: 1, [0: 2, *l]], [5:], [20:], [15: 1], [16: 1]]",
      "[0: int32(-5), int64(0x7FFFFFFFFFFFFFFF), nativeint(7), &b int64(-1), *b]",
      "[0: [7: " + fields("1", 7) + "], [0: " + fields("2", 8) + "], [248: 0, -3]]",
      "[0: &big [0: " + fields("[0: 3]", 300) + "], [1: *big]]",
  };
  for (const std::string &c : constants) {
    // Cut short because some of these texts run to more than a thousand characters.
    SCOPED_TRACE(c.substr(0, 60));
    // The program needs an entry point to assemble, though it is not run. Only its data section is
    // used.
    lorvasm::AssembleResult r = lorvasm::assemble_string(".data " + c + "\nmain:\n    HALT\n");
    ASSERT_TRUE(r.ok) << r.error;
    lorvasm::Bytes data = lorvasm::data_bytes(r.bytes);
    std::string expected(data.begin(), data.end());
    // The value read back goes straight to the writer with no other step between, so it needs no
    // root here.
    value v = vesk_input_value_from_block(expected.data(), vesk_intnat(expected.size()));
    EXPECT_TRUE(written(v) == expected);
  }
}

TEST_F(ExternTest, EveryDeliveryGivesTheSameBytes)
{
  // Small, spanning several output blocks, and one item larger than half a block.
  GlobalData globals;
  Arena a(1 << 20);
  std::vector<value> spans;
  // Forty strings of 300 bytes make about 12000 bytes, in pieces small enough that a block of
  // output is filled by many of them.
  for (int i = 0; i < 40; i++) spans.push_back(a.str(repeat(char('a' + i % 26), 300)));
  value values[] = {VESK_INT(5), a.block(0, {a.str("abc"), a.dbl(1.0)}), a.block(0, spans),
                    a.block(0, {a.str(repeat('q', 7000)), a.str(repeat('r', 9000)), VESK_INT(3)})};
  for (value v : values) {
    // The owned-block output serves as the reference, and each of the other deliveries is compared
    // with it.
    std::string expected = written(v);
    value s = vesk_output_value_to_bytes(v, VESK_INT(0));
    EXPECT_EQ(std::string(VESK_STRING_VAL(s), vesk_string_length(s)), expected) << "string";
    // The eight extra bytes are filled with a mark, so a write past the end of the value shows up
    // in the check below.
    std::vector<char> block(expected.size() + 8, '#');
    EXPECT_EQ(vesk_output_value_to_block(v, VESK_INT(0), block.data(), vesk_intnat(block.size())),
              vesk_intnat(expected.size()));
    EXPECT_EQ(std::string(block.data(), expected.size()), expected) << "block";
    EXPECT_EQ(block[expected.size()], '#') << "nothing beyond the value";
    value buf = vesk_alloc_string(expected.size() + 3);
    local_root_frame roots;
    // The buffer lives in the collector's heap and is used after further calls into the runtime,
    // so it is registered and read again through the variable. The value v lies in an arena and
    // needs no such care.
    vesk_push_local_roots1(&roots, &buf);
    // Written at offset 3 with a length of exactly the value's size, which tests both the shift
    // and the tightest fit.
    value n = vesk_output_value_to_buffer(buf, VESK_INT(3), VESK_INT(vesk_intnat(expected.size())), v, VESK_INT(0));
    EXPECT_EQ(n, VESK_INT(vesk_intnat(expected.size())));
    EXPECT_EQ(std::string(VESK_STRING_VAL(buf) + 3, expected.size()), expected) << "buffer";
    EXPECT_EQ(vesk_marshal_data_size(buf, VESK_INT(3)), VESK_INT(vesk_intnat(expected.size()) - 20));
    vesk_pop_local_roots(&roots);
    lorv_test::TempDir dir;
    std::string path = dir.write("out", "");
    struct channel *chan = vesk_open_descriptor_out(open(path.c_str(), O_WRONLY | O_TRUNC));
    // Two writes in a row show that the second value starts right where the first ended.
    vesk_output_val(chan, v, VESK_INT(0));
    vesk_output_val(chan, v, VESK_INT(0));
    // The channel buffers its output, so the file is read only after the flush and the close.
    vesk_flush(chan);
    vesk_close_channel(chan);
    EXPECT_EQ(lorv_test::read_file(path), expected + expected) << "channel, twice";
  }
}

// ---------------------------------------------------------------------------
// Failures.

std::string describe(const lorv_test::Outcome &o, const GlobalData &globals)
{
  // Turns a caught outcome into one line of text, so the tests compare kind and message together.
  // Anything with an unexpected shape gives "(other)" instead of being read as a message.
  if (!o.raised) return "(nothing raised)";
  // This exception has no argument, so it is the constructor itself and is recognised by identity
  // before the check for a block of two fields.
  if (o.v == globals.exception(lorv_test::out_of_memory_position)) return "Out_of_memory";
  if (!VESK_IS_BLOCK(o.v) || VESK_WOSIZE_VAL(o.v) != 2) return "(other)";
  std::string kind = VESK_FIELD(o.v, 0) == globals.exception(lorv_test::invalid_argument_position) ? "Invalid_argument"
                     : VESK_FIELD(o.v, 0) == globals.exception(2)                                 ? "Failure"
                                                                                                   : "(other)";
  value msg = VESK_FIELD(o.v, 1);
  return kind + ": " + std::string(VESK_STRING_VAL(msg), vesk_string_length(msg));
}

struct failure_case {
  const char *name;
  value (*build)(Arena &a);
  // Handed to the writer as a list of one flag. The value 1 allows closures, so cases that use it
  // get past that refusal and meet the next one.
  int flag;  // a flag index, or -1 for none
  const char *expected;
};

static int private_code[4];
static char *private_code_start()
{
  static bool registered = false;
  char *start = reinterpret_cast<char *>(private_code);
  if (!registered) {
    registered = true;
    // No digest is given, so the writer cannot identify the code to a reader. A closure pointing
    // here is refused as private even when closures are allowed.
    vesk_register_code_fragment(start, start + sizeof private_code, DIGEST_NONE, nullptr);
  }
  return start;
}
// Ordinary static storage that is entered neither in the page table nor as a code fragment, so a
// pointer to it belongs to no area the writer knows.
static int outside_word[2];

// The two closure cases differ in their flag as well as their code: one is stopped because
// closures are not allowed, the other because the code behind it is private.
const failure_case failure_cases[] = {
    {"AbstractBlock", [](Arena &a) { return a.block(0, {a.raw(2, TAG_ABSTRACT)}); }, -1,
     "Invalid_argument: output_value: abstract value (Abstract)"},
    {"CustomWithoutSerialize",
     [](Arena &a) {
       // The arena copies the data into the block, so a local variable is enough here.
       int data = 0;
       return a.custom(&unserializable_ops, &data, sizeof data);
     },
     -1, "Invalid_argument: output_value: abstract value (Custom)"},
    {"SerializeRaises",
     [](Arena &a) {
       int data = 0;
       return a.custom(&raising_ops, &data, sizeof data);
     },
     -1, "Failure: output_value: refused by the type"},
    {"OutsideEveryArea", [](Arena &a) { return a.block(0, {VESK_INT(1), value(outside_word)}); }, 1,
     "Invalid_argument: output_value: abstract value (outside heap)"},
    {"ClosureWithoutTheFlag",
     [](Arena &a) { return a.block(TAG_CLOSURE, {value(test_code_start()), VESK_INT(2)}); }, -1,
     "Invalid_argument: output_value: functional value"},
    {"ClosureOfPrivateCode",
     [](Arena &a) { return a.block(TAG_CLOSURE, {value(private_code_start()), VESK_INT(2)}); }, 1,
     "Invalid_argument: output_value: private function"},
};

class WriteFailure : public ExternTest, public ::testing::WithParamInterface<failure_case> {};

Arena *failure_arena = nullptr;
// Global because the bodies below are converted to plain function pointers and so cannot capture.
// They get their value through args, and the flags through this.
value failure_flags = VESK_INT(0);

TEST_P(WriteFailure, RaisesAndLeavesTheWriterIdle)
{
  const failure_case &c = GetParam();
  GlobalData globals;
  Arena a(1 << 16);
  failure_arena = &a;
  failure_flags = c.flag < 0 ? VESK_INT(0) : a.flags({c.flag});
  value v = c.build(a);
  // Through every entry point; a long string first, so that output blocks
  // were taken before the failure.
  value big = a.block(0, {a.str(repeat('z', 20000)), v});
  // Each body makes one call that is expected to raise, and run_guarded catches what it raises.
  // The returned values matter only if no exception comes.
  auto to_bytes = [](value *args) { return vesk_output_value_to_bytes(args[0], failure_flags); };
  auto to_malloc = [](value *args) {
    char *buf;
    vesk_intnat len;
    vesk_output_value_to_malloc(args[0], failure_flags, &buf, &len);
    return VESK_UNIT;
  };
  auto to_block = [](value *args) {
    // Larger than the 20000 bytes of the long string, so the failure reported is that of the value
    // and not a buffer overflow.
    static char buf[30000];
    return VESK_INT(vesk_output_value_to_block(args[0], failure_flags, buf, sizeof buf));
  };
  // The plus signs turn the three lambdas, each of its own type, into pointers of one type, as the
  // loop's list requires.
  for (auto body : {+to_bytes, +to_malloc, +to_block}) {
    EXPECT_EQ(describe(lorv_test::run_guarded(body, v), globals), c.expected);
    EXPECT_EQ(describe(lorv_test::run_guarded(body, big), globals), c.expected);
  }
  // A write that succeeds after all these failures shows that none of them left the writer marked
  // as busy. The data is three bytes, 0x22 and the two letters.
  EXPECT_EQ(written(a.str("ok")), header(3, 1, 2, 2) + bytes({0x22}) + "ok") << "the writer is idle again";
}

INSTANTIATE_TEST_SUITE_P(Values, WriteFailure, ::testing::ValuesIn(failure_cases),
                         [](const ::testing::TestParamInfo<failure_case> &info) { return std::string(info.param.name); });

TEST_F(ExternTest, BufferOverflowAtEveryLengthBelowTheValue)
{
  GlobalData globals;
  Arena a(1 << 16);
  // Static, like the limit and the buffer, so that the lambda without captures can reach it. It
  // points into the arena and needs no root.
  static value v;
  v = a.block(0, {a.str("hello"), a.dbl(3.0), VESK_INT(1000)});
  const std::string expected = written(v);
  static vesk_intnat limit;
  static char buf[256];
  auto to_block = [](value *) { return VESK_INT(vesk_output_value_to_block(v, VESK_INT(0), buf, limit)); };
  // Starts from 0, so the limit falls inside the 20-byte header as well as at every place in the
  // data.
  for (limit = 0; limit < vesk_intnat(expected.size()); limit++) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(describe(lorv_test::run_guarded(to_block), globals), "Failure: Marshal.to_buffer: buffer overflow");
  }
  // The exact size has to succeed, which fixes the limit as the number of bytes allowed and not
  // one less.
  limit = vesk_intnat(expected.size());
  lorv_test::Outcome o = lorv_test::run_guarded(to_block);
  ASSERT_FALSE(o.raised);
  EXPECT_EQ(o.v, VESK_INT(limit));
  EXPECT_EQ(std::string(buf, expected.size()), expected);
}

TEST_F(ExternTest, TextChannelsAreRefusedBeforeAnythingIsWritten)
{
  GlobalData globals;
  lorv_test::TempDir dir;
  std::string path = dir.write("out", "");
  static struct channel *chan;
  chan = vesk_open_descriptor_out(open(path.c_str(), O_WRONLY | O_TRUNC));
  // The mode bit is set by hand, which is enough to make this channel count as a text one.
  chan->mode_bits |= CHANNEL_TEXT;
  auto body = [](value *) {
    vesk_output_val(chan, VESK_INT(1), VESK_INT(0));
    return VESK_UNIT;
  };
  EXPECT_EQ(describe(lorv_test::run_guarded(body), globals), "Failure: output_value: not a binary channel");
  // Flushing before the file is read would bring out anything the refused write had left in the
  // channel's buffer.
  vesk_flush(chan);
  vesk_close_channel(chan);
  EXPECT_EQ(lorv_test::read_file(path), "");
}

TEST_F(ExternTest, FixedSizedTypesMustReportTheirSizes)
{
  // The mismatch ends the process instead of raising, so it needs a child, and the whole setup is
  // made there.
  EXPECT_DEATH(
      {
        Arena a(4096);
        int data = 0;
        written(a.custom(&lying_ops, &data, sizeof data));
      },
      "Fatal error: output_value: incorrect fixed sizes specified by _xlying");
}

TEST_F(ExternTest, SerializeFunctionsMayNotStartAWrite)
{
  // The outer write is still walking its value when the custom type starts the second one. This
  // too ends the process with a message and is not an exception to be caught.
  EXPECT_DEATH(
      {
        Arena a(4096);
        int data = 0;
        written(a.custom(&nesting_ops, &data, sizeof data));
      },
      "Fatal error: output_value: a write started while another was in progress");
  // No write is in progress here, so there is no output to add the four bytes to.
  EXPECT_DEATH(vesk_serialize_int_4(1), "Fatal error: output_value: a serialize function was called outside a write");
}

#if !defined(__SANITIZE_ADDRESS__)
void limit_address_space(size_t bsz)
{
  struct rlimit lim;
  // Lowers the hard limit together with the soft one, so the process cannot raise it again. It is
  // called in a child process for that reason.
  lim.rlim_cur = lim.rlim_max = bsz;
  setrlimit(RLIMIT_AS, &lim);
}

// The sanitizer's shadow memory does not fit under the address-space limit.
TEST_F(ExternTest, CyclesWithoutSharingRunOutOfMemory)
{
  // Bounded so that running out comes soon: the output chain is outside the
  // heap, in blocks from the runtime's allocator.
  EXPECT_EXIT(
      {
        GlobalData globals;
        static Arena a(4096);
        static value cell;
        cell = a.block(0, {VESK_INT(1), VESK_INT(0)});
        VESK_FIELD(cell, 1) = cell;
        static value flags;
        flags = a.flags({0});
        limit_address_space(size_t(256) << 20);
        lorv_test::Outcome o = lorv_test::run_guarded([](value *) { return vesk_output_value_to_bytes(cell, flags); });
        exit(describe(o, globals) == "Out_of_memory" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

// ---------------------------------------------------------------------------
// Random graphs written and read back.

// Builds n nodes of every kind; blocks point at any node (cycles and sharing)
// or, when acyclic, only at later nodes.
struct graph_builder {
  Arena &a;
  // Seeded by the caller, so a given seed builds the same graph each time and a failure can be
  // repeated.
  std::mt19937 rng;
  // Needed for writing without sharing, where a cycle would be followed without end.
  bool acyclic;

  // Gives 0 to n - 1, so n must be positive. The slight unevenness of the remainder does not
  // matter for these graphs.
  int below(int n) { return int(rng() % unsigned(n)); }

  // Makes one value with no pointers to other nodes: an integer, a string, a float, a float array,
  // a boxed integer or an atom.
  value leaf()
  {
    switch (below(9)) {
    case 0: return VESK_INT(vesk_intnat(rng() % 2000000) - 1000000);
    case 1: return VESK_INT(below(64));
    case 2: {
      // Most strings stay under 40 bytes, around the limit of 32 for the short code. One in four
      // may reach 599 and so pass 255.
      size_t len = below(4) == 0 ? size_t(below(600)) : size_t(below(40));
      std::string s;
      // Any byte may occur, zero included, so a reader or writer that stopped at a zero would be
      // caught.
      for (size_t i = 0; i < len; i++) s.push_back(char(rng()));
      return a.str(s);
    }
    case 3: return a.dbl(double(int32_t(rng())) / 7.0);
    case 4: {
      // Between 1 and 300 elements. The added 1 keeps the array from being empty, which would be
      // an atom and not a block of its own.
      std::vector<double> ds(size_t(below(4) == 0 ? below(300) + 1 : below(5) + 1));
      for (double &d : ds) d = double(int32_t(rng())) * 0.125;
      return a.floats(ds);
    }
    case 5: {
      int32_t i = int32_t(rng());
      return a.custom(&vesk_int32_ops, &i, sizeof i);
    }
    case 6: {
      int64_t i = int64_t(uint64_t(rng()) << 32 | rng());
      return a.custom(&vesk_int64_ops, &i, sizeof i);
    }
    case 7: {
      vesk_intnat i = vesk_intnat(rng());
      return a.custom(&vesk_nativeint_ops, &i, sizeof i);
    }
    // Atoms of tags 0 to 2. They have no fields and no object number, and they compare equal by
    // address after being read back.
    default: return VESK_ATOM(below(3));
    }
  }

  value build(int n)
  {
    // Works in two passes: every node is allocated first and the fields are filled afterwards,
    // because a field may point to a node with a higher index or back to its own block.
    std::vector<value> nodes;
    std::vector<int> block_index;
    for (int i = 0; i < n; i++) {
      // Node 0 is the root and has to be a block, or the graph would be a single leaf. Of the
      // others about two in three are blocks.
      if (i == 0 || below(3) != 0) {
        // Usually 1 to 6 fields and now and then up to 300, with tags 0 to 9, so both the short
        // and the long block header turn up.
        nodes.push_back(a.raw(mlsize_t(1 + below(below(10) == 0 ? 300 : 6)), tag_t(below(10))));
        block_index.push_back(i);
      } else {
        nodes.push_back(leaf());
      }
    }
    // Acyclic graphs are also written without sharing, which writes a
    // block once per path to it: each node's count of paths-below is kept
    // bounded, from the last node back.
    constexpr uint64_t max_expanded = 20000;
    // Entry i estimates how many nodes are written for node i when nothing is shared. Each begins
    // at 1, for the node itself.
    std::vector<uint64_t> expanded(size_t(n), 1);
    // In an acyclic graph children have higher indices, so going from the last block back makes
    // each child's figure final before a parent adds it.
    for (auto it = block_index.rbegin(); it != block_index.rend(); ++it) {
      int i = *it;
      value b = nodes[size_t(i)];
      for (mlsize_t f = 0; f < VESK_WOSIZE_VAL(b); f++) {
        // The field gets a leaf first, so it already holds a sound value wherever the steps below
        // leave it as it is.
        VESK_FIELD(b, f) = leaf();
        if (below(4) == 0) continue;
        if (!acyclic) {
          // Any node may be chosen, the block itself and earlier ones included, which is where
          // cycles come from.
          VESK_FIELD(b, f) = nodes[size_t(below(n))];
        } else if (i + 1 < n) {
          // Picks from i + 1 to n - 1. With n = 10 and i = 7, below(2) gives 0 or 1 and the child
          // is 8 or 9. The test before it keeps below from being called with 0 for the last node.
          int child = i + 1 + below(n - i - 1);
          // Refuses the link when it would push the figure past the bound, and the field keeps its
          // leaf. Without this, blocks that each use the next one twice would double the output at
          // every step.
          if (expanded[size_t(i)] + expanded[size_t(child)] > max_expanded) continue;
          expanded[size_t(i)] += expanded[size_t(child)];
          VESK_FIELD(b, f) = nodes[size_t(child)];
        }
      }
    }
    // Nodes that no path from the root reaches stay in the arena but are not part of the value
    // written.
    return nodes[0];
  }
};

// Tells the blocks that get an object number from integers and atoms, which are written in full
// each time and are not counted.
bool is_numbered(value v) { return VESK_IS_BLOCK(v) && VESK_WOSIZE_VAL(v) != 0; }

// Whether copy has the shape and contents of original, with the sharing of
// original exactly (a one-to-one map between their blocks), or, when
// sharing was off, any sharing at all in copy.
bool same_graph(value original, value copy, bool sharing, std::string *why)
{
  // Both directions are needed: the first map finds one block that became two, the second finds
  // two blocks that became one.
  std::map<value, value> to_copy, to_original;
  // An explicit list of pairs replaces recursion, so a deep graph does not use up the C stack.
  std::vector<std::pair<value, value>> todo{{original, copy}};
  while (!todo.empty()) {
    auto [o, c] = todo.back();
    todo.pop_back();
    if (!is_numbered(o)) {
      // The comma expression stores the reason and then yields false, so each failed check fits on
      // one line. Integers and atoms must be the very same word.
      if (o != c) return *why = "integer or atom differs", false;
      continue;
    }
    if (!is_numbered(c)) return *why = "block became an immediate", false;
    auto seen = to_copy.find(o);
    if (seen != to_copy.end()) {
      if (sharing && seen->second != c) return *why = "a shared block was duplicated", false;
      // A pair seen before needs no second look, and stopping here is what ends a cycle. Without
      // sharing each path is followed again, which ends because those graphs are acyclic.
      if (sharing) continue;
    }
    if (sharing) {
      auto back = to_original.find(c);
      if (back != to_original.end() && back->second != o) return *why = "distinct blocks were merged", false;
      to_copy[o] = c;
      to_original[c] = o;
    }
    tag_t tag = VESK_TAG_VAL(o);
    if (VESK_TAG_VAL(c) != tag || VESK_WOSIZE_VAL(c) != VESK_WOSIZE_VAL(o)) return *why = "header differs", false;
    // Blocks with these tags hold raw data and not values, so their bytes are compared and their
    // fields are not followed.
    if (tag >= TAG_NO_SCAN) {
      mlsize_t bsz = VESK_WOSIZE_VAL(o) * sizeof(value);
      mlsize_t from = 0;
      if (tag == TAG_CUSTOM) {
        if (VESK_CUSTOM_OPS_VAL(o) != VESK_CUSTOM_OPS_VAL(c)) return *why = "custom operations differ", false;
        // The first word of a custom block is the address of its operations, already compared
        // above, so the byte comparison starts after it.
        from = sizeof(value);
      }
      // Compares whole words, so the padding at the end of a string has to match as well.
      if (memcmp(VESK_BYTES_VAL(o) + from, VESK_BYTES_VAL(c) + from, bsz - from) != 0)
        return *why = "contents differ", false;
      continue;
    }
    for (mlsize_t i = 0; i < VESK_WOSIZE_VAL(o); i++) todo.push_back({VESK_FIELD(o, i), VESK_FIELD(c, i)});
  }
  return true;
}

// The header's size_64 for v, summed independently over its distinct blocks.
uint32_t distinct_blocks_and_size_64(value root, uint32_t *size_64)
{
  std::set<value> seen;
  std::vector<value> todo{root};
  uint64_t words = 0;
  while (!todo.empty()) {
    value v = todo.back();
    todo.pop_back();
    // Inserting tells whether the block is new. A repeated block is dropped here, so it is counted
    // once and cycles end.
    if (!is_numbered(v) || !seen.insert(v).second) continue;
    mlsize_t wosize = VESK_WOSIZE_VAL(v);
    switch (VESK_TAG_VAL(v)) {
    // One header word plus the text with at least one byte of padding, in 8-byte words: 7
    // characters take 1 + 1 words and 8 take 1 + 2.
    case TAG_STRING: words += 1 + (vesk_string_length(v) + 8) / 8; break;
    case TAG_DOUBLE: words += 2; break;
    // The size here is in 4-byte words, two for each float, while an 8-byte word holds a whole
    // one.
    case TAG_DOUBLE_ARRAY: words += 1 + wosize / 2; break;
    // Header, operations and the data rounded up. It reads the type's fixed size, so it applies
    // only to types that declare one, as the three boxed integers in these graphs do.
    case TAG_CUSTOM: words += 2 + (VESK_CUSTOM_OPS_VAL(v)->fixed_size->bsize_64 + 7) / 8; break;
    default:
      words += 1 + wosize;
      for (mlsize_t i = 0; i < wosize; i++) todo.push_back(VESK_FIELD(v, i));
    }
  }
  *size_64 = uint32_t(words);
  return uint32_t(seen.size());
}

// Reads a big-endian header word by position: 1 is the data length, 2 the objects, 3 and 4 the
// sizes in 4-byte and 8-byte words. The bytes are read as unsigned so that values above 127 are
// not extended with their sign.
uint32_t header_word(const std::string &m, int index)
{
  const unsigned char *p = reinterpret_cast<const unsigned char *>(m.data()) + 4 * index;
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

TEST_F(ExternTest, RandomGraphsComeBackWithTheirSharing)
{
  GlobalData globals;
  for (unsigned seed = 1; seed <= 60; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Arena a(8 << 20);
    // Every third graph is acyclic. Only those can be written without sharing.
    bool acyclic = seed % 3 == 0;
    graph_builder g{a, std::mt19937(seed), acyclic};
    // Every fifth seed gives 3000 nodes. The others grow with the seed, from 8 nodes for seed 1 to
    // 182 for seed 59.
    value original = g.build(seed % 5 == 0 ? 3000 : int(5 + seed * 3));
    // Sharing is off when the seed is odd and a multiple of 3, such as 3, 9 and 15. The acyclic
    // graphs of even seeds are written with sharing.
    bool sharing = !acyclic || seed % 2 == 0;
    value flags = sharing ? VESK_INT(0) : a.flags({0});
    value m = vesk_output_value_to_bytes(original, flags);
    local_root_frame roots;
    value copy = VESK_UNIT;
    // The string and the copy live in the collector's heap, and later calls may move them, so both
    // are registered. The original lies in the arena and stays put.
    vesk_push_local_roots2(&roots, &m, &copy);
    // A copy outside the heap, so the header can be read and compared later whatever happens to
    // the string value.
    std::string bytes_out(VESK_STRING_VAL(m), vesk_string_length(m));
    EXPECT_EQ(vesk_marshal_data_size(m, VESK_INT(0)), VESK_INT(vesk_intnat(bytes_out.size()) - 20));
    copy = vesk_input_val_from_bytes(m, 0);
    std::string why;
    EXPECT_TRUE(same_graph(original, copy, sharing, &why)) << why;
    uint32_t size_64;
    uint32_t distinct = distinct_blocks_and_size_64(original, &size_64);
    if (sharing) {
      EXPECT_EQ(header_word(bytes_out, 2), distinct) << "num_objects";
      EXPECT_EQ(header_word(bytes_out, 4), size_64) << "size_64";
      uint32_t copy_size_64;
      EXPECT_EQ(distinct_blocks_and_size_64(copy, &copy_size_64), distinct) << "distinct blocks read back";
    } else {
      EXPECT_EQ(header_word(bytes_out, 2), 0u) << "num_objects without sharing";
    }
    // The reader lays out exactly size_32 words, each block once.
    EXPECT_EQ(vesk_obj_reachable_words(copy), VESK_INT(vesk_intnat(header_word(bytes_out, 3)))) << "size_32";
    // Writing the copy with the same flags must follow the same order and meet the same sharing,
    // so even the reference distances come out alike.
    std::string again = written(copy, flags);
    EXPECT_TRUE(again == bytes_out) << "the copy writes the same bytes";
    vesk_pop_local_roots(&roots);
  }
}

TEST_F(ExternTest, DeepAndLargeValuesGrowTheStackAndTheTable)
{
  GlobalData globals;
  // Needs about 23 million bytes: 12 for each level of the nested value, and 24 for each list cell
  // with its float.
  Arena a(size_t(64) << 20);
  // Nested through field 0: every level leaves its field 1 on the stack.
  constexpr int depth = 300000;
  value deep = VESK_INT(-1);
  // Built from the inside out, so the outermost block carries depth - 1 and the innermost carries
  // 0.
  for (int i = 0; i < depth; i++) deep = a.block(0, {deep, VESK_INT(i)});
  // A float per cell: 1.6 million objects, past the million slots after
  // which the table grows twofold.
  constexpr int cells = 800000;
  value list = VESK_INT(0);
  for (int i = 0; i < cells; i++) list = a.block(0, {a.dbl(i), list});
  // One root for both shapes, so the same write has to deal with the deep nesting and with the
  // many objects.
  value both = a.block(0, {deep, list});
  value m = vesk_output_value_to_bytes(both, VESK_INT(0));
  local_root_frame roots;
  value copy = VESK_UNIT;
  vesk_push_local_roots2(&roots, &m, &copy);
  std::string head(VESK_STRING_VAL(m), 20);
  // The root, one block for each level, and a cell and a float for each list entry: 1 + 300000 +
  // 1600000 = 1900001.
  EXPECT_EQ(header_word(head, 2), uint32_t(1 + depth + 2 * cells)) << "num_objects";
  // Every pair takes three words and every boxed float takes three: 3 + 900000 + 4800000 =
  // 5700003.
  EXPECT_EQ(header_word(head, 3), uint32_t(3 + 3 * depth + 6 * cells)) << "size_32";
  copy = vesk_input_val_from_bytes(m, 0);
  // Walked in a loop, since recursion over 300000 levels could exhaust the C stack. Nothing is
  // allocated meanwhile, so level needs no root.
  value level = VESK_FIELD(copy, 0);
  for (int i = depth - 1; i >= 0; i--) {
    // An assertion that stops the test, because the next lines would otherwise read fields from
    // something that is not a block.
    ASSERT_TRUE(VESK_IS_BLOCK(level));
    ASSERT_EQ(VESK_FIELD(level, 1), VESK_INT(i));
    level = VESK_FIELD(level, 0);
  }
  EXPECT_EQ(level, VESK_INT(-1));
  value cell = VESK_FIELD(copy, 1);
  for (int i = cells - 1; i >= 0; i--) {
    ASSERT_TRUE(VESK_IS_BLOCK(cell));
    ASSERT_EQ(vesk_double_val(VESK_FIELD(cell, 0)), double(i));
    cell = VESK_FIELD(cell, 1);
  }
  EXPECT_EQ(cell, VESK_INT(0));
  vesk_pop_local_roots(&roots);
}

// ---------------------------------------------------------------------------
// Reachable words, on blocks of the heap.

value heap_block(tag_t tag, std::initializer_list<value> fields)
{
  // Taken straight from the shared heap, so that the reachable-words count, which looks at heap
  // blocks only, has real ones to count.
  value v = vesk_alloc_shr(fields.size(), tag);
  mlsize_t i = 0;
  // The block has no contents yet, so its fields are set through vesk_initialize and not by plain
  // stores; a field may refer to a value made elsewhere, such as a string from vesk_copy_string.
  for (value f : fields) vesk_initialize(&VESK_FIELD(v, i++), f);
  return v;
}

TEST_F(ExternTest, ReachableWordsCountEachDistinctHeapBlockOnce)
{
  struct rw_case {
    const char *name;
    value (*build)();
    // Counts header words too. Two distinct fields give 3 + 2 + 2 = 7.
    vesk_intnat words;
  };
  const rw_case cases[] = {
      {"Integer", [] { return VESK_INT(12); }, 0},
      {"Atom", [] { return VESK_ATOM(0); }, 0},
      {"TwoDistinctFields", [] { return heap_block(0, {heap_block(0, {VESK_INT(1)}), heap_block(0, {VESK_INT(2)})}); }, 7},
      {"SameFieldTwice",
       [] {
         // The pair takes 3 words and x takes 2. Counting x at each use would give 7 instead of 5.
         value x = heap_block(0, {VESK_INT(1)});
         return heap_block(0, {x, x});
       },
       5},
      {"Cycle",
       [] {
         value x = heap_block(0, {VESK_INT(1), VESK_INT(0)});
         // The block is already complete when the cycle is tied, so the field is changed through
         // vesk_modify and not initialized a second time.
         vesk_modify(&VESK_FIELD(x, 1), x);
         return x;
       },
       3},
      {"StringsAreCountedNotScanned", [] { return heap_block(0, {vesk_copy_string("abcdefgh")}); }, 2 + 4},
      // Information word 3 << 1: the environment starts at field 3, so the
      // block in field 2 is below it and not followed.
      {"ClosureFieldsBelowTheEnvironment",
       [] {
         // Its two words must be missing from the result: the closure takes 5 and the environment
         // 3, while counting this block too would give 10.
         value below = heap_block(0, {VESK_INT(1)});
         value env = heap_block(0, {VESK_INT(2), VESK_INT(3)});
         return heap_block(TAG_CLOSURE, {VESK_INT(0), VESK_INT(3), below, env});
       },
       5 + 3},
  };
  for (const rw_case &c : cases) {
    SCOPED_TRACE(c.name);
    // Built right in the argument, so no other allocation comes between making the value and
    // counting it.
    EXPECT_EQ(vesk_obj_reachable_words(c.build()), VESK_INT(c.words));
  }
  // A static-data graph counts nothing: it is not in the heap.
  Arena a(4096);
  EXPECT_EQ(vesk_obj_reachable_words(a.block(0, {a.str("x")})), VESK_INT(0));
}

TEST_F(ExternTest, ReachableWordsAfterAWriteWithoutSharing)
{
  GlobalData globals;
  value x = heap_block(0, {VESK_INT(1)});
  value pair = heap_block(0, {x, x});
  Arena a(4096);
  // The write with sharing off comes first on purpose. If that setting carried over into the
  // count, x would be counted at both uses and the result would be 7, not 5.
  written(pair, a.flags({0}));
  EXPECT_EQ(vesk_obj_reachable_words(pair), VESK_INT(5));
}

// ---------------------------------------------------------------------------
// Writes re-entered while delivering.

value nested_result = VESK_UNIT;
// Set before the program runs and read by the handler, whose only argument is the one passed on by
// the bytecode.
bool handler_raises = false;
// The signal handler's body: a write of its own, then maybe a raise.
value write_in_handler(value)
{
  value pair = vesk_alloc_tuple(2);
  VESK_FIELD(pair, 0) = VESK_INT(41);
  VESK_FIELD(pair, 1) = VESK_INT(42);
  // Kept in a global that is registered as a root, since it is examined only after the interrupted
  // write has ended.
  nested_result = vesk_output_value_to_bytes(pair, VESK_INT(0));
  // Raises after the nested write is complete, so its bytes can be checked whether or not the
  // handler raises.
  if (handler_raises) vesk_failwith("raised by the handler");
  return VESK_UNIT;
}

// A custom type whose serialize function stands for a signal arriving while
// the walk runs: the handler runs at the first safe point, during delivery.
bool signal_sent = false;
// Writes four bytes like any other type, so apart from the recorded signal its output is the same
// on every call.
void serialize_signalling(value, vesk_uintnat *bsize_32, vesk_uintnat *bsize_64)
{
  // Records one signal at most, so the handler is not set off again if the value is written again.
  if (!signal_sent) {
    signal_sent = true;
    // Only notes the signal. Nothing runs here, inside the walk, where starting another write
    // would be fatal.
    vesk_record_signal(SIGUSR1);
  }
  vesk_serialize_int_4(7);
  *bsize_32 = *bsize_64 = 4;
}
custom_operations signalling_ops = {"_xsignal", nullptr, nullptr, nullptr, serialize_signalling, nullptr, nullptr,
                                    nullptr};

// A primitive called by EXT_CALL1 gets a single value, so the channel, the value to deliver and
// the caught exception pass through globals.
struct channel *delivery_channel = nullptr;
value delivered_value = VESK_UNIT;
value caught = VESK_UNIT;
bool was_caught = false;
value prim_install(value handler)
{
  // The action is an option: the handler closure is wrapped by vesk_alloc_some before it is
  // installed for the signal.
  vesk_install_signal_handler(VESK_INT(-12), vesk_alloc_some(handler));  // SIGUSR1
  return VESK_UNIT;
}
value prim_deliver(value)
{
  // Called from bytecode and not directly from the test, so that an exception raised by the signal
  // handler has a bytecode handler to reach.
  vesk_output_val(delivery_channel, delivered_value, VESK_INT(0));
  return VESK_UNIT;
}
value prim_caught(value exn)
{
  // A separate flag, because the caught value alone could not tell an exception from its initial
  // unit value.
  was_caught = true;
  caught = exn;
  return VESK_UNIT;
}

// Writes a value of several output blocks to a file channel while a handler
// writes another; exits 0 when both came out right. One program makes the
// handler, installs it and runs the write under an exception handler.
int write_while_a_handler_writes(bool raises)
{
  GlobalData globals;
  handler_raises = raises;
  static Arena a(1 << 20);
  int32_t data = 0;
  // The signalling value is the first field, so the signal is recorded early in the walk and is
  // already waiting when delivery begins.
  std::vector<value> fields{a.custom(&signalling_ops, &data, sizeof data)};
  // Thirty strings of 5000 bytes, about 150000 in all, so that the delivery passes through many
  // blocks of output.
  for (int i = 0; i < 30; i++) fields.push_back(a.str(repeat(char('A' + i), 5000)));
  delivered_value = a.block(0, fields);
  // Registered before the handler can store into it, so the nested string is kept and its address
  // updated by the collector.
  vesk_register_generational_global_root(&nested_result);
  // With the flag already set, the write that makes the reference bytes records no signal. It is
  // cleared afterwards so that the channel write does.
  signal_sent = true;
  const std::string expected = written(delivered_value);
  signal_sent = false;
  lorv_test::TempDir dir;
  std::string path = dir.write("out", "");
  delivery_channel = vesk_open_descriptor_out(open(path.c_str(), O_WRONLY | O_TRUNC));
  const lorv_test::primitive_map prims = {{"test_write", reinterpret_cast<void *>(write_in_handler)},
                                          {"test_install", reinterpret_cast<void *>(prim_install)},
                                          {"test_deliver", reinterpret_cast<void *>(prim_deliver)},
                                          {"test_caught", reinterpret_cast<void *>(prim_caught)}};
  // Static, so that the program lasts until the process exits: the installed closure f points into
  // its code.
  static std::unique_ptr<Program> p;
  // The closure f goes to test_install, then the write runs under handler h. Without a raise
  // POP_HANDLER and the first HALT end the run, while a raise goes to h, which records the
  // exception. When the signal is handled, f passes its argument to test_write.
  p = std::make_unique<Program>("MAKE_CLOSURE 0, f\nEXT_CALL1 test_install\nPUSH_HANDLER h\nLOAD_INT 0\n"
                                "EXT_CALL1 test_deliver\nPOP_HANDLER\nHALT\nh: EXT_CALL1 test_caught\nHALT\n"
                                "f: LOAD_SLOT0\nEXT_CALL1 test_write\nLEAVE 1\n",
                                prims);
  p->run();
  // Each check returns a number of its own, so the exit status of the child tells which one
  // failed.
  if (!signal_sent) return 10;
  // Puts what the program recorded into the same form that run_guarded gives, so describe can be
  // used on it.
  lorv_test::Outcome o{was_caught, caught};
  if (describe(o, globals) != (raises ? "Failure: raised by the handler" : "(nothing raised)")) return 11;
  // Still the unit value if the handler did not run or did not finish its own write.
  if (!VESK_IS_BLOCK(nested_result)) return 12;
  std::string nested(VESK_STRING_VAL(nested_result), vesk_string_length(nested_result));
  // A pair of 41 and 42: 0xA0 for two fields, then 0x40 + 41 = 0x69 and 0x40 + 42 = 0x6A. That is
  // one object of three words in either size.
  if (nested != header(3, 1, 3, 3) + bytes({0xA0, 0x69, 0x6A})) return 13;
  // Done after a raise as well, so what the channel still held reaches the file and is included in
  // the comparison.
  vesk_flush(delivery_channel);
  vesk_close_channel(delivery_channel);
  std::string out = lorv_test::read_file(path);
  if (!raises && out != expected) return 14;
  // Raised: whatever reached the file is a prefix of the value.
  if (raises && expected.compare(0, out.size(), out) != 0) return 15;
  return 0;
}

TEST_F(ExternTest, AHandlerMayWriteWhileAnotherWriteIsDelivered)
{
  // Runs in a child, so the signal handler, the registered root and the static program do not
  // carry over to other tests.
  EXPECT_EXIT(exit(write_while_a_handler_writes(false)), ::testing::ExitedWithCode(0), "");
}

TEST_F(ExternTest, AHandlerThatRaisesDuringDeliveryLeavesNoBlocksBehind)
{
  // The sanitizer build checks for leaks when the child exits.
  EXPECT_EXIT(exit(write_while_a_handler_writes(true)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
