; tak: the Takeuchi function, tak 18 12 6 computed 400 times.
;   let rec tak x y z =
;     if y < x then tak (tak (x - 1) y z) (tak (y - 1) z x) (tak (z - 1) x y)
;     else z
;   let () =
;     let r = ref 0 in
;     for _ = 1 to 400 do r := tak 18 12 6 done;
;     print_int !r; print_newline ()
.include "stdlib.s"
.global tak = 0

main:
    MAKE_CLOSURE 0, tak_code
    STORE_GLOBAL tak
    LOAD_INT 0
    PUSH                            ; r
    LOAD_INT 1
    PUSH                            ; the loop counter; stack: i, r
tak_loop:
    POLL
    LOAD_INT 6
    PUSH_LOAD_INT 12
    PUSH_LOAD_INT 18
    PUSH_LOAD_GLOBAL tak
    CALL3
    STORE_SLOT 1                    ; r := tak 18 12 6
    LOAD_SLOT0
    INT_ADD_IMM 1
    STORE_SLOT 0
    LOAD_SLOT0
    JUMP_IF_GE 400, tak_loop        ; 400 >= i
    LOAD_SLOT1
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH_LOAD_GLOBAL print_newline
    CALL1
    LOAD_INT 0
    JUMP std_exit

; tak x y z: slots x, y, z. Arguments are evaluated right to left, each
; inner call pushing its own arguments last first.
    UNPACK_PARTIAL
tak_code:
    REQUIRE_ARGS 2
    LOAD_SLOT0                      ; x
    PUSH_LOAD_SLOT2                 ; y
    INT_LT                          ; y < x
    JUMP_IFNOT tak_else
    ; c = tak (z - 1) x y                       stack: x y z
    LOAD_SLOT1
    PUSH_LOAD_SLOT1
    PUSH_LOAD_SLOT4
    INT_ADD_IMM -1
    PUSH_LOAD_SELF
    CALL3
    ; b = tak (y - 1) z x                       stack: c x y z
    PUSH_LOAD_SLOT1
    PUSH_LOAD_SLOT4
    PUSH_LOAD_SLOT4
    INT_ADD_IMM -1
    PUSH_LOAD_SELF
    CALL3
    ; a = tak (x - 1) y z                       stack: b c x y z
    PUSH_LOAD_SLOT4
    PUSH_LOAD_SLOT4
    PUSH_LOAD_SLOT4
    INT_ADD_IMM -1
    PUSH_LOAD_SELF
    CALL3
    ; tak a b c                                 stack: a b c x y z
    PUSH_LOAD_SELF
    TAILCALL3 6
tak_else:
    LOAD_SLOT2
    LEAVE 3
