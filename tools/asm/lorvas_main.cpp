// lorvas [-I dir]... [-o output] input.s
#include "lorvasm.h"

#include <cstdio>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Gives exit status 2 for a bad command line, as opposed to 1 when assembling or writing fails.
int usage()
{
  std::fprintf(stderr, "usage: lorvas [-I dir]... [-o output] input.s\n");
  return 2;
}

// input.s -> input.byte; any other name gets ".byte" appended.
std::string default_output(const std::string &input)
{
  // "dir/a.s" becomes "dir/a.byte", but a file called just ".s" keeps its name and becomes
  // ".s.byte". The size test also makes the look at the character before the suffix valid.
  if (input.size() > 2 && input.compare(input.size() - 2, 2, ".s") == 0 && input[input.size() - 3] != '/')
    return input.substr(0, input.size() - 2) + ".byte";
  return input + ".byte";
}

}  // namespace

int main(int argc, char **argv)
{
  std::vector<std::string> include_dirs;
  std::string output, input;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-I" || arg == "-o") {
      if (i + 1 >= argc) return usage();
      (arg == "-I" ? include_dirs.emplace_back() : output) = argv[++i];
    } else if (arg.size() > 2 && arg.compare(0, 2, "-I") == 0) {
      include_dirs.push_back(arg.substr(2));
    } else if (arg.size() > 2 && arg.compare(0, 2, "-o") == 0) {
      output = arg.substr(2);
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" does not get here; it is taken as an input name.
      return usage();
    } else {
      if (!input.empty()) return usage();
      input = arg;
    }
  }
  if (input.empty()) return usage();
  // Has to wait until the loop is over, since -o may follow the input name.
  if (output.empty()) output = default_output(input);

  lorvasm::AssembleResult result = lorvasm::assemble_file(input, include_dirs);
  if (!result.ok) {
    std::fprintf(stderr, "%s\n", result.error.c_str());
    // An older output would no longer match the source.
    std::error_code ec;
    // Guards the source itself when -o names the input file. If the output does not exist, the
    // error goes into ec instead of being thrown, and the remove then has nothing to delete.
    if (!std::filesystem::equivalent(output, input, ec)) std::remove(output.c_str());
    return 1;
  }
  std::string error = lorvasm::write_executable(output, result.bytes);
  if (!error.empty()) {
    std::fprintf(stderr, "lorvas: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
