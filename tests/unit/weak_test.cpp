// Weak arrays and ephemerons: creation, the remembered set of their young
// fields, what minor and major collections erase, the erase-on-access and
// darkening rules of the collector's phases, copies, blits and the options
// the primitives return.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gc/major_gc.h"
#include "gc/minor_gc.h"
#include "gc/verify.h"
#include "gc/weak.h"
#include "interp/signals.h"
#include "interp_harness.h"
#include "memory/alloc.h"
#include "runtime_fixture.h"
#include "vesk/address_class.h"
#include "vesk/custom.h"

extern "C" VESK_API struct custom_operations vesk_int64_ops;

extern "C" {
// These primitives take tagged arguments, so key i is passed as VESK_INT(i). The vesk_ephemeron_
// functions used alongside them take a plain index and answer with a plain int.
value vesk_ephe_create(value n);
value vesk_weak_create(value n);
value vesk_ephe_get_key(value e, value i);
value vesk_weak_get(value e, value i);
value vesk_ephe_get_key_copy(value e, value i);
value vesk_weak_get_copy(value e, value i);
value vesk_ephe_set_key(value e, value i, value v);
value vesk_weak_set(value e, value i, value o);
value vesk_ephe_unset_key(value e, value i);
value vesk_ephe_check_key(value e, value i);
value vesk_weak_check(value e, value i);
value vesk_ephe_blit_key(value e1, value o1, value e2, value o2, value n);
value vesk_weak_blit(value e1, value o1, value e2, value o2, value n);
value vesk_ephe_get_data(value e);
value vesk_ephe_get_data_copy(value e);
value vesk_ephe_set_data(value e, value v);
value vesk_ephe_unset_data(value e);
value vesk_ephe_check_data(value e);
value vesk_ephe_blit_data(value e1, value e2);
}

using lorv_test::GlobalData;
using lorv_test::Program;

namespace {

// The empty option that the getters return. It is not the same as vesk_ephe_none, which marks an
// empty field inside an ephemeron.
const value none = VESK_INT(0);

bool is_young(value v) { return VESK_IS_BLOCK(v) && vesk::is_young(v); }
// Being in the heap is tested as well as not being young, so pointers to static data count as
// neither old nor young.
bool is_old(value v) { return VESK_IS_BLOCK(v) && VESK_IS_IN_HEAP(v) && !vesk::is_young(v); }
header_t colour(value v) { return VESK_COLOR_HD(VESK_HD_VAL(v)); }
// Replaces the two colour bits and leaves the size and tag in the header alone.
void paint(value v, header_t c) { VESK_HD_VAL(v) = (VESK_HD_VAL(v) & ~header_t(0x300)) | c; }

// The result is not rooted. It must be stored in r, or be meant to die, before anything can
// collect.
value young_cell(vesk_intnat n)
{
  value v = vesk_alloc_small(2, 0);
  VESK_FIELD(v, 0) = VESK_INT(n);
  VESK_FIELD(v, 1) = VESK_UNIT;
  return v;
}

// Allocated directly in the major heap, so a minor collection neither moves nor frees it. With the
// collector idle it comes out white, which CleanPhase relies on.
value old_cell(vesk_intnat n)
{
  value v = vesk_alloc_shr(2, 0);
  vesk_initialize(&VESK_FIELD(v, 0), VESK_INT(n));
  vesk_initialize(&VESK_FIELD(v, 1), VESK_UNIT);
  return v;
}

value some_content(value option) { return VESK_FIELD(option, 0); }

// The fields of e recorded in ephe_ref_table, oldest first.
std::vector<mlsize_t> ephe_refs_of(value e)
{
  std::vector<mlsize_t> fields;
  vesk_table *t = Vesk_state->ephe_ref_table;
  // The entries lie between base and ptr, so equal pointers give an empty list. An offset is a
  // field number: 1 is the datum and 2 + i is key i.
  for (auto *elt = reinterpret_cast<vesk_ephe_ref_elt *>(t->base); uintptr_t(elt) < uintptr_t(t->ptr); elt++)
    if (elt->ephe == e) fields.push_back(elt->offset);
  return fields;
}

// Every test holds its values in r, a local root frame, and may steer the
// collector's phase: the fixture first brings the collector to rest (idle,
// nothing requested, so nothing collects unless the test asks) and puts it
// back there afterwards, with every block the test made white again.
class WeakTest : public ::testing::Test {
 protected:
  static constexpr int root_count = 8;
  // Registered as local roots: a collection keeps these values alive and rewrites them when their
  // blocks move.
  value r[root_count];
  local_root_frame frame;
  // The depth of the mark stack at rest. end_forced_phase cuts the stack back to it.
  vesk_uintnat mark_stack_count = 0;
  // Lets TearDown end a forced phase when a failed ASSERT left the test before it could do so
  // itself.
  bool phase_forced = false;

  void SetUp() override
  {
    lorv_test::start_runtime_memory();
    for (value &v : r) v = VESK_UNIT;
    vesk_push_local_roots_n(&frame, r, root_count);
    settle_collector();
    mark_stack_count = Vesk_state->mark_stack->count;
  }
  void TearDown() override
  {
    // The phase must be idle again before anything below verifies or collects, since the collector
    // would otherwise act on a phase it never entered.
    if (phase_forced) end_forced_phase();
    const char *fault = vesk_verify_heap_report();
    EXPECT_EQ(fault, nullptr) << fault;
    // The heap is verified on both sides of this collection: first with the young blocks and
    // remembered sets the test left, then with the survivors promoted.
    vesk_minor_collection();
    fault = vesk_verify_heap_report();
    EXPECT_EQ(fault, nullptr) << fault;
    settle_collector();
    // Popped last, because the collections above still read and update r.
    vesk_pop_local_roots(&frame);
  }

  // The collector is at rest, so nothing of its own is in flight: the test
  // may pretend to be in phase p until end_forced_phase, and must not
  // collect meanwhile.
  void force_phase(vesk_uintnat p)
  {
    // A failed ASSERT returns from this function only, so the phase is then left unchanged and the
    // test goes on.
    ASSERT_EQ(vesk_gc_phase, vesk_uintnat(PHASE_IDLE));
    phase_forced = true;
    vesk_gc_phase = p;
  }
  // Idle again, with what darkening pushed dropped and the test's blocks
  // white, as an idle heap has them.
  void end_forced_phase()
  {
    vesk_gc_phase = PHASE_IDLE;
    phase_forced = false;
    // Darkening during the forced phase may have pushed blocks. Left there, they would be taken
    // for work by the next real cycle.
    Vesk_state->mark_stack->count = mark_stack_count;
    for (value v : r) whiten_two_levels(v);
  }

  static void settle_collector()
  {
    struct Vesk_state *s = Vesk_state;
    // The minor collection comes first so that young survivors are in the major heap when the
    // cycle is finished. The requests are cleared after both, as either may raise one, and the
    // young limit is refreshed last so that it no longer reflects them.
    vesk_minor_collection();
    vesk_finish_major_cycle();
    s->requested_minor_gc = s->requested_major_slice = 0;
    vesk_something_to_do = 0;
    vesk_update_young_limit();
  }

  // Covers a rooted block and the blocks its fields point to directly. Anything darkened deeper
  // than that would stay coloured, so a test must root it in r.
  static void whiten_two_levels(value v)
  {
    if (!is_old(v)) return;
    paint(v, WHITE);
    // The fields of such a block are raw data, not values, and may not be followed.
    if (VESK_TAG_VAL(v) >= TAG_NO_SCAN) return;
    for (mlsize_t i = 0; i < VESK_WOSIZE_VAL(v); i++)
      if (is_old(VESK_FIELD(v, i))) paint(VESK_FIELD(v, i), WHITE);
  }

  // Two complete cycles: blocks allocated during the first one are black in
  // it and only judged by the second. Returns how many cycles were counted.
  static vesk_intnat run_two_major_cycles()
  {
    vesk_intnat before = Vesk_state->stat_major_collections;
    // Promotes young keys and data first, so that the major cycles are what decides about them.
    vesk_minor_collection();
    vesk_finish_major_cycle();
    vesk_finish_major_cycle();
    return Vesk_state->stat_major_collections - before;
  }
};

// Creation, through bytecode so that raises reach the test.
std::string run_create(const char *prim, vesk_intnat n, value *result)
{
  // For vesk_ephe_create and 3 the program is LOAD_INT 3, EXT_CALL1 vesk_ephe_create, HALT. An
  // empty string returned means success with the block in result, otherwise the string describes
  // the exception.
  Program p(".prim " + std::string(prim) + "\nLOAD_INT " + std::to_string(n) + "\nEXT_CALL1 " + prim + "\nHALT\n");
  // The stack pointer is put back after the run, so nothing the program left on the stack builds
  // up over the cases.
  value *sp = Vesk_state->extern_sp;
  value res = p.run();
  Vesk_state->extern_sp = sp;
  if (!VESK_IS_EXCEPTION_RESULT(res)) {
    *result = res;
    return "";
  }
  value exn = VESK_EXTRACT_EXCEPTION(res);
  // A constant exception is its own constructor, an object block. One with an argument is a block
  // with the constructor in field 0 and the argument in field 1, which gives a text such as
  // "Invalid_argument: Weak.create".
  bool constant = VESK_TAG_VAL(exn) == TAG_OBJECT;
  value ctor = constant ? exn : VESK_FIELD(exn, 0);
  std::string s = VESK_STRING_VAL(VESK_FIELD(ctor, 0));
  if (!constant) s += std::string(": ") + VESK_STRING_VAL(VESK_FIELD(exn, 1));
  return s;
}

struct CreateCase {
  const char *prim;
  vesk_intnat n;
  bool raises;
};

// An ephemeron has two words besides its keys. 4194301 keys make 4194303 words, which is 2^22 - 1
// and still accepted, while one key more is refused, as is a negative count.
const CreateCase create_cases[] = {
    {"vesk_weak_create", 0, false},        {"vesk_ephe_create", 3, false},
    {"vesk_weak_create", 4194301, false},  {"vesk_weak_create", 4194302, true},
    {"vesk_ephe_create", 4194302, true},   {"vesk_weak_create", -1, true},
    {"vesk_ephe_create", -1, true},
};

TEST_F(WeakTest, CreationGivesEmptyLinkedBlocksOrRaisesForBadSizes)
{
  GlobalData globals;
  for (const CreateCase &c : create_cases) {
    SCOPED_TRACE(std::string(c.prim) + " " + std::to_string(c.n));
    // A new ephemeron goes to the front of the global list and links to the old head through field
    // 0. A refused creation must leave the head as it was.
    value previous_head = vesk_ephe_list_head;
    value e = VESK_UNIT;
    std::string raised = run_create(c.prim, c.n, &e);
    if (c.raises) {
      EXPECT_EQ(raised, "Invalid_argument: Weak.create");
      EXPECT_EQ(vesk_ephe_list_head, previous_head);
      continue;
    }
    ASSERT_EQ(raised, "");
    ASSERT_TRUE(is_old(e)) << "always in the major heap";
    EXPECT_EQ(VESK_TAG_VAL(e), unsigned(TAG_ABSTRACT));
    EXPECT_EQ(VESK_WOSIZE_VAL(e), mlsize_t(c.n) + 2);
    EXPECT_EQ(vesk_ephemeron_num_keys(e), mlsize_t(c.n));
    EXPECT_EQ(vesk_ephe_list_head, e);
    EXPECT_EQ(VESK_FIELD(e, 0), previous_head);
    EXPECT_EQ(VESK_FIELD(e, 1), vesk_ephe_none);
    for (mlsize_t i = 0; i < mlsize_t(c.n); i++) {
      if (VESK_FIELD(e, i + 2) != vesk_ephe_none) {
        // One message and a break, as the largest case would otherwise print millions of failures.
        ADD_FAILURE() << "key " << i << " is set";
        break;
      }
    }
    // Rooted before the primitives below are called, as those may allocate.
    r[0] = e;
    // At most the first three keys are probed, and none when the array has no keys.
    vesk_intnat probe = c.n < 3 ? c.n : 3;
    for (vesk_intnat i = 0; i < probe; i++) {
      EXPECT_EQ(vesk_weak_get(r[0], VESK_INT(i)), none);
      EXPECT_EQ(vesk_weak_get_copy(r[0], VESK_INT(i)), none);
      EXPECT_EQ(vesk_weak_check(r[0], VESK_INT(i)), VESK_FALSE);
    }
    EXPECT_EQ(vesk_ephe_get_data(r[0]), none);
    EXPECT_EQ(vesk_ephe_check_data(r[0]), VESK_FALSE);
  }
  // Lets go of the ephemeron of over four million words, so the cycles in TearDown can reclaim it.
  r[0] = VESK_UNIT;
}

// The argument is not rooted across the collection, so it has to be an immediate.
value collect_now(value unit)
{
  vesk_minor_collection();
  return unit;
}

// Set only when vesk_weak_create returns normally. An exception raised inside it skips the
// assignment.
bool create_returned = false;
value create_from_native(value)
{
  value e = vesk_weak_create(VESK_INT(2));
  create_returned = true;
  return e;
}

// The program registers the closure fin on a block holding 7 and then drops that block.
// collect_now finds it dead, which makes the finaliser pending, and the next call enters
// vesk_weak_create under a handler. fin throws global 6, so the handler halts with that exception
// as the result, whereas a creation that returned would end with 0.
TEST_F(WeakTest, CreationRunsPendingActionsAndRaisesTheirException)
{
  GlobalData globals;
  // A finaliser that raises Not_found becomes pending in the collection;
  // weak_create itself must run it and raise, before returning to its caller.
  Program p(
      ".prim collect_now\n.prim create_from_native\n"
      "    LOAD_INT 7\n    ALLOC1 0\n    PUSH\n    MAKE_CLOSURE 0, fin\n"
      "    EXT_CALL2 vesk_final_register_called_without_value\n"
      "    EXT_CALL1 collect_now\n"
      "    PUSH_HANDLER caught\n    EXT_CALL1 create_from_native\n    POP_HANDLER\n"
      "    LOAD_INT 0\n    HALT\n"
      "caught: HALT\n"
      "fin: LOAD_GLOBAL 6\n    THROW\n",
      {{"collect_now", reinterpret_cast<void *>(collect_now)},
       {"create_from_native", reinterpret_cast<void *>(create_from_native)}});
  ASSERT_TRUE(p.ok());
  create_returned = false;
  value res = p.run();
  Vesk_state->extern_sp = Vesk_state->stack_high;
  EXPECT_EQ(res, globals.exception(6));
  EXPECT_FALSE(create_returned);
}

TEST_F(WeakTest, KeysAndDataRoundTripThroughEverySetterAndOption)
{
  r[0] = vesk_ephemeron_create(3);
  r[1] = old_cell(1);
  r[2] = vesk_alloc_some(r[1]);

  // vesk_weak_set takes an option, so the block goes in wrapped as r[2], while the ephemeron
  // setters take the bare value. Reading either way gives a fresh option around the same block.
  vesk_weak_set(r[0], VESK_INT(0), r[2]);
  vesk_ephe_set_key(r[0], VESK_INT(1), VESK_INT(42));
  vesk_ephe_set_data(r[0], r[1]);
  value got = vesk_weak_get(r[0], VESK_INT(0));
  ASSERT_NE(got, none);
  EXPECT_TRUE(is_young(got)) << "a fresh option";
  EXPECT_EQ(VESK_WOSIZE_VAL(got), 1u);
  EXPECT_EQ(some_content(got), r[1]);
  EXPECT_EQ(some_content(vesk_ephe_get_key(r[0], VESK_INT(1))), VESK_INT(42));
  EXPECT_EQ(vesk_ephe_get_key(r[0], VESK_INT(2)), none);
  EXPECT_EQ(vesk_ephe_check_key(r[0], VESK_INT(1)), VESK_TRUE);
  EXPECT_EQ(vesk_ephe_check_key(r[0], VESK_INT(2)), VESK_FALSE);
  EXPECT_EQ(some_content(vesk_ephe_get_data(r[0])), r[1]);
  EXPECT_EQ(vesk_ephe_check_data(r[0]), VESK_TRUE);

  // Storing the empty option clears the key just as vesk_ephe_unset_key does.
  vesk_weak_set(r[0], VESK_INT(0), none);
  vesk_ephe_unset_key(r[0], VESK_INT(1));
  vesk_ephe_unset_data(r[0]);
  // The raw fields are read too, which shows that the slots were emptied and not merely reported
  // as empty.
  for (int i = 0; i < 3; i++) EXPECT_EQ(VESK_FIELD(r[0], 2 + i), vesk_ephe_none) << i;
  EXPECT_EQ(VESK_FIELD(r[0], 1), vesk_ephe_none);
  EXPECT_EQ(vesk_weak_check(r[0], VESK_INT(0)), VESK_FALSE);
  EXPECT_EQ(vesk_ephe_get_data(r[0]), none);
}

// Which stores record their field in ephe_ref_table.
struct RecordCase {
  const char *name;
  void (*store)(value e, value other, value v);  // other: a second ephemeron
  // The field of e that the store writes: 1 for the datum, 2 + i for key i. A blit case also
  // records a field of other, which ephe_refs_of(e) filters out.
  mlsize_t field;
};

const RecordCase record_cases[] = {
    {"SetKey", [](value e, value, value v) { vesk_ephe_set_key(e, VESK_INT(1), v); }, 3},
    {"WeakSet", [](value e, value, value v) { vesk_weak_set(e, VESK_INT(0), vesk_alloc_some(v)); }, 2},
    {"SetData", [](value e, value, value v) { vesk_ephe_set_data(e, v); }, 1},
    {"BlitKey",
     [](value e, value other, value v) {
       vesk_ephemeron_set_key(other, 0, v);
       vesk_ephe_blit_key(other, VESK_INT(0), e, VESK_INT(1), VESK_INT(1));
     },
     3},
    {"BlitData",
     [](value e, value other, value v) {
       vesk_ephemeron_set_data(other, v);
       vesk_ephe_blit_data(other, e);
     },
     1},
};

class RecordYoungValues : public WeakTest, public ::testing::WithParamInterface<RecordCase> {};

// Stores an old block, a young one and a second young one into the same field. The table must hold
// no entry for it, then one, then still one: a second would be redundant, since the entry names
// the field and not the value in it.
TEST_P(RecordYoungValues, OnceWhenAFieldFirstHoldsAYoungBlock)
{
  const RecordCase &c = GetParam();
  r[0] = vesk_ephemeron_create(2);
  r[1] = vesk_ephemeron_create(2);
  r[2] = old_cell(0);
  // The table is empty after the collection the fixture ran.
  c.store(r[0], r[1], r[2]);
  EXPECT_TRUE(ephe_refs_of(r[0]).empty()) << "an old block needs no entry";
  r[3] = young_cell(1);
  c.store(r[0], r[1], r[3]);
  EXPECT_EQ(ephe_refs_of(r[0]), std::vector<mlsize_t>{c.field});
  r[4] = young_cell(2);
  c.store(r[0], r[1], r[4]);
  EXPECT_EQ(ephe_refs_of(r[0]), std::vector<mlsize_t>{c.field})
      << "a field already holding a young block is recorded already";
  // The entry is what carries the field across the collection.
  vesk_minor_collection();
  ASSERT_TRUE(is_old(r[4]));
  // The collection moved the block and updated r[4]. The field equals it only if its entry was
  // followed.
  EXPECT_EQ(VESK_FIELD(r[0], c.field), r[4]);
}

INSTANTIATE_TEST_SUITE_P(Stores, RecordYoungValues, ::testing::ValuesIn(record_cases),
                         [](const ::testing::TestParamInfo<RecordCase> &info) { return info.param.name; });

// What a collection leaves in an ephemeron, by how each key is held.
enum class Key { Empty, Int, YoungRooted, YoungDropped, OldRooted, OldDropped, FromData };
// keys says how each of the three keys is held. needs_major selects two major cycles instead of
// one minor collection.
struct SurvivalCase {
  const char *name;
  Key keys[3];
  bool data_survives;
  bool needs_major;
};

// A minor collection does not judge old blocks, so there an unrooted old key counts as live and
// the datum stays. A major cycle does judge it, and one dead key is enough to lose the datum. In
// the last case the datum holds the key, but the datum is itself reachable only through the
// ephemeron, so neither keeps the other alive.
const SurvivalCase survival_cases[] = {
    {"MinorAllKeysLiveKeepData", {Key::YoungRooted, Key::Int, Key::OldDropped}, true, false},
    {"MinorOneYoungKeyDropped", {Key::YoungRooted, Key::YoungDropped, Key::Empty}, false, false},
    {"MinorNoKeysKeepData", {Key::Empty, Key::Empty, Key::Empty}, true, false},
    {"MajorAllKeysLiveKeepData", {Key::OldRooted, Key::YoungRooted, Key::Int}, true, true},
    {"MajorOneOldKeyDropped", {Key::OldRooted, Key::OldDropped, Key::Empty}, false, true},
    {"MajorKeyReachableOnlyFromTheDataDies", {Key::FromData, Key::OldRooted, Key::Empty}, false, true},
};

class Survival : public WeakTest, public ::testing::WithParamInterface<SurvivalCase> {};

TEST_P(Survival, EphemeronLosesExactlyTheUnreachableKeysAndTheDataTheyGuard)
{
  const SurvivalCase &c = GetParam();
  r[0] = vesk_ephemeron_create(3);
  // The datum, reachable only through the ephemeron: it holds the FromData key.
  r[1] = c.needs_major ? old_cell(100) : young_cell(100);
  for (int k = 0; k < 3; k++) {
    value key = vesk_ephe_none;
    switch (c.keys[k]) {
      // Goes on to the next key without a store, so the slot keeps the empty mark it was created
      // with.
      case Key::Empty: continue;
      case Key::Int: key = VESK_INT(k); break;
      case Key::YoungRooted: key = r[2 + k] = young_cell(k); break;
      // Held by nothing but the ephemeron from here on, so it has to be stored before anything can
      // collect.
      case Key::YoungDropped: key = young_cell(k); break;
      case Key::OldRooted: key = r[2 + k] = old_cell(k); break;
      case Key::OldDropped: key = old_cell(k); break;
      case Key::FromData:
        key = old_cell(k);
        // Links the datum to the key through the write barrier, making the key reachable from the
        // datum alone.
        vesk_modify(&VESK_FIELD(r[1], 1), key);
        break;
    }
    vesk_ephemeron_set_key(r[0], mlsize_t(k), key);
  }
  vesk_ephemeron_set_data(r[0], r[1]);
  // From here only the ephemeron leads to the datum.
  r[1] = VESK_UNIT;
  if (c.needs_major) {
    ASSERT_EQ(run_two_major_cycles(), 2);
  } else {
    vesk_minor_collection();
  }
  for (int k = 0; k < 3; k++) {
    value key;
    int set = vesk_ephemeron_get_key(r[0], mlsize_t(k), &key);
    bool rooted = c.keys[k] == Key::YoungRooted || c.keys[k] == Key::OldRooted;
    // Immediates are never dead, and an unrooted old key is kept when only a minor collection ran.
    // An empty slot is expected to read as unset.
    bool kept = rooted || c.keys[k] == Key::Int || (!c.needs_major && c.keys[k] == Key::OldDropped);
    EXPECT_EQ(set, kept ? 1 : 0) << "key " << k;
    if (rooted) {
      // A young key has moved by now, so the slot must hold the new address that the collection
      // also wrote to r.
      EXPECT_EQ(key, r[2 + k]) << "key " << k << " follows its block";
    }
    if (!kept) {
      // Reads the field directly: a getter could answer 0 while the dead pointer was still in the
      // slot.
      EXPECT_EQ(VESK_FIELD(r[0], 2 + k), vesk_ephe_none) << "key " << k << " is erased, not hidden";
    }
  }
  value data;
  if (c.data_survives) {
    ASSERT_EQ(vesk_ephemeron_get_data(r[0], &data), 1);
    ASSERT_TRUE(is_old(data));
    EXPECT_EQ(VESK_FIELD(data, 0), VESK_INT(100));
  } else {
    EXPECT_EQ(vesk_ephemeron_get_data(r[0], &data), 0);
    EXPECT_EQ(VESK_FIELD(r[0], 1), vesk_ephe_none);
  }
}

INSTANTIATE_TEST_SUITE_P(Collections, Survival, ::testing::ValuesIn(survival_cases),
                         [](const ::testing::TestParamInfo<SurvivalCase> &info) { return info.param.name; });

TEST_F(WeakTest, MajorCycleKeepsDataChainedThroughLiveKeys)
{
  // e1: key k (rooted), datum d1; e2: key d1, datum d2. Only e1's live key
  // makes d1 alive, which then makes d2 alive.
  r[0] = vesk_ephemeron_create(1);
  r[1] = vesk_ephemeron_create(1);
  r[2] = old_cell(1);
  // Neither datum is rooted. Both are old and no cycle runs before they are stored, so the plain
  // locals stay valid until then.
  value d1 = old_cell(2), d2 = old_cell(3);
  vesk_ephemeron_set_key(r[1], 0, d1);
  // The ephemeron created later stands nearer the head of the list, so a walk from there meets
  // r[1] while d1 is still unmarked. It has to be looked at again once r[0] has made d1 alive.
  vesk_ephemeron_set_data(r[1], d2);
  vesk_ephemeron_set_key(r[0], 0, r[2]);
  vesk_ephemeron_set_data(r[0], d1);
  ASSERT_EQ(run_two_major_cycles(), 2);
  value got1, got2, key2;
  ASSERT_EQ(vesk_ephemeron_get_data(r[0], &got1), 1);
  ASSERT_EQ(vesk_ephemeron_get_key(r[1], 0, &key2), 1);
  EXPECT_EQ(key2, got1);
  ASSERT_EQ(vesk_ephemeron_get_data(r[1], &got2), 1);
  EXPECT_EQ(VESK_FIELD(got2, 0), VESK_INT(3));
}

// Operations in the clean phase on an ephemeron whose key 0 is dead (white,
// in the major heap), whose key 1 is live (black) and whose datum is set.
struct CleanCase {
  const char *name;
  int (*op)(value *e);  // e[0] the ephemeron, e[1] a second one; returns what the op answered
  int expected;
  bool datum_left;  // and the dead key with it: only an op that cleans nothing leaves either
};

int got(value option) { return option == none ? 0 : 1; }

// Each op runs with key 0 dead. Touching that key or the datum erases both, so a getter or check
// answers 0, while reading the live key 1 leaves the rest untouched.
const CleanCase clean_cases[] = {
    {"GetDeadKey", [](value *e) { return got(vesk_ephe_get_key(e[0], VESK_INT(0))); }, 0, false},
    {"GetDeadKeyCopy", [](value *e) { return got(vesk_ephe_get_key_copy(e[0], VESK_INT(0))); }, 0, false},
    {"CheckDeadKey", [](value *e) { return int(VESK_INTVAL(vesk_ephe_check_key(e[0], VESK_INT(0)))); }, 0, false},
    {"GetLiveKeyDoesNotCleanOthers", [](value *e) { return got(vesk_ephe_get_key(e[0], VESK_INT(1))); }, 1, true},
    {"GetData", [](value *e) { return got(vesk_ephe_get_data(e[0])); }, 0, false},
    {"GetDataCopy", [](value *e) { return got(vesk_ephe_get_data_copy(e[0])); }, 0, false},
    {"CheckData", [](value *e) { return int(VESK_INTVAL(vesk_ephe_check_data(e[0]))); }, 0, false},
    {"UnsetDeadKey", [](value *e) { return int(VESK_INTVAL(vesk_ephe_unset_key(e[0], VESK_INT(0)))); }, 0, false},
    {"SetOverDeadKey",
     [](value *e) { return int(VESK_INTVAL(vesk_ephe_set_key(e[0], VESK_INT(0), VESK_INT(5)))); }, 0, false},
    {"SetDataAfterErasing",
     [](value *e) {
       // The old datum goes with the dead key before the new one is stored. What is left
       // afterwards is the 9, hence datum_left is true although key 0 was erased.
       vesk_ephe_set_data(e[0], VESK_INT(9));
       return VESK_FIELD(e[0], 1) == VESK_INT(9) && VESK_FIELD(e[0], 2) == vesk_ephe_none ? 1 : 0;
     },
     1, true},
    {"BlitDeadKeyOut",
     [](value *e) {
       // Copies both keys in one call. The dead one must arrive as an empty slot and the live one
       // unchanged: fields 2 and 3 are keys 0 and 1.
       vesk_ephe_blit_key(e[0], VESK_INT(0), e[1], VESK_INT(0), VESK_INT(2));
       return VESK_FIELD(e[1], 2) == vesk_ephe_none && VESK_FIELD(e[1], 3) == VESK_FIELD(e[0], 3) ? 1 : 0;
     },
     1, false},
    {"BlitOverDeadKey",
     [](value *e) {
       // Key 0 of the second ephemeron is the immediate 77, which replaces the dead key. The datum
       // the dead key guarded is lost all the same.
       vesk_ephe_blit_key(e[1], VESK_INT(0), e[0], VESK_INT(0), VESK_INT(1));
       return VESK_FIELD(e[0], 2) == VESK_INT(77) ? 1 : 0;
     },
     1, false},
    {"BlitDataOut",
     [](value *e) {
       // The datum is guarded by a dead key, so an empty datum is what gets copied.
       vesk_ephe_blit_data(e[0], e[1]);
       return VESK_FIELD(e[1], 1) == vesk_ephe_none ? 1 : 0;
     },
     1, false},
};

class CleanPhase : public WeakTest, public ::testing::WithParamInterface<CleanCase> {};

TEST_P(CleanPhase, DeadKeysActAsErasedAndTakeTheDatumWithThem)
{
  const CleanCase &c = GetParam();
  r[0] = vesk_ephemeron_create(2);
  r[1] = vesk_ephemeron_create(2);
  // r[2] remains a root, yet that does not matter here: nothing collects while the phase is
  // forced, so the colour alone tells whether the key is dead.
  r[2] = old_cell(0);  // white: dead once marking is over
  r[3] = old_cell(1);
  r[4] = old_cell(2);
  vesk_ephemeron_set_key(r[0], 0, r[2]);
  vesk_ephemeron_set_key(r[0], 1, r[3]);
  vesk_ephemeron_set_data(r[0], r[4]);
  vesk_ephemeron_set_key(r[1], 0, VESK_INT(77));
  ASSERT_EQ(colour(r[2]), WHITE);
  // Imitates the end of marking, when everything reachable is black. Only the key in r[2] is left
  // out.
  for (value v : {r[0], r[1], r[3], r[4]}) paint(v, BLACK);
  force_phase(PHASE_CLEAN);
  EXPECT_EQ(c.op(r), c.expected);
  // Ended before the checks, so that the fields are read with the collector idle and no access can
  // clean them.
  end_forced_phase();
  EXPECT_EQ(VESK_FIELD(r[0], 1) != vesk_ephe_none, c.datum_left);
  EXPECT_EQ(VESK_FIELD(r[0], 3), r[3]) << "the live key stays";
  if (!c.datum_left) {
    // Compared with the old key and not with the empty mark, since an op may have put 5 or 77 in
    // its place.
    EXPECT_NE(VESK_FIELD(r[0], 2), r[2]) << "the dead key is gone from its slot";
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, CleanPhase, ::testing::ValuesIn(clean_cases),
                         [](const ::testing::TestParamInfo<CleanCase> &info) { return info.param.name; });

TEST_F(WeakTest, OutsideTheCleanPhaseWhiteKeysAreOrdinary)
{
  r[0] = vesk_ephemeron_create(1);
  r[1] = old_cell(0);
  vesk_ephemeron_set_key(r[0], 0, r[1]);
  vesk_ephemeron_set_data(r[0], VESK_INT(3));
  r[2] = young_cell(1);
  // The same white key that counts as dead in the clean phase must be reported as set in each of
  // these phases, and the datum with it.
  for (vesk_uintnat phase : {PHASE_MARK, PHASE_SWEEP, PHASE_IDLE}) {
    force_phase(phase);
    EXPECT_EQ(vesk_ephemeron_key_is_set(r[0], 0), 1) << phase;
    EXPECT_EQ(vesk_ephemeron_data_is_set(r[0]), 1) << phase;
    end_forced_phase();
  }
  // In the clean phase a young key is never dead, though young headers are white.
  vesk_ephemeron_set_key(r[0], 0, r[2]);
  force_phase(PHASE_CLEAN);
  EXPECT_EQ(vesk_ephemeron_key_is_set(r[0], 0), 1);
  EXPECT_EQ(vesk_ephemeron_data_is_set(r[0]), 1);
  end_forced_phase();
}

// While marking, what is handed out is darkened; nothing else is.
struct MarkCase {
  const char *name;
  void (*op)(value e);
  bool key_black, field_black, data_black;
};

// A value handed out can be stored where marking has already passed, so it has to be darkened at
// once. A copy is a new block that shares the key's fields, so the fields are darkened and the key
// is not. A check hands out nothing, and overwriting or blitting moves only weak references, so
// these leave all three white.
const MarkCase mark_cases[] = {
    {"GetKey", [](value e) { vesk_ephe_get_key(e, VESK_INT(0)); }, true, false, false},
    {"GetKeyCopyDarkensTheFieldsNotTheKey", [](value e) { vesk_ephe_get_key_copy(e, VESK_INT(0)); }, false, true,
     false},
    {"GetData", [](value e) { vesk_ephe_get_data(e); }, false, false, true},
    {"CheckKey", [](value e) { vesk_ephe_check_key(e, VESK_INT(0)); }, false, false, false},
    {"SetKeyOverIt", [](value e) { vesk_ephe_set_key(e, VESK_INT(0), VESK_INT(1)); }, false, false, false},
    {"BlitKey", [](value e) { vesk_ephe_blit_key(e, VESK_INT(0), e, VESK_INT(1), VESK_INT(1)); }, false, false, false},
};

class MarkPhase : public WeakTest, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(MarkPhase, OnlyWhatIsHandedOutIsDarkened)
{
  const MarkCase &c = GetParam();
  r[0] = vesk_ephemeron_create(2);
  r[1] = old_cell(0);  // the key, whose field 1 is r[2]
  r[2] = old_cell(1);
  r[3] = old_cell(2);  // the datum
  // Gives the key a white block to point to, which tells darkening the key apart from darkening
  // its fields.
  vesk_modify(&VESK_FIELD(r[1], 1), r[2]);
  vesk_ephemeron_set_key(r[0], 0, r[1]);
  vesk_ephemeron_set_data(r[0], r[3]);
  force_phase(PHASE_MARK);
  c.op(r[0]);
  // The colours are taken before the phase ends, because end_forced_phase paints the blocks white
  // again.
  bool key_black = colour(r[1]) == BLACK, field_black = colour(r[2]) == BLACK, data_black = colour(r[3]) == BLACK;
  end_forced_phase();
  EXPECT_EQ(key_black, c.key_black);
  EXPECT_EQ(field_black, c.field_black);
  EXPECT_EQ(data_black, c.data_black);
}

INSTANTIATE_TEST_SUITE_P(Operations, MarkPhase, ::testing::ValuesIn(mark_cases),
                         [](const ::testing::TestParamInfo<MarkCase> &info) { return info.param.name; });

TEST_F(WeakTest, ReadsOutsideMarkingDarkenNothing)
{
  r[0] = vesk_ephemeron_create(1);
  r[1] = old_cell(0);
  vesk_ephemeron_set_key(r[0], 0, r[1]);
  // The same block is key and datum, so a single colour check covers all three reads.
  vesk_ephemeron_set_data(r[0], r[1]);
  for (vesk_uintnat phase : {PHASE_IDLE, PHASE_SWEEP}) {
    force_phase(phase);
    vesk_ephe_get_key(r[0], VESK_INT(0));
    vesk_ephe_get_data(r[0]);
    vesk_ephe_get_key_copy(r[0], VESK_INT(0));
    EXPECT_EQ(colour(r[1]), WHITE) << phase;
    end_forced_phase();
  }
}

// Copies one level deep, of keys and of the datum.
value outside_word[2];

TEST_F(WeakTest, CopiesAreOneLevelDeepExceptForImmediatesAndCustomBlocks)
{
  r[0] = vesk_ephemeron_create(4);
  r[1] = vesk_copy_string("weakly held");
  r[2] = vesk_alloc_custom(&vesk_int64_ops, 8, 0, 1);
  r[3] = vesk_alloc_small(3, 0);
  VESK_FIELD(r[3], 0) = r[1];
  VESK_FIELD(r[3], 1) = VESK_INT(8);
  // Points to static storage outside the heap. No header precedes it, so a copy must pass the
  // pointer on and not treat it as a block to duplicate.
  VESK_FIELD(r[3], 2) = value(&outside_word[0]);
  vesk_ephemeron_set_key(r[0], 0, r[1]);
  vesk_ephemeron_set_key(r[0], 1, r[2]);
  vesk_ephemeron_set_key(r[0], 2, VESK_INT(-4));
  vesk_ephemeron_set_key(r[0], 3, value(&outside_word[0]));
  // The datum is a young block with a heap pointer, an immediate and an outside pointer, so one
  // copy exercises each kind of field.
  vesk_ephemeron_set_data(r[0], r[3]);

  value s = some_content(vesk_ephe_get_key_copy(r[0], VESK_INT(0)));
  EXPECT_NE(s, r[1]);
  EXPECT_EQ(VESK_TAG_VAL(s), unsigned(TAG_STRING));
  EXPECT_EQ(vesk_string_length(s), 11u);
  EXPECT_EQ(memcmp(VESK_STRING_VAL(s), "weakly held", 11), 0);
  // A custom block is handed out itself, not duplicated, so the result must be the very block in
  // r[2].
  EXPECT_EQ(some_content(vesk_weak_get_copy(r[0], VESK_INT(1))), r[2]) << "custom blocks are shared";
  EXPECT_EQ(some_content(vesk_weak_get_copy(r[0], VESK_INT(2))), VESK_INT(-4));
  EXPECT_EQ(some_content(vesk_weak_get_copy(r[0], VESK_INT(3))), value(&outside_word[0]));
  value t = some_content(vesk_ephe_get_data_copy(r[0]));
  ASSERT_NE(t, r[3]);
  ASSERT_EQ(VESK_WOSIZE_VAL(t), 3u);
  EXPECT_EQ(VESK_FIELD(t, 0), r[1]) << "fields are shared, not copied";
  EXPECT_EQ(VESK_FIELD(t, 1), VESK_INT(8));
  EXPECT_EQ(VESK_FIELD(t, 2), value(&outside_word[0]));
  EXPECT_EQ(VESK_FIELD(r[0], 1), r[3]) << "the ephemeron keeps the original";
}

TEST_F(WeakTest, CopyOfAnInfixKeyIsTheSameOffsetIntoACopiedClosure)
{
  r[0] = vesk_ephemeron_create(1);
  // Two functions and one environment variable, as MAKE_REC_CLOSURES lays them out.
  r[1] = vesk_alloc_shr(6, TAG_CLOSURE);
  r[2] = old_cell(5);
  VESK_FIELD(r[1], 0) = value(&outside_word[0]);
  VESK_FIELD(r[1], 1) = VESK_INT(5);
  // The size in an infix header is a distance, not a length: 3 words from the start of the closure
  // to the inner value. That value is at field 3, right after this header in field 2.
  VESK_FIELD(r[1], 2) = value(VESK_MAKE_HEADER(3, TAG_INFIX, WHITE));
  VESK_FIELD(r[1], 3) = value(&outside_word[1]);
  VESK_FIELD(r[1], 4) = VESK_INT(2);
  // The one field here that points into the heap. The others hold immediates, an infix header or
  // outside pointers, and are stored directly.
  vesk_initialize(&VESK_FIELD(r[1], 5), r[2]);
  value infix = r[1] + 3 * value(sizeof(value));
  vesk_ephemeron_set_key(r[0], 0, infix);
  value copy_infix;
  ASSERT_EQ(vesk_ephemeron_get_key_copy(r[0], 0, &copy_infix), 1);
  // Stepping back the same 3 words reaches the start of the copied closure, which shows that the
  // whole block was copied and not just the part from the infix on.
  value copy = copy_infix - 3 * value(sizeof(value));
  ASSERT_NE(copy, r[1]);
  EXPECT_EQ(VESK_TAG_VAL(copy), unsigned(TAG_CLOSURE));
  EXPECT_EQ(VESK_TAG_VAL(copy_infix), unsigned(TAG_INFIX));
  for (int i = 0; i < 6; i++) EXPECT_EQ(VESK_FIELD(copy, i), VESK_FIELD(r[1], i)) << i;
}

// A block above MAX_YOUNG_WOSIZE is too big for the minor heap, so its copy is old from the start.
// Field 7 then is an old field pointing to a young block and needs its own remembered entry, or
// the next minor collection would leave it stale.
TEST_F(WeakTest, LargeCopyInTheMajorHeapRecordsItsYoungFields)
{
  r[0] = vesk_ephemeron_create(1);
  r[1] = vesk_alloc_shr(MAX_YOUNG_WOSIZE + 10, 0);
  r[2] = young_cell(3);
  // All fields get valid values before vesk_modify touches field 7, because the barrier looks at
  // the value being replaced.
  for (mlsize_t i = 0; i < MAX_YOUNG_WOSIZE + 10; i++) vesk_initialize(&VESK_FIELD(r[1], i), VESK_INT(i));
  vesk_modify(&VESK_FIELD(r[1], 7), r[2]);
  vesk_ephemeron_set_key(r[0], 0, r[1]);
  ASSERT_EQ(vesk_ephemeron_get_key_copy(r[0], 0, &r[3]), 1);
  ASSERT_TRUE(is_old(r[3]));
  EXPECT_EQ(VESK_FIELD(r[3], 7), r[2]);
  const char *fault = vesk_verify_heap_report();
  EXPECT_EQ(fault, nullptr) << fault;
  vesk_minor_collection();
  EXPECT_TRUE(is_old(VESK_FIELD(r[3], 7)));
  // Both the original and the copy must end up pointing to the single promoted cell.
  EXPECT_EQ(VESK_FIELD(r[3], 7), VESK_FIELD(r[1], 7));
}

// The copy loop re-reads the slot after every allocation, which may collect.
int reshapes_left = 0;
value *reshaped_roots = nullptr;  // the ephemeron, then where its key is rooted
// Runs as the hook at the end of a minor collection and swaps key 0 for a new block. With 12 left
// the key has 13 words, with 11 it has 12, and so on down to 2, and at 0 the key is left alone.
void reshape_key()
{
  if (reshapes_left == 0) return;
  // A key of a new size each time: no earlier copy fits it.
  mlsize_t size = mlsize_t(reshapes_left) + 1;
  value key = vesk_alloc_shr_no_track_noexc(size, 0);
  for (mlsize_t i = 0; i < size; i++) VESK_FIELD(key, i) = VESK_INT(reshapes_left);
  // The new key is in the major heap, so a plain store is enough and no ephe_ref_table entry is
  // needed.
  VESK_FIELD(reshaped_roots[0], 2) = key;
  reshaped_roots[1] = key;  // kept alive whatever the major collector does meanwhile
  reshapes_left--;
}

TEST_F(WeakTest, CopyLoopFollowsTheSlotThroughCollections)
{
  r[0] = vesk_ephemeron_create(1);
  r[1] = young_cell(1);
  vesk_ephemeron_set_key(r[0], 0, young_cell(2));  // dropped

  vesk_gc_check_level = 2;  // every allocation collects
  vesk_minor_collection();
  value copy = VESK_UNIT;
  EXPECT_EQ(vesk_ephemeron_get_key_copy(r[0], 0, &copy), 0) << "the young key died in the copy's allocation";
  EXPECT_EQ(VESK_FIELD(r[0], 2), vesk_ephe_none);

  vesk_ephemeron_set_key(r[0], 0, r[1]);
  ASSERT_EQ(vesk_ephemeron_get_key_copy(r[0], 0, &copy), 1);
  EXPECT_TRUE(is_old(VESK_FIELD(r[0], 2))) << "promoted while the copy was made";
  EXPECT_NE(copy, VESK_FIELD(r[0], 2));
  EXPECT_EQ(VESK_FIELD(copy, 0), VESK_INT(1));

  // A key that changes shape at each collection, up to 12 times: more than
  // the eight allocations after which the loop collects instead.
  reshapes_left = 12;
  // The hook writes through this pointer to r[0] and r[1], so the replacement key is rooted in
  // r[1] by the time the copy loop looks at the slot again.
  reshaped_roots = &r[0];
  vesk_minor_gc_end_hook = reshape_key;
  int found = vesk_ephemeron_get_key_copy(r[0], 0, &copy);
  // Removed before the collection below, which would otherwise replace the key once more and spoil
  // the comparison.
  vesk_minor_gc_end_hook = nullptr;
  vesk_gc_check_level = 0;
  vesk_minor_collection();
  ASSERT_EQ(found, 1);
  // At most 3 of the 12 may be left, so at least nine collections replaced the key during the one
  // call.
  EXPECT_LE(reshapes_left, 12 - 9) << "the loop went past its ninth pass";
  value key = VESK_FIELD(r[0], 2);
  // The slot must still hold the last key the hook installed, as r[1] was set together with it.
  EXPECT_EQ(key, r[1]);
  EXPECT_NE(copy, key);
  ASSERT_EQ(VESK_WOSIZE_VAL(copy), VESK_WOSIZE_VAL(key)) << "the copy has the shape the key has now";
  for (mlsize_t i = 0; i < VESK_WOSIZE_VAL(key); i++) EXPECT_EQ(VESK_FIELD(copy, i), VESK_FIELD(key, i)) << i;
}

struct BlitCase {
  const char *name;
  int src, dst, n;
  const char *expected;  // keys 0..4 afterwards
};

// In the first case keys 0, 1, 2 go to 2, 3, 4. Copying upwards would overwrite key 2 before it
// was read and give 01010 instead of 01012. In the second case copying downwards would give 43434
// instead of 23434, so the direction has to depend on the indices.
const BlitCase blit_cases[] = {
    {"TowardsHigherIndices", 0, 2, 3, "01012"},
    {"TowardsLowerIndices", 2, 0, 3, "23434"},
    {"OntoItself", 1, 1, 3, "01234"},
    {"NothingForZero", 0, 3, 0, "01234"},
};

// Writes one character for each key: the digit in field 0 of its cell, or a dash for an empty
// slot. It suits cells numbered 0 to 9 only.
std::string keys_of(value e)
{
  std::string s;
  for (mlsize_t k = 2; k < VESK_WOSIZE_VAL(e); k++) {
    value v = VESK_FIELD(e, k);
    s += v == vesk_ephe_none ? '-' : char('0' + VESK_INTVAL(VESK_FIELD(v, 0)));
  }
  return s;
}

class BlitWithinOne : public WeakTest, public ::testing::WithParamInterface<BlitCase> {};

TEST_P(BlitWithinOne, OverlappingRangesCopyAsIfThroughATemporary)
{
  const BlitCase &c = GetParam();
  r[0] = vesk_ephemeron_create(5);
  // The cells are held by nothing but the ephemeron, so the test depends on no collection running
  // before its last check.
  for (int i = 0; i < 5; i++) vesk_ephemeron_set_key(r[0], mlsize_t(i), young_cell(i));
  r[1] = vesk_ephemeron_create(5);
  vesk_weak_blit(r[0], VESK_INT(c.src), r[0], VESK_INT(c.dst), VESK_INT(c.n));
  EXPECT_EQ(keys_of(r[0]), c.expected);
  // The source and target differ here, so the ranges cannot overlap. The target starts empty and
  // each slot receives a young block, which makes five entries, fields 6 to 2 for keys 4 to 0.
  vesk_ephe_blit_key(r[0], VESK_INT(0), r[1], VESK_INT(0), VESK_INT(5));
  EXPECT_EQ(keys_of(r[1]), c.expected);
  EXPECT_EQ(ephe_refs_of(r[1]), (std::vector<mlsize_t>{6, 5, 4, 3, 2})) << "copied from the last key down";
}

INSTANTIATE_TEST_SUITE_P(Ranges, BlitWithinOne, ::testing::ValuesIn(blit_cases),
                         [](const ::testing::TestParamInfo<BlitCase> &info) { return info.param.name; });

}  // namespace
