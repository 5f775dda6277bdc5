; bintree: binary trees after the Benchmarks Game program, min depth 4,
; max depth 16.
;   type tree = Empty | Node of tree * tree
;   let rec make d =
;     if d = 0 then Node (Empty, Empty)
;     else let d = d - 1 in Node (make d, make d)
;   let rec check (Node (l, r)) =
;     match l with Empty -> 1 | _ -> 1 + check l + check r
;   let () =
;     let max_depth = 16 in
;     let stretch = max_depth + 1 in
;     let c = check (make stretch) in
;     print "stretch tree of depth %d\t check: %d\n" stretch c;
;     let long_lived = make max_depth in
;     let d = ref 4 in
;     while !d <= max_depth do
;       let niter = 1 lsl (max_depth - !d + 4) in
;       let c = ref 0 in
;       for _ = 1 to niter do c := !c + check (make !d) done;
;       print "%d\t trees of depth %d\t check: %d\n" niter !d !c;
;       d := !d + 2
;     done;
;     print "long lived tree of depth %d\t check: %d\n" max_depth (check long_lived)
; Empty is the integer 0, a node a block of tag 0 with two fields.
.include "stdlib.s"
.global make = 0
.global check = 0
.global max_depth = 16
.global s_stretch = "stretch tree of depth "
.global s_check = "\t check: "
.global s_trees = "\t trees of depth "
.global s_long = "long lived tree of depth "
.global s_newline = "\n"

main:
    MAKE_CLOSURE 0, make_code
    STORE_GLOBAL make
    MAKE_CLOSURE 0, check_code
    STORE_GLOBAL check
    ; the stretch tree
    LOAD_GLOBAL max_depth
    INT_ADD_IMM 1
    PUSH                            ; stretch
    PUSH_LOAD_GLOBAL make
    CALL1
    PUSH_LOAD_GLOBAL check
    CALL1
    PUSH                            ; c; stack: c, stretch
    LOAD_GLOBAL s_stretch
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT1
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_GLOBAL s_check
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT0
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_GLOBAL s_newline
    PUSH_LOAD_GLOBAL print_string
    CALL1
    DROP 2
    ; the long-lived tree
    LOAD_GLOBAL max_depth
    PUSH_LOAD_GLOBAL make
    CALL1
    PUSH                            ; long_lived
    LOAD_INT 4
    PUSH                            ; d; stack: d, long_lived
    JUMP depth_test
depth_body:
    POLL
    LOAD_INT 4
    PUSH_LOAD_SLOT1                 ; d
    PUSH_LOAD_GLOBAL max_depth
    INT_SUB
    INT_ADD                         ; max_depth - d + 4
    PUSH_LOAD_INT1
    INT_SHL
    PUSH                            ; niter; stack: niter, d, long_lived
    LOAD_INT 0
    PUSH                            ; c
    LOAD_INT 1
    PUSH                            ; i; stack: i, c, niter, d, long_lived
    JUMP iter_test
iter_body:
    POLL
    LOAD_SLOT3                      ; d
    PUSH_LOAD_GLOBAL make
    CALL1
    PUSH_LOAD_GLOBAL check
    CALL1
    PUSH_LOAD_SLOT2                 ; c
    INT_ADD
    STORE_SLOT 1                    ; c := !c + check (make d)
    LOAD_SLOT0
    INT_ADD_IMM 1
    STORE_SLOT 0
iter_test:
    LOAD_SLOT2                      ; niter
    PUSH_LOAD_SLOT1                 ; i
    INT_LE
    JUMP_IF iter_body               ; i <= niter
    DROP 1
    ; stack: c, niter, d, long_lived
    LOAD_SLOT1
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_GLOBAL s_trees
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT2
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_GLOBAL s_check
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT0
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_GLOBAL s_newline
    PUSH_LOAD_GLOBAL print_string
    CALL1
    DROP 2
    LOAD_SLOT0
    INT_ADD_IMM 2
    STORE_SLOT 0                    ; d := !d + 2
depth_test:
    LOAD_GLOBAL max_depth
    PUSH_LOAD_SLOT1                 ; d
    INT_LE
    JUMP_IF depth_body              ; d <= max_depth
    DROP 1
    ; stack: long_lived
    LOAD_GLOBAL s_long
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL max_depth
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_GLOBAL s_check
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT0
    PUSH_LOAD_GLOBAL check
    CALL1
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_GLOBAL s_newline
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    JUMP std_exit

; make d: slot 0 is d, then the binding d - 1. The fields of a node are
; evaluated right to left.
make_code:
    LOAD_SLOT0
    JUMP_IF_NE 0, make_node         ; d <> 0
    LOAD_INT 0
    PUSH_LOAD_INT0
    ALLOC2 0                        ; Node (Empty, Empty)
    LEAVE 1
make_node:
    INT_ADD_IMM -1
    PUSH                            ; d - 1
    PUSH_LOAD_SELF
    CALL1                           ; right subtree
    PUSH_LOAD_SLOT1
    PUSH_LOAD_SELF
    CALL1                           ; left subtree
    ALLOC2 0
    LEAVE 2

; check t: slot 0 is the node.
check_code:
    LOAD_SLOT0
    LOAD_FIELD0
    JUMP_IFNOT check_leaf           ; left child is Empty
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
