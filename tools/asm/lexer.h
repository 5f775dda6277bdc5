// Tokens of the assembly text.
#ifndef LORVASM_LEXER_H
#define LORVASM_LEXER_H

#include "internal.h"

namespace lorvasm::detail {

struct Token {
  enum class Type { Word, String, HexString, Punct, Newline, End };
  Type type = Type::End;
  std::string text;  // Word: as written; String/HexString: the bytes; Punct: the sign
  int line = 0;
};

// Splits a whole file into tokens, ending with End. Comments run from ';' or
// '#' to the end of the line; the caller removes a "#!" first line beforehand.
std::vector<Token> tokenize(std::string_view text, const std::string &file, int first_line);

}  // namespace lorvasm::detail

#endif
