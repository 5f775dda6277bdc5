// lorvdis file: prints the executable as source that lorvas assembles back
// to the same bytes.
#include "lorvasm.h"

#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
  // The count is tested first, so argv[1] exists when its first character is read.
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: lorvdis file\n");
    return 2;
  }
  std::string error;
  std::optional<lorvasm::Bytes> bytes = lorvasm::read_file(argv[1], &error);
  if (!bytes) {
    std::fprintf(stderr, "lorvdis: %s\n", error.c_str());
    return 1;
  }
  lorvasm::DisassembleResult result = lorvasm::disassemble(*bytes);
  if (!result.ok) {
    // The library's message carries no file name, so it is added here; read_file already includes
    // the path.
    std::fprintf(stderr, "lorvdis: %s: %s\n", argv[1], result.error.c_str());
    return 1;
  }
  // Output is buffered, so a full disk may show up only at the flush.
  if (std::fwrite(result.text.data(), 1, result.text.size(), stdout) != result.text.size() ||
      std::fflush(stdout) != 0) {
    std::fprintf(stderr, "lorvdis: write error\n");
    return 1;
  }
  return 0;
}
