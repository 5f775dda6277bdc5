// Reading marshalled data back into the heap.
//
// The header announces the size of the result in words (size_32), so the
// whole result is reserved at once, before any item is read, and carved into
// the result's blocks in item order. Nothing is allocated while the items are
// read: the collector never sees a half-built value, and all blocks of one
// result share one colour. Until its first header is overwritten the
// reservation looks like one string block; a failed read writes that header
// back and the collector reclaims the string.
//
// The input is not trusted to agree with its header. Every item is checked
// against the end of the input and the end of the reservation, every shared
// reference against the object table, every block header against what the
// collector can parse, and every infix pointer against the closure it points
// into. Input that breaks a rule fails with "input_value: ill-formed message"
// before a byte outside the input, the reservation or the table is touched.
//
// One read runs at a time: the state below is process-wide, and a read runs
// to its end without running language code (pending actions wait until the
// state is released).
#include "marshal/marshal.h"

#include <cstdio>
#include <cstring>

#include "gc/major_gc.h"
#include "gc/major_heap.h"
#include "gc/memprof.h"
#include "gc/minor_gc.h"
#include "interp/signals.h"
#include "memory/alloc.h"
#include "memory/memory.h"
#include "memory/primitives.h"
#include "startup/code.h"
#include "startup/named_values.h"
#include "vesk/custom.h"
#include "vesk/fail.h"
#include "vesk/io.h"
#include "vesk/misc.h"

extern "C" {
VESK_INTERNAL value vesk_oo_last_id = VESK_INT(0);
}

namespace {

constexpr const char ill_formed_message[] = "input_value: ill-formed message";

// Item codes.
enum : unsigned {
  CODE_INT8 = 0x00,
  CODE_INT16 = 0x01,
  CODE_INT32 = 0x02,
  CODE_INT64 = 0x03,
  CODE_REF8 = 0x04,
  CODE_REF16 = 0x05,
  CODE_REF32 = 0x06,
  CODE_FLOATS32_LE = 0x07,
  CODE_BLOCK32 = 0x08,
  CODE_STR8 = 0x09,
  CODE_STR32 = 0x0A,
  CODE_FLOAT_BE = 0x0B,
  CODE_FLOAT_LE = 0x0C,
  CODE_FLOATS8_BE = 0x0D,
  CODE_FLOATS8_LE = 0x0E,
  CODE_FLOATS32_BE = 0x0F,
  CODE_CODE_PTR = 0x10,
  CODE_INFIX = 0x11,
  CODE_CUSTOM = 0x12,
  CODE_CUSTOM_SIZED = 0x18,
  CODE_CUSTOM_FIXED = 0x19,
  PREFIX_SMALL_STR = 0x20,
  PREFIX_SMALL_INT = 0x40,
  PREFIX_SMALL_BLOCK = 0x80,
};

enum step_op : vesk_uintnat {
  STEP_READ = 0,           // read arg items into the words from dest on
  STEP_NEW_OBJECT_ID = 1,  // renew the identifier of the object whose field 0 is at dest
  STEP_ADD_OFFSET = 2,     // add arg to the closure pointer at dest (an infix pointer)
  STEP_CHECK_CLOSURE = 3,  // check the code part of the closure of arg fields at dest
};

struct read_step {
  value *dest;
  vesk_uintnat arg;
  vesk_uintnat op;
};

// The static stack holds the nesting of ordinary data, so most reads
// allocate no stack at all.
constexpr vesk_uintnat static_stack_entries = 256;
// The deepest stack: 100 Mi steps of 12 bytes, 1.2 GiB, so that the byte
// size of a doubled stack stays inside 32 bits; nesting beyond it is refused
// as running out of memory rather than wrapping a size.
constexpr vesk_uintnat max_stack_entries = 104857600;
// The most bytes one reservation may span. Pointers into it are offset and
// subtracted, here and wherever the collector walks the chunk it becomes,
// and on a 32-bit platform an offset of 2^31 bytes or more is undefined (a
// sweep of such a chunk counted its words wrong and wrote past its end). A
// gibibyte keeps the rounding to pages and the chunk head far from that bound.
constexpr uint64_t max_reservation_bsz = uint64_t(1) << 30;

struct marshal_header {
  vesk_uintnat data_len;
  vesk_uintnat num_objects;
  vesk_uintnat size_32;
};

read_step static_stack[static_stack_entries];

// The reader's state. Between reads: no input, no table, no reservation, the
// static stack, and in_progress false.
struct reader_state {
  const unsigned char *cursor;     // next input byte
  const unsigned char *input_end;  // one past the last input byte
  char *owned_input;               // freed when the read ends
  value *object_table;             // table_entries values, or null
  vesk_uintnat table_entries;
  vesk_uintnat object_count;       // objects numbered so far
  header_t *fill_start;            // first word of the reservation
  header_t *fill_pointer;          // where the next header goes
  header_t *fill_end;              // one past the reservation
  header_t fill_colour;
  value reserved_block;
  header_t saved_header;
  char *reserved_chunk;
  read_step *stack;                // entry 0 is never used
  read_step *stack_end;
  bool in_progress;
};

reader_state rd = {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, 0, 0, 0, nullptr,
                   static_stack, static_stack + static_stack_entries, false};

void release_stack()
{
  if (rd.stack != static_stack) vesk_stat_free(rd.stack);
  rd.stack = static_stack;
  rd.stack_end = static_stack + static_stack_entries;
}

// Returns the reader to idle, undoing the reservation if it is still held.
void clean_up()
{
  if (rd.owned_input != nullptr) vesk_stat_free(rd.owned_input);
  rd.owned_input = nullptr;
  if (rd.object_table != nullptr) vesk_stat_free(rd.object_table);
  rd.object_table = nullptr;
  rd.table_entries = 0;
  if (rd.reserved_chunk != nullptr) {
    vesk_free_for_heap(rd.reserved_chunk);
    rd.reserved_chunk = nullptr;
  } else if (rd.reserved_block != 0) {
    VESK_HD_VAL(rd.reserved_block) = rd.saved_header;
  }
  rd.reserved_block = 0;
  release_stack();
  rd.cursor = rd.input_end = nullptr;
  rd.fill_start = rd.fill_pointer = rd.fill_end = nullptr;
  rd.in_progress = false;
}

// The room of the custom payload being read; 0 outside a deserialize.
vesk_uintnat deserialize_room = 0;

[[noreturn]] void fail(const char *msg)
{
  deserialize_room = 0;
  clean_up();
  vesk_failwith(msg);
}

[[noreturn]] void fail_out_of_memory()
{
  clean_up();
  vesk_raise_out_of_memory();
}

[[noreturn]] void fail_named(const char *entry, const char *what)
{
  char msg[128];
  snprintf(msg, sizeof msg, "%s: %s", entry, what);
  fail(msg);
}

// A deserialize function of a custom type would otherwise overwrite the
// state of the read that called it.
void check_not_reading()
{
  if (rd.in_progress) vesk_fatal_error("input_value: a read started while another was in progress");
}

void begin_read()
{
  check_not_reading();
  rd.in_progress = true;
}

uint32_t be32_at(const unsigned char *p)
{
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The next n bytes of input; the read fails when fewer are left.
const unsigned char *take(uint64_t n)
{
  if (uint64_t(uintptr_t(rd.input_end) - uintptr_t(rd.cursor)) < n) fail(ill_formed_message);
  const unsigned char *p = rd.cursor;
  rd.cursor += n;
  return p;
}

unsigned read8u() { return *take(1); }
int read8s() { return int8_t(*take(1)); }
unsigned read16u()
{
  const unsigned char *p = take(2);
  return unsigned(p[0]) << 8 | p[1];
}
int read16s() { return int16_t(read16u()); }
uint32_t read32u() { return be32_at(take(4)); }

// Parses the header at p, whose first 20 bytes (32 for the big magic) the
// caller has checked are there.
void parse_header(const unsigned char *p, const char *entry, marshal_header *h)
{
  uint32_t magic = be32_at(p);
  if (magic == VESK_MARSHAL_MAGIC_BIG) fail_named(entry, "object too large to be read back on a 32-bit platform");
  if (magic != VESK_MARSHAL_MAGIC_SMALL) fail_named(entry, "bad object");
  h->data_len = be32_at(p + 4);
  h->num_objects = be32_at(p + 8);
  h->size_32 = be32_at(p + 12);
}

// Checks that a header and its data fit in the avail bytes at p (without
// wrapping, whatever data_len says), then parses the header.
void parse_bounded_header(const unsigned char *p, uint64_t avail, const char *entry, const char *bad_length,
                          marshal_header *h)
{
  if (avail < VESK_MARSHAL_HEADER_SMALL_BSZ) fail(bad_length);
  if (be32_at(p) == VESK_MARSHAL_MAGIC_BIG && avail < VESK_MARSHAL_HEADER_BIG_BSZ) fail(bad_length);
  parse_header(p, entry, h);
  if (h->data_len > avail - VESK_MARSHAL_HEADER_SMALL_BSZ) fail(bad_length);
}

// Reserves size_32 words for the result and the object table.
void reserve_storage(const marshal_header &h)
{
  rd.object_count = 0;
  // Every numbered object takes at least two words of the result. Checked
  // first: a header that breaks this must not cost a reservation.
  if (h.num_objects > h.size_32 / 2) fail(ill_formed_message);
  if (h.size_32 != 0) {
    mlsize_t whole_wosize = h.size_32 - 1;
    if (whole_wosize > MAX_WOSIZE) {
      uint64_t bsz = uint64_t(h.size_32) * sizeof(value);
      if (bsz > max_reservation_bsz) fail_out_of_memory();
      bsz = vesk::round_up(bsz, uint64_t(vesk::page_bsz));
      char *chunk = vesk_alloc_for_heap(vesk_uintnat(bsz));
      if (chunk == nullptr) fail_out_of_memory();
      rd.reserved_chunk = chunk;
      rd.fill_colour = vesk_allocation_color(chunk);
      rd.fill_start = reinterpret_cast<header_t *>(chunk);
    } else {
      value block;
      if (whole_wosize > MAX_YOUNG_WOSIZE) {
        block = vesk_alloc_shr_no_track_noexc(whole_wosize, TAG_STRING);
        if (block == 0) fail_out_of_memory();
      } else if (whole_wosize == 0) {
        block = VESK_ATOM(TAG_STRING);
      } else {
        block = vesk::alloc_small(whole_wosize, TAG_STRING, 0);
      }
      rd.reserved_block = block;
      rd.saved_header = VESK_HD_VAL(block);
      rd.fill_colour = VESK_COLOR_HD(rd.saved_header);
      rd.fill_start = &VESK_HD_VAL(block);
    }
    rd.fill_pointer = rd.fill_start;
    rd.fill_end = rd.fill_start + h.size_32;
  }
  if (h.num_objects != 0) {
    size_t table_bsz;
    if (vesk::mul_overflows(h.num_objects, sizeof(value), &table_bsz)) fail_out_of_memory();
    rd.object_table = static_cast<value *>(vesk_stat_alloc_noexc(table_bsz));
    if (rd.object_table == nullptr) fail_out_of_memory();
    rd.table_entries = h.num_objects;
  }
}

// Numbers v: it becomes the target of the shared references that follow.
void record_object(value v)
{
  if (rd.object_table != nullptr) {
    if (rd.object_count >= rd.table_entries) fail(ill_formed_message);
    rd.object_table[rd.object_count] = v;
  }
  rd.object_count++;
}

uintptr_t words_left() { return (uintptr_t(rd.fill_end) - uintptr_t(rd.fill_pointer)) / sizeof(value); }

// Lays out the next block of the result and numbers it.
value new_block(uint64_t wosize, tag_t tag)
{
  if (wosize == 0 || wosize > MAX_WOSIZE || wosize + 1 > words_left()) fail(ill_formed_message);
  *rd.fill_pointer = VESK_MAKE_HEADER(wosize, tag, rd.fill_colour);
  value v = value(rd.fill_pointer + 1);
  rd.fill_pointer += wosize + 1;
  record_object(v);
  return v;
}

read_step *grow_stack(read_step *top)
{
  vesk_uintnat entries = vesk_uintnat(rd.stack_end - rd.stack);
  vesk_uintnat top_index = vesk_uintnat(top - rd.stack);
  vesk_uintnat new_entries = 2 * entries;
  if (new_entries > max_stack_entries) {
    vesk_gc_message(VESK_GC_MSG_HEAP_GROWTH, "Stack overflow in un-marshaling value\n");
    fail_out_of_memory();
  }
  read_step *grown;
  if (rd.stack == static_stack) {
    grown = static_cast<read_step *>(vesk_stat_alloc_noexc(new_entries * sizeof(read_step)));
    if (grown != nullptr) memcpy(grown, static_stack, sizeof static_stack);
  } else {
    grown = static_cast<read_step *>(vesk_stat_resize_noexc(rd.stack, new_entries * sizeof(read_step)));
  }
  if (grown == nullptr) fail_out_of_memory();
  rd.stack = grown;
  rd.stack_end = grown + new_entries;
  return grown + top_index;
}

void push_step(read_step *&top, value *dest, vesk_uintnat arg, step_op op)
{
  if (top + 1 >= rd.stack_end) top = grow_stack(top);
  ++top;
  top->dest = dest;
  top->arg = arg;
  top->op = op;
}

value shared_object(uint32_t distance)
{
  if (rd.object_table == nullptr || distance == 0 || distance > rd.object_count) fail(ill_formed_message);
  return rd.object_table[rd.object_count - distance];
}

value read_string(uint64_t len)
{
  const unsigned char *src = take(len);
  uint64_t wosize = (len + sizeof(value)) / sizeof(value);
  value s = new_block(wosize, TAG_STRING);
  mlsize_t last_byte = mlsize_t(wosize) * sizeof(value) - 1;
  VESK_FIELD(s, wosize - 1) = 0;
  VESK_BYTES_VAL(s)[last_byte] = static_cast<unsigned char>(last_byte - len);
  memcpy(VESK_BYTES_VAL(s), src, size_t(len));
  return s;
}

void copy_doubles(unsigned char *dst, const unsigned char *src, size_t count, bool big_endian)
{
  if (!big_endian) {
    memcpy(dst, src, count * 8);
    return;
  }
  for (size_t i = 0; i < count; i++)
    for (int b = 0; b < 8; b++) dst[8 * i + b] = src[8 * i + 7 - b];
}

value read_double(bool big_endian)
{
  value v = new_block(2, TAG_DOUBLE);
  copy_doubles(VESK_BYTES_VAL(v), take(8), 1, big_endian);
  return v;
}

value read_double_array(uint32_t count, bool big_endian)
{
  // An empty array has no block of its own: zero-size blocks are the atoms.
  if (count == 0) {
    record_object(VESK_ATOM(TAG_DOUBLE_ARRAY));
    return VESK_ATOM(TAG_DOUBLE_ARRAY);
  }
  value v = new_block(2 * uint64_t(count), TAG_DOUBLE_ARRAY);
  copy_doubles(VESK_BYTES_VAL(v), take(8 * uint64_t(count)), count, big_endian);
  return v;
}

[[noreturn]] void fail_unknown_code_module(const unsigned char *digest)
{
  char msg[sizeof "input_value: unknown code module " + 32];
  int len = snprintf(msg, sizeof msg, "input_value: unknown code module ");
  for (int i = 0; i < 16; i++) len += snprintf(msg + len, sizeof msg - size_t(len), "%02X", digest[i]);
  fail(msg);
}

value read_code_pointer()
{
  uint32_t offset = read32u();
  const unsigned char *digest = take(16);
  code_fragment *cf = vesk_find_code_fragment_by_digest(digest);
  // The offset is compared with the fragment's length: start + offset could wrap.
  if (cf != nullptr && offset % sizeof(uint32_t) == 0 && offset < uintptr_t(cf->end) - uintptr_t(cf->start))
    return value(cf->start + offset);
  value *placeholder = vesk_named_value("Debugger.function_placeholder");
  if (placeholder == nullptr) fail_unknown_code_module(digest);
  return *placeholder;
}

value read_custom(unsigned code)
{
  const unsigned char *id = rd.cursor;
  const void *id_end = memchr(id, 0, uintptr_t(rd.input_end) - uintptr_t(id));
  if (id_end == nullptr) fail(ill_formed_message);
  struct custom_operations *ops = vesk_find_custom_operations(reinterpret_cast<const char *>(id));
  if (ops == nullptr) fail("input_value: unknown custom block identifier");
  rd.cursor = static_cast<const unsigned char *>(id_end) + 1;
  // The size the payload must build, when the item records one.
  bool size_is_recorded = code != CODE_CUSTOM;
  uint64_t expected_bsz = 0;
  if (code == CODE_CUSTOM_FIXED) {
    if (ops->fixed_size == nullptr) fail("input_value: expected a fixed-size custom block");
    expected_bsz = ops->fixed_size->bsize_32;
  } else if (code == CODE_CUSTOM_SIZED) {
    expected_bsz = read32u();
    take(8);
  } else if (ops->fixed_size != nullptr) {
    expected_bsz = ops->fixed_size->bsize_32;
  }
  if (ops->deserialize == nullptr) fail(ill_formed_message);
  // The payload is written in place: it must fit before it is read. A type
  // of fixed size builds that size whatever the item records.
  uint64_t needed_bsz = expected_bsz;
  if (ops->fixed_size != nullptr && ops->fixed_size->bsize_32 > needed_bsz) needed_bsz = ops->fixed_size->bsize_32;
  if (words_left() < 2 || (needed_bsz + 3) / 4 > words_left() - 2) fail(ill_formed_message);
  uint64_t room_bsz = uint64_t(words_left() - 2) * sizeof(value);
  // A payload sized by its own input checks that size against the room
  // before it writes (vesk_deserialize_room); the test after the call
  // catches one that only reports it.
  deserialize_room = vesk_uintnat(room_bsz);
  vesk_uintnat built_bsz = ops->deserialize(rd.fill_pointer + 2);
  deserialize_room = 0;
  if (size_is_recorded && built_bsz != expected_bsz) {
    // The payload was built whole: what it holds outside the heap (a
    // bigarray's storage) is released before the read is abandoned.
    if (ops->finalize != nullptr && built_bsz <= room_bsz) {
      *rd.fill_pointer = VESK_MAKE_HEADER((uint64_t(built_bsz) + 3) / 4 + 1, TAG_CUSTOM, rd.fill_colour);
      rd.fill_pointer[1] = header_t(reinterpret_cast<uintptr_t>(ops));
      ops->finalize(value(rd.fill_pointer + 1));
    }
    fail("input_value: incorrect length of serialized custom block");
  }
  if (built_bsz > room_bsz) fail(ill_formed_message);
  mlsize_t data_wosize = (uint64_t(built_bsz) + 3) / 4;
  if (data_wosize + 1 > MAX_WOSIZE) fail(ill_formed_message);
  *rd.fill_pointer = VESK_MAKE_HEADER(data_wosize + 1, TAG_CUSTOM, rd.fill_colour);
  rd.fill_pointer[1] = header_t(reinterpret_cast<uintptr_t>(ops));
  value v = value(rd.fill_pointer + 1);
  rd.fill_pointer += data_wosize + 2;
  record_object(v);
  if (ops->finalize != nullptr && vesk::is_young(v)) vesk::add_to_custom_table(Vesk_state->custom_table, v, 0, 1);
  return v;
}

// The fields of a block just laid out are read next; an object's identifier
// is renewed once its fields 0 and 1 are in.
void read_block_fields(value v, mlsize_t wosize, tag_t tag, read_step *&top)
{
  if (tag == TAG_OBJECT) {
    if (wosize > 2) push_step(top, &VESK_FIELD(v, 2), wosize - 2, STEP_READ);
    push_step(top, &VESK_FIELD(v, 0), 0, STEP_NEW_OBJECT_ID);
    push_step(top, &VESK_FIELD(v, 0), 2, STEP_READ);
    return;
  }
  // An infix pointer into a closure is checked against the infix header in
  // the closure's fields; fields not read yet must not pass for one. The
  // closure's code part is checked once all its fields are in.
  if (tag == TAG_CLOSURE) {
    for (mlsize_t i = 0; i < wosize; i++) VESK_FIELD(v, i) = VESK_UNIT;
    push_step(top, &VESK_FIELD(v, 0), wosize, STEP_CHECK_CLOSURE);
  }
  push_step(top, &VESK_FIELD(v, 0), wosize, STEP_READ);
}

value read_block(mlsize_t wosize, tag_t tag, read_step *&top)
{
  if (wosize == 0) return VESK_ATOM(tag);
  // These tags have item codes of their own; as plain blocks they would hand
  // the collector headers it cannot parse or operations it would call.
  if (tag == TAG_INFIX || tag >= TAG_NO_SCAN) fail(ill_formed_message);
  if ((tag == TAG_OBJECT || tag == TAG_CLOSURE) && wosize < 2) fail(ill_formed_message);
  // A forward block is one field, its target: the collectors replace it by a
  // copy of that one field, and the heap verifier refuses any other size.
  if (tag == TAG_FORWARD && wosize != 1) fail(ill_formed_message);
  value v = new_block(wosize, tag);
  read_block_fields(v, wosize, tag, top);
  return v;
}

// Reads one item into *dest; items with fields push the steps that read them.
void read_item(value *dest, read_step *&top)
{
  unsigned code = read8u();
  value v;
  if (code >= PREFIX_SMALL_BLOCK) {
    v = read_block((code >> 4) & 7, code & 0x0F, top);
  } else if (code >= PREFIX_SMALL_INT) {
    v = VESK_INT(code - PREFIX_SMALL_INT);
  } else if (code >= PREFIX_SMALL_STR) {
    v = read_string(code - PREFIX_SMALL_STR);
  } else {
    switch (code) {
      case CODE_INT8: v = VESK_INT(read8s()); break;
      case CODE_INT16: v = VESK_INT(read16s()); break;
      case CODE_INT32: v = VESK_INT(int32_t(read32u())); break;
      case CODE_INT64: fail("input_value: integer too large");
      case CODE_REF8: v = shared_object(read8u()); break;
      case CODE_REF16: v = shared_object(read16u()); break;
      case CODE_REF32: v = shared_object(read32u()); break;
      case CODE_FLOATS32_LE: v = read_double_array(read32u(), false); break;
      case CODE_FLOATS32_BE: v = read_double_array(read32u(), true); break;
      case CODE_FLOATS8_LE: v = read_double_array(read8u(), false); break;
      case CODE_FLOATS8_BE: v = read_double_array(read8u(), true); break;
      case CODE_BLOCK32: {
        header_t hd = read32u();
        v = read_block(VESK_WOSIZE_HD(hd), VESK_TAG_HD(hd), top);
        break;
      }
      case CODE_STR8: v = read_string(read8u()); break;
      case CODE_STR32: v = read_string(read32u()); break;
      case CODE_FLOAT_BE: v = read_double(true); break;
      case CODE_FLOAT_LE: v = read_double(false); break;
      case CODE_CODE_PTR: v = read_code_pointer(); break;
      case CODE_INFIX: {
        // The closure lands in *dest; the offset is added once it is read.
        uint32_t offset = read32u();
        push_step(top, dest, offset, STEP_ADD_OFFSET);
        push_step(top, dest, 1, STEP_READ);
        return;
      }
      case CODE_CUSTOM:
      case CODE_CUSTOM_SIZED:
      case CODE_CUSTOM_FIXED: v = read_custom(code); break;
      default: fail(ill_formed_message);
    }
  }
  *dest = v;
}

// Turns the closure pointer at dest into the infix pointer offset bytes
// further on, which must be the start of an infix block inside it.
void add_infix_offset(value *dest, vesk_uintnat offset)
{
  value closure = *dest;
  bool in_result = VESK_IS_BLOCK(closure) && uintptr_t(closure) > uintptr_t(rd.fill_start) &&
                   uintptr_t(closure) <= uintptr_t(rd.fill_pointer);
  if (!in_result || VESK_TAG_VAL(closure) != TAG_CLOSURE || offset % sizeof(value) != 0) fail(ill_formed_message);
  mlsize_t offset_wsz = offset / sizeof(value);
  if (offset_wsz == 0 || offset_wsz >= VESK_WOSIZE_VAL(closure)) fail(ill_formed_message);
  header_t infix_hd = header_t(VESK_FIELD(closure, offset_wsz - 1));
  if (VESK_TAG_HD(infix_hd) != TAG_INFIX || VESK_WOSIZE_HD(infix_hd) != offset_wsz) fail(ill_formed_message);
  *dest = closure + value(offset);
}

// A closure's fields below the start of its environment (bits 1-23 of the
// information word, field 1) are code pointers, information words and infix
// headers, which the collector never scans: a value of the result there
// would not be kept alive or moved. The information word must be an integer.
void check_closure(const value *fields, mlsize_t wosize)
{
  if (!VESK_IS_INT(fields[1])) fail(ill_formed_message);
  mlsize_t env_start = (vesk_uintnat(fields[1]) >> 1) & 0x7fffff;
  if (env_start > wosize) env_start = wosize;
  for (mlsize_t i = 0; i < env_start; i++) {
    value field = fields[i];
    if (VESK_IS_BLOCK(field) && uintptr_t(field) > uintptr_t(rd.fill_start) &&
        uintptr_t(field) <= uintptr_t(rd.fill_pointer))
      fail(ill_formed_message);
  }
}

// Objects keep negative identifiers (the predefined exceptions); the others
// get a fresh one.
void renew_object_id(value *fields)
{
  if (vesk_intnat(fields[1]) < 0) return;
  fields[1] = vesk_oo_last_id;
  vesk_oo_last_id = value(vesk_uintnat(vesk_oo_last_id) + 2);
}

void read_items(value *result)
{
  read_step *top = rd.stack;
  push_step(top, result, 1, STEP_READ);
  while (top != rd.stack) {
    if (top->op == STEP_ADD_OFFSET) {
      add_infix_offset(top->dest, top->arg);
      --top;
      continue;
    }
    if (top->op == STEP_NEW_OBJECT_ID) {
      renew_object_id(top->dest);
      --top;
      continue;
    }
    if (top->op == STEP_CHECK_CLOSURE) {
      check_closure(top->dest, top->arg);
      --top;
      continue;
    }
    value *dest = top->dest++;
    if (--top->arg == 0) --top;
    read_item(dest, top);
  }
}

// The end of a reserved chunk that the result left unused becomes dead
// blocks, white so that the sweeper reclaims them. Their words hold whatever
// the memory held, not values: the blocks are abstract, so that nothing that
// walks the heap (the collector's checks, a compaction) reads them as fields.
// A lone word is a fragment, whose header is 0 as the sweeper writes it.
void fill_unused_words(header_t *hp, mlsize_t words)
{
  constexpr mlsize_t max_whsize = mlsize_t(MAX_WOSIZE) + 1;
  while (words > 0) {
    mlsize_t whsize = words < max_whsize ? words : max_whsize;
    *hp = whsize == 1 ? 0 : VESK_MAKE_HEADER(whsize - 1, TAG_ABSTRACT, WHITE);
    hp += whsize;
    words -= whsize;
  }
}

// Hands the built result over to the heap and the reader back to idle.
value finish(value result)
{
  // The blocks of the result, for the memory profiler.
  header_t *first = rd.fill_start, *end = rd.fill_pointer;
  bool reserved = rd.reserved_chunk != nullptr || rd.reserved_block != 0;
  if (rd.reserved_chunk != nullptr) {
    char *chunk = rd.reserved_chunk;
    mlsize_t chunk_wsz = vesk_chunk_head(chunk)->size / sizeof(value);
    mlsize_t used_wsz = mlsize_t(rd.fill_pointer - rd.fill_start);
    if (used_wsz < chunk_wsz) fill_unused_words(rd.fill_pointer, chunk_wsz - used_wsz);
    if (vesk_add_to_heap(chunk) != 0) fail_out_of_memory();
    vesk_allocated_words += used_wsz;
    rd.reserved_chunk = nullptr;
  } else if (rd.reserved_block != 0) {
    // A header size_32 larger than the items need leaves a tail that must
    // still parse as a block: it becomes an unreachable filler.
    // Nothing is ever laid out in the one-word atom, which stays as it was.
    mlsize_t tail_wsz = mlsize_t(rd.fill_end - rd.fill_pointer);
    if (tail_wsz != 0 && rd.reserved_block != VESK_ATOM(TAG_STRING))
      *rd.fill_pointer = VESK_MAKE_HEADER(tail_wsz - 1, TAG_ABSTRACT, rd.fill_colour);
    rd.reserved_block = 0;
  }
  clean_up();
  if (reserved && first != end && vesk_memprof_sampling) [[unlikely]] vesk_memprof_track_interned(first, end);
  local_root_frame roots;
  vesk_push_local_roots1(&roots, &result);
  vesk_process_pending_actions();
  vesk_pop_local_roots(&roots);
  return result;
}

value read_reserved()
{
  value result = VESK_UNIT;
  read_items(&result);
  return finish(result);
}

value read_from_memory(const unsigned char *header, const marshal_header &h)
{
  reserve_storage(h);
  rd.cursor = header + VESK_MARSHAL_HEADER_SMALL_BSZ;
  rd.input_end = rd.cursor + h.data_len;
  return read_reserved();
}

// Fills n bytes from chan; the count it got (short only at end of file).
uint64_t read_from_channel(struct channel *chan, unsigned char *p, uint64_t n)
{
  uint64_t got = 0;
  while (got < n) {
    uint64_t piece = n - got < (uint64_t(1) << 30) ? n - got : uint64_t(1) << 30;
    vesk_intnat r = vesk_really_getblock(chan, reinterpret_cast<char *>(p + got), vesk_intnat(piece));
    got += uint64_t(r);
    if (uint64_t(r) < piece) break;
  }
  return got;
}

}  // namespace

extern "C" {

VESK_API value vesk_input_val(struct channel *chan)
{
  check_not_reading();
  if (!vesk_channel_binary_mode(chan)) vesk_failwith("input_value: not a binary channel");
  unsigned char header[VESK_MARSHAL_HEADER_BIG_BSZ];
  uint64_t got = read_from_channel(chan, header, VESK_MARSHAL_HEADER_SMALL_BSZ);
  if (got == 0) vesk_raise_end_of_file();
  if (got < VESK_MARSHAL_HEADER_SMALL_BSZ) vesk_failwith("input_value: truncated object");
  if (be32_at(header) == VESK_MARSHAL_MAGIC_BIG &&
      read_from_channel(chan, header + VESK_MARSHAL_HEADER_SMALL_BSZ,
                        VESK_MARSHAL_HEADER_BIG_BSZ - VESK_MARSHAL_HEADER_SMALL_BSZ) <
          VESK_MARSHAL_HEADER_BIG_BSZ - VESK_MARSHAL_HEADER_SMALL_BSZ)
    vesk_failwith("input_value: truncated object");
  marshal_header h;
  parse_header(header, "input_value", &h);
  char *data = static_cast<char *>(vesk_stat_alloc(h.data_len == 0 ? 1 : h.data_len));
  if (read_from_channel(chan, reinterpret_cast<unsigned char *>(data), h.data_len) < h.data_len) {
    vesk_stat_free(data);
    vesk_failwith("input_value: truncated object");
  }
  begin_read();
  rd.owned_input = data;
  reserve_storage(h);
  rd.cursor = reinterpret_cast<const unsigned char *>(data);
  rd.input_end = rd.cursor + h.data_len;
  return read_reserved();
}

VESK_API value vesk_input_val_from_bytes(value str, vesk_intnat ofs)
{
  begin_read();
  local_root_frame roots;
  vesk_push_local_roots1(&roots, &str);
  const char *bad_length = "input_val_from_string: bad length";
  uint64_t len = vesk_string_length(str);
  if (ofs < 0 || uint64_t(ofs) > len) fail(bad_length);
  marshal_header h;
  parse_bounded_header(VESK_BYTES_VAL(str) + ofs, len - uint64_t(ofs), "input_val_from_string", bad_length, &h);
  // Reserving may move the string: the cursor is taken from it afterwards.
  reserve_storage(h);
  rd.cursor = VESK_BYTES_VAL(str) + ofs + VESK_MARSHAL_HEADER_SMALL_BSZ;
  rd.input_end = rd.cursor + h.data_len;
  vesk_pop_local_roots(&roots);
  return read_reserved();
}

VESK_API value vesk_input_value_from_block(const char *data, vesk_intnat len)
{
  begin_read();
  const char *bad_length = "input_val_from_block: bad length";
  if (len < 0) fail(bad_length);
  const unsigned char *header = reinterpret_cast<const unsigned char *>(data);
  marshal_header h;
  parse_bounded_header(header, uint64_t(len), "input_value_from_block", bad_length, &h);
  return read_from_memory(header, h);
}

VESK_API value vesk_input_value_from_malloc(char *data, vesk_intnat ofs)
{
  begin_read();
  rd.owned_input = data;
  const unsigned char *header = reinterpret_cast<const unsigned char *>(data + ofs);
  marshal_header h;
  parse_header(header, "input_value_from_malloc", &h);
  // The block is trusted to hold the data; only an end beyond the address
  // space is refused.
  if (h.data_len > UINTPTR_MAX - uintptr_t(header) - VESK_MARSHAL_HEADER_SMALL_BSZ) fail(ill_formed_message);
  return read_from_memory(header, h);
}

VESK_API int vesk_deserialize_uint_1(void) { return int(read8u()); }
VESK_API int vesk_deserialize_sint_1(void) { return read8s(); }
VESK_API int vesk_deserialize_uint_2(void) { return int(read16u()); }
VESK_API int vesk_deserialize_sint_2(void) { return read16s(); }
VESK_API uint32_t vesk_deserialize_uint_4(void) { return read32u(); }
VESK_API int32_t vesk_deserialize_sint_4(void) { return int32_t(read32u()); }

VESK_API uint64_t vesk_deserialize_uint_8(void)
{
  const unsigned char *p = take(8);
  return uint64_t(be32_at(p)) << 32 | be32_at(p + 4);
}

VESK_API int64_t vesk_deserialize_sint_8(void) { return int64_t(vesk_deserialize_uint_8()); }

VESK_API float vesk_deserialize_float_4(void)
{
  uint32_t bits = read32u();
  float f;
  memcpy(&f, &bits, sizeof f);
  return f;
}

VESK_API double vesk_deserialize_float_8(void)
{
  double d;
  memcpy(&d, take(8), sizeof d);
  return d;
}

VESK_API void vesk_deserialize_block_1(void *data, vesk_intnat len)
{
  if (len < 0) vesk_deserialize_error(ill_formed_message);
  memcpy(data, take(uint64_t(len)), size_t(len));
}

VESK_API void vesk_deserialize_block_2(void *data, vesk_intnat len)
{
  if (len < 0) vesk_deserialize_error(ill_formed_message);
  const unsigned char *p = take(2 * uint64_t(len));
  auto *dst = static_cast<unsigned char *>(data);
  for (vesk_intnat i = 0; i < len; i++, p += 2, dst += 2) dst[0] = p[1], dst[1] = p[0];
}

VESK_API void vesk_deserialize_block_4(void *data, vesk_intnat len)
{
  if (len < 0) vesk_deserialize_error(ill_formed_message);
  const unsigned char *p = take(4 * uint64_t(len));
  auto *dst = static_cast<unsigned char *>(data);
  for (vesk_intnat i = 0; i < len; i++, p += 4, dst += 4)
    for (int b = 0; b < 4; b++) dst[b] = p[3 - b];
}

VESK_API void vesk_deserialize_block_8(void *data, vesk_intnat len)
{
  if (len < 0) vesk_deserialize_error(ill_formed_message);
  copy_doubles(static_cast<unsigned char *>(data), take(8 * uint64_t(len)), size_t(len), true);
}

VESK_API void vesk_deserialize_block_float_8(void *data, vesk_intnat len)
{
  if (len < 0) vesk_deserialize_error(ill_formed_message);
  memcpy(data, take(8 * uint64_t(len)), size_t(len) * 8);
}

VESK_API vesk_uintnat vesk_deserialize_room(void) { return deserialize_room; }
VESK_API void vesk_deserialize_error(const char *msg) { fail(msg); }

}  // extern "C"

VESK_PRIM value vesk_input_value(value vchan)
{
  local_root_frame roots;
  vesk_push_local_roots1(&roots, &vchan);
  if (vesk_channel_mutex_lock != nullptr) vesk_channel_mutex_lock(VESK_CHANNEL_VAL(vchan));
  value result = vesk_input_val(VESK_CHANNEL_VAL(vchan));
  if (vesk_channel_mutex_unlock != nullptr) vesk_channel_mutex_unlock(VESK_CHANNEL_VAL(vchan));
  vesk_pop_local_roots(&roots);
  return result;
}

VESK_PRIM value vesk_input_value_from_bytes(value str, value ofs)
{
  return vesk_input_val_from_bytes(str, VESK_INTVAL(ofs));
}

VESK_PRIM value vesk_marshal_data_size(value buf, value ofs)
{
  vesk_intnat start = VESK_INTVAL(ofs);
  uint64_t len = vesk_string_length(buf);
  if (start < 0 || uint64_t(start) > len || len - uint64_t(start) < 4) vesk_failwith("Marshal.data_size: bad object");
  const unsigned char *header = VESK_BYTES_VAL(buf) + start;
  uint32_t magic = be32_at(header);
  if (magic == VESK_MARSHAL_MAGIC_BIG)
    vesk_failwith("Marshal.data_size: object too large to be read back on a 32-bit platform");
  if (magic != VESK_MARSHAL_MAGIC_SMALL || len - uint64_t(start) < 8) vesk_failwith("Marshal.data_size: bad object");
  // A length beyond the largest integer would come back wrapped, negative.
  uint32_t data_len = be32_at(header + 4);
  if (data_len > uint32_t(INT32_MAX >> 1))
    vesk_failwith("Marshal.data_size: object too large to be read back on a 32-bit platform");
  return VESK_INT(data_len);
}
