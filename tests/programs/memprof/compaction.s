; Tracked blocks survive compactions and collections without being lost or
; reported twice: a list of young pairs and major-heap arrays is built with
; half of it dropped at once, compacted, checked, then dropped whole. Every
; block allocated gets exactly one deallocation callback: minor-heap
; allocations either die young or are promoted and die in the major heap.
.include "stdlib.s"
.include "memprof.s"
.global rate = 1.0
.global t_sum = "sum "
.global t_major = "major allocations "
.global t_unmatched = "allocations without one deallocation "
.global t_promoted_unmatched = "major deallocations not promoted or allocated there "
main:
    LOAD_INT 0
    STORE_GLOBAL mp_verbose
    LOAD_INT 0
    PUSH
    MAKE_CLOSURE 0, mp_make_tracker
    CALL1
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL rate
    EXT_CALL3 vesk_memprof_start
    ; kept: a list of 60 cells [array, rest]; each other array is garbage
    LOAD_INT 0
    PUSH                        ; [list]
    LOAD_INT 60
    PUSH                        ; [n, list]
build:
    LOAD_SLOT0
    JUMP_IF_EQ 0, built
    LOAD_INT 1
    PUSH
    LOAD_INT 300
    EXT_CALL2 vesk_make_vect    ; garbage at once
    LOAD_INT 1
    PUSH
    LOAD_INT 2
    ALLOC2 0                    ; garbage at once, young
    LOAD_SLOT1
    PUSH
    LOAD_INT 1
    PUSH
    LOAD_INT 300
    EXT_CALL2 vesk_make_vect
    ALLOC2 0                    ; [array, list]
    STORE_SLOT 1
    LOAD_SLOT0
    INT_ADD_IMM -1
    STORE_SLOT 0
    JUMP build
built:
    DROP 1
    LOAD_INT 0
    EXT_CALL1 vesk_gc_compaction
    POLL
    LOAD_INT 0
    EXT_CALL1 vesk_gc_compaction
    POLL
    ; the sum of the kept arrays' first fields
    LOAD_SLOT0
    PUSH                        ; [cursor, list]
    LOAD_INT 0
    PUSH                        ; [sum, cursor, list]
sum_next:
    LOAD_SLOT1
    JUMP_IF_EQ 0, summed
    LOAD_FIELD0
    LOAD_FIELD0
    PUSH
    LOAD_SLOT1
    INT_ADD
    STORE_SLOT 0
    LOAD_SLOT1
    LOAD_FIELD1
    STORE_SLOT 1
    JUMP sum_next
summed:
    LOAD_GLOBAL t_sum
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
    DROP 3
    LOAD_INT 0
    EXT_CALL1 vesk_gc_full_major
    POLL
    LOAD_INT 0
    EXT_CALL1 vesk_gc_compaction
    POLL
    LOAD_INT 0
    EXT_CALL1 vesk_memprof_stop
    ; allocations - deallocations, and major deallocations - promotions -
    ; major allocations: both 0
    LOAD_GLOBAL t_major
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL mp_allocs_major
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LOAD_GLOBAL t_unmatched
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL mp_deallocs_major
    PUSH
    LOAD_GLOBAL mp_deallocs_minor
    INT_ADD
    PUSH
    LOAD_GLOBAL mp_allocs
    INT_SUB
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LOAD_GLOBAL t_promoted_unmatched
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL mp_promotes
    PUSH
    LOAD_GLOBAL mp_allocs_major
    INT_ADD
    PUSH
    LOAD_GLOBAL mp_deallocs_major
    INT_SUB
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LOAD_INT 0
    JUMP std_exit
