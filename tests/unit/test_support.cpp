/*
 * Gives tests scratch directories, executable images built in memory and a way to run a program
 * and capture what it prints. The pieces chain together: an ExecutableImage is filled or taken
 * from minimal_executable, bytes lays it out, TempDir::write puts it on disk with a mode, and
 * run_process starts it and collects both output streams. A failure to create a directory or pipe,
 * or to assemble the global data, throws std::runtime_error, while a child that cannot be started
 * shows up in its exit status. The assembled global data is the one piece of state shared between
 * calls.
 */
#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lorvasm.h"

namespace lorv_test {

TempDir::TempDir()
{
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/lorv-test-XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer with its own
  // terminator.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir()
{
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string &name, const std::string &contents, int mode) const
{
  std::string p = file(name);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << contents;
  // Closing flushes the stream, so the contents are on disk before the path is handed out. The
  // chmod that follows sets the mode exactly, without the umask cutting bits from it.
  f.close();
  chmod(p.c_str(), mode_t(mode));
  return p;
}

std::string read_file(const std::string &path)
{
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

namespace {
// Most significant byte first: 0x01020304 is appended as 01 02 03 04.
void put_be32(std::string &out, uint32_t v)
{
  out += char(v >> 24);
  out += char(v >> 16);
  out += char(v >> 8);
  out += char(v);
}
}  // namespace

std::string ExecutableImage::bytes() const
{
  std::string out = prefix;
  for (const Section &s : sections) out += s.contents;
  // The table follows all the contents, one entry per section in the same order: name, then
  // big-endian length. An override changes just the recorded length, so the contents written above
  // stay whole and the two disagree.
  for (size_t i = 0; i < sections.size(); i++) {
    out += sections[i].name.substr(0, 4);
    auto it = length_overrides.find(i);
    put_be32(out, it != length_overrides.end() ? it->second : uint32_t(sections[i].contents.size()));
  }
  // A negative count_override means the true number of sections, so an override of 0 is still
  // recorded as 0.
  put_be32(out, count_override >= 0 ? uint32_t(count_override) : uint32_t(sections.size()));
  out += magic.substr(0, 12);
  return out;
}

const char *const builtin_exception_globals = R"(
.global Out_of_memory = [248: "Out_of_memory", -1]
.global Sys_error = [248: "Sys_error", -2]
.global Failure = [248: "Failure", -3]
.global Invalid_argument = [248: "Invalid_argument", -4]
.global End_of_file = [248: "End_of_file", -5]
.global Division_by_zero = [248: "Division_by_zero", -6]
.global Not_found = [248: "Not_found", -7]
.global Match_failure = [248: "Match_failure", -8]
.global Stack_overflow = [248: "Stack_overflow", -9]
.global Sys_blocked_io = [248: "Sys_blocked_io", -10]
.global Assert_failure = [248: "Assert_failure", -11]
.global Undefined_recursive_module = [248: "Undefined_recursive_module", -12]
)";

ExecutableImage minimal_executable()
{
  ExecutableImage image;
  // One word: opcode 143 (HALT), little-endian.
  image.sections.push_back({"CODE", std::string("\x8f\x00\x00\x00", 4)});
  image.sections.push_back({"PRIM", ""});
  // The global data: a block of tag 0 holding the builtin exceptions.
  static const std::string data = [] {
    lorvasm::AssembleResult r = lorvasm::assemble_string(std::string(builtin_exception_globals) + "HALT\n");
    if (!r.ok) throw std::runtime_error(r.error);
    lorvasm::Bytes bytes = lorvasm::data_bytes(r.bytes);
    return std::string(bytes.begin(), bytes.end());
  }();
  image.sections.push_back({"DATA", data});
  return image;
}

ProcessResult run_process(const std::string &path, const std::vector<std::string> &argv,
                          const std::vector<std::string> &env, const std::string &cwd, const std::string &input)
{
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0 || pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");
  std::vector<char *> c_argv, c_env;
  for (const std::string &a : argv) c_argv.push_back(const_cast<char *>(a.c_str()));
  c_argv.push_back(nullptr);
  for (const std::string &e : env) c_env.push_back(const_cast<char *>(e.c_str()));
  c_env.push_back(nullptr);
  // Both pointer arrays are complete before the fork, so the child only makes system calls before
  // execve. They borrow the strings of argv and env, which outlive the call.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(in_pipe[0]), close(in_pipe[1]);
    close(out_pipe[0]), close(out_pipe[1]), close(err_pipe[0]), close(err_pipe[1]);
    // Status 126 tells of a bad working directory and 125 of a failed execve. _exit leaves without
    // flushing stdio buffers copied from the parent.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(path.c_str(), c_argv.data(), c_env.data());
    _exit(125);
  }
  // The parent must drop its copies of the write ends, or the reads below would never see end of
  // file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  // The input is small enough for the pipe: write it all, then end it.
  if (!input.empty() && write(in_pipe[1], input.data(), input.size()) != ssize_t(input.size()))
    throw std::runtime_error("input too large for the pipe");
  close(in_pipe[1]);
  ProcessResult result{"", "", -1};
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    // An interrupted poll is simply retried. Both streams are drained together, so a child filling
    // one pipe cannot stall while the parent waits on the other.
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so a finished stream drops out while the other goes
        // on.
        fds[i].fd = -1;
        open_fds--;
      } else {
        (i == 0 ? result.out : result.err).append(buf, size_t(n));
      }
    }
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // A child killed by signal 6 gives 134.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

}  // namespace lorv_test
