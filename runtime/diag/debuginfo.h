// Debug information: the code ranges the runtime knows, with their events.
#ifndef VESK_DIAG_DEBUGINFO_H
#define VESK_DIAG_DEBUGINFO_H

#include "vesk/misc.h"
#include "vesk/value.h"

extern "C" {

// One debug event: a code address and its source location. Both strings are
// vesk_stat copies owned by the event.
struct event_info {
  uintptr_t pc;
  char *source_file;
  char *def_name;
  int line;
  int start_char;
  int end_char;
};

// One code range [code_start, code_end) with its events sorted by pc.
// read_status: 0 while the main program's events are still to be read,
// 1 once events are present or there is nothing to read, negative when
// reading failed (the codes of vesk_attempt_open).
struct debug_info {
  char *code_start;
  char *code_end;
  vesk_intnat event_count;
  struct event_info *events;
  int read_status;
};

// Pointers to debug_info records, entry 0 being the main program.
VESK_INTERNAL extern struct ext_table vesk_debug_info;

// Creates the table and records the main code, with its events still to read.
VESK_INTERNAL void vesk_init_debug_info(void);
// Appends the range [code_start, code_start + Int_val(size_tagged)) with the
// event lists in events (an array of lists), or with none when events is
// unit. Raises Out_of_memory when the record cannot be allocated.
VESK_INTERNAL void vesk_add_debug_info(char *code_start, value size_tagged, value events);
// Removes and frees the first entry that starts at code_start, if any.
VESK_INTERNAL void vesk_remove_debug_info(char *code_start);

}  // extern "C"

#endif
