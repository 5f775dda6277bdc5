; A value kept only by a global root that the C library registered survives
; while the collector moves it from the minor heap to the major heap.
.include "stdlib.s"
.include "testing.s"
.dll "lorvtest_ext"
main:
    LOAD_INT 41
    PUSH
    LOAD_INT 1
    ALLOC2 0
    EXT_CALL1 ext_keep
    LOAD_INT 1000000
garbage:
    JUMP_IF_EQ 0, check
    PUSH
    PUSH
    ALLOC2 0
    LOAD_SLOT0
    INT_ADD_IMM -1
    DROP 1
    JUMP garbage
check:
    LOAD_INT 0
    EXT_CALL1 ext_kept
    PUSH
    LOAD_FIELD0
    PUSH
    LOAD_SLOT1
    LOAD_FIELD1
    INT_ADD
    JUMP print_int_and_exit
