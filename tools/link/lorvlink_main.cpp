// lorvlink [-o output] [-L dir]... [--source file.c] [-v] program.byte
//
// Writes the C source of the native executable (lorvlink.h) and links it
// with the static runtime of the installation lorvlink belongs to, found
// from lorvlink's own location (bin/../lib, bin/../include), and with the
// libraries of primitives the program names in its DLLS section. Those are
// looked for, as NAME.so, in the -L directories, then VESK_LD_LIBRARY_PATH,
// then the program's DLPT directories, then the installation's lib/lorv; the
// native executable records the directory each was found in, and loads it
// from there when it starts.
#include "lorvlink.h"

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lorvasm.h"

extern char **environ;

namespace {

int usage()
{
  std::fprintf(stderr, "usage: lorvlink [-o output] [-L dir]... [--source file.c] [-v] program.byte\n");
  return 2;
}

int fail(const std::string &message)
{
  std::fprintf(stderr, "lorvlink: %s\n", message.c_str());
  return 1;
}

bool is_regular_file(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string directory_of(const std::string &path)
{
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The installation prefix: the parent of the directory lorvlink runs from.
std::optional<std::string> installation_prefix()
{
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::nullopt;
  self[n] = '\0';
  return directory_of(directory_of(self));
}

std::vector<std::string> split(const std::string &text, char sep)
{
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) parts.push_back(part);
  if (!text.empty() && text.back() == sep) parts.emplace_back();
  return parts;
}

// The absolute path of a library of primitives, or "" when none is found.
std::string find_library(const std::string &name, const std::vector<std::string> &dirs)
{
  std::string file = name + ".so";
  std::string found;
  if (file.find('/') != std::string::npos) {
    if (is_regular_file(file)) found = file;
  } else {
    for (const std::string &dir : dirs) {
      std::string candidate = (dir.empty() ? "." : dir) + "/" + file;
      if (is_regular_file(candidate)) {
        found = candidate;
        break;
      }
    }
  }
  if (found.empty()) return "";
  char resolved[PATH_MAX];
  return realpath(found.c_str(), resolved) != nullptr ? std::string(resolved) : "";
}

// Runs the command; its exit status, or -1 when it could not be started.
int run(const std::vector<std::string> &command, bool verbose)
{
  if (verbose) {
    for (const std::string &word : command) std::fprintf(stderr, "%s ", word.c_str());
    std::fprintf(stderr, "\n");
  }
  std::vector<char *> argv;
  for (const std::string &word : command) argv.push_back(const_cast<char *>(word.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status;
  while (waitpid(pid, &status, 0) == -1)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool write_file(const std::string &path, const std::string &text)
{
  FILE *f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv)
{
  std::string output, input, source_only;
  std::vector<std::string> lib_dirs;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-o" || arg == "-L" || arg == "--source") {
      if (i + 1 >= argc) return usage();
      std::string next = argv[++i];
      if (arg == "-o") output = next;
      else if (arg == "-L") lib_dirs.push_back(next);
      else source_only = next;
    } else if (arg.size() > 2 && arg.compare(0, 2, "-L") == 0) {
      lib_dirs.push_back(arg.substr(2));
    } else if (arg == "-v") {
      verbose = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage();
    } else {
      if (!input.empty()) return usage();
      input = arg;
    }
  }
  if (input.empty()) return usage();
  if (output.empty() && source_only.empty()) {
    // prog.byte -> prog; any other name needs -o.
    if (input.size() <= 5 || input.compare(input.size() - 5, 5, ".byte") != 0 || input[input.size() - 6] == '/')
      return fail("give the output's name with -o");
    output = input.substr(0, input.size() - 5);
  }

  std::string error;
  std::optional<lorvasm::Bytes> file = lorvasm::read_file(input, &error);
  if (!file) return fail(error);
  lorvlink::Program program;
  if (!lorvlink::read_program(*file, program, error)) return fail(input + ": " + error);
  std::string source;
  if (!lorvlink::generate_source(program, source, error)) return fail(input + ": " + error);
  if (!source_only.empty()) {
    if (!write_file(source_only, source)) return fail("cannot write " + source_only + ": " + std::strerror(errno));
    return 0;
  }

  std::optional<std::string> prefix = installation_prefix();
  if (!prefix) return fail("cannot find where lorvlink is installed");
  std::string runtime_lib = *prefix + "/lib/liblorv.a";
  if (!is_regular_file(runtime_lib))
    return fail("cannot find the static runtime " + runtime_lib + " (lorvlink runs from an installation)");

  // The search path of the libraries of primitives, in the launcher's order.
  std::vector<std::string> search = lib_dirs;
  if (const char *env = std::getenv("VESK_LD_LIBRARY_PATH"); env != nullptr)
    for (const std::string &dir : split(env, ':')) search.push_back(dir);
  for (const std::string &dir : program.library_dirs) search.push_back(dir);
  search.push_back(*prefix + "/lib/lorv");
  std::vector<std::string> libraries;
  for (const std::string &name : program.libraries) {
    std::string path = find_library(name, search);
    if (path.empty()) return fail("cannot find the library of primitives " + name + ".so (give its directory with -L)");
    libraries.push_back(path);
  }

  const char *tmpdir = std::getenv("TMPDIR");
  std::string scratch_pattern = std::string(tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp") + "/lorvlink.XXXXXX";
  std::vector<char> pattern(scratch_pattern.begin(), scratch_pattern.end());
  pattern.push_back('\0');
  char *scratch = mkdtemp(pattern.data());
  if (scratch == nullptr) return fail(std::string("cannot make a scratch directory: ") + std::strerror(errno));
  std::string source_file = std::string(scratch) + "/main.c";
  // Linked beside the output and renamed over it: a failed link leaves no
  // half-written executable, and an older one stays whole until replaced.
  std::string partial = output + ".lorvlink-partial";
  int status = 1;
  if (!write_file(source_file, source)) {
    fail("cannot write " + source_file);
  } else {
    std::vector<std::string> command;
    const char *cc = std::getenv("CC");
    for (const std::string &word : split(cc != nullptr && cc[0] != '\0' ? cc : "cc", ' '))
      if (!word.empty()) command.push_back(word);
    for (const char *flag : {"-m32", "-std=c99", "-o"}) command.push_back(flag);
    command.push_back(partial);
    command.push_back(source_file);
    // The libraries first: the runtime's members that only they use are
    // then pulled from the archive that follows, and exported to them.
    for (const std::string &lib : libraries) command.push_back(lib);
    command.push_back(runtime_lib);
    for (const std::string &flag : split(VESK_EMBED_LIBS, ' '))
      if (!flag.empty()) command.push_back(flag);
    for (const std::string &lib : libraries) command.push_back("-Wl,-rpath," + directory_of(lib));
    int rc = run(command, verbose);
    if (rc == -1) fail("cannot run the C compiler " + command[0]);
    else if (rc != 0) fail("the C compiler failed (exit status " + std::to_string(rc) + ")");
    else if (std::rename(partial.c_str(), output.c_str()) != 0) fail("cannot write " + output + ": " + std::strerror(errno));
    else status = 0;
    if (status != 0) std::remove(partial.c_str());
  }
  std::remove(source_file.c_str());
  rmdir(scratch);
  return status;
}
