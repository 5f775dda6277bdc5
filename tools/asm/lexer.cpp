/*
 * Turns assembly text into a flat list of tokens in one left-to-right pass, looking at most one
 * character ahead to choose the kind of token. String escapes and hexadecimal pairs are decoded on
 * the way, so later stages see plain bytes. Line ends become tokens of their own, and the line
 * counter that stamps each token also supplies the position in errors, which leave as AsmError
 * exceptions.
 */
#include "lexer.h"

#include <cctype>
#include <cstdio>

namespace lorvasm::detail {

namespace {

// Signs and dots count as word characters, so "-5" and "1.5e+3" each come out as one word; telling
// numbers from identifiers is left to later code.
bool is_word_char(char ch)
{
  // The ctype functions are undefined for negative values, which a plain char above 127 may have.
  int c = static_cast<unsigned char>(ch);
  return std::isalnum(c) || c == '_' || c == '.' || c == '$' || c == '+' || c == '-';
}

int hex_value(char ch)
{
  int c = static_cast<unsigned char>(ch);
  if (std::isdigit(c)) return c - '0';
  if (std::isxdigit(c)) return std::tolower(c) - 'a' + 10;
  return -1;
}

}  // namespace

std::vector<Token> tokenize(std::string_view text, const std::string &file, int first_line)
{
  std::vector<Token> tokens;
  int line = first_line;
  size_t i = 0;
  // Throws on every call, so code after a failed check can rely on the check. It captures line by
  // reference and thus reports the current one.
  auto fail = [&](const std::string &message) -> void { throw AsmError({file, line}, message); };
  while (i < text.size()) {
    char c = text[i];
    if (c == '\n') {
      // Pushed before the counter moves, so the token belongs to the line it ends.
      tokens.push_back({Token::Type::Newline, "", line});
      ++line;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == ';' || c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '"') {
      std::string bytes;
      ++i;
      for (;;) {
        // Strings may not cross a line end, which also keeps the line counter right.
        if (i >= text.size() || text[i] == '\n') fail("unterminated string");
        char ch = text[i++];
        if (ch == '"') break;
        if (ch != '\\') {
          bytes += ch;
          continue;
        }
        if (i >= text.size()) fail("unterminated string");
        char esc = text[i++];
        switch (esc) {
        case 'n': bytes += '\n'; break;
        case 't': bytes += '\t'; break;
        case 'r': bytes += '\r'; break;
        // Takes no further digits: \012 is a zero byte followed by the characters 1 and 2.
        case '0': bytes += '\0'; break;
        case '\\': bytes += '\\'; break;
        case '"': bytes += '"'; break;
        case 'x': {
          // A missing digit reads as -1, the same as a bad one, so both end in one message. \x41
          // gives 4 * 16 + 1 = 65.
          int hi = i < text.size() ? hex_value(text[i]) : -1;
          int lo = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
          if (hi < 0 || lo < 0) fail("\\x needs two hexadecimal digits");
          bytes += char(hi * 16 + lo);
          i += 2;
          break;
        }
        default: fail(std::string("unknown escape \\") + esc);
        }
      }
      tokens.push_back({Token::Type::String, bytes, line});
    } else if (c == 'x' && i + 1 < text.size() && text[i + 1] == '"') {
      std::string bytes;
      i += 2;
      for (;;) {
        if (i >= text.size() || text[i] == '\n') fail("unterminated hexadecimal string");
        if (text[i] == '"') break;
        // Blanks may separate pairs but not split one: "41 42" is two bytes, "4 1" is an error.
        if (text[i] == ' ' || text[i] == '\t') {
          ++i;
          continue;
        }
        int hi = hex_value(text[i]);
        int lo = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
        if (hi < 0 || lo < 0) fail("a hexadecimal string holds pairs of hexadecimal digits");
        bytes += char(hi * 16 + lo);
        i += 2;
      }
      ++i;
      tokens.push_back({Token::Type::HexString, bytes, line});
    } else if (c == '[' && i + 1 < text.size() && text[i + 1] == '|') {
      tokens.push_back({Token::Type::Punct, "[|", line});
      i += 2;
    } else if (c == '|' && i + 1 < text.size() && text[i + 1] == ']') {
      tokens.push_back({Token::Type::Punct, "|]", line});
      i += 2;
    } else if (std::string_view(":,[]&*=()").find(c) != std::string_view::npos) {
      tokens.push_back({Token::Type::Punct, std::string(1, c), line});
      ++i;
    } else if (is_word_char(c)) {
      size_t start = i;
      while (i < text.size() && is_word_char(text[i])) ++i;
      tokens.push_back({Token::Type::Word, std::string(text.substr(start, i - start)), line});
    } else {
      char shown[8];
      std::snprintf(shown, sizeof shown, "\\x%02X", static_cast<unsigned char>(c));
      fail(std::string("unexpected character ") +
           (std::isprint(static_cast<unsigned char>(c)) ? std::string("`") + c + "'" : shown));
    }
  }
  // Ends the last line even when the text has no final line break, so a consumer can count on a
  // Newline before End.
  tokens.push_back({Token::Type::Newline, "", line});
  tokens.push_back({Token::Type::End, "", line});
  return tokens;
}

}  // namespace lorvasm::detail
