; A program with source locations (a DBUG section) for lorvdbg's
; breakpoints by file and line. square is called twice from main.
    JUMP std_start
square:
    .loc "calc.ml", 2, 2, 7, "Calc.square"
    LOAD_SLOT0
    PUSH
    LOAD_SLOT0
    .loc "calc.ml", 3, 2, 12, "Calc.square"
    INT_MUL
    LEAVE 1
run:
    LOAD_INT 6
    PUSH
    MAKE_CLOSURE 0, square
    CALL1
    .loc "calc.ml", 6, 0, 10, "Calc.main"
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LOAD_INT 0
    JUMP std_exit
.include "stdlib.s"
main:
    JUMP run
