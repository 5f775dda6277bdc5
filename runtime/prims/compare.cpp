// Structural comparison: one engine for the polymorphic compare and the six
// comparison operators.
//
// compare_values walks both values at once and returns a 32-bit result whose
// sign orders them (its magnitude means nothing). In total mode every pair
// is ordered, NaN included (NaN equals NaN and is below every other float);
// in equality mode a NaN, or a custom block that says its pair is unordered,
// ends the walk with cmp_unordered, which every operator except "not equal"
// reads as false. No difference the engine computes itself can equal
// cmp_unordered: integers are 31-bit, sizes, tags and lengths are small, and
// addresses are halved before they are subtracted; custom results are
// reduced to -1/0/1 for the same reason.
//
// The walk never recurses. Fields still to compare wait on a cmp_stack whose
// first slots live in the frame of the primitive that starts the comparison;
// only values nested through the first fields of several blocks need more,
// which comes from the block allocator and doubles up to a fixed limit,
// beyond which the comparison raises Out_of_memory. The slot at base is a
// sentinel: the stack is empty when the top is at base. A heap entry array
// belongs to its cmp_stack and is freed on every way out of a comparison:
// by the primitive after a return, by the engine before it raises, and by a
// jump context around a custom comparison function that may raise through
// the engine.
//
// Nothing here allocates in the heap, so the values and the pointers into
// their fields stay where they are for the whole walk (custom comparison
// functions must not allocate either). Pointers outside the value area are
// ordered by address and never dereferenced.
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstring>

#include "interp/fail.h"
#include "memory/primitives.h"
#include "vesk/address_class.h"
#include "vesk/alloc.h"
#include "vesk/custom.h"
#include "vesk/misc.h"
#include "vesk/state.h"

namespace {

// The result of a comparison that met an unordered pair in equality mode.
constexpr int32_t cmp_unordered = INT32_MIN;

// Slots in the primitive's frame: enough for seven pending entries.
constexpr size_t cmp_inline_slots = 8;
// The first heap array, then doubling while the count stays at most this.
constexpr size_t cmp_first_heap_slots = 32;
constexpr size_t cmp_max_slots = 1048575;

// One pending run of field pairs: remaining >= 1 while on the stack.
struct cmp_entry {
  value *next_x;
  value *next_y;
  mlsize_t remaining;
};

struct cmp_stack {
  cmp_entry inline_entries[cmp_inline_slots];
  cmp_entry *base;
  cmp_entry *end;
};

inline void init_stack(cmp_stack *stk)
{
  stk->base = stk->inline_entries;
  stk->end = stk->inline_entries + cmp_inline_slots;
}

inline bool owns_heap_array(const cmp_stack *stk) { return stk->base != stk->inline_entries; }

void release_heap_array(cmp_stack *stk)
{
  if (owns_heap_array(stk)) {
    vesk_stat_free(stk->base);
    init_stack(stk);
  }
}

[[noreturn]] void fail_invalid(cmp_stack *stk, const char *msg)
{
  release_heap_array(stk);
  vesk_invalid_argument(msg);
}

[[noreturn]] __attribute__((noinline, cold)) void overflow(cmp_stack *stk)
{
  vesk_gc_message(0x04, "Stack overflow in structural comparison\n");
  release_heap_array(stk);
  vesk_raise_out_of_memory();
}

// Makes room above top; returns the top at the same position in the new array.
__attribute__((noinline)) cmp_entry *grow_stack(cmp_stack *stk, cmp_entry *top)
{
  size_t used = size_t(top - stk->base);
  size_t slots = size_t(stk->end - stk->base);
  cmp_entry *array;
  if (!owns_heap_array(stk)) {
    slots = cmp_first_heap_slots;
    array = static_cast<cmp_entry *>(vesk_stat_alloc_noexc(slots * sizeof(cmp_entry)));
    if (array == nullptr) overflow(stk);
    memcpy(array, stk->inline_entries, sizeof stk->inline_entries);
  } else {
    slots *= 2;
    if (slots > cmp_max_slots) overflow(stk);
    array = static_cast<cmp_entry *>(vesk_stat_resize_noexc(stk->base, slots * sizeof(cmp_entry)));
    if (array == nullptr) overflow(stk);
  }
  stk->base = array;
  stk->end = array + slots;
  return array + used;
}

using custom_compare_fn = int (*)(value, value);

// Calls a custom comparison function while the stack owns a heap array: a
// raise out of the function frees the array, then goes on to the context it
// was meant for. The local roots the function registered died with its
// frames, so the chain is cut back to this frame's. Nothing that changes
// after the sigsetjmp is read after it.
__attribute__((noinline)) int call_custom_guarded(cmp_stack *stk, custom_compare_fn fn, value x, value y)
{
  struct Vesk_state *const s = Vesk_state;
  void *const outer = s->external_raise;
  struct local_root_frame *const roots = s->local_roots;
  vesk_jmp_context context;
  if (sigsetjmp(context.buf, 0)) {
    s->external_raise = outer;
    s->local_roots = roots;
    release_heap_array(stk);
    if (outer == nullptr) vesk_fatal_uncaught_exception(s->exn_bucket);
    siglongjmp(static_cast<vesk_jmp_context *>(outer)->buf, 1);
  }
  s->external_raise = &context;
  int r = fn(x, y);
  s->external_raise = outer;
  return r;
}

inline bool in_value_area(value v) { return VESK_IS_IN_VALUE_AREA(v); }

inline double double_of(const value *p)
{
  double d;
  memcpy(&d, p, sizeof d);
  return d;
}

// The float rules; 0 means equal, so the walk goes on.
inline int32_t compare_doubles(double d1, double d2, bool total)
{
  if (d1 < d2) return -1;
  if (d1 > d2) return 1;
  if (d1 == d2) return 0;
  if (!total) return cmp_unordered;
  if (!std::isnan(d1)) return 1;
  if (!std::isnan(d2)) return -1;
  return 0;
}

// A string's length from its last byte, which holds the padding minus one.
inline mlsize_t string_length(value s)
{
  mlsize_t bsz = VESK_WOSIZE_VAL(s) * sizeof(value);
  return bsz - 1 - mlsize_t(VESK_BYTES_VAL(s)[bsz - 1]);
}

// Short common prefixes, the usual keys, are compared in place of a call.
constexpr mlsize_t short_prefix_bsz = 8;

inline int32_t compare_strings(value x, value y)
{
  mlsize_t len1 = string_length(x), len2 = string_length(y);
  mlsize_t common = len1 <= len2 ? len1 : len2;
  const unsigned char *p1 = VESK_BYTES_VAL(x), *p2 = VESK_BYTES_VAL(y);
  if (common <= short_prefix_bsz) {
    for (mlsize_t i = 0; i < common; i++) {
      if (p1[i] != p2[i]) return p1[i] < p2[i] ? -1 : 1;
    }
  } else {
    int d = memcmp(p1, p2, common);
    if (d < 0) return -1;
    if (d > 0) return 1;
  }
  return int32_t(len1) - int32_t(len2);
}

int32_t compare_double_arrays(value x, value y, bool total)
{
  mlsize_t n1 = VESK_WOSIZE_VAL(x) / 2, n2 = VESK_WOSIZE_VAL(y) / 2;
  if (n1 != n2) return int32_t(n1) - int32_t(n2);
  const value *p1 = &VESK_FIELD(x, 0), *p2 = &VESK_FIELD(y, 0);
  for (mlsize_t i = 0; i < n1; i++) {
    int32_t r = compare_doubles(double_of(p1 + 2 * i), double_of(p2 + 2 * i), total);
    if (r != 0) return r;
  }
  return 0;
}

// Total is a template parameter, so that each mode's walk tests it at no
// cost; vesk_compare and the six operators each call their own copy.
template <bool total>
[[gnu::always_inline]] inline int32_t compare_values(cmp_stack *stk, value x, value y)
{
  cmp_entry *top = stk->base;
  custom_compare_fn custom;
  for (;;) {
    if (x == y && total) goto next_pair;
    if (VESK_IS_INT(x)) {
      if (x == y) goto next_pair;
      if (VESK_IS_INT(y)) return int32_t(VESK_INTVAL(x) - VESK_INTVAL(y));
      if (!in_value_area(y)) return -1;
      tag_t t2 = VESK_TAG_VAL(y);
      if (t2 == TAG_FORWARD) {
        y = VESK_FIELD(y, 0);
        continue;
      }
      if (t2 == TAG_CUSTOM && (custom = VESK_CUSTOM_OPS_VAL(y)->compare_with_int) != nullptr) goto custom_call;
      return -1;
    }
    if (VESK_IS_INT(y)) {
      if (!in_value_area(x)) return 1;
      tag_t t1 = VESK_TAG_VAL(x);
      if (t1 == TAG_FORWARD) {
        x = VESK_FIELD(x, 0);
        continue;
      }
      if (t1 == TAG_CUSTOM && (custom = VESK_CUSTOM_OPS_VAL(x)->compare_with_int) != nullptr) goto custom_call;
      return 1;
    }
    if (!in_value_area(x) || !in_value_area(y)) {
      if (x == y) goto next_pair;
      return int32_t((x >> 1) - (y >> 1));
    }
    {
      header_t hx = VESK_HD_VAL(x), hy = VESK_HD_VAL(y);
      tag_t t1 = VESK_TAG_HD(hx), t2 = VESK_TAG_HD(hy);
      if (t1 != t2) {
        if (t1 == TAG_FORWARD) {
          x = VESK_FIELD(x, 0);
          continue;
        }
        if (t2 == TAG_FORWARD) {
          y = VESK_FIELD(y, 0);
          continue;
        }
        if (t1 == TAG_INFIX) {
          if (t2 == TAG_CLOSURE) fail_invalid(stk, "compare: functional value");
          return int32_t(TAG_CLOSURE) - int32_t(t2);
        }
        if (t2 == TAG_INFIX) {
          if (t1 == TAG_CLOSURE) fail_invalid(stk, "compare: functional value");
          return int32_t(t1) - int32_t(TAG_CLOSURE);
        }
        return int32_t(t1) - int32_t(t2);
      }
      if (t1 < TAG_CLOSURE) [[likely]] {
        mlsize_t sz1 = VESK_WOSIZE_HD(hx), sz2 = VESK_WOSIZE_HD(hy);
        if (sz1 != sz2) return int32_t(sz1) - int32_t(sz2);
        if (sz1 == 0) goto next_pair;
        // Integer first fields (keys, list heads) are settled here, so that a
        // pair or a list cell whose head decides needs no entry, and one
        // whose head is equal goes on to its second field without one. Not
        // where the entry it saves would grow the stack: growing, and the
        // overflow at the limit, happen exactly where the plain walk has them.
        mlsize_t first = 0;
        value fx = VESK_FIELD(x, 0), fy = VESK_FIELD(y, 0);
        if (VESK_IS_INT(fx & fy) && sz1 >= 2 && top + 1 < stk->end) {
          if (fx != fy) return int32_t(VESK_INTVAL(fx) - VESK_INTVAL(fy));
          first = 1;
        }
        if (sz1 - first >= 2) {
          top++;
          if (top >= stk->end) [[unlikely]]
            top = grow_stack(stk, top);
          top->next_x = &VESK_FIELD(x, first + 1);
          top->next_y = &VESK_FIELD(y, first + 1);
          top->remaining = sz1 - first - 1;
        }
        x = VESK_FIELD(x, first);
        y = VESK_FIELD(y, first);
        continue;
      }
      switch (t1) {
        case TAG_CLOSURE:
        case TAG_INFIX:
          fail_invalid(stk, "compare: functional value");
        case TAG_OBJECT: {
          value id1 = VESK_FIELD(x, 1), id2 = VESK_FIELD(y, 1);
          if (id1 == id2) goto next_pair;
          return int32_t(VESK_INTVAL(id1) - VESK_INTVAL(id2));
        }
        case TAG_FORWARD:
          x = VESK_FIELD(x, 0);
          y = VESK_FIELD(y, 0);
          continue;
        case TAG_ABSTRACT:
          fail_invalid(stk, "compare: abstract value");
        case TAG_STRING: {
          if (x == y) goto next_pair;
          int32_t r = compare_strings(x, y);
          if (r != 0) return r;
          goto next_pair;
        }
        case TAG_DOUBLE: {
          int32_t r = compare_doubles(double_of(&VESK_FIELD(x, 0)), double_of(&VESK_FIELD(y, 0)), total);
          if (r != 0) return r;
          goto next_pair;
        }
        case TAG_DOUBLE_ARRAY: {
          int32_t r = compare_double_arrays(x, y, total);
          if (r != 0) return r;
          goto next_pair;
        }
        default: {  // TAG_CUSTOM
          const custom_operations *ops1 = VESK_CUSTOM_OPS_VAL(x), *ops2 = VESK_CUSTOM_OPS_VAL(y);
          if (ops1->compare != ops2->compare) return strcmp(ops1->id, ops2->id) < 0 ? -1 : 1;
          custom = ops1->compare;
          if (custom == nullptr) fail_invalid(stk, "compare: abstract value");
          goto custom_call;
        }
      }
    }

  custom_call: {
    struct Vesk_state *const s = Vesk_state;
    s->compare_unordered = 0;
    int r = owns_heap_array(stk) ? call_custom_guarded(stk, custom, x, y) : custom(x, y);
    if (s->compare_unordered != 0 && !total) return cmp_unordered;
    if (r != 0) return r < 0 ? -1 : 1;
  }

  next_pair:
    if (top == stk->base) return 0;
    x = *top->next_x++;
    y = *top->next_y++;
    if (--top->remaining == 0) top--;
  }
}

// The comparison every primitive but vesk_int_compare runs.
template <bool total>
[[gnu::always_inline]] inline int32_t run_compare(value x, value y)
{
  cmp_stack stk;
  init_stack(&stk);
  int32_t r = compare_values<total>(&stk, x, y);
  release_heap_array(&stk);
  return r;
}

__attribute__((noinline)) int32_t compare_equality(value x, value y) { return run_compare<false>(x, y); }
// Out of line too: vesk_compare settles most pairs before the walk, and
// without the walk's frame it saves and restores fewer registers.
__attribute__((noinline)) int32_t compare_total(value x, value y) { return run_compare<true>(x, y); }

inline value sign_of(int32_t r) { return VESK_INT((r > 0) - (r < 0)); }

inline bool is_string_in_value_area(value v)
{
  return VESK_IS_BLOCK(v) && in_value_area(v) && VESK_TAG_VAL(v) == TAG_STRING;
}

// The shapes most comparisons in total mode meet, settled without setting up
// the walk: two strings, and two ordinary blocks of the same tag and a size
// of at most quick_max_fields whose fields are pairwise the same word, two
// integers or two strings (keys, pairs of a key and a name, list cells of
// integers). Anything else, met before a result, leaves the whole comparison
// to the walk: the fields looked at so far are pure reads and the walk
// compares them again in the same order, so the result, and where an
// exception is raised, are the walk's.
constexpr mlsize_t quick_max_fields = 4;

inline bool quick_compare(value x, value y, int32_t *r)
{
  if (!in_value_area(x) || !in_value_area(y)) return false;
  header_t hx = VESK_HD_VAL(x), hy = VESK_HD_VAL(y);
  tag_t tag = VESK_TAG_HD(hx);
  if (tag == TAG_STRING && VESK_TAG_HD(hy) == TAG_STRING) {
    *r = compare_strings(x, y);
    return true;
  }
  // Same tag and size: the headers differ at most in their colours.
  if (((hx ^ hy) & ~header_t(BLACK)) != 0 || tag >= TAG_CLOSURE) return false;
  mlsize_t size = VESK_WOSIZE_HD(hx);
  if (size > quick_max_fields) return false;
  for (mlsize_t i = 0; i < size; i++) {
    value fx = VESK_FIELD(x, i), fy = VESK_FIELD(y, i);
    if (fx == fy) continue;
    if (VESK_IS_INT(fx & fy)) {
      *r = int32_t(VESK_INTVAL(fx) - VESK_INTVAL(fy));
      return true;
    }
    if (!is_string_in_value_area(fx) || !is_string_in_value_area(fy)) return false;
    int32_t d = compare_strings(fx, fy);
    if (d != 0) {
      *r = d;
      return true;
    }
  }
  *r = 0;
  return true;
}

}  // namespace

VESK_PRIM value vesk_compare(value x, value y)
{
  if (VESK_IS_INT(x) && VESK_IS_INT(y)) return VESK_INT((x > y) - (x < y));
  int32_t r;
  if (VESK_IS_BLOCK(x) && VESK_IS_BLOCK(y) && x != y && quick_compare(x, y, &r)) return sign_of(r);
  return sign_of(compare_total(x, y));
}

VESK_PRIM value vesk_equal(value x, value y) { return VESK_BOOL(compare_equality(x, y) == 0); }

VESK_PRIM value vesk_notequal(value x, value y) { return VESK_BOOL(compare_equality(x, y) != 0); }

VESK_PRIM value vesk_lessthan(value x, value y)
{
  int32_t r = compare_equality(x, y);
  return VESK_BOOL(r < 0 && r != cmp_unordered);
}

VESK_PRIM value vesk_lessequal(value x, value y)
{
  int32_t r = compare_equality(x, y);
  return VESK_BOOL(r <= 0 && r != cmp_unordered);
}

VESK_PRIM value vesk_greaterthan(value x, value y) { return VESK_BOOL(compare_equality(x, y) > 0); }

VESK_PRIM value vesk_greaterequal(value x, value y) { return VESK_BOOL(compare_equality(x, y) >= 0); }

VESK_PRIM value vesk_int_compare(value x, value y) { return VESK_INT((x > y) - (x < y)); }
