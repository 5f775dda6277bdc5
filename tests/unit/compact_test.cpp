// Heap compaction: the reachable graph survives the move unchanged, every
// kind of reference follows it, and the heap shrinks afterwards.
//
// Most tests lay out blocks by hand in chunks of their own, with dead
// blocks already BLUE, which is what a finished cycle leaves; the rest of
// the heap is WHITE and counts as live. The end-to-end tests let the major
// collector decide instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gc/compact.h"
#include "gc/finalise.h"
#include "gc/freelist.h"
#include "gc/gc_ctrl.h"
#include "gc/major_gc.h"
#include "gc/major_heap.h"
#include "gc/minor_gc.h"
#include "gc/verify.h"
#include "gc/weak.h"
#include "interp_harness.h"
#include "memory/memory.h"
#include "vesk/address_class.h"
#include "vesk/alloc.h"
#include "vesk/custom.h"
#include "vesk/roots.h"

extern "C" value vesk_final_register(value f, value v);

namespace {

// Code addresses for hand-made closures: outside every heap area.
uint32_t fake_code[8];
value code_at(int i) { return value(&fake_code[i]); }

// Arity in bits 24-31, start of the environment in bits 1-23.
value closure_info(vesk_uintnat arity, mlsize_t env_start)
{
  return value((arity << 24) | (vesk_uintnat(env_start) << 1) | 1);
}

// The address of field i of a block: an infix pointer when i follows an
// infix header.
value field_address(value block, mlsize_t i) { return block + value(i * sizeof(value)); }

custom_operations test_custom_ops = {"_compact_test", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

std::vector<char *> chunk_list()
{
  std::vector<char *> list;
  for (char *c = vesk_heap_start; c != nullptr; c = vesk_chunk_head(c)->next) list.push_back(c);
  return list;
}

// A chunk of the heap laid out block by block; whatever is not laid out yet
// is one BLUE block, held by no free-list structure.
class HandChunk {
 public:
  explicit HandChunk(mlsize_t wsz) : chunk_(vesk_alloc_for_heap(wsz * sizeof(value)))
  {
    next_ = chunk_;
    end_ = chunk_ + vesk_chunk_head(chunk_)->size;
    cover_rest();
    EXPECT_EQ(vesk_add_to_heap(chunk_), 0);
  }
  char *start() const { return chunk_; }
  // A live block; scanned fields start as unit.
  value block(mlsize_t wosize, tag_t tag)
  {
    value v = put(wosize, tag, WHITE);
    for (mlsize_t i = 0; i < wosize; i++) VESK_FIELD(v, i) = tag < TAG_NO_SCAN ? VESK_UNIT : 0;
    return v;
  }
  void dead(mlsize_t wosize) { put(wosize, 0, BLUE); }
  value string(const char *text)
  {
    size_t len = strlen(text);
    mlsize_t wosize = (len + sizeof(value)) / sizeof(value);
    value s = block(wosize, TAG_STRING);
    char *bytes = reinterpret_cast<char *>(s);
    memcpy(bytes, text, len);
    size_t last = wosize * sizeof(value) - 1;
    bytes[last] = char(last - len);
    return s;
  }
  value floats(std::initializer_list<double> numbers, tag_t tag)
  {
    value b = block(mlsize_t(numbers.size()) * 2, tag);
    size_t i = 0;
    for (double d : numbers) memcpy(reinterpret_cast<char *>(b) + 8 * i++, &d, 8);
    return b;
  }
  // Every word of the chunk holds a block: none is left free.
  void fill_with_live()
  {
    while (uintptr_t(next_) + 2 * sizeof(value) <= uintptr_t(end_)) block(1, 0);
    if (next_ != end_) put(0, TAG_ABSTRACT, WHITE);
  }

 private:
  value put(mlsize_t wosize, tag_t tag, header_t colour)
  {
    auto *hp = reinterpret_cast<header_t *>(next_);
    *hp = VESK_MAKE_HEADER(wosize, tag, colour);
    next_ += (wosize + 1) * sizeof(value);
    EXPECT_LE(uintptr_t(next_), uintptr_t(end_));
    cover_rest();
    return value(hp + 1);
  }
  void cover_rest()
  {
    if (next_ != end_)
      *reinterpret_cast<header_t *>(next_) = VESK_MAKE_HEADER((end_ - next_) / sizeof(value) - 1, 0, BLUE);
  }
  char *chunk_;
  char *next_;
  char *end_;
};

// The graph reachable from some roots, written out so that two graphs of
// the same shape and contents give the same text wherever their blocks lie:
// blocks are numbered in the order first met, and a block met again is
// written as its number, so sharing and cycles are part of the text.
class GraphText {
 public:
  std::string of(const value *roots, int count)
  {
    for (int i = 0; i < count; i++) {
      add(roots[i]);
      text_ += ';';
    }
    return text_;
  }

 private:
  void raw(vesk_uintnat w)
  {
    char buf[16];
    snprintf(buf, sizeof buf, "%lx,", (unsigned long)w);
    text_ += buf;
  }
  void add(value v)
  {
    if (VESK_IS_INT(v)) {
      text_ += "i" + std::to_string(VESK_INTVAL(v)) + ",";
      return;
    }
    if (!VESK_IS_IN_HEAP(v)) {
      // Atoms and pointers out of the heap never move: their address is content.
      text_ += "p";
      raw(vesk_uintnat(v));
      return;
    }
    header_t hd = VESK_HD_VAL(v);
    if (VESK_TAG_HD(hd) == TAG_INFIX) {
      text_ += "@" + std::to_string(VESK_WOSIZE_HD(hd));
      add(v - value(VESK_WOSIZE_HD(hd) * sizeof(value)));
      return;
    }
    auto seen = ids_.find(uintptr_t(v));
    if (seen != ids_.end()) {
      text_ += "#" + std::to_string(seen->second) + ",";
      return;
    }
    ids_[uintptr_t(v)] = int(ids_.size());
    mlsize_t wosize = VESK_WOSIZE_HD(hd);
    tag_t tag = VESK_TAG_HD(hd);
    text_ += "{" + std::to_string(tag) + "/" + std::to_string(wosize) + ":";
    mlsize_t scanned_from = tag >= TAG_NO_SCAN ? wosize : 0;
    if (tag == TAG_CLOSURE) scanned_from = (vesk_uintnat(VESK_FIELD(v, 1)) >> 1) & 0x7fffff;
    for (mlsize_t i = 0; i < wosize; i++) {
      if (i < scanned_from) raw(vesk_uintnat(VESK_FIELD(v, i)));
      else add(VESK_FIELD(v, i));
    }
    text_ += "}";
  }
  std::map<uintptr_t, int> ids_;
  std::string text_;
};

// After a compaction every chunk starts with its live blocks, packed, and
// the free-list policy holds exactly the rest of each chunk.
void expect_packed_heap()
{
  vesk_uintnat tail_wsz = 0;
  for (char *c : chunk_list()) {
    heap_chunk_head *head = vesk_chunk_head(c);
    char *packed_end = c + head->compact_alloc;
    char *hp = c;
    while (uintptr_t(hp) < uintptr_t(packed_end)) {
      header_t hd = *reinterpret_cast<header_t *>(hp);
      ASSERT_TRUE(hd != 0 && VESK_COLOR_HD(hd) == WHITE) << "a hole among the packed blocks";
      hp += (VESK_WOSIZE_HD(hd) + 1) * sizeof(value);
    }
    ASSERT_EQ(hp, packed_end);
    vesk_uintnat left_wsz = (head->size - head->compact_alloc) / sizeof(value);
    if (left_wsz >= 2) tail_wsz += left_wsz;  // a one-word tail is a fragment, held nowhere
  }
  EXPECT_EQ(vesk_fl_cur_wsz, tail_wsz);
  EXPECT_EQ(vesk_fl_check(nullptr, nullptr), vesk_fl_cur_wsz);
  const char *fault = vesk_verify_heap_report();
  EXPECT_TRUE(fault == nullptr) << fault;
}

// What a sweep does to a dead block, short of giving it to the policy:
// only a compaction may follow before the heap is used again.
void free_by_hand(value block) { VESK_HD_VAL(block) = VESK_MAKE_HEADER(VESK_WOSIZE_VAL(block), 0, BLUE); }

bool chunks_in_address_order()
{
  std::vector<char *> list = chunk_list();
  for (size_t i = 1; i < list.size(); i++)
    if (uintptr_t(list[i - 1]) >= uintptr_t(list[i])) return false;
  return true;
}

// A finalisation target, kept alive for the rest of the process so that
// its function is never called.
value permanent_target = VESK_UNIT;

class CompactTest : public ::testing::Test {
 protected:
  static constexpr int root_count = 16;

  void SetUp() override
  {
    lorv_test::start_interpreter();
    static bool registered = false;
    if (!registered) {
      vesk_register_global_root(&permanent_target);
      registered = true;
    }
    for (value &r : roots_) {
      r = VESK_UNIT;
      vesk_register_global_root(&r);
    }
    saved_increment_ = vesk_major_heap_increment;
    saved_percent_free_ = vesk_percent_free;
    saved_percent_max_ = vesk_percent_max;
    saved_policy_ = vesk_intnat(vesk_allocation_policy);
    saved_verb_ = vesk_verb_gc;
    // The precondition: minor heap empty, collector idle after a cycle.
    vesk_empty_minor_heap();
    if (vesk_gc_phase != PHASE_IDLE) vesk_finish_major_cycle();
    // No second pass unless a test asks for one.
    vesk_major_heap_increment = 0x7fffffff;
  }
  void TearDown() override
  {
    for (value &r : roots_) vesk_remove_global_root(&r);
    vesk_major_heap_increment = saved_increment_;
    vesk_percent_free = saved_percent_free_;
    vesk_percent_max = saved_percent_max_;
    vesk_verb_gc = saved_verb_;
    if (vesk_intnat(vesk_allocation_policy) != saved_policy_) vesk_compact_heap(saved_policy_);
  }

  std::string graph() { return GraphText().of(roots_, root_count); }

  // One complete cycle; returns how many cycles were counted.
  static vesk_intnat finish_one_cycle()
  {
    vesk_intnat before = Vesk_state->stat_major_collections;
    vesk_empty_minor_heap();
    vesk_finish_major_cycle();
    return Vesk_state->stat_major_collections - before;
  }

  value roots_[root_count];
  vesk_uintnat saved_increment_, saved_percent_free_, saved_percent_max_, saved_verb_;
  vesk_intnat saved_policy_;
};

// A graph of every shape of block, laid out behind dead blocks in a chunk
// of its own, in the roots.
void build_mixed_graph(HandChunk &k, value *roots)
{
  k.dead(100);
  value c1 = k.block(2, 0);
  k.dead(3);
  value c2 = k.block(2, 0);
  value c3 = k.block(2, 0);
  VESK_FIELD(c1, 0) = VESK_INT(1), VESK_FIELD(c1, 1) = c2;
  VESK_FIELD(c2, 0) = VESK_INT(2), VESK_FIELD(c2, 1) = c3;
  VESK_FIELD(c3, 0) = VESK_INT(3), VESK_FIELD(c3, 1) = c1;
  k.dead(1);
  value shared = k.string("shared between two fields");
  value pair = k.block(2, 0);
  VESK_FIELD(pair, 0) = shared, VESK_FIELD(pair, 1) = shared;
  value boxed = k.floats({2.5}, TAG_DOUBLE);
  k.dead(0);
  value array = k.floats({1.0, -0.0, 1e300}, TAG_DOUBLE_ARRAY);
  value custom = k.block(3, TAG_CUSTOM);
  VESK_FIELD(custom, 0) = value(&test_custom_ops);
  VESK_FIELD(custom, 1) = 0x12345678, VESK_FIELD(custom, 2) = value(0x9abcdef0u);
  k.dead(7);
  // Three functions of arity 0 or 1, two words each, behind infix headers,
  // with an environment that holds the cycle and an infix pointer to itself.
  value rec = k.block(10, TAG_CLOSURE);
  VESK_FIELD(rec, 0) = code_at(0), VESK_FIELD(rec, 1) = closure_info(1, 8);
  VESK_FIELD(rec, 2) = value(VESK_MAKE_HEADER(3, TAG_INFIX, WHITE));
  VESK_FIELD(rec, 3) = code_at(1), VESK_FIELD(rec, 4) = closure_info(0, 5);
  VESK_FIELD(rec, 5) = value(VESK_MAKE_HEADER(6, TAG_INFIX, WHITE));
  VESK_FIELD(rec, 6) = code_at(2), VESK_FIELD(rec, 7) = closure_info(1, 2);
  VESK_FIELD(rec, 8) = c1, VESK_FIELD(rec, 9) = field_address(rec, 6);
  k.dead(2);
  // Two functions of arity 2 and 3, three words each.
  value wide = k.block(8, TAG_CLOSURE);
  VESK_FIELD(wide, 0) = code_at(3), VESK_FIELD(wide, 1) = closure_info(2, 7), VESK_FIELD(wide, 2) = code_at(4);
  VESK_FIELD(wide, 3) = value(VESK_MAKE_HEADER(4, TAG_INFIX, WHITE));
  VESK_FIELD(wide, 4) = code_at(5), VESK_FIELD(wide, 5) = closure_info(3, 3), VESK_FIELD(wide, 6) = code_at(6);
  VESK_FIELD(wide, 7) = shared;
  // Infix pointers, an atom, an integer and a pointer out of the heap, held
  // by a block.
  value holder = k.block(6, 0);
  VESK_FIELD(holder, 0) = field_address(rec, 3), VESK_FIELD(holder, 1) = field_address(wide, 4);
  VESK_FIELD(holder, 2) = VESK_ATOM(3), VESK_FIELD(holder, 3) = VESK_INT(-7);
  VESK_FIELD(holder, 4) = code_at(7), VESK_FIELD(holder, 5) = rec;
  value roots_in_order[] = {c1, pair, boxed, array, custom, rec, field_address(rec, 6), field_address(wide, 4),
                            holder, VESK_ATOM(0)};
  for (size_t i = 0; i < std::size(roots_in_order); i++) roots[i] = roots_in_order[i];
}

TEST_F(CompactTest, GraphSurvivesUnderEveryPolicy)
{
  struct Case {
    vesk_intnat requested;
    vesk_intnat policy_after;  // -1: the one in force before
  } cases[] = {{-1, -1}, {0, 0}, {1, 1}, {2, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE("policy " + std::to_string(c.requested));
    vesk_intnat policy_before = vesk_intnat(vesk_allocation_policy);
    HandChunk k(4096);
    build_mixed_graph(k, roots_);
    std::string before = graph();
    value first_before = roots_[0];
    vesk_intnat compactions = Vesk_state->stat_compactions;

    vesk_compact_heap(c.requested);

    EXPECT_EQ(Vesk_state->stat_compactions, compactions + 1);
    EXPECT_NE(roots_[0], first_before) << "nothing moved: the test shows nothing";
    EXPECT_EQ(graph(), before);
    EXPECT_EQ(vesk_intnat(vesk_allocation_policy), c.policy_after == -1 ? policy_before : c.policy_after);
    expect_packed_heap();
    // Dropped, the graph stays WHITE until a cycle frees it; later cases
    // carry it along as live data.
    for (value &r : roots_) r = VESK_UNIT;
  }
}

TEST_F(CompactTest, EveryKindOfReferenceFollowsTheMove)
{
  HandChunk k(4096);
  k.dead(50);
  value target = k.block(2, 0);
  VESK_FIELD(target, 0) = VESK_INT(42), VESK_FIELD(target, 1) = VESK_INT(43);
  value rec = k.block(5, TAG_CLOSURE);
  VESK_FIELD(rec, 0) = code_at(0), VESK_FIELD(rec, 1) = closure_info(1, 5);
  VESK_FIELD(rec, 2) = value(VESK_MAKE_HEADER(3, TAG_INFIX, WHITE));
  VESK_FIELD(rec, 3) = code_at(1), VESK_FIELD(rec, 4) = closure_info(1, 2);
  value infix = field_address(rec, 3);
  value holder = k.block(3, 0);
  VESK_FIELD(holder, 0) = target, VESK_FIELD(holder, 1) = infix;
  // A closure outside the heap, BLACK like the atoms: its infix pointers
  // must be left alone, and so must its infix header.
  alignas(4096) static value static_area[1024];
  value *static_words = static_area;
  static_words[0] = value(VESK_MAKE_HEADER(5, TAG_CLOSURE, BLACK));
  value static_rec = value(&static_words[1]);
  VESK_FIELD(static_rec, 0) = code_at(3), VESK_FIELD(static_rec, 1) = closure_info(1, 5);
  VESK_FIELD(static_rec, 2) = value(VESK_MAKE_HEADER(3, TAG_INFIX, WHITE));
  VESK_FIELD(static_rec, 3) = code_at(4), VESK_FIELD(static_rec, 4) = closure_info(1, 2);
  ASSERT_EQ(vesk_page_table_add(PAGE_IN_STATIC_DATA, static_area, static_area + 1024), 0);
  value static_infix = field_address(static_rec, 3);
  VESK_FIELD(holder, 2) = static_infix;
  roots_[2] = static_infix;
  std::vector<value> static_before(static_words, static_words + 6);

  // Two ephemerons: the older with a key and datum, the newer with an
  // infix key; the rest of their slots empty.
  value older = vesk_ephemeron_create(3);
  roots_[3] = older;
  vesk_ephemeron_set_key(older, 0, target);
  vesk_ephemeron_set_data(older, target);
  value newer = vesk_ephemeron_create(2);
  roots_[4] = newer;
  vesk_ephemeron_set_key(newer, 1, infix);
  // Positions in the list of all ephemerons; 0 gives the length.
  auto list_position = [](value e) {
    int i = 0;
    for (value x = vesk_ephe_list_head; x != 0 && x != e; x = VESK_FIELD(x, 0)) i++;
    return i;
  };
  int older_at = list_position(older), newer_at = list_position(newer);
  int list_length = list_position(0);
  ASSERT_LT(older_at, list_length);
  ASSERT_LT(newer_at, older_at);

  // A finalisation function whose value stays alive. It is a real closure
  // in the real heap: tests that drive finaliser decisions by hand may call
  // it long after this test's chunks are gone.
  static lorv_test::Program noop("MAKE_CLOSURE 0, f\nHALT\nf: LEAVE 1\n");
  value function = noop.run();
  Vesk_state->extern_sp = Vesk_state->stack_high;
  local_root_frame function_root;
  vesk_push_local_roots1(&function_root, &function);
  vesk_empty_minor_heap();
  vesk_pop_local_roots(&function_root);
  permanent_target = target;
  vesk_final_register(function, target);

  roots_[0] = target;
  roots_[1] = holder;
  value local = target;
  local_root_frame frame;
  vesk_push_local_roots1(&frame, &local);
  value *sp = Vesk_state->extern_sp -= 2;
  sp[0] = target, sp[1] = infix;

  vesk_compact_heap(-1);

  value *saved_sp = sp;
  Vesk_state->extern_sp += 2;
  vesk_pop_local_roots(&frame);
  EXPECT_EQ(std::vector<value>(static_words, static_words + 6), static_before);
  EXPECT_EQ(roots_[2], static_infix);
  EXPECT_EQ(VESK_FIELD(roots_[1], 2), static_infix);
  roots_[2] = VESK_UNIT;
  VESK_FIELD(roots_[1], 2) = VESK_UNIT;
  vesk_page_table_remove(PAGE_IN_STATIC_DATA, static_area, static_area + 1024);
  value moved = roots_[0];
  EXPECT_NE(moved, target);
  EXPECT_EQ(VESK_FIELD(moved, 0), VESK_INT(42));
  EXPECT_EQ(VESK_FIELD(moved, 1), VESK_INT(43));
  value new_holder = roots_[1];
  value new_infix = VESK_FIELD(new_holder, 1);
  EXPECT_EQ(VESK_FIELD(new_holder, 0), moved);
  EXPECT_NE(new_infix, infix);
  EXPECT_EQ(VESK_TAG_VAL(new_infix), unsigned(TAG_INFIX));
  value new_rec = new_infix - value(3 * sizeof(value));
  EXPECT_EQ(VESK_TAG_VAL(new_rec), unsigned(TAG_CLOSURE));
  EXPECT_EQ(VESK_FIELD(new_rec, 3), code_at(1));
  EXPECT_EQ(saved_sp[0], moved);
  EXPECT_EQ(saved_sp[1], new_infix);
  EXPECT_EQ(local, moved);
  EXPECT_EQ(permanent_target, moved);
  std::vector<value> final_targets;
  static std::vector<value> *sink;
  sink = &final_targets;
  vesk_final_invert_finalisable_values([](value v, value *) { sink->push_back(v); });
  EXPECT_NE(std::find(final_targets.begin(), final_targets.end(), moved), final_targets.end());
  EXPECT_EQ(std::find(final_targets.begin(), final_targets.end(), target), final_targets.end());

  value new_older = roots_[3], new_newer = roots_[4];
  value key = 0;
  ASSERT_TRUE(vesk_ephemeron_get_key(new_older, 0, &key));
  EXPECT_EQ(key, moved);
  ASSERT_TRUE(vesk_ephemeron_get_data(new_older, &key));
  EXPECT_EQ(key, moved);
  EXPECT_EQ(VESK_FIELD(new_older, 3), vesk_ephe_none);
  EXPECT_EQ(VESK_FIELD(new_older, 4), vesk_ephe_none);
  EXPECT_EQ(VESK_FIELD(new_newer, 1), vesk_ephe_none);
  EXPECT_EQ(VESK_FIELD(new_newer, 2), vesk_ephe_none);
  EXPECT_EQ(VESK_FIELD(new_newer, 3), new_infix);
  EXPECT_EQ(list_position(new_older), older_at);
  EXPECT_EQ(list_position(new_newer), newer_at);
  EXPECT_EQ(list_position(0), list_length);
  expect_packed_heap();
}

TEST_F(CompactTest, HeapWithoutFreeSpaceKeepsEveryAddress)
{
  // Every free block and fragment of the whole heap becomes a live filler.
  vesk_fl_reset_and_switch_policy(-1);
  std::vector<header_t *> fillers;
  std::vector<std::pair<header_t *, header_t>> blocks;
  for (char *c : chunk_list()) {
    char *end = c + vesk_chunk_head(c)->size;
    for (char *hp = c; uintptr_t(hp) < uintptr_t(end);) {
      auto *h = reinterpret_cast<header_t *>(hp);
      if (*h == 0 || VESK_COLOR_HD(*h) == BLUE) {
        *h = VESK_MAKE_HEADER(VESK_WOSIZE_HD(*h), TAG_ABSTRACT, WHITE);
        fillers.push_back(h);
      }
      blocks.emplace_back(h, *h);
      hp += (VESK_WOSIZE_HD(*h) + 1) * sizeof(value);
    }
  }
  size_t chunks = chunk_list().size();

  vesk_compact_heap(-1);

  std::vector<std::pair<header_t *, header_t>> after;
  for (char *c : chunk_list()) {
    char *end = c + vesk_chunk_head(c)->size;
    for (char *hp = c; uintptr_t(hp) < uintptr_t(end);) {
      auto *h = reinterpret_cast<header_t *>(hp);
      after.emplace_back(h, *h);
      hp += (VESK_WOSIZE_HD(*h) + 1) * sizeof(value);
    }
  }
  EXPECT_EQ(after, blocks);
  EXPECT_EQ(chunk_list().size(), chunks);
  EXPECT_EQ(vesk_fl_cur_wsz, 0u);
  expect_packed_heap();

  // Give the space back: the fillers are dead, and a compaction frees them.
  for (header_t *h : fillers) *h = VESK_WOSIZE_HD(*h) == 0 ? 0 : VESK_MAKE_HEADER(VESK_WOSIZE_HD(*h), 0, BLUE);
  vesk_compact_heap(-1);
  EXPECT_GT(vesk_fl_cur_wsz, 0u);
}

TEST_F(CompactTest, MostlyFreeHeapShrinks)
{
  constexpr mlsize_t small_chunk_wsz = 262144, large_chunk_wsz = 1048576, big_wsz = 300000;
  struct Case {
    const char *name;
    vesk_uintnat increment;
    int passes;
  } cases[] = {
      {"one pass", 0x7fffffff, 1},  // the second pass would need a chunk larger than the heap
      {"with a second pass", 15, 2},
  };
  vesk_percent_free = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vesk_major_heap_increment = c.increment;
    // Three chunks with a small live block near their end, and a large one
    // with a block too large for any other chunk: the first pass empties
    // the three and leaves the large chunk mostly free.
    for (int i = 0; i < 4; i++) {
      bool large = i == 3;
      mlsize_t chunk_wsz = large ? large_chunk_wsz : small_chunk_wsz;
      mlsize_t payload_wsz = large ? big_wsz : 2;
      HandChunk k(chunk_wsz);
      k.dead(chunk_wsz - payload_wsz - 100);
      value payload = k.block(payload_wsz, TAG_STRING);
      VESK_FIELD(payload, payload_wsz - 1) = value(3u << 24);
      value cell = k.block(3, 0);
      VESK_FIELD(cell, 0) = VESK_INT(i), VESK_FIELD(cell, 1) = payload, VESK_FIELD(cell, 2) = roots_[0];
      roots_[0] = cell;
    }
    std::string before = graph();
    vesk_intnat heap_before = Vesk_state->stat_heap_wsz;
    vesk_intnat chunks_before = Vesk_state->stat_heap_chunks;
    vesk_intnat compactions = Vesk_state->stat_compactions;

    vesk_compact_heap(-1);

    EXPECT_EQ(graph(), before);
    EXPECT_EQ(Vesk_state->stat_compactions, compactions + c.passes);
    EXPECT_EQ(Vesk_state->stat_heap_chunks, vesk_intnat(chunk_list().size()));
    vesk_intnat listed_wsz = 0;
    for (char *chunk : chunk_list()) listed_wsz += vesk_intnat(vesk_chunk_head(chunk)->size / sizeof(value));
    EXPECT_EQ(Vesk_state->stat_heap_wsz, listed_wsz);
    if (c.passes == 1) {
      EXPECT_LE(Vesk_state->stat_heap_chunks, chunks_before - 3);
      EXPECT_LE(Vesk_state->stat_heap_wsz, heap_before - 3 * vesk_intnat(small_chunk_wsz));
    } else {
      EXPECT_EQ(Vesk_state->stat_heap_chunks, 1);
      EXPECT_LT(Vesk_state->stat_heap_wsz, heap_before / 2);
    }
    EXPECT_TRUE(chunks_in_address_order());
    expect_packed_heap();
    // Unreachable now; the next case needs the space back.
    for (value cell = roots_[0]; cell != VESK_UNIT;) {
      value next = VESK_FIELD(cell, 2);
      free_by_hand(VESK_FIELD(cell, 1));
      free_by_hand(cell);
      cell = next;
    }
    roots_[0] = VESK_UNIT;
    vesk_compact_heap(-1);
  }
}

TEST_F(CompactTest, EmptiedChunksStayWhileFreeSpaceIsShort)
{
  struct Case {
    vesk_uintnat percent_free;
    bool higher_kept;
  } cases[] = {{1, false}, {1000000, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.percent_free);
    vesk_percent_free = c.percent_free;
    // Whichever of the two comes first in the list, the higher one is
    // emptied: its block fits in the lower one, or further in front.
    HandChunk a(65536), b(65536);
    for (HandChunk *k : {&a, &b}) {
      k->dead(60000);
      value cell = k->block(2, 0);
      VESK_FIELD(cell, 1) = roots_[0];
      roots_[0] = cell;
    }
    char *higher = uintptr_t(a.start()) > uintptr_t(b.start()) ? a.start() : b.start();
    std::string before = graph();

    vesk_compact_heap(-1);

    EXPECT_EQ(graph(), before);
    std::vector<char *> list = chunk_list();
    EXPECT_EQ(std::find(list.begin(), list.end(), higher) != list.end(), c.higher_kept);
    expect_packed_heap();
    roots_[0] = VESK_UNIT;
  }
}

TEST_F(CompactTest, ChunkListIsBackInAddressOrder)
{
  // Two full chunks, the higher one moved to the front as a second pass
  // leaves its fresh chunk: both keep live data, so both stay.
  HandChunk a(8192), b(8192);
  a.fill_with_live();
  b.fill_with_live();
  char *low = uintptr_t(a.start()) < uintptr_t(b.start()) ? a.start() : b.start();
  char *high = low == a.start() ? b.start() : a.start();
  char **link = &vesk_heap_start;
  while (*link != high) link = &vesk_chunk_head(*link)->next;
  *link = vesk_chunk_head(high)->next;
  vesk_chunk_head(high)->next = vesk_heap_start;
  vesk_heap_start = high;
  ASSERT_FALSE(chunks_in_address_order());

  vesk_compact_heap(-1);

  EXPECT_TRUE(chunks_in_address_order());
  std::vector<char *> list = chunk_list();
  EXPECT_NE(std::find(list.begin(), list.end(), low), list.end());
  EXPECT_NE(std::find(list.begin(), list.end(), high), list.end());
  expect_packed_heap();
  // The fillers were never reachable: the next cycle frees them.
}

// Automatic compaction: the gates before any work is done.
TEST_F(CompactTest, AutomaticTriggerStaysQuietBelowItsThresholds)
{
  struct Case {
    const char *name;
    vesk_uintnat percent_max;
    vesk_intnat major_collections;
    vesk_intnat heap_wsz;  // 0: as it is
    double previous_overhead;
  } cases[] = {
      {"disabled", 1000000, 10, 0, 1e9},
      {"first cycles", 10, 2, 0, 1e9},
      {"small heap", 10, 10, 100000, 1e9},
      {"small overhead", 500, 10, 0, 499.9},
  };
  vesk_major_heap_increment = 15;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vesk_intnat saved_heap = Vesk_state->stat_heap_wsz, saved_majors = Vesk_state->stat_major_collections;
    vesk_intnat compactions = Vesk_state->stat_compactions;
    vesk_intnat forced = Vesk_state->stat_forced_major_collections;
    vesk_percent_max = c.percent_max;
    Vesk_state->stat_major_collections = c.major_collections;
    if (c.heap_wsz != 0) Vesk_state->stat_heap_wsz = c.heap_wsz;
    else if (Vesk_state->stat_heap_wsz <= 2 * 61440) Vesk_state->stat_heap_wsz = 1000000;
    vesk_compact_heap_maybe(c.previous_overhead);
    Vesk_state->stat_heap_wsz = saved_heap;
    Vesk_state->stat_major_collections = saved_majors;
    EXPECT_EQ(Vesk_state->stat_compactions, compactions);
    EXPECT_EQ(Vesk_state->stat_forced_major_collections, forced);
  }
}

// Past the gates: one more cycle, then the overhead measured now decides.
TEST_F(CompactTest, AutomaticTriggerDecidesOnTheOverheadAfterACycle)
{
  ASSERT_EQ(finish_one_cycle(), 1);
  vesk_major_heap_increment = 15;
  // Room enough that the heap is past twice the increment, nearly all free.
  // Live data enough that the overhead measured stays below 999999%.
  ASSERT_EQ(vesk_expand_heap(400000), 0);
  roots_[0] = vesk_alloc_shr(100000, TAG_STRING);
  if (Vesk_state->stat_major_collections < 3) Vesk_state->stat_major_collections = 3;
  struct Case {
    vesk_uintnat percent_max;
    bool compacts;
    const char *last_message;
  } cases[] = {
      {999999, false, "Automatic compaction aborted.\n"},
      {100, true, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.percent_max);
    vesk_percent_max = c.percent_max;
    vesk_intnat compactions = Vesk_state->stat_compactions;
    vesk_intnat forced = Vesk_state->stat_forced_major_collections;
    vesk_verb_gc = 0x200;
    testing::internal::CaptureStderr();
    vesk_compact_heap_maybe(1e6);
    std::string err = testing::internal::GetCapturedStderr();
    vesk_verb_gc = saved_verb_;
    EXPECT_EQ(Vesk_state->stat_forced_major_collections, forced + 1);
    EXPECT_EQ(Vesk_state->stat_compactions > compactions, c.compacts);
    EXPECT_EQ(err.rfind("Automatic compaction triggered.\nCurrent overhead: ", 0), 0u) << err;
    if (c.last_message != nullptr) {
      EXPECT_GE(err.size(), strlen(c.last_message));
      EXPECT_EQ(err.substr(err.size() - strlen(c.last_message)), c.last_message) << err;
    }
    if (c.compacts) {
      expect_packed_heap();
    } else {
      const char *fault = vesk_verify_heap_report();
      EXPECT_TRUE(fault == nullptr) << fault;
    }
  }
}

// End to end: the collector marks and sweeps, compaction packs what it left.
TEST_F(CompactTest, CompactsWhatAFinishedCycleLeft)
{
  ASSERT_EQ(finish_one_cycle(), 1);
  // A list of strings and float arrays among garbage of the same sizes.
  for (int i = 0; i < 2000; i++) {
    value text = vesk_alloc_shr(3, TAG_STRING);
    snprintf(reinterpret_cast<char *>(text), 12, "item %5d", i);
    reinterpret_cast<char *>(text)[11] = 1;
    value garbage = vesk_alloc_shr(40, 0);
    for (int j = 0; j < 40; j++) vesk_initialize(&VESK_FIELD(garbage, j), VESK_INT(j));
    value cell = vesk_alloc_shr(3, 0);
    vesk_initialize(&VESK_FIELD(cell, 0), text);
    vesk_initialize(&VESK_FIELD(cell, 1), i % 7 == 0 ? roots_[1] : VESK_INT(i));
    vesk_initialize(&VESK_FIELD(cell, 2), roots_[0]);
    roots_[0] = cell;
    if (i % 100 == 0) roots_[1] = cell;  // sharing, deep in the list
  }
  vesk_empty_minor_heap();
  vesk_finish_major_cycle();
  std::string before = graph();
  value head_before = roots_[0];

  vesk_compact_heap(-1);

  EXPECT_EQ(graph(), before);
  EXPECT_NE(roots_[0], head_before);
  expect_packed_heap();
}

}  // namespace
