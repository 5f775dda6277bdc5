// Global roots: which list a root is in as its value changes, and what the
// minor and major walks visit.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "gc/globroots.h"
#include "runtime_fixture.h"
#include "vesk/alloc.h"

namespace {

// Root variables live for the whole process, so that a failed test cannot
// leave a dangling address in a list.
value roots[8];

bool in_list(skiplist *list, value *r)
{
  vesk_uintnat data;
  return vesk_skiplist_find(list, vesk_uintnat(uintptr_t(r)), &data) != 0;
}

std::pair<bool, bool> membership(value *r)
{
  return {in_list(&vesk_global_roots_young, r), in_list(&vesk_global_roots_old, r)};
}

std::vector<std::pair<value, value *>> visits;
void record_visit(value v, value *p) { visits.emplace_back(v, p); }

class GlobalRootsTest : public ::testing::Test {
 public:
  static value young();
  static value old();

 protected:
  void SetUp() override
  {
    lorv_test::start_runtime_memory();
    visits.clear();
  }
  void TearDown() override
  {
    for (value &r : roots) {
      for (skiplist *list : {&vesk_global_roots, &vesk_global_roots_young, &vesk_global_roots_old})
        vesk_skiplist_remove(list, vesk_uintnat(uintptr_t(&r)));
      r = VESK_UNIT;
    }
  }
  // Visits of the given walk that concern the test's own roots.
  static std::vector<value *> visited_roots(void (*walk)(scanning_action))
  {
    visits.clear();
    walk(record_visit);
    std::vector<value *> mine;
    for (auto &[v, p] : visits) {
      if (uintptr_t(p) < uintptr_t(&roots[0]) || uintptr_t(p) >= uintptr_t(&roots[8])) continue;
      EXPECT_EQ(v, *p) << "the action receives the root's current value";
      mine.push_back(p);
    }
    return mine;
  }
};

// Fields are initialised: a collector walking these roots may scan them.
value GlobalRootsTest::young()
{
  value v = vesk_alloc_small(1, 0);
  VESK_FIELD(v, 0) = VESK_UNIT;
  return v;
}

value GlobalRootsTest::old()
{
  value v = vesk_alloc_shr(1, 0);
  VESK_FIELD(v, 0) = VESK_UNIT;
  return v;
}

enum class Kind { Int, Atom, Young, Old };

value make(Kind k)
{
  switch (k) {
  case Kind::Int: return VESK_INT(42);
  case Kind::Atom: return VESK_ATOM(0);
  case Kind::Young: return GlobalRootsTest::young();
  case Kind::Old: return GlobalRootsTest::old();
  }
  return VESK_UNIT;
}

TEST_F(GlobalRootsTest, RegistrationFollowsTheValue)
{
  struct Case {
    Kind kind;
    bool young, old;
  } cases[] = {{Kind::Int, false, false}, {Kind::Atom, false, false}, {Kind::Young, true, false}, {Kind::Old, false, true}};
  for (const Case &c : cases) {
    roots[0] = make(c.kind);
    vesk_register_generational_global_root(&roots[0]);
    EXPECT_EQ(membership(&roots[0]), std::make_pair(c.young, c.old)) << int(c.kind);
    vesk_register_generational_global_root(&roots[0]);
    vesk_remove_generational_global_root(&roots[0]);
    EXPECT_EQ(membership(&roots[0]), std::make_pair(false, false)) << "registering twice leaves one entry";
    vesk_remove_generational_global_root(&roots[0]);  // not registered: nothing happens
  }
}

TEST_F(GlobalRootsTest, ModifyMovesTheRootBetweenLists)
{
  struct Case {
    Kind from, to;
    bool young, old;
  } cases[] = {
      {Kind::Int, Kind::Young, true, false}, {Kind::Int, Kind::Old, false, true},
      {Kind::Old, Kind::Young, true, false}, {Kind::Young, Kind::Int, false, false},
      {Kind::Old, Kind::Atom, false, false}, {Kind::Young, Kind::Young, true, false},
      {Kind::Old, Kind::Old, false, true},   {Kind::Young, Kind::Old, true, false},  // waits for the minor walk
  };
  for (const Case &c : cases) {
    roots[0] = make(c.from);
    vesk_register_generational_global_root(&roots[0]);
    value newval = make(c.to);
    vesk_modify_generational_global_root(&roots[0], newval);
    EXPECT_EQ(roots[0], newval);
    EXPECT_EQ(membership(&roots[0]), std::make_pair(c.young, c.old)) << int(c.from) << " -> " << int(c.to);
    vesk_remove_generational_global_root(&roots[0]);
    EXPECT_EQ(membership(&roots[0]), std::make_pair(false, false)) << int(c.from) << " -> " << int(c.to);
  }
}

TEST_F(GlobalRootsTest, MinorWalkVisitsPlainAndYoungThenMovesYoungToOld)
{
  roots[0] = young();
  vesk_register_global_root(&roots[0]);
  roots[1] = young();
  vesk_register_generational_global_root(&roots[1]);
  roots[2] = old();
  vesk_register_generational_global_root(&roots[2]);
  // Young then old: still in the young list only, and visited.
  roots[3] = young();
  vesk_register_generational_global_root(&roots[3]);
  vesk_modify_generational_global_root(&roots[3], old());

  EXPECT_EQ(visited_roots(vesk_scan_global_young_roots), (std::vector<value *>{&roots[0], &roots[1], &roots[3]}));
  EXPECT_EQ(vesk_global_roots_young.links[0], nullptr) << "the young list is empty after the walk";
  for (int i : {1, 2, 3}) EXPECT_EQ(membership(&roots[i]), std::make_pair(false, true)) << i;
  EXPECT_TRUE(in_list(&vesk_global_roots, &roots[0]));

  // The next minor walk visits only the plain root.
  EXPECT_EQ(visited_roots(vesk_scan_global_young_roots), (std::vector<value *>{&roots[0]}));

  // A minor collection would have promoted the value; removal then looks in
  // the old list.
  roots[1] = old();
  vesk_remove_generational_global_root(&roots[1]);
  EXPECT_EQ(membership(&roots[1]), std::make_pair(false, false));
  vesk_remove_global_root(&roots[0]);
  EXPECT_FALSE(in_list(&vesk_global_roots, &roots[0]));
}

TEST_F(GlobalRootsTest, MajorWalkVisitsPlainYoungOldInAddressOrder)
{
  // Registered out of address order; each list is visited in key order.
  for (int i : {5, 1, 3}) {
    roots[i] = old();
    vesk_register_generational_global_root(&roots[i]);
  }
  for (int i : {4, 0}) {
    roots[i] = young();
    vesk_register_generational_global_root(&roots[i]);
  }
  for (int i : {7, 2, 6, 2}) vesk_register_global_root(&roots[i]);
  EXPECT_EQ(visited_roots(vesk_scan_global_roots),
            (std::vector<value *>{&roots[2], &roots[6], &roots[7], &roots[0], &roots[4], &roots[1], &roots[3], &roots[5]}));
  // A major walk moves nothing.
  EXPECT_EQ(membership(&roots[0]), std::make_pair(true, false));
}

TEST_F(GlobalRootsTest, TheActionMayRewriteTheRoot)
{
  roots[0] = young();
  vesk_register_generational_global_root(&roots[0]);
  value replacement = old();
  static value stored;
  stored = replacement;
  vesk_scan_global_young_roots([](value, value *p) { *p = stored; });
  EXPECT_EQ(roots[0], replacement);
}

}  // namespace
