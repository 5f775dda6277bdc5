/* What a library of primitives written in C does with the public headers:
   allocate through the inline fast path, register local roots, store with
   the write barrier, read doubles and strings. Compiled, not run. */
#include "vesk/address_class.h"
#include "vesk/alloc.h"
#include "vesk/custom.h"
#include "vesk/misc.h"
#include "vesk/startup.h"

value ext_make_pair(value a, value b)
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

value ext_set_first(value block, value v)
{
  vesk_modify(&VESK_FIELD(block, 0), v);
  return VESK_UNIT;
}

value ext_float_sum(value floats)
{
  double sum = 0.0;
  mlsize_t i, n = VESK_WOSIZE_VAL(floats) / 2;
  for (i = 0; i < n; i++) sum += vesk_double_flat_field(floats, i);
  return vesk_copy_double(sum);
}

value ext_is_heap_string(value s)
{
  return VESK_BOOL(VESK_IS_BLOCK(s) && VESK_IS_IN_HEAP_OR_YOUNG(s) && VESK_TAG_VAL(s) == TAG_STRING &&
                   vesk_string_length(s) > 0);
}

/* What a threads library does with the collector's hooks: its other
   threads' roots are visited at the end of every root walk, and then
   those of any library that had set the hook before. */
#include "vesk/freelist.h"
#include "vesk/gc.h"
#include "vesk/signals.h"
#include "vesk/stack.h"
#include "vesk/weak.h"

static value other_thread_roots[4];
static void (*outer_scan_roots_hook)(scanning_action f);

static void scan_other_threads(scanning_action f)
{
  int i;
  for (i = 0; i < 4; i++) f(other_thread_roots[i], &other_thread_roots[i]);
  if (outer_scan_roots_hook != NULL) outer_scan_roots_hook(f);
}

void ext_install_thread_roots(void)
{
  outer_scan_roots_hook = vesk_scan_roots_hook;
  vesk_scan_roots_hook = scan_other_threads;
}

/* A cache keyed weakly: the datum of an ephemeron whose key is still set,
   or unit. */
value ext_weak_lookup(value table, value key)
{
  value k, d;
  if (!vesk_ephemeron_get_key(table, 0, &k) || k != key) return VESK_UNIT;
  return vesk_ephemeron_get_data(table, &d) ? d : VESK_UNIT;
}

/* Runs the pending actions before a long computation in native code (their
   exception is raised here), and reports how the runtime stands. */
void ext_before_long_work(void)
{
  if (vesk_check_pending_actions()) vesk_process_pending_actions();
}

vesk_uintnat ext_stack_words_left(void) { return vesk_max_stack_size - vesk_stack_usage(); }

int ext_major_cycle_running(void) { return vesk_gc_phase != PHASE_IDLE; }

mlsize_t ext_free_words(void) { return vesk_fl_cur_wsz; }
