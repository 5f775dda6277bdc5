// The static allocator and its pool.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vesk/misc.h"

namespace {

TEST(StatAlloc, SizesThatWrapFailInsteadOfAllocatingLittle)
{
  EXPECT_EQ(vesk_stat_alloc_noexc(SIZE_MAX - 3), nullptr);
  EXPECT_EQ(vesk_stat_calloc_noexc(0x10000, 0x10001), nullptr);
  EXPECT_EQ(vesk_stat_resize_noexc(nullptr, SIZE_MAX), nullptr);
  void *zero = vesk_stat_calloc_noexc(16, 4);
  ASSERT_NE(zero, nullptr);
  for (int i = 0; i < 64; i++) EXPECT_EQ(static_cast<unsigned char *>(zero)[i], 0);
  vesk_stat_free(zero);
  vesk_stat_free(nullptr);
}

TEST(StatAlloc, StringHelpers)
{
  char *dup = vesk_stat_strdup("abc");
  EXPECT_STREQ(dup, "abc");
  char *cat = vesk_stat_strconcat(3, "a", "", "bc");
  EXPECT_STREQ(cat, "abc");
  char *empty = vesk_stat_strconcat(0);
  EXPECT_STREQ(empty, "");
  vesk_stat_free(dup), vesk_stat_free(cat), vesk_stat_free(empty);
}

// Under the sanitizer build, leak detection checks that destroying the pool
// releases exactly what is left, and that freeing blocks made before the
// pool existed does not touch the pool's ring. Each case runs in a child.
TEST(StatPool, RingStaysConsistentAndTeardownReleasesTheRest)
{
  EXPECT_EXIT(
      {
        void *before_pool = vesk_stat_alloc(10);
        vesk_stat_create_pool();
        std::vector<char *> blocks;
        for (int i = 0; i < 20; i++) blocks.push_back(static_cast<char *>(vesk_stat_alloc(size_t(8 + i))));
        for (int round = 0; round < 3; round++)
          for (int i = 0; i < 20; i += 2) {
            blocks[size_t(i)] = static_cast<char *>(vesk_stat_resize(blocks[size_t(i)], size_t(100 * (round + 1) + i)));
            memset(blocks[size_t(i)], i, size_t(100 * (round + 1) + i));
          }
        for (int i = 1; i < 20; i += 4) vesk_stat_free(blocks[size_t(i)]);
        vesk_stat_free(before_pool);  // made before the pool: freed without unlinking
        vesk_stat_alloc(5);  // still allocated: the teardown releases it
        vesk_stat_destroy_pool();
        // Blocks made after the teardown are plain again.
        void *after = vesk_stat_alloc(7);
        vesk_stat_free(after);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(StatPool, BlocksMadeBeforeThePoolSurviveItsTeardown)
{
  EXPECT_EXIT(
      {
        char *early = vesk_stat_strdup("kept");
        vesk_stat_create_pool();
        vesk_stat_alloc(100);
        early = static_cast<char *>(vesk_stat_resize(early, 4096));
        vesk_stat_destroy_pool();
        if (strcmp(early, "kept") != 0) _exit(1);
        vesk_stat_free(early);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
