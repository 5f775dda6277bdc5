; A finalisation function called with its value may store it: the value then
; lives on, whole, through later collections, and the function is not called
; again for it.
.include "stdlib.s"
.include "testing.s"
.global saved = 0
.global calls = 0
main:
    LOAD_INT 42
    ALLOC1 0
    PUSH
    MAKE_CLOSURE 0, resurrect
    EXT_CALL2 vesk_final_register
    LOAD_INT 0
    EXT_CALL1 vesk_gc_minor
    LOAD_INT 0
    EXT_CALL1 vesk_gc_full_major
    LOAD_INT 0
    EXT_CALL1 vesk_gc_full_major
    LOAD_INT 0
    EXT_CALL1 vesk_gc_compaction
    ; calls, then the saved value's field
    LOAD_GLOBAL calls
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LOAD_GLOBAL saved
    LOAD_FIELD0
    JUMP print_int_and_exit
resurrect:
    LOAD_SLOT0
    STORE_GLOBAL saved
    LOAD_GLOBAL calls
    INT_ADD_IMM 1
    STORE_GLOBAL calls
    LEAVE 1
