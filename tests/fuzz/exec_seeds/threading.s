; Code whose threading steps over tables of variable length: a dispatch on
; integers and tags, mutually recursive closures, and words past the last
; opcode.
.include "exceptions.s"
main:
    LOAD_INT 1
    DISPATCH [case0, case1, case0] [case1, case0]
case0:
    MAKE_REC_CLOSURES 0, [f, g]
case1:
    LOAD_INT 0
    HALT
f:
    LOAD_INT 1
    LEAVE 1
g:
    LOAD_INT 2
    LEAVE 1
