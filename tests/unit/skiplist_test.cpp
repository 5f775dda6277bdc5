// Skip lists: the operations against an ordered map, the structure's own
// invariants after every change, and the level distribution.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "memory/skiplist.h"

namespace {

// Cells of a list level by level, and the number of levels each cell is in.
std::vector<vesk_uintnat> keys_at_level(const skiplist &sk, int level)
{
  std::vector<vesk_uintnat> keys;
  for (skipcell *c = sk.links[level]; c != nullptr; c = c->next[level]) keys.push_back(c->key);
  return keys;
}

// Level 0 holds every key in increasing order; each higher level is an
// increasing subsequence of the level below; the header's links above
// top_level are null, and top_level is the highest non-empty level.
void check_structure(const skiplist &sk, const std::map<vesk_uintnat, vesk_uintnat> &model)
{
  std::vector<vesk_uintnat> below = keys_at_level(sk, 0);
  std::vector<vesk_uintnat> expected;
  for (auto &[k, d] : model) expected.push_back(k);
  ASSERT_EQ(below, expected);
  for (int level = 1; level <= sk.top_level; level++) {
    std::vector<vesk_uintnat> here = keys_at_level(sk, level);
    ASSERT_TRUE(std::includes(below.begin(), below.end(), here.begin(), here.end())) << "level " << level;
    ASSERT_TRUE(std::is_sorted(here.begin(), here.end()));
    below = here;
  }
  for (int level = sk.top_level + 1; level <= VESK_SKIPLIST_MAX_LEVEL; level++)
    ASSERT_EQ(sk.links[level], nullptr) << "level " << level;
  if (sk.top_level > 0) {
    ASSERT_NE(sk.links[sk.top_level], nullptr);
  }
}

TEST(Skiplist, OperationsOnASmallList)
{
  skiplist sk = {};  // a zero-initialised header is an empty list
  vesk_uintnat data = 0, key = 0;
  EXPECT_EQ(vesk_skiplist_find(&sk, 0, &data), 0);
  EXPECT_EQ(vesk_skiplist_find_below(&sk, 0xFFFFFFFFu, &key, &data), 0);
  EXPECT_EQ(vesk_skiplist_remove(&sk, 7), 0);

  EXPECT_EQ(vesk_skiplist_insert(&sk, 20, 200), 0);
  EXPECT_EQ(vesk_skiplist_insert(&sk, 10, 100), 0);
  EXPECT_EQ(vesk_skiplist_insert(&sk, 0xFFFFFFF0u, 1), 0);  // above every signed-positive key
  EXPECT_EQ(vesk_skiplist_insert(&sk, 20, 222), 1) << "an existing key is replaced";
  check_structure(sk, {{10, 100}, {20, 222}, {0xFFFFFFF0u, 1}});

  struct BelowCase {
    vesk_uintnat probe;
    int found;
    vesk_uintnat key, data;
  } below_cases[] = {{9, 0, 0, 0},   {10, 1, 10, 100}, {19, 1, 10, 100},
                     {20, 1, 20, 222}, {0x7FFFFFFFu, 1, 20, 222}, {0xFFFFFFFFu, 1, 0xFFFFFFF0u, 1}};
  for (const BelowCase &c : below_cases) {
    key = data = 12345;
    EXPECT_EQ(vesk_skiplist_find_below(&sk, c.probe, &key, &data), c.found) << c.probe;
    if (c.found) {
      EXPECT_EQ(key, c.key) << c.probe;
      EXPECT_EQ(data, c.data) << c.probe;
    }
  }
  EXPECT_EQ(vesk_skiplist_find(&sk, 20, &data), 1);
  EXPECT_EQ(data, 222u);
  EXPECT_EQ(vesk_skiplist_find(&sk, 15, &data), 0);

  EXPECT_EQ(vesk_skiplist_remove(&sk, 15), 0);
  EXPECT_EQ(vesk_skiplist_remove(&sk, 10), 1);
  EXPECT_EQ(vesk_skiplist_remove(&sk, 10), 0);
  check_structure(sk, {{20, 222}, {0xFFFFFFF0u, 1}});

  vesk_skiplist_empty(&sk);
  check_structure(sk, {});
  EXPECT_EQ(sk.top_level, 0);
  EXPECT_EQ(vesk_skiplist_insert(&sk, 5, 50), 0) << "an emptied list is usable again";
  vesk_skiplist_empty(&sk);
}

TEST(Skiplist, RandomOperationsAgreeWithAnOrderedMap)
{
  std::mt19937 rng(12345);
  skiplist sk;
  vesk_skiplist_init(&sk);
  std::map<vesk_uintnat, vesk_uintnat> model;
  // Keys from a small range collide often; a few come from the top of the
  // unsigned range, where a signed comparison would misorder them.
  auto random_key = [&]() -> vesk_uintnat {
    vesk_uintnat k = rng() % 300;
    return rng() % 8 == 0 ? 0xFFFFFF00u + k % 256 : k;
  };
  for (int step = 0; step < 6000; step++) {
    vesk_uintnat key = random_key();
    switch (rng() % 4) {
    case 0:
    case 1: {
      vesk_uintnat data = rng();
      int expected = model.count(key) ? 1 : 0;
      ASSERT_EQ(vesk_skiplist_insert(&sk, key, data), expected);
      model[key] = data;
      break;
    }
    case 2: ASSERT_EQ(vesk_skiplist_remove(&sk, key), int(model.erase(key))); break;
    default: {
      vesk_uintnat data = 0, found_key = 0;
      auto it = model.find(key);
      ASSERT_EQ(vesk_skiplist_find(&sk, key, &data), it != model.end() ? 1 : 0);
      if (it != model.end()) {
        ASSERT_EQ(data, it->second);
      }
      auto above = model.upper_bound(key);
      bool has_below = above != model.begin();
      ASSERT_EQ(vesk_skiplist_find_below(&sk, key, &found_key, &data), has_below ? 1 : 0);
      if (has_below) {
        --above;
        ASSERT_EQ(found_key, above->first);
        ASSERT_EQ(data, above->second);
      }
      break;
    }
    }
    if (step % 50 == 0) check_structure(sk, model);
    if (step == 3000) {
      vesk_skiplist_empty(&sk);
      model.clear();
    }
  }
  check_structure(sk, model);
  // Removing everything lowers top_level back to 0.
  while (!model.empty()) {
    ASSERT_EQ(vesk_skiplist_remove(&sk, model.begin()->first), 1);
    model.erase(model.begin());
  }
  check_structure(sk, model);
  EXPECT_EQ(sk.top_level, 0);
}

TEST(Skiplist, EachFurtherLevelIsAQuarterAsLikely)
{
  skiplist sk = {};
  const int n = 8000;
  for (int i = 0; i < n; i++) vesk_skiplist_insert(&sk, vesk_uintnat(i), 0);
  std::vector<size_t> population;
  for (int level = 0; level <= sk.top_level; level++) population.push_back(keys_at_level(sk, level).size());
  ASSERT_GE(population.size(), 4u);
  EXPECT_EQ(population[0], size_t(n));
  // A generator reading the wrong bits or counting pairs wrongly drifts far
  // from 1/4; the bounds leave room for the sequence's own variation.
  for (size_t level = 1; level < 4; level++) {
    double ratio = double(population[level]) / double(population[level - 1]);
    EXPECT_GT(ratio, 0.18) << "level " << level;
    EXPECT_LT(ratio, 0.32) << "level " << level;
  }
  EXPECT_LE(sk.top_level, VESK_SKIPLIST_MAX_LEVEL);
  vesk_skiplist_empty(&sk);
}

}  // namespace
