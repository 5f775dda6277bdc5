; A long-lived list of 100000 cells survives while 20 million short-lived
; cells are made and dropped; its sum is checked at the end.
.include "stdlib.s"
.include "testing.s"
.global keep = 0
main:
    ; keep = [1; 2; ...; 100000], built from the end
    LOAD_INT 0
    PUSH
    LOAD_INT 100000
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
    LOAD_SLOT0
    STORE_GLOBAL keep
    DROP 1
    ; 20 million pairs, each dropped at once
    LOAD_INT 20000000
churn:
    JUMP_IF_EQ 0, churned
    PUSH
    PUSH
    ALLOC2 0
    LOAD_SLOT0
    INT_ADD_IMM -1
    DROP 1
    JUMP churn
churned:
    ; the sum of keep
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL keep
sum:
    IS_IMM
    JUMP_IF summed
    ; accu was clobbered by IS_IMM: reload the cell from the stack
    JUMP sum_cell
sum_cell:
    LOAD_GLOBAL keep
    PUSH
    LOAD_FIELD0
    PUSH
    LOAD_SLOT2
    INT_ADD
    STORE_SLOT 1
    LOAD_SLOT0
    LOAD_FIELD1
    STORE_GLOBAL keep
    DROP 1
    LOAD_GLOBAL keep
    JUMP sum
summed:
    LOAD_SLOT0
    JUMP print_int_and_exit
