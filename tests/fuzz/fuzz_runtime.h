// What the fuzz targets share: the runtime as a program sees it, started
// once per process, and the checks of the heap between inputs.
#ifndef LORV_FUZZ_RUNTIME_H
#define LORV_FUZZ_RUNTIME_H

namespace lorv_fuzz {

// Starts the collector, the stack, the instruction table and a global data
// block holding the builtin exceptions, whatever of these is not running
// yet (a test process may have started some of it).
void start_runtime();

// Collects and compacts when the heap has grown past what one long fuzzing
// process can keep in a 32-bit address space.
void bound_heap();

// After an input: verifies the heap, and every few dozen inputs first runs
// a minor collection and finishes the major cycle, so that what the input
// left is scanned and swept. A fault stops the process with its
// description: it is a finding. Promoting a value outside a minor
// collection leaves forwarded copies in the minor heap, which only a minor
// collection clears: after such an input the minor heap is emptied first.
enum class minor_heap { as_left, emptied };
void check_heap_after_input(minor_heap before = minor_heap::as_left);

}  // namespace lorv_fuzz

#endif
