; A unit count no program has (2^32 - 1), with nothing after it.
; The DBUG section counts as a corrupt file: no locations, and a note.
.include "stdlib.s"
.global msg = "boom"
.section "DBUG" x"FFFFFFFF"
main:
    LOAD_INT 1
    PUSH
    MAKE_CLOSURE 0, g
    CALL1
    JUMP std_exit
g:
    LOAD_GLOBAL msg
    PUSH
    LOAD_GLOBAL Failure
    ALLOC 2, 0
    THROW
