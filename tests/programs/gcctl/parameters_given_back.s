; The report of the run-time parameters reads back as the parameters given,
; with their multipliers applied, and follows later changes.
.include "stdlib.s"
main:
    LOAD_INT 0
    EXT_CALL1 vesk_runtime_parameters
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    ; Space overhead 95 and window 7 through the control record.
    LOAD_INT 0
    EXT_CALL1 vesk_gc_get
    PUSH
    LOAD_INT 95
    PUSH
    LOAD_SLOT1
    STORE_FIELD 2
    LOAD_INT 7
    PUSH
    LOAD_SLOT1
    STORE_FIELD 7
    LOAD_SLOT0
    EXT_CALL1 vesk_gc_set
    LOAD_INT 0
    EXT_CALL1 vesk_runtime_parameters
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LOAD_INT 0
    JUMP std_exit
