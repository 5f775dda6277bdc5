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

// One code range [code_start, code_end) with its events sorted by pc, then
// line, start and end character.
// read_status: 0 while the main program's events are still to be read,
// 1 once events are present or there is nothing to read, negative when
// reading failed (the codes of vesk_attempt_open; -2 also for a DBUG
// section whose contents do not have the shape of debug events).
struct debug_info {
  char *code_start;
  char *code_end;
  vesk_intnat event_count;
  struct event_info *events;
  int read_status;
};

// The location of a code address. The strings belong to the table.
struct location_info {
  int valid;
  int is_raise;  // the instruction at the address raises (THROW, RETHROW)
  const char *source_file;
  const char *def_name;
  int line;
  int start_char;
  int end_char;
  int is_inlined;
};

// Pointers to debug_info records, entry 0 being the main program.
VESK_INTERNAL extern struct ext_table vesk_debug_info;
// The file named by VESK_DEBUG_FILE when set (read instead of the
// executable), and whether the program is embedded in the runtime's own
// executable with no file to read its debug information from.
VESK_INTERNAL extern int vesk_byte_program_mode;

// Creates the table and records the main code, with its events still to read.
VESK_INTERNAL void vesk_init_debug_info(void);
// Appends the range [code_start, code_start + Int_val(size_tagged)) with the
// event lists in events (an array of lists), or with none when events is
// unit. Raises Out_of_memory when the record cannot be allocated.
VESK_INTERNAL void vesk_add_debug_info(char *code_start, value size_tagged, value events);
// Removes and frees the first entry that starts at code_start, if any.
VESK_INTERNAL void vesk_remove_debug_info(char *code_start);
// Whether the table has an entry.
VESK_INTERNAL int vesk_debug_info_available(void);
// read_status of entry 0, or 0 when the table is empty.
VESK_INTERNAL int vesk_debug_info_status(void);
// Reads the main program's events now when backtraces are on at level 2.
VESK_INTERNAL void vesk_load_main_debug_info(void);
// The first entry whose range holds pc, or null.
VESK_INTERNAL struct debug_info *vesk_find_debug_info(uintptr_t pc);
// Fills loc for the code address pc; the main program's events are read on
// first use. Only an aligned address inside a known range is read.
VESK_INTERNAL void vesk_debuginfo_location(uintptr_t pc, struct location_info *loc);

}  // extern "C"

#endif
