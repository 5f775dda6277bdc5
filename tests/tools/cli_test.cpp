// The two commands: output names and modes, options, errors that leave no
// file behind, and lorvdis on good and bad files.
#include "test_support.h"

#include <sys/stat.h>
#include <sys/wait.h>

namespace lorvasm::testing {
namespace {

// A status of -1 stands for a command whose shell did not exit normally, so it can never match an
// expected exit code.
struct Outcome {
  int status;
  std::string out, err;
};

// Single quotes keep spaces and dollar signs in a path literal for the shell; the path itself must
// hold no single quote.
std::string quote(const std::string& s) { return "'" + s + "'"; }

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Cli : public ::testing::Test {
 protected:
  // The command runs inside `dir`, so file arguments and the names in error messages are relative.
  // `args` is left unquoted for the shell to split into words; paths within it need quote(). Each
  // run overwrites the two captured files, which is why their text is copied into the result.
  Outcome run(const std::string& args) {
    std::string out = logs.file("stdout"), err = logs.file("stderr");
    std::string cmd = "cd " + quote(dir.path().string()) + " && " + args + " >" + quote(out) + " 2>" + quote(err);
    int status = std::system(cmd.c_str());
    // std::system returns a wait status, not an exit code, so it has to be unpacked first.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  }
  static std::string lorvas() { return quote(LORVAS_PATH); }
  static std::string lorvdis() { return quote(LORVDIS_PATH); }
  Bytes file_bytes(const std::string& name) {
    std::string s = slurp(dir.file(name));
    return Bytes(s.begin(), s.end());
  }
  unsigned mode_of(const std::string& name) {
    struct stat st;
    EXPECT_EQ(stat(dir.file(name).c_str(), &st), 0) << name;
    // The mask drops the file type and keeps the permission, set-id and sticky bits.
    return st.st_mode & 07777;
  }

  TempDir dir;   // where the commands run
  TempDir logs;  // their captured output, kept out of `dir`
};

TEST_F(Cli, DefaultOutputNameAndMode) {
  struct Case {
    const char* input;
    const char* output;
    const char* source;
    unsigned mode;
  };
  // A final ".s" is replaced by ".byte", while other names get it appended: x.asm gives
  // x.asm.byte. A "#!" from the first line or from .prefix calls for mode 0755, its absence for
  // 0644.
  const Case cases[] = {
      {"p.s", "p.byte", "HALT\n", 0644},
      {"prog", "prog.byte", "#!/usr/bin/env lorvrun\nHALT\n", 0755},
      {"x.asm", "x.asm.byte", ".prefix \"#!\"\nHALT\n", 0755},
      {"sub/q.s", "sub/q.byte", "HALT\n", 0644},
  };
  for (const Case& c : cases) {
    std::string path = dir.write(c.input, c.source);
    Outcome r = run(lorvas() + " " + c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The expected bytes come from the library on the same source, so this checks that command and
    // library agree.
    EXPECT_EQ(file_bytes(c.output), assemble_file(path).bytes) << c.input;
    EXPECT_EQ(mode_of(c.output), c.mode) << c.input;
  }
}

TEST_F(Cli, IncludeDirectoriesAndOutputOption) {
  dir.write("src/main.s", ".include \"a.s\"\n.include \"b.s\"\n");
  dir.write("one/a.s", "PUSH\n");
  dir.write("two/b.s", "HALT\n");
  // Each include file sits in just one of the directories, so both the detached and the attached
  // form of -I must work.
  Outcome r = run(lorvas() + " -I one -Itwo -o out.bin src/main.s");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(code_words(file_bytes("out.bin")), (std::vector<int32_t>{9, 143}));
  r = run(lorvas() + " -oout2.bin -I one src/main.s");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "src/main.s:2: cannot find include file \"b.s\"\n");
}

TEST_F(Cli, ErrorsLeaveNoOutputBehind) {
  dir.write("bad.s", "PUSH\n\nFROB\n");
  // An output from an earlier run must disappear too when assembly fails, or it could be taken for
  // the new result.
  dir.write("bad.byte", "stale output of an older run");
  Outcome r = run(lorvas() + " bad.s");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "bad.s:3: unknown instruction `FROB'\n");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"bad.s"});

  r = run(lorvas() + " missing.s");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "missing.s: cannot open: No such file or directory\n");

  dir.write("good.s", "HALT\n");
  r = run(lorvas() + " -o no/such/dir/x.byte good.s");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("lorvas: no/such/dir/x.byte: cannot create a temporary file"), std::string::npos) << r.err;
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"bad.s", "good.s"}));

  // Wrong usage exits with 2, a failed run with 1.
  EXPECT_EQ(run(lorvas()).status, 2);
  EXPECT_EQ(run(lorvas() + " -x good.s").status, 2);
}

TEST_F(Cli, DisassemblerOutputAssemblesBack) {
  dir.write("p.s", "#!/bin/run\n.global g = [0: \"s\", 1.5]\nl: EXT_CALL1 vesk_x\nJUMP l\n");
  ASSERT_EQ(run(lorvas() + " p.s").status, 0);
  Outcome r = run(lorvdis() + " p.byte");
  ASSERT_EQ(r.status, 0) << r.err;
  dir.write("back.s", r.out);
  ASSERT_EQ(run(lorvas() + " back.s").status, 0);
  EXPECT_EQ(file_bytes("back.byte"), file_bytes("p.byte"));
  // The executable mode shows that the "#!" line survived the round trip.
  EXPECT_EQ(mode_of("back.byte"), 0755u);
}

TEST_F(Cli, DisassemblerRejectsBadFiles) {
  // Ten bytes, fewer than the trailer alone needs.
  dir.write("short", "0123456789");
  Outcome r = run(lorvdis() + " short");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "lorvdis: short: not a bytecode executable: shorter than the 16-byte trailer\n");
  EXPECT_EQ(r.out, "");
  r = run(lorvdis() + " absent");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "lorvdis: absent: cannot open: No such file or directory\n");
  EXPECT_EQ(run(lorvdis()).status, 2);
}

}  // namespace
}  // namespace lorvasm::testing
