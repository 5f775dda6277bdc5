; Without the clean-up parameter, a program that halts without flushing
; loses its buffered output: nothing flushes the language's channels.
.include "stdlib.s"
.global text = "never seen\n"
main:
    LOAD_GLOBAL text
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    HALT
