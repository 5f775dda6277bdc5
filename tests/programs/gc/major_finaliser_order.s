; Finalisation functions decided by the major collector run once each: the
; functions called with their value first, the later registration first,
; then those called without it.
.include "stdlib.s"
.global a_text = "a\n"
.global b_text = "b\n"
.global c_text = "c\n"
.global done = "done\n"
main:
    LOAD_GLOBAL a_text
    ALLOC1 0
    PUSH                ; [a]
    PUSH
    MAKE_CLOSURE 0, print_field0
    EXT_CALL2 vesk_final_register
    LOAD_GLOBAL b_text
    ALLOC1 0
    PUSH                ; [b, a]
    PUSH
    MAKE_CLOSURE 0, print_field0
    EXT_CALL2 vesk_final_register
    LOAD_INT 0
    ALLOC1 0
    PUSH                ; [c, b, a]
    PUSH
    MAKE_CLOSURE 0, print_c
    EXT_CALL2 vesk_final_register_called_without_value
    ; all three reach the major heap alive, then die there
    LOAD_INT 0
    EXT_CALL1 vesk_gc_minor
    DROP 3
    LOAD_INT 0
    EXT_CALL1 vesk_gc_full_major
    LOAD_INT 0
    EXT_CALL1 vesk_gc_full_major
    LOAD_GLOBAL done
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    JUMP std_exit
print_field0:
    LOAD_SLOT0
    LOAD_FIELD0
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LEAVE 1
print_c:
    LOAD_GLOBAL c_text
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LEAVE 1
