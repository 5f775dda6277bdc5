; Unbounded recursion against a small stack limit ends with Stack_overflow;
; the stack's growth is reported under bit 0x08.
.include "stdlib.s"
main:
    LOAD_INT 0
    PUSH
    MAKE_CLOSURE 0, deeper
    CALL1
    JUMP std_exit
deeper:
    PUSH
    LOAD_SELF
    CALL1
    LEAVE 1
