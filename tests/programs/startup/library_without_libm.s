; A library of primitives that calls libm without naming it is opened at
; start-up, before any of the runtime's own libm functions has run: lorvrun
; opens libm before it, so that the library finds hypot as it would if
; lorvrun named libm itself. hypot 3 4 = 5.
.include "stdlib.s"
.dll "lorvtest_ext"
.global three = 3.0
.global four = 4.0
.global fmt = "%g"
main:
    LOAD_GLOBAL four
    PUSH
    LOAD_GLOBAL three
    EXT_CALL2 ext_hypot
    PUSH
    LOAD_GLOBAL fmt
    EXT_CALL2 vesk_format_float
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    PUSH_LOAD_GLOBAL print_newline
    CALL1
    LOAD_INT 0
    JUMP std_exit
