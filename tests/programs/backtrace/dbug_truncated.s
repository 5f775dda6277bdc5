; A unit whose event list stops inside its header.
; The DBUG section counts as a corrupt file: no locations, and a note.
.include "stdlib.s"
.global msg = "boom"
.section "DBUG" x"00000001 00000000 8495A6BE 0000"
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
