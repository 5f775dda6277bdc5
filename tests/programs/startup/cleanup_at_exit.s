; With the clean-up parameter, the end of the program runs the at-exit
; function (which flushes the output never flushed by the program), tears
; the heap down and releases the memory pool.
.include "stdlib.s"
.global text = "flushed by the shutdown\n"
main:
    LOAD_GLOBAL text
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    HALT
