; A constant live set of 20000 cells survives while 150 rounds each build a
; list of 200000 cells whose heads point back at themselves, long enough to
; be promoted, and drop it: 90 million words go through the major heap, and
; the dropped lists are unreachable cycles. The heap must stay far below
; that, and the live set whole.
.include "stdlib.s"
.global keep = 0
.global bounded = "heap bounded\n"
.global unbounded = "heap grew without bound\n"
main:
    ; keep = [1; 2; ...; 20000]
    LOAD_INT 0
    PUSH
    LOAD_INT 20000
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
    LOAD_INT 150
round:
    JUMP_IF_EQ 0, rounds_done
    PUSH                ; [r]
    LOAD_INT 0
    PUSH                ; [list, r]
    LOAD_INT 200000
cell:
    JUMP_IF_EQ 0, cells_done
    PUSH                ; [n, list, r]
    LOAD_SLOT1
    PUSH
    LOAD_INT 0
    ALLOC2 0            ; c = (0, list)
    PUSH
    PUSH                ; [c, c, n, list, r]
    STORE_FIELD0        ; c.0 <- c: a cycle; [c, n, list, r]
    LOAD_SLOT0
    STORE_SLOT 2        ; list := c
    DROP 1              ; [n, list, r]
    LOAD_SLOT0
    INT_ADD_IMM -1
    STORE_SLOT 0
    LOAD_SLOT0
    DROP 1              ; [list, r]
    JUMP cell
cells_done:
    DROP 1              ; [r]
    LOAD_SLOT0
    INT_ADD_IMM -1
    DROP 1
    JUMP round
rounds_done:
    ; the sum of keep
    LOAD_INT 0
    PUSH
sum:
    LOAD_GLOBAL keep
    IS_IMM
    JUMP_IF summed
    LOAD_GLOBAL keep
    LOAD_FIELD0
    PUSH
    LOAD_SLOT1
    INT_ADD
    STORE_SLOT 0
    LOAD_GLOBAL keep
    LOAD_FIELD1
    STORE_GLOBAL keep
    JUMP sum
summed:
    LOAD_SLOT0
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    ; heap words (field 5 of the statistics) below 4 million: 16 MB
    LOAD_INT 0
    EXT_CALL1 vesk_gc_quick_stat
    LOAD_FIELD 5
    JUMP_IF_GT 4000000, small
    LOAD_GLOBAL unbounded
    JUMP report
small:
    LOAD_GLOBAL bounded
report:
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    JUMP std_exit
