// The global data in the canonical marshalled encoding: item bytes, header
// counts, sharing and cycles.
#include "internal.h"
#include "test_support.h"

namespace lorvasm::testing {
namespace {

// The four counts that follow the magic number, in the order in which they are stored.
struct Header {
  uint32_t data_len, num_objects, size_32, size_64;
};

// Checks the magic number and reads the big-endian words at bytes 4, 8, 12 and 16. The data must
// hold the full 20-byte header for these reads to stay inside it.
Header header_of(const Bytes& data) {
  EXPECT_GE(data.size(), 20u);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 4), hex("8495A6BE"));
  auto be32 = [&](size_t at) { return detail::get_be32(&data[at]); };
  return {be32(4), be32(8), be32(12), be32(16)};
}

// Skips the 20-byte header, so the data must be at least that long.
Bytes body_of(const Bytes& data) { return Bytes(data.begin() + 20, data.end()); }

struct DataCase {
  std::string name;
  std::string source;  // a whole program
  Bytes body;          // the data part after the header
  uint32_t num_objects, size_32, size_64;
};

// Builds a case whose program is a single .data directive. `body` is written in hex; cases with
// long bodies pass a placeholder and replace it afterwards.
DataCase data(std::string name, std::string constant, std::string body, uint32_t n, uint32_t s32,
              uint32_t s64) {
  return {std::move(name), ".data " + constant, hex(body), n, s32, s64};
}

// Joins the copies with commas, as list elements need: "1.0" three times gives "1.0, 1.0, 1.0".
std::string repeat(const std::string& item, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? ", " : "") + item;
  return out;
}

Bytes repeat_bytes(const Bytes& item, int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) out.insert(out.end(), item.begin(), item.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The last three numbers are the object count and the size in words on 32-bit and 64-bit
// platforms. An object costs one header word plus its contents; plain integers and empty blocks
// cost nothing. A string of n bytes takes 1 + (n + 4) / 4 and 1 + (n + 8) / 8 words, rounded down,
// so four bytes give 3 and 2. A float takes two words of contents on 32 bits and one on 64.
std::vector<DataCase> data_cases() {
  // Small values share a byte with their code. Integers 0 to 63 are 0x40 plus the value; a block
  // with a tag below 16 and at most 7 fields is 0x80 + tag + 16 * size, so seven fields with tag 0
  // give F0. Larger ones take 08 and a header word of size << 10 | tag: one field with tag 16
  // gives 0x410. A reference stores how many objects back its target is. In "nested_cycle" two
  // blocks are already numbered when `*x` is met, and x is number 0, hence 04 02.
  std::vector<DataCase> cases = {
      data("int_63", "63", "7F", 0, 0, 0),
      data("int_64", "64", "00 40", 0, 0, 0),
      data("int_minus_1", "-1", "00 FF", 0, 0, 0),
      data("int_128", "128", "01 00 80", 0, 0, 0),
      data("int_minus_129", "-129", "01 FF 7F", 0, 0, 0),
      data("int_32768", "32768", "02 00 00 80 00", 0, 0, 0),
      data("int_max", "0x3FFFFFFF", "02 3F FF FF FF", 0, 0, 0),
      data("int_min", "-1073741824", "02 C0 00 00 00", 0, 0, 0),
      data("empty_string", "\"\"", "20", 1, 2, 2),
      data("string_of_4", "\"ab\\x00\\n\"", "24 61 62 00 0A", 1, 3, 2),
      data("atom_0", "[0:]", "80", 0, 0, 0),
      data("atom_254", "[254:]", "08 00 00 00 FE", 0, 0, 0),
      data("empty_float_array", "[||]", "08 00 00 00 FE", 0, 0, 0),
      data("block_size_7", "[0: 1, 2, 3, 4, 5, 6, 7]", "F0 41 42 43 44 45 46 47", 1, 8, 8),
      data("block_size_8", "[tag 0: 1, 2, 3, 4, 5, 6, 7, 8]", "08 00 00 20 00 41 42 43 44 45 46 47 48", 1, 9, 9),
      data("block_tag_16", "[16: 1]", "08 00 00 04 10 41", 1, 2, 2),
      data("boxed_float", "1.5", "0C 00 00 00 00 00 00 F8 3F", 1, 3, 2),
      data("float_bits", "float(0x7FF8000000000001)", "0C 01 00 00 00 00 00 F8 7F", 1, 3, 2),
      data("negative_zero", "-0.0", "0C 00 00 00 00 00 00 00 80", 1, 3, 2),
      data("float_array", "[| 1, -inf |]", "0E 02 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 F0 FF", 1, 5, 3),
      // Boxed integers: fixed-size custom blocks, payload big-endian; a
      // native integer's starts with the marker of a 32-bit value.
      data("int32", "int32(-2)", "19 5F 69 00 FF FF FF FE", 1, 3, 3),
      data("int32_hex_bits", "int32(0x80000000)", "19 5F 69 00 80 00 00 00", 1, 3, 3),
      data("int64", "int64(0x0102030405060708)", "19 5F 6A 00 01 02 03 04 05 06 07 08", 1, 4, 3),
      data("int64_min", "int64(-9223372036854775808)", "19 5F 6A 00 80 00 00 00 00 00 00 00", 1, 4, 3),
      data("nativeint", "nativeint(2147483647)", "19 5F 6E 00 01 7F FF FF FF", 1, 3, 3),
      data("shared_int64", "[0: &b int64(-1), *b]", "A0 19 5F 6A 00 FF FF FF FF FF FF FF FF 04 01", 2, 7, 6),
      // The same string twice: written once, then as a reference to object 1.
      data("shared_pair", "[0: &s \"x\", *s]", "A0 21 78 04 01", 2, 5, 5),
      data("anonymous_not_shared", "[0: \"x\", \"x\"]", "A0 21 78 21 78", 3, 7, 7),
      data("cycle", "&x [0: 1, *x]", "A0 41 04 01", 1, 3, 3),
      data("nested_cycle", "&x [1: [2: *x, *x]]", "91 A2 04 02 04 02", 2, 5, 5),
      data("multi_line", "[0:\n  1,\n  [|2.0|]\n]", "A0 41 0E 01 00 00 00 00 00 00 00 40", 2, 6, 5),
      {"no_data_is_an_empty_block", "HALT", hex("80"), 0, 0, 0},
      {"globals_in_order", ".global a = 1\n.global b = \"s\"", hex("A0 41 21 73"), 2, 5, 5},
      {"globals_share_names", ".global a = &s \"s\"\n.global b = *s", hex("A0 21 73 04 01"), 2, 5, 5},
  };
  // Strings change encoding at 32 and 256 bytes.
  cases.push_back(data("string_31", "\"" + std::string(31, 'a') + "\"",
                       "", 1, 1 + 35 / 4, 1 + 39 / 8));
  // 31 is the last length that fits in the code byte: 0x20 + 31 = 0x3F.
  cases.back().body = concat({hex("3F"), Bytes(31, 'a')});
  cases.push_back(data("string_32", "\"" + std::string(32, 'a') + "\"", "09 20", 1, 1 + 36 / 4, 1 + 40 / 8));
  // From 32 bytes on, the code 09 is followed by a one-byte length.
  cases.back().body = concat({hex("09 20"), Bytes(32, 'a')});
  cases.push_back(data("string_256", "\"" + std::string(256, 'a') + "\"", "", 1, 1 + 260 / 4, 1 + 264 / 8));
  // 256 no longer fits in one byte, so 0A carries a four-byte big-endian length.
  cases.back().body = concat({hex("0A 00 00 01 00"), Bytes(256, 'a')});
  // Float arrays change encoding at 256 elements.
  Bytes one = hex("00 00 00 00 00 00 F0 3F");
  cases.push_back(data("floats_255", "[|" + repeat("1.0", 255) + "|]", "", 1, 1 + 2 * 255, 1 + 255));
  // The count 255 still fits in the single byte after 0E. The elements themselves are
  // little-endian.
  cases.back().body = concat({hex("0E FF"), repeat_bytes(one, 255)});
  cases.push_back(data("floats_256", "[|" + repeat("1.0", 256) + "|]", "", 1, 1 + 2 * 256, 1 + 256));
  // With 256 elements the code becomes 07 and the count takes four big-endian bytes.
  cases.back().body = concat({hex("07 00 00 01 00"), repeat_bytes(one, 256)});
  // A reference over 300 other objects needs two bytes of distance:
  // 302 objects are numbered when it is read, s is number 1.
  cases.push_back(data("ref_16", "[0: &s \"\", " + repeat("\"\"", 300) + ", *s]", "", 302, 1 + 302 + 301 * 2,
                       1 + 302 + 301 * 2));
  // The block has 302 fields, s, 300 more strings and the reference, so its header word is 302 <<
  // 10 = 0x4B800. The distance is 302 - 1 = 301 = 0x012D, past the one-byte limit of 255, hence 05
  // and two bytes. For the sizes, the block takes 1 + 302 words and the 301 strings two words
  // each.
  cases.back().body = concat({hex("08 00 04 B8 00 20"), Bytes(300, 0x20), hex("05 01 2D")});
  cases.back().num_objects = 302;
  return cases;
}

class Marshal : public ::testing::TestWithParam<DataCase> {};

TEST_P(Marshal, CanonicalBytesAndHeader) {
  const DataCase& c = GetParam();
  Bytes data = data_bytes(assemble_ok(c.source));
  Header h = header_of(data);
  EXPECT_EQ(body_of(data), c.body);
  // The stored length leaves out the header itself.
  EXPECT_EQ(h.data_len, data.size() - 20);
  EXPECT_EQ(h.num_objects, c.num_objects);
  EXPECT_EQ(h.size_32, c.size_32);
  EXPECT_EQ(h.size_64, c.size_64);
}

INSTANTIATE_TEST_SUITE_P(Constants, Marshal, ::testing::ValuesIn(data_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Marshal, CodePointerCarriesOffsetAndDigestOfTheCode) {
  Bytes file = assemble_ok(".data [0: code(f), code(start)]\nstart: PUSH\nHALT\nf: LEAVE 1");
  Bytes code = *find_section(file, "CODE");
  // The digest covers the whole code section, so changing any instruction changes the bytes of
  // both pointers.
  std::array<uint8_t, 16> digest = detail::md5(code);
  Bytes d(digest.begin(), digest.end());
  Bytes body = body_of(data_bytes(file));
  // Offsets are in bytes: `f` follows two one-word instructions, so it is at 8, and `start` is at
  // 0. The full digest is repeated after each offset rather than shared.
  EXPECT_EQ(body, concat({hex("A0 10 00 00 00 08"), d, hex("10 00 00 00 00"), d}));
  // The three words are the block's header and its two fields.
  EXPECT_EQ(header_of(data_bytes(file)).size_32, 3u);  // code pointers add nothing
}

TEST(Md5, KnownDigests) {
  struct Case {
    std::string input, digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},  // padding needs a second block
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    auto d = detail::md5(std::span(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()));
    char text[33];
    // Each call writes two digits and a terminator, which the next call overwrites. The last
    // terminator lands in text[32], so the buffer needs 33 bytes.
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", d[i]);
    EXPECT_EQ(std::string(text), c.digest) << c.input;
  }
}

}  // namespace
}  // namespace lorvasm::testing
