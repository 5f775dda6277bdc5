// Reading the layout of an executable, and writing one without ever leaving a
// partial file behind. All offsets are 64-bit: the 32-bit fields of a hostile
// table cannot wrap them.
#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace lorvasm {

using namespace detail;

// Works backwards from the end of the file: the 16-byte trailer gives the section count, the count
// gives the table size, and the summed lengths give where the first section starts. With lengths
// 10 and 20 in a 100-byte file, the table starts at 100 - 16 - 16 = 68, the first section at 38
// and the second at 48. The magic is copied out but not compared with anything here.
std::optional<ExecutableLayout> read_layout(std::span<const uint8_t> file, std::string *error)
{
  auto fail = [&](const std::string &message) -> std::optional<ExecutableLayout> {
    if (error) *error = message;
    return std::nullopt;
  };
  uint64_t size = file.size();
  if (size < 16) return fail("not a bytecode executable: shorter than the 16-byte trailer");
  ExecutableLayout layout;
  const uint8_t *trailer = file.data() + size - 16;
  layout.section_count = get_be32(trailer);
  layout.magic.assign(reinterpret_cast<const char *>(trailer + 4), 12);
  uint64_t table_size = uint64_t(layout.section_count) * 8;
  // Must come before the subtraction that gives table_start, which would wrap for a count too
  // large for the file.
  if (table_size > size - 16)
    return fail("not a bytecode executable: a table of " + std::to_string(layout.section_count) +
                " sections does not fit in the " + std::to_string(size) + "-byte file");
  uint64_t table_start = size - 16 - table_size;
  uint64_t total = 0;
  for (uint32_t i = 0; i < layout.section_count; ++i) {
    const uint8_t *entry = file.data() + table_start + 8 * uint64_t(i);
    SectionEntry s;
    s.name.assign(reinterpret_cast<const char *>(entry), 4);
    s.length = get_be32(entry + 4);
    total += s.length;
    layout.sections.push_back(std::move(s));
  }
  // The lengths have to end exactly at the table, so an oversized sum is refused before it is
  // subtracted. Bytes left over at the front are legal and are reported through first_section.
  if (total > table_start)
    return fail("not a bytecode executable: the sections (" + std::to_string(total) +
                " bytes) do not fit before the section table at byte " + std::to_string(table_start));
  layout.first_section = table_start - total;
  uint64_t offset = layout.first_section;
  for (SectionEntry &s : layout.sections) {
    s.offset = offset;
    offset += s.length;
  }
  return layout;
}

std::optional<Bytes> find_section(std::span<const uint8_t> file, std::string_view name)
{
  std::optional<ExecutableLayout> layout = read_layout(file);
  if (!layout) return std::nullopt;
  // Searches from the back, so of two sections with the same name the later table entry wins. The
  // offsets can be used unchecked because read_layout has proved that they lie inside the file.
  for (auto it = layout->sections.rbegin(); it != layout->sections.rend(); ++it)
    if (it->name == name) return Bytes(file.begin() + it->offset, file.begin() + it->offset + it->length);
  return std::nullopt;
}

std::vector<int32_t> code_words(std::span<const uint8_t> file)
{
  std::vector<int32_t> words;
  std::optional<Bytes> code = find_section(file, "CODE");
  if (!code) return words;
  for (size_t i = 0; i + 4 <= code->size(); i += 4) words.push_back(int32_t(get_le32(&(*code)[i])));
  return words;
}

std::vector<std::string> section_names(std::span<const uint8_t> file, std::string_view name)
{
  std::vector<std::string> names;
  std::optional<Bytes> bytes = find_section(file, name);
  if (!bytes) return names;
  size_t i = 0;
  // An empty name stops the outer loop. A last name that runs to the end of the section without
  // its zero byte is still kept: the bytes of "ab", zero, "cd" give two names.
  while (i < bytes->size() && (*bytes)[i] != 0) {
    size_t start = i;
    while (i < bytes->size() && (*bytes)[i] != 0) ++i;
    names.emplace_back(bytes->begin() + start, bytes->begin() + i);
    // Steps over the zero byte. After an unterminated last name this leaves i one past the size,
    // which the loop conditions tolerate.
    ++i;
  }
  return names;
}

std::optional<Bytes> read_file(const std::string &path, std::string *error)
{
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    if (error) *error = path + ": cannot open: " + std::strerror(errno);
    return std::nullopt;
  }
  Bytes bytes;
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  // fread returns 0 both at end of file and on an error, so the stream must be asked which it was,
  // and before fclose makes it unusable.
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    if (error) *error = path + ": read error";
    return std::nullopt;
  }
  return bytes;
}

std::string write_executable(const std::string &path, std::span<const uint8_t> bytes)
{
  std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  // The temporary file sits in the target's own directory because rename cannot move a file across
  // file systems.
  std::string temp = (dir.empty() ? std::string(".") : dir.string()) + "/." + target.filename().string() + ".tmpXXXXXX";
  // mkstemp overwrites the X characters in place, so it needs a writable, zero-terminated buffer.
  // Later steps use the name it leaves there.
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) return path + ": cannot create a temporary file: " + std::strerror(errno);
  // For failures while fd is still open. The message is built first, since close and unlink may
  // change errno.
  auto fail = [&](const char *what) {
    std::string message = path + ": " + what + ": " + std::strerror(errno);
    close(fd);
    unlink(name.data());
    return message;
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // An interrupted write stored nothing, so it is retried from the same position.
      if (errno == EINTR) continue;
      return fail("write error");
    }
    // write may accept fewer bytes than asked; the loop goes on from where it stopped.
    done += size_t(n);
  }
  bool script = bytes.size() >= 2 && bytes[0] == '#' && bytes[1] == '!';
  // mkstemp creates the file readable and writable by its owner alone, so the final mode has to be
  // set explicitly, and before the rename makes the file visible under its real name.
  if (fchmod(fd, script ? 0755 : 0644) != 0) return fail("cannot set the mode");
  // A delayed write error can surface here. The fail helper is not used because it would close the
  // descriptor a second time.
  if (close(fd) != 0) {
    std::string message = path + ": write error: " + std::strerror(errno);
    unlink(name.data());
    return message;
  }
  if (std::rename(name.data(), path.c_str()) != 0) {
    std::string message = path + ": cannot rename the temporary file: " + std::strerror(errno);
    unlink(name.data());
    return message;
  }
  return "";
}

}  // namespace lorvasm
