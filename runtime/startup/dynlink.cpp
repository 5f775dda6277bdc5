// The search path for shared libraries of primitives and its configuration file.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "memory/memory.h"
#include "startup/startup.h"

extern "C" {

VESK_API struct ext_table vesk_shared_libs_path = {0, 0, nullptr};
VESK_API struct ext_table vesk_prim_table = {0, 0, nullptr};

VESK_API const char *vesk_get_stdlib_location(void)
{
  // The directory decides which libraries get loaded, so a privileged
  // process ignores the environment here too.
  const char *dir = vesk_secure_getenv("LORVLIB");
  if (dir == nullptr) dir = vesk_secure_getenv("VESKLIB");
  if (dir == nullptr) dir = VESK_STDLIB_DIR;
  return dir;
}

VESK_API char *vesk_parse_ld_conf(void)
{
  char *name = vesk_stat_strconcat(2, vesk_get_stdlib_location(), "/ld.conf");
  struct stat st;
  if (stat(name, &st) == -1) {
    vesk_stat_free(name);
    return nullptr;
  }
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd == -1) vesk_fatal_error("cannot read loader config file %s", name);
  size_t size = size_t(st.st_size);
  auto *text = static_cast<char *>(vesk_stat_alloc(size + 1));
  // The file may shrink between stat and read: the text ends where reading did.
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, text + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) vesk_fatal_error("error while reading loader config file %s", name);
    if (n == 0) break;
    got += size_t(n);
  }
  text[got] = '\0';
  close(fd);
  vesk_stat_free(name);
  // Lines are taken verbatim; an empty line stands for the current directory,
  // and a last line without a line feed counts only if it is not empty.
  char *line = text;
  for (char *p = text; *p != '\0'; p++) {
    if (*p != '\n') continue;
    *p = '\0';
    vesk_ext_table_add(&vesk_shared_libs_path, line);
    line = p + 1;
  }
  if (*line != '\0') vesk_ext_table_add(&vesk_shared_libs_path, line);
  return text;
}

}  // extern "C"
