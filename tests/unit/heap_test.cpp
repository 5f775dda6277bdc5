// Major heap chunks: start-up, sizing, growth in address order, removal.
#include <gtest/gtest.h>

#include <vector>

#include "gc/major_heap.h"
#include "runtime_fixture.h"
#include "vesk/address_class.h"
#include "vesk/alloc.h"

namespace {

class HeapTest : public ::testing::Test {
 protected:
  void SetUp() override { lorv_test::start_runtime_memory(); }
  static std::vector<char *> chunks()
  {
    std::vector<char *> list;
    for (char *c = vesk_heap_start; c != nullptr; c = vesk_chunk_head(c)->next) list.push_back(c);
    return list;
  }
  // Walks every block of every chunk: blocks must tile each chunk exactly.
  static void expect_chunks_tiled()
  {
    for (char *c : chunks()) {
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
  Vesk_state->stat_heap_wsz = 1000000;
  struct Case {
    vesk_uintnat increment, request, expected;
  } cases[] = {{15, 100, 150000}, {15, 200000, 200000}, {2000000, 100, 2000000}, {1, 100, 61440}, {0, 5, 61440}};
  for (const Case &c : cases) {
    vesk_major_heap_increment = c.increment;
    EXPECT_EQ(vesk_clip_heap_chunk_wsz(c.request), c.expected) << c.increment << " " << c.request;
  }
  // A percentage of a very large heap saturates instead of wrapping.
  Vesk_state->stat_heap_wsz = 500000000;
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
  EXPECT_EQ(vesk_chunk_head(chunk)->size, 4096u);
  EXPECT_EQ(vesk_chunk_head(chunk)->rescan_first, chunk + 4096);
  EXPECT_EQ(vesk_chunk_head(chunk)->rescan_end, chunk);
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
    for (mlsize_t j = 0; j < 300000; j++) vesk_initialize(&VESK_FIELD(b, j), VESK_UNIT);
    blocks.push_back(b);
    EXPECT_TRUE(VESK_IS_IN_HEAP(b));
  }
  vesk_percent_free = saved_percent;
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

}  // namespace
