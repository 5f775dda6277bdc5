// Whole executables on arbitrary bytes: the trailer, the section table and
// every section go through the launcher's start-up steps up to the first
// instruction, which is not run. Returns normally whatever the bytes are; a
// crash, a sanitizer report or a broken heap is a finding.
#ifndef LORV_EXEC_TARGET_H
#define LORV_EXEC_TARGET_H

#include <cstddef>
#include <cstdint>

namespace lorv_fuzz {

enum class load_outcome {
  loaded,          // every step passed: the program is ready to run
  not_executable,  // the trailer or the section table was refused
  fatal_error,     // a step stopped with a fatal error (see last_fatal_error)
  raised,          // a step raised an exception (reading the global data)
};

load_outcome load_executable(const uint8_t *data, size_t size);

// The message of the last fatal error, without the "Fatal error: " prefix.
const char *last_fatal_error();

}  // namespace lorv_fuzz

#endif
