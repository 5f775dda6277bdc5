// The fuzz targets on their seed corpora: every reader seed is a value and
// every whole-executable seed loads (or stops where its name says), and every
// truncation of a seed is refused, without a crash, a sanitizer report or a
// broken heap (the targets verify it after each input).
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exec_target.h"
#include "gc/minor_gc.h"
#include "input_value_target.h"
#include "interp/signals.h"
#include "interp_harness.h"
#include "lorvasm.h"
#include "startup/startup.h"
#include "vesk/alloc.h"
#include "test_support.h"

namespace {

std::vector<std::filesystem::path> seeds(const char *dir)
{
  std::vector<std::filesystem::path> found;
  for (const auto &entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file()) found.push_back(entry.path());
  return found;
}

int open_descriptors()
{
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) count++;
  closedir(dir);
  return count;
}

TEST(FuzzCorpus, SeedsAreReadAndTheirTruncationsRefused)
{
  lorv_test::GlobalData globals;
  std::vector<std::filesystem::path> files = seeds(LORV_FUZZ_CORPUS_DIR);
  ASSERT_FALSE(files.empty());
  for (const auto &file : files) {
    std::string bytes = lorv_test::read_file(file.string());
    const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
    EXPECT_EQ(lorv_fuzz::read_marshalled(data, bytes.size()), 1) << file;
    for (size_t cut = 0; cut < bytes.size(); cut++)
      EXPECT_EQ(lorv_fuzz::read_marshalled(data, cut), 0) << file << " cut at " << cut;
  }
}

lorv_fuzz::load_outcome load(const std::string &bytes)
{
  return lorv_fuzz::load_executable(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

// Seeds that stop before the end of the start-up, by design.
const std::pair<const char *, const char *> stopping_seeds[] = {
    {"missing_library.byte", "cannot load shared library lorv_fuzz_no_such_library"},
};

TEST(FuzzExecCorpus, SeedsLoadAndTheirTruncationsAreRefused)
{
  lorv_test::GlobalData globals;
  std::vector<std::filesystem::path> files = seeds(LORV_FUZZ_EXEC_CORPUS_DIR);
  ASSERT_FALSE(files.empty());
  int descriptors = open_descriptors();
  for (const auto &file : files) {
    SCOPED_TRACE(file.filename().string());
    std::string bytes = lorv_test::read_file(file.string());
    const char *stops_with = nullptr;
    for (const auto &[name, message] : stopping_seeds)
      if (file.filename() == name) stops_with = message;
    if (stops_with == nullptr) {
      EXPECT_EQ(load(bytes), lorv_fuzz::load_outcome::loaded) << lorv_fuzz::last_fatal_error();
    } else {
      EXPECT_EQ(load(bytes), lorv_fuzz::load_outcome::fatal_error);
      EXPECT_EQ(std::string(lorv_fuzz::last_fatal_error()).rfind(stops_with, 0), 0u) << lorv_fuzz::last_fatal_error();
    }
    for (size_t cut = 0; cut < bytes.size(); cut++)
      EXPECT_EQ(load(bytes.substr(0, cut)), lorv_fuzz::load_outcome::not_executable) << "cut at " << cut;
  }
  // What one start-up opened is closed, whichever step it stopped at.
  EXPECT_EQ(open_descriptors(), descriptors);
}

// Each way a start-up can end, twice in a row and in turn with the others:
// what one input leaves behind must not change how the next one loads.
TEST(FuzzExecTarget, EveryOutcomeAndItsMessageRepeat)
{
  lorv_test::GlobalData globals;
  struct Case {
    const char *what;
    std::string source;
    lorv_fuzz::load_outcome outcome;
    const char *message;
  };
  const std::string exceptions = ".include \"exceptions.s\"\n";
  const Case cases[] = {
      {"loaded", exceptions + ".prim vesk_sys_exit\n    HALT\n", lorv_fuzz::load_outcome::loaded, ""},
      {"wrong magic", exceptions + "    HALT\n.magic \"Vesk1999X029\"\n", lorv_fuzz::load_outcome::not_executable,
       ""},
      {"no CODE", exceptions + ".layout\n.place PRIM\n.place DATA\n", lorv_fuzz::load_outcome::fatal_error,
       "section `CODE' is missing"},
      {"no PRIM", exceptions + ".layout\n.place CODE\n.place DATA\n    HALT\n", lorv_fuzz::load_outcome::fatal_error,
       "no PRIM section"},
      {"unknown primitive", exceptions + "    EXT_CALL1 vesk_no_such_primitive\n    HALT\n",
       lorv_fuzz::load_outcome::fatal_error, "unknown C primitive `vesk_no_such_primitive'"},
      {"DATA not marshalled",
       ".layout\n.place CODE\n.place PRIM\n.section \"DATA\" x\"01020304 00000001 00000000 00000000 00000000\" 0x40\n"
       "    HALT\n",
       lorv_fuzz::load_outcome::raised, ""},
  };
  std::vector<std::string> bytes;
  for (const Case &c : cases) {
    lorvasm::AssembleResult r =
        lorvasm::assemble_string(c.source, c.what, {std::string(LORV_FUZZ_EXEC_CORPUS_DIR) + "/../exec_seeds", LORV_STDLIB_DIR});
    ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
    bytes.emplace_back(r.bytes.begin(), r.bytes.end());
  }
  for (int round = 0; round < 2; round++) {
    for (size_t i = 0; i < std::size(cases); i++) {
      SCOPED_TRACE(cases[i].what);
      EXPECT_EQ(load(bytes[i]), cases[i].outcome);
      if (cases[i].outcome == lorv_fuzz::load_outcome::fatal_error) {
        EXPECT_STREQ(lorv_fuzz::last_fatal_error(), cases[i].message);
      }
    }
  }
}

}  // namespace

// A collection during the start-up (the reader runs pending actions when it
// finishes) moves the global data in place before the input: the target
// must put back the moved block, not the address it had.
TEST(FuzzExecTarget, GlobalDataInPlaceSurviveACollectionDuringTheLoad)
{
  lorv_test::GlobalData globals;
  std::string bytes = lorv_test::read_file(std::string(LORV_FUZZ_EXEC_CORPUS_DIR) + "/minimal.byte");
  value young = vesk_alloc(1, 0);
  VESK_FIELD(young, 0) = VESK_INT(77);
  vesk_global_data = young;
  vesk_request_minor_gc();
  EXPECT_EQ(load(bytes), lorv_fuzz::load_outcome::loaded);
  EXPECT_NE(vesk_global_data, young);
  EXPECT_FALSE(vesk::is_young(vesk_global_data));
  EXPECT_EQ(VESK_FIELD(vesk_global_data, 0), VESK_INT(77));
}
