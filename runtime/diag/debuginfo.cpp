// The table of debug information, one entry per code range.
//
// Every entry and its event array are vesk_stat blocks owned by the table.
#include "diag/debuginfo.h"

#include "diag/debugger.h"
#include "startup/code.h"

extern "C" {
VESK_INTERNAL struct ext_table vesk_debug_info = {0, 0, nullptr};
}

namespace {

void free_events(debug_info *di)
{
  for (vesk_intnat i = 0; i < di->event_count; i++) {
    vesk_stat_free(di->events[i].source_file);
    vesk_stat_free(di->events[i].def_name);
  }
  vesk_stat_free(di->events);
  di->events = nullptr;
  di->event_count = 0;
}

}  // namespace

extern "C" {

VESK_INTERNAL void vesk_init_debug_info(void)
{
  vesk_ext_table_init(&vesk_debug_info, 1);
  vesk_add_debug_info(reinterpret_cast<char *>(vesk_start_code), VESK_INT(vesk_code_size), VESK_UNIT);
}

VESK_INTERNAL void vesk_add_debug_info(char *code_start, value size_tagged, value events)
{
  if (events != VESK_UNIT) vesk_debugger(DEBUG_EVENTS_ADDED, events);
  auto *di = static_cast<debug_info *>(vesk_stat_alloc(sizeof(debug_info)));
  di->code_start = code_start;
  di->code_end = reinterpret_cast<char *>(uintptr_t(code_start) + uintptr_t(VESK_INTVAL(size_tagged)));
  // The events of code loaded at run time are not decoded into a table
  // here: the range is known, its locations are not.
  di->event_count = 0;
  di->events = nullptr;
  di->read_status = events == VESK_UNIT ? 0 : 1;
  vesk_ext_table_add(&vesk_debug_info, di);
}

VESK_INTERNAL void vesk_remove_debug_info(char *code_start)
{
  for (int i = 0; i < vesk_debug_info.count; i++) {
    auto *di = static_cast<debug_info *>(vesk_debug_info.entries[i]);
    if (uintptr_t(di->code_start) != uintptr_t(code_start)) continue;
    free_events(di);
    vesk_ext_table_remove(&vesk_debug_info, di);
    return;
  }
}

}  // extern "C"
