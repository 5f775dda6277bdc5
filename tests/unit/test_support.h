// Helpers shared by the unit tests: temporary directories, executable files
// built byte by byte, and running a program as a separate process.
#ifndef LORV_TEST_SUPPORT_H
#define LORV_TEST_SUPPORT_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace lorv_test {

// A fresh directory, removed with its contents at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  // Writes a file in the directory and returns its path.
  std::string write(const std::string &name, const std::string &contents, int mode = 0644) const;

 private:
  std::string path_;
};

std::string read_file(const std::string &path);

struct Section {
  std::string name;  // 4 characters
  std::string contents;
};

// The bytes of an executable: prefix, sections, table and trailer. The
// count and lengths recorded can be overridden to make malformed files.
struct ExecutableImage {
  std::string prefix;
  std::vector<Section> sections;
  std::string magic = "Vesk1999X030";
  int64_t count_override = -1;
  std::map<size_t, uint32_t> length_overrides;  // entry index -> recorded length
  std::string bytes() const;
};

// Assembly declaring the builtin exceptions as fields 0 to 11 of the global
// data, which every executable must hold. A constant, usable in the static
// tables of other files.
extern const char *const builtin_exception_globals;

// A small well-formed executable: CODE holding one HALT, PRIM, DATA.
ExecutableImage minimal_executable();

struct ProcessResult {
  std::string out;
  std::string err;
  int status;  // exit code, or 128 + signal number
};

// Runs path with argv (argv[0] given explicitly), in directory cwd, with
// exactly the environment env.
ProcessResult run_process(const std::string &path, const std::vector<std::string> &argv,
                          const std::vector<std::string> &env, const std::string &cwd = ".",
                          const std::string &input = "");

}  // namespace lorv_test

#endif
