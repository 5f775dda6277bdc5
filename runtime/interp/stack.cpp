// The interpreter stack: creation, growth and its limit, and the stack's
// roots for the collector.
//
// The stack grows down from stack_high. Moving it keeps its contents aligned
// on stack_high: trap frames hold distances, not addresses, and activations
// remember their entry point as an offset from stack_high, so nothing on the
// stack needs adjusting.
#include "interp/stack.h"

#include <cstring>

#include "memory/check.h"
#include "memory/memory.h"
#include "memory/primitives.h"
#include "vesk/alloc.h"
#include "vesk/fail.h"

extern "C" {

// Counted in words, not bytes: with 4-byte values the default is 4 MiB. vesk_init_stack overwrites
// it.
VESK_API vesk_uintnat vesk_max_stack_size = 1048576;
VESK_API vesk_uintnat (*vesk_stack_usage_hook)(void) = nullptr;
VESK_API int vesk_callback_depth = 0;

// Starts with an empty stack: extern_sp and trapsp both sit at stack_high, one past the last word.
// trap_barrier starts one word higher still, so it equals no position trapsp can take on the
// stack.
VESK_INTERNAL void vesk_init_stack(vesk_uintnat initial_max_size)
{
  struct Vesk_state *s = Vesk_state;
  auto *block = static_cast<value *>(vesk_stat_alloc(VESK_STACK_INIT_WSZ * sizeof(value)));
  s->stack_low = block;
  s->stack_high = block + VESK_STACK_INIT_WSZ;
  s->stack_threshold = block + VESK_STACK_THRESHOLD_WSZ;
  s->extern_sp = s->stack_high;
  s->trapsp = s->stack_high;
  s->trap_barrier = s->stack_high + 1;
  vesk_max_stack_size = initial_max_size;
  vesk_gc_message(VESK_GC_MSG_STACK_SIZES, "Initial stack limit: %luk bytes\n",
                  (unsigned long)(initial_max_size / 1024 * sizeof(value)));
}

// Moves the stack to a block at least twice as large. extern_sp must be current on entry, since it
// decides how much is copied; pointers into the old block dangle afterwards and must be reloaded
// from the state.
VESK_INTERNAL void vesk_realloc_stack(vesk_uintnat required_space)
{
  struct Vesk_state *s = Vesk_state;
  vesk_uintnat size = vesk_uintnat(s->stack_high - s->stack_low);
  vesk_uintnat used = vesk_uintnat(s->stack_high - s->extern_sp);
  do {
    // Tested before each doubling, so the final size may exceed the limit: with a limit of 5000,
    // 4096 words still grow to 8192. With 4000 words used and 5000 required, 8192 is below 9000,
    // so a second doubling gives 16384.
    if (size >= vesk_max_stack_size) vesk_raise_stack_overflow();
    size *= 2;
  } while (size < used + required_space);
  vesk_gc_message(VESK_GC_MSG_STACK_SIZES, "Growing stack to %luk bytes\n",
                  (unsigned long)(size * sizeof(value) / 1024));
  size_t bytes;
  // Both raises come before any field changes, leaving the old stack usable by the handler.
  if (vesk::mul_overflows(size, sizeof(value), &bytes)) vesk_raise_out_of_memory();
  auto *block = static_cast<value *>(vesk_stat_alloc(bytes));
  value *new_high = block + size;
  memcpy(new_high - used, s->extern_sp, used * sizeof(value));
  // Must be taken before stack_high is overwritten; adding it keeps trapsp and trap_barrier at
  // their old distance from the top.
  vesk_intnat displacement = new_high - s->stack_high;
  vesk_stat_free(s->stack_low);
  s->trapsp += displacement;
  s->trap_barrier += displacement;
  s->stack_low = block;
  s->stack_high = new_high;
  s->stack_threshold = block + VESK_STACK_THRESHOLD_WSZ;
  s->extern_sp = new_high - used;
  VESK_ASSERT(vesk::is_between(s->extern_sp, s->stack_threshold + required_space, s->stack_high),
              "the grown stack has the room asked for above its threshold");
  VESK_ASSERT(vesk::is_between(s->trapsp, s->extern_sp, s->stack_high), "the trap frames move with the stack");
}

VESK_INTERNAL void vesk_change_max_stack_size(vesk_uintnat new_max_size)
{
  struct Vesk_state *s = Vesk_state;
  vesk_uintnat used = vesk_uintnat(s->stack_high - s->extern_sp);
  // The limit can't drop below what is in use plus the threshold reserve: with 1000 words used, a
  // request for 500 becomes 1256. The block itself isn't resized; only later growth consults the
  // limit.
  if (new_max_size < used + VESK_STACK_THRESHOLD_WSZ) new_max_size = used + VESK_STACK_THRESHOLD_WSZ;
  if (new_max_size != vesk_max_stack_size)
    vesk_gc_message(VESK_GC_MSG_STACK_SIZES, "Changing stack limit to %luk bytes\n",
                    (unsigned long)(new_max_size * sizeof(value) / 1024));
  vesk_max_stack_size = new_max_size;
}

VESK_API vesk_uintnat vesk_stack_usage(void)
{
  struct Vesk_state *s = Vesk_state;
  vesk_uintnat used = vesk_uintnat(s->stack_high - s->extern_sp);
  if (vesk_stack_usage_hook != nullptr) used += vesk_stack_usage_hook();
  return used;
}

VESK_INTERNAL void vesk_do_local_roots_byt(scanning_action f, value *from, value *stack_high, struct local_root_frame *roots)
{
  // Every live word is passed, trap distances included, so f must itself tell pointers from other
  // words. It also gets the slot's address, which lets it update the slot.
  for (value *p = from; p < stack_high; p++) f(*p, p);
  vesk::do_root_frames(f, roots);
}

}  // extern "C"

VESK_PRIM value vesk_ensure_stack_capacity(value required_space)
{
  vesk_intnat req = VESK_INTVAL(required_space);
  // Room is measured in bytes right down to stack_low, so the words below stack_threshold count as
  // available.
  if (uintptr_t(Vesk_state->extern_sp) - uintptr_t(Vesk_state->stack_low) < uintptr_t(req) * sizeof(value))
    vesk_realloc_stack(vesk_uintnat(req));
  return VESK_UNIT;
}

VESK_PRIM value vesk_get_current_environment(value unit)
{
  (void)unit;
  // Correct only while the environment is the last word pushed before the call.
  return Vesk_state->extern_sp[0];
}

void vesk::do_root_frames(scanning_action f, struct local_root_frame *roots)
{
  // Ends at the outermost frame, whose outer link is null; a null roots visits nothing.
  for (struct local_root_frame *lr = roots; lr != nullptr; lr = lr->outer) {
    for (vesk_intnat i = 0; i < lr->table_count; i++) {
      for (vesk_intnat j = 0; j < lr->items_per_table; j++) {
        value *root = &lr->tables[i][j];
        f(*root, root);
      }
    }
  }
}
