; The sample program: computes 6 × 7 in a function of two arguments and ends
; the process with that number as its exit status.
main:
    PUSH_RETURN_FRAME after_call
    LOAD_INT 7
    PUSH
    LOAD_INT 6
    PUSH
    MAKE_CLOSURE 0, multiply
    CALL 2
after_call:
    EXT_CALL1 vesk_sys_exit
    HALT

; multiply x y: the first argument is sp[0], the second sp[1].
    UNPACK_PARTIAL
multiply:
    REQUIRE_ARGS 1
    LOAD_SLOT1
    PUSH_LOAD_SLOT1
    INT_MUL
    LEAVE 2
