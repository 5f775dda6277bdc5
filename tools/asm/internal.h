// Pieces shared by the assembler and the disassembler.
#ifndef LORVASM_INTERNAL_H
#define LORVASM_INTERNAL_H

#include "lorvasm.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lorvasm::detail {

// ---- Instruction set -------------------------------------------------------

struct InstrInfo {
  int opcode;
  const char *name;
  int operand_words;  // 0 for the two variable-length instructions
  const char *kinds;  // one letter per operand word, or "*"
};

inline constexpr InstrInfo instrs[] = {
#define VESK_INSTR(number, NAME, words, kinds) {number, #NAME, words, kinds},
#include "interp/instructions.def"
#undef VESK_INSTR
};
inline constexpr int opcode_count = int(std::size(instrs));
inline constexpr int op_dispatch = 87;
inline constexpr int op_make_rec_closures = 44;

constexpr bool instruction_list_is_consistent()
{
  for (int i = 0; i < opcode_count; ++i) {
    const InstrInfo &in = instrs[i];
    if (in.opcode != i) return false;
    int len = 0;
    while (in.kinds[len] != '\0') ++len;
    bool variable = in.kinds[0] == '*';
    if (variable != (i == op_dispatch || i == op_make_rec_closures)) return false;
    if (variable ? in.operand_words != 0 : len != in.operand_words) return false;
    for (int k = 0; !variable && k < len; ++k) {
      char c = in.kinds[k];
      if (c != 'n' && c != 'o' && c != 'p' && c != 'g') return false;
    }
  }
  return true;
}
static_assert(opcode_count == 149, "the instruction set has 149 opcodes");
static_assert(instruction_list_is_consistent(), "opcodes are dense and every operand word has one kind letter");

// The opcode of an instruction name in any letter case, or -1.
int find_opcode(std::string_view name);

// ---- Errors ----------------------------------------------------------------

struct Loc {
  std::string file;
  int line = 0;
};

// Thrown inside the library only; the API turns it into "file:line: message".
struct AsmError : std::runtime_error {
  Loc loc;
  AsmError(Loc where, const std::string &message) : std::runtime_error(message), loc(std::move(where)) {}
  std::string format() const;
};

// ---- Constants of the global data ------------------------------------------

// A constant as written in the source, or as decoded from a DATA section.
// `def_name` is set on an object introduced with "&name"; a Ref names one.
struct Const {
  enum class Kind { Int, String, Float, FloatArray, Block, Ref, CodePtr, BoxedInt };
  Kind kind = Kind::Int;
  int64_t int_value = 0;             // Int, BoxedInt
  int box_width = 0;                 // BoxedInt: 32 (int32), 64 (int64) or 0 (nativeint)
  std::string bytes;                 // String
  uint64_t float_bits = 0;           // Float
  std::vector<uint64_t> floats;      // FloatArray
  uint32_t tag = 0;                  // Block
  std::vector<Const> fields;         // Block
  std::string def_name;              // any numbered kind
  std::string ref_name;              // Ref
  std::string label;                 // CodePtr, as written
  uint32_t code_offset = 0;          // CodePtr, decoded: byte offset
  std::array<uint8_t, 16> digest{};  // CodePtr, decoded
  int obj_number = -1;               // decoded: object number, -1 if none
  int ref_target = -1;               // decoded Ref: object number
  Loc loc;
};

inline constexpr int64_t min_const_int = -(int64_t(1) << 30);
inline constexpr int64_t max_const_int = (int64_t(1) << 30) - 1;
// The boxed integer constants: keyword and width (0 for native integers).
struct BoxedIntKind {
  const char *keyword;
  const char *custom_id;
  int width;
};
inline constexpr BoxedIntKind boxed_int_kinds[] = {{"int32", "_i", 32}, {"int64", "_j", 64}, {"nativeint", "_n", 0}};

// Deeper constants are refused, so that no recursion below can overflow.
inline constexpr int max_const_depth = 10000;

// Byte offset of a code label, or throws AsmError at `loc`.
using LabelResolver = std::function<uint32_t(const std::string &label, const Loc &loc)>;

struct CodeInfo {
  LabelResolver resolve;
  std::array<uint8_t, 16> digest{};
};

// The canonical marshalled form of `root`, header included, with sharing of
// named objects. Throws AsmError on bad references or out-of-range values.
Bytes marshal(const Const &root, const CodeInfo *code);

// Decodes a marshalled value. Returns false unless the bytes are exactly one
// value whose items this format can express. Referenced objects get def_name
// "r<number>" and Refs the same ref_name. The result is not yet checked to be
// canonical: re-encode and compare for that.
bool unmarshal(std::span<const uint8_t> bytes, Const &root);

// ---- Debug information -----------------------------------------------------

// One source location attached to a code position (docs/assembly.md, `.loc`).
struct DebugEvent {
  uint32_t offset = 0;  // byte offset in CODE
  std::string file;
  int64_t line = 0, start_char = 0, end_char = 0;
  std::optional<std::string> def_name;
  Loc loc;
};

// The DBUG section holding `events` (in their order) as one unit.
Bytes encode_debug_section(const std::vector<DebugEvent> &events);
// Decodes a DBUG section; false unless encode_debug_section gives back
// exactly these bytes.
bool decode_debug_section(std::span<const uint8_t> bytes, std::vector<DebugEvent> &events);

// ---- Misc ------------------------------------------------------------------

// Runs `work` on a thread with a stack large enough for max_const_depth levels
// of every recursive walk, sanitizers included; `work` must not throw.
void run_with_large_stack(const std::function<void()> &work);

std::array<uint8_t, 16> md5(std::span<const uint8_t> bytes);

void put_be32(Bytes &out, uint32_t v);
uint32_t get_be32(const uint8_t *p);
uint32_t get_le32(const uint8_t *p);

// How the lexer classifies a word: integer, float, or identifier.
bool parse_int_word(std::string_view word, int64_t &value);
bool parse_float_word(std::string_view word, uint64_t &bits);
bool is_identifier_word(std::string_view word);

// Text for the disassembler's output, accepted back by the lexer.
std::string quote_bytes(std::string_view bytes);
std::string float_text(uint64_t bits);

}  // namespace lorvasm::detail

#endif
