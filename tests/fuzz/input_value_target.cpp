#include "input_value_target.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "fuzz_runtime.h"
#include "interp/fail.h"
#include "memory/memory.h"
#include "vesk/address_class.h"
#include "vesk/alloc.h"
#include "vesk/bigarray.h"
#include "vesk/custom.h"
#include "vesk/intext.h"

namespace lorv_fuzz {

namespace {

[[noreturn]] void round_trip_finding(const char *what)
{
  fprintf(stderr, "fuzz target: round trip: %s\n", what);
  abort();
}

bool is_block_in_value_area(value v) { return VESK_IS_BLOCK(v) && VESK_IS_IN_VALUE_AREA(v); }

// The writer writes a forward block as the value it forwards to, unless
// that is a forward, lazy or float block (which could not take its place).
value forwarded(value v)
{
  while (is_block_in_value_area(v) && VESK_TAG_VAL(v) == TAG_FORWARD && VESK_WOSIZE_VAL(v) != 0) {
    value target = VESK_FIELD(v, 0);
    if (is_block_in_value_area(target)) {
      tag_t t = VESK_TAG_VAL(target);
      if (t == TAG_FORWARD || t == TAG_LAZY || t == TAG_DOUBLE) break;
    } else if (VESK_IS_BLOCK(target)) {
      break;
    }
    v = target;
  }
  return v;
}

// Whether two readings of the same value agree (forward blocks aside): the same shape, contents
// and sharing (a one-to-one map between their blocks). Objects get fresh
// identifiers at every reading, so those are not compared. Nothing here
// allocates in the heap or raises.
bool same_reading(value first, value second)
{
  std::map<value, value> to_second, to_first;
  std::vector<std::pair<value, value>> todo{{first, second}};
  while (!todo.empty()) {
    auto [a, b] = todo.back();
    todo.pop_back();
    a = forwarded(a);
    b = forwarded(b);
    if (!is_block_in_value_area(a) || VESK_WOSIZE_VAL(a) == 0) {
      if (a != b) return false;
      continue;
    }
    if (!is_block_in_value_area(b)) return false;
    tag_t tag = VESK_TAG_VAL(a);
    if (VESK_TAG_VAL(b) != tag || VESK_WOSIZE_VAL(b) != VESK_WOSIZE_VAL(a)) return false;
    if (tag == TAG_INFIX) {
      mlsize_t offset = VESK_WOSIZE_VAL(a) * sizeof(value);
      todo.push_back({value(a - offset), value(b - offset)});
      continue;
    }
    auto seen = to_second.find(a);
    if (seen != to_second.end()) {
      if (seen->second != b) return false;
      continue;
    }
    if (to_first.count(b) != 0) return false;
    to_second[a] = b;
    to_first[b] = a;
    mlsize_t wosize = VESK_WOSIZE_VAL(a);
    if (tag == TAG_CUSTOM) {
      if (VESK_CUSTOM_OPS_VAL(a) != VESK_CUSTOM_OPS_VAL(b)) return false;
      // A payload that points outside the heap (a bigarray's storage)
      // differs from one reading to the next: its own comparison decides.
      if (VESK_CUSTOM_OPS_VAL(a) == &vesk_ba_ops) {
        if (vesk_ba_compare(a, b) != 0) return false;
        continue;
      }
      if (memcmp(VESK_DATA_CUSTOM_VAL(a), VESK_DATA_CUSTOM_VAL(b), (wosize - 1) * sizeof(value)) != 0) return false;
      continue;
    }
    if (tag >= TAG_NO_SCAN) {
      if (memcmp(VESK_BYTES_VAL(a), VESK_BYTES_VAL(b), wosize * sizeof(value)) != 0) return false;
      continue;
    }
    for (mlsize_t i = 0; i < wosize; i++) {
      bool fresh_id = tag == TAG_OBJECT && i == 1 && vesk_intnat(VESK_FIELD(a, 1)) >= 0;
      if (fresh_id) {
        if (vesk_intnat(VESK_FIELD(b, 1)) < 0) return false;
        continue;
      }
      todo.push_back({VESK_FIELD(a, i), VESK_FIELD(b, i)});
    }
  }
  return true;
}

bool is_unwritable_custom_failure(value exn)
{
  static const char message[] = "output_value: abstract value (Custom)";
  if (!VESK_IS_BLOCK(exn) || VESK_WOSIZE_VAL(exn) != 2) return false;
  value msg = VESK_FIELD(exn, 1);
  if (!VESK_IS_BLOCK(msg) || VESK_TAG_VAL(msg) != TAG_STRING) return false;
  return vesk_string_length(msg) == sizeof message - 1 && memcmp(VESK_STRING_VAL(msg), message, sizeof message - 1) == 0;
}

// The list [closures]: code pointers the reader resolved are written back.
value closures_flag()
{
  static value cell[3] = {VESK_MAKE_HEADER(2, 0, BLACK), VESK_INT(1), VESK_INT(0)};
  return value(&cell[1]);
}

}  // namespace

int read_marshalled(const uint8_t *data, size_t size)
{
  start_runtime();
  bound_heap();
  // The reader gets a copy of exactly the input bytes, so that reading one
  // byte past them is reported by the sanitizer. A raise skips the free, so
  // the copy of the previous input is released here.
  static char *copy = nullptr;
  free(copy);
  copy = static_cast<char *>(malloc(size == 0 ? 1 : size));
  // The heap is bounded above, so a few kilobytes must always be there.
  if (copy == nullptr) {
    fputs("fuzz target: no memory for a copy of the input\n", stderr);
    abort();
  }
  if (size > 0) memcpy(copy, data, size);
  // A raise from the reader lands here, as it would in the innermost
  // interpreter activation.
  static vesk_jmp_context context;
  struct Vesk_state *s = Vesk_state;
  struct local_root_frame *saved_roots = s->local_roots;
  void *saved_raise = s->external_raise;
  if (sigsetjmp(context.buf, 0)) {
    s->local_roots = saved_roots;
    s->external_raise = saved_raise;
    check_heap_after_input();
    return 0;
  }
  s->external_raise = &context;
  value first = vesk_input_value_from_block(copy, vesk_intnat(size));
  // What the reader accepted is written again and read back: the second
  // reading must equal the first. A raise from here on is a finding.
  static vesk_jmp_context round_trip_context;
  if (sigsetjmp(round_trip_context.buf, 0)) {
    // Only a custom type without a serialize function may stop the writer:
    // the reader accepts such blocks, the writer cannot write them.
    if (!is_unwritable_custom_failure(s->exn_bucket)) round_trip_finding("the writer or the second reading raised");
    s->local_roots = saved_roots;
    s->external_raise = saved_raise;
    check_heap_after_input();
    return 1;
  }
  s->external_raise = &round_trip_context;
  local_root_frame roots;
  value second = VESK_UNIT;
  vesk_push_local_roots2(&roots, &first, &second);
  char *again = nullptr;
  vesk_intnat again_len = 0;
  vesk_output_value_to_malloc(first, closures_flag(), &again, &again_len);
  second = vesk_input_value_from_malloc(again, 0);
  if (!same_reading(first, second)) round_trip_finding("the second reading differs from the first");
  vesk_pop_local_roots(&roots);
  s->external_raise = saved_raise;
  check_heap_after_input();
  return 1;
}

}  // namespace lorv_fuzz
