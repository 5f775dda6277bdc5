// The reader's fuzz target on its seed corpus: every seed is a value, and
// every truncation of a seed is refused without a crash or a sanitizer report.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "input_value_target.h"
#include "interp_harness.h"
#include "test_support.h"

namespace {

std::vector<std::filesystem::path> seeds()
{
  std::vector<std::filesystem::path> found;
  for (const auto &entry : std::filesystem::directory_iterator(LORV_FUZZ_CORPUS_DIR))
    if (entry.is_regular_file()) found.push_back(entry.path());
  return found;
}

TEST(FuzzCorpus, SeedsAreReadAndTheirTruncationsRefused)
{
  lorv_test::GlobalData globals;
  std::vector<std::filesystem::path> files = seeds();
  ASSERT_FALSE(files.empty());
  for (const auto &file : files) {
    std::string bytes = lorv_test::read_file(file.string());
    const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
    EXPECT_EQ(lorv_fuzz::read_marshalled(data, bytes.size()), 1) << file;
    for (size_t cut = 0; cut < bytes.size(); cut++)
      EXPECT_EQ(lorv_fuzz::read_marshalled(data, cut), 0) << file << " cut at " << cut;
  }
}

}  // namespace
