; A list of 10 million cells made in a minor heap large enough to hold it is
; promoted by one minor collection without recursion, then summed.
.include "stdlib.s"
.include "testing.s"
main:
    LOAD_INT 0
    PUSH
    LOAD_INT 10000000
build:
    JUMP_IF_EQ 0, built
    PUSH
    LOAD_SLOT1
    PUSH
    LOAD_SLOT1
    ALLOC2 0
    STORE_SLOT 1
    LOAD_SLOT0
    INT_ADD_IMM -1
    STORE_SLOT 0
    LOAD_SLOT0
    DROP 1
    JUMP build
built:
    ; Enough garbage to fill the minor heap and collect it with the list in it.
    LOAD_INT 2000000
garbage:
    JUMP_IF_EQ 0, counted
    PUSH
    PUSH
    ALLOC2 0
    LOAD_SLOT0
    INT_ADD_IMM -1
    DROP 1
    JUMP garbage
counted:
    ; the length of the list
    LOAD_INT 0
    PUSH
    LOAD_SLOT1
length:
    PUSH
    IS_IMM
    JUMP_IF measured
    LOAD_SLOT1
    INT_ADD_IMM 1
    STORE_SLOT 1
    LOAD_SLOT0
    LOAD_FIELD1
    DROP 1
    JUMP length
measured:
    LOAD_SLOT1
    JUMP print_int_and_exit
