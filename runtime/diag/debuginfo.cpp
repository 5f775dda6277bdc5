// The table of debug information, one entry per code range.
//
// Every entry and its event array are vesk_stat blocks owned by the table.
// Events come from the DBUG section of the main program (read on first use,
// or at start-up with b=2) or with code loaded at run time. A DBUG section
// is: the unit count, then per unit its code offset (big-endian words), a
// marshalled list of events and a marshalled list of directories, which is
// not used. An event is a block whose field 0 is its byte offset in its
// unit, field 2 its location (a block of the start and end positions) and
// field 4 the definition's name (a string, or anything else for none). A
// position is a block of the file name, the line, the offset of the line's
// first character and the character offset.
//
// The file may come from the environment and is not trusted: every event is
// checked for that shape, the unit count is bounded, and a raise from the
// reader (a truncated or malformed value) is caught; any of these leaves
// the program without events, with status -2 ("appears to be corrupt").
#include "diag/debuginfo.h"

#include <unistd.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "diag/debugger.h"
#include "interp/fail.h"
#include "startup/code.h"
#include "startup/startup.h"
#include "vesk/alloc.h"
#include "vesk/intext.h"
#include "vesk/io.h"
#include "vesk/startup.h"

extern "C" {
VESK_INTERNAL struct ext_table vesk_debug_info = {0, 0, nullptr};
VESK_INTERNAL int vesk_byte_program_mode = 0;
}

namespace {

constexpr int op_throw = 91;
constexpr int op_rethrow = 146;
// More units than a block can have fields is not a program's debug data.
constexpr uint32_t max_units = MAX_WOSIZE;

void free_event_array(event_info *events, vesk_intnat count)
{
  for (vesk_intnat i = 0; i < count; i++) {
    vesk_stat_free(events[i].source_file);
    vesk_stat_free(events[i].def_name);
  }
  vesk_stat_free(events);
}

void free_events(debug_info *di)
{
  free_event_array(di->events, di->event_count);
  di->events = nullptr;
  di->event_count = 0;
}

// The events being built. A file-scope record, so that it survives the
// non-local exit of a raise while reading.
struct event_builder {
  event_info *events;
  vesk_intnat count;
  vesk_intnat capacity;
};

[[noreturn]] void out_of_memory() { vesk_fatal_error("vesk_add_debug_info: out of memory"); }

char *copy(const char *s)
{
  size_t n = strlen(s) + 1;
  auto *p = static_cast<char *>(vesk_stat_alloc_noexc(n));
  if (p == nullptr) out_of_memory();
  memcpy(p, s, n);
  return p;
}

bool is_block_of(value v, mlsize_t fields)
{
  return VESK_IS_BLOCK(v) && VESK_TAG_VAL(v) < TAG_NO_SCAN && VESK_WOSIZE_VAL(v) >= fields;
}
bool is_string(value v) { return VESK_IS_BLOCK(v) && VESK_TAG_VAL(v) == TAG_STRING; }
bool is_position(value v)
{
  return is_block_of(v, 4) && is_string(VESK_FIELD(v, 0)) && VESK_IS_INT(VESK_FIELD(v, 1)) &&
         VESK_IS_INT(VESK_FIELD(v, 2)) && VESK_IS_INT(VESK_FIELD(v, 3));
}
bool is_event(value ev)
{
  if (!is_block_of(ev, 5) || !VESK_IS_INT(VESK_FIELD(ev, 0))) return false;
  value where = VESK_FIELD(ev, 2);
  return is_block_of(where, 2) && is_position(VESK_FIELD(where, 0)) && is_position(VESK_FIELD(where, 1));
}

// Appends the events of `list` at code_start + their offsets. Allocates only
// outside the heap, so that list needs no root. False when an item does not
// have the shape of an event list.
bool add_event_list(event_builder &b, value list, uintptr_t code_start)
{
  for (; VESK_IS_BLOCK(list); list = VESK_FIELD(list, 1)) {
    if (!is_block_of(list, 2) || !is_event(VESK_FIELD(list, 0))) return false;
    value ev = VESK_FIELD(list, 0);
    if (b.count == b.capacity) {
      vesk_intnat cap = b.capacity == 0 ? 64 : 2 * b.capacity;
      if (size_t(cap) > SIZE_MAX / sizeof(event_info)) out_of_memory();
      void *p = b.events == nullptr ? vesk_stat_alloc_noexc(size_t(cap) * sizeof(event_info))
                                    : vesk_stat_resize_noexc(b.events, size_t(cap) * sizeof(event_info));
      if (p == nullptr) out_of_memory();
      b.events = static_cast<event_info *>(p);
      b.capacity = cap;
    }
    value start = VESK_FIELD(VESK_FIELD(ev, 2), 0), end = VESK_FIELD(VESK_FIELD(ev, 2), 1);
    vesk_intnat bol = VESK_INTVAL(VESK_FIELD(start, 2));
    event_info &e = b.events[b.count];
    e.pc = code_start + uintptr_t(VESK_INTVAL(VESK_FIELD(ev, 0)));
    e.source_file = copy(VESK_STRING_VAL(VESK_FIELD(start, 0)));
    e.def_name = copy(is_string(VESK_FIELD(ev, 4)) ? VESK_STRING_VAL(VESK_FIELD(ev, 4)) : "<old bytecode>");
    e.line = int(VESK_INTVAL(VESK_FIELD(start, 1)));
    e.start_char = int(VESK_INTVAL(VESK_FIELD(start, 3)) - bol);
    e.end_char = int(VESK_INTVAL(VESK_FIELD(end, 3)) - bol);
    b.count++;
  }
  return list == VESK_INT(0);
}

int compare_events(const void *a, const void *b)
{
  const auto *x = static_cast<const event_info *>(a), *y = static_cast<const event_info *>(b);
  if (x->pc != y->pc) return x->pc < y->pc ? -1 : 1;
  if (x->line != y->line) return x->line < y->line ? -1 : 1;
  if (x->start_char != y->start_char) return x->start_char < y->start_char ? -1 : 1;
  if (x->end_char != y->end_char) return x->end_char < y->end_char ? -1 : 1;
  return 0;
}

void install_events(debug_info *di, event_builder &b)
{
  if (b.count > 0) qsort(b.events, size_t(b.count), sizeof(event_info), compare_events);
  di->events = b.events;
  di->event_count = b.count;
  b = {nullptr, 0, 0};
}

event_builder reading;
struct channel *reading_chan;

void unlock(struct channel *chan)
{
  if (vesk_channel_mutex_unlock != nullptr) vesk_channel_mutex_unlock(chan);
}

// Reads the units of the DBUG section at the channel's position; false when
// the contents are not debug events. May raise (from the value reader).
bool read_units(struct channel *chan, uintptr_t code_start)
{
  uint32_t units = vesk_getword(chan);
  if (units > max_units) return false;
  for (uint32_t i = 0; i < units; i++) {
    uint32_t offset = vesk_getword(chan);
    value events = vesk_input_val(chan);
    if (!add_event_list(reading, events, code_start + offset)) return false;
    vesk_input_val(chan);  // the directories
  }
  return true;
}

// Reads the DBUG section through fd into di, closing fd. A raise while
// reading is caught here and reported as corrupt contents.
__attribute__((noinline)) void read_section(debug_info *di, int fd)
{
  struct Vesk_state *const s = Vesk_state;
  void *const outer = s->external_raise;
  struct local_root_frame *const roots = s->local_roots;
  reading = {nullptr, 0, 0};
  reading_chan = vesk_open_descriptor_in(fd);
  if (vesk_channel_mutex_lock != nullptr) vesk_channel_mutex_lock(reading_chan);
  vesk_jmp_context context;
  bool ok;
  if (sigsetjmp(context.buf, 0)) {
    s->external_raise = outer;
    s->local_roots = roots;
    ok = false;
  } else {
    s->external_raise = &context;
    ok = read_units(reading_chan, uintptr_t(di->code_start));
    s->external_raise = outer;
  }
  unlock(reading_chan);
  vesk_close_channel(reading_chan);
  reading_chan = nullptr;
  if (!ok) {
    free_event_array(reading.events, reading.count);
    reading = {nullptr, 0, 0};
    di->read_status = OPEN_NOT_BYTECODE;
    return;
  }
  install_events(di, reading);
}

void read_main_debug_info(debug_info *di)
{
  di->read_status = 1;
  char *name;
  if (vesk_cds_file != nullptr) name = vesk_cds_file;
  else if (vesk_byte_program_mode == 1 || vesk_exe_name == nullptr) return;
  else name = vesk_exe_name;
  bytecode_trailer trailer{};
  int fd = vesk_attempt_open(&name, &trailer, 1);
  if (fd < 0) {
    di->read_status = fd;
    return;
  }
  vesk_stat_free(name);
  vesk_read_section_descriptors(fd, &trailer);
  int32_t len = vesk_seek_optional_section(fd, &trailer, "DBUG");
  vesk_stat_free(trailer.sections);
  if (len < 0) {
    close(fd);
    return;
  }
  read_section(di, fd);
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
  di->event_count = 0;
  di->events = nullptr;
  di->read_status = events == VESK_UNIT ? 0 : 1;
  if (events != VESK_UNIT) {
    // An array of event lists; a malformed one leaves the range without
    // events rather than reading outside its blocks.
    event_builder b{nullptr, 0, 0};
    bool ok = is_block_of(events, 0);
    for (mlsize_t i = 0; ok && i < VESK_WOSIZE_VAL(events); i++)
      ok = add_event_list(b, VESK_FIELD(events, i), uintptr_t(code_start));
    if (ok) install_events(di, b);
    else free_event_array(b.events, b.count);
  }
  vesk_ext_table_add(&vesk_debug_info, di);
}

VESK_INTERNAL void vesk_remove_debug_info(char *code_start)
{
  for (int i = 0; i < vesk_debug_info.count; i++) {
    auto *di = static_cast<debug_info *>(vesk_debug_info.entries[i]);
    if (uintptr_t(di->code_start) != uintptr_t(code_start)) continue;
    free_events(di);
    vesk_ext_table_remove(&vesk_debug_info, di);  // frees di
    return;
  }
}

VESK_INTERNAL int vesk_debug_info_available(void) { return vesk_debug_info.count > 0; }

VESK_INTERNAL int vesk_debug_info_status(void)
{
  if (vesk_debug_info.count == 0) return 0;
  return static_cast<debug_info *>(vesk_debug_info.entries[0])->read_status;
}

VESK_INTERNAL void vesk_load_main_debug_info(void)
{
  if (Vesk_state->backtrace_active <= 1 || vesk_debug_info.count == 0) return;
  auto *di = static_cast<debug_info *>(vesk_debug_info.entries[0]);
  if (di->read_status == 0) read_main_debug_info(di);
}

VESK_INTERNAL struct debug_info *vesk_find_debug_info(uintptr_t pc)
{
  for (int i = 0; i < vesk_debug_info.count; i++) {
    auto *di = static_cast<debug_info *>(vesk_debug_info.entries[i]);
    if (pc >= uintptr_t(di->code_start) && pc < uintptr_t(di->code_end)) return di;
  }
  return nullptr;
}

VESK_INTERNAL void vesk_debuginfo_location(uintptr_t pc, struct location_info *loc)
{
  memset(loc, 0, sizeof *loc);
  // The address may be forged (raw backtraces are plain data): the word at
  // it is read only when it is an instruction word of known code.
  debug_info *di = vesk_find_debug_info(pc);
  if (di == nullptr) return;
  if (pc % sizeof(uint32_t) == 0 && pc + sizeof(uint32_t) <= uintptr_t(di->code_end)) {
    uint32_t word = *reinterpret_cast<const uint32_t *>(pc);
    loc->is_raise = vesk_is_instruction(word, op_throw) || vesk_is_instruction(word, op_rethrow);
  }
  if (di->read_status == 0) read_main_debug_info(di);
  if (di->event_count == 0) return;
  vesk_intnat low = 0, high = di->event_count;
  while (low + 1 < high) {
    vesk_intnat mid = (low + high) / 2;
    if (pc < di->events[mid].pc) high = mid;
    else low = mid;
  }
  const event_info *e = nullptr;
  if (di->events[low].pc == pc || di->events[low].pc == pc + sizeof(uint32_t)) e = &di->events[low];
  else if (low + 1 < di->event_count && di->events[low + 1].pc == pc + sizeof(uint32_t)) e = &di->events[low + 1];
  if (e == nullptr) return;
  loc->valid = 1;
  loc->source_file = e->source_file;
  loc->def_name = e->def_name;
  loc->line = e->line;
  loc->start_char = e->start_char;
  loc->end_char = e->end_char;
  loc->is_inlined = 0;
}

}  // extern "C"
