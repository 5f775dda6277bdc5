// Helpers shared by the assembler tests.
#ifndef LORVASM_TEST_SUPPORT_H
#define LORVASM_TEST_SUPPORT_H

#include "lorvasm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace lorvasm::testing {

// Assembles `source` and fails the test on an error.
inline Bytes assemble_ok(const std::string& source, const std::string& name = "t.s") {
  AssembleResult r = assemble_string(source, name);
  // ASSERT macros need a void function, so after an error the test is marked failed but runs on
  // with whatever bytes came back.
  EXPECT_TRUE(r.ok) << r.error << "\nsource:\n" << source;
  return r.bytes;
}

// Reads digits in pairs, so spaces may stand only between whole bytes: "00 FF01" gives three
// bytes.
inline Bytes hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// A fresh directory, removed with its contents at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lorvasm-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs a writable, terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) std::abort();
    path_ = name.data();
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string write(const std::string& name, const std::string& text) const {
    std::filesystem::path p = path_ / name;
    // Lets callers name files such as "sub/a.s" without creating the directory first.
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // Lists subdirectories as well as files, relative to the root and sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path_))
      names.push_back(std::filesystem::relative(e.path(), path_).string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace lorvasm::testing

#endif
