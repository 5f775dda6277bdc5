; loop: a while loop over two mutable locals.
;   let () =
;     let s = ref 0 and i = ref 0 in
;     while !i < 100000000 do
;       s := (!s + !i) land 0xFFFFFF;
;       i := !i + 1
;     done;
;     print_int !s; print_newline ()
.include "stdlib.s"

main:
    LOAD_INT 0
    PUSH                            ; s
    LOAD_INT 0
    PUSH                            ; i; stack: i, s
    JUMP loop_test
loop_body:
    POLL
    LOAD_INT 0xFFFFFF
    PUSH_LOAD_SLOT1                 ; i
    PUSH_LOAD_SLOT3                 ; s
    INT_ADD
    INT_AND
    STORE_SLOT 1
    LOAD_SLOT0
    INT_ADD_IMM 1
    STORE_SLOT 0
loop_test:
    LOAD_SLOT0
    JUMP_IF_GT 100000000, loop_body ; 100000000 > i
    LOAD_SLOT1
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH_LOAD_GLOBAL print_newline
    CALL1
    LOAD_INT 0
    JUMP std_exit
