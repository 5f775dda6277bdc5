; An exception raised by a finalisation function that the first cycle of a
; full major collection made ready comes out of the collection, and the
; second cycle is skipped: it is not counted as a forced collection. The
; next full major collection counts one.
.include "stdlib.s"
.global failure_text = "finaliser failed"
main:
    ; Each major collection ends with the next cycle started. The block made
    ; here is promoted during the cycle that the second one finishes, so it
    ; outlives that cycle and dies in the next.
    LOAD_INT 0
    EXT_CALL1 vesk_gc_major
    LOAD_INT 7
    ALLOC1 0
    PUSH
    MAKE_CLOSURE 0, finaliser
    EXT_CALL2 vesk_final_register
    LOAD_INT 0
    EXT_CALL1 vesk_gc_major
    PUSH_HANDLER caught
    LOAD_INT 0
    EXT_CALL1 vesk_gc_full_major
    POP_HANDLER
    LOAD_INT 1
    JUMP std_exit
caught:
    LOAD_FIELD1
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    PUSH_RETURN_FRAME after_first
    LOAD_INT 0
    PUSH
    MAKE_CLOSURE 0, print_forced
    CALL 1
after_first:
    LOAD_INT 0
    EXT_CALL1 vesk_gc_full_major
    PUSH_RETURN_FRAME after_second
    LOAD_INT 0
    PUSH
    MAKE_CLOSURE 0, print_forced
    CALL 1
after_second:
    LOAD_INT 0
    JUMP std_exit
; print_forced (): the forced major collections of the statistics.
print_forced:
    LOAD_INT 0
    EXT_CALL1 vesk_gc_quick_stat
    LOAD_FIELD 16
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LEAVE 1
finaliser:
    LOAD_GLOBAL failure_text
    PUSH
    LOAD_GLOBAL Failure
    ALLOC 2, 0
    THROW
