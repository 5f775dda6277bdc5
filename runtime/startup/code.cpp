// Loading and threading code, code built at run time, and the global data.
//
// Threading replaces each opcode word by its handler address (the threaded
// word) and never touches an operand word; it never reads or writes past the
// end of the code, whatever the operands claim.
//
// The code is trusted, the other sections are not: once the primitive table
// is built from PRIM, every primitive number an instruction of the main code
// names has an entry (see reserve_primitive_numbers), and the global data
// read from DATA must hold the builtin exceptions where the runtime reads them.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "diag/debugger.h"
#include "diag/debuginfo.h"
#include "vesk/fail.h"
#include "interp/interp.h"
#include "interp/signals.h"
#include "memory/memory.h"
#include "startup/code.h"
#include "startup/startup.h"
#include "vesk/alloc.h"

extern "C" {
VESK_API uint32_t *vesk_start_code = nullptr;
VESK_API vesk_intnat vesk_code_size = 0;
}

namespace {

// Opcode words of 149 and above are threaded as HALT.
static_assert(VESK_OPCODE_COUNT == 149);

constexpr int opcode_nargs[VESK_OPCODE_COUNT] = {
#define VESK_INSTR(number, name, operand_words, kinds) operand_words,
#include "interp/instructions.def"
#undef VESK_INSTR
};

// Which operand word of each opcode is a primitive number, or -1.
constexpr int primitive_operand(const char *kinds)
{
  for (int i = 0; kinds[i] != '\0'; i++)
    if (kinds[i] == 'p') return i;
  return -1;
}

constexpr int primitive_operand_of[VESK_OPCODE_COUNT] = {
#define VESK_INSTR(number, name, operand_words, kinds) primitive_operand(kinds),
#include "interp/instructions.def"
#undef VESK_INSTR
};

// One more than the highest primitive number the main code names.
uint64_t main_code_primitive_count = 0;

// The builtin exceptions are fields 0 to 11 of the global data.
constexpr mlsize_t builtin_exception_count = 12;

// The closure information word of a reified program's entry closure.
constexpr value reified_closure_info = 5;

uint32_t threaded_word(unsigned opcode)
{
  return uint32_t(uintptr_t(vesk_instr_table[opcode]));
}

bool read_fully(int fd, char *buf, size_t len)
{
  while (len > 0) {
    ssize_t n = read(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    len -= size_t(n);
  }
  return true;
}

}  // namespace

extern "C" {

VESK_INTERNAL void vesk_load_code(int fd, vesk_intnat len)
{
  // Code shorter than one word holds no instruction: running it would read
  // past its end.
  if (len < vesk_intnat(sizeof(uint32_t))) vesk_fatal_error("truncated bytecode file");
  vesk_code_size = len;
  vesk_start_code = static_cast<uint32_t *>(vesk_stat_alloc_noexc(size_t(len)));
  if (vesk_start_code == nullptr) vesk_raise_out_of_memory();
  char *start = reinterpret_cast<char *>(vesk_start_code);
  if (!read_fully(fd, start, size_t(len))) vesk_fatal_error("truncated bytecode file");
  vesk_register_code_fragment(start, start + len, DIGEST_AT_ONCE, nullptr);
  main_code_primitive_count = vesk::thread_code(vesk_start_code, vesk_uintnat(len));
}

VESK_INTERNAL const int *vesk_init_opcode_nargs(void) { return opcode_nargs; }

VESK_INTERNAL void vesk_thread_code(uint32_t *code, vesk_uintnat len) { vesk::thread_code(code, len); }

VESK_INTERNAL void vesk_set_instruction(uint32_t *pos, int opcode) { *pos = threaded_word(unsigned(opcode)); }

VESK_INTERNAL int vesk_is_instruction(uint32_t word, int opcode) { return word == threaded_word(unsigned(opcode)); }

}  // extern "C"

namespace vesk {

uint64_t thread_code(uint32_t *code, vesk_uintnat len)
{
  if (vesk_instr_table == nullptr) vesk_fatal_error("code threaded before the interpreter was initialised");
  const uint64_t word_count = len / sizeof(uint32_t);
  uint64_t primitive_count = 0;
  // Skips are computed in 64 bits: a skip read from the code may exceed the
  // address space.
  uint64_t pos = 0;
  while (pos < word_count) {
    uint32_t opcode = code[pos];
    if (opcode >= uint32_t(VESK_OPCODE_COUNT)) {
      code[pos] = threaded_word(HALT);
      pos++;
      continue;
    }
    code[pos] = threaded_word(opcode);
    int prim_at = primitive_operand_of[opcode];
    if (prim_at >= 0 && pos + 1 + uint64_t(prim_at) < word_count)
      primitive_count = std::max(primitive_count, uint64_t(code[pos + 1 + uint64_t(prim_at)]) + 1);
    uint64_t skip;
    if (opcode == DISPATCH || opcode == MAKE_REC_CLOSURES) {
      if (pos + 1 >= word_count) break;
      uint32_t operand = code[pos + 1];
      skip = opcode == DISPATCH ? 2 + uint64_t(operand & 0xFFFF) + (operand >> 16) : 3 + uint64_t(operand);
    } else {
      skip = 1 + uint64_t(opcode_nargs[opcode]);
    }
    pos += skip;
  }
  return primitive_count;
}

void set_main_code_primitive_count(uint64_t count) { main_code_primitive_count = count; }

// Numbers past the table's end get entries that fail when called, for the
// primitives a program adds at run time and then calls from its own code. So
// many more than a program could add mean a broken CODE section, refused here
// before the table grows to the number's size.
constexpr uint64_t run_time_primitive_room = 4096;

void check_main_code_primitives()
{
  uint64_t table_count = uint64_t(vesk_prim_table.count);
  if (main_code_primitive_count > table_count + run_time_primitive_room)
    vesk_fatal_error("primitive number %llu is outside the primitive table of %llu entries",
                     static_cast<unsigned long long>(main_code_primitive_count - 1),
                     static_cast<unsigned long long>(table_count));
  reserve_primitive_numbers(main_code_primitive_count);
}

void check_global_data()
{
  value data = vesk_global_data;
  if (!VESK_IS_BLOCK(data) || VESK_TAG_VAL(data) != 0 || VESK_WOSIZE_VAL(data) < builtin_exception_count)
    vesk_fatal_error("the global data is not a block holding the %lu builtin exceptions",
                     static_cast<unsigned long>(builtin_exception_count));
  // An exception constructor: a block of tag 248 whose field 0 is its name.
  for (mlsize_t i = 0; i < builtin_exception_count; i++) {
    value exn = VESK_FIELD(data, i);
    bool ok = VESK_IS_BLOCK(exn) && VESK_TAG_VAL(exn) == TAG_OBJECT && VESK_WOSIZE_VAL(exn) >= 1 &&
              VESK_IS_BLOCK(VESK_FIELD(exn, 0)) && VESK_TAG_VAL(VESK_FIELD(exn, 0)) == TAG_STRING;
    if (!ok)
      vesk_fatal_error("field %lu of the global data is not an exception constructor", static_cast<unsigned long>(i));
  }
}

}  // namespace vesk

VESK_PRIM value vesk_get_global_data(value unit)
{
  (void)unit;
  return vesk_global_data;
}

VESK_PRIM value vesk_realloc_global(value size)
{
  vesk_intnat requested = VESK_INTVAL(size);
  mlsize_t actual = VESK_WOSIZE_VAL(vesk_global_data);
  if (requested < 0 || mlsize_t(requested) < actual) return VESK_UNIT;
  // requested < 2^30, so the sum cannot wrap.
  mlsize_t new_size = (mlsize_t(requested) + 256) & ~mlsize_t(255);
  vesk_gc_message(VESK_GC_MSG_STACK_SIZES, "Growing global data to %lu entries\n",
                  static_cast<unsigned long>(new_size));
  value new_data = vesk_alloc_shr(new_size, 0);
  // Read after the allocation: the collector may have moved the old block.
  value old_data = vesk_global_data;
  for (mlsize_t i = 0; i < actual; i++) vesk_initialize(&VESK_FIELD(new_data, i), VESK_FIELD(old_data, i));
  for (mlsize_t i = actual; i < new_size; i++) VESK_FIELD(new_data, i) = VESK_INT(0);
  vesk_global_data = new_data;
  vesk_process_pending_actions();
  return VESK_UNIT;
}

VESK_PRIM value vesk_reify_bytecode(value code, value debuginfo, value digest_opt)
{
  mlsize_t piece_count = VESK_WOSIZE_VAL(code);
  size_t len = 0;
  for (mlsize_t i = 0; i < piece_count; i++) {
    if (vesk::add_overflows(len, vesk_string_length(VESK_FIELD(code, i)), &len)) vesk_raise_out_of_memory();
  }
  // The length is handed on as a tagged integer.
  if (len > size_t(INT32_MAX >> 1)) vesk_raise_out_of_memory();
  bool digest_supplied = VESK_IS_BLOCK(digest_opt);
  unsigned char digest[16];
  if (digest_supplied) memcpy(digest, VESK_BYTES_VAL(VESK_FIELD(digest_opt, 0)), sizeof digest);

  char *prog = static_cast<char *>(vesk_stat_alloc(len));
  size_t copied = 0;
  for (mlsize_t i = 0; i < piece_count; i++) {
    value piece = VESK_FIELD(code, i);
    mlsize_t piece_len = vesk_string_length(piece);
    memcpy(prog + copied, VESK_BYTES_VAL(piece), piece_len);
    copied += piece_len;
  }
  vesk_add_debug_info(prog, VESK_INT(len), debuginfo);
  int number = vesk_register_code_fragment(prog, prog + len, digest_supplied ? DIGEST_SUPPLIED : DIGEST_ON_DEMAND,
                                           digest_supplied ? digest : nullptr);
  vesk_thread_code(reinterpret_cast<uint32_t *>(prog), vesk_uintnat(len));
  vesk_debugger(DEBUG_CODE_LOADED, VESK_INT(number));

  value bytecode = vesk_alloc_small(2, TAG_ABSTRACT);
  VESK_FIELD(bytecode, 0) = value(uintptr_t(prog));
  VESK_FIELD(bytecode, 1) = value(len);
  value closure = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots2(&roots, &bytecode, &closure);
  closure = vesk_alloc_small(2, TAG_CLOSURE);
  VESK_FIELD(closure, 0) = value(uintptr_t(prog));
  VESK_FIELD(closure, 1) = reified_closure_info;
  value result = vesk_alloc_small(2, 0);
  VESK_FIELD(result, 0) = bytecode;
  VESK_FIELD(result, 1) = closure;
  vesk_pop_local_roots(&roots);
  return result;
}

VESK_PRIM value vesk_static_release_bytecode(value bytecode)
{
  char *prog = reinterpret_cast<char *>(uintptr_t(VESK_FIELD(bytecode, 0)));
  vesk_remove_debug_info(prog);
  // Looked up by its start: empty code is covered by no pc.
  code_fragment *cf = vesk::find_code_fragment_by_start(prog);
  if (cf != nullptr) {
    vesk_debugger(DEBUG_CODE_UNLOADED, VESK_INT(cf->number));
    vesk_remove_code_fragment(cf);
  }
  vesk_stat_free(prog);
  return VESK_UNIT;
}
