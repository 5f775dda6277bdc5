// The reader of marshalled data on arbitrary bytes: returns normally whether
// the bytes are a value or are refused; a crash or a sanitizer report is a
// finding. A value the reader accepts is written again and read back, and
// the two readings must agree; a raise or a difference there is a finding too.
#ifndef LORV_INPUT_VALUE_TARGET_H
#define LORV_INPUT_VALUE_TARGET_H

#include <cstddef>
#include <cstdint>

namespace lorv_fuzz {
// 1 when the bytes were read as a value, 0 when the reader refused them.
int read_marshalled(const uint8_t *data, size_t size);
}

#endif
