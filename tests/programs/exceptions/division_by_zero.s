; Division by zero in the interpreter, not caught.
.include "stdlib.s"
main:
    LOAD_INT 0
    PUSH
    LOAD_INT 7
    INT_DIV
    JUMP std_exit
