; The allocation policy switched through the control record, round by
; round, while a list made before stays intact and garbage comes and goes:
; next-fit, first-fit, best-fit, next-fit again. The heap is verified after
; every collection.
.include "stdlib.s"
.global kept = 0
.global make_list_fn = 0
.global sum_list_fn = 0
main:
    MAKE_CLOSURE 0, make_list
    STORE_GLOBAL make_list_fn
    MAKE_CLOSURE 0, sum_list
    STORE_GLOBAL sum_list_fn
    LOAD_INT 30000
    PUSH
    LOAD_GLOBAL make_list_fn
    CALL1
    STORE_GLOBAL kept
    LOAD_INT 0
round:                          ; accu: the round number
    JUMP_IF_EQ 4, done
    PUSH                        ; stack: round
    LOAD_INT 3
    PUSH
    LOAD_SLOT1
    INT_REM
    PUSH                        ; stack: policy, round
    LOAD_INT 0
    EXT_CALL1 vesk_gc_get
    PUSH                        ; stack: record, policy, round
    LOAD_SLOT1
    PUSH
    LOAD_SLOT1
    STORE_FIELD 6
    LOAD_INT 32
    PUSH
    LOAD_SLOT1
    STORE_FIELD3
    LOAD_SLOT0
    EXT_CALL1 vesk_gc_set
    DROP 2                      ; stack: round
    ; Garbage of many sizes for the new policy to place and free.
    LOAD_INT 20000
    PUSH
    LOAD_GLOBAL make_list_fn
    CALL1
    LOAD_INT 0
    EXT_CALL1 vesk_gc_full_major
    LOAD_GLOBAL kept
    PUSH
    LOAD_GLOBAL sum_list_fn
    CALL1
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LOAD_SLOT0
    INT_ADD_IMM 1
    DROP 1
    JUMP round
done:
    LOAD_INT 0
    JUMP std_exit

; make_list n: the cells (k, s, rest) for k from 1 to n, where s holds k mod 50
; bytes.
make_list:
    LOAD_INT 0
    PUSH                        ; stack: list, n
    LOAD_SLOT1
make_list_cell:                 ; accu: k
    JUMP_IF_EQ 0, make_list_done
    PUSH                        ; stack: k, list, n
    LOAD_INT 50
    PUSH
    LOAD_SLOT1
    INT_REM
    EXT_CALL1 vesk_create_bytes
    PUSH                        ; stack: s, k, list, n
    LOAD_SLOT2
    PUSH                        ; stack: list, s, k, list, n
    LOAD_SLOT1
    PUSH                        ; stack: s, list, s, k, list, n
    LOAD_SLOT3
    ALLOC3 0                    ; (k, s, list); stack: s, k, list, n
    STORE_SLOT 2
    LOAD_SLOT1
    INT_ADD_IMM -1
    DROP 2                      ; stack: list, n
    JUMP make_list_cell
make_list_done:
    LOAD_SLOT0
    DROP 1
    LEAVE 1

; sum_list l: the sum of the first fields of l's cells.
sum_list:
    LOAD_INT 0
    PUSH                        ; stack: sum, l
    LOAD_SLOT1
sum_list_cell:                  ; accu: the rest of the list
    PUSH                        ; stack: rest, sum, l
    IS_IMM
    JUMP_IF sum_list_done
    LOAD_SLOT0
    LOAD_FIELD0
    PUSH                        ; stack: head, rest, sum, l
    LOAD_SLOT2
    INT_ADD
    STORE_SLOT 1
    LOAD_SLOT0
    LOAD_FIELD2
    DROP 1                      ; stack: sum, l
    JUMP sum_list_cell
sum_list_done:
    LOAD_SLOT1
    DROP 2
    LEAVE 1
