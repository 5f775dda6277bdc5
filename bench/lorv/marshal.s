; marshal: a tree of 1 048 575 small tuples with strings and floats, written
; to a string and read back, 10 times.
;   type t = Leaf of string * float | Node of t * t * float
;   (a leaf is the tuple (0, s, x), a node (l, r, x))
;   let rec make d =
;     if d = 0 then (0, Bytes.create 8, 0.0)
;     else (make (d - 1), make (d - 1), float_of_int d)
;   let rec check (l, r, _) = if l = 0 then 1 else 1 + check l + check r
;   let () =
;     let tree = make 19 in
;     let count = ref 0 in
;     for _ = 1 to 10 do
;       let s = Marshal.to_string tree [] in
;       count := check (Marshal.from_string s 0)
;     done;
;     print "nodes: %d\n" !count
.include "stdlib.s"
.global make = 0
.global check = 0
.global s_nodes = "nodes: "
.global s_newline = "\n"

main:
    MAKE_CLOSURE 0, make_code
    STORE_GLOBAL make
    MAKE_CLOSURE 0, check_code
    STORE_GLOBAL check
    LOAD_INT 19
    PUSH_LOAD_GLOBAL make
    CALL1
    PUSH                            ; tree
    LOAD_INT 0
    PUSH                            ; count
    LOAD_INT 1
    PUSH                            ; i; stack: i, count, tree
    JUMP round_test
round_body:
    POLL
    LOAD_INT 0                      ; no flags
    PUSH_LOAD_SLOT3                 ; tree
    EXT_CALL2 vesk_output_value_to_bytes
    PUSH                            ; s
    LOAD_INT 0
    PUSH_LOAD_SLOT1                 ; s, with the offset 0 below it
    EXT_CALL2 vesk_input_value_from_bytes
    PUSH_LOAD_GLOBAL check
    CALL1
    STORE_SLOT 2                    ; count := check (read back)
    DROP 1
    LOAD_SLOT0
    INT_ADD_IMM 1
    STORE_SLOT 0
round_test:
    LOAD_INT 10
    PUSH_LOAD_SLOT1                 ; i
    INT_LE
    JUMP_IF round_body              ; i <= 10
    DROP 1
    ; stack: count, tree
    LOAD_GLOBAL s_nodes
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT0
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_GLOBAL s_newline
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    JUMP std_exit

; make d: slot 0 is d, then the binding d - 1. The fields are evaluated
; right to left.
make_code:
    LOAD_SLOT0
    JUMP_IF_NE 0, make_node         ; d <> 0
    LOAD_INT 0
    EXT_CALL1 vesk_float_of_int
    PUSH                            ; x
    LOAD_INT 8
    EXT_CALL1 vesk_create_bytes
    PUSH                            ; s
    LOAD_INT 0
    ALLOC3 0                        ; (0, s, x)
    LEAVE 1
make_node:
    INT_ADD_IMM -1
    PUSH                            ; d - 1
    LOAD_SLOT1
    EXT_CALL1 vesk_float_of_int
    PUSH                            ; x; stack: x, d - 1, d
    LOAD_SLOT1
    PUSH_LOAD_SELF
    CALL1                           ; right subtree
    PUSH                            ; stack: r, x, d - 1, d
    LOAD_SLOT2
    PUSH_LOAD_SELF
    CALL1                           ; left subtree
    ALLOC3 0                        ; (l, r, x)
    LEAVE 2

; check t: slot 0 is the tuple.
check_code:
    LOAD_SLOT0
    LOAD_FIELD0
    JUMP_IFNOT check_leaf           ; a leaf's field 0 is 0
    LOAD_SLOT0
    LOAD_FIELD1
    PUSH_LOAD_SELF
    CALL1                           ; check r
    PUSH_LOAD_SLOT1
    LOAD_FIELD0
    PUSH_LOAD_SELF
    CALL1                           ; check l
    INT_ADD_IMM 1
    INT_ADD
    LEAVE 1
check_leaf:
    LOAD_INT 1
    LEAVE 1
