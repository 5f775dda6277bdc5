; A program whose collections the event trace tests read: a list of 150000
; pairs kept alive (minor collections that promote, major slices, sweeps),
; then three explicit minor collections, two more while the trace is paused,
; and after it resumes one more, a full major collection, a compaction, the
; statistics, a Gc.set refused and major slices. Traced or not, it prints
; the same.
.include "stdlib.s"
.global keep = 0
.global done_text = "done"
main:
    LOAD_INT 150000
build:
    JUMP_IF_EQ 0, built
    PUSH
    ; keep = [0: counter, keep]
    LOAD_GLOBAL keep
    PUSH
    LOAD_SLOT1
    ALLOC2 0
    STORE_GLOBAL keep
    LOAD_SLOT0
    INT_ADD_IMM -1
    DROP 1
    JUMP build
built:
    LOAD_INT 0
    EXT_CALL1 vesk_gc_minor
    EXT_CALL1 vesk_gc_minor
    EXT_CALL1 vesk_gc_minor
    EXT_CALL1 vesk_eventlog_pause
    EXT_CALL1 vesk_gc_minor
    EXT_CALL1 vesk_gc_minor
    EXT_CALL1 vesk_eventlog_resume
    EXT_CALL1 vesk_gc_minor
    EXT_CALL1 vesk_gc_full_major
    EXT_CALL1 vesk_gc_compaction
    EXT_CALL1 vesk_gc_stat
    ; A control record too short for Gc.set: its phase ends before the raise.
    PUSH_HANDLER short_record_refused
    LOAD_INT 1
    PUSH
    LOAD_INT 1
    PUSH
    LOAD_INT 1
    ALLOC3 0
    EXT_CALL1 vesk_gc_set
    POP_HANDLER
short_record_refused:
    ; Large slices, until one of them ends a cycle.
    LOAD_INT 100000000
    EXT_CALL1 vesk_gc_major_slice
    LOAD_INT 100000000
    EXT_CALL1 vesk_gc_major_slice
    LOAD_INT 100000000
    EXT_CALL1 vesk_gc_major_slice
    LOAD_INT 100000000
    EXT_CALL1 vesk_gc_major_slice
    LOAD_INT 100000000
    EXT_CALL1 vesk_gc_major_slice
    LOAD_INT 100000000
    EXT_CALL1 vesk_gc_major_slice
    LOAD_GLOBAL done_text
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LOAD_INT 0
    JUMP std_exit
