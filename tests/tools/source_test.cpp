// The file layout and its overrides, include search, and error messages.
#include "test_support.h"

namespace lorvasm::testing {
namespace {

// An unreadable layout is reported here and gives an empty list, so the caller's comparison fails
// as well instead of reading a layout that is not there.
std::vector<std::string> names_of(const Bytes& file) {
  std::vector<std::string> names;
  std::string error;
  auto layout = read_layout(file, &error);
  EXPECT_TRUE(layout) << error;
  if (layout)
    for (const SectionEntry& s : layout->sections) names.push_back(s.name);
  return names;
}

// Zero bytes inside the string are kept, but a plain literal stops at its first zero when it
// becomes a std::string. Callers that need zeros pass a length too.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Asking for more bytes than there are gives the whole file, not an iterator before its beginning.
Bytes tail(const Bytes& b, size_t n) { return Bytes(b.end() - std::min(n, b.size()), b.end()); }

Bytes join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Layout, SmallestProgramByteForByte) {
  // Code words are little-endian, while the data header, the table and the count are big-endian.
  // The DATA length 00000015 is 21: five 4-byte header words and one byte of content. PRIM is
  // empty but still has a table entry. With the magic the file has 4 + 21 + 24 + 4 + 12 = 65
  // bytes.
  Bytes expected = hex(
      "8F000000"                                    // CODE: HALT
      "8495A6BE 00000001 00000000 00000000 00000000 80"  // DATA: the empty global block
      "434F4445 00000004 5052494D 00000000 44415441 00000015"
      "00000003");
  Bytes magic = bytes_of(VESK_EXEC_MAGIC);
  expected.insert(expected.end(), magic.begin(), magic.end());
  EXPECT_EQ(assemble_ok("HALT"), expected);
}

// A .section alone is added after the default sections, as XTRA is here. Once a .place appears,
// only the sections named by .place or .section are written, in source order and with repeats
// kept. In the default order DLPT comes before DLLS, although the source names the library first.
TEST(Layout, SectionOrder) {
  struct Case {
    const char* source;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"HALT", {"CODE", "PRIM", "DATA"}},
      {".dll \"b\"\n.dllpath \"/x\"", {"CODE", "DLPT", "DLLS", "PRIM", "DATA"}},
      {".dll lib", {"CODE", "DLLS", "PRIM", "DATA"}},
      {".section \"XTRA\" \"a\"\nHALT", {"CODE", "PRIM", "DATA", "XTRA"}},
      {".place DATA\n.section XTRA\n.place CODE\n.place CODE", {"DATA", "XTRA", "CODE", "CODE"}},
      {".place PRIM\n.section \"CODE\" 1 2 3", {"PRIM", "CODE"}},
      {".place DLLS", {"DLLS"}},  // placed even when empty
  };
  for (const Case& c : cases) EXPECT_EQ(names_of(assemble_ok(c.source)), c.names) << c.source;
}

TEST(Layout, SectionContents) {
  Bytes file = assemble_ok(
      ".dll \"a\"\n.dll b\n.dllpath \"d/e\"\n.section \"XTRA\" \"hi\", 0, x\"fF01\"\n.bytes 255\n");
  // The explicit length 4 keeps both terminating zeros, which a plain literal would lose.
  EXPECT_EQ(*find_section(file, "DLLS"), bytes_of(std::string("a\0b\0", 4)));
  EXPECT_EQ(section_names(file, "DLPT"), std::vector<std::string>{"d/e"});
  // The last FF comes from the .bytes line, which continues the section opened just before it.
  EXPECT_EQ(*find_section(file, "XTRA"), hex("6869 00 FF01 FF"));
  // An empty CODE section still has to be found, so no instructions is not the same as no section.
  EXPECT_EQ(*find_section(file, "CODE"), Bytes{});
}

// The overrides change only what the file claims: CODE holds 4 bytes but its entry says 100
// (0x64), and the count says 7 for a single entry. The 24 bytes compared are that entry (8), the
// count (4) and the magic (12).
TEST(Layout, OverridesOfTableAndTrailer) {
  Bytes file = assemble_ok(".place CODE\n.setlen 100\n.count 7\n.magic \"ABCDEFGHIJKL\"\nHALT");
  EXPECT_EQ(tail(file, 24), join(hex("434F4445 00000064 00000007"), bytes_of("ABCDEFGHIJKL")));
}

TEST(Layout, PrefixJunkAppendAndTruncate) {
  Bytes file = assemble_ok(".prefix \"pre\"\n.place CODE\n.junk \"zz\"\nHALT");
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 9), hex("707265 8F000000 7A7A"));
  auto layout = read_layout(file);
  ASSERT_TRUE(layout);
  // Sections are located backwards from the table. It starts at byte 9, after 3 bytes of prefix, 4
  // of code and 2 of junk, and CODE is 4 long, so its start is taken to be 9 - 4 = 5.
  EXPECT_EQ(layout->first_section, 5u);  // the junk is counted as part of the prefix
  EXPECT_EQ(layout->sections.size(), 1u);

  Bytes plain = assemble_ok("HALT");
  EXPECT_EQ(assemble_ok("HALT\n.append \"tail\" 0"), join(plain, hex("7461696C00")));
  // The cut is made after the append, so removing 4 bytes takes away exactly the 4 of "tail".
  EXPECT_EQ(assemble_ok("HALT\n.append \"tail\"\n.truncate 4"), plain);
  EXPECT_EQ(assemble_ok("HALT\n.truncate 2"), Bytes(plain.begin(), plain.end() - 2));
}

// The expected file is the first line followed by the program assembled without it, so the line
// must not disturb the table. A carriage return is kept, and a line that ends the source without a
// newline gains one.
TEST(Layout, ShebangLine) {
  struct Case {
    const char* source;
    const char* line;
    const char* rest;
  };
  const Case cases[] = {{"#!/usr/bin/env lorvrun -v\nHALT", "#!/usr/bin/env lorvrun -v\n", "HALT"},
                        {"#!/bin/run\r\nHALT", "#!/bin/run\r\n", "HALT"},
                        {"#!/bin/run", "#!/bin/run\n", ""}};
  for (const Case& c : cases)
    EXPECT_EQ(assemble_ok(c.source), join(bytes_of(c.line), assemble_ok(c.rest))) << c.source;
  // Line numbers after a "#!" line still count it.
  EXPECT_EQ(assemble_string("#!x\nPUSH\nBAD", "t.s").error, "t.s:3: unknown instruction `BAD'");
}

// The whole message is compared, file name and line number included, so any change of wording has
// to be made here too.
struct ErrorCase {
  const char* source;
  const char* error;
};

class Errors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Errors, ReportFileLineAndMessage) {
  AssembleResult r = assemble_string(GetParam().source, "t.s");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, GetParam().error);
}

// Many numbers sit one step past a limit: 2147483648 is 2^31, and 1073741824 is 2^30, the first
// value too large for 31 signed bits. The line reported is that of the offending token, so a bad
// element on the third line of a .data gives t.s:3. The 61 bytes in the .truncate case are an
// empty program: 21 of DATA, 24 of table and 16 of trailer.
INSTANTIATE_TEST_SUITE_P(
    Source, Errors,
    ::testing::Values(
        ErrorCase{"PUSH\nFROB 1", "t.s:2: unknown instruction `FROB'"},
        ErrorCase{"JUMP nowhere", "t.s:1: undefined label `nowhere'"},
        ErrorCase{".data int32(2147483648)", "t.s:1: int32( ) takes an integer of 32 bits, found `2147483648'"},
        ErrorCase{".data int32(0x100000000)", "t.s:1: int32( ) takes an integer of 32 bits, found `0x100000000'"},
        ErrorCase{".data nativeint(-2147483649)",
                  "t.s:1: nativeint( ) takes an integer of 32 bits, found `-2147483649'"},
        ErrorCase{".data int64(9223372036854775808)",
                  "t.s:1: int64( ) takes an integer of 64 bits, found `9223372036854775808'"},
        ErrorCase{".data int64(0x10000000000000000)",
                  "t.s:1: int64( ) takes an integer of 64 bits, found `0x10000000000000000'"},
        ErrorCase{".data int64(1.5)", "t.s:1: int64( ) takes an integer of 64 bits, found `1.5'"},
        ErrorCase{"a: PUSH\n\na: HALT", "t.s:3: duplicate label `a' (first defined at t.s:1)"},
        ErrorCase{"DISPATCH [x] [y]\nx:", "t.s:1: undefined label `y'"},
        ErrorCase{"LOAD_GLOBAL g", "t.s:1: undefined global `g'"},
        ErrorCase{".global a = 1\n.global a = 2", "t.s:2: duplicate global `a'"},
        ErrorCase{".global a = 1\n.data 2", "t.s:2: .data cannot be combined with .global"},
        ErrorCase{".data 2\n.global a = 1", "t.s:2: .global cannot be combined with .data"},
        ErrorCase{"LOAD_INT", "t.s:1: LOAD_INT takes 1 operand(s)"},
        ErrorCase{"JUMP_IF_EQ 1", "t.s:1: JUMP_IF_EQ takes 2 operand(s)"},
        ErrorCase{"PUSH 1", "t.s:1: unexpected text after the operands, found `1'"},
        ErrorCase{"LOAD_INT x", "t.s:1: expected an integer operand, found `x'"},
        ErrorCase{"LOAD_INT 0x100000000", "t.s:1: operand 4294967296 does not fit in 32 bits"},
        ErrorCase{".word -2147483649", "t.s:1: operand -2147483649 does not fit in 32 bits"},
        ErrorCase{".data 1073741824", "t.s:1: integer 1073741824 does not fit in 31 bits"},
        ErrorCase{".data [0:\n 1,\n -1073741825]", "t.s:3: integer -1073741825 does not fit in 31 bits"},
        ErrorCase{".data [0: *x, &x \"a\"]", "t.s:1: `*x' comes before the object it names"},
        ErrorCase{".data [0: *y]", "t.s:1: `*y' names no object"},
        ErrorCase{".data [0: &x \"a\",\n &x \"b\"]", "t.s:2: duplicate definition of `&x'"},
        ErrorCase{".data &x 5", "t.s:1: `&x' names an integer, atom or code pointer, which are never shared"},
        ErrorCase{".data [256: 1]", "t.s:1: block tag out of range 0..255"},
        ErrorCase{".data [0: 1", "t.s:1: expected a constant before the end of the line"},
        ErrorCase{".data code(nope)", "t.s:1: undefined label `nope'"},
        ErrorCase{".section \"TOOLONG\"", "t.s:1: a section name has exactly 4 bytes"},
        ErrorCase{".section XTRA 256", "t.s:1: byte value 256 out of range 0..255"},
        ErrorCase{".magic \"short\"", "t.s:1: the magic has exactly 12 bytes"},
        ErrorCase{".setlen 4", "t.s:1: .setlen follows a .place or .section"},
        ErrorCase{".bytes 1", "t.s:1: .bytes continues a .section, .junk, .prefix or .append"},
        ErrorCase{".place FOO", "t.s:1: expected one of CODE, DLPT, DLLS, PRIM, DATA, DBUG, found `FOO'"},
        ErrorCase{".truncate 1000", "t.s:1: .truncate 1000 is longer than the 61-byte file"},
        ErrorCase{".frob", "t.s:1: unknown directive `.frob'"},
        ErrorCase{".dll \"\"", "t.s:1: the name is empty"},
        ErrorCase{"PUSH\n.data \"abc", "t.s:2: unterminated string"},
        ErrorCase{".data \"\\q\"", "t.s:1: unknown escape \\q"},
        ErrorCase{".data \"\\x4\"", "t.s:1: \\x needs two hexadecimal digits"},
        ErrorCase{"PUSH @", "t.s:1: unexpected character `@'"},
        ErrorCase{"1abc: HALT", "t.s:1: `1abc' is not a valid label name"},
        ErrorCase{".include \"missing.s\"", "t.s:1: cannot find include file \"missing.s\""}));

// The brackets are never closed, yet the error is about depth: the parser stops at its limit
// before it reaches the end of the text.
TEST(Errors, DeepNestingIsRefusedNotCrashed) {
  std::string text = ".data ";
  for (int i = 0; i < 20000; ++i) text += "[0: ";
  AssembleResult r = assemble_string(text, "t.s");
  EXPECT_EQ(r.error, "t.s:1: constant nested too deeply");
}

// GoogleTest builds a new fixture object for each test, so every test starts with an empty
// directory of its own.
class Includes : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(Includes, SearchOrderAndSharedNames) {
  dir.write("main.s", ".include \"sub/a.s\"\nJUMP in_b\n.global m = 1\n");
  // a.s finds b.s beside itself before the -I directories, and c.s only through them.
  dir.write("sub/a.s", ".global a = 2\n.include \"b.s\"\n.include \"c.s\"\n");
  dir.write("sub/b.s", "in_b: LOAD_GLOBAL m\n");
  // Files holding WRONG are decoys. If the search picked one, assembly would stop at an unknown
  // instruction, so success shows that each was passed over.
  dir.write("inc1/b.s", "WRONG\n");
  // d.s is found beside c.s in inc1, the directory of the file that includes it.
  dir.write("inc1/c.s", ".include \"d.s\"\n");
  dir.write("inc1/d.s", "LOAD_INT 1\n");
  dir.write("inc2/d.s", "WRONG\n");
  dir.write("inc2/c.s", "WRONG\n");
  AssembleResult r = assemble_file(dir.file("main.s"), {dir.file("inc1"), dir.file("inc2")});
  ASSERT_TRUE(r.ok) << r.error;
  // in_b: LOAD_GLOBAL m (global 1, after a), LOAD_INT 1, JUMP in_b.
  EXPECT_EQ(code_words(r.bytes), (std::vector<int32_t>{53, 1, 103, 1, 84, -5}));
}

TEST_F(Includes, ErrorsNameTheIncludedFile) {
  dir.write("main.s", "PUSH\n.include \"x.s\"\n");
  dir.write("x.s", "PUSH\n\nBAD\n");
  AssembleResult r = assemble_file(dir.file("main.s"));
  EXPECT_EQ(r.error, dir.file("x.s") + ":3: unknown instruction `BAD'");
}

TEST_F(Includes, CyclesAreErrors) {
  dir.write("x.s", "PUSH\n.include \"y.s\"\n");
  dir.write("y.s", ".include \"x.s\"\n");
  dir.write("self.s", "\n.include \"self.s\"\n");
  AssembleResult r = assemble_file(dir.file("x.s"));
  EXPECT_EQ(r.error, dir.file("y.s") + ":1: include cycle: `" + dir.file("x.s") + "' is already being read");
  r = assemble_file(dir.file("self.s"));
  EXPECT_EQ(r.error, dir.file("self.s") + ":2: include cycle: `" + dir.file("self.s") + "' is already being read");
}

// The cycle check concerns files still being read. The first p.s is finished when the second
// .include is met, so its PUSH is simply assembled twice.
TEST_F(Includes, SameFileTwiceIsNotACycle) {
  dir.write("main.s", ".include \"p.s\"\n.include \"p.s\"\n");
  dir.write("p.s", "PUSH\n");
  AssembleResult r = assemble_file(dir.file("main.s"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(code_words(r.bytes), (std::vector<int32_t>{9, 9}));
}

}  // namespace
}  // namespace lorvasm::testing
