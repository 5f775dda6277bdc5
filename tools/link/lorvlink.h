// lorvlink: turns a bytecode executable into one native executable.
//
// The native executable carries the executable's code, its global data and
// a marshalled table of its other sections, and starts through
// vesk_startup_code, linked with the static runtime. Its primitive table is
// written here, in the order of the PRIM section: primitive number i of the
// code is entry i, so the code runs unchanged, and a primitive that a
// library of the DLLS section provides is an ordinary symbol reference,
// resolved by linking that library. The runtime library's own table of
// builtin primitives is then not linked in: the generated one takes its
// names.
#ifndef LORVLINK_H
#define LORVLINK_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace lorvlink {

struct Program {
  std::vector<uint8_t> code;           // the CODE section, little-endian words
  std::vector<uint8_t> data;           // the DATA section, header included
  std::vector<uint8_t> section_table;  // marshalled list of (name, contents)
  std::vector<std::string> primitives;  // PRIM, in the order of their numbers
  std::vector<std::string> libraries;   // DLLS names, without ".so"
  std::vector<std::string> library_dirs;  // DLPT directories
};

// Reads a bytecode executable. On failure returns false and sets `error`.
bool read_program(std::span<const uint8_t> file, Program &program, std::string &error);

// The C99 source of the native executable's main and tables. Returns false
// and sets `error` when a primitive's name cannot be a C symbol or clashes
// with the names the source defines itself.
bool generate_source(const Program &program, std::string &source, std::string &error);

}  // namespace lorvlink

#endif
