// The event trace: what the collector and the runtime record, and the
// identifiers that the trace file, its CTF metadata and lorvtrace share.
//
// Every recording function is inline and tests one flag, vesk_ev_recording,
// before any call: with tracing off a recording point costs one load and
// one branch, so the collector's hot paths may record freely.
#ifndef VESK_DIAG_EVENTLOG_H
#define VESK_DIAG_EVENTLOG_H

#include "vesk/value.h"

extern "C" {

// Event types: the value in the type word of each event record.
enum {
  VESK_EV_ENTRY = 0,    // payload: phase (2 bytes)
  VESK_EV_EXIT = 1,     // payload: phase (2 bytes)
  VESK_EV_COUNTER = 2,  // payload: count (8 bytes), counter kind (2 bytes)
  VESK_EV_ALLOC = 3,    // payload: count (8 bytes), bucket (1 byte)
  VESK_EV_FLUSH = 4     // payload: duration of the batch's writing in ns (8 bytes)
};

// Phases, bracketed by an entry and an exit event. 15 and 17 are never used.
enum {
  VESK_EV_COMPACTION = 0,
  VESK_EV_RECOMPACTION = 1,
  VESK_EV_GC_SET = 2,
  VESK_EV_GC_STAT = 3,
  VESK_EV_GC_MINOR = 4,
  VESK_EV_GC_MAJOR = 5,
  VESK_EV_GC_FULL_MAJOR = 6,
  VESK_EV_GC_COMPACTION = 7,
  VESK_EV_MAJOR_SLICE = 8,
  VESK_EV_CYCLE_START = 9,
  VESK_EV_SWEEP = 10,
  VESK_EV_MARK_ROOTS = 11,
  VESK_EV_MARK_MAIN = 12,
  VESK_EV_MARK_FINAL = 13,
  VESK_EV_MARK = 14,
  VESK_EV_ROOTS_GLOBAL_DATA = 16,
  VESK_EV_ROOTS_LOCAL = 18,
  VESK_EV_ROOTS_GLOBAL = 19,
  VESK_EV_ROOTS_FINALISERS = 20,
  VESK_EV_ROOTS_MEMPROF = 21,
  VESK_EV_ROOTS_HOOK = 22,
  VESK_EV_CYCLE_END = 23,
  VESK_EV_MINOR = 24,
  VESK_EV_MINOR_LOCAL_ROOTS = 25,
  VESK_EV_MINOR_REF_TABLE = 26,
  VESK_EV_MINOR_COPY = 27,
  VESK_EV_MINOR_FINISH = 28,
  VESK_EV_MINOR_RESET = 29,
  VESK_EV_GC_MAJOR_SLICE = 30
};

// Counter kinds.
enum {
  VESK_EV_C_ALLOC_JUMPS = 0,             // slow-path allocations since the last report
  VESK_EV_C_MINOR_FROM_ALLOC = 1,        // forced minor collections, by cause...
  VESK_EV_C_MINOR_FROM_MAKE_VECT = 2,
  VESK_EV_C_MINOR_FROM_RESIZE = 3,
  VESK_EV_C_MINOR_FROM_EPHEMERON = 4,
  VESK_EV_C_MINOR_FROM_MEMPROF = 5,
  VESK_EV_C_MARK_REMAINING = 6,          // fields left in the block cut short by a mark slice
  VESK_EV_C_MARK_FIELDS = 7,             // fields scanned by a mark slice
  VESK_EV_C_MARK_POINTERS = 8,           // pointers darkened by a mark slice
  VESK_EV_C_EXTRA_RESOURCES = 9,         // outside-resource ratio x 10^6 at a slice's start
  VESK_EV_C_MARK_WORK = 10,              // words of marking work planned for a slice
  VESK_EV_C_SWEEP_WORK = 11,             // words of sweeping work planned for a slice
  VESK_EV_C_PROMOTED = 12,               // words promoted by a minor collection
  VESK_EV_C_MAJOR_FROM_ALLOC = 13,       // major slices requested, by cause...
  VESK_EV_C_MAJOR_FROM_RESOURCES = 14,
  VESK_EV_C_REF_TABLE_FULL = 15,         // remembered tables past their threshold
  VESK_EV_C_EPHE_REF_TABLE_FULL = 16,
  VESK_EV_C_CUSTOM_TABLE_FULL = 17
};

// Events held in memory between two writes of the file.
#define VESK_EV_BUFFER_EVENTS 4096
// Buckets of the allocation histogram: 1-9 by size in words, 10-18 by tens
// of words, 19 for 100 words and more (0 is never used).
#define VESK_EV_ALLOC_BUCKETS 20

// Events are recorded: tracing is enabled and not paused. Mirrors the
// eventlog_enabled and eventlog_paused slots of the state record.
VESK_INTERNAL extern int vesk_ev_recording;
// Major-heap allocations counted by bucket since the histogram was last
// recorded (vesk_ev_alloc_flush).
VESK_INTERNAL extern uint64_t vesk_ev_alloc_histogram[VESK_EV_ALLOC_BUCKETS];
// Slow-path minor allocations since the last counter report (counted always,
// reported by the collector's dispatch while recording).
VESK_INTERNAL extern vesk_uintnat vesk_instr_alloc_jump;

// Start-up: LORV_EVENTLOG_ENABLED asks for a trace (a value starting with p:
// paused until the program resumes it). The first start-up of the process
// that asks for one opens it; any later start-up leaves it as it is.
VESK_INTERNAL void vesk_eventlog_init(void);
// Writes out what is buffered, then stops tracing for good: the buffer is
// freed and the file closed. Does nothing when there is no trace.
VESK_INTERNAL void vesk_eventlog_disable(void);
// Before a fork that the runtime makes itself (fork server, checkpoints):
// writes the buffered events out and flushes the file, so that the child,
// which inherits both, never writes the parent's events a second time. Adds
// nothing to the file when nothing is buffered.
VESK_INTERNAL void vesk_eventlog_flush_before_fork(void);

// Opens name for writing from its start, for an output file whose name is
// predictable (its directory may be shared): without following a symbolic
// link, without blocking on a FIFO, not inherited by commands the program
// runs, and only if it is a regular file of the user with no other link; it
// is truncated only after those checks. Returns the descriptor, or -1 with
// errno set (EPERM when the file exists but must not be written).
VESK_INTERNAL int vesk_open_own_regular_file(const char *name);

// The out-of-line halves of the recording functions below; call only while
// vesk_ev_recording is set.
VESK_INTERNAL void vesk_ev_record(uint32_t type, uint16_t phase, uint16_t kind, uint8_t bucket, uint64_t count);
VESK_INTERNAL void vesk_ev_record_alloc_histogram(void);
VESK_INTERNAL void vesk_ev_write_out_and_flush(void);

}  // extern "C"

inline void vesk_ev_begin(int phase)
{
  if (vesk_ev_recording) [[unlikely]]
    vesk_ev_record(VESK_EV_ENTRY, uint16_t(phase), 0, 0, 0);
}

inline void vesk_ev_end(int phase)
{
  if (vesk_ev_recording) [[unlikely]]
    vesk_ev_record(VESK_EV_EXIT, uint16_t(phase), 0, 0, 0);
}

inline void vesk_ev_counter(int kind, uint64_t value)
{
  if (vesk_ev_recording) [[unlikely]]
    vesk_ev_record(VESK_EV_COUNTER, 0, uint16_t(kind), 0, value);
}

// The bucket of a major allocation of wosize words (wosize > 0).
inline unsigned vesk_ev_alloc_bucket(vesk_uintnat wosize)
{
  if (wosize < 10) return unsigned(wosize);
  if (wosize < 100) return unsigned(9 + wosize / 10);
  return VESK_EV_ALLOC_BUCKETS - 1;
}

// One major-heap allocation of wosize words, counted in its bucket (inline:
// the promoter allocates once per surviving block); the counts become
// events when a sweep begins (vesk_ev_alloc_flush). Size 0 is never counted.
inline void vesk_ev_alloc(vesk_uintnat wosize)
{
  if (vesk_ev_recording && wosize != 0) [[unlikely]]
    vesk_ev_alloc_histogram[vesk_ev_alloc_bucket(wosize)]++;
}

// One event per nonzero bucket, in bucket order; the counts start again at 0.
inline void vesk_ev_alloc_flush(void)
{
  if (vesk_ev_recording) [[unlikely]]
    vesk_ev_record_alloc_histogram();
}

// Writes out the buffered events, closing the batch with a flush record,
// and flushes the file.
inline void vesk_ev_flush(void)
{
  if (vesk_ev_recording) [[unlikely]]
    vesk_ev_write_out_and_flush();
}


#endif
