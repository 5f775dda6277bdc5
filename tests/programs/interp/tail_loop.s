; A tail-recursive loop of 10 million iterations runs in constant stack: the
; stack is never grown (bit 0x08 would report it).
.include "stdlib.s"
.include "testing.s"
main:
    LOAD_INT 0
    PUSH
    LOAD_INT 10000000
    PUSH
    MAKE_CLOSURE 0, count
    CALL2
    JUMP print_int_and_exit
; count n acc = if n = 0 then acc else count (n - 1) (acc + 1)
    UNPACK_PARTIAL
count:
    REQUIRE_ARGS 1
    LOAD_SLOT0
    JUMP_IF_EQ 0, count_done
    LOAD_SLOT1
    INT_ADD_IMM 1
    PUSH
    LOAD_SLOT1
    INT_ADD_IMM -1
    PUSH
    LOAD_SELF
    TAILCALL2 4
count_done:
    LOAD_SLOT1
    LEAVE 2
