// Bigarrays. The operations record is registered at start-up; the operations
// themselves arrive with the bigarray primitives.
#include "vesk/custom.h"

extern "C" {
VESK_API struct custom_operations vesk_ba_ops = {"_bigarr02", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}
