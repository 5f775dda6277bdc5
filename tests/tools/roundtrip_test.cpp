// lorvas -> lorvdis -> lorvas gives identical bytes, and the disassembly is
// structured where the bytes allow it and raw where they do not.
#include "internal.h"
#include "test_support.h"

#include <random>

namespace lorvasm::testing {
namespace {

namespace fs = std::filesystem;

// Disassembles, reassembles, and checks the bytes and the text are stable.
void expect_round_trip(const Bytes& original, const std::string& what) {
  DisassembleResult d = disassemble(original);
  // A fatal failure here returns from this helper only, so a caller that loops over many inputs
  // carries on with the next one.
  ASSERT_TRUE(d.ok) << what << ": " << d.error;
  AssembleResult again = assemble_string(d.text, "disassembly.s");
  ASSERT_TRUE(again.ok) << what << ": " << again.error << "\n" << d.text;
  EXPECT_EQ(again.bytes, original) << what << "\n" << d.text;
  // When the bytes matched, this second pass checks that equal input gives equal text, with
  // nothing carried over from the first call.
  DisassembleResult d2 = disassemble(again.bytes);
  EXPECT_EQ(d2.text, d.text) << what;
}

std::vector<fs::path> sources_under(const fs::path& dir, bool recursive) {
  std::vector<fs::path> found;
  std::error_code ec;
  // A missing directory gives an empty list instead of an exception, so a caller that depends on
  // finding files has to check the size itself.
  if (!fs::is_directory(dir, ec)) return found;
  auto add = [&](const fs::directory_entry& e) {
    if (e.is_regular_file() && e.path().extension() == ".s") found.push_back(e.path());
  };
  if (recursive)
    for (const auto& e : fs::recursive_directory_iterator(dir)) add(e);
  else
    for (const auto& e : fs::directory_iterator(dir)) add(e);
  // Directory iteration has no defined order. Sorting makes each run visit the files, and report
  // failures, in the same sequence.
  std::sort(found.begin(), found.end());
  return found;
}

TEST(RoundTrip, Fixtures) {
  fs::path dir = LORVASM_FIXTURES_DIR;
  // The search is not recursive, so sources in the inc subdirectory take part only when a fixture
  // includes them.
  std::vector<fs::path> fixtures = sources_under(dir, false);
  // Without this minimum, a wrong directory would leave the loop with nothing to do and the test
  // would pass.
  ASSERT_GE(fixtures.size(), 8u) << "fixtures missing from " << dir;
  for (const fs::path& f : fixtures) {
    AssembleResult r = assemble_file(f.string(), {(dir / "inc").string()});
    ASSERT_TRUE(r.ok) << r.error;
    expect_round_trip(r.bytes, f.filename().string());
  }
}

// Every program of the test suite, whatever its contents, found with the
// include directories the build gives them.
TEST(RoundTrip, TestPrograms) {
  const fs::path includes = fs::path(LORVASM_PROGRAMS_DIR) / "include";
  for (const fs::path& f : sources_under(LORVASM_PROGRAMS_DIR, true)) {
    if (f.parent_path() == includes) continue;  // fragments, not programs
    AssembleResult r = assemble_file(f.string(), {LORVASM_STDLIB_DIR, includes.string()});
    ASSERT_TRUE(r.ok) << r.error;
    std::string err;
    // Programs that test the launcher on malformed files may have a table
    // that does not fit; lorvdis refuses those by design.
    if (!read_layout(r.bytes, &err)) continue;
    expect_round_trip(r.bytes, f.string());
  }
}

// A source with the substrings its disassembly must and must not contain. A substring with a
// newline inside or at its end also pins where lines break and which lines are neighbours.
struct ShapeCase {
  const char* name;
  const char* source;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

class Shape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(Shape, StructuredWhereTheBytesAllow) {
  Bytes file = assemble_ok(GetParam().source);
  DisassembleResult d = disassemble(file);
  ASSERT_TRUE(d.ok) << d.error;
  // Non-fatal checks let one run list every missing or unexpected substring of a case.
  for (const std::string& s : GetParam().present)
    EXPECT_NE(d.text.find(s), std::string::npos) << "missing `" << s << "' in\n" << d.text;
  for (const std::string& s : GetParam().absent)
    EXPECT_EQ(d.text.find(s), std::string::npos) << "unexpected `" << s << "' in\n" << d.text;
}

// Labels are named after word positions. In code_with_labels the three instructions before b fill
// words 0 to 11, so b becomes L12. A jump operand counts from its own word: in `JUMP 2' the
// operand is word 1, so the target is word 3, the operand of LOAD_INT. No instruction starts
// there, so no label can be placed and the number stays. In trailer_and_table_as_comments the "#!"
// line with its newline is 9 bytes long, which is why CODE starts at offset 9.
INSTANTIATE_TEST_SUITE_P(
    Disassembly, Shape,
    ::testing::Values(
        ShapeCase{"code_with_labels",
                  "a: JUMP_IF_LT 3, b\nDISPATCH [a] [b]\nMAKE_REC_CLOSURES 2 [a, b]\nb: HALT",
                  {"L0:\n    JUMP_IF_LT 3, L12\n    DISPATCH [L0] [L12]\n    MAKE_REC_CLOSURES 2, [L0, L12]\nL12:\n    HALT\n"},
                  {".word", ".section"}},
        ShapeCase{"names_of_globals_and_primitives",
                  ".global x = [0: 1]\nEXT_CALLN 2, vesk_f\nLOAD_GLOBAL x",
                  {".prim vesk_f\n", ".global g0 = [0: 1]\n", "EXT_CALLN 2, vesk_f\n", "LOAD_GLOBAL g0\n"},
                  {".data"}},
        ShapeCase{"trailer_and_table_as_comments", "#!/bin/x\nHALT",
                  {"#!/bin/x\n; trailer: 3 sections, magic \"" VESK_EXEC_MAGIC "\"\n",
                   ";   \"CODE\"  length 4  offset 9\n", "; 9 bytes before the first section\n"},
                  {".prefix", ".magic"}},
        ShapeCase{"middle_of_an_instruction_stays_numeric", "JUMP 2\nLOAD_INT 5",
                  {"    JUMP 2\n    LOAD_INT 5\n"}, {"L3", "L0:"}},
        ShapeCase{"bad_opcodes_are_words", ".word 149, 7, -1\nHALT", {".word 149\n    LOAD_SLOT7\n    .word -1\n"}, {}},
        ShapeCase{"truncated_instruction", "PUSH\n.word 36, 1", {"PUSH\n    .word 36, 1\n"}, {"TAILCALL"}},
        ShapeCase{"root_not_a_tag_0_block", ".data [1: 2]", {".data [1: 2]\n"}, {".global"}},
        ShapeCase{"shared_root", ".data &r [0: *r]", {".data &r0 [0: *r0]\n"}, {".global"}},
        ShapeCase{"non_canonical_data_is_raw",
                  ".layout\n.place CODE\n.section DATA x\"8495A6BE 00000002 00000000 00000000 00000000 0001\"",
                  {".section \"DATA\" x\"8495A6BE000000020000000000000000000000000001\"\n"}, {".place DATA", ".global"}},
        ShapeCase{"boxed_integers", ".global a = [0: int32(-1), int64(-9223372036854775808), nativeint(7)]",
                  {".global g0 = [0: int32(-1), int64(-9223372036854775808), nativeint(7)]\n"}, {".section"}},
        ShapeCase{"native_integer_of_a_64_bit_host_is_raw",
                  ".layout\n.place CODE\n.section DATA x\"8495A6BE 00000009 00000001 00000003 00000003 195F6E00 02000000 01\"",
                  {".section \"DATA\""}, {"nativeint(", ".global"}},
        ShapeCase{"duplicate_primitive_names_are_raw", ".layout\n.section PRIM \"a\" 0 \"a\" 0\n.place CODE\nEXT_CALL1 1",
                  {".section \"PRIM\"", "EXT_CALL1 1\n"}, {".prim"}},
        ShapeCase{"only_the_last_standard_section_is_structured",
                  ".layout\n.section CODE 1 0 0 0\n.place CODE\nHALT",
                  {".section \"CODE\" x\"01000000\"\n.place CODE\n", "    HALT\n"}, {"LOAD_SLOT1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The smallest file with a valid trailer: a 4-byte section count of zero and the 12-byte magic. It
// is built by hand, so the disassembler has to write text that makes the assembler leave out its
// usual sections.
TEST(RoundTrip, ZeroSectionFile) {
  Bytes file = hex("00000000");
  for (char c : executable_magic) file.push_back(uint8_t(c));
  expect_round_trip(file, "16-byte file");
}

// Random code words, biased towards opcodes and small offsets, exercise every
// fallback of the code decoder.
TEST(RoundTrip, RandomCode) {
  // The fixed seed and the plain remainders give the same programs on every platform, since the
  // standard defines the output of mt19937 but not that of its distributions.
  std::mt19937 rng(1234);
  for (int round = 0; round < 300; ++round) {
    // The leading `.word 0' lets each later word be added as ", w" and keeps the source valid when
    // n is 0. The two primitives and one global give small operands something to name, while
    // larger ones fall outside.
    std::string source = ".prim a\n.prim b\n.global x = 1\n.word 0";
    int n = int(rng() % 40);
    for (int i = 0; i < n; ++i) {
      uint32_t pick = rng() % 10;
      // Six words in ten are 0 to 151, a range that runs past the opcodes (149 is not one). Three
      // in ten are -12 to 12, likely to act as short jumps or small indexes, and the last is any
      // 32-bit value.
      int64_t w = pick < 6 ? int64_t(rng() % 152) : pick < 9 ? int64_t(rng() % 25) - 12 : int64_t(int32_t(rng()));
      source += ", " + std::to_string(w);
    }
    AssembleResult r = assemble_string(source, "random.s");
    ASSERT_TRUE(r.ok) << r.error;
    expect_round_trip(r.bytes, source);
  }
}

// Damaged global data never crashes the decoder and still round-trips.
TEST(RoundTrip, DamagedData) {
  // The sample mixes strings, floats, a float array, integers of several sizes and two references
  // to a shared block, so that damage can land on many kinds of encoding.
  Bytes good = data_bytes(assemble_ok(".data &x [0: 1, \"ab\", [| 1.5 |], 2.5, [3: *x, 300, -70000], *x]"));
  std::mt19937 rng(99);
  for (int round = 0; round < 400; ++round) {
    Bytes data = good;
    // Every fourth round cuts the data to between 0 and size - 1 bytes, so it always loses
    // something and may become empty. The other rounds keep the length and overwrite one to three
    // bytes: round 1 does two, round 2 three, round 3 one.
    if (round % 4 == 0) {
      data.resize(rng() % data.size());
    } else {
      for (int k = 0; k < 1 + round % 3; ++k) data[rng() % data.size()] = uint8_t(rng());
    }
    std::string source = ".layout\n.place CODE\n.section DATA";
    char byte[8];
    for (uint8_t b : data) {
      // The longest text is " 255", which with its terminator takes 5 of the 8 bytes.
      std::snprintf(byte, sizeof byte, " %u", b);
      source += byte;
    }
    AssembleResult r = assemble_string(source, "damaged.s");
    ASSERT_TRUE(r.ok) << r.error;
    expect_round_trip(r.bytes, source);
  }
}

// Long lists nest deeply; deeper than the decoder follows, DATA stays raw.
TEST(RoundTrip, DeeplyNestedData) {
  std::string list = ".data ";
  for (int i = 0; i < 9000; ++i) list += "[0: 1, ";
  // The innermost tail is the integer 0, followed by one closing bracket for each of the 9000
  // opened above.
  list += "0" + std::string(9000, ']');
  expect_round_trip(assemble_ok(list), "a list of 9000 elements");

  // The nest is written as raw bytes because the assembler refuses constants nested too deeply.
  // The second word of the header, 00004E21, is 20001: one byte for each of the 20000 blocks and
  // one for the value inside the last.
  std::string deeper = ".layout\n.place CODE\n.section DATA x\"8495A6BE 00004E21 00004E20 00009C40 00009C40\"";
  deeper += "\n.bytes x\"" + std::string(2 * 20000, '9') + "\"";
  // Turns the second digit of each pair into 1, so every byte reads 91. The index counts back from
  // the closing quote, so this loop must run before the final 0x40 is added.
  for (size_t i = 0; i < 20000; ++i) deeper[deeper.size() - 1 - 2 * 20000 + 2 * i + 1] = '1';
  deeper += " 0x40";
  Bytes file = assemble_ok(deeper);
  DisassembleResult d = disassemble(file);
  // Giving up on the structure is not an error: the disassembly succeeds and shows the section as
  // bytes.
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_NE(d.text.find(".section \"DATA\""), std::string::npos);
  expect_round_trip(file, "20000 nested blocks");
}

TEST(Disassemble, RefusesFilesWhoseTableDoesNotFit) {
  // The last four bytes of the prefix become the section count, and what precedes them is the
  // section data and the table.
  auto with_magic = [](const std::string& prefix_hex) {
    Bytes b = hex(prefix_hex);
    for (char c : executable_magic) b.push_back(uint8_t(c));
    return b;
  };
  struct Case {
    const char* name;
    Bytes file;
    const char* error;
  };
  // Table entries are 8 bytes, a name and a length. The two wrapping cases need sums wider than 32
  // bits: 0x20000000 entries of 8 bytes make 2^32, as do two lengths of 0x80000000, and either
  // would look like 0 if cut to 32 bits.
  const Case cases[] = {
      {"empty", {}, "not a bytecode executable: shorter than the 16-byte trailer"},
      {"fifteen_bytes", Bytes(15, 0), "not a bytecode executable: shorter than the 16-byte trailer"},
      {"count_too_large", with_magic("00000001"),
       "not a bytecode executable: a table of 1 sections does not fit in the 16-byte file"},
      {"count_wraps_32_bits", with_magic("20000000"),
       "not a bytecode executable: a table of 536870912 sections does not fit in the 16-byte file"},
      {"section_too_long", with_magic("41414141 00000001 00000001"),
       "not a bytecode executable: the sections (1 bytes) do not fit before the section table at byte 0"},
      {"lengths_wrap_32_bits", with_magic("00 41414141 80000000 42424242 80000000 00000002"),
       "not a bytecode executable: the sections (4294967296 bytes) do not fit before the section table at byte 1"},
  };
  for (const Case& c : cases) {
    DisassembleResult d = disassemble(c.file);
    EXPECT_FALSE(d.ok) << c.name;
    EXPECT_EQ(d.error, c.error) << c.name;
  }
}

}  // namespace
}  // namespace lorvasm::testing
