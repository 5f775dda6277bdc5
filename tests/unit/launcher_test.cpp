// The launcher as users meet it: options, reports, messages and exit codes,
// checked on standard output, standard error and exit status.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "vesk/startup.h"

using lorv_test::ExecutableImage;
using lorv_test::TempDir;

namespace {

const std::string lorvrun = LORVRUN_PATH;

// The launcher accepted the file and ran it: the fixture programs only halt.
const std::string STARTED = "<started>";

struct LauncherCase {
  const char *name;
  std::vector<std::string> args;  // after argv[0]; @D@ is the fixture directory
  std::vector<std::string> env;   // added to a minimal environment
  std::string out;                // expected standard output, or STARTED
  std::string err;                // expected standard error
  int status;
};

// Test names, not bytes, in listings.
void PrintTo(const LauncherCase &c, std::ostream *os) { *os << c.name; }

std::string usage()
{
  return "Usage: lorvrun [<options>] [--] <executable> [<command-line>]\n"
         "Options are:\n"
         "  -b  Set runtime parameter b (detailed exception backtraces)\n"
         "  -config  Print configuration values and exit\n"
         "  -I <dir>  Add <dir> to the list of DLL search directories\n"
         "  -m  Print the magic number of <executable> and exit\n"
         "  -M  Print the magic number expected by this runtime and exit\n"
         "  -p  Print the names of the primitives known to this runtime\n"
         "  -t  Trace the execution of the bytecode interpreter (specify multiple\n"
         "      times to increase verbosity)\n"
         "  -v  Set runtime parameter v=61 (GC event information)\n"
         "  -version  Print version string and exit\n"
         "  -vnum  Print short version number and exit\n"
         "  -help  Display this list of options\n"
         "  --help  Display this list of options\n";
}

std::string config(const std::string &stdlib, const std::vector<std::string> &dirs)
{
  std::string s = "version: 4.13.1\n"
                  "standard_library_default: /usr/lib/lorv\n"
                  "standard_library: " + stdlib + "\n"
                  "int_size: 31\nword_size: 32\nos_type: Unix\nhost: i686-pc-linux-gnu\n"
                  "flat_float_array: true\nsupports_afl: true\nwindows_unicode: false\n"
                  "supports_shared_libraries: true\nno_naked_pointers: false\n"
                  "profinfo: false\nprofinfo_width: 0\nexec_magic_number: Vesk1999X030\n"
                  "shared_libs_path:\n";
  for (const std::string &d : dirs) s += "  " + d + "\n";
  return s;
}

std::string primitive_names()
{
  std::string s;
  for (int i = 0; vesk_names_of_builtin_cprim[i] != nullptr; i++) s += std::string(vesk_names_of_builtin_cprim[i]) + "\n";
  return s;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// Fixture files, shared by every case.
class LauncherTest : public ::testing::TestWithParam<LauncherCase> {
 protected:
  static void SetUpTestSuite()
  {
    dir = new TempDir();
    mkdir(dir->file("bin").c_str(), 0755);
    ExecutableImage good = lorv_test::minimal_executable();
    dir->write("prog", good.bytes());
    dir->write("-name", good.bytes());
    ExecutableImage script = good;
    script.prefix = "#!/usr/bin/lorvrun\n";
    dir->write("lorvscript", script.bytes(), 0755);
    ExecutableImage bad_magic = good;
    bad_magic.magic = "Vesk1999X029";
    dir->write("badmagic", bad_magic.bytes());
    dir->write("bin/badmagic2", bad_magic.bytes());
    dir->write("short", "0123456789");
    dir->write("empty16", ExecutableImage{}.bytes());
    ExecutableImage too_many = good;
    too_many.count_override = 1000;
    dir->write("toomany", too_many.bytes());
    ExecutableImage huge_count = good;
    huge_count.count_override = 0x20000000;  // 8 × count wraps to 0 in 32 bits
    dir->write("hugecount", huge_count.bytes());
    ExecutableImage long_section = good;
    long_section.length_overrides[0] = 5000;
    dir->write("longsection", long_section.bytes());
    ExecutableImage wrapping = good;
    wrapping.length_overrides[0] = 0xFFFFFFFF;  // reads as -1, "absent", in 32 bits
    wrapping.length_overrides[1] = 0x80000001;
    dir->write("wrapping", wrapping.bytes());
    mkdir(dir->file("libdir").c_str(), 0755);
    dir->write("libdir/ld.conf", "/opt/one\n\n/opt/two");
    dir->write("bin/inpath", good.bytes());
  }
  static void TearDownTestSuite()
  {
    delete dir;
    dir = nullptr;
  }
  static TempDir *dir;
};

TempDir *LauncherTest::dir = nullptr;

TEST_P(LauncherTest, Behaves)
{
  const LauncherCase &c = GetParam();
  auto expand = [&](const std::string &s) { return replace_all(s, "@D@", dir->path()); };
  std::vector<std::string> argv{lorvrun};
  for (const std::string &a : c.args) argv.push_back(expand(a));
  std::vector<std::string> env{"PATH=" + dir->path() + "/bin:/usr/bin:/bin"};
  for (const std::string &e : c.env) env.push_back(expand(e));
  lorv_test::ProcessResult r = lorv_test::run_process(lorvrun, argv, env, dir->path());
  if (c.out == STARTED) {
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  } else {
    EXPECT_EQ(r.out, expand(c.out));
    EXPECT_EQ(r.err, expand(c.err));
    EXPECT_EQ(r.status, c.status);
  }
}

std::string not_bytecode(const std::string &file) { return "the file '" + file + "' is not a bytecode executable file\n"; }

// Requests for features that are not built are answered, once, and the program still runs.
const std::string no_backtraces = "exception backtraces are not available in this build\n";
const std::string no_event_trace = "the event trace is not available in this build\n";

const LauncherCase launcher_cases[] = {
    {"NoArgument", {}, {}, "", "no bytecode file specified\n", 127},
    {"OnlyOptions", {"-b", "-t", "-v"}, {}, "", no_backtraces + "no bytecode file specified\n", 127},
    {"UnknownOption", {"-x", "prog"}, {}, "", "unknown option -x\n", 127},
    {"SingleDash", {"-", "prog"}, {}, "", "unknown option -\n", 127},
    {"IncludeGluedToDir", {"-Idir", "prog"}, {}, "", "unknown option -Idir\n", 127},
    {"IncludeWithoutDir", {"-I"}, {}, "", "option '-I' needs an argument.\n", 127},
    {"Version", {"-version"}, {}, "The Lorv runtime, version 4.13.1\n", "", 0},
    {"VersionNumber", {"-vnum"}, {}, "4.13.1\n", "", 0},
    {"Help", {"-help"}, {}, usage(), "", 0},
    {"DoubleDashHelp", {"--help"}, {}, usage(), "", 0},
    {"ExpectedMagic", {"-M"}, {}, "Vesk1999X030\n", "", 0},
    {"OptionsActInOrder", {"-vnum", "-x"}, {}, "4.13.1\n", "", 0},
    {"Primitives", {"-p"}, {}, primitive_names(), "", 0},
    {"Config", {"-config"}, {}, config("/usr/lib/lorv", {}), "", 0},
    {"ConfigDoesNotOpenProgram", {"-config", "nosuch"}, {}, config("/usr/lib/lorv", {}), "", 0},
    {"ConfigWithDirsAndLdConf",
     {"-I", "first", "-I", "", "-config"},
     {"LORVLIB=@D@/libdir"},
     config("@D@/libdir", {"first", ".", "/opt/one", ".", "/opt/two"}),
     "",
     0},
    {"ConfigFallsBackToVesklib", {"-config"}, {"VESKLIB=@D@/libdir"}, config("@D@/libdir", {"/opt/one", ".", "/opt/two"}), "", 0},
    {"ProgramMagic", {"-m", "prog"}, {}, "Vesk1999X030\n", "", 0},
    {"WrongMagicStillPrinted", {"-m", "badmagic"}, {}, "Vesk1999X029\n", "", 0},
    {"MagicOfShortFile", {"-m", "short"}, {}, "", not_bytecode("short"), 127},
    {"MissingFile", {"nosuch"}, {}, "", "cannot find file 'nosuch'\n", 127},
    {"MissingFileWithSlash", {"./nosuch"}, {}, "", "cannot find file './nosuch'\n", 127},
    {"BareNameReportedAsFoundInPath", {"badmagic2"}, {}, "",
     "the file '@D@/bin/badmagic2' has not the right magic number: expected Vesk1999X030, got Vesk1999X029\n", 127},
    {"ShortFile", {"@D@/short"}, {}, "", not_bytecode("@D@/short"), 127},
    {"WrongMagic",
     {"@D@/badmagic"},
     {},
     "",
     "the file '@D@/badmagic' has not the right magic number: expected Vesk1999X030, got Vesk1999X029\n",
     127},
    {"SectionCountOutsideFile", {"@D@/toomany"}, {}, "", not_bytecode("@D@/toomany"), 127},
    {"SectionCountWrapping", {"@D@/hugecount"}, {}, "", not_bytecode("@D@/hugecount"), 127},
    {"SectionOutsideFile", {"@D@/longsection"}, {}, "", not_bytecode("@D@/longsection"), 127},
    {"SectionLengthsWrapping", {"@D@/wrapping"}, {}, "", not_bytecode("@D@/wrapping"), 127},
    {"RunsProgram", {"prog"}, {}, STARTED, "", 0},
    {"BacktraceOptionNotAvailable", {"-b", "prog"}, {}, "", no_backtraces, 0},
    {"BacktraceParameterNotAvailable", {"prog"}, {"LORVRUNPARAM=b"}, "", no_backtraces, 0},
    {"BacktraceRequestedTwiceToldOnce", {"-b", "prog"}, {"LORVRUNPARAM=b=2"}, "", no_backtraces, 0},
    {"BacktraceParameterOffIsSilent", {"prog"}, {"LORVRUNPARAM=b=0"}, STARTED, "", 0},
    {"EventTraceNotAvailable", {"prog"}, {"LORV_EVENTLOG_ENABLED=1"}, "", no_event_trace, 0},
    {"EventTraceEmptyValueStillAsks", {"prog"}, {"LORV_EVENTLOG_ENABLED="}, "", no_event_trace, 0},
    {"EventTracePrefixAloneIsSilent", {"prog"}, {"LORV_EVENTLOG_PREFIX=trace"}, STARTED, "", 0},
    {"BacktraceAndEventTraceBothTold", {"-b", "prog"}, {"LORV_EVENTLOG_ENABLED=p"}, "", no_event_trace + no_backtraces, 0},
    {"ConfigAfterProgramBelongsToIt", {"prog", "-config"}, {}, STARTED, "", 0},
    {"DoubleDashEndsOptions", {"--", "-name"}, {}, STARTED, "", 0},
    {"ScriptOnCommandLine", {"lorvscript"}, {}, STARTED, "", 0},
    {"NoSectionsAtAll", {"empty16"}, {}, "", "Fatal error: section `CODE' is missing\n", 134},
    {"FoundInPath", {"inpath"}, {}, STARTED, "", 0},
    {"OpeningMessages",
     {"-m", "inpath"},
     {"LORVRUNPARAM=v=0x100"},
     "Vesk1999X030\n",
     "Opening bytecode executable " + lorvrun + "\nNot a bytecode executable\n"
     "Opening bytecode executable " + lorvrun + "\nNot a bytecode executable\n"
     "Opening bytecode executable @D@/bin/inpath\n",
     0},
    {"MissingFileMessages",
     {"./nosuch"},
     {"LORVRUNPARAM=v=0x100"},
     "",
     "Opening bytecode executable " + lorvrun + "\nNot a bytecode executable\n"
     "Opening bytecode executable " + lorvrun + "\nNot a bytecode executable\n"
     "Opening bytecode executable ./nosuch\nCannot open file\ncannot find file './nosuch'\n",
     127},
    {"VeskrunparamWhenLorvrunparamUnset",
     {"-m", "short"},
     {"VESKRUNPARAM=v=0x100"},
     "",
     "Opening bytecode executable " + lorvrun + "\nNot a bytecode executable\n"
     "Opening bytecode executable " + lorvrun + "\nNot a bytecode executable\n"
     "Opening bytecode executable short\nNot a bytecode executable\n" + not_bytecode("short"),
     127},
    {"VeskrunparamIgnoredWhenLorvrunparamSet",
     {"-m", "short"},
     {"LORVRUNPARAM=", "VESKRUNPARAM=v=0x100"},
     "",
     not_bytecode("short"),
     127},
};

INSTANTIATE_TEST_SUITE_P(Cases, LauncherTest, ::testing::ValuesIn(launcher_cases),
                         [](const ::testing::TestParamInfo<LauncherCase> &info) { return info.param.name; });

// How the launcher finds the bytecode it carries: its own argv[0] and the
// running executable, before any option is looked at.
class SelfLocation : public ::testing::Test {
 protected:
  TempDir dir;
  lorv_test::ProcessResult run(const std::string &path, const std::string &argv0, const std::vector<std::string> &args,
                               const std::string &path_env)
  {
    std::vector<std::string> argv{argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    return lorv_test::run_process(path, argv, {"PATH=" + path_env}, dir.path());
  }
};

TEST_F(SelfLocation, LauncherWithAppendedSectionsRunsThemAndKeepsOptionsForTheProgram)
{
  std::string bundled = dir.write("bundled", lorv_test::read_file(lorvrun) + lorv_test::minimal_executable().bytes(), 0755);
  lorv_test::ProcessResult r = run(bundled, bundled, {"-version"}, "/usr/bin:/bin");
  EXPECT_EQ(r.out, "") << "-version belongs to the bundled program";
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(SelfLocation, Argv0NamingAnExecutableRunsIt)
{
  std::string prog = dir.write("prog", lorv_test::minimal_executable().bytes());
  lorv_test::ProcessResult r = run(lorvrun, prog, {"-version"}, "/usr/bin:/bin");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(SelfLocation, Argv0ScriptIsRefused)
{
  ExecutableImage script = lorv_test::minimal_executable();
  script.prefix = "#!/usr/bin/lorvrun\n";
  std::string path = dir.write("script", script.bytes(), 0755);
  lorv_test::ProcessResult r = run(lorvrun, path, {"-vnum"}, "/usr/bin:/bin");
  EXPECT_EQ(r.out, "4.13.1\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(SelfLocation, BareArgv0FoundOnlyInCurrentDirectoryIsNotRun)
{
  dir.write("lorvrun", lorv_test::minimal_executable().bytes());
  lorv_test::ProcessResult r = run(lorvrun, "lorvrun", {"-vnum"}, "/usr/bin:/bin");
  EXPECT_EQ(r.out, "4.13.1\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(SelfLocation, BareArgv0FoundThroughPathIsRun)
{
  mkdir(dir.file("bin").c_str(), 0755);
  dir.write("bin/tool", lorv_test::minimal_executable().bytes());
  lorv_test::ProcessResult r = run(lorvrun, "tool", {"-vnum"}, dir.path() + "/bin");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(SelfLocation, EmptyPathEntryStandsForCurrentDirectory)
{
  dir.write("tool", lorv_test::minimal_executable().bytes());
  lorv_test::ProcessResult r = run(lorvrun, "tool", {"-vnum"}, "/nonexistent:");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
