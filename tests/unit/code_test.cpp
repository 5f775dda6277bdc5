// Code loading and threading, the code-fragment registry, code built at run
// time, the global data's growth and the named values.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "diag/debuginfo.h"
#include "gc/globroots.h"
#include "gc/minor_gc.h"
#include "interp/interp.h"
#include "runtime_fixture.h"
#include "startup/code.h"
#include "startup/named_values.h"
#include "startup/startup.h"
#include "vesk/alloc.h"
#include "vesk/md5.h"

extern "C" {
// Declared by hand, so the signatures must be kept equal to the definitions: C linkage carries no
// parameter types, and a mismatch would still link.
value vesk_get_global_data(value unit);
value vesk_realloc_global(value size);
value vesk_reify_bytecode(value code, value debuginfo, value digest_opt);
value vesk_static_release_bytecode(value bytecode);
value vesk_register_named_value(value name, value val);
}

namespace {

// Handler addresses that no opcode number or operand in the tests equals.
constexpr uint32_t fake_handler_base = 0x40000000u;
// The threaded form of an opcode under the fake table. PUSH is 9, so T(PUSH) is 0x40000000 + 0x900
// = 0x40000900, which cannot be confused with the plain 9.
constexpr uint32_t T(uint32_t opcode) { return fake_handler_base + 0x100u * opcode; }

void *fake_handlers[VESK_OPCODE_COUNT];

// Installs a fake instruction table for the test and restores the real one.
class CodeTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    lorv_test::start_runtime_memory();
    saved_table_ = vesk_instr_table;
    // Each entry fits in 32 bits, so a threaded code word can be compared with T(op) directly. The
    // addresses are only compared as numbers; there is nothing to run behind them.
    for (int op = 0; op < VESK_OPCODE_COUNT; op++) fake_handlers[op] = reinterpret_cast<void *>(uintptr_t(T(uint32_t(op))));
    vesk_instr_table = fake_handlers;
  }
  void TearDown() override
  {
    // Fragments that a test left registered would turn up in the lookups of later tests, also when
    // the test ended early at a failed ASSERT.
    for (code_fragment *cf : registered_) vesk_remove_code_fragment(cf);
    vesk_instr_table = saved_table_;
  }
  code_fragment *add_fragment(char *start, char *end, digest_status kind, const unsigned char *digest = nullptr)
  {
    // Registration returns a number, so the fragment itself is fetched by that number and noted
    // for TearDown.
    code_fragment *cf = vesk_find_code_fragment_by_num(vesk_register_code_fragment(start, end, kind, digest));
    registered_.push_back(cf);
    return cf;
  }
  void drop_fragment(code_fragment *cf)
  {
    // Taken off the list as well, or TearDown would remove the same fragment a second time.
    std::erase(registered_, cf);
    vesk_remove_code_fragment(cf);
  }

 private:
  void **saved_table_ = nullptr;
  std::vector<code_fragment *> registered_;
};

std::vector<unsigned char> md5_of(const void *data, size_t len)
{
  // Returned as a vector so that two digests compare by content in EXPECT_EQ.
  std::vector<unsigned char> d(16);
  vesk_md5_block(d.data(), data, uint32_t(len));
  return d;
}

TEST(OpcodeTable, OperandCountsOfTheInstructionSet)
{
  const int *nargs = vesk_init_opcode_nargs();
  EXPECT_EQ(nargs, vesk_init_opcode_nargs()) << "one table for the life of the process";
  const int one[] = {8,  18, 19, 20, 25, 30, 31, 32, 37, 38, 39, 40, 42, 48, 52,  53,  54,  57, 59, 61, 63,
                     64, 65, 66, 71, 72, 77, 78, 84, 85, 86, 89, 93, 94, 95, 96, 97, 103, 108, 127, 128};
  const int two[] = {36, 43, 55, 56, 62, 98, 131, 132, 133, 134, 135, 136, 139, 140, 141};
  // Opcodes in neither list are expected to have no operands, so the loop below checks the whole
  // table and not just the opcodes named here.
  std::vector<int> expected(VESK_OPCODE_COUNT, 0);
  for (int op : one) expected[size_t(op)] = 1;
  for (int op : two) expected[size_t(op)] = 2;
  for (int op = 0; op < VESK_OPCODE_COUNT; op++) EXPECT_EQ(nargs[op], expected[size_t(op)]) << "opcode " << op;
}

TEST_F(CodeTest, ThreadingRewritesOpcodesOnly)
{
  // The number of integer cases sits in the low 16 bits and that of tag cases in the high 16, here
  // 0x00020003. The instruction then takes 1 + 1 + 3 + 2 = 7 words, and the eighth word of its row
  // is an opcode again.
  const uint32_t sizes_3_int_2_tag = (2u << 16) | 3u;
  struct Case {
    const char *what;
    // The whole array is listed, so an operand rewritten by mistake shows as a handler, and an
    // opcode the walk stepped over shows as a plain number.
    std::vector<uint32_t> code, threaded;
  } cases[] = {
      {"opcodes out of range are HALT, one word each",
       {149, 0xFFFFFFFFu, 0x80000000u, PUSH},
       {T(HALT), T(HALT), T(HALT), T(PUSH)}},
      {"operand words stay, even when they look like opcodes",
       {TAILCALL, PUSH, PUSH, LOAD_SLOT, PUSH, PUSH},
       {T(TAILCALL), PUSH, PUSH, T(LOAD_SLOT), PUSH, T(PUSH)}},
      {"DISPATCH with 3 integer and 2 tag cases spans 7 words",
       {DISPATCH, sizes_3_int_2_tag, PUSH, PUSH, PUSH, PUSH, PUSH, PUSH},
       {T(DISPATCH), sizes_3_int_2_tag, PUSH, PUSH, PUSH, PUSH, PUSH, T(PUSH)}},
      {"MAKE_REC_CLOSURES of 2 functions spans 5 words",
       {MAKE_REC_CLOSURES, 2, PUSH, PUSH, PUSH, PUSH},
       {T(MAKE_REC_CLOSURES), 2, PUSH, PUSH, PUSH, T(PUSH)}},
      {"a count that wraps 32-bit arithmetic ends the walk",
       {MAKE_REC_CLOSURES, 0xFFFFFFFFu, PUSH, PUSH},
       {T(MAKE_REC_CLOSURES), 0xFFFFFFFFu, PUSH, PUSH}},
      {"DISPATCH in the last word", {PUSH, DISPATCH}, {T(PUSH), T(DISPATCH)}},
      {"MAKE_REC_CLOSURES in the last word", {PUSH, MAKE_REC_CLOSURES}, {T(PUSH), T(MAKE_REC_CLOSURES)}},
      {"operands beyond the end", {PUSH, TAILCALL, 1}, {T(PUSH), T(TAILCALL), 1}},
  };
  for (const Case &c : cases) {
    // Exactly as long as the code: a read past the end is a heap overflow.
    auto *code = new uint32_t[c.code.size()];
    std::copy(c.code.begin(), c.code.end(), code);
    // The length is given in bytes, four for each word.
    vesk_thread_code(code, 4 * c.code.size());
    EXPECT_EQ(std::vector<uint32_t>(code, code + c.code.size()), c.threaded) << c.what;
    delete[] code;
  }
}

TEST_F(CodeTest, ThreadingIgnoresATrailingPartialWord)
{
  uint32_t code[3] = {PUSH, PUSH, PUSH};
  // Nine bytes are two whole words and one byte of the third, which must stay unthreaded.
  vesk_thread_code(code, 9);
  EXPECT_EQ(code[0], T(PUSH));
  EXPECT_EQ(code[1], T(PUSH));
  EXPECT_EQ(code[2], uint32_t(PUSH));
}

TEST_F(CodeTest, SetAndRecogniseInstructions)
{
  uint32_t word = 0;
  // Setting stores the handler and not the number, and recognising looks for the handler too, so a
  // word must have been threaded before it can be recognised.
  vesk_set_instruction(&word, DEBUG_BREAK);
  EXPECT_EQ(word, T(DEBUG_BREAK));
  EXPECT_TRUE(vesk_is_instruction(word, DEBUG_BREAK));
  EXPECT_FALSE(vesk_is_instruction(word, DEBUG_EVENT));
  EXPECT_FALSE(vesk_is_instruction(uint32_t(DEBUG_BREAK), DEBUG_BREAK)) << "an opcode number is not threaded";
}

TEST_F(CodeTest, LookupByPcCoversStartToEnd)
{
  // Lookups work on addresses alone, so the bytes need not be code. One array fixes the gaps
  // between the fragments, such as offsets 32 to 39.
  static char area[64];
  code_fragment *first = add_fragment(area + 16, area + 32, DIGEST_NONE);
  code_fragment *second = add_fragment(area + 40, area + 48, DIGEST_NONE);
  // Start equals end, so no address falls inside it: offset 56 finds nothing, while its number
  // still does.
  code_fragment *empty = add_fragment(area + 56, area + 56, DIGEST_NONE);
  // For both non-empty fragments the rows try the byte before, the first, the last and the one at
  // the end. The end is exclusive: 31 belongs to the first fragment and 32 does not.
  struct Case {
    int offset;
    code_fragment *expected;
  } cases[] = {{15, nullptr}, {16, first}, {31, first}, {32, nullptr}, {39, nullptr},
               {40, second},  {47, second}, {48, nullptr}, {56, nullptr}};
  for (const Case &c : cases) EXPECT_EQ(vesk_find_code_fragment_by_pc(area + c.offset), c.expected) << c.offset;
  EXPECT_EQ(first->start, area + 16);
  EXPECT_EQ(first->end, area + 32);
  EXPECT_EQ(vesk_find_code_fragment_by_num(empty->number), empty);
  // Taking one fragment out must not disturb the lookup of the others.
  drop_fragment(first);
  EXPECT_EQ(vesk_find_code_fragment_by_pc(area + 16), nullptr);
  EXPECT_EQ(vesk_find_code_fragment_by_pc(area + 40), second);
}

TEST_F(CodeTest, NumbersAreConsecutiveAndNeverReused)
{
  static char area[8];
  code_fragment *a = add_fragment(area, area + 4, DIGEST_NONE);
  // Copied out first, because the fragment must not be read once it has been dropped.
  int removed_number = a->number;
  drop_fragment(a);
  EXPECT_EQ(vesk_find_code_fragment_by_num(removed_number), nullptr);
  code_fragment *b = add_fragment(area, area + 4, DIGEST_NONE);
  code_fragment *c = add_fragment(area + 4, area + 8, DIGEST_NONE);
  // Numbers are compared with the removed one and not with constants, since earlier tests in the
  // same process have used some up already.
  EXPECT_EQ(b->number, removed_number + 1);
  EXPECT_EQ(c->number, removed_number + 2);
  EXPECT_EQ(vesk_find_code_fragment_by_num(b->number), b);
}

TEST_F(CodeTest, DigestKinds)
{
  static char code[12] = "some code!!";
  // sizeof counts the closing NUL, so the digest is of 12 bytes, the same range as the fragments
  // below.
  const std::vector<unsigned char> expected = md5_of(code, sizeof code);

  code_fragment *at_once = add_fragment(code, code + sizeof code, DIGEST_AT_ONCE);
  // The kind changes at registration: once the digest is computed, the fragment is like one that
  // came with its digest.
  EXPECT_EQ(at_once->digest_kind, DIGEST_SUPPLIED);
  EXPECT_EQ(std::vector<unsigned char>(at_once->digest, at_once->digest + 16), expected);
  // The four kinds take turns on the same bytes, so a fragment is dropped before the next one with
  // the same start is registered.
  drop_fragment(at_once);

  // Computed when first asked, from the bytes as they are then.
  code_fragment *on_demand = add_fragment(code, code + sizeof code, DIGEST_ON_DEMAND);
  EXPECT_EQ(on_demand->digest_kind, DIGEST_ON_DEMAND);
  // The bytes change after registration, so a digest taken too early would differ from the one
  // expected below.
  code[0] = 'S';
  const std::vector<unsigned char> changed = md5_of(code, sizeof code);
  unsigned char *d = vesk_digest_of_code_fragment(on_demand);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::vector<unsigned char>(d, d + 16), changed);
  EXPECT_EQ(on_demand->digest_kind, DIGEST_SUPPLIED);
  code[0] = 's';
  EXPECT_EQ(std::vector<unsigned char>(d, d + 16), changed) << "kept once computed";
  drop_fragment(on_demand);

  unsigned char given[16];
  for (int i = 0; i < 16; i++) given[i] = static_cast<unsigned char>(0xA0 + i);
  code_fragment *supplied = add_fragment(code, code + sizeof code, DIGEST_SUPPLIED, given);
  EXPECT_EQ(memcmp(vesk_digest_of_code_fragment(supplied), given, 16), 0);
  drop_fragment(supplied);

  code_fragment *none = add_fragment(code, code + sizeof code, DIGEST_NONE);
  // A fragment without a digest gives null, which callers have to expect.
  EXPECT_EQ(vesk_digest_of_code_fragment(none), nullptr);
}

TEST_F(CodeTest, LookupByDigestTakesTheLowestMatchingFragment)
{
  // Three copies of the same bytes; the lowest has no digest and is skipped,
  // the middle one computes its digest on demand when the walk reaches it.
  static char copies[3][8] = {"fragmnt", "fragmnt", "fragmnt"};
  const std::vector<unsigned char> digest = md5_of(copies[0], 8);
  // The rows of one array lie 8 bytes apart at rising addresses, which settles which fragment is
  // the lowest.
  add_fragment(copies[0], copies[0] + 8, DIGEST_NONE);
  code_fragment *middle = add_fragment(copies[1], copies[1] + 8, DIGEST_ON_DEMAND);
  add_fragment(copies[2], copies[2] + 8, DIGEST_AT_ONCE);
  EXPECT_EQ(vesk_find_code_fragment_by_digest(digest.data()), middle);
  // The changed kind shows that the search itself computed the digest and kept it.
  EXPECT_EQ(middle->digest_kind, DIGEST_SUPPLIED);
  unsigned char other[16] = {};
  EXPECT_EQ(vesk_find_code_fragment_by_digest(other), nullptr);
}

// A read end from which exactly the given bytes can be read.
int pipe_with(const std::string &bytes)
{
  // Everything is written before anyone reads, so the bytes must fit in the pipe's buffer or the
  // write would block. The caller closes the returned end.
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
  // With the write end closed, a reader that wants more gets end of file; with it open, it would
  // wait for ever.
  close(fds[1]);
  return fds[0];
}

std::string words_as_bytes(const std::vector<uint32_t> &words)
{
  // The words are copied as they lie in memory, so the bytes are in the machine's own order.
  return std::string(reinterpret_cast<const char *>(words.data()), 4 * words.size());
}

TEST_F(CodeTest, LoadCodeReadsRegistersThenThreads)
{
  // Loading overwrites both globals, so they are saved here and put back at the end for the tests
  // that follow.
  uint32_t *saved_code = vesk_start_code;
  vesk_intnat saved_size = vesk_code_size;
  // The 7 is an operand and must survive, while 150 is out of range and must come back as HALT.
  const std::vector<uint32_t> words = {LOAD_SLOT, 7, PUSH, 150, HALT};
  const std::string bytes = words_as_bytes(words);
  int fd = pipe_with(bytes);
  vesk_load_code(fd, vesk_intnat(bytes.size()));
  close(fd);

  EXPECT_EQ(vesk_code_size, vesk_intnat(bytes.size()));
  EXPECT_EQ(std::vector<uint32_t>(vesk_start_code, vesk_start_code + words.size()),
            (std::vector<uint32_t>{T(LOAD_SLOT), 7, T(PUSH), T(HALT), T(HALT)}));
  char *start = reinterpret_cast<char *>(vesk_start_code);
  code_fragment *cf = vesk_find_code_fragment_by_pc(start);
  ASSERT_NE(cf, nullptr);
  EXPECT_EQ(cf->end, start + bytes.size());
  ASSERT_EQ(cf->digest_kind, DIGEST_SUPPLIED);
  EXPECT_EQ(std::vector<unsigned char>(cf->digest, cf->digest + 16), md5_of(bytes.data(), bytes.size()))
      << "the digest is of the bytes as read, before threading";

  // The fragment goes before the memory it describes, or the registry would for a moment cover
  // freed addresses. It was not added through add_fragment, so TearDown knows nothing of it.
  vesk_remove_code_fragment(cf);
  vesk_stat_free(vesk_start_code);
  vesk_start_code = saved_code;
  vesk_code_size = saved_size;
}

TEST_F(CodeTest, ShortCodeIsATruncatedFile)
{
  // The rows of 1 and 3 bytes deliver all they announce and still fail, as they hold no whole
  // word. The last one announces 16 bytes and delivers 8.
  struct Case {
    vesk_intnat announced;
    std::string bytes;
  } cases[] = {{0, ""}, {1, "\x8f"}, {3, std::string("\x8f\0\0", 3)}, {16, words_as_bytes({PUSH, HALT})}};
  for (const Case &c : cases) {
    int fd = pipe_with(c.bytes);
    // The load runs in the child process of the death test, so this process keeps its code globals
    // and its registry as they were.
    EXPECT_DEATH(vesk_load_code(fd, c.announced), "Fatal error: truncated bytecode file") << c.announced;
    close(fd);
  }
}

// An array of strings built in the heap, piece by piece.
value string_array(const std::vector<std::string> &pieces)
{
  value array = vesk_alloc(pieces.size(), 0);
  local_root_frame roots;
  // Allocating a string can run a collection that moves the array, so the variable is a root for
  // the whole loop.
  vesk_push_local_roots1(&roots, &array);
  for (size_t i = 0; i < pieces.size(); i++) {
    // The string is allocated in a statement of its own. Inside the call below, the field's
    // address could be worked out first and be stale after the allocation moved the array.
    value s = vesk_alloc_initialized_string(pieces[i].size(), pieces[i].data());
    // The array may be in the major heap by now while the string is young, so the store needs the
    // write barrier.
    vesk_modify(&VESK_FIELD(array, i), s);
  }
  vesk_pop_local_roots(&roots);
  return array;
}

debug_info *debug_info_starting_at(const char *start)
{
  // Compares addresses, not text. Null means that no debug info is registered for this code, which
  // is what the release test expects at its end.
  for (int i = 0; i < vesk_debug_info.count; i++) {
    auto *di = static_cast<debug_info *>(vesk_debug_info.entries[i]);
    if (di->code_start == start) return di;
  }
  return nullptr;
}

TEST_F(CodeTest, ReifyBuildsCodeAndReleaseTakesItBack)
{
  // Two pieces that split the second word: PUSH, HALT.
  value code = string_array({std::string("\x09\0\0\0\x8f", 5), std::string(3, '\0')});
  // The array of pieces is not used after this call, so from here on only the result needs a root.
  value result = vesk_reify_bytecode(code, VESK_UNIT, VESK_INT(0));
  local_root_frame roots;
  vesk_push_local_roots1(&roots, &result);

  ASSERT_EQ(VESK_TAG_VAL(result), 0u);
  ASSERT_EQ(VESK_WOSIZE_VAL(result), 2u);
  // Plain copies without a root, good only until something may move the blocks; the release below
  // reads the field again from the rooted result.
  value bytecode = VESK_FIELD(result, 0), closure = VESK_FIELD(result, 1);
  ASSERT_EQ(VESK_TAG_VAL(bytecode), unsigned(TAG_ABSTRACT));
  ASSERT_EQ(VESK_WOSIZE_VAL(bytecode), 2u);
  ASSERT_EQ(VESK_TAG_VAL(closure), unsigned(TAG_CLOSURE));
  ASSERT_EQ(VESK_WOSIZE_VAL(closure), 2u);
  // The field holds the bare address of the code and not a heap value, hence the cast.
  auto *prog = reinterpret_cast<uint32_t *>(VESK_FIELD(bytecode, 0));
  EXPECT_EQ(VESK_FIELD(bytecode, 1), 8) << "the length is a raw integer";
  EXPECT_EQ(VESK_FIELD(closure, 0), VESK_FIELD(bytecode, 0));
  EXPECT_EQ(VESK_FIELD(closure, 1), 5);
  for (value v : {result, bytecode, closure}) EXPECT_TRUE(vesk::is_young(v));
  // Five bytes and three bytes join into the words 9 and 143, PUSH and HALT, which are already
  // threaded here.
  EXPECT_EQ(prog[0], T(PUSH));
  EXPECT_EQ(prog[1], T(HALT));

  char *start = reinterpret_cast<char *>(prog);
  code_fragment *cf = vesk_find_code_fragment_by_pc(start + 4);
  ASSERT_NE(cf, nullptr);
  EXPECT_EQ(cf->start, start);
  EXPECT_EQ(cf->end, start + 8);
  EXPECT_EQ(cf->digest_kind, DIGEST_ON_DEMAND);
  // Kept because the fragment itself is gone after the release.
  int number = cf->number;
  debug_info *di = debug_info_starting_at(start);
  ASSERT_NE(di, nullptr);
  EXPECT_EQ(di->code_end, start + 8);

  // After this call the start address is only compared with registered ones; the code behind it
  // must not be read.
  EXPECT_EQ(vesk_static_release_bytecode(VESK_FIELD(result, 0)), VESK_UNIT);
  EXPECT_EQ(vesk_find_code_fragment_by_num(number), nullptr);
  EXPECT_EQ(debug_info_starting_at(start), nullptr);
  vesk_pop_local_roots(&roots);
}

TEST_F(CodeTest, ReifyWithASuppliedDigest)
{
  unsigned char given[16];
  // A made-up pattern, 0x5A, 0x5B, 0x58 and so on, and not the MD5 of the code, so finding the
  // fragment by it shows that the supplied digest was taken over.
  for (int i = 0; i < 16; i++) given[i] = static_cast<unsigned char>(0x5A ^ i);
  value code = string_array({words_as_bytes({HALT})});
  local_root_frame roots;
  // The string and the option around it are two allocations, and either may move the array of
  // pieces.
  vesk_push_local_roots1(&roots, &code);
  value digest_opt = vesk_alloc_some(vesk_alloc_initialized_string(16, reinterpret_cast<char *>(given)));
  vesk_pop_local_roots(&roots);
  value result = vesk_reify_bytecode(code, VESK_UNIT, digest_opt);
  char *start = reinterpret_cast<char *>(VESK_FIELD(VESK_FIELD(result, 0), 0));
  code_fragment *cf = vesk_find_code_fragment_by_digest(given);
  ASSERT_NE(cf, nullptr);
  EXPECT_EQ(cf->start, start);
  EXPECT_EQ(cf->digest_kind, DIGEST_SUPPLIED);
  vesk_static_release_bytecode(VESK_FIELD(result, 0));
  EXPECT_EQ(vesk_find_code_fragment_by_digest(given), nullptr);
}

// Global data of 300 fields in the major heap for the test; "no global
// data" is restored afterwards, which the raise path relies on.
class GlobalDataTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    lorv_test::start_runtime_memory();
    saved_ = vesk_global_data;
    vesk_global_data = vesk_alloc_shr(300, 0);
    // All 300 fields are filled at once, before a collection can look at them. Integers need no
    // write barrier, so plain stores will do.
    for (mlsize_t i = 0; i < 300; i++) VESK_FIELD(vesk_global_data, i) = VESK_INT(i);
  }
  void TearDown() override { vesk_global_data = saved_; }

 private:
  value saved_ = 0;
};

TEST_F(GlobalDataTest, GrowsOnlyWhenTheSizeReachesTheCurrentOne)
{
  // The rows build on each other: 300 grows the block to 512, so 511 then fits and 512 grows it
  // again. Both growths land on the next multiple of 256 above the request. The -1 must compare as
  // a signed number, or it would look huge.
  struct Case {
    vesk_intnat requested;
    mlsize_t size_after;
  } cases[] = {{-1, 300}, {5, 300}, {299, 300}, {300, 512}, {511, 512}, {512, 768}};
  for (const Case &c : cases) {
    value before = vesk_global_data;
    EXPECT_EQ(vesk_realloc_global(VESK_INT(c.requested)), VESK_UNIT);
    EXPECT_EQ(VESK_WOSIZE_VAL(vesk_global_data), c.size_after) << c.requested;
    // Without growth it must be the very same block, not a copy of equal size.
    if (c.size_after == VESK_WOSIZE_VAL(before)) {
      EXPECT_EQ(vesk_global_data, before) << c.requested;
    }
    EXPECT_EQ(vesk_get_global_data(VESK_UNIT), vesk_global_data);
  }
}

TEST_F(GlobalDataTest, GrowthKeepsFieldsAndRecordsYoungOnes)
{
  value young = vesk_alloc_small(1, 0);
  VESK_FIELD(young, 0) = VESK_UNIT;
  vesk_modify(&VESK_FIELD(vesk_global_data, 7), young);
  vesk_table *refs = Vesk_state->ref_table;
  vesk_uintnat saved_verb = vesk_verb_gc;
  // Turns on the message about growth, which is captured from stderr. The old setting is put back
  // before the checks, so a failed ASSERT cannot leave it on.
  vesk_verb_gc = 0x008;
  ::testing::internal::CaptureStderr();
  vesk_realloc_global(VESK_INT(300));
  std::string messages = ::testing::internal::GetCapturedStderr();
  vesk_verb_gc = saved_verb;

  EXPECT_EQ(messages, "Growing global data to 512 entries\n");
  value grown = vesk_global_data;
  ASSERT_EQ(VESK_WOSIZE_VAL(grown), 512u);
  EXPECT_EQ(VESK_TAG_VAL(grown), 0u);
  for (mlsize_t i = 0; i < 512; i++) {
    // Field 7 is the young block, the others below 300 keep their integers, and the added ones up
    // to 511 hold the integer 0, so every field is a valid value.
    value expected = i == 7 ? young : i < 300 ? VESK_INT(i) : VESK_INT(0);
    ASSERT_EQ(VESK_FIELD(grown, i), expected) << i;
  }
  // The young field of the new block is remembered like any other store.
  auto *last_entry = reinterpret_cast<value **>(refs->ptr) - 1;
  // The table's ptr stands just past its last entry, so the entry before it is the newest. The
  // entry made for the old block does not cover the copy, which needs one of its own.
  EXPECT_EQ(*last_entry, &VESK_FIELD(grown, 7));
}

// The bucket of a name, computed as the table defines it.
unsigned expected_bucket(const std::string &name)
{
  // Unsigned, so long names simply wrap. For "ab" it goes 97, then 97 * 19 + 98 = 1941, and 1941 %
  // 13 gives bucket 4. The cast to signed char keeps the result the same where plain char is
  // unsigned.
  uint32_t h = 0;
  for (char c : name) h = h * 19 + uint32_t(static_cast<signed char>(c));
  return h % 13;
}

// A global, since the callback receives only the slot and the name and has no argument for a
// destination.
std::vector<std::string> iterated;
void collect_name(value *, char *name)
{
  // Names registered by others are passed over, so the comparison below sees only this test's own.
  if (strncmp(name, "nv-test.", 8) == 0) iterated.push_back(name);
}

TEST(NamedValues, RegisterReplaceAndIterate)
{
  lorv_test::start_runtime_memory();
  auto register_value = [](const std::string &name, value v) {
    local_root_frame roots;
    // The value may be young, and allocating the name's string could move it, so it is a root
    // until the string exists.
    vesk_push_local_roots1(&roots, &v);
    value s = vesk_alloc_initialized_string(name.size(), name.data());
    vesk_pop_local_roots(&roots);
    vesk_register_named_value(s, v);
  };
  EXPECT_EQ(vesk_named_value("nv-test.absent"), nullptr);

  // Names that share a bucket with the first one, and names in others; one
  // has a byte above 127, which hashes as a negative char.
  std::vector<std::string> names = {"nv-test.a"};
  // Tries s0, s1 and so on until two more names fall into the first one's bucket, which makes a
  // chain of three.
  for (int i = 0; names.size() < 3; i++) {
    std::string n = "nv-test.s" + std::to_string(i);
    if (expected_bucket(n) == expected_bucket(names[0])) names.push_back(n);
  }
  names.push_back("nv-test.\xe9t\xe9");
  names.push_back("nv-test.b");
  for (size_t i = 0; i < names.size(); i++) register_value(names[i], VESK_INT(i));

  // The lookup gives the address of the stored value. Callers may keep it, so replacing the value
  // has to write to the same place.
  value *first = vesk_named_value(names[0].c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, VESK_INT(0));
  value young = vesk_alloc_small(1, 0);
  VESK_FIELD(young, 0) = VESK_UNIT;
  register_value(names[0], young);
  EXPECT_EQ(vesk_named_value(names[0].c_str()), first) << "replaced in place";
  EXPECT_EQ(*first, young);
  // Only the presence of the address matters; the data stored with it is not looked at. If it were
  // missing, a minor collection could move the block and leave the old address in the table.
  vesk_uintnat unused;
  EXPECT_TRUE(vesk_skiplist_find(&vesk_global_roots_young, vesk_uintnat(uintptr_t(first)), &unused))
      << "the stored value is a generational root";

  // Buckets in order; within one, newest first.
  std::vector<std::string> expected;
  for (unsigned bucket = 0; bucket < 13; bucket++)
    for (size_t i = names.size(); i-- > 0;)
      if (expected_bucket(names[i]) == bucket) expected.push_back(names[i]);
  iterated.clear();
  vesk_iterate_named_values(collect_name);
  EXPECT_EQ(iterated, expected);
  EXPECT_EQ(std::count(iterated.begin(), iterated.end(), names[0]), 1) << "replacing adds no entry";

  // Leave integers behind: the roots outlive the test.
  register_value(names[0], VESK_INT(0));
}

}  // namespace
