// The assembler's source locations: the DBUG section it writes, the form
// lorvdis prints them in, and the errors of `.loc`.
#include "test_support.h"

namespace lorvasm::testing {
namespace {

TEST(DebugSection, OneEventByteForByte) {
  // A unit at code offset 0; the event list [event] and the empty directory
  // list, each marshalled with its own header.
  Bytes expected = hex(
      "00000001 00000000"
      "8495A6BE 00000015 00000008 0000001C 0000001C"
      "A0 D0 44 40 A0"          // cons, event (offset 4, 0), location
      "C0 21 66 42 40 43"       // start: "f", line 2, line start 0, char 3
      "C0 21 66 42 40 45"       // end: "f", line 2, line start 0, char 5
      "40 21 64 40"             // 0, "d", end of list
      "8495A6BE 00000001 00000000 00000000 00000000 40");
  Bytes file = assemble_ok("LOAD_INT0\n.loc \"f\", 2, 3, 5, \"d\"\nHALT\n");
  EXPECT_EQ(find_section(file, "DBUG").value_or(Bytes{}), expected);
}

TEST(DebugSection, PlacedAfterDataOnlyWhenThereAreEvents) {
  struct Case {
    const char* source;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"HALT", {"CODE", "PRIM", "DATA"}},
      {".loc \"a\" 1 2 3\nHALT", {"CODE", "PRIM", "DATA", "DBUG"}},
      {".section XTRA\n.loc \"a\" 1 2 3\nHALT", {"CODE", "PRIM", "DATA", "DBUG", "XTRA"}},
      {".place DBUG\n.place CODE", {"DBUG", "CODE"}},  // placed even when empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    std::vector<std::string> names;
    Bytes file = assemble_ok(c.source);
    if (auto layout = read_layout(file))
      for (const SectionEntry& s : layout->sections) names.push_back(s.name);
    EXPECT_EQ(names, c.names);
  }
}

TEST(DebugSection, DisassemblesToTheSameLocations) {
  const char* sources[] = {
      // several events at one position, one at the very end of the code
      "main:\n.loc \"a.ml\", 3, 4, 10, \"A.f\"\nLOAD_INT0\n.loc \"a.ml\" 4 0 2\n"
      ".loc \"b c\\\"d.ml\", 5, 1, 2, \"B.g\"\nHALT\nend:\n.loc \"z.ml\", 9, 9, 9\n",
      // an event before a jump target and after a variable-length instruction
      "JUMP l\nDISPATCH [l] []\nl:\n.loc \"x\" 1073741823 0 0 \"\"\nHALT\n",
      // an event inside an instruction's operands: DBUG stays raw
      ".word 103\n.loc \"a\" 1 1 1\n.word 5\nHALT\n",
      // the empty section, placed explicitly
      ".place CODE\n.place DBUG\nHALT\n",
  };
  for (const char* source : sources) {
    SCOPED_TRACE(source);
    Bytes file = assemble_ok(source);
    DisassembleResult d = disassemble(file);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(assemble_ok(d.text, "dis.s"), file) << d.text;
  }
}

TEST(DebugSection, LorvdisShowsLocBeforeTheirInstruction) {
  Bytes file = assemble_ok("LOAD_INT0\n.loc \"f.ml\", 2, 3, 5, \"M.d\"\nHALT\n.loc \"g\" 1 0 0\n");
  DisassembleResult d = disassemble(file);
  ASSERT_TRUE(d.ok);
  EXPECT_NE(d.text.find(".place DBUG\n"), std::string::npos) << d.text;
  EXPECT_NE(d.text.find("    LOAD_INT0\n    .loc \"f.ml\", 2, 3, 5, \"M.d\"\n    HALT\n    .loc \"g\", 1, 0, 0\n"),
            std::string::npos)
      << d.text;
  // Inside operands the events cannot be shown as .loc: the raw section.
  d = disassemble(assemble_ok(".word 103\n.loc \"a\" 1 1 1\n.word 5\n"));
  ASSERT_TRUE(d.ok);
  EXPECT_NE(d.text.find(".section \"DBUG\""), std::string::npos) << d.text;
  EXPECT_EQ(d.text.find(".loc"), std::string::npos) << d.text;
}

TEST(DebugSection, LocErrors) {
  struct Case {
    const char* source;
    const char* message;
  };
  const Case cases[] = {
      {".loc 1 2 3 4", "t.s:1: expected a quoted file name, found `1'"},
      {".loc \"a\" 1 2", "t.s:1: expected an end character before the end of the line"},
      {".loc \"a\" -1 2 3", "t.s:1: a line number out of range 0..1073741823"},
      {".loc \"a\" 1 1073741824 3", "t.s:1: a start character out of range 0..1073741823"},
      {".loc \"a\" 1 2 3 main", "t.s:1: expected a quoted definition name, found `main'"},
      {".loc \"a\" 1 2 3 \"d\" 4", "t.s:1: unexpected text after the operands, found `4'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    AssembleResult r = assemble_string(c.source, "t.s");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.message);
  }
}

}  // namespace
}  // namespace lorvasm::testing
