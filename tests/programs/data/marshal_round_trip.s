; Values written to a string and read back: a list of 3000 tuples that all
; share one string, a cyclic list, and two mutually recursive closures (one
; reached through an infix header) written with the closures flag. Under the
; collection modes every allocation around the writes collects, so the
; values and the written strings move between the steps.
.include "stdlib.s"
.include "testing.s"
.global ring = &r [0: 1, [0: 2, [0: 3, *r]]]
.global shared = "shared"
.global closures_flag = [0: 1, 0]
.global show_fn = 0
.global list = 0
.global copy = 0
main:
    MAKE_CLOSURE 0, show
    STORE_GLOBAL show_fn
    ; list := [(1, shared, 1.0); ...; (3000, shared, 3000.0)]
    LOAD_INT 0
    PUSH                            ; acc
    LOAD_INT 3000
build:
    JUMP_IF_EQ 0, built
    PUSH                            ; i; stack: i, acc
    EXT_CALL1 vesk_float_of_int
    PUSH
    LOAD_GLOBAL shared
    PUSH
    LOAD_SLOT2                      ; i
    ALLOC3 0                        ; (i, shared, float i); stack: i, acc
    PUSH
    LOAD_SLOT2
    PUSH                            ; stack: acc, elt, i, acc
    LOAD_SLOT1
    ALLOC2 0                        ; elt :: acc; stack: elt, i, acc
    STORE_SLOT 2
    DROP 1
    LOAD_SLOT0
    INT_ADD_IMM -1
    DROP 1
    JUMP build
built:
    LOAD_SLOT0
    STORE_GLOBAL list
    DROP 1
    ; the list read back is structurally equal: 1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL list
    EXT_CALL2 vesk_output_value_to_bytes
    PUSH                            ; s
    LOAD_INT 0
    PUSH
    LOAD_SLOT1
    EXT_CALL2 vesk_input_value_from_bytes
    STORE_GLOBAL copy
    LOAD_GLOBAL list
    PUSH
    LOAD_GLOBAL copy
    EXT_CALL2 vesk_equal
    PUSH
    LOAD_GLOBAL show_fn
    CALL1
    ; the data size the header gives: 3000 cells, tuples and floats, one string
    ; and 2999 references to it, the integers 1 to 3000
    LOAD_INT 0
    PUSH
    LOAD_SLOT1
    EXT_CALL2 vesk_marshal_data_size
    PUSH
    LOAD_GLOBAL show_fn
    CALL1
    DROP 1
    ; the copy's tuples share one string: field 1 of the first two is the same
    LOAD_GLOBAL copy
    LOAD_FIELD1
    LOAD_FIELD0
    LOAD_FIELD1
    PUSH
    LOAD_GLOBAL copy
    LOAD_FIELD0
    LOAD_FIELD1
    SAME
    PUSH
    LOAD_GLOBAL show_fn
    CALL1
    ; the ring read back is still a ring: 7 steps from its head lead to 2
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL ring
    EXT_CALL2 vesk_output_value_to_bytes
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_SLOT1
    EXT_CALL2 vesk_input_value_from_bytes
    LOAD_FIELD1
    LOAD_FIELD1
    LOAD_FIELD1
    LOAD_FIELD1
    LOAD_FIELD1
    LOAD_FIELD1
    LOAD_FIELD1
    LOAD_FIELD0
    PUSH
    LOAD_GLOBAL show_fn
    CALL1
    DROP 1
    ; the pair (even, odd) read back: odd 7 is 1, even 7 is 0
    MAKE_REC_CLOSURES 0, [even, odd]
    ; the stack now holds odd, then even
    LOAD_SLOT1
    PUSH
    LOAD_SLOT1
    ALLOC2 0                        ; (odd, even)
    PUSH
    LOAD_GLOBAL closures_flag
    PUSH
    LOAD_SLOT1
    EXT_CALL2 vesk_output_value_to_bytes
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_SLOT1
    EXT_CALL2 vesk_input_value_from_bytes
    PUSH                            ; the pair read back
    LOAD_INT 7
    PUSH
    LOAD_SLOT1
    LOAD_FIELD0
    CALL1
    PUSH
    LOAD_GLOBAL show_fn
    CALL1
    LOAD_INT 7
    PUSH
    LOAD_SLOT1
    LOAD_FIELD1
    CALL1
    PUSH
    LOAD_GLOBAL show_fn
    CALL1
    LOAD_INT 0
    JUMP std_exit
