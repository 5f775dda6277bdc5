; Starting and stopping at the wrong time, and rates and call-stack sizes
; out of range, fail with the library's exceptions; a failed start leaves the
; profiler stopped.
.include "stdlib.s"
.include "memprof.s"
.global cases = [0: [0: -0.5, 0], [0: 1.5, 0], [0: nan, 0], [0: -inf, 0], [0: 0.5, -1], [0: 0.0, 0], [0: 0.0, 0]]
.global ok = "ok\n"
.global sep = ": "
main:
    ; start with each row: the last two start twice in a row
    LOAD_INT 0
    PUSH                        ; [i]
next_case:
    LOAD_SLOT0
    JUMP_IF_EQ 7, cases_done
    LOAD_GLOBAL cases
    PUSH
    LOAD_SLOT1
    PUSH
    LOAD_SLOT1
    VEC_GET
    DROP 1
    PUSH
    MAKE_CLOSURE 0, try_start
    CALL1
    LOAD_SLOT0
    INT_ADD_IMM 1
    STORE_SLOT 0
    JUMP next_case
cases_done:
    DROP 1
    ; started at rate 0: neither a major nor a minor allocation is tracked
    LOAD_INT 0
    PUSH
    LOAD_INT 300
    EXT_CALL2 vesk_make_vect
    PUSH
    LOAD_INT 1
    ALLOC1 0
    POLL
    DROP 1
    LOAD_INT 0
    EXT_CALL1 vesk_gc_full_major
    POLL
    ; stop twice: the first stops, the second fails
    LOAD_INT 0
    PUSH
    MAKE_CLOSURE 0, try_stop
    CALL1
    LOAD_INT 0
    PUSH
    MAKE_CLOSURE 0, try_stop
    CALL1
    LOAD_INT 0
    JUMP std_exit

; try_start row: vesk_memprof_start row.(0) row.(1) tracker; prints "ok" or
; the exception's name and message.
try_start:
    LOAD_INT 0
    PUSH
    MAKE_CLOSURE 0, mp_make_tracker
    CALL1
    PUSH                        ; [tracker, row]
    PUSH_HANDLER start_failed
    LOAD_SLOT4                  ; the tracker, above the four words of the handler
    PUSH
    LOAD_SLOT6                  ; the row
    LOAD_FIELD1
    PUSH
    LOAD_SLOT7
    LOAD_FIELD0
    EXT_CALL3 vesk_memprof_start
    POP_HANDLER
    DROP 1
    LOAD_GLOBAL ok
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LEAVE 1
start_failed:
    DROP 1
    PUSH
    MAKE_CLOSURE 0, print_exn
    CALL1
    LEAVE 1

try_stop:
    PUSH_HANDLER stop_failed
    LOAD_INT 0
    EXT_CALL1 vesk_memprof_stop
    POP_HANDLER
    LOAD_GLOBAL ok
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LEAVE 1
stop_failed:
    PUSH
    MAKE_CLOSURE 0, print_exn
    CALL1
    LEAVE 1

; print_exn e: "Name: message\n" for an exception with a string argument.
print_exn:
    LOAD_SLOT0
    LOAD_FIELD0
    LOAD_FIELD0
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL sep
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
