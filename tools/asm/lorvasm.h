// lorvasm: the bytecode assembler and disassembler as a library.
//
// The text format is described in docs/assembly.md. Everything here works on
// bytes in memory; only assemble_file, read_file and write_executable touch
// the file system. Errors are reported as values, never as exceptions.
#ifndef LORVASM_H
#define LORVASM_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/version.h"

namespace lorvasm {

using Bytes = std::vector<uint8_t>;

// The magic that ends every executable, in the last 12 bytes of the file.
inline constexpr std::string_view executable_magic = VESK_EXEC_MAGIC;

struct AssembleResult {
  bool ok = false;
  Bytes bytes;        // the whole executable when ok
  std::string error;  // "file:line: message" when not ok
};

// Assembles the source file at `path`. `.include` searches the including
// file's directory first, then `include_dirs` in order.
AssembleResult assemble_file(const std::string &path, const std::vector<std::string> &include_dirs = {});

// Assembles source text. `file_name` names the text in messages, and its
// directory is searched first by `.include` (use "" for the current one).
AssembleResult assemble_string(std::string_view source, const std::string &file_name = "<string>",
                               const std::vector<std::string> &include_dirs = {});

struct DisassembleResult {
  bool ok = false;
  std::string text;   // source that assembles back to the same bytes
  std::string error;  // a message without file name when not ok
};

// Disassembles an executable. Fails only when the trailer or section table
// does not fit in the file.
DisassembleResult disassemble(std::span<const uint8_t> file);

// One entry of the section table; `offset` counts bytes from the file start.
struct SectionEntry {
  std::string name;  // 4 bytes
  uint32_t length = 0;
  uint64_t offset = 0;
};

struct ExecutableLayout {
  uint32_t section_count = 0;
  std::string magic;           // 12 bytes, as found
  uint64_t first_section = 0;  // bytes before the first section
  std::vector<SectionEntry> sections;
};

// Reads the trailer and section table. Returns nullopt and sets `error`
// when they do not fit in the file.
std::optional<ExecutableLayout> read_layout(std::span<const uint8_t> file, std::string *error = nullptr);

// The contents of the last section named `name` (the one the runtime reads),
// or nullopt when the file has none or its table is unreadable.
std::optional<Bytes> find_section(std::span<const uint8_t> file, std::string_view name);

// The CODE section as little-endian 32-bit words (a trailing partial word is
// dropped); empty when there is no CODE section.
std::vector<int32_t> code_words(std::span<const uint8_t> file);

// The zero-terminated names of a PRIM, DLLS or DLPT section, up to the first
// empty name; empty when there is no such section.
std::vector<std::string> section_names(std::span<const uint8_t> file, std::string_view name);

// The names of the primitives, in the order of their numbers.
inline std::vector<std::string> prim_names(std::span<const uint8_t> file) { return section_names(file, "PRIM"); }

// The DATA section (one marshalled value, header included).
inline Bytes data_bytes(std::span<const uint8_t> file) { return find_section(file, "DATA").value_or(Bytes{}); }

// Reads a whole file; nullopt and `error` set on failure.
std::optional<Bytes> read_file(const std::string &path, std::string *error = nullptr);

// Writes `bytes` to `path` atomically: a temporary file in the same directory
// is renamed over `path` on success and removed on failure. The mode is 0755
// when the bytes start with "#!", else 0644. Returns "" or an error message.
std::string write_executable(const std::string &path, std::span<const uint8_t> bytes);

}  // namespace lorvasm

#endif
