// Words of the text format, instruction names and the MD5 digest that code
// pointers in the global data carry.
#include "internal.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace lorvasm::detail {

// Turns words of the assembler text into opcodes, integers and the bit patterns of doubles, and
// writes strings and doubles out as text. The reading functions report failure through their
// result (-1 or false) and leave the message to the caller. Doubles travel as their 64 bits, so
// signs and NaN patterns are not lost. parse_float_word settles what counts as a float:
// is_identifier_word refuses its words and float_text tests its candidates with it. Apart from
// these stand a runner that gives deep work a large stack and an MD5 digest over a span of bytes.
int find_opcode(std::string_view name)
{
  for (const InstrInfo &in : instrs) {
    std::string_view canonical = in.name;
    if (canonical.size() != name.size()) continue;
    bool same = true;
    // Only the input is converted to upper case, so table names have to be upper case already:
    // "add" matches "ADD" but would not match "Add". The equal lengths checked above keep both
    // indices in range.
    for (size_t i = 0; i < name.size() && same; ++i)
      same = std::toupper(static_cast<unsigned char>(name[i])) == canonical[i];
    if (same) return in.opcode;
  }
  return -1;
}

std::string AsmError::format() const { return loc.file + ":" + std::to_string(loc.line) + ": " + what(); }

// A word that looks like an integer but is too large saturates, so that every
// range check after it fails with a message about the range.
bool parse_int_word(std::string_view word, int64_t &value)
{
  size_t i = 0;
  bool negative = false;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) negative = word[i++] == '-';
  int base = 10;
  // The prefix is looked for after the sign, so "-0x10" gives -16. A plain "0" is too short for
  // this test and stays decimal.
  if (i + 1 < word.size() && word[i] == '0' && (word[i + 1] == 'x' || word[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // No digits are left after the sign and prefix: "", "-" and "0x" end here, with value untouched.
  if (i == word.size()) return false;
  uint64_t magnitude = 0;
  constexpr uint64_t saturated = uint64_t(1) << 62;
  for (; i < word.size(); ++i) {
    int c = static_cast<unsigned char>(word[i]);
    int digit;
    if (std::isdigit(c)) digit = c - '0';
    else if (base == 16 && std::isxdigit(c)) digit = std::tolower(c) - 'a' + 10;
    else return false;
    magnitude = magnitude * base + digit;
    if (magnitude > saturated) magnitude = saturated;
  }
  value = negative ? -int64_t(magnitude) : int64_t(magnitude);
  return true;
}

// The word must have a '.' or an exponent, so "1.5" and "1e3" are floats while "100" is left to
// the integer parser. bits is written only on success.
bool parse_float_word(std::string_view word, uint64_t &bits)
{
  struct Special {
    const char *text;
    uint64_t bits;
  };
  // These spellings are matched exactly and have fixed bits, so the sign of a NaN does not depend
  // on strtod.
  static constexpr Special specials[] = {
      {"nan", 0x7FF8000000000000}, {"+nan", 0x7FF8000000000000}, {"-nan", 0xFFF8000000000000},
      {"inf", 0x7FF0000000000000}, {"+inf", 0x7FF0000000000000}, {"-inf", 0xFFF0000000000000},
  };
  for (const Special &s : specials) {
    if (word == s.text) {
      bits = s.bits;
      return true;
    }
  }
  size_t i = (!word.empty() && (word[0] == '+' || word[0] == '-')) ? 1 : 0;
  bool starts_like_number =
      i < word.size() &&
      (std::isdigit(static_cast<unsigned char>(word[i])) ||
       (word[i] == '.' && i + 1 < word.size() && std::isdigit(static_cast<unsigned char>(word[i + 1]))));
  // strtod would also take leading blanks, hexadecimal floats and words such as "infinity"; these
  // two tests keep them out.
  if (!starts_like_number || word.find_first_of("xX") != std::string_view::npos) return false;
  if (word.find_first_of(".eE") == std::string_view::npos) return false;
  std::string text(word);
  char *end = nullptr;
  errno = 0;
  double d = std::strtod(text.c_str(), &end);
  // "1.5abc" and "1e" leave a tail that strtod did not use, and "1e999" overflows to infinity; all
  // three are refused.
  if (end != text.c_str() + text.size() || std::isinf(d) || std::isnan(d)) return false;
  std::memcpy(&bits, &d, 8);
  return true;
}

bool is_identifier_word(std::string_view word)
{
  if (word.empty()) return false;
  int first = static_cast<unsigned char>(word[0]);
  if (!(std::isalpha(first) || first == '_' || first == '.' || first == '$')) return false;
  for (char ch : word) {
    int c = static_cast<unsigned char>(ch);
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '$' || c == '+' || c == '-')) return false;
  }
  uint64_t bits;
  // "inf", "nan" and ".5" pass the character tests above, so they are turned away here and no word
  // is both an identifier and a float.
  return !parse_float_word(word, bits);
}

std::string quote_bytes(std::string_view bytes)
{
  std::string out = "\"";
  for (char ch : bytes) {
    // Without the unsigned conversion a byte such as 0xFF could be negative and print as more than
    // two hex digits.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c >= 0x20 && c < 0x7F) {
      out += char(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out + "\"";
}

std::string float_text(uint64_t bits)
{
  // The same four patterns as in the specials of parse_float_word. Other NaN patterns skip the
  // loop and come out in the hexadecimal form at the end.
  if (bits == 0x7FF8000000000000) return "nan";
  if (bits == 0xFFF8000000000000) return "-nan";
  if (bits == 0x7FF0000000000000) return "inf";
  if (bits == 0xFFF0000000000000) return "-inf";
  double d;
  std::memcpy(&d, &bits, 8);
  // The shortest decimal form that reads back to the same bits.
  for (int precision = 1; std::isfinite(d) && precision <= 17; ++precision) {
    char text[40];
    std::snprintf(text, sizeof text, "%.*g", precision, d);
    std::string s = text;
    // %g writes 2.0 as "2", which parse_float_word would refuse, so ".0" is added. 100.0 already
    // succeeds at precision 1 as "1e+02" and is returned like that.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    uint64_t back;
    if (parse_float_word(s, back) && back == bits) return s;
  }
  char text[40];
  std::snprintf(text, sizeof text, "float(0x%016llX)", static_cast<unsigned long long>(bits));
  return text;
}

// Runs work to its end before returning, on the new thread or, if that cannot be started, on the
// caller's stack. work has to catch its own exceptions, since one leaving the thread function
// cannot reach the caller.
void run_with_large_stack(const std::function<void()> &work)
{
  constexpr size_t stack_bsz = size_t(256) << 20;  // reserved, touched only as deep as used
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, stack_bsz) == 0 &&
                 pthread_create(
                     &thread, &attr,
                     [](void *arg) -> void * {
                       (*static_cast<const std::function<void()> *>(arg))();
                       return nullptr;
                     },
                     const_cast<std::function<void()> *>(&work)) == 0;
  pthread_attr_destroy(&attr);
  // The thread holds only a pointer to work, so the join also keeps that object alive for as long
  // as it is used.
  if (started) pthread_join(thread, nullptr);
  else work();
}

// MD5 as in RFC 1321.
std::array<uint8_t, 16> md5(std::span<const uint8_t> bytes)
{
  static constexpr uint32_t shift_amounts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  uint32_t k[64];
  for (int i = 0; i < 64; ++i) k[i] = uint32_t(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));

  Bytes msg(bytes.begin(), bytes.end());
  uint64_t bit_len = uint64_t(bytes.size()) * 8;
  // The marker byte is added even if the length already fits. 55 bytes become 56 and need no
  // zeros, giving one chunk; 56 bytes become 57, are filled up to 120 and give two.
  msg.push_back(0x80);
  while (msg.size() % 64 != 56) msg.push_back(0);
  for (int i = 0; i < 8; ++i) msg.push_back(uint8_t(bit_len >> (8 * i)));

  uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  for (size_t chunk = 0; chunk < msg.size(); chunk += 64) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = get_le32(&msg[chunk + 4 * i]);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      uint32_t rotated = a + f + k[i] + m[g];
      a = d;
      d = c;
      c = b;
      // A left rotation; the amounts run from 4 to 23, so neither shift reaches the full width of
      // 32, which would be undefined.
      b = b + ((rotated << shift_amounts[i]) | (rotated >> (32 - shift_amounts[i])));
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
  }
  std::array<uint8_t, 16> digest;
  // Each state word gives its low byte first: digest[5] is bits 8 to 15 of h[1].
  for (int i = 0; i < 16; ++i) digest[i] = uint8_t(h[i / 4] >> (8 * (i % 4)));
  return digest;
}

}  // namespace lorvasm::detail
