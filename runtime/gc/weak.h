// Weak arrays and ephemerons, as other subsystems see them: the functions
// are public (vesk/weak.h), for shared libraries too. The list of every
// ephemeron (vesk_ephe_list_head) and the erasing of dead keys during the
// clean phase (vesk_ephe_clean_keys) belong to the major collector.
#ifndef VESK_GC_WEAK_H
#define VESK_GC_WEAK_H

#include "vesk/weak.h"

#endif
