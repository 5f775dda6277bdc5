; An uncaught exception with arguments of every printed kind; the output
; written before it is flushed by the at-exit function.
.include "stdlib.s"
.global before = "before the exception\n"
.global text = "text"
.global number = 1.5
main:
    LOAD_GLOBAL before
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL number
    PUSH
    LOAD_GLOBAL text
    PUSH
    LOAD_INT -7
    PUSH
    LOAD_GLOBAL Failure
    ALLOC 4, 0
    THROW
