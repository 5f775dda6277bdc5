; Marked strings kept in a list among dropped ones of twice their size leave
; the major heap full of holes; a cyclic ring and a group of mutually
; recursive closures live beside them. Each of eight rounds compacts the
; heap (every other round by switching the allocation policy), then adds up
; the marks, walks the ring and calls a function through its infix pointer.
.include "stdlib.s"
.include "testing.s"
.global ring = &r [0: 1, [0: 2, [0: 3, *r]]]
.global keep = 0
.global total = 0
main:
    MAKE_REC_CLOSURES 0, [even, odd]
    ; the stack now holds odd, then even
    LOAD_INT 2000
build:
    JUMP_IF_EQ 0, built
    PUSH
    LOAD_INT 4000
    EXT_CALL1 vesk_create_bytes
    LOAD_INT 2000
    EXT_CALL1 vesk_create_bytes
    PUSH
    ; mark byte 0 with the counter (modulo 256)
    LOAD_SLOT1
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_SLOT2
    BYTES_SET
    ; keep = [0: string, keep]
    LOAD_GLOBAL keep
    PUSH
    LOAD_SLOT1
    ALLOC2 0
    STORE_GLOBAL keep
    DROP 1
    LOAD_SLOT0
    INT_ADD_IMM -1
    DROP 1
    JUMP build
built:
    LOAD_INT 8
rounds:
    JUMP_IF_EQ 0, done
    PUSH
    ; odd rounds: a compaction; even rounds: policy := round mod 3
    LOAD_INT 2
    PUSH
    LOAD_SLOT1
    INT_REM
    JUMP_IF_EQ 0, by_policy
    LOAD_INT 0
    EXT_CALL1 vesk_gc_compaction
    JUMP compacted
by_policy:
    LOAD_INT 0
    EXT_CALL1 vesk_gc_get
    PUSH
    LOAD_INT 3
    PUSH
    LOAD_SLOT2
    INT_REM
    PUSH
    LOAD_SLOT1
    STORE_FIELD 6
    LOAD_SLOT0
    EXT_CALL1 vesk_gc_set
    DROP 1
compacted:
    ; total += the mark of every kept string
    LOAD_GLOBAL keep
    PUSH
sum:
    LOAD_SLOT0
    IS_IMM
    JUMP_IF summed
    PUSH_LOAD_INT0
    LOAD_SLOT1
    LOAD_FIELD0
    STR_GET
    PUSH
    LOAD_GLOBAL total
    INT_ADD
    STORE_GLOBAL total
    LOAD_SLOT0
    LOAD_FIELD1
    STORE_SLOT 0
    JUMP sum
summed:
    DROP 1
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
    ; total += 1 when three steps lead back to the same ring cell
    LOAD_GLOBAL ring
    PUSH
    LOAD_FIELD1
    LOAD_FIELD1
    LOAD_FIELD1
    SAME
    PUSH
    LOAD_GLOBAL total
    INT_ADD
    STORE_GLOBAL total
    ; total += odd 7 (1) through the closure behind the infix header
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
