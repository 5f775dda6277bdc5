// Instruction encoding: one case per operand kind, offsets both ways, and the
// two variable-length layouts word by word.
#include "internal.h"
#include "test_support.h"

#include <set>

namespace lorvasm::testing {
namespace {

// `words` is the whole expected code section as signed 32-bit words, opcodes included. `name`
// becomes part of the test's name, so it must be unique and use only letters, digits and
// underscores.
struct EncodingCase {
  const char* name;
  const char* source;
  std::vector<int32_t> words;
};

class Encoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(Encoding, GivesTheWords) {
  Bytes file = assemble_ok(GetParam().source);
  EXPECT_EQ(code_words(file), GetParam().words);
}

// A branch offset counts words from the offset's own position, not from the start of the
// instruction. In "forward_branch" the operand is word 1 and `end` is word 3, giving 2; a jump to
// itself gives 0 - 1 = -1. In "closure_code_offset" the offset is word 2 and `f` is word 4, again
// 2. The table instructions measure all their entries from one base, the first table word: in
// "dispatch_layout" `b` gives 7 - 2 = 5 in both tables. The word before holds the second table's
// length in its high half and the first's in its low half. Globals are numbered by declaration,
// even when used earlier.
INSTANTIATE_TEST_SUITE_P(
    Instructions, Encoding,
    ::testing::Values(
        EncodingCase{"no_operand", "PUSH\nHALT", {9, 143}},
        EncodingCase{"plain_integer", "LOAD_SLOT 7", {8, 7}},
        EncodingCase{"negative_and_hex", "LOAD_INT -5\nLOAD_INT 0x10\nLOAD_INT -0x10", {103, -5, 103, 16, 103, -16}},
        EncodingCase{"full_32_bits", "LOAD_INT 0xFFFFFFFF\nLOAD_INT -2147483648", {103, -1, 103, INT32_MIN}},
        EncodingCase{"any_letter_case", "load_int 1\nPush_Load_Int 2", {103, 1, 108, 2}},
        EncodingCase{"two_operands_space_separated", "TAILCALL 2 5", {36, 2, 5}},
        EncodingCase{"forward_branch", "JUMP end\nPUSH\nend: HALT", {84, 2, 9, 143}},
        EncodingCase{"backward_branch", "top: PUSH\nJUMP top", {9, 84, -2}},
        EncodingCase{"branch_to_itself", "x: JUMP x", {84, -1}},
        EncodingCase{"label_at_the_end", "JUMP e\ne:", {84, 1}},
        EncodingCase{"numeric_offset", "JUMP -7", {84, -7}},
        EncodingCase{"offset_is_second_operand", "JUMP_IF_EQ 3, t\nt: HALT", {131, 3, 1, 143}},
        EncodingCase{"closure_code_offset", "MAKE_CLOSURE 2, f\nHALT\nf: LEAVE 1", {43, 2, 2, 143, 40, 1}},
        EncodingCase{"return_frame_and_handler",
                     "PUSH_RETURN_FRAME r\nPUSH_HANDLER h\nr: HALT\nh: THROW", {31, 3, 89, 2, 143, 91}},
        EncodingCase{"several_labels_on_one_word", "a: b:\nc: JUMP a\nJUMP b", {84, -1, 84, -3}},
        EncodingCase{"primitive_by_first_use",
                     "EXT_CALL1 b\nEXT_CALLN 3, a\nEXT_CALL2 b", {93, 0, 98, 3, 1, 94, 0}},
        EncodingCase{"primitive_by_number", "EXT_CALL1 7", {93, 7}},
        EncodingCase{"global_by_name_and_number",
                     "LOAD_GLOBAL y\nLOAD_GLOBAL_FIELD x, 4\nSTORE_GLOBAL 9\n.global x = 1\n.global y = 2",
                     {53, 1, 55, 0, 4, 57, 9}},
        // T is the first table word (index 2); a, b, c are at 0, 7 and 8.
        EncodingCase{"dispatch_layout", "a: DISPATCH [a, b, c] [b, a]\nb: HALT\nc: HALT",
                     {87, 2 << 16 | 3, -2, 5, 6, 5, -2, 143, 143}},
        EncodingCase{"dispatch_on_several_lines", "DISPATCH [\n  x,\n  x\n] [x]\nx: HALT",
                     {87, 1 << 16 | 2, 3, 3, 3, 143}},
        EncodingCase{"dispatch_empty_tables", "DISPATCH [] []", {87, 0}},
        EncodingCase{"dispatch_numeric_entries", "DISPATCH [5] [-1]", {87, 1 << 16 | 1, 5, -1}},
        // T is the first offset word (index 3); f and g are at 5 and 6.
        EncodingCase{"rec_closures_layout", "MAKE_REC_CLOSURES 4 [f, g]\nf: HALT\ng: HALT",
                     {44, 2, 4, 2, 3, 143, 143}},
        EncodingCase{"rec_closures_backward", "f: HALT\nMAKE_REC_CLOSURES 0, [f]", {143, 44, 1, 0, -4}},
        EncodingCase{"raw_words", ".word 149, -1, 0xFFFFFFFF\n.word 7 8", {149, -1, -1, 7, 8}},
        EncodingCase{"comments", "; a comment\nPUSH ; after\n# hash comment\nHALT # after", {9, 143}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Encoding, PrimitiveTableOrder) {
  struct Case {
    const char* source;
    std::vector<std::string> prims;
  };
  // Names enter the table at their first use or declaration, whichever comes first, and repeating
  // one adds nothing. A call by number adds no name, so in the third case the declared name is the
  // only entry.
  const Case cases[] = {
      {"EXT_CALL1 b\nEXT_CALL1 a\nEXT_CALL1 b", {"b", "a"}},
      {".prim z\nEXT_CALL1 b\n.prim z\n.prim a\nEXT_CALL1 a", {"z", "b", "a"}},
      {"EXT_CALL1 3\n.prim \"odd name\"", {"odd name"}},
      {"HALT", {}},
  };
  for (const Case& c : cases) {
    Bytes file = assemble_ok(c.source);
    EXPECT_EQ(prim_names(file), c.prims) << c.source;
  }
  // A primitive declared after its first use keeps the number it got there.
  EXPECT_EQ(code_words(assemble_ok("EXT_CALL1 b\n.prim a\n.prim b\nEXT_CALL1 a")),
            (std::vector<int32_t>{93, 0, 93, 1}));
}

// Operand counts from the loader's threading rules, independent of the list.
TEST(InstructionList, OperandCountsMatchTheLoader) {
  // Opcodes followed by exactly one operand word. This set and the next must stay disjoint, since
  // the first one wins in the lookup below.
  const std::set<int> one = {8,  18, 19, 20, 25, 30, 31, 32, 37, 38, 39, 40, 42, 48,
                             52, 53, 54, 57, 59, 61, 63, 64, 65, 66, 71, 72, 77, 78,
                             84, 85, 86, 89, 93, 94, 95, 96, 97, 103, 108, 127, 128};
  const std::set<int> two = {36, 43, 55, 56, 62, 98, 131, 132, 133, 134, 135, 136, 139, 140, 141};
  for (const detail::InstrInfo& in : detail::instrs) {
    // An opcode in neither set must be listed with 0 operand words. That would include 44 and 87,
    // whose length depends on their tables and so has no fixed count.
    int expected = one.count(in.opcode) ? 1 : two.count(in.opcode) ? 2 : 0;
    EXPECT_EQ(in.operand_words, expected) << in.name;
  }
}

TEST(InstructionList, BranchOperandsAreCodeOffsets) {
  // Each of these opcodes is also in one of the two operand count sets above. Not every
  // two-operand opcode belongs here: 141 takes two words, neither of them an offset.
  const std::set<int> with_offset = {31, 43, 84, 85, 86, 89, 131, 132, 133, 134, 135, 136, 139, 140};
  for (const detail::InstrInfo& in : detail::instrs) {
    // An 'o' anywhere in `kinds` marks a code offset, so its position among the operands does not
    // matter here.
    bool has_offset = std::string_view(in.kinds).find('o') != std::string_view::npos;
    // The comparison works both ways: an offset missing from the list fails, and so does one
    // marked on an opcode outside the set.
    EXPECT_EQ(has_offset, with_offset.count(in.opcode) == 1) << in.name;
  }
}

}  // namespace
}  // namespace lorvasm::testing
