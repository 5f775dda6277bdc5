// The bytecode executable: finding it, checking its trailer, reading sections.
//
// Layout, from the end backwards: a 16-byte trailer (section count, 12-byte
// magic), 8 bytes per section (name, length), the sections' contents in table
// order. All integers are big-endian. Opening checks only the trailer; the
// table is then read only if it lies inside the file ("cannot read section
// table"), and a section is read only if it lies wholly inside the file, so
// no offset wraps and every length read fits a non-negative 32-bit int.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "startup/startup.h"

namespace vesk {
bool launcher_show_magic = false;
char launcher_magic[13] = "";
}  // namespace vesk

extern "C" {
VESK_API char *vesk_exe_name = nullptr;
VESK_API char *vesk_section_table = nullptr;
VESK_API vesk_intnat vesk_section_table_size = 0;
}

namespace {

uint32_t read_be32(const unsigned char *p)
{
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

bool read_fully(int fd, void *buf, size_t len)
{
  auto *p = static_cast<char *>(buf);
  while (len > 0) {
    ssize_t n = read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= size_t(n);
  }
  return true;
}

int64_t file_size(int fd)
{
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  return int64_t(st.st_size);
}

// Bytes from the end of the file to the start of the section table.
int64_t table_offset(uint32_t section_count) { return VESK_TRAILER_SIZE + 8 * int64_t(section_count); }

// Reads the section table, or returns null when it does not lie inside the
// file (its offset within a 32-bit signed offset). The lengths are taken as
// recorded: each section is checked against the file when it is looked up.
section_entry *read_checked_table(int fd, uint32_t section_count)
{
  int64_t size = file_size(fd);
  int64_t offset = table_offset(section_count);
  if (size < 0 || offset > size || offset > INT32_MAX) return nullptr;
  size_t table_bytes = size_t(section_count) * 8;
  auto *raw = static_cast<unsigned char *>(vesk_stat_alloc_noexc(table_bytes + 1));
  if (raw == nullptr) return nullptr;
  if (lseek(fd, -off_t(offset), SEEK_END) < 0 || !read_fully(fd, raw, table_bytes)) {
    vesk_stat_free(raw);
    return nullptr;
  }
  // The entries are converted in place: 8 raw bytes become one section_entry.
  static_assert(sizeof(section_entry) == 8);
  auto *sections = reinterpret_cast<section_entry *>(raw);
  for (uint32_t i = 0; i < section_count; i++) sections[i].length = read_be32(raw + 8 * i + 4);
  return sections;
}

enum class bare_name { open_anyway, skip_unless_found };

int attempt_open(char **name, bytecode_trailer *trailer, int do_open_script, bare_name bare)
{
  char *truename = vesk_search_exe_in_path(*name);
  // A bare name the PATH search did not find would be opened relative to
  // the current directory; for the launcher's guess at itself that lets any
  // file there stand in for the program, so that guess is dropped.
  if (bare == bare_name::skip_unless_found && strchr(truename, '/') == nullptr) {
    vesk_stat_free(truename);
    return OPEN_NOT_FOUND;
  }
  vesk_gc_message(VESK_GC_MSG_STARTUP_SEARCH, "Opening bytecode executable %s\n", truename);
  int fd = open(truename, O_RDONLY | O_CLOEXEC);
  if (fd == -1) {
    int err = errno;
    vesk_stat_free(truename);
    vesk_gc_message(VESK_GC_MSG_STARTUP_SEARCH, "Cannot open file\n");
    return err == EMFILE ? OPEN_NO_DESCRIPTORS : OPEN_NOT_FOUND;
  }
  auto reject = [&](const char *message, int code) {
    close(fd);
    vesk_stat_free(truename);
    vesk_gc_message(VESK_GC_MSG_STARTUP_SEARCH, "%s", message);
    return code;
  };
  if (!do_open_script) {
    char start[2];
    if (!read_fully(fd, start, 2) || (start[0] == '#' && start[1] == '!'))
      return reject("Rejected #! script\n", OPEN_NOT_BYTECODE);
  }
  unsigned char raw[VESK_TRAILER_SIZE];
  if (lseek(fd, -off_t(VESK_TRAILER_SIZE), SEEK_END) == -1 || !read_fully(fd, raw, sizeof raw))
    return reject("Not a bytecode executable\n", OPEN_NOT_BYTECODE);
  trailer->section_count = read_be32(raw);
  memcpy(trailer->magic, raw + 4, 12);
  memcpy(vesk::launcher_magic, raw + 4, 12);
  vesk::launcher_magic[12] = '\0';
  if (vesk::launcher_show_magic) {
    printf("%s\n", vesk::launcher_magic);
    exit(0);
  }
  if (strncmp(trailer->magic, VESK_EXEC_MAGIC, 12) != 0)
    return reject("Not a bytecode executable\n", OPEN_BAD_MAGIC);
  *name = truename;
  return fd;
}

}  // namespace

namespace vesk {

int attempt_open_self(char **name, bytecode_trailer *trailer)
{
  return attempt_open(name, trailer, 0, bare_name::skip_unless_found);
}

name_list read_name_list(int fd, bytecode_trailer *trailer, const char *name)
{
  int32_t len = vesk_seek_optional_section(fd, trailer, name);
  if (len == SECTION_ABSENT) return {nullptr, 0};
  auto *data = static_cast<char *>(vesk_stat_alloc(size_t(len) + 1));
  if (!read_fully(fd, data, size_t(len))) vesk_fatal_error("error reading section %s", name);
  data[len] = '\0';
  return {data, size_t(len)};
}

int32_t seek_section_inside_file(int fd, bytecode_trailer *trailer, const char *name)
{
  // Sections are found from the end: the contents of an entry end where
  // those of the entries after it begin. 64-bit sums cannot wrap.
  int64_t offset = table_offset(trailer->section_count);
  for (int64_t i = int64_t(trailer->section_count) - 1; i >= 0; i--) {
    offset += trailer->sections[i].length;
    if (strncmp(trailer->sections[i].name, name, 4) != 0) continue;
    // A section starting before the file does, or beyond a 32-bit offset,
    // would be read from the bytes of other sections.
    if (offset > file_size(fd) || offset > INT32_MAX) return SECTION_OUTSIDE_FILE;
    if (lseek(fd, -off_t(offset), SEEK_END) == -1) return SECTION_OUTSIDE_FILE;
    return int32_t(trailer->sections[i].length);
  }
  return SECTION_ABSENT;
}

}  // namespace vesk

extern "C" {

VESK_API int vesk_attempt_open(char **name, struct bytecode_trailer *trailer, int do_open_script)
{
  return attempt_open(name, trailer, do_open_script, bare_name::open_anyway);
}

VESK_API void vesk_read_section_descriptors(int fd, struct bytecode_trailer *trailer)
{
  trailer->sections = read_checked_table(fd, trailer->section_count);
  if (trailer->sections == nullptr) vesk_fatal_error("cannot read section table");
}

VESK_API int32_t vesk_seek_optional_section(int fd, struct bytecode_trailer *trailer, const char *name)
{
  int32_t len = vesk::seek_section_inside_file(fd, trailer, name);
  if (len == vesk::SECTION_OUTSIDE_FILE) vesk_fatal_error("error reading section %s", name);
  return len;
}

VESK_API int32_t vesk_seek_section(int fd, struct bytecode_trailer *trailer, const char *name)
{
  int32_t len = vesk_seek_optional_section(fd, trailer, name);
  if (len == -1) vesk_fatal_error("section `%s' is missing", name);
  return len;
}

VESK_API char *vesk_read_section_contents(int fd, struct bytecode_trailer *trailer, const char *name)
{
  return const_cast<char *>(vesk::read_name_list(fd, trailer, name).text);
}

VESK_API char *vesk_executable_name(void)
{
  size_t size = 256;
  for (int attempt = 0; attempt < 13; attempt++, size *= 2) {
    auto *buf = static_cast<char *>(vesk_stat_alloc_noexc(size));
    if (buf == nullptr) return nullptr;
    ssize_t n = readlink("/proc/self/exe", buf, size);
    if (n == -1) {
      vesk_stat_free(buf);
      return nullptr;
    }
    if (size_t(n) < size) {
      buf[n] = '\0';
      struct stat st;
      if (stat(buf, &st) == -1 || !S_ISREG(st.st_mode)) {
        vesk_stat_free(buf);
        return nullptr;
      }
      return buf;
    }
    vesk_stat_free(buf);
  }
  return nullptr;
}

VESK_API char *vesk_search_in_path(struct ext_table *path, const char *name)
{
  if (strchr(name, '/') == nullptr) {
    for (int i = 0; i < path->count; i++) {
      const char *dir = static_cast<const char *>(path->entries[i]);
      if (dir[0] == '\0') dir = ".";
      char *fullname = vesk_stat_strconcat(3, dir, "/", name);
      struct stat st;
      if (stat(fullname, &st) == 0 && S_ISREG(st.st_mode)) return fullname;
      vesk_stat_free(fullname);
    }
  }
  return vesk_stat_strdup(name);
}

VESK_API char *vesk_decompose_path(struct ext_table *tbl, const char *path)
{
  if (path == nullptr) return nullptr;
  char *copy = vesk_stat_strdup(path);
  char *piece = copy;
  for (;;) {
    char *colon = strchr(piece, ':');
    vesk_ext_table_add(tbl, piece);
    if (colon == nullptr) break;
    *colon = '\0';
    piece = colon + 1;
  }
  return copy;
}

VESK_API char *vesk_search_exe_in_path(const char *name)
{
  // A name with a directory is not searched for (vesk_search_in_path):
  // the PATH need not be copied and split to find that out.
  if (strchr(name, '/') != nullptr) return vesk_stat_strdup(name);
  struct ext_table path;
  vesk_ext_table_init(&path, 8);
  char *tofree = vesk_decompose_path(&path, getenv("PATH"));
  char *res = vesk_search_in_path(&path, name);
  vesk_stat_free(tofree);
  vesk_ext_table_free(&path, 0);
  return res;
}

}  // extern "C"
