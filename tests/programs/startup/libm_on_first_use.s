; lorvrun does not load libm when it starts: each of the runtime's
; functions of libm opens it at the first call of any of them. Every float
; primitive that calls libm, once, from a process that has not loaded it;
; the expected digits are libm's own, printed by a C program that calls the
; same functions. fma (0.1, 10, -1) rounds once: a multiplication followed
; by an addition would give 0.
.include "stdlib.s"
.global print_float = 0
.global print_line = 0
.global fmt = "%.17g"
.global half = 0.5
.global one = 1.0
.global one_and_half = 1.5
.global two = 2.0
.global two_and_half = 2.5
.global three = 3.0
.global four = 4.0
.global seven_and_half = 7.5
.global tenth = 0.1
.global ten = 10.0
.global minus_one = -1.0
.global twelve = 12.0
.global three_and_quarter = 3.25
main:
    MAKE_CLOSURE 0, print_float_code
    STORE_GLOBAL print_float
    MAKE_CLOSURE 0, print_line_code
    STORE_GLOBAL print_line
    LOAD_GLOBAL half
    EXT_CALL1 vesk_sin_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL half
    EXT_CALL1 vesk_cos_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL half
    EXT_CALL1 vesk_tan_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL half
    EXT_CALL1 vesk_asin_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL half
    EXT_CALL1 vesk_acos_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL half
    EXT_CALL1 vesk_atan_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL half
    EXT_CALL1 vesk_sinh_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL half
    EXT_CALL1 vesk_cosh_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL half
    EXT_CALL1 vesk_tanh_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL half
    EXT_CALL1 vesk_asinh_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL half
    EXT_CALL1 vesk_atanh_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL half
    EXT_CALL1 vesk_exp_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL half
    EXT_CALL1 vesk_exp2_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL half
    EXT_CALL1 vesk_expm1_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL half
    EXT_CALL1 vesk_log1p_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL half
    EXT_CALL1 vesk_erf_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL half
    EXT_CALL1 vesk_erfc_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL one_and_half
    EXT_CALL1 vesk_acosh_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL one_and_half
    EXT_CALL1 vesk_log_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL one_and_half
    EXT_CALL1 vesk_log10_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL one_and_half
    EXT_CALL1 vesk_log2_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL two
    EXT_CALL1 vesk_sqrt_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL two
    EXT_CALL1 vesk_cbrt_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL two_and_half
    EXT_CALL1 vesk_round_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL two
    PUSH
    LOAD_GLOBAL one
    EXT_CALL2 vesk_atan2_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL two
    PUSH
    LOAD_GLOBAL seven_and_half
    EXT_CALL2 vesk_fmod_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL half
    PUSH
    LOAD_GLOBAL two
    EXT_CALL2 vesk_power_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL four
    PUSH
    LOAD_GLOBAL three
    EXT_CALL2 vesk_hypot_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL two
    PUSH
    LOAD_GLOBAL one
    EXT_CALL2 vesk_nextafter_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL minus_one
    PUSH
    LOAD_GLOBAL ten
    PUSH
    LOAD_GLOBAL tenth
    EXT_CALL3 vesk_fma_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_INT 3
    PUSH
    LOAD_GLOBAL one_and_half
    EXT_CALL2 vesk_ldexp_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    ; frexp 12 = (0.75, 4)
    LOAD_GLOBAL twelve
    EXT_CALL1 vesk_frexp_float
    PUSH
    LOAD_FIELD0
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_SLOT0
    LOAD_FIELD1
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH_LOAD_GLOBAL print_newline
    CALL1
    DROP 1
    ; modf 3.25 = (0.25, 3.0)
    LOAD_GLOBAL three_and_quarter
    EXT_CALL1 vesk_modf_float
    PUSH
    LOAD_FIELD0
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_SLOT0
    LOAD_FIELD1
    PUSH_LOAD_GLOBAL print_float
    CALL1
    DROP 1
    LOAD_INT 0
    JUMP std_exit

; print_float x: x with 17 significant digits and a newline.
print_float_code:
    LOAD_SLOT0
    PUSH
    LOAD_GLOBAL fmt
    EXT_CALL2 vesk_format_float
    PUSH_LOAD_GLOBAL print_line
    CALL1
    LEAVE 1

; print_line s: s and a newline.
print_line_code:
    LOAD_SLOT0
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    PUSH_LOAD_GLOBAL print_newline
    CALL1
    LEAVE 1
