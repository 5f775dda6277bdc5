; A finaliser registered without its value runs once, at a safe point after
; the minor collection that found its young value dead.
.include "stdlib.s"
.global message = "finalised\n"
.global after = "after\n"
main:
    LOAD_INT 7
    ALLOC1 0
    PUSH
    MAKE_CLOSURE 0, finaliser
    EXT_CALL2 vesk_final_register_called_without_value
    LOAD_INT 1000000
garbage:
    JUMP_IF_EQ 0, done
    PUSH
    PUSH
    ALLOC2 0
    LOAD_SLOT0
    INT_ADD_IMM -1
    DROP 1
    JUMP garbage
done:
    LOAD_GLOBAL after
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    JUMP std_exit
finaliser:
    LOAD_GLOBAL message
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LEAVE 1
