// Collector start-up and control.
#include "gc/gc_ctrl.h"

#include "gc/freelist.h"
#include "gc/major_gc.h"
#include "gc/major_heap.h"
#include "gc/minor_gc.h"
#include "memory/memory.h"
#include "vesk/address_class.h"
#include "vesk/custom.h"

namespace {

constexpr vesk_intnat minor_heap_min_wsz = 4096;
constexpr vesk_intnat minor_heap_max_wsz = vesk_intnat(1) << 28;

vesk_uintnat round_up(vesk_uintnat n, vesk_uintnat unit) { return (n + unit - 1) / unit * unit; }

vesk_uintnat norm_window(vesk_intnat w)
{
  if (w < 1) return 1;
  if (w > VESK_MAJOR_WINDOW_MAX) return VESK_MAJOR_WINDOW_MAX;
  return vesk_uintnat(w);
}

}  // namespace

extern "C" {

VESK_API vesk_uintnat vesk_percent_max = 500;

vesk_uintnat vesk_norm_minor_heap_wsz(vesk_intnat wsz)
{
  if (wsz > minor_heap_max_wsz) wsz = minor_heap_max_wsz;
  if (wsz < minor_heap_min_wsz) wsz = minor_heap_min_wsz;
  return round_up(vesk_uintnat(wsz), 1024);
}

VESK_API void vesk_init_gc(vesk_uintnat minor_size, vesk_uintnat major_size, vesk_uintnat major_incr,
                           vesk_uintnat percent_fr, vesk_uintnat percent_m, vesk_uintnat window,
                           vesk_uintnat custom_maj, vesk_uintnat custom_min, vesk_uintnat custom_bsz,
                           vesk_uintnat policy)
{
  vesk_page_table_initialize(0);
  vesk_set_minor_heap_size(vesk_norm_minor_heap_wsz(vesk_intnat(minor_size)) * sizeof(value));
  vesk_major_heap_increment = major_incr;
  vesk_percent_free = percent_fr == 0 ? 1 : percent_fr;
  vesk_percent_max = percent_m;
  vesk_set_allocation_policy(policy);
  if (major_size < VESK_HEAP_CHUNK_MIN_WSZ) major_size = VESK_HEAP_CHUNK_MIN_WSZ;
  // Words to bytes, whole pages; a size beyond the address space saturates.
  vesk_uintnat major_bsz = major_size > (UINT32_MAX - 4095) / 4 ? UINT32_MAX / 4096 * 4096
                                                                  : round_up(major_size * 4, 4096);
  vesk_init_major_heap(major_bsz);
  vesk_major_window = int(norm_window(vesk_intnat(window)));
  vesk_custom_major_ratio = custom_maj == 0 ? 1 : custom_maj;
  vesk_custom_minor_ratio = custom_min == 0 ? 1 : custom_min;
  vesk_custom_minor_max_bsz = custom_bsz;
  vesk_gc_message(0x20, "Initial minor heap size: %zuk words\n", size_t(Vesk_state->minor_heap_wsz / 1024));
  vesk_gc_message(0x20, "Initial major heap size: %luk bytes\n", (unsigned long)(major_bsz / 1024));
  vesk_gc_message(0x20, "Initial space overhead: %lu%%\n", (unsigned long)vesk_percent_free);
  vesk_gc_message(0x20, "Initial max overhead: %lu%%\n", (unsigned long)vesk_percent_max);
  if (vesk_major_heap_increment > 1000)
    vesk_gc_message(0x20, "Initial heap increment: %luk words\n", (unsigned long)(vesk_major_heap_increment / 1024));
  else
    vesk_gc_message(0x20, "Initial heap increment: %lu%%\n", (unsigned long)vesk_major_heap_increment);
  vesk_gc_message(0x20, "Initial allocation policy: %lu\n", (unsigned long)vesk_allocation_policy);
  vesk_gc_message(0x20, "Initial smoothing window: %d\n", vesk_major_window);
}

}  // extern "C"
