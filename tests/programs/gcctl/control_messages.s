; Changes made through the control record are reported under bit 0x20,
; which the same record turns on; the record read back shows the values
; after their clamps, and applying it again reports nothing.
.include "stdlib.s"
.include "testing.s"
main:
    LOAD_INT 0
    EXT_CALL1 vesk_gc_get
    PUSH                        ; slot 0: the record
    LOAD_INT 32
    PUSH
    LOAD_SLOT1
    STORE_FIELD3                ; verbosity 0x20
    LOAD_INT 0
    PUSH
    LOAD_SLOT1
    STORE_FIELD2                ; space overhead 0, stored as 1
    LOAD_INT 80
    PUSH
    LOAD_SLOT1
    STORE_FIELD 7               ; window 80, stored as 50
    LOAD_INT 5000
    PUSH
    LOAD_SLOT1
    STORE_FIELD0                ; minor heap 5000 words, made 5120
    LOAD_SLOT0
    EXT_CALL1 vesk_gc_set
    LOAD_SLOT0
    EXT_CALL1 vesk_gc_set
    LOAD_INT 0
    EXT_CALL1 vesk_gc_get
    STORE_SLOT 0
    LOAD_SLOT0
    LOAD_FIELD0
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LOAD_SLOT0
    LOAD_FIELD2
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LOAD_SLOT0
    LOAD_FIELD 7
    JUMP print_int_and_exit
