; The sample program: computes 6 × 7 in a function of two arguments, prints
; the answer and exits with it as the exit status.
.include "stdlib.s"
.global message = "The answer is "

main:
    LOAD_GLOBAL message
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    PUSH_RETURN_FRAME after_call
    LOAD_INT 7
    PUSH
    LOAD_INT 6
    PUSH
    MAKE_CLOSURE 0, multiply
    CALL 2
after_call:
    PUSH
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LOAD_SLOT0
    JUMP std_exit

; multiply x y: the first argument is sp[0], the second sp[1].
    UNPACK_PARTIAL
multiply:
    REQUIRE_ARGS 1
    LOAD_SLOT1
    PUSH_LOAD_SLOT1
    INT_MUL
    LEAVE 2
