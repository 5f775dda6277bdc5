; A cyclic list and a group of mutually recursive closures survive many
; minor collections: each round allocates enough to fill the minor heap,
; then walks the cycle and calls through the infix closure.
.include "stdlib.s"
.include "testing.s"
.global ring = &r [0: 1, [0: 2, [0: 3, *r]]]
.global total = 0
main:
    MAKE_REC_CLOSURES 0, [even, odd]
    ; the stack now holds odd, then even
    LOAD_INT 50
rounds:
    JUMP_IF_EQ 0, done
    PUSH
    ; garbage: 100000 pairs
    LOAD_INT 100000
garbage:
    JUMP_IF_EQ 0, walked
    PUSH
    PUSH
    ALLOC2 0
    LOAD_SLOT0
    INT_ADD_IMM -1
    DROP 1
    JUMP garbage
walked:
    ; total += head of the ring after 7 steps (3 2 1 3 2 1 3 -> 2)
    LOAD_GLOBAL ring
    LOAD_FIELD1
    LOAD_FIELD1
    LOAD_FIELD1
    LOAD_FIELD1
    LOAD_FIELD1
    LOAD_FIELD1
    LOAD_FIELD1
    LOAD_FIELD0
    PUSH
    LOAD_GLOBAL total
    INT_ADD
    STORE_GLOBAL total
    ; total += odd 7 (1) through the closure that sits behind an infix header
    LOAD_INT 7
    PUSH
    LOAD_SLOT2
    CALL1
    PUSH
    LOAD_GLOBAL total
    INT_ADD
    STORE_GLOBAL total
    LOAD_SLOT0
    INT_ADD_IMM -1
    DROP 1
    JUMP rounds
done:
    LOAD_GLOBAL total
    JUMP print_int_and_exit
