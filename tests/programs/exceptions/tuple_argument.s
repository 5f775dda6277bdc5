; Assert_failure takes one tuple, printed as the exception's arguments.
.include "stdlib.s"
.global where = [0: "prog.ml", 12, 5]
main:
    LOAD_GLOBAL where
    PUSH
    LOAD_GLOBAL Assert_failure
    ALLOC2 0
    THROW
