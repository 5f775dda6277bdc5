; What the allocation callback's result does: None forgets the block (no
; promotion or deallocation callback follows); an exception from it
; propagates, out of the allocation itself for a minor-heap allocation from
; bytecode (which then does not happen) or out of the safe point that ran it;
; stopping the profiler inside it ends all callbacks, and the allocation
; that was sampled still happens. Each step prints what it saw.
.include "stdlib.s"
.include "memprof.s"
.global rate = 1.0
.global t_none = "-- None\n"
.global t_raise_minor = "-- raise in a minor allocation\n"
.global t_raise_major = "-- raise at a safe point\n"
.global t_stop_minor = "-- stop in a minor allocation\n"
.global t_stop_major = "-- stop at a safe point\n"
.global t_caught = "caught "
.global t_field = "field "
.global t_end = "end\n"
.global g_print_caught = 0

main:
    ; the closures main calls while profiling exist before, so that only the
    ; allocations under test are sampled
    MAKE_CLOSURE 0, print_caught
    STORE_GLOBAL g_print_caught
    MAKE_CLOSURE 0, start
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_SLOT1
    CALL1
    LOAD_GLOBAL t_none
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    STORE_GLOBAL mp_alloc_result
    LOAD_INT 1
    PUSH
    LOAD_INT 2
    ALLOC2 0
    LOAD_INT 0
    PUSH
    LOAD_INT 300
    EXT_CALL2 vesk_make_vect
    POLL
    ; both die: nothing more is reported
    LOAD_INT 0
    EXT_CALL1 vesk_gc_minor
    LOAD_INT 0
    EXT_CALL1 vesk_gc_full_major
    POLL
    LOAD_INT 1
    STORE_GLOBAL mp_alloc_result

    LOAD_GLOBAL t_raise_minor
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 1
    STORE_GLOBAL mp_alloc_raise
    PUSH_HANDLER raise_minor_caught
    LOAD_INT 1
    PUSH
    LOAD_INT 2
    ALLOC2 0
    POP_HANDLER
    JUMP raise_minor_done
raise_minor_caught:
    PUSH
    LOAD_GLOBAL g_print_caught
    CALL1
raise_minor_done:
    LOAD_INT 0
    STORE_GLOBAL mp_alloc_raise
    LOAD_INT 0
    EXT_CALL1 vesk_gc_minor
    POLL

    LOAD_GLOBAL t_raise_major
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 1
    STORE_GLOBAL mp_alloc_raise
    PUSH_HANDLER raise_major_caught
    LOAD_INT 0
    PUSH
    LOAD_INT 300
    EXT_CALL2 vesk_make_vect
    POLL
    POP_HANDLER
    JUMP raise_major_done
raise_major_caught:
    PUSH
    LOAD_GLOBAL g_print_caught
    CALL1
raise_major_done:
    LOAD_INT 0
    STORE_GLOBAL mp_alloc_raise
    LOAD_INT 0
    EXT_CALL1 vesk_gc_full_major
    POLL

    LOAD_GLOBAL t_stop_minor
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 1
    STORE_GLOBAL mp_stop_in_alloc
    LOAD_INT 7
    PUSH
    LOAD_INT 6
    ALLOC2 0
    PUSH                        ; [pair, start]
    LOAD_INT 0
    EXT_CALL1 vesk_gc_full_major
    POLL
    LOAD_GLOBAL t_field
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT0
    LOAD_FIELD1
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    DROP 1

    ; started again, two major blocks are queued; the first callback stops
    LOAD_GLOBAL t_stop_major
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_SLOT1
    CALL1
    LOAD_INT 1
    STORE_GLOBAL mp_stop_in_alloc
    LOAD_INT 0
    PUSH
    LOAD_INT 300
    EXT_CALL2 vesk_make_vect
    LOAD_INT 0
    PUSH
    LOAD_INT 400
    EXT_CALL2 vesk_make_vect
    POLL
    LOAD_INT 0
    EXT_CALL1 vesk_gc_full_major
    POLL
    LOAD_GLOBAL t_end
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    JUMP std_exit

; start (): the profiler at rate 1 with the tracker.
start:
    LOAD_INT 0
    PUSH
    MAKE_CLOSURE 0, mp_make_tracker
    CALL1
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL rate
    EXT_CALL3 vesk_memprof_start
    LEAVE 1

; print_caught e: "caught " and e's message; no more raising callbacks.
print_caught:
    LOAD_INT 0
    STORE_GLOBAL mp_alloc_raise
    LOAD_GLOBAL t_caught
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT0
    LOAD_FIELD1
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LEAVE 1
