; A handler catches Division_by_zero and the program exits normally.
.include "stdlib.s"
.global caught = "caught\n"
main:
    PUSH_HANDLER handler
    LOAD_INT 0
    PUSH
    LOAD_INT 7
    INT_DIV
    POP_HANDLER
    LOAD_INT 1
    JUMP std_exit
handler:
    LOAD_GLOBAL caught
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    JUMP std_exit
