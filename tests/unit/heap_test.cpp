// Major heap chunks: start-up, sizing, growth in address order, removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "gc/compact.h"
#include "gc/freelist.h"
#include "gc/major_gc.h"
#include "gc/major_heap.h"
#include "gc/minor_gc.h"
#include "runtime_fixture.h"
#include "test_support.h"
#include "vesk/address_class.h"
#include "vesk/alloc.h"

namespace {

// Grows, shrinks and sizes the major heap and checks the chunk list against the statistics in
// Vesk_state. One helper follows the list from vesk_heap_start, the other steps from header to
// header through each chunk. Tests note the counts at their start and compare differences, since
// the heap may already have grown. Settings such as vesk_major_heap_increment are global, so a
// test that changes one puts the old value back. The last test runs the whole runtime as a
// separate process, because it concerns the heap made at start-up.
class HeapTest : public ::testing::Test {
 protected:
  void SetUp() override { lorv_test::start_runtime_memory(); }
  static std::vector<char *> chunks()
  {
    std::vector<char *> list;
    // The list is returned in link order, so the tests can check that the links follow the
    // addresses.
    for (char *c = vesk_heap_start; c != nullptr; c = vesk_chunk_head(c)->next) list.push_back(c);
    return list;
  }
  // Walks every block of every chunk: blocks must tile each chunk exactly.
  static void expect_chunks_tiled()
  {
    for (char *c : chunks()) {
      // Chunk sizes are in bytes, while a header counts fields in words. Each step covers the
      // fields and the header, so even a block of size 0 moves on by one word and the walk ends.
      char *end = c + vesk_chunk_head(c)->size;
      char *hp = c;
      while (hp < end) hp += (VESK_WOSIZE_HD(*reinterpret_cast<header_t *>(hp)) + 1) * sizeof(value);
      EXPECT_EQ(hp, end) << "blocks overrun or leave a gap in a chunk";
    }
  }
};

TEST_F(HeapTest, StartsWithOneChunkOfTheInitialSize)
{
  std::vector<char *> list = chunks();
  ASSERT_GE(list.size(), 1u);
  // The size is held in bytes; dividing by 4 gives words, the unit of the minimum and of
  // stat_heap_wsz.
  EXPECT_GE(vesk_chunk_head(vesk_heap_start)->size / 4, vesk_uintnat(VESK_HEAP_CHUNK_MIN_WSZ));
  EXPECT_EQ(uintptr_t(vesk_heap_start) % 4096, 0u);
  vesk_intnat words = 0;
  for (char *c : list) words += vesk_intnat(vesk_chunk_head(c)->size / 4);
  EXPECT_EQ(Vesk_state->stat_heap_wsz, words);
  EXPECT_EQ(Vesk_state->stat_heap_chunks, vesk_intnat(list.size()));
  EXPECT_TRUE(VESK_IS_IN_HEAP(vesk_heap_start));
  expect_chunks_tiled();
}

TEST_F(HeapTest, ChunkSizeFollowsTheIncrement)
{
  vesk_intnat saved_wsz = Vesk_state->stat_heap_wsz;
  vesk_uintnat saved_incr = vesk_major_heap_increment;
  // A round heap size makes the percentages easy to follow. The real figure is put back at the
  // end, as other code and tests rely on it.
  Vesk_state->stat_heap_wsz = 1000000;
  struct Case {
    vesk_uintnat increment, request, expected;
  } cases[] = {{15, 100, 150000}, {15, 200000, 200000}, {2000000, 100, 2000000}, {1, 100, 61440}, {0, 5, 61440}};
  // Small increments are percentages of the heap and large ones are words: 15 gives 150000 words
  // of 1000000, while 2000000 is taken as it stands. A larger request wins, as 200000 does over
  // 150000. One percent would be only 10000 words, so the floor of 61440 applies.
  for (const Case &c : cases) {
    vesk_major_heap_increment = c.increment;
    EXPECT_EQ(vesk_clip_heap_chunk_wsz(c.request), c.expected) << c.increment << " " << c.request;
  }
  // A percentage of a very large heap saturates instead of wrapping.
  Vesk_state->stat_heap_wsz = 500000000;
  // 1000 still counts as a percentage: ten times 500000000 words is 5000000000, more than 32 bits
  // hold.
  vesk_major_heap_increment = 1000;
  EXPECT_EQ(vesk_clip_heap_chunk_wsz(100), vesk_uintnat(UINT32_MAX));
  Vesk_state->stat_heap_wsz = saved_wsz;
  vesk_major_heap_increment = saved_incr;
}

TEST_F(HeapTest, RawChunkMemoryIsPageAligned)
{
  char *chunk = vesk_alloc_for_heap(1);
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(uintptr_t(chunk) % 4096, 0u);
  // A request of one byte is rounded up to a whole page.
  EXPECT_EQ(vesk_chunk_head(chunk)->size, 4096u);
  // The rescan range starts out empty: its first address is the end of the chunk and its end is
  // the start.
  EXPECT_EQ(vesk_chunk_head(chunk)->rescan_first, chunk + 4096);
  EXPECT_EQ(vesk_chunk_head(chunk)->rescan_end, chunk);
  // The chunk was not added to the heap, so it is released directly and not through
  // vesk_shrink_heap.
  vesk_free_for_heap(chunk);
}

TEST_F(HeapTest, GrowsByChunksKeptInAddressOrder)
{
  vesk_intnat chunks_before = Vesk_state->stat_heap_chunks;
  // With a 1% overhead each chunk holds little more than its request, so
  // each request finds no free block large enough and grows the heap.
  vesk_uintnat saved_percent = vesk_percent_free;
  vesk_percent_free = 1;
  std::vector<value> blocks;
  for (int i = 0; i < 3; i++) {
    value b = vesk_alloc_shr(300000, 0);
    // Each field gets a valid value before the next allocation, so a collection started there
    // finds no leftover words in the block.
    for (mlsize_t j = 0; j < 300000; j++) vesk_initialize(&VESK_FIELD(b, j), VESK_UNIT);
    blocks.push_back(b);
    EXPECT_TRUE(VESK_IS_IN_HEAP(b));
  }
  vesk_percent_free = saved_percent;
  // At least three more, not exactly three: the check leaves room for additional growth.
  EXPECT_GE(Vesk_state->stat_heap_chunks, chunks_before + 3);
  std::vector<char *> list = chunks();
  for (size_t i = 1; i < list.size(); i++) EXPECT_LT(uintptr_t(list[i - 1]), uintptr_t(list[i]));
  EXPECT_GE(Vesk_state->stat_top_heap_wsz, Vesk_state->stat_heap_wsz);
  expect_chunks_tiled();
}

TEST_F(HeapTest, AddedChunksAreSortedAndShrinkingRemovesThemButNeverTheFirst)
{
  vesk_intnat chunks_before = Vesk_state->stat_heap_chunks;
  vesk_intnat words_before = Vesk_state->stat_heap_wsz;
  // Chunks that hold one live-looking block each, never handed to the policy.
  char *made[3];
  for (char *&c : made) {
    // 8192 bytes are 2048 words. The header written next claims 2047 fields, so header and fields
    // fill the chunk exactly, and the abstract tag keeps the contents from being scanned.
    c = vesk_alloc_for_heap(8192);
    ASSERT_NE(c, nullptr);
    *reinterpret_cast<header_t *>(c) = VESK_MAKE_HEADER(8192 / 4 - 1, TAG_ABSTRACT, WHITE);
    ASSERT_EQ(vesk_add_to_heap(c), 0);
  }
  EXPECT_EQ(Vesk_state->stat_heap_chunks, chunks_before + 3);
  EXPECT_EQ(Vesk_state->stat_heap_wsz, words_before + 3 * 2048);
  std::vector<char *> list = chunks();
  for (size_t i = 1; i < list.size(); i++) EXPECT_LT(uintptr_t(list[i - 1]), uintptr_t(list[i]));
  // A chunk below every other one becomes the first chunk, which stays.
  vesk_intnat kept = 0;
  for (char *c : made) {
    EXPECT_TRUE(VESK_IS_IN_HEAP(c));
    // This must be read before the call below, which may unlink the chunk. At most one of the
    // three can be first, so kept ends as 0 or 1.
    bool first = c == vesk_heap_start;
    vesk_shrink_heap(c);
    EXPECT_EQ(VESK_IS_IN_HEAP(c), first);
    kept += first;
  }
  EXPECT_EQ(Vesk_state->stat_heap_chunks, chunks_before + kept);
  EXPECT_EQ(Vesk_state->stat_heap_wsz, words_before + kept * 2048);
  vesk_shrink_heap(vesk_heap_start);
  EXPECT_EQ(Vesk_state->stat_heap_chunks, chunks_before + kept) << "the first chunk stays";
  EXPECT_TRUE(VESK_IS_IN_HEAP(vesk_heap_start));
}

TEST_F(HeapTest, AnIncrementAboveTheChunkLimitIsBuiltFromSeveralChunks)
{
  // The limit is in bytes; the increments below are in words.
  constexpr vesk_uintnat max_chunk_wsz = vesk_heap_chunk_max_bsz / sizeof(value);
  struct Case {
    const char *name;
    vesk_uintnat increment_wsz;
  } cases[] = {
      {"a full chunk and a small one", max_chunk_wsz + 2 * VESK_HEAP_CHUNK_MIN_WSZ},
      {"a remainder below the smallest chunk", max_chunk_wsz + VESK_HEAP_CHUNK_MIN_WSZ / 2},
  };
  vesk_uintnat saved_incr = vesk_major_heap_increment;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the minor heap and finishing the cycle first keeps a collection in progress from
    // changing the free-word count that is compared below.
    vesk_empty_minor_heap();
    vesk_finish_major_cycle();
    std::vector<char *> before = chunks();
    vesk_intnat words_before = Vesk_state->stat_heap_wsz;
    mlsize_t free_before = vesk_fl_cur_wsz;
    vesk_major_heap_increment = c.increment_wsz;
    // The request is a single word, so the increment alone decides how much is added.
    int grown = vesk_expand_heap(1);
    // Restored before the assertion, which would leave the test on failure with the huge increment
    // still set.
    vesk_major_heap_increment = saved_incr;
    ASSERT_EQ(grown, 0);
    vesk_uintnat added_wsz = 0;
    int added = 0;
    for (char *chunk : chunks()) {
      if (std::find(before.begin(), before.end(), chunk) != before.end()) continue;
      vesk_uintnat chunk_bsz = vesk_chunk_head(chunk)->size;
      EXPECT_LE(chunk_bsz, vesk_heap_chunk_max_bsz);
      EXPECT_GE(chunk_bsz / sizeof(value), vesk_uintnat(VESK_HEAP_CHUNK_MIN_WSZ));
      added_wsz += chunk_bsz / sizeof(value);
      added++;
    }
    // In the second case the remainder is half the smallest chunk. It still needs a chunk, and
    // that one is raised to the minimum size, so both cases add two.
    EXPECT_EQ(added, 2);
    EXPECT_GE(added_wsz, c.increment_wsz);
    EXPECT_EQ(Vesk_state->stat_heap_wsz, words_before + vesk_intnat(added_wsz));
    EXPECT_EQ(Vesk_state->stat_heap_chunks, vesk_intnat(before.size()) + added);
    // Up to 64 words per chunk may be missing from the free count, which leaves room for headers
    // and small remainders.
    EXPECT_GE(vesk_fl_cur_wsz - free_before, added_wsz - added * 64) << "the policy has the new chunks' blocks";
    std::vector<char *> list = chunks();
    for (size_t i = 1; i < list.size(); i++) EXPECT_LT(uintptr_t(list[i - 1]), uintptr_t(list[i]));
    expect_chunks_tiled();
    // Compaction gives the empty chunks back, making room for the next case.
    vesk_compact_heap(-1);
    EXPECT_LT(Vesk_state->stat_heap_wsz, vesk_intnat(max_chunk_wsz));
  }
}

// A whole run: the initial heap is made at start-up, before any program
// code, and its failure ends the process.
TEST(HeapStartUp, AnInitialHeapAboveTheChunkLimitIsBuiltFromSeveralChunks)
{
  struct Case {
    const char *params;
    int status;
    const char *expected;  // in standard error
  } cases[] = {
      // 300 Mi words, 1.2 GiB: a full chunk and the rest.
      {"h=300M,v=0x400", 0, "heap_words: 314572800\nheap_chunks: 2\n"},
      // Nearly 4 GiB: more than a 32-bit process can map.
      {"h=1000M", 128 + SIGABRT, "Fatal error: cannot allocate initial major heap\n"},
  };
  lorv_test::TempDir dir;
  std::string exe = dir.write("exe", lorv_test::minimal_executable().bytes());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.params);
    // A sanitizer's allocator must fail as the runtime expects, not stop the run.
    std::vector<std::string> env = {std::string("LORVRUNPARAM=") + c.params,
                                    "ASAN_OPTIONS=allocator_may_return_null=1"};
    // The runtime starts from a minimal executable file with the heap size in its environment. A
    // status of 128 plus the signal number stands for a process ended by that signal.
    lorv_test::ProcessResult r = lorv_test::run_process(LORVRUN_PATH, {"lorvrun", exe}, env);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Only a part of standard error is compared, so other lines printed by the run do not matter.
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
  }
}

}  // namespace
