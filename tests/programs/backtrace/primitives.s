; The primitives of raw backtraces and locations, on real and forged slots.
; Each result is printed on a line of its own.
.include "stdlib.s"
.include "testing.s"
.global shower = 0
main:
    MAKE_CLOSURE 0, show
    STORE_GLOBAL shower
    ; the status before any lookup: 0, still to read
    LOAD_INT 0
    EXT_CALL1 vesk_ml_debug_info_status
    PUSH
    LOAD_GLOBAL shower
    CALL1
    LOAD_INT 0
    EXT_CALL1 vesk_backtrace_status
    PUSH
    LOAD_GLOBAL shower
    CALL1
    LOAD_INT 7
    PUSH
    MAKE_CLOSURE 0, f
    CALL1
    .loc "p.ml", 30, 2, 9, "P.main"
    ; the status after the lookup: 1, read
    LOAD_INT 0
    EXT_CALL1 vesk_ml_debug_info_status
    PUSH
    LOAD_GLOBAL shower
    CALL1
    ; an empty call stack asked for: the empty array
    LOAD_INT 0
    EXT_CALL1 vesk_get_current_callstack
    VEC_LENGTH
    PUSH
    LOAD_GLOBAL shower
    CALL1
    ; a forged slot outside the code: an unknown location (tag 1), no raise
    LOAD_INT 3
    EXT_CALL1 vesk_convert_raw_backtrace_slot
    PUSH
    LOAD_FIELD0
    PUSH
    LOAD_GLOBAL shower
    CALL1
    LOAD_SLOT0
    EXT_CALL1 vesk_obj_tag
    PUSH
    LOAD_GLOBAL shower
    CALL1
    DROP 1
    ; [forged, null]: the null slot is skipped, one location
    LOAD_INT 0
    PUSH
    LOAD_INT 3
    ALLOC2 0
    EXT_CALL1 vesk_convert_raw_backtrace
    VEC_LENGTH
    PUSH
    LOAD_GLOBAL shower
    CALL1
    ; restoring 2000 slots keeps the first 1024
    LOAD_INT 2
    PUSH
    LOAD_INT 2000
    EXT_CALL2 vesk_make_vect
    PUSH
    LOAD_INT 0
    EXT_CALL2 vesk_restore_raw_backtrace
    LOAD_INT 0
    EXT_CALL1 vesk_get_exception_raw_backtrace
    PUSH
    VEC_LENGTH
    PUSH
    LOAD_GLOBAL shower
    CALL1
    LOAD_INT 1023
    PUSH
    LOAD_SLOT1
    EXT_CALL2 vesk_raw_backtrace_slot
    PUSH
    LOAD_GLOBAL shower
    CALL1
    ; one past the end raises
    LOAD_INT 1024
    PUSH
    LOAD_SLOT1
    EXT_CALL2 vesk_raw_backtrace_slot
    .loc "p.ml", 40, 0, 12, "P.main"
    JUMP std_exit

; f: the current call stack holds the resume address of its own primitive
; call (no location) and main's call of f, at line 30.
f:
    LOAD_INT 10
    EXT_CALL1 vesk_get_current_callstack
    PUSH
    VEC_LENGTH
    PUSH
    LOAD_GLOBAL shower
    CALL1
    LOAD_SLOT0
    EXT_CALL1 vesk_convert_raw_backtrace
    LOAD_FIELD1
    PUSH
    ; a known location (tag 0) has the line and the definition's name; an
    ; unknown one (no debug information) only the raise flag
    EXT_CALL1 vesk_obj_tag
    JUMP_IF f_unknown
    LOAD_SLOT0
    LOAD_FIELD2
    PUSH
    LOAD_GLOBAL shower
    CALL1
    LOAD_SLOT0
    LOAD_FIELD 6
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
f_unknown:
    DROP 2
    LEAVE 1
