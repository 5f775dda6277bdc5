// Starts the runtime's memory layer once per test process: the state record,
// the collector with default parameters and the atom table.
#ifndef LORV_RUNTIME_FIXTURE_H
#define LORV_RUNTIME_FIXTURE_H

namespace lorv_test {
void start_runtime_memory();
}

#endif
