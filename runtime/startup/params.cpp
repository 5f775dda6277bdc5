// Run-time parameters, from LORVRUNPARAM (or VESKRUNPARAM).
//
// Items are comma-separated "letter=value". A value is decimal, or hex after
// "0x", optionally followed by k, M or G (shifts of 10, 20 and 30 bits); a
// letter without "=" means 1. Numbers wrap modulo 2^32 like the shifts, and
// unknown letters and trailing junk inside an item are ignored.
#include <cctype>
#include <cstdio>

#include "diag/backtrace.h"
#include "startup/startup.h"

extern "C" {

VESK_API vesk_uintnat vesk_init_policy = 2;
VESK_API vesk_uintnat vesk_cleanup_on_exit = 0;
VESK_API vesk_uintnat vesk_init_heap_wsz = 126976;
VESK_API vesk_uintnat vesk_use_huge_pages = 0;
VESK_API vesk_uintnat vesk_init_heap_chunk_sz = 15;
VESK_API vesk_uintnat vesk_init_max_stack_wsz = 1048576;
VESK_API vesk_uintnat vesk_init_custom_major_ratio = 44;
VESK_API vesk_uintnat vesk_init_custom_minor_ratio = 100;
VESK_API vesk_uintnat vesk_init_custom_minor_max_bsz = 8192;
VESK_API vesk_uintnat vesk_init_percent_free = 120;
VESK_API vesk_uintnat vesk_init_max_percent_free = 500;
VESK_API vesk_uintnat vesk_parser_trace = 0;
VESK_API vesk_uintnat vesk_init_minor_heap_wsz = 262144;
VESK_API vesk_uintnat vesk_trace_level = 0;
VESK_API vesk_uintnat vesk_init_major_window = 1;

}  // extern "C"

namespace {

// Reads one unsigned number of the given base at *p; false if no digit is
// there. The value wraps modulo 2^32.
bool scan_number(const char *&p, unsigned base, vesk_uintnat *out)
{
  vesk_uintnat n = 0;
  const char *q = p;
  for (;; q++) {
    unsigned digit;
    if (*q >= '0' && *q <= '9') digit = unsigned(*q - '0');
    else if (base == 16 && *q >= 'a' && *q <= 'f') digit = unsigned(*q - 'a' + 10);
    else if (base == 16 && *q >= 'A' && *q <= 'F') digit = unsigned(*q - 'A' + 10);
    else break;
    n = n * base + digit;
  }
  if (q == p) return false;
  *out = n;
  p = q;
  return true;
}

// "=%u%c" then "=0x%x%c": each conversion that succeeds overwrites what it
// read, so "=0x400" first reads 0 with the multiplier 'x', then 0x400 with none.
// A leading sign is accepted as an unsigned conversion would (negating modulo 2^32).
bool scan_item(const char *text, const char *prefix, unsigned base, vesk_uintnat *val, char *mult)
{
  const char *p = text;
  for (const char *q = prefix; *q != '\0'; q++, p++) {
    if (*p != *q) return false;
  }
  while (isspace(static_cast<unsigned char>(*p))) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    p++;
  }
  vesk_uintnat n;
  if (!scan_number(p, base, &n)) return false;
  *val = negative ? 0u - n : n;
  if (*p != '\0') *mult = *p;
  return true;
}

vesk_uintnat scan_value(const char *text)
{
  vesk_uintnat val = 1;
  char mult = ' ';
  scan_item(text, "=", 10, &val, &mult);
  scan_item(text, "=0x", 16, &val, &mult);
  if (mult == 'k') val <<= 10;
  else if (mult == 'M') val <<= 20;
  else if (mult == 'G') val <<= 30;
  return val;
}

vesk_uintnat *parameter_global(char letter)
{
  switch (letter) {
  case 'a': return &vesk_init_policy;
  case 'h': return &vesk_init_heap_wsz;
  case 'H': return &vesk_use_huge_pages;
  case 'i': return &vesk_init_heap_chunk_sz;
  case 'l': return &vesk_init_max_stack_wsz;
  case 'M': return &vesk_init_custom_major_ratio;
  case 'm': return &vesk_init_custom_minor_ratio;
  case 'n': return &vesk_init_custom_minor_max_bsz;
  case 'o': return &vesk_init_percent_free;
  case 'O': return &vesk_init_max_percent_free;
  case 's': return &vesk_init_minor_heap_wsz;
  case 't': return &vesk_trace_level;
  case 'v': return &vesk_verb_gc;
  case 'w': return &vesk_init_major_window;
  case 'W': return &vesk_runtime_warnings;
  default: return nullptr;
  }
}

}  // namespace

namespace vesk {

void record_backtraces(vesk_intnat level) { vesk_record_backtraces(level); }

}  // namespace vesk

extern "C" {

VESK_API void vesk_parse_lorvrunparam(void)
{
  const char *opt = vesk_secure_getenv("LORVRUNPARAM");
  if (opt == nullptr) opt = vesk_secure_getenv("VESKRUNPARAM");
  if (opt == nullptr) return;
  while (*opt != '\0') {
    char letter = *opt++;
    if (letter == ',') continue;
    vesk_uintnat *global = parameter_global(letter);
    if (global != nullptr || letter == 'b' || letter == 'c' || letter == 'p') {
      vesk_uintnat v = scan_value(opt);
      if (letter == 'b') vesk::record_backtraces(vesk_intnat(v));
      else if (letter == 'c') vesk_cleanup_on_exit = v != 0;
      else if (letter == 'p') vesk_parser_trace = v != 0;
      else *global = v;
    }
    while (*opt != '\0' && *opt++ != ',') {
    }
  }
}

}  // extern "C"
