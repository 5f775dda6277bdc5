// Writing values in the marshalled-data format.
//
// A write walks the value depth-first, fields in increasing order, without
// recursion: an explicit stack holds the blocks whose later fields are still
// to be written. Blocks met before are found by address in a position table
// (unless sharing is off) and written as shared references, so sharing and
// cycles survive. The bytes go to a chain of output blocks outside the heap
// (or straight into a caller's buffer), and the header, which needs the final
// counts, is filled in only at the end.
//
// The walk neither allocates in the heap nor runs language code, so the
// addresses in the position table stay valid for the whole walk. Delivery is
// different: writing to a channel may run pending actions (signal handlers,
// finalisers), and allocating the result string may collect. Before delivery
// begins the chain is therefore moved into locals and the writer returned to
// idle, so that a write started by a handler meanwhile finds the writer free
// and cannot touch the chain being delivered; a raise out of the delivery
// frees the blocks not yet delivered before it goes on.
//
// One write runs at a time. A custom type's serialize function runs inside
// the walk and must not start another write; doing so is a fatal error, as is
// calling a serialize function outside a write.
#include <cstdio>
#include <cstring>

#include "interp/fail.h"
#include "marshal/marshal.h"
#include "memory/check.h"
#include "memory/memory.h"
#include "memory/primitives.h"
#include "startup/code.h"
#include "vesk/address_class.h"
#include "vesk/alloc.h"
#include "vesk/custom.h"
#include "vesk/fail.h"
#include "vesk/io.h"
#include "vesk/misc.h"
#include "vesk/roots.h"
#include "vesk/state.h"

namespace {

// Item codes the writer produces.
enum : unsigned {
  CODE_INT8 = 0x00,
  CODE_INT16 = 0x01,
  CODE_INT32 = 0x02,
  CODE_SHARED8 = 0x04,
  CODE_SHARED16 = 0x05,
  CODE_SHARED32 = 0x06,
  CODE_DOUBLE_ARRAY32_LITTLE = 0x07,
  CODE_BLOCK32 = 0x08,
  CODE_STRING8 = 0x09,
  CODE_STRING32 = 0x0A,
  CODE_DOUBLE_LITTLE = 0x0C,
  CODE_DOUBLE_ARRAY8_LITTLE = 0x0E,
  CODE_CODEPOINTER = 0x10,
  CODE_INFIXPOINTER = 0x11,
  CODE_CUSTOM_LEN = 0x18,
  CODE_CUSTOM_FIXED = 0x19,
  PREFIX_SMALL_STRING = 0x20,
  PREFIX_SMALL_INT = 0x40,
  PREFIX_SMALL_BLOCK = 0x80,
};

enum : vesk_uintnat {
  FLAG_NO_SHARING = 1,
  FLAG_CLOSURES = 2,
  FLAG_COMPAT_32 = 4,
};

// Bytes of an ordinary output block: large enough that the chain stays short
// for most values, small enough that a small value costs one modest block.
constexpr size_t output_block_bsz = 8100;
// An item of more than this many bytes gets a block of its own size (plus an
// ordinary block's room), so that any item fits in one block and a long
// string does not waste the rest of an ordinary block.
constexpr size_t large_item_bsz = output_block_bsz / 2;

struct output_block {
  output_block *next_block;
  char *data_end;  // one past the last byte written, set when the block is left
  // The bytes follow the record.
  char *bytes() { return reinterpret_cast<char *>(this + 1); }
};

struct write_step {
  value *field_ptr;         // the next field still to be written
  vesk_uintnat fields_left;  // at least 1 while on the stack
};

// The static stack holds the nesting of ordinary data, so most writes
// allocate no stack at all.
constexpr vesk_uintnat static_stack_entries = 256;
// The deepest stack: 100 Mi steps of 8 bytes, so that the byte size of a
// doubled stack stays well inside 32 bits; deeper nesting is refused as
// running out of memory.
constexpr vesk_uintnat max_stack_entries = 104857600;

struct position_slot {
  value object;
  vesk_uintnat object_number;
};

// The table starts on static storage: small values need no allocation.
constexpr vesk_uintnat static_table_slots = 256;
constexpr int static_table_shift = 24;  // 32 - log2(static_table_slots)
// Below this many slots the table grows eightfold, above it twofold: few
// regrowths for typical values, bounded overshoot for huge ones.
constexpr vesk_uintnat fast_growth_slots = 1000000;
// Multiplicative hashing with the 32-bit golden ratio; the top bits pick the slot.
constexpr uint32_t hash_multiplier = 0x9E3779B9u;

struct position_table {
  int hash_shift;
  vesk_uintnat slot_count;
  vesk_uintnat slot_mask;
  vesk_uintnat grow_threshold;
  uint32_t *occupied;  // bit i of word i / 32 is set when slot i is in use
  position_slot *slots;
};

write_step static_stack[static_stack_entries];
uint32_t static_occupied[static_table_slots / 32];
position_slot static_slots[static_table_slots];

// The writer's state. Between writes: no output, the static stack and table,
// and in_progress false.
struct writer_state {
  vesk_uintnat flags;
  uint64_t objects_written;
  uint64_t words_32;
  uint64_t words_64;
  char *out_ptr;
  char *out_limit;
  char *user_buffer;  // start of the data in a caller's buffer, or null
  output_block *first_block;
  output_block *current_block;
  write_step *stack;  // entry 0 is never used
  write_step *stack_end;
  position_table table;
  bool in_progress;
};

writer_state wr = {0,       0,       0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, static_stack,
                   static_stack + static_stack_entries, {}, false};

// ---------------------------------------------------------------------------
// Position table

void use_static_table()
{
  memset(static_occupied, 0, sizeof static_occupied);
  wr.table = {static_table_shift, static_table_slots, static_table_slots - 1, 2 * static_table_slots / 3,
              static_occupied, static_slots};
}

void free_grown_table()
{
  if (wr.table.slots != nullptr && wr.table.slots != static_slots) {
    vesk_stat_free(wr.table.slots);
    vesk_stat_free(wr.table.occupied);
  }
  wr.table.slots = nullptr;
  wr.table.occupied = nullptr;
}

inline vesk_uintnat hash_of(const position_table &t, value v)
{
  return vesk_uintnat(uint32_t(uint32_t(v) * hash_multiplier) >> t.hash_shift);
}

inline bool is_occupied(const position_table &t, vesk_uintnat slot)
{
  return (t.occupied[slot / 32] >> (slot % 32)) & 1;
}

inline void set_occupied(position_table &t, vesk_uintnat slot) { t.occupied[slot / 32] |= uint32_t(1) << (slot % 32); }

// The slot that holds v, or the free slot where its probe stopped.
inline vesk_uintnat probe(const position_table &t, value v, bool *found)
{
  vesk_uintnat h = hash_of(t, v);
  while (is_occupied(t, h)) {
    if (t.slots[h].object == v) {
      *found = true;
      return h;
    }
    h = (h + 1) & t.slot_mask;
  }
  *found = false;
  return h;
}

[[noreturn]] void fail_out_of_memory();

void grow_table()
{
  position_table old = wr.table;
  vesk_uintnat new_count;
  int new_shift;
  if (old.slot_count < fast_growth_slots) {
    new_count = 8 * old.slot_count;
    new_shift = old.hash_shift - 3;
  } else {
    new_count = 2 * old.slot_count;
    new_shift = old.hash_shift - 1;
  }
  size_t slots_bsz;
  if (new_count == 0 || new_shift < 0 || vesk::mul_overflows(new_count, sizeof(position_slot), &slots_bsz))
    fail_out_of_memory();
  auto *slots = static_cast<position_slot *>(vesk_stat_alloc_noexc(slots_bsz));
  auto *occupied = static_cast<uint32_t *>(vesk_stat_calloc_noexc(new_count / 32, sizeof(uint32_t)));
  if (slots == nullptr || occupied == nullptr) {
    vesk_stat_free(slots);
    vesk_stat_free(occupied);
    fail_out_of_memory();
  }
  position_table grown = {new_shift, new_count, new_count - 1, 2 * new_count / 3, occupied, slots};
  for (vesk_uintnat i = 0; i < old.slot_count; i++) {
    if (!is_occupied(old, i)) continue;
    bool found;
    vesk_uintnat h = probe(grown, old.slots[i].object, &found);
    grown.slots[h] = old.slots[i];
    set_occupied(grown, h);
  }
  wr.table = grown;
  if (old.slots != static_slots) {
    vesk_stat_free(old.slots);
    vesk_stat_free(old.occupied);
  }
}

// Gives v the next object number, in the free slot its lookup found.
inline void record(value v, vesk_uintnat slot)
{
  position_table &t = wr.table;
  t.slots[slot].object = v;
  t.slots[slot].object_number = vesk_uintnat(wr.objects_written);
  set_occupied(t, slot);
  wr.objects_written++;
  if (wr.objects_written >= t.grow_threshold) grow_table();
}

// ---------------------------------------------------------------------------
// Work stack

void free_grown_stack()
{
  if (wr.stack != static_stack) vesk_stat_free(wr.stack);
  wr.stack = static_stack;
  wr.stack_end = static_stack + static_stack_entries;
}

write_step *grow_stack(write_step *top)
{
  vesk_uintnat entries = vesk_uintnat(wr.stack_end - wr.stack);
  vesk_uintnat top_index = vesk_uintnat(top - wr.stack);
  vesk_uintnat new_entries = 2 * entries;
  if (new_entries > max_stack_entries) {
    vesk_gc_message(VESK_GC_MSG_HEAP_GROWTH, "Stack overflow in marshaling value\n");
    fail_out_of_memory();
  }
  write_step *grown;
  if (wr.stack == static_stack) {
    grown = static_cast<write_step *>(vesk_stat_alloc_noexc(new_entries * sizeof(write_step)));
    if (grown != nullptr) memcpy(grown, static_stack, sizeof static_stack);
  } else {
    grown = static_cast<write_step *>(vesk_stat_resize_noexc(wr.stack, new_entries * sizeof(write_step)));
  }
  if (grown == nullptr) fail_out_of_memory();
  wr.stack = grown;
  wr.stack_end = grown + new_entries;
  return grown + top_index;
}

// ---------------------------------------------------------------------------
// Output

void free_chain(output_block *blk)
{
  while (blk != nullptr) {
    output_block *next = blk->next_block;
    vesk_stat_free(blk);
    blk = next;
  }
}

// Returns the writer to idle, discarding the output it holds.
void clean_up()
{
  if (wr.user_buffer == nullptr) free_chain(wr.first_block);
  wr.first_block = wr.current_block = nullptr;
  wr.out_ptr = wr.out_limit = wr.user_buffer = nullptr;
  free_grown_stack();
  free_grown_table();
  wr.in_progress = false;
}

[[noreturn]] void fail_out_of_memory()
{
  clean_up();
  vesk_raise_out_of_memory();
}

[[noreturn]] void fail_invalid(const char *msg)
{
  clean_up();
  vesk_invalid_argument(msg);
}

[[noreturn]] void fail_failure(const char *msg)
{
  clean_up();
  vesk_failwith(msg);
}

output_block *new_output_block(size_t data_bsz)
{
  auto *blk = static_cast<output_block *>(vesk_stat_alloc_noexc(sizeof(output_block) + data_bsz));
  if (blk == nullptr) return nullptr;
  blk->next_block = nullptr;
  blk->data_end = nullptr;
  return blk;
}

// Makes room for an item of item_bsz bytes at out_ptr.
__attribute__((noinline)) void grow_output(size_t item_bsz)
{
  if (!wr.in_progress) vesk_fatal_error("output_value: a serialize function was called outside a write");
  if (wr.user_buffer != nullptr) fail_failure("Marshal.to_buffer: buffer overflow");
  size_t data_bsz = output_block_bsz;
  if (item_bsz > large_item_bsz) {
    if (item_bsz > SIZE_MAX - sizeof(output_block) - output_block_bsz) fail_out_of_memory();
    data_bsz += item_bsz;
  }
  output_block *blk = new_output_block(data_bsz);
  if (blk == nullptr) fail_out_of_memory();
  wr.current_block->data_end = wr.out_ptr;
  wr.current_block->next_block = blk;
  wr.current_block = blk;
  wr.out_ptr = blk->bytes();
  wr.out_limit = blk->bytes() + data_bsz;
}

// Room for n more bytes at out_ptr; the pointer to write them at.
inline char *reserve(size_t n)
{
  if (size_t(wr.out_limit - wr.out_ptr) < n) [[unlikely]]
    grow_output(n);
  char *p = wr.out_ptr;
  wr.out_ptr += n;
  return p;
}

inline void put_be16(char *p, uint32_t v)
{
  p[0] = char(v >> 8);
  p[1] = char(v);
}

inline void put_be32(char *p, uint32_t v)
{
  p[0] = char(v >> 24);
  p[1] = char(v >> 16);
  p[2] = char(v >> 8);
  p[3] = char(v);
}

inline void put_be64(char *p, uint64_t v)
{
  put_be32(p, uint32_t(v >> 32));
  put_be32(p + 4, uint32_t(v));
}

inline void write_byte(unsigned b) { *reserve(1) = char(b); }

inline void write_code_be32(unsigned code, uint32_t v)
{
  char *p = reserve(5);
  p[0] = char(code);
  put_be32(p + 1, v);
}

// ---------------------------------------------------------------------------
// Encoders

inline void write_int(vesk_intnat n)
{
  if (n >= 0 && n < 0x40) {
    write_byte(PREFIX_SMALL_INT + unsigned(n));
  } else if (n >= -128 && n < 128) {
    char *p = reserve(2);
    p[0] = char(CODE_INT8);
    p[1] = char(n);
  } else if (n >= -32768 && n < 32768) {
    char *p = reserve(3);
    p[0] = char(CODE_INT16);
    put_be16(p + 1, uint32_t(n));
  } else {
    write_code_be32(CODE_INT32, uint32_t(n));
  }
}

inline void write_shared(uint64_t distance)
{
  if (distance < 0x100) {
    char *p = reserve(2);
    p[0] = char(CODE_SHARED8);
    p[1] = char(distance);
  } else if (distance < 0x10000) {
    char *p = reserve(3);
    p[0] = char(CODE_SHARED16);
    put_be16(p + 1, uint32_t(distance));
  } else {
    write_code_be32(CODE_SHARED32, uint32_t(distance));
  }
}

inline void write_block_header(tag_t tag, mlsize_t wosize)
{
  if (tag < 16 && wosize < 8)
    write_byte(PREFIX_SMALL_BLOCK + unsigned(tag) + (unsigned(wosize) << 4));
  else
    write_code_be32(CODE_BLOCK32, uint32_t(VESK_MAKE_HEADER(wosize, tag, 0)));
}

inline void add_sizes(uint64_t w32, uint64_t w64)
{
  wr.words_32 += w32;
  wr.words_64 += w64;
}

void write_string(value v)
{
  mlsize_t len = vesk_string_length(v);
  char *p;
  if (len < 0x20) {
    p = reserve(1 + size_t(len));
    *p++ = char(PREFIX_SMALL_STRING + len);
  } else if (len < 0x100) {
    p = reserve(2 + size_t(len));
    *p++ = char(CODE_STRING8);
    *p++ = char(len);
  } else {
    if (len > SIZE_MAX - 5) fail_out_of_memory();
    p = reserve(5 + size_t(len));
    *p++ = char(CODE_STRING32);
    put_be32(p, uint32_t(len));
    p += 4;
  }
  memcpy(p, VESK_STRING_VAL(v), size_t(len));
  add_sizes(1 + (uint64_t(len) + 4) / 4, 1 + (uint64_t(len) + 8) / 8);
}

void write_double(value v)
{
  char *p = reserve(9);
  p[0] = char(CODE_DOUBLE_LITTLE);
  memcpy(p + 1, reinterpret_cast<const char *>(v), 8);
  add_sizes(3, 2);
}

void write_double_array(value v)
{
  mlsize_t count = VESK_WOSIZE_VAL(v) / 2;
  size_t data_bsz = size_t(count) * 8;
  char *p;
  if (count < 0x100) {
    p = reserve(2 + data_bsz);
    p[0] = char(CODE_DOUBLE_ARRAY8_LITTLE);
    p[1] = char(count);
    p += 2;
  } else {
    p = reserve(5 + data_bsz);
    p[0] = char(CODE_DOUBLE_ARRAY32_LITTLE);
    put_be32(p + 1, uint32_t(count));
    p += 5;
  }
  memcpy(p, reinterpret_cast<const char *>(v), data_bsz);
  add_sizes(1 + 2 * uint64_t(count), 1 + uint64_t(count));
}

// Calls a custom type's serialize function. Should it raise, the writer is
// returned to idle (its output discarded) before the raise goes on to its
// context; otherwise every later write would find a write in progress.
// Nothing that changes after the sigsetjmp is read after it.
__attribute__((noinline)) void call_serialize(struct custom_operations *ops, value v, vesk_uintnat *bsize_32,
                                              vesk_uintnat *bsize_64)
{
  struct Vesk_state *const s = Vesk_state;
  void *const outer = s->external_raise;
  struct local_root_frame *const roots = s->local_roots;
  vesk_jmp_context context;
  if (sigsetjmp(context.buf, 0)) {
    s->external_raise = outer;
    s->local_roots = roots;
    clean_up();
    if (outer == nullptr) vesk_fatal_uncaught_exception(s->exn_bucket);
    siglongjmp(static_cast<vesk_jmp_context *>(outer)->buf, 1);
  }
  s->external_raise = &context;
  ops->serialize(v, bsize_32, bsize_64);
  s->external_raise = outer;
}

void write_custom(value v)
{
  struct custom_operations *ops = VESK_CUSTOM_OPS_VAL(v);
  if (ops->serialize == nullptr) fail_invalid("output_value: abstract value (Custom)");
  size_t id_bsz = strlen(ops->id) + 1;
  vesk_uintnat bsize_32 = 0, bsize_64 = 0;
  if (ops->fixed_size != nullptr) {
    char *p = reserve(1 + id_bsz);
    p[0] = char(CODE_CUSTOM_FIXED);
    memcpy(p + 1, ops->id, id_bsz);
    call_serialize(ops, v, &bsize_32, &bsize_64);
    if (bsize_32 != ops->fixed_size->bsize_32 || bsize_64 != ops->fixed_size->bsize_64)
      vesk_fatal_error("output_value: incorrect fixed sizes specified by %s", ops->id);
  } else {
    // The sizes are known only once the payload is out: their 12 bytes are
    // reserved with the code and filled afterwards. Output blocks never
    // move, so the reservation stays where it is while the payload grows
    // the chain.
    char *p = reserve(1 + id_bsz + 12);
    p[0] = char(CODE_CUSTOM_LEN);
    memcpy(p + 1, ops->id, id_bsz);
    char *sizes = p + 1 + id_bsz;
    call_serialize(ops, v, &bsize_32, &bsize_64);
    put_be32(sizes, uint32_t(bsize_32));
    put_be32(sizes + 4, 0);
    put_be32(sizes + 8, uint32_t(bsize_64));
  }
  add_sizes(2 + (uint64_t(bsize_32) + 3) / 4, 2 + (uint64_t(bsize_64) + 7) / 8);
}

void write_code_pointer(value v)
{
  code_fragment *cf = vesk_find_code_fragment_by_pc(reinterpret_cast<const char *>(v));
  if (cf == nullptr) fail_invalid("output_value: abstract value (outside heap)");
  if (!(wr.flags & FLAG_CLOSURES)) fail_invalid("output_value: functional value");
  if (cf->digest_kind == DIGEST_NONE) fail_invalid("output_value: private function");
  const unsigned char *digest = vesk_digest_of_code_fragment(cf);
  if (digest == nullptr) fail_invalid("output_value: private function");
  char *p = reserve(21);
  p[0] = char(CODE_CODEPOINTER);
  put_be32(p + 1, uint32_t(uintptr_t(v) - uintptr_t(cf->start)));
  memcpy(p + 5, digest, 16);
}

// A forward block stands for the value it forwards to, unless that value
// cannot take its place (see the rule in the function).
bool forward_is_short_circuited(value v, value *target)
{
  value f = VESK_FIELD(v, 0);
  if (VESK_IS_BLOCK(f)) {
    if (!VESK_IS_IN_VALUE_AREA(f)) return false;
    tag_t ft = VESK_TAG_VAL(f);
    if (ft == TAG_FORWARD || ft == TAG_LAZY || ft == TAG_DOUBLE) return false;
  }
  *target = f;
  return true;
}

// Writes v and everything reachable from it.
void walk(value v)
{
  const bool sharing = !(wr.flags & FLAG_NO_SHARING);
  write_step *top = wr.stack;
  for (;;) {
    // Encode v; rules that continue with another value set v and loop.
    for (;;) {
      if (VESK_IS_INT(v)) {
        write_int(VESK_INTVAL(v));
        break;
      }
      if (!VESK_IS_IN_VALUE_AREA(v)) {
        write_code_pointer(v);
        break;
      }
      header_t hd = VESK_HD_VAL(v);
      tag_t tag = VESK_TAG_HD(hd);
      mlsize_t wosize = VESK_WOSIZE_HD(hd);
      if (tag == TAG_FORWARD && wosize != 0) {
        value target;
        if (forward_is_short_circuited(v, &target)) {
          v = target;
          continue;
        }
      }
      if (wosize == 0) {
        write_block_header(tag, 0);
        break;
      }
      if (tag == TAG_INFIX) {
        // The infix pointer is never recorded: its closure is.
        mlsize_t offset = wosize * sizeof(value);
        write_code_be32(CODE_INFIXPOINTER, uint32_t(offset));
        v = v - value(offset);
        continue;
      }
      vesk_uintnat slot = 0;
      if (sharing) {
        bool found;
        slot = probe(wr.table, v, &found);
        if (found) {
          write_shared(wr.objects_written - wr.table.slots[slot].object_number);
          break;
        }
      }
      switch (tag) {
      case TAG_ABSTRACT: fail_invalid("output_value: abstract value (Abstract)");
      case TAG_STRING: write_string(v); break;
      case TAG_DOUBLE: write_double(v); break;
      case TAG_DOUBLE_ARRAY: write_double_array(v); break;
      case TAG_CUSTOM: write_custom(v); break;
      default: {
        write_block_header(tag, wosize);
        add_sizes(1 + uint64_t(wosize), 1 + uint64_t(wosize));
        if (sharing) record(v, slot);
        if (wosize > 1) {
          if (top + 1 >= wr.stack_end) top = grow_stack(top);
          ++top;
          top->field_ptr = &VESK_FIELD(v, 1);
          top->fields_left = wosize - 1;
        }
        v = VESK_FIELD(v, 0);
        continue;
      }
      }
      if (sharing) record(v, slot);
      break;
    }
    // v is finished: the next field of the innermost unfinished block.
    if (top == wr.stack) return;
    v = *top->field_ptr++;
    if (--top->fields_left == 0) --top;
  }
}

vesk_uintnat fold_flags(value flags)
{
  vesk_uintnat bits = 0;
  for (; VESK_IS_BLOCK(flags); flags = VESK_FIELD(flags, 1)) {
    vesk_intnat index = VESK_INTVAL(VESK_FIELD(flags, 0));
    if (index >= 0 && index < 31) bits |= vesk_uintnat(1) << index;
  }
  return bits;
}

void begin_write(value flags)
{
  if (wr.in_progress) vesk_fatal_error("output_value: a write started while another was in progress");
  wr.in_progress = true;
  wr.flags = fold_flags(flags);
  wr.objects_written = 0;
  wr.words_32 = wr.words_64 = 0;
  if (!(wr.flags & FLAG_NO_SHARING)) use_static_table();
}

void start_chain()
{
  wr.user_buffer = nullptr;
  output_block *blk = new_output_block(output_block_bsz);
  if (blk == nullptr) fail_out_of_memory();
  wr.first_block = wr.current_block = blk;
  wr.out_ptr = blk->bytes();
  wr.out_limit = blk->bytes() + output_block_bsz;
}

struct write_result {
  char header[VESK_MARSHAL_HEADER_SMALL_BSZ];
  uint64_t data_bsz;
  output_block *chain;  // null for a caller's buffer
};

// Walks v, then fills the header and returns the writer to idle; the chain
// (when there is one) now belongs to the caller.
void write_value(value v, write_result *res)
{
  walk(v);
  free_grown_stack();
  free_grown_table();
  uint64_t data_bsz = 0;
  if (wr.user_buffer != nullptr) {
    data_bsz = uint64_t(wr.out_ptr - wr.user_buffer);
  } else {
    wr.current_block->data_end = wr.out_ptr;
    for (output_block *blk = wr.first_block; blk != nullptr; blk = blk->next_block)
      data_bsz += uint64_t(blk->data_end - blk->bytes());
  }
  // Every count of the header is 32 bits wide; a value beyond one of them
  // could not be read back.
  if (data_bsz > UINT32_MAX || wr.objects_written > UINT32_MAX || wr.words_32 > UINT32_MAX ||
      wr.words_64 > UINT32_MAX)
    fail_failure("output_value: object too big");
  put_be32(res->header, VESK_MARSHAL_MAGIC_SMALL);
  put_be32(res->header + 4, uint32_t(data_bsz));
  put_be32(res->header + 8, (wr.flags & FLAG_NO_SHARING) ? 0 : uint32_t(wr.objects_written));
  put_be32(res->header + 12, uint32_t(wr.words_32));
  put_be32(res->header + 16, uint32_t(wr.words_64));
  res->data_bsz = data_bsz;
  res->chain = wr.user_buffer != nullptr ? nullptr : wr.first_block;
  wr.first_block = wr.current_block = nullptr;
  wr.out_ptr = wr.out_limit = wr.user_buffer = nullptr;
  wr.in_progress = false;
}

// Copies the header and the chain to dst, freeing the blocks.
void copy_and_free_chain(char *dst, const write_result &res)
{
  memcpy(dst, res.header, sizeof res.header);
  dst += sizeof res.header;
  output_block *blk = res.chain;
  while (blk != nullptr) {
    size_t n = size_t(blk->data_end - blk->bytes());
    memcpy(dst, blk->bytes(), n);
    dst += n;
    output_block *next = blk->next_block;
    vesk_stat_free(blk);
    blk = next;
  }
}

// Delivery to a channel: the header, then each block, freed once written.
// Writing may run pending actions (a handler may write values itself, or
// raise); the blocks not yet delivered are freed before a raise goes on to
// its context. Nothing that changes after the sigsetjmp is read after it
// except through the volatile pointer.
__attribute__((noinline)) void deliver_to_channel(struct channel *chan, const write_result &res)
{
  struct Vesk_state *const s = Vesk_state;
  void *const outer = s->external_raise;
  struct local_root_frame *const roots = s->local_roots;
  output_block *volatile undelivered = res.chain;
  vesk_jmp_context context;
  if (sigsetjmp(context.buf, 0)) {
    s->external_raise = outer;
    s->local_roots = roots;
    free_chain(undelivered);
    if (outer == nullptr) vesk_fatal_uncaught_exception(s->exn_bucket);
    siglongjmp(static_cast<vesk_jmp_context *>(outer)->buf, 1);
  }
  s->external_raise = &context;
  vesk_really_putblock(chan, res.header, sizeof res.header);
  while (undelivered != nullptr) {
    output_block *blk = undelivered;
    vesk_really_putblock(chan, blk->bytes(), vesk_intnat(blk->data_end - blk->bytes()));
    undelivered = blk->next_block;
    vesk_stat_free(blk);
  }
  s->external_raise = outer;
}

// Allocates the result string; a raise out of the allocation (no memory,
// or an action it ran) frees the chain first.
__attribute__((noinline)) value alloc_result_string(mlsize_t len, output_block *chain)
{
  struct Vesk_state *const s = Vesk_state;
  void *const outer = s->external_raise;
  struct local_root_frame *const roots = s->local_roots;
  vesk_jmp_context context;
  if (sigsetjmp(context.buf, 0)) {
    s->external_raise = outer;
    s->local_roots = roots;
    free_chain(chain);
    if (outer == nullptr) vesk_fatal_uncaught_exception(s->exn_bucket);
    siglongjmp(static_cast<vesk_jmp_context *>(outer)->buf, 1);
  }
  s->external_raise = &context;
  value str = vesk_alloc_string(len);
  s->external_raise = outer;
  return str;
}

// Writes into len bytes at buf: the data from buf + 20, then the header.
vesk_intnat output_to_block(value v, value flags, char *buf, vesk_intnat len)
{
  begin_write(flags);
  if (len < VESK_MARSHAL_HEADER_SMALL_BSZ) fail_failure("Marshal.to_buffer: buffer overflow");
  wr.user_buffer = buf + VESK_MARSHAL_HEADER_SMALL_BSZ;
  wr.out_ptr = wr.user_buffer;
  wr.out_limit = buf + len;
  write_result res;
  write_value(v, &res);
  memcpy(buf, res.header, sizeof res.header);
  return vesk_intnat(VESK_MARSHAL_HEADER_SMALL_BSZ + res.data_bsz);
}

// ---------------------------------------------------------------------------
// Reachable words

vesk_uintnat count_reachable_words(value v)
{
  vesk_uintnat total = 0;
  write_step *top = wr.stack;
  for (;;) {
    for (;;) {
      if (VESK_IS_INT(v) || !VESK_IS_IN_HEAP_OR_YOUNG(v)) break;
      header_t hd = VESK_HD_VAL(v);
      tag_t tag = VESK_TAG_HD(hd);
      mlsize_t wosize = VESK_WOSIZE_HD(hd);
      if (tag == TAG_INFIX) {
        v = v - value(wosize * sizeof(value));
        continue;
      }
      bool found;
      vesk_uintnat slot = probe(wr.table, v, &found);
      if (found) break;
      record(v, slot);
      total += 1 + wosize;
      if (tag >= TAG_NO_SCAN) break;
      mlsize_t start = 0;
      if (tag == TAG_CLOSURE && wosize >= 2) start = (vesk_uintnat(VESK_FIELD(v, 1)) << 8) >> 9;
      if (start >= wosize) break;
      if (wosize - start > 1) {
        if (top + 1 >= wr.stack_end) top = grow_stack(top);
        ++top;
        top->field_ptr = &VESK_FIELD(v, start + 1);
        top->fields_left = wosize - start - 1;
      }
      v = VESK_FIELD(v, start);
    }
    if (top == wr.stack) return total;
    v = *top->field_ptr++;
    if (--top->fields_left == 0) --top;
  }
}

}  // namespace

extern "C" {

VESK_API void vesk_output_val(struct channel *chan, value v, value flags)
{
  if (!vesk_channel_binary_mode(chan)) vesk_failwith("output_value: not a binary channel");
  begin_write(flags);
  start_chain();
  write_result res;
  write_value(v, &res);
  deliver_to_channel(chan, res);
}

VESK_API vesk_intnat vesk_output_value_to_block(value v, value flags, char *buf, vesk_intnat len)
{
  return output_to_block(v, flags, buf, len);
}

VESK_API void vesk_output_value_to_malloc(value v, value flags, char **buf, vesk_intnat *len)
{
  begin_write(flags);
  start_chain();
  write_result res;
  write_value(v, &res);
  uint64_t total = VESK_MARSHAL_HEADER_SMALL_BSZ + res.data_bsz;
  char *out = total > SIZE_MAX ? nullptr : static_cast<char *>(vesk_stat_alloc_noexc(size_t(total)));
  if (out == nullptr) {
    free_chain(res.chain);
    vesk_raise_out_of_memory();
  }
  copy_and_free_chain(out, res);
  *buf = out;
  *len = vesk_intnat(total);
}

// The serialize functions append at the writer's output pointer.
VESK_API void vesk_serialize_int_1(int i) { write_byte(unsigned(i) & 0xFF); }

VESK_API void vesk_serialize_int_2(int i) { put_be16(reserve(2), uint32_t(i)); }

VESK_API void vesk_serialize_int_4(int32_t i) { put_be32(reserve(4), uint32_t(i)); }

VESK_API void vesk_serialize_int_8(int64_t i) { put_be64(reserve(8), uint64_t(i)); }

VESK_API void vesk_serialize_float_4(float f)
{
  uint32_t bits;
  memcpy(&bits, &f, sizeof bits);
  put_be32(reserve(4), bits);
}

VESK_API void vesk_serialize_float_8(double d) { memcpy(reserve(8), &d, 8); }

VESK_API void vesk_serialize_block_1(const void *data, vesk_intnat len)
{
  if (len <= 0) return;
  memcpy(reserve(size_t(len)), data, size_t(len));
}

VESK_API void vesk_serialize_block_2(const void *data, vesk_intnat len)
{
  if (len <= 0) return;
  if (size_t(len) > SIZE_MAX / 2) fail_out_of_memory();
  char *p = reserve(2 * size_t(len));
  const auto *src = static_cast<const unsigned char *>(data);
  for (vesk_intnat i = 0; i < len; i++, src += 2, p += 2) p[0] = char(src[1]), p[1] = char(src[0]);
}

VESK_API void vesk_serialize_block_4(const void *data, vesk_intnat len)
{
  if (len <= 0) return;
  if (size_t(len) > SIZE_MAX / 4) fail_out_of_memory();
  char *p = reserve(4 * size_t(len));
  const auto *src = static_cast<const unsigned char *>(data);
  for (vesk_intnat i = 0; i < len; i++, src += 4, p += 4)
    for (int b = 0; b < 4; b++) p[b] = char(src[3 - b]);
}

VESK_API void vesk_serialize_block_8(const void *data, vesk_intnat len)
{
  if (len <= 0) return;
  if (size_t(len) > SIZE_MAX / 8) fail_out_of_memory();
  char *p = reserve(8 * size_t(len));
  const auto *src = static_cast<const unsigned char *>(data);
  for (vesk_intnat i = 0; i < len; i++, src += 8, p += 8)
    for (int b = 0; b < 8; b++) p[b] = char(src[7 - b]);
}

VESK_API void vesk_serialize_block_float_8(const void *data, vesk_intnat len)
{
  if (len <= 0) return;
  if (size_t(len) > SIZE_MAX / 8) fail_out_of_memory();
  memcpy(reserve(8 * size_t(len)), data, 8 * size_t(len));
}

}  // extern "C"

VESK_PRIM value vesk_output_value(value vchan, value v, value flags)
{
  local_root_frame roots;
  vesk_push_local_roots3(&roots, &vchan, &v, &flags);
  struct channel *chan = VESK_CHANNEL_VAL(vchan);
  if (vesk_channel_mutex_lock != nullptr) vesk_channel_mutex_lock(chan);
  vesk_output_val(chan, v, flags);
  if (vesk_channel_mutex_unlock != nullptr) vesk_channel_mutex_unlock(chan);
  vesk_pop_local_roots(&roots);
  return VESK_UNIT;
}

VESK_PRIM value vesk_output_value_to_bytes(value v, value flags)
{
  begin_write(flags);
  start_chain();
  write_result res;
  write_value(v, &res);
  uint64_t total = VESK_MARSHAL_HEADER_SMALL_BSZ + res.data_bsz;
  // The chain is outside the heap: allocating the string cannot move it.
  value str = alloc_result_string(mlsize_t(total), res.chain);
  copy_and_free_chain(reinterpret_cast<char *>(VESK_BYTES_VAL(str)), res);
  return str;
}

VESK_PRIM value vesk_output_value_to_string(value v, value flags) { return vesk_output_value_to_bytes(v, flags); }

VESK_PRIM value vesk_output_value_to_buffer(value buf, value ofs, value len, value v, value flags)
{
  char *start = reinterpret_cast<char *>(VESK_BYTES_VAL(buf)) + VESK_INTVAL(ofs);
  return VESK_INT(output_to_block(v, flags, start, VESK_INTVAL(len)));
}

VESK_PRIM value vesk_obj_reachable_words(value v)
{
  if (wr.in_progress) vesk_fatal_error("obj_reachable_words: called during a write");
  wr.in_progress = true;
  wr.flags = 0;
  wr.objects_written = 0;
  use_static_table();
  vesk_uintnat total = count_reachable_words(v);
  free_grown_stack();
  free_grown_table();
  wr.in_progress = false;
  return VESK_INT(vesk_intnat(total));
}
