// Boxed 32-bit, 64-bit and native integers. Their operations records are
// registered at start-up; the operations themselves arrive with the integer
// primitives.
#include "vesk/custom.h"

namespace {
const custom_fixed_size int32_size{4, 4};
const custom_fixed_size nativeint_size{4, 8};
const custom_fixed_size int64_size{8, 8};
}  // namespace

extern "C" {
VESK_API struct custom_operations vesk_int32_ops = {"_i", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &int32_size};
VESK_API struct custom_operations vesk_nativeint_ops = {"_n", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &nativeint_size};
VESK_API struct custom_operations vesk_int64_ops = {"_j", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &int64_size};
}
