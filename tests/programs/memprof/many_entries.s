; Hundreds of samples queued before a safe point, then called back, then
; dead together: the tables grow from their minimum and shrink back, and
; every block is reported allocated once and dead once.
.include "stdlib.s"
.include "memprof.s"
.global rate = 1.0
.global t_allocs = "allocations "
.global t_deallocs = "deallocations "
main:
    LOAD_INT 0
    STORE_GLOBAL mp_verbose
    MAKE_CLOSURE 0, round
    PUSH                        ; [round], made before sampling starts
    LOAD_INT 0
    PUSH
    MAKE_CLOSURE 0, mp_make_tracker
    CALL1
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL rate
    EXT_CALL3 vesk_memprof_start
    LOAD_INT 2
    PUSH
    LOAD_SLOT1
    CALL1
    LOAD_INT 0
    EXT_CALL1 vesk_memprof_stop
    LOAD_INT 0
    JUMP std_exit

; round n: n times, queue 600 samples, run their callbacks, let the blocks
; die and print the counts so far.
round:
    LOAD_SLOT0
    JUMP_IF_EQ 0, round_done
    LOAD_INT 300
    PUSH                        ; [i, n]
queue:
    LOAD_SLOT0
    JUMP_IF_EQ 0, queued
    ; allocations from native code: their callbacks wait for the POLL
    LOAD_INT 0
    PUSH
    LOAD_INT 300
    EXT_CALL2 vesk_make_vect
    LOAD_INT 0
    PUSH
    LOAD_INT 2
    EXT_CALL2 vesk_make_vect
    LOAD_SLOT0
    INT_ADD_IMM -1
    STORE_SLOT 0
    JUMP queue
queued:
    DROP 1
    POLL
    LOAD_INT 0
    EXT_CALL1 vesk_gc_full_major
    POLL
    LOAD_GLOBAL t_allocs
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL mp_allocs
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LOAD_GLOBAL t_deallocs
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL mp_deallocs_major
    PUSH
    LOAD_GLOBAL mp_deallocs_minor
    INT_ADD
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LOAD_SLOT0
    INT_ADD_IMM -1
    PUSH
    LOAD_SELF
    TAILCALL1 2
round_done:
    LEAVE 1
