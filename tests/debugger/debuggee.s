; The program that the debugger tests drive. All of its code comes before
; the standard library, so that its code offsets are fixed:
;   0 JUMP std_start
;   f pair floats (field 0 of pair, plus 1): 8 REQUIRE_ARGS 1, 16 LOAD_SLOT0,
;     20 LOAD_FIELD0, 24 INT_ADD_IMM 1, 32 LEAVE 2
;   run: 40 PUSH_HANDLER, 48 LOAD_GLOBAL floats, 56 PUSH, 60 LOAD_GLOBAL pair,
;     68 PUSH, 72 MAKE_CLOSURE 0 f, 84 CALL2, 88 POP_HANDLER (f's return), ...
; main prints f's result (42) and exits 0. Any exception out of the call
; prints "lost" and exits 3.
    JUMP std_start
f:
    REQUIRE_ARGS 1
    LOAD_SLOT0
    LOAD_FIELD0
    INT_ADD_IMM 1
    LEAVE 2
run:
    PUSH_HANDLER lost
    LOAD_GLOBAL floats
    PUSH
    LOAD_GLOBAL pair
    PUSH
    MAKE_CLOSURE 0, f
    CALL2
    POP_HANDLER
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LOAD_INT 0
    JUMP std_exit
lost:
    LOAD_GLOBAL lost_text
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 3
    JUMP std_exit
.include "stdlib.s"
.global pair = [0: 41, "x"]
.global floats = [| 1.5, -2.25 |]
.global lost_text = "lost\n"
main:
    JUMP run
