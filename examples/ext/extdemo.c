/* extdemo: a library of primitives in C99, built against an installed
   runtime with pkg-config (see the Makefile and docs/extending.md).

   Each primitive takes and returns values. One that allocates keeps every
   value it still needs in a local root frame, since any allocation may
   move blocks; one that fails raises an exception of the language, which
   leaves the function at once (so nothing may need cleaning up past it). */
#include <string.h>

#include "vesk/alloc.h"
#include "vesk/callback.h"
#include "vesk/custom.h"
#include "vesk/fail.h"

/* repeat s n: the string s repeated n times; Invalid_argument when n < 0. */
value extdemo_repeat(value s, value n)
{
  struct local_root_frame roots;
  value result;
  mlsize_t len, i;
  vesk_intnat count = VESK_INTVAL(n);
  if (count < 0) vesk_invalid_argument("extdemo_repeat: negative count");
  vesk_push_local_roots1(&roots, &s);
  len = vesk_string_length(s);
  result = vesk_alloc_string(len * (mlsize_t)count); /* may move s: s is a root */
  for (i = 0; i < (mlsize_t)count; i++) memcpy(VESK_STRING_VAL(result) + i * len, VESK_STRING_VAL(s), len);
  vesk_pop_local_roots(&roots);
  return result;
}

/* map_pair f (a, b): the pair (f a, f b), calling back into bytecode twice. */
value extdemo_map_pair(value f, value pair)
{
  struct local_root_frame roots;
  value first = VESK_UNIT, second = VESK_UNIT, result = VESK_UNIT;
  vesk_push_local_roots4(&roots, &f, &pair, &first, &second);
  first = vesk_callback(f, VESK_FIELD(pair, 0));
  second = vesk_callback(f, VESK_FIELD(pair, 1));
  result = vesk_alloc_small(2, 0);
  VESK_FIELD(result, 0) = first;  /* a fresh minor block: plain stores */
  VESK_FIELD(result, 1) = second;
  vesk_pop_local_roots(&roots);
  return result;
}

/* Counters: custom blocks holding one native integer. The runtime calls
   the finaliser when a counter is collected; compare and hash make
   counters comparable and hashable by their current value. */
static vesk_intnat finalised_counters = 0;

static vesk_intnat *counter_of(value v) { return (vesk_intnat *)VESK_DATA_CUSTOM_VAL(v); }

static void counter_finalize(value v)
{
  (void)v;
  finalised_counters++;
}

static int counter_compare(value a, value b)
{
  vesk_intnat x = *counter_of(a), y = *counter_of(b);
  return (x > y) - (x < y);
}

static vesk_intnat counter_hash(value v) { return *counter_of(v); }

static struct custom_operations counter_ops = {
    "extdemo.counter", counter_finalize, counter_compare, counter_hash, NULL, NULL, NULL, NULL};

/* counter_new start: a fresh counter. */
value extdemo_counter_new(value start)
{
  value c = vesk_alloc_custom(&counter_ops, sizeof(vesk_intnat), 0, 1);
  *counter_of(c) = VESK_INTVAL(start);
  return c;
}

/* counter_next c: the counter's value, which then goes up by one. */
value extdemo_counter_next(value c)
{
  vesk_intnat *n = counter_of(c);
  return VESK_INT((*n)++);
}

/* finalised (): how many counters the collector has finalised so far. */
value extdemo_finalised(value unit)
{
  (void)unit;
  return VESK_INT(finalised_counters);
}
