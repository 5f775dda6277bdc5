// Parsing of the run-time parameters from the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vesk/startup.h"
#include "vesk/state.h"

namespace {

// Ties a parameter letter to the runtime global it sets and to the value that global is reset to.
// Letter b has no entry because its setting lives in Vesk_state, so SetUp, value_of and the table
// test each treat it apart.
struct Param {
  char letter;
  vesk_uintnat *global;
  vesk_uintnat initial;
};

// Every parameter global with its default, restored before each case.
std::vector<Param> parameters()
{
  return {{'a', &vesk_init_policy, 2},
          {'c', &vesk_cleanup_on_exit, 0},
          {'h', &vesk_init_heap_wsz, 126976},
          {'H', &vesk_use_huge_pages, 0},
          {'i', &vesk_init_heap_chunk_sz, 15},
          {'l', &vesk_init_max_stack_wsz, 1048576},
          {'M', &vesk_init_custom_major_ratio, 44},
          {'m', &vesk_init_custom_minor_ratio, 100},
          {'n', &vesk_init_custom_minor_max_bsz, 8192},
          {'o', &vesk_init_percent_free, 120},
          {'O', &vesk_init_max_percent_free, 500},
          {'p', &vesk_parser_trace, 0},
          {'s', &vesk_init_minor_heap_wsz, 262144},
          {'t', &vesk_trace_level, 0},
          {'v', &vesk_verb_gc, 0},
          {'w', &vesk_init_major_window, 1},
          {'W', &vesk_runtime_warnings, 0}};
}

class ParamsTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // Runs ahead of the write through Vesk_state below. Both variables are then unset, so a
    // setting inherited from the caller's environment cannot reach a case.
    vesk_init_domain();
    for (const Param &p : parameters()) *p.global = p.initial;
    Vesk_state->backtrace_active = 0;
    unsetenv("LORVRUNPARAM");
    unsetenv("VESKRUNPARAM");
  }
  // The same reset afterwards keeps a test's globals and variables from leaking into later tests
  // of the process.
  void TearDown() override { SetUp(); }

  vesk_uintnat value_of(char letter)
  {
    if (letter == 'b') return vesk_uintnat(Vesk_state->backtrace_active);
    for (const Param &p : parameters())
      if (p.letter == letter) return *p.global;
    // A letter missing from the table is recorded as a non-fatal failure, and the 0 only completes
    // the return.
    ADD_FAILURE() << "no parameter " << letter;
    return 0;
  }
};

struct ParseCase {
  const char *text;
  std::vector<std::pair<char, vesk_uintnat>> expected;  // every other parameter keeps its default
};

// Suffixes scale by powers of 1024: 256k is 256 * 1024 = 262144, and 3G is 3 * 2^30 = 0xC0000000.
// Decimal input wraps modulo 2^32, so 99999999999 - 23 * 4294967296 leaves 1215752191.
const ParseCase parse_cases[] = {
    {"s=256k,v=0x400", {{'s', 262144}, {'v', 0x400}}},
    {"b", {{'b', 1}}},
    {"b=2", {{'b', 2}}},
    {",,x=3,o=80", {{'o', 80}}},
    {"s=4M", {{'s', 4194304}}},
    {"h=3G", {{'h', 0xC0000000u}}},
    {"h=4G", {{'h', 0}}},                                // the shift wraps on 32 bits
    {"h=99999999999", {{'h', 1215752191}}},              // so does a long number
    {"v=0xFFFFFFFFF", {{'v', 0xFFFFFFFFu}}},
    {"a=1x", {{'a', 1}}},                                // trailing junk is ignored
    {"a=1xyz,o=7", {{'a', 1}, {'o', 7}}},
    {"c=5,p=9", {{'c', 1}, {'p', 1}}},                   // flags are stored as 1
    {"c=0", {{'c', 0}}},
    {"l", {{'l', 1}}},                                   // a letter alone means 1
    {"o=", {{'o', 1}}},
    {"v=0x10k", {{'v', 0x4000}}},
    {"M=3,m=4,n=5,O=6,H=1,i=2000,t=3,w=9,W=1",
     {{'M', 3}, {'m', 4}, {'n', 5}, {'O', 6}, {'H', 1}, {'i', 2000}, {'t', 3}, {'w', 9}, {'W', 1}}},
    {"s=1,s=2", {{'s', 2}}},
    {"zs=5", {}},                                        // the rest of an unknown item is skipped
    {"o=0x", {{'o', 0}}},
};

TEST_F(ParamsTest, ParsesEachItemIntoItsGlobal)
{
  for (const ParseCase &c : parse_cases) {
    // All cases share one test body, so the fixture's own reset happens just once; without this
    // call a case would see its predecessor's values.
    SetUp();
    setenv("LORVRUNPARAM", c.text, 1);
    vesk_parse_lorvrunparam();
    std::vector<std::pair<char, vesk_uintnat>> want;
    // Starts from every default and then overrides the listed letters, so an item that also
    // disturbs an unrelated parameter fails. For "zs=5" nothing is overridden and all defaults
    // must survive.
    for (const Param &p : parameters()) want.push_back({p.letter, p.initial});
    want.push_back({'b', 0});
    for (auto &w : want)
      for (const auto &e : c.expected)
        if (e.first == w.first) w.second = e.second;
    for (const auto &w : want) EXPECT_EQ(value_of(w.first), w.second) << "\"" << c.text << "\", parameter " << w.first;
  }
}

TEST_F(ParamsTest, FallsBackToVeskrunparamOnlyWhenLorvrunparamIsUnset)
{
  setenv("VESKRUNPARAM", "o=55", 1);
  vesk_parse_lorvrunparam();
  EXPECT_EQ(vesk_init_percent_free, 55u);

  // Clears the 55 stored above. An empty LORVRUNPARAM still counts as set, so VESKRUNPARAM is
  // ignored and 120 stays.
  SetUp();
  setenv("VESKRUNPARAM", "o=55", 1);
  setenv("LORVRUNPARAM", "", 1);
  vesk_parse_lorvrunparam();
  EXPECT_EQ(vesk_init_percent_free, 120u);
}

TEST_F(ParamsTest, BacktraceSettingResetsTheBufferOnlyWhenItChanges)
{
  Vesk_state->backtrace_active = 1;
  // Arbitrary marks: 7 must survive b=1, which changes nothing, and be cleared by b=0.
  Vesk_state->backtrace_pos = 7;
  Vesk_state->backtrace_last_exn = 42;
  setenv("LORVRUNPARAM", "b=1", 1);
  vesk_parse_lorvrunparam();
  EXPECT_EQ(Vesk_state->backtrace_pos, 7);
  setenv("LORVRUNPARAM", "b=0", 1);
  vesk_parse_lorvrunparam();
  EXPECT_EQ(Vesk_state->backtrace_active, 0);
  EXPECT_EQ(Vesk_state->backtrace_pos, 0);
  EXPECT_EQ(Vesk_state->backtrace_last_exn, VESK_UNIT);
}

}  // namespace
