// The lexer and parser engines on small tables written here: the automata's
// edge cases, and tables, records and commands they cannot use, which must
// end in the engines' own errors (Failure "lexing: ..." from the lexers,
// OUT_PARSE_ERROR from the parser) without a read or write outside them.
// The program tests under tests/lexparse/ run the engines on tables made by
// generators.
//
// Values are built in the minor heap after a minor collection at the start
// of each test, and each test allocates far less than the minor heap holds,
// so nothing moves while a test keeps values in locals.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gc/minor_gc.h"
#include "interp_harness.h"
#include "vesk/alloc.h"
#include "vesk/startup.h"

extern "C" {
// A start state of 0 or more begins a token at the buffer's read position. A negative one resumes
// the state that ran out of input: n stands for state -n - 1, so -2 continues in state 1.
value vesk_lex_engine(value tables, value start_state, value lexbuf);
value vesk_new_lex_engine(value tables, value start_state, value lexbuf);
// The engine runs no semantic action itself. It returns a parse_request as a tagged integer and
// keeps its whole progress in env, so the caller does what was asked and calls again with the
// matching command.
value vesk_parse_engine(value tables, value env, value command, value argument);
value vesk_set_parser_trace(value flag);
}

namespace {

using lorv_test::GlobalData;
using lorv_test::Program;

constexpr int FAILURE = 2;  // position of Failure among the builtin exceptions

// The length is passed explicitly, so the bytes may contain NULs, which the packed tables, memory
// programs and name lists below all do.
value string_value(const std::string &s) { return vesk_alloc_initialized_string(mlsize_t(s.size()), s.data()); }
std::string string_of(value s) { return std::string(VESK_STRING_VAL(s), vesk_string_length(s)); }

// Packs the entries as consecutive 16-bit integers in the machine's own byte order, so {0, 257}
// becomes a 4-byte string. The engines find the number of entries from the string's length, which
// is why shortening a vector is enough to make a table too short.
value shorts(const std::vector<int> &entries)
{
  std::string bytes;
  for (int e : entries) {
    int16_t s = int16_t(e);
    bytes.append(reinterpret_cast<const char *>(&s), 2);
  }
  return string_value(bytes);
}

// The values in the vector are not roots, so this works only while vesk_alloc triggers no
// collection. The plain stores rely on the same condition: the block is new and still young.
value block(std::vector<value> fields, tag_t tag = 0)
{
  value b = vesk_alloc(mlsize_t(fields.size()), tag);
  for (size_t i = 0; i < fields.size(); i++) VESK_FIELD(b, i) = fields[i];
  return b;
}

value int_array(const std::vector<int> &entries)
{
  std::vector<value> fields;
  for (int e : entries) fields.push_back(VESK_INT(e));
  return block(fields);
}

// A raise inside the engine jumps to a bytecode handler; the frames it
// crosses hold nothing to destroy.
value (*guarded_engine)(value, value, value);
// The bytecode below passes a primitive a single argument, so the engine and its three real
// arguments travel through globals. They are not roots either and hold for one run.
value guarded_args[3];
bool guarded_raised;
// Ignores its argument, the 0 that the bytecode loads only because EXT_CALL1 needs one.
value prim_run(value) { return guarded_engine(guarded_args[0], guarded_args[1], guarded_args[2]); }
// Runs only at label h, where control arrives after a raise. It returns the exception unchanged so
// that the program halts with it as its result, and the flag is what tells it from an ordinary
// result.
value prim_caught(value exn)
{
  guarded_raised = true;
  return exn;
}

struct Outcome {
  bool raised;
  value v;  // the result, or the exception
};

// Calls a lexer engine under a bytecode exception handler and reports whether it returned or
// raised. The lexbuf is changed in place, so the caller can inspect it afterwards in both cases.
Outcome run_lexer(value (*engine)(value, value, value), value tables, value state, value lexbuf)
{
  static const lorv_test::primitive_map prims = {{"test_run", reinterpret_cast<void *>(prim_run)},
                                                 {"test_caught", reinterpret_cast<void *>(prim_caught)}};
  // The handler must be installed before test_run is called. A normal return pops it and halts
  // with the engine's result; a raise lands at h with the exception as the current value, and
  // test_caught hands it on.
  Program p("PUSH_HANDLER h\nLOAD_INT 0\nEXT_CALL1 test_run\nPOP_HANDLER\nHALT\nh: EXT_CALL1 test_caught\nHALT", prims);
  guarded_engine = engine;
  guarded_args[0] = tables, guarded_args[1] = state, guarded_args[2] = lexbuf;
  // Cleared before every run, because a raise in an earlier case of the same test would otherwise
  // still be recorded.
  guarded_raised = false;
  value r = p.run();
  return {guarded_raised, r};
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    lorv_test::start_interpreter();
    vesk_minor_collection();
    // The trace flag is global to the process. It is saved here and put back in TearDown, which
    // runs even when an assertion ends a test while tracing is on.
    saved_trace = vesk_parser_trace;
    vesk_parser_trace = 0;
  }
  void TearDown() override { vesk_parser_trace = saved_trace; }

  // Each check makes the next one possible: only a raised value is an exception, only a block has
  // fields, and field 1 is the message only when field 0 is Failure itself, compared by identity.
  // A failed ASSERT here leaves this helper, not the calling test.
  void expect_failure(const Outcome &o, const std::string &message)
  {
    ASSERT_TRUE(o.raised) << "no exception";
    ASSERT_TRUE(VESK_IS_BLOCK(o.v));
    ASSERT_EQ(VESK_FIELD(o.v, 0), globals.exception(FAILURE)) << "not Failure";
    EXPECT_EQ(string_of(VESK_FIELD(o.v, 1)), message);
  }

  GlobalData globals;
  vesk_uintnat saved_trace = 0;
};

// ---------------------------------------------------------------------------
// Lexer. The automaton: state 0 --a--> 1 (may end: action 1) --b--> 2 (ends:
// action 0); state 0 --end of input--> 3 (ends: action 2). Memory actions:
// 0 --a--> 1 sets cell 0 to the position; remembering in state 1 copies cell
// 0 to cell 1 and clears cell 2; 1 --b--> 2 sets cell 3; the final state 2
// copies cell 3 to cell 1.

enum lexbuf_field { LB_BYTES = 1, LB_LEN, LB_ABS, LB_START, LB_POS, LB_ACCEPT_POS, LB_ACCEPT_ACTION, LB_EOF, LB_CELLS };

// A base of 0 or more is where a state's row starts in trans and check; the entry counts only if
// check holds the state's own number. A negative base ends the token with action -base - 1, so -1
// gives action 0 and -3 gives action 2. A default of -1 means no way on: the lexer falls back to
// the remembered action, or fails if there is none.
struct LexTables {
  std::vector<int> base{0, 1, -1, -3}, backtrack{-1, 1, -1, -1}, defaults{-1, -1, -1, -1};
  std::vector<int> trans, check;
  std::vector<int> mem_base{0, 1, 1, 0}, mem_backtrack{0, 4, 0, 0}, mem_default{0, 0, 0, 0};
  std::vector<int> mem_trans, mem_check;
  // A memory program is a list of pairs, destination cell then source cell, ended by \xff in the
  // destination's place; the lone \xff at offset 0 is the empty program. A source of \xff means
  // the current position in a transition's program, but -1 in the one run when an action is
  // remembered. The lengths are explicit because the programs contain NUL bytes.
  std::string code = std::string("\xff", 1) + std::string("\x00\xff\xff", 3) + std::string("\x01\x00\x02\xff\xff", 5) +
                     std::string("\x03\xff\xff", 3) + std::string("\x01\x03\xff", 3);
  // Offsets in code: 1 sets cell 0; 4 copies 0 to 1 and clears 2; 9 sets
  // cell 3; 12 copies 3 to 1.
  LexTables()
  {
    // With 257 entries, state 0 (base 0) has a slot for each byte and for the end of input at 256.
    // State 1 (base 1) would need 1 + 256 = 257 for the end of input, one past the tables, and the
    // engines must then take the default transition.
    trans.assign(257, -1);
    // No state is numbered -1, so each slot not set below belongs to nobody and leads to the
    // default.
    check.assign(257, -1);
    trans['a'] = 1, check['a'] = 0;
    // The rows overlap: state 1 starts at 1, so its 'b' (98) sits at 99, while state 0's 'a' sits
    // at 97. The check entry keeps state 0 from taking this slot when it reads a 'c' (99).
    trans[1 + 'b'] = 2, check[1 + 'b'] = 1;
    trans[256] = 3, check[256] = 0;
    mem_trans.assign(257, 0);
    mem_check.assign(257, -1);
    mem_trans['a'] = 1, mem_check['a'] = 0;
    mem_trans[1 + 'b'] = 9, mem_check[1 + 'b'] = 1;
    mem_base[2] = 12;  // a final state's entry is its tag program
  }
  // The field order is the engines' own. The first five tables describe the automaton, and the
  // other six serve the memory cells.
  value make() const
  {
    return block({shorts(base), shorts(backtrack), shorts(defaults), shorts(trans), shorts(check), shorts(mem_base),
                  shorts(mem_backtrack), shorts(mem_default), shorts(mem_trans), shorts(mem_check),
                  string_value(code)});
  }
};

// Cells start at -7, which is neither a position nor the -1 written by a clear, so a cell still
// holding -7 was not touched.
value make_lexbuf(const std::string &input, bool at_eof, int cells = 4)
{
  std::vector<int> cell_values(size_t(cells), -7);
  return block({VESK_UNIT, string_value(input), VESK_INT(input.size()), VESK_INT(0), VESK_INT(0), VESK_INT(0),
                VESK_INT(0), VESK_INT(0), VESK_BOOL(at_eof), int_array(cell_values)});
}

vesk_intnat lb(value lexbuf, int field) { return VESK_INTVAL(VESK_FIELD(lexbuf, field)); }

// Both engines must agree on the action, the read position and the end-of-input flag; the memory
// cells have a test of their own below.
TEST_F(EngineTest, LexerTokensBacktrackingAndTheEndOfInput)
{
  struct Case {
    const char *name;
    std::string input;
    bool at_eof;
    int result;  // the action, or -(state + 1) for a refill
    int read_pos;
    bool at_eof_after;
  };
  // For "ax", 'a' leads to state 1, which remembers action 1 at position 1; 'x' has no transition,
  // so the position goes back from 2 to 1. With "a" and no end of input yet, state 1 wants another
  // byte and the result is -(1 + 1) = -2.
  const Case cases[] = {
      {"longest token", "abx", true, 0, 2, true},
      {"back to the remembered action", "ax", true, 1, 1, true},
      {"blocked on the end of input: at_eof stays", "a", true, 1, 1, true},
      {"the end of input consumed: at_eof reset", "", true, 2, 0, false},
      {"out of input in state 1", "a", false, -2, 1, false},
      {"out of input in state 0", "", false, -1, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (auto engine : {vesk_lex_engine, vesk_new_lex_engine}) {
      value tables = LexTables().make();
      // A fresh buffer for each engine, since a run moves the positions and may reset the
      // end-of-input flag.
      value lexbuf = make_lexbuf(c.input, c.at_eof);
      Outcome o = run_lexer(engine, tables, VESK_INT(0), lexbuf);
      ASSERT_FALSE(o.raised);
      EXPECT_EQ(VESK_INTVAL(o.v), c.result);
      EXPECT_EQ(lb(lexbuf, LB_POS), c.read_pos);
      EXPECT_EQ(lb(lexbuf, LB_START), 0);
      EXPECT_EQ(VESK_FIELD(lexbuf, LB_EOF), VESK_BOOL(c.at_eof_after));
    }
  }
}

TEST_F(EngineTest, LexerResumesAfterARefillWithoutRestartingTheToken)
{
  value tables = LexTables().make();
  value lexbuf = make_lexbuf("xa", false);
  // The byte before the token keeps the token's start (1) apart from 0, so a resume that wrongly
  // reset the start would show.
  VESK_FIELD(lexbuf, LB_POS) = VESK_INT(1);  // the token starts at 1
  Outcome o = run_lexer(vesk_lex_engine, tables, VESK_INT(0), lexbuf);
  ASSERT_FALSE(o.raised);
  ASSERT_EQ(VESK_INTVAL(o.v), -2);
  EXPECT_EQ(lb(lexbuf, LB_START), 1);
  // The remembered action is stored in the buffer, not in the engine, and this is how it survives
  // the return to the caller for a refill.
  EXPECT_EQ(lb(lexbuf, LB_ACCEPT_ACTION), 1);
  // The library refills: "b" arrives after the bytes it kept.
  VESK_FIELD(lexbuf, LB_BYTES) = string_value("xab");
  VESK_FIELD(lexbuf, LB_LEN) = VESK_INT(3);
  // Passing back the engine's own -2 continues in state 1 at position 2. The start stays 1, and
  // reading 'b' ends the token at position 3.
  o = run_lexer(vesk_lex_engine, tables, VESK_INT(-2), lexbuf);
  ASSERT_FALSE(o.raised);
  EXPECT_EQ(VESK_INTVAL(o.v), 0);
  EXPECT_EQ(lb(lexbuf, LB_START), 1);
  EXPECT_EQ(lb(lexbuf, LB_POS), 3);
}

TEST_F(EngineTest, LexerWithNothingAcceptedFailsAndRestoresThePosition)
{
  value tables = LexTables().make();
  value lexbuf = make_lexbuf("zz", true);
  // The failing token begins at 1, so a restored position can be told from one reset to 0. State 0
  // has no transition on 'z' and nothing has been remembered by then.
  VESK_FIELD(lexbuf, LB_POS) = VESK_INT(1);
  Outcome o = run_lexer(vesk_lex_engine, tables, VESK_INT(0), lexbuf);
  expect_failure(o, "lexing: empty token");
  EXPECT_EQ(lb(lexbuf, LB_POS), 1);
}

// The cells hold positions in the buffer, so with the token starting at 0 they equal the number of
// bytes read. In the second case 'b' is never seen, and cell 3 keeps its initial -7.
TEST_F(EngineTest, MemoryCellsRecordPositionsAndClearWithMinusOne)
{
  struct Case {
    const char *name;
    std::string input;
    int result;
    std::vector<int> cells;
  };
  const Case cases[] = {
      // 'a' sets cell 0 to 1 (after the 'a'); remembering copies it to cell
      // 1 and clears cell 2; 'b' sets cell 3 to 2; the final state copies it
      // to cell 1.
      {"final state", "ab", 0, {1, 2, -1, 2}},
      {"remembered action", "ax", 1, {1, 1, -1, -7}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    value tables = LexTables().make();
    value lexbuf = make_lexbuf(c.input, true);
    Outcome o = run_lexer(vesk_new_lex_engine, tables, VESK_INT(0), lexbuf);
    ASSERT_FALSE(o.raised);
    EXPECT_EQ(VESK_INTVAL(o.v), c.result);
    value cells = VESK_FIELD(lexbuf, LB_CELLS);
    for (size_t i = 0; i < c.cells.size(); i++) EXPECT_EQ(VESK_INTVAL(VESK_FIELD(cells, i)), c.cells[i]) << i;
  }
  // The plain engine leaves the cells alone.
  value lexbuf = make_lexbuf("ab", true);
  ASSERT_FALSE(run_lexer(vesk_lex_engine, LexTables().make(), VESK_INT(0), lexbuf).raised);
  EXPECT_EQ(VESK_INTVAL(VESK_FIELD(VESK_FIELD(lexbuf, LB_CELLS), 0)), -7);
}

// Each case changes one thing in working tables or a working buffer, and the input "ab" leads the
// engine to it. A wrong cell number counts against the buffer, because the number of cells is a
// property of the lexbuf.
TEST_F(EngineTest, LexerRefusesTablesAndBuffersItCannotUse)
{
  const std::string bad_tables = "lexing: malformed tables", bad_buffer = "lexing: malformed buffer";
  struct Case {
    const char *name;
    // Works on the vectors before make() packs them, whereas spoil_buffer changes the finished
    // lexbuf. Lambdas without captures convert to these plain function pointers.
    void (*spoil)(LexTables &t);
    void (*spoil_buffer)(value lexbuf);
    int start_state;
    bool with_memory;
    // A reference to one of the two strings above, which outlive the cases.
    const std::string &message;
  };
  auto none = [](LexTables &) {};
  auto no_buffer_change = [](value) {};
  // The limits are tight where they can be: there are states 0 to 3, so 4 is the first start state
  // refused, and -5 is the resume form of the same state 4. Cutting trans to 50 entries leaves
  // check at 257, so the check for 'a' at 97 succeeds while the transition itself is missing.
  const Case cases[] = {
      {"start state beyond the tables", none, no_buffer_change, 4, false, bad_tables},
      {"refill state beyond the tables", none, no_buffer_change, -5, false, bad_tables},
      {"transition to a state beyond the tables", [](LexTables &t) { t.trans['a'] = 40; }, no_buffer_change, 0, false,
       bad_tables},
      {"transition table shorter than its check table", [](LexTables &t) { t.trans.resize(50); }, no_buffer_change, 0,
       false, bad_tables},
      {"default beyond the tables",
       [](LexTables &t) {
         t.defaults[0] = 9;
         // Takes 'a' away from state 0, so that the engine has to use the bad default.
         t.check['a'] = -1;
       },
       no_buffer_change, 0, false, bad_tables},
      {"state table too short", [](LexTables &t) { t.backtrack.resize(1); }, no_buffer_change, 0, false, bad_tables},
      {"memory program beyond the code", [](LexTables &t) { t.mem_trans['a'] = 200; }, no_buffer_change, 0, true,
       bad_tables},
      {"memory program without its end",
       [](LexTables &t) {
         // Keeps offsets 0 to 10 of the code. The program at 9 is then the pair 3, \xff with no
         // end mark after it.
         t.code.resize(11);
         t.mem_trans[1 + 'b'] = 9;
       },
       no_buffer_change, 0, true, bad_tables},
      {"memory cell beyond the cells", [](LexTables &t) { t.code[1] = 9; }, no_buffer_change, 0, true, bad_buffer},
      {"memory source beyond the cells", [](LexTables &t) { t.code[5] = 30; }, no_buffer_change, 0, true, bad_buffer},
      {"length beyond the bytes", none, [](value b) { VESK_FIELD(b, LB_LEN) = VESK_INT(40); }, 0, false, bad_buffer},
      {"negative read position", none, [](value b) { VESK_FIELD(b, LB_POS) = VESK_INT(-3); }, 0, false, bad_buffer},
      {"bytes not a string", none, [](value b) { VESK_FIELD(b, LB_BYTES) = VESK_INT(3); }, 0, false, bad_buffer},
      {"cells not an array", none, [](value b) { VESK_FIELD(b, LB_CELLS) = VESK_INT(3); }, 0, true, bad_buffer},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LexTables t;
    c.spoil(t);
    value tables = t.make();
    value lexbuf = make_lexbuf("ab", true);
    c.spoil_buffer(lexbuf);
    Outcome o =
        run_lexer(c.with_memory ? vesk_new_lex_engine : vesk_lex_engine, tables, VESK_INT(c.start_state), lexbuf);
    expect_failure(o, c.message);
  }
  // Records too short for the engine.
  value short_tables = block({shorts({0}), shorts({-1}), shorts({-1}), shorts({}), shorts({})});
  expect_failure(run_lexer(vesk_new_lex_engine, short_tables, VESK_INT(0), make_lexbuf("ab", true)), bad_tables);
  // Six fields, ending with the read position. The remembered position and action, the
  // end-of-input flag and the cells are absent.
  value short_buffer = block({VESK_UNIT, string_value("ab"), VESK_INT(2), VESK_INT(0), VESK_INT(0), VESK_INT(0)});
  expect_failure(run_lexer(vesk_lex_engine, LexTables().make(), VESK_INT(0), short_buffer), bad_buffer);
}

// ---------------------------------------------------------------------------
// Parser. byacc's tables for "top: X": X (terminal 257) is shifted from
// state 0 to state 1, state 1 reduces rule 1 without looking ahead, and the
// goto of top from state 0 is state 2.

enum parse_command { IN_START, IN_TOKEN, IN_GROWN_FOR_SHIFT, IN_GROWN_FOR_REDUCE, IN_ACTION_DONE, IN_ERROR_SEEN };
// The engine's answers, in the order of their integer values. The test then does the library's
// part: it supplies a token, enlarges the stacks or delivers an action's value.
enum parse_request {
  OUT_NEED_TOKEN,
  OUT_PARSE_ERROR,
  OUT_GROW_FOR_SHIFT,
  OUT_GROW_FOR_REDUCE,
  OUT_RUN_ACTION,
  OUT_CALL_ERROR_HANDLER
};
// The four stacks come first and next to each other, and the growth test loops from PE_STATES to
// PE_ENDS over them.
enum env_field {
  PE_STATES,
  PE_VALUES,
  PE_STARTS,
  PE_ENDS,
  PE_SIZE,
  PE_BASE,
  PE_LOOKAHEAD,
  PE_LVAL,
  PE_LSTART,
  PE_LEND,
  PE_ASP,
  PE_RLEN,
  PE_RULE,
  PE_TOP,
  PE_STATE,
  PE_ERRFLAG
};

// In state 0 the shift index for X is sindex + terminal = -257 + 257 = 0; check[0] is 257, so
// table[0] gives the new state 1. An sindex or rindex of 0 means the state has no such entries,
// and a nonzero defred is a rule to reduce without reading a token.
struct ParseTables {
  std::vector<int> const_map{0, 257, 257}, block_map{257, 257, 257, 257};
  std::vector<int> lhs{-1, 0}, len{2, 1}, defred{0, 1, 0}, dgoto{2}, sindex{-257, 0, 0}, rindex{0, 0, 0}, gindex{0};
  // The highest usable index of table and check, not their length: 0 still admits the single
  // entry.
  int table_size = 0;
  std::vector<int> table{1}, check{257};
  // Names are separated by NULs and found by counting: by the token's number for constants, by its
  // tag for blocks. The explicit lengths keep the constructor from stopping at the first NUL.
  std::string const_names = std::string("EOF\0X\0", 6), block_names = std::string("NUM\0STR\0FLT\0BLK\0", 16);
  value make() const
  {
    return block({VESK_UNIT, int_array(const_map), int_array(block_map), shorts(lhs), shorts(len), shorts(defred),
                  shorts(dgoto), shorts(sindex), shorts(rindex), shorts(gindex), VESK_INT(table_size), shorts(table),
                  shorts(check), VESK_UNIT, string_value(const_names), string_value(block_names)});
  }
};

// A parser at rest in state 0 with top 0 and base 0. The lookahead -1 means that no token has been
// read, since 0 is already the end of input. Each stack gets an array of its own, so a write to
// one cannot show up in another.
value make_env(int stack_size = 4)
{
  std::vector<int> zeros(size_t(stack_size), 0);
  return block({int_array(zeros), int_array(zeros), int_array(zeros), int_array(zeros), VESK_INT(stack_size),
                VESK_INT(0), VESK_INT(-1), VESK_UNIT, VESK_INT(0), VESK_INT(0), VESK_INT(0), VESK_INT(0), VESK_INT(0),
                VESK_INT(0), VESK_INT(0), VESK_INT(0)});
}

vesk_intnat env_int(value env, int field) { return VESK_INTVAL(VESK_FIELD(env, field)); }
vesk_intnat stack_at(value env, int stack, int i) { return VESK_INTVAL(VESK_FIELD(VESK_FIELD(env, stack), i)); }
// Runs one step of the conversation. Calls with the same env continue one parse, so their order
// matters.
int request(value tables, value env, int command, value arg = VESK_UNIT)
{
  return int(VESK_INTVAL(vesk_parse_engine(tables, env, VESK_INT(command), arg)));
}

TEST_F(EngineTest, ParserShiftsReducesAndPushesTheActionsValue)
{
  value tables = ParseTables().make();
  value env = make_env();
  ASSERT_EQ(request(tables, env, IN_START), OUT_NEED_TOKEN);
  // The caller stores the token's location before handing the token over, and the shift copies it
  // to the location stacks.
  VESK_FIELD(env, PE_LSTART) = VESK_INT(5);
  VESK_FIELD(env, PE_LEND) = VESK_INT(6);
  // One call does two steps: token 1 maps to terminal 257 and is shifted to state 1, which reduces
  // rule 1 at once. The engine stops there because it needs the action's value.
  ASSERT_EQ(request(tables, env, IN_TOKEN, VESK_INT(1)), OUT_RUN_ACTION);
  EXPECT_EQ(env_int(env, PE_LOOKAHEAD), -1);
  EXPECT_EQ(stack_at(env, PE_STATES, 1), 1);
  EXPECT_EQ(stack_at(env, PE_STARTS, 1), 5);
  EXPECT_EQ(stack_at(env, PE_ENDS, 1), 6);
  EXPECT_EQ(env_int(env, PE_RULE), 1);
  EXPECT_EQ(env_int(env, PE_RLEN), 1);
  EXPECT_EQ(env_int(env, PE_ASP), 1);
  // The slot for the rule's result is asp - length + 1 = 1 - 1 + 1 = 1, the slot of X itself.
  EXPECT_EQ(env_int(env, PE_TOP), 1);
  EXPECT_EQ(env_int(env, PE_STATE), 2);  // the goto of top from state 0
  // The action's value replaces the rule's symbols; a rule of length 1 keeps
  // its start and takes the end of its last symbol.
  VESK_FIELD(env, PE_ENDS) = int_array({0, 9, 0, 0});
  // State 2, saved at the reduction, is written along with the value 42. It has no default
  // reduction, so the engine asks for the next token.
  ASSERT_EQ(request(tables, env, IN_ACTION_DONE, VESK_INT(42)), OUT_NEED_TOKEN);
  EXPECT_EQ(stack_at(env, PE_VALUES, 1), 42);
  EXPECT_EQ(stack_at(env, PE_STATES, 1), 2);
  EXPECT_EQ(stack_at(env, PE_STARTS, 1), 5);
  EXPECT_EQ(stack_at(env, PE_ENDS, 1), 9);
}

TEST_F(EngineTest, ParserAsksForGrowthBeforeShiftAndReduce)
{
  value tables = ParseTables().make();
  // With one slot, index 0 is in use and the shift needs index 1.
  value env = make_env(1);
  ASSERT_EQ(request(tables, env, IN_START), OUT_NEED_TOKEN);
  ASSERT_EQ(request(tables, env, IN_TOKEN, VESK_INT(1)), OUT_GROW_FOR_SHIFT);
  // The top has already moved to the slot to be written, though nothing is stored there yet. That
  // lets the shift resume from env alone, without the token being passed again.
  EXPECT_EQ(env_int(env, PE_TOP), 1);
  EXPECT_EQ(env_int(env, PE_STATE), 1);  // the state to push
  // The library grows the stacks.
  for (int s = PE_STATES; s <= PE_ENDS; s++) VESK_FIELD(env, s) = int_array({0, 0});
  // The size has to change together with the arrays, as it is what the engine compares the top
  // with.
  VESK_FIELD(env, PE_SIZE) = VESK_INT(2);
  ASSERT_EQ(request(tables, env, IN_GROWN_FOR_SHIFT), OUT_RUN_ACTION);
  EXPECT_EQ(stack_at(env, PE_STATES, 1), 1);

  // An empty rule reduced at the top of a full stack: state 1 is pushed at
  // 1, then the reduction needs index 2.
  ParseTables empty_rule;
  empty_rule.len[1] = 0;
  value tables2 = empty_rule.make();
  value env2 = make_env(2);
  // Writes by hand what a request to grow for a shift leaves behind, so the test can begin with
  // the reply to it.
  VESK_FIELD(env2, PE_TOP) = VESK_INT(1);
  VESK_FIELD(env2, PE_STATE) = VESK_INT(1);
  VESK_FIELD(env2, PE_LSTART) = VESK_INT(3);
  VESK_FIELD(env2, PE_LEND) = VESK_INT(7);
  ASSERT_EQ(request(tables2, env2, IN_GROWN_FOR_SHIFT), OUT_GROW_FOR_REDUCE);
  // With length 0 the result goes to asp - 0 + 1 = 2, one above the last symbol and outside a
  // stack of two.
  EXPECT_EQ(env_int(env2, PE_TOP), 2);
  EXPECT_EQ(env_int(env2, PE_ASP), 1);
  for (int s = PE_STATES; s <= PE_ENDS; s++) {
    value grown = int_array({0, 0, 0});
    // Only slot 1 has to be carried over: it holds what the shift just wrote, and slot 0 is 0 in
    // all four stacks.
    VESK_FIELD(grown, 1) = VESK_FIELD(VESK_FIELD(env2, s), 1);
    VESK_FIELD(env2, s) = grown;
  }
  VESK_FIELD(env2, PE_SIZE) = VESK_INT(3);
  ASSERT_EQ(request(tables2, env2, IN_GROWN_FOR_REDUCE), OUT_RUN_ACTION);
  ASSERT_EQ(request(tables2, env2, IN_ACTION_DONE, VESK_INT(5)), OUT_NEED_TOKEN);
  // The empty symbol starts and ends where the symbol below it ended.
  EXPECT_EQ(stack_at(env2, PE_STARTS, 2), 7);
  EXPECT_EQ(stack_at(env2, PE_ENDS, 2), 7);
  EXPECT_EQ(stack_at(env2, PE_STARTS, 1), 3);
  EXPECT_EQ(stack_at(env2, PE_VALUES, 2), 5);
}

TEST_F(EngineTest, ParserDetectsErrorsAndRecovers)
{
  value tables = ParseTables().make();
  // A token state 0 cannot shift: the error function is called first.
  value env = make_env();
  ASSERT_EQ(request(tables, env, IN_START), OUT_NEED_TOKEN);
  // Terminal 0 gives the index -257 + 0, below the table, and state 0 has no reductions to try
  // either.
  ASSERT_EQ(request(tables, env, IN_TOKEN, VESK_INT(0)), OUT_CALL_ERROR_HANDLER);
  // No state shifts the error token: nothing left to discard.
  EXPECT_EQ(request(tables, env, IN_ERROR_SEEN), OUT_PARSE_ERROR);

  // While recovering (error_flag 1 or 2) the error function is not called.
  value recovering = make_env();
  // The flag counts the tokens still to be shifted before an error is reported again. Recovery
  // here starts at once and finds no state that shifts the error token.
  VESK_FIELD(recovering, PE_ERRFLAG) = VESK_INT(2);
  ASSERT_EQ(request(tables, recovering, IN_TOKEN, VESK_INT(0)), OUT_PARSE_ERROR);

  // error_flag 3: the end of input ends the parse; another token is dropped.
  struct Case {
    const char *name;
    int lookahead;
    int result;
  };
  // Dropping a token sets the lookahead back to -1, so the engine asks for a new one. The end of
  // input cannot be dropped, because nothing follows it.
  const Case cases[] = {{"end of input", 0, OUT_PARSE_ERROR}, {"another token", 257, OUT_NEED_TOKEN}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    value e = make_env();
    VESK_FIELD(e, PE_ERRFLAG) = VESK_INT(3);
    VESK_FIELD(e, PE_LOOKAHEAD) = VESK_INT(c.lookahead);
    EXPECT_EQ(request(tables, e, IN_ERROR_SEEN), c.result);
    if (c.result == OUT_NEED_TOKEN) {
      EXPECT_EQ(env_int(e, PE_LOOKAHEAD), -1);
    }
  }

  // A state that shifts the error token: recovery pops down to it, shifts
  // it and sets error_flag to 3; shifting a token counts it down.
  ParseTables with_error = ParseTables();
  with_error.sindex = {-257, 0, 0, 0};  // state 3 shifts error (256) to state 1
  with_error.defred = {0, 1, 0, 0};
  // -255 + 256 = 1, where check holds 256 and table holds state 1. State 0 gets -257 + 256 = -1
  // for the same token and so still has no shift.
  with_error.sindex[3] = -255;
  with_error.table = {1, 1};
  with_error.check = {257, 256};
  with_error.table_size = 1;
  value t2 = with_error.make();
  value e2 = make_env();
  // From the top, the two entries of state 2 are discarded. State 3 at index 1 remains, and the
  // error token is shifted into index 2.
  VESK_FIELD(e2, PE_STATES) = int_array({0, 3, 2, 2});
  VESK_FIELD(e2, PE_TOP) = VESK_INT(3);
  VESK_FIELD(e2, PE_LOOKAHEAD) = VESK_INT(0);
  ASSERT_EQ(request(t2, e2, IN_ERROR_SEEN), OUT_RUN_ACTION);  // state 1 reduces at once
  EXPECT_EQ(env_int(e2, PE_ERRFLAG), 3);
  EXPECT_EQ(stack_at(e2, PE_STATES, 2), 1);
  EXPECT_EQ(env_int(e2, PE_ASP), 2);
  // With the stack base above the state that could recover, there is none.
  value e3 = make_env();
  VESK_FIELD(e3, PE_STATES) = int_array({0, 3, 2, 2});
  VESK_FIELD(e3, PE_TOP) = VESK_INT(3);
  // Entries below the base belong to an outer parse and must not be popped. Discarding ends at
  // index 2, before state 3 at index 1 is looked at.
  VESK_FIELD(e3, PE_BASE) = VESK_INT(2);
  EXPECT_EQ(request(t2, e3, IN_ERROR_SEEN), OUT_PARSE_ERROR);
}

TEST_F(EngineTest, ParserRefusesCommandsTablesAndRecordsItCannotUse)
{
  struct Case {
    const char *name;
    void (*spoil)(ParseTables &t);
    void (*spoil_env)(value env);
    int command;
    // The cases hold only immediate integers here, so no heap value is kept in the array.
    value argument;
  };
  auto none = [](ParseTables &) {};
  auto same_env = [](value) {};
  // Many cases sit right at the limit: commands run from 0 to 5, the constant map has three
  // entries, and there are three states. The rest break an agreement between two values, such as a
  // rule of length 5 on a stack that holds one symbol.
  const Case cases[] = {
      {"command below 0", none, same_env, -1, VESK_UNIT},
      {"command above 5", none, same_env, 6, VESK_UNIT},
      {"constant token beyond the map", none, same_env, IN_TOKEN, VESK_INT(3)},
      {"negative constant token", none, same_env, IN_TOKEN, VESK_INT(-1)},
      {"saved state beyond the tables", none, [](value e) { VESK_FIELD(e, PE_STATE) = VESK_INT(3); }, IN_TOKEN,
       VESK_INT(1)},
      {"saved state not an integer", none, [](value e) { VESK_FIELD(e, PE_STATE) = VESK_FIELD(e, PE_STATES); },
       IN_TOKEN, VESK_INT(1)},
      {"shift beyond the stacks' arrays", none,
       [](value e) {
         // The size claims 100 slots while the arrays have 4. The shift would write index 4, so
         // the engine has to look at the arrays as well as at the size.
         VESK_FIELD(e, PE_SIZE) = VESK_INT(100);
         VESK_FIELD(e, PE_TOP) = VESK_INT(3);
       },
       IN_TOKEN, VESK_INT(1)},
      {"table_size beyond the check table",
       [](ParseTables &t) {
         t.table_size = 300;
         // Makes the index 1 + 257 = 258, which is within a table_size of 300 while the check
         // table is empty.
         t.sindex[0] = 1;
         t.check = {};
       },
       same_env, IN_TOKEN, VESK_INT(1)},
      {"action table shorter than the check table", [](ParseTables &t) { t.table = {}; }, same_env, IN_TOKEN,
       VESK_INT(1)},
      {"rule beyond the rule tables", [](ParseTables &t) { t.defred[1] = 7; }, same_env, IN_TOKEN, VESK_INT(1)},
      {"rule longer than the stack", [](ParseTables &t) { t.len[1] = 5; }, same_env, IN_TOKEN, VESK_INT(1)},
      {"left-hand side beyond the goto tables", [](ParseTables &t) { t.lhs[1] = 4; }, same_env, IN_TOKEN, VESK_INT(1)},
      {"action done below the stack", none, [](value e) { VESK_FIELD(e, PE_ASP) = VESK_INT(-1); }, IN_ACTION_DONE,
       VESK_UNIT},
      {"action done above the stack", none, [](value e) { VESK_FIELD(e, PE_TOP) = VESK_INT(4); }, IN_ACTION_DONE,
       VESK_UNIT},
      {"recovery from a top beyond the stack", none, [](value e) { VESK_FIELD(e, PE_TOP) = VESK_INT(9); },
       IN_ERROR_SEEN, VESK_UNIT},
      {"stacks not arrays", none, [](value e) { VESK_FIELD(e, PE_STATES) = VESK_INT(0); }, IN_GROWN_FOR_SHIFT,
       VESK_UNIT},
      {"goto index table empty", [](ParseTables &t) { t.gindex.clear(); }, same_env, IN_TOKEN, VESK_INT(1)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ParseTables t;
    c.spoil(t);
    value tables = t.make();
    value env = make_env();
    c.spoil_env(env);
    // Unlike the lexers, the parser raises nothing here, so it can be called directly without a
    // bytecode handler.
    EXPECT_EQ(request(tables, env, c.command, c.argument), OUT_PARSE_ERROR);
  }
  // A block token whose tag is beyond the map, or without an argument.
  value tables = ParseTables().make();
  // The block map covers tags 0 to 3. The next call passes a block of size zero, which has no
  // field 0 to take as the token's value.
  EXPECT_EQ(request(tables, make_env(), IN_TOKEN, block({VESK_INT(1)}, 5)), OUT_PARSE_ERROR);
  EXPECT_EQ(request(tables, make_env(), IN_TOKEN, VESK_ATOM(0)), OUT_PARSE_ERROR);
  // A command that is not an integer, records too short.
  EXPECT_EQ(VESK_INTVAL(vesk_parse_engine(tables, make_env(), string_value("x"), VESK_UNIT)), OUT_PARSE_ERROR);
  EXPECT_EQ(request(block({VESK_UNIT}), make_env(), IN_START), OUT_PARSE_ERROR);
  EXPECT_EQ(request(tables, block({VESK_UNIT, VESK_UNIT}), IN_START), OUT_PARSE_ERROR);
}

TEST_F(EngineTest, ParserTraceNamesTokensAndItsSteps)
{
  struct Case {
    const char *name;
    // A function, so that a block token is allocated inside the loop, just before it is used.
    value (*token)();
    std::string const_names;
    std::string trace;
  };
  const std::string names = std::string("EOF\0X\0", 6);
  // Constant 2 is a valid token, as the map sends it to 257, but it has no name. An empty name
  // ends the list, so the "Y" after one is not found; a last name without its NUL ends with the
  // string.
  const Case cases[] = {
      {"constant token", [] { return VESK_INT(1); }, names,
       "State 0: read token X\nState 0: shift to state 1\nState 1: reduce by rule 1\n"},
      {"constant token beyond the names", [] { return VESK_INT(2); }, names,
       "State 0: read token <unknown token>\nState 0: shift to state 1\nState 1: reduce by rule 1\n"},
      {"names after an empty one", [] { return VESK_INT(2); }, std::string("EOF\0\0Y\0", 7),
       "State 0: read token <unknown token>\nState 0: shift to state 1\nState 1: reduce by rule 1\n"},
      {"last name without its NUL", [] { return VESK_INT(1); }, std::string("EOF\0X", 5),
       "State 0: read token X\nState 0: shift to state 1\nState 1: reduce by rule 1\n"},
      {"integer argument", [] { return block({VESK_INT(-12)}, 0); }, names,
       "State 0: read token NUM(-12)\nState 0: shift to state 1\nState 1: reduce by rule 1\n"},
      {"string argument", [] { return block({string_value("ab c")}, 1); }, names,
       "State 0: read token STR(ab c)\nState 0: shift to state 1\nState 1: reduce by rule 1\n"},
      {"float argument", [] { return block({vesk_copy_double(2.5)}, 2); }, names,
       "State 0: read token FLT(2.5)\nState 0: shift to state 1\nState 1: reduce by rule 1\n"},
      {"other argument", [] { return block({block({VESK_INT(1)})}, 3); }, names,
       "State 0: read token BLK(_)\nState 0: shift to state 1\nState 1: reduce by rule 1\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ParseTables t;
    t.const_names = c.const_names;
    value tables = t.make();
    value env = make_env();
    ASSERT_EQ(request(tables, env, IN_START), OUT_NEED_TOKEN);
    value token = c.token();
    // Tracing is on only around the token request, which keeps the start command out of the
    // captured text, and is off again before the expectations run.
    vesk_parser_trace = 1;
    testing::internal::CaptureStderr();
    int r = request(tables, env, IN_TOKEN, token);
    std::string trace = testing::internal::GetCapturedStderr();
    vesk_parser_trace = 0;
    EXPECT_EQ(r, OUT_RUN_ACTION);
    EXPECT_EQ(trace, c.trace);
  }

  // Recovery: the states discarded, then the end.
  value tables = ParseTables().make();
  value env = make_env();
  VESK_FIELD(env, PE_STATES) = int_array({0, 1, 0, 0});
  // The stack holds state 1 above state 0, and neither shifts the error token, so both are named
  // in that order before the parse ends.
  VESK_FIELD(env, PE_TOP) = VESK_INT(1);
  vesk_parser_trace = 1;
  testing::internal::CaptureStderr();
  int r = request(tables, env, IN_ERROR_SEEN);
  std::string trace = testing::internal::GetCapturedStderr();
  vesk_parser_trace = 0;
  EXPECT_EQ(r, OUT_PARSE_ERROR);
  EXPECT_EQ(trace, "Discarding state 1\nDiscarding state 0\nNo more states to discard\n");
  value e3 = make_env();
  // A flag of 3 means that no token was shifted since the last recovery. The waiting token is
  // therefore dropped, and no state is discarded.
  VESK_FIELD(e3, PE_ERRFLAG) = VESK_INT(3);
  VESK_FIELD(e3, PE_LOOKAHEAD) = VESK_INT(257);
  vesk_parser_trace = 1;
  testing::internal::CaptureStderr();
  request(tables, e3, IN_ERROR_SEEN);
  trace = testing::internal::GetCapturedStderr();
  vesk_parser_trace = 0;
  EXPECT_EQ(trace, "Discarding last token read\n");
}

TEST_F(EngineTest, SetParserTraceReturnsThePreviousSetting)
{
  struct Case {
    vesk_uintnat before;
    int flag;
    value previous;
    vesk_uintnat after;
  };
  // The last case shows the asymmetry: an old setting of 7 is reported as plain true, while the
  // new 3 is stored as given rather than reduced to 1.
  const Case cases[] = {{0, 1, VESK_FALSE, 1}, {1, 0, VESK_TRUE, 0}, {0, 0, VESK_FALSE, 0}, {7, 3, VESK_TRUE, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flag);
    vesk_parser_trace = c.before;
    EXPECT_EQ(vesk_set_parser_trace(VESK_INT(c.flag)), c.previous);
    EXPECT_EQ(vesk_parser_trace, c.after);
  }
}

}  // namespace
