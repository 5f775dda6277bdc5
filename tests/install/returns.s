; Prints a line and returns normally: the line stays in the channel's
; buffer until the program's at-exit function flushes it.
.include "stdlib.s"
.global hello = "hello from bytecode\n"
main:
    LOAD_GLOBAL hello
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    HALT
