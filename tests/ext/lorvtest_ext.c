/* A library of primitives written in C against the public headers alone,
   as an outside library would be: it allocates strings, tuples and boxed
   floats, keeps its values in local root frames across allocations, calls
   back into bytecode and raises exceptions. lorvrun resolves its vesk_*
   references when it opens the library. */
#include <math.h>
#include <string.h>

#include "vesk/alloc.h"
#include "vesk/callback.h"
#include "vesk/fail.h"

/* "hello, " followed by the name. */
value ext_greeting(value name)
{
  struct local_root_frame roots;
  value result;
  mlsize_t len;
  vesk_push_local_roots1(&roots, &name);
  len = vesk_string_length(name);
  result = vesk_alloc_string(7 + len);
  memcpy(VESK_STRING_VAL(result), "hello, ", 7);
  memcpy(VESK_STRING_VAL(result) + 7, VESK_STRING_VAL(name), len);
  vesk_pop_local_roots(&roots);
  return result;
}

/* The pair (a, b), built with the inline fast path. */
value ext_pair(value a, value b)
{
  struct local_root_frame roots;
  value pair;
  vesk_push_local_roots2(&roots, &a, &b);
  VESK_ALLOC_SMALL_FAST(pair, 2, 0);
  VESK_FIELD(pair, 0) = a;
  VESK_FIELD(pair, 1) = b;
  vesk_pop_local_roots(&roots);
  return pair;
}

/* x + y on boxed floats. */
value ext_add_floats(value x, value y) { return vesk_copy_double(vesk_double_val(x) + vesk_double_val(y)); }

/* hypot x y on boxed floats. The library is linked without libm, as a
   library that relies on its host to provide libm would be: opening it must
   find hypot in a libm already loaded. */
value ext_hypot(value x, value y) { return vesk_copy_double(hypot(vesk_double_val(x), vesk_double_val(y))); }

/* f (f x), calling back into bytecode twice; the closure is a root meanwhile. */
value ext_apply_twice(value f, value x)
{
  struct local_root_frame roots;
  value once;
  vesk_push_local_roots1(&roots, &f);
  once = vesk_callback(f, x);
  once = vesk_callback(f, once);
  vesk_pop_local_roots(&roots);
  return once;
}

/* Raises Failure with the given message. */
value ext_fail(value msg)
{
  vesk_failwith_value(msg);
  return VESK_UNIT;
}

/* Raises Invalid_argument with a fixed message. */
value ext_invalid(value unit)
{
  (void)unit;
  vesk_invalid_argument("ext_invalid");
  return VESK_UNIT;
}

/* The sum of any number of integer arguments, called through EXT_CALLN. */
value ext_sum(value *args, int n)
{
  vesk_intnat total = 0;
  int i;
  for (i = 0; i < n; i++) total += VESK_INTVAL(args[i]);
  return VESK_INT(total);
}

/* Has the name of a builtin primitive: the builtin one is always used. */
value vesk_sys_executable_name(value unit)
{
  (void)unit;
  return VESK_INT(-1);
}

/* A value kept alive by a generational global root registered here, while
   the collector moves it. */
#include "vesk/roots.h"

static value kept = VESK_UNIT;
static int kept_registered = 0;

value ext_keep(value v)
{
  if (!kept_registered) {
    kept = v;
    vesk_register_generational_global_root(&kept);
    kept_registered = 1;
  } else {
    vesk_modify_generational_global_root(&kept, v);
  }
  return VESK_UNIT;
}

value ext_kept(value unit)
{
  (void)unit;
  return kept;
}

/* Blocking sections seen by a threads library: hooks that count the
   sections the runtime's system calls run in, chained to the hooks they
   replace, and that notice a section entered twice or left unopened. */
#include "vesk/signals.h"

static void (*outer_enter_hook)(void);
static void (*outer_leave_hook)(void);
static int sections_entered = 0;
static int sections_left = 0;
static int in_section = 0;
static int sections_misnested = 0;

static void counting_enter_hook(void)
{
  if (in_section) sections_misnested = 1;
  in_section = 1;
  sections_entered++;
  outer_enter_hook();
}

static void counting_leave_hook(void)
{
  outer_leave_hook();
  if (!in_section) sections_misnested = 1;
  in_section = 0;
  sections_left++;
}

value ext_count_blocking_sections(value unit)
{
  (void)unit;
  if (vesk_enter_blocking_section_hook != counting_enter_hook) {
    outer_enter_hook = vesk_enter_blocking_section_hook;
    outer_leave_hook = vesk_leave_blocking_section_hook;
    vesk_enter_blocking_section_hook = counting_enter_hook;
    vesk_leave_blocking_section_hook = counting_leave_hook;
  }
  return VESK_UNIT;
}

/* Sections completed since the hooks were installed; -1 when one is still
   open, or was entered twice or left without being entered. */
value ext_blocking_sections(value unit)
{
  (void)unit;
  if (sections_misnested || in_section || sections_entered != sections_left) return VESK_INT(-1);
  return VESK_INT(sections_entered);
}

/* The stack limit in words, as the runtime keeps it. */
#include "vesk/stack.h"

value ext_stack_limit(value unit)
{
  (void)unit;
  return VESK_INT((vesk_intnat)vesk_max_stack_size);
}

/* Bigarrays both ways: one over the library's own memory, read and written
   by the program; arrays the program made, read here; and a finaliser count
   on an array whose storage the runtime allocated, so that the program can
   see when that storage is freed. */
#include "vesk/bigarray.h"
#include "vesk/custom.h"

static vesk_intnat own_storage[4] = {10, 20, 30, 40};

value ext_ba_own_memory(value unit)
{
  (void)unit;
  return vesk_ba_alloc_dims(VESK_BA_INT | VESK_BA_EXTERNAL, 1, own_storage, (vesk_intnat)4);
}

value ext_ba_own_first(value unit)
{
  (void)unit;
  return VESK_INT(own_storage[0]);
}

/* The sum of the elements of an array of kind VESK_BA_INT, in storage order. */
value ext_ba_sum(value b)
{
  const struct vesk_ba_record *r = VESK_BA_ARRAY_VAL(b);
  const vesk_intnat *data = (const vesk_intnat *)r->data;
  vesk_uintnat i, n = vesk_ba_num_elts(r);
  vesk_intnat sum = 0;
  if ((r->flags & VESK_BA_KIND_MASK) != VESK_BA_INT) vesk_invalid_argument("ext_ba_sum");
  for (i = 0; i < n; i++) sum += data[i];
  return VESK_INT(sum);
}

static int ba_finalised, ba_frees;
static struct custom_operations counted_ba_ops;

/* Counts the finalisations, and those that free the storage. */
static void counted_ba_finalize(value v)
{
  const struct vesk_ba_record *r = VESK_BA_ARRAY_VAL(v);
  ba_finalised++;
  if ((r->flags & VESK_BA_OWNERSHIP_MASK) == VESK_BA_MANAGED && (r->proxy == NULL || r->proxy->share_count == 1))
    ba_frees++;
  vesk_ba_finalize(v);
}

value ext_ba_count(value b)
{
  if (counted_ba_ops.id == NULL) {
    counted_ba_ops = vesk_ba_ops;
    counted_ba_ops.id = "_lorvtest_counted_ba";
    counted_ba_ops.finalize = counted_ba_finalize;
  }
  VESK_CUSTOM_OPS_VAL(b) = &counted_ba_ops;
  return VESK_UNIT;
}

/* finalised * 100 + frees */
value ext_ba_finalised(value unit)
{
  (void)unit;
  return VESK_INT(ba_finalised * 100 + ba_frees);
}
