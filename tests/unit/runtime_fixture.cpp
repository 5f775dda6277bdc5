#include "runtime_fixture.h"

#include "gc/gc_ctrl.h"
#include "vesk/alloc.h"
#include "vesk/custom.h"
#include "vesk/startup.h"

namespace lorv_test {

void start_runtime_memory()
{
  static bool started = false;
  if (started) return;
  started = true;
  vesk_init_domain();
  vesk_init_custom_operations();
  // A large minor heap: the test process allocates without ever collecting it.
  vesk_init_gc(2097152, 126976, 15, 120, 500, 1, 44, 100, 8192, 2);
  vesk_init_atom_table();
}

}  // namespace lorv_test
