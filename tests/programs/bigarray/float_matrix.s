; The product of two 5x5 float64 bigarrays, twice, read and written through
; the checked primitives of two indices and summed through a reshaped view
; of one index: every element read is a new box, and so is every product
; and sum. Run with a minor collection at every allocation, a box or an
; array that the collection moves and the interpreter still holds shows.
;   a.{i, j} = float ((i * j) mod 7), b.{i, j} = float ((i + j) mod 5)
.include "stdlib.s"
.global a = 0
.global b = 0
.global c = 0
.global dims = [0: 5, 5]
.global flat = [0: 25]
.global zero = 0.0

main:
    LOAD_GLOBAL dims
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_INT 1
    EXT_CALL3 vesk_ba_create
    STORE_GLOBAL a
    LOAD_GLOBAL dims
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_INT 1
    EXT_CALL3 vesk_ba_create
    STORE_GLOBAL b
    LOAD_GLOBAL dims
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_INT 1
    EXT_CALL3 vesk_ba_create
    STORE_GLOBAL c
    LOAD_INT 0
    PUSH                            ; i
init_i:
    LOAD_INT 0
    PUSH                            ; j; stack: j, i
init_j:
    ; a.{i, j} <- float ((i * j) mod 7)
    LOAD_INT 7
    PUSH_LOAD_SLOT1                 ; j
    PUSH_LOAD_SLOT3                 ; i
    INT_MUL
    INT_REM
    EXT_CALL1 vesk_float_of_int
    PUSH                            ; v, j, i
    LOAD_SLOT1
    PUSH_LOAD_SLOT3
    PUSH_LOAD_GLOBAL a              ; stack: i, j, v, j, i
    EXT_CALL4 vesk_ba_set_2
    ; b.{i, j} <- float ((i + j) mod 5)
    LOAD_INT 5
    PUSH_LOAD_SLOT1
    PUSH_LOAD_SLOT3
    INT_ADD
    INT_REM
    EXT_CALL1 vesk_float_of_int
    PUSH
    LOAD_SLOT1
    PUSH_LOAD_SLOT3
    PUSH_LOAD_GLOBAL b
    EXT_CALL4 vesk_ba_set_2
    LOAD_SLOT0
    INT_ADD_IMM 1
    STORE_SLOT 0
    LOAD_SLOT0
    JUMP_IF_GT 5, init_j          ; 200 > j
    DROP 1
    LOAD_SLOT0
    INT_ADD_IMM 1
    STORE_SLOT 0
    LOAD_SLOT0
    JUMP_IF_GT 5, init_i
    DROP 1

    LOAD_INT 0
    PUSH                            ; rep
rep_loop:
    LOAD_INT 0
    PUSH                            ; i; stack: i, rep
i_loop:
    LOAD_INT 0
    PUSH                            ; j; stack: j, i, rep
j_loop:
    LOAD_GLOBAL zero
    PUSH                            ; s
    LOAD_INT 0
    PUSH                            ; k; stack: k, s, j, i, rep
k_loop:
    POLL
    LOAD_SLOT2                      ; j
    PUSH_LOAD_SLOT1                 ; k
    PUSH_LOAD_GLOBAL b              ; stack: k, j, k, s, j, i, rep
    EXT_CALL3 vesk_ba_get_2  ; b.{k, j}
    PUSH
    LOAD_SLOT1                      ; k
    PUSH_LOAD_SLOT5                 ; i
    PUSH_LOAD_GLOBAL a              ; stack: i, k, b.{k, j}, k, s, j, i, rep
    EXT_CALL3 vesk_ba_get_2  ; a.{i, k}
    EXT_CALL2 vesk_mul_float        ; stack: k, s, j, i, rep
    PUSH_LOAD_SLOT2                 ; s
    EXT_CALL2 vesk_add_float
    STORE_SLOT 1
    LOAD_SLOT0
    INT_ADD_IMM 1
    STORE_SLOT 0
    LOAD_SLOT0
    JUMP_IF_GT 5, k_loop
    DROP 1                          ; stack: s, j, i, rep
    LOAD_SLOT0
    PUSH_LOAD_SLOT2                 ; j
    PUSH_LOAD_SLOT4                 ; i
    PUSH_LOAD_GLOBAL c              ; stack: i, j, s, s, j, i, rep
    EXT_CALL4 vesk_ba_set_2
    DROP 1                          ; stack: j, i, rep
    LOAD_SLOT0
    INT_ADD_IMM 1
    STORE_SLOT 0
    LOAD_SLOT0
    JUMP_IF_GT 5, j_loop
    DROP 1
    LOAD_SLOT0
    INT_ADD_IMM 1
    STORE_SLOT 0
    LOAD_SLOT0
    JUMP_IF_GT 5, i_loop
    DROP 1
    LOAD_SLOT0
    INT_ADD_IMM 1
    STORE_SLOT 0
    LOAD_SLOT0
    JUMP_IF_GT 2, rep_loop
    DROP 1

    LOAD_GLOBAL flat
    PUSH_LOAD_GLOBAL c
    EXT_CALL2 vesk_ba_reshape
    STORE_GLOBAL c
    LOAD_GLOBAL zero
    PUSH                            ; s
    LOAD_INT 0
    PUSH                            ; k; stack: k, s
sum_loop:
    LOAD_SLOT0
    PUSH_LOAD_GLOBAL c
    EXT_CALL2 vesk_ba_get_1
    PUSH_LOAD_SLOT2
    EXT_CALL2 vesk_add_float
    STORE_SLOT 1
    LOAD_SLOT0
    INT_ADD_IMM 1
    STORE_SLOT 0
    LOAD_SLOT0
    JUMP_IF_GT 25, sum_loop
    DROP 1
    LOAD_SLOT0
    EXT_CALL1 vesk_int_of_float
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH_LOAD_GLOBAL print_newline
    CALL1
    LOAD_INT 0
    JUMP std_exit
