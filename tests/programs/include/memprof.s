; A tracker for the memory profiler's program tests. Include it after
; stdlib.s. Calling the closure of mp_make_tracker with unit gives the block
; of five callbacks that vesk_memprof_start takes. They count what they see
; and, when mp_verbose is 1, print one line per event:
;   alloc minor|major ID SAMPLES SIZE SOURCE FRAMES [LINE]
;   promote ID / dealloc minor ID / dealloc major ID
; LINE, printed when mp_print_line is 1, is the source line of the innermost
; frame of the call stack. ID numbers the allocation callbacks from 1
; (mp_allocs counts them, mp_allocs_major those of the major heap). The user
; data is always a new block [ID], so that the profiler holds young values:
; an allocation callback returns Some [ID], or None when mp_alloc_result is
; 0, and raises Failure "mp" when mp_alloc_raise is 1; with
; mp_stop_in_alloc at 1 it first stops the profiler (then sets
; mp_stop_in_alloc to 0). A promotion callback returns Some [ID] anew.
.global mp_verbose = 1
.global mp_alloc_result = 1
.global mp_alloc_raise = 0
.global mp_stop_in_alloc = 0
.global mp_print_line = 0
.global mp_allocs = 0
.global mp_allocs_major = 0
.global mp_promotes = 0
.global mp_deallocs_minor = 0
.global mp_deallocs_major = 0
.global mp_t_alloc_minor = "alloc minor "
.global mp_t_alloc_major = "alloc major "
.global mp_t_promote = "promote "
.global mp_t_dealloc_minor = "dealloc minor "
.global mp_t_dealloc_major = "dealloc major "
.global mp_space = " "
.global mp_failure_text = "mp"

mp_make_tracker:
    MAKE_CLOSURE 0, mp_dealloc_major
    PUSH
    MAKE_CLOSURE 0, mp_dealloc_minor
    PUSH
    MAKE_CLOSURE 0, mp_promote
    PUSH
    MAKE_CLOSURE 0, mp_alloc_major
    PUSH
    MAKE_CLOSURE 0, mp_alloc_minor
    ALLOC 5, 0
    LEAVE 1

; print_space: a space on standard output.
mp_print_space:
    LOAD_GLOBAL mp_space
    PUSH
    LOAD_GLOBAL print_string
    CALL1

    LOAD_INT 0
    LEAVE 1

mp_alloc_minor:
    LOAD_GLOBAL mp_t_alloc_minor
    JUMP mp_alloc_common
mp_alloc_major:
    LOAD_GLOBAL mp_allocs_major
    INT_ADD_IMM 1
    STORE_GLOBAL mp_allocs_major
    LOAD_GLOBAL mp_t_alloc_major
mp_alloc_common:
    PUSH                        ; [label, info]
    LOAD_GLOBAL mp_allocs
    INT_ADD_IMM 1
    STORE_GLOBAL mp_allocs
    LOAD_GLOBAL mp_verbose
    JUMP_IF_EQ 0, mp_alloc_quiet
    LOAD_SLOT0
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL mp_allocs
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    PUSH
    MAKE_CLOSURE 0, mp_print_space
    CALL1
    LOAD_SLOT1
    LOAD_FIELD0
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    PUSH
    MAKE_CLOSURE 0, mp_print_space
    CALL1
    LOAD_SLOT1
    LOAD_FIELD1
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    PUSH
    MAKE_CLOSURE 0, mp_print_space
    CALL1
    LOAD_SLOT1
    LOAD_FIELD2
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    PUSH
    MAKE_CLOSURE 0, mp_print_space
    CALL1
    LOAD_SLOT1
    LOAD_FIELD3
    EXT_CALL1 vesk_raw_backtrace_length
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_GLOBAL mp_print_line
    JUMP_IF_EQ 0, mp_alloc_no_line
    PUSH
    MAKE_CLOSURE 0, mp_print_space
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_SLOT2
    LOAD_FIELD3
    VEC_GET
    EXT_CALL1 vesk_convert_raw_backtrace_slot
    LOAD_FIELD2
    PUSH
    LOAD_GLOBAL print_int
    CALL1
mp_alloc_no_line:
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
mp_alloc_quiet:
    LOAD_GLOBAL mp_stop_in_alloc
    JUMP_IF_EQ 0, mp_alloc_no_stop
    LOAD_INT 0
    STORE_GLOBAL mp_stop_in_alloc
    LOAD_INT 0
    EXT_CALL1 vesk_memprof_stop
mp_alloc_no_stop:
    LOAD_GLOBAL mp_alloc_raise
    JUMP_IF_EQ 0, mp_alloc_no_raise
    LOAD_GLOBAL mp_failure_text
    PUSH
    LOAD_GLOBAL Failure
    ALLOC2 0
    THROW
mp_alloc_no_raise:
    LOAD_GLOBAL mp_alloc_result
    JUMP_IF_EQ 0, mp_alloc_none
    LOAD_GLOBAL mp_allocs
    ALLOC1 0                    ; the user data is a fresh block holding ID
    ALLOC1 0
    LEAVE 2
mp_alloc_none:
    LOAD_INT 0
    LEAVE 2

mp_promote:
    LOAD_GLOBAL mp_promotes
    INT_ADD_IMM 1
    STORE_GLOBAL mp_promotes
    LOAD_GLOBAL mp_t_promote
    PUSH
    LOAD_SLOT1
    LOAD_FIELD0
    PUSH
    MAKE_CLOSURE 0, mp_print_event
    CALL2
    LOAD_SLOT0                  ; a fresh block again
    LOAD_FIELD0
    ALLOC1 0
    ALLOC1 0
    LEAVE 1

mp_dealloc_minor:
    LOAD_GLOBAL mp_deallocs_minor
    INT_ADD_IMM 1
    STORE_GLOBAL mp_deallocs_minor
    LOAD_GLOBAL mp_t_dealloc_minor
    JUMP mp_dealloc_common
mp_dealloc_major:
    LOAD_GLOBAL mp_deallocs_major
    INT_ADD_IMM 1
    STORE_GLOBAL mp_deallocs_major
    LOAD_GLOBAL mp_t_dealloc_major
mp_dealloc_common:
    PUSH
    LOAD_SLOT1
    LOAD_FIELD0
    PUSH
    MAKE_CLOSURE 0, mp_print_event
    CALL2
    LOAD_INT 0
    LEAVE 1

; print_event id label: "label id\n" when mp_verbose is 1.
mp_print_event:
    REQUIRE_ARGS 1
    LOAD_GLOBAL mp_verbose
    JUMP_IF_EQ 0, mp_print_event_done
    LOAD_SLOT1
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT0
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
mp_print_event_done:
    LOAD_INT 0
    LEAVE 2
