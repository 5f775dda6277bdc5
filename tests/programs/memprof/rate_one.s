; At rate 1 every word is sampled: a major-heap block of w fields gets w + 1
; samples, a minor-heap block as many as its words. A minor-heap block that
; dies young is reported dead in the minor heap and never promoted; one that
; survives is promoted and later reported dead in the major heap.
.include "stdlib.s"
.include "memprof.s"
.global rate = 1.0
.global stopped = "stopped\n"
main:
    LOAD_INT 0
    PUSH
    MAKE_CLOSURE 0, mp_make_tracker
    CALL1
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL rate
    EXT_CALL3 vesk_memprof_start
    ; a major-heap block of 300 fields, kept until the end
    LOAD_INT 0
    PUSH
    LOAD_INT 300
    EXT_CALL2 vesk_make_vect
    PUSH                        ; [big]
    POLL
    ; a young pair that survives the next minor collection
    LOAD_INT 1
    PUSH
    LOAD_INT 2
    ALLOC2 0
    PUSH                        ; [pair, big]
    ; a young triple that dies before it
    LOAD_INT 1
    PUSH
    LOAD_INT 2
    PUSH
    LOAD_INT 3
    ALLOC3 0
    LOAD_INT 0
    EXT_CALL1 vesk_gc_minor
    POLL
    ; the pair and the big block die in the major heap
    DROP 2
    LOAD_INT 0
    EXT_CALL1 vesk_gc_full_major
    POLL
    LOAD_INT 0
    EXT_CALL1 vesk_memprof_stop
    LOAD_GLOBAL stopped
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    JUMP std_exit
