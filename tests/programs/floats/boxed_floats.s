; Float primitives from bytecode, every intermediate a new box that must
; survive the allocation of the next: a sum over a loop of arithmetic, the
; pairs of frexp and modf, text in both directions, caught failures, and the
; conversions and orders of the special values. Run with a minor collection
; before every allocation, a missing root or a stale box shows.
.include "stdlib.s"
.global print_float = 0
.global print_line = 0
.global sum = 0
.global fmt = "%.17g"
.global zero = 0.0
.global one = 1.0
.global two = 2.0
.global three = 3.0
.global eight = 8.0
.global minus_two_and_half = -2.5
.global tenth = 0.1
.global smallest = 5e-324
.global not_a_number = nan
.global minus_infinity = -inf
.global underscored = "1_000.5"
.global hex_text = "-0x1.8p1"
.global trailing = "1.5x"
.global bad_format = "%s"
.global minus_zero = -0.0
main:
    MAKE_CLOSURE 0, print_float_code
    STORE_GLOBAL print_float
    MAKE_CLOSURE 0, print_line_code
    STORE_GLOBAL print_line
    ; the sum, in a closure that finds 3.0 in its environment: the
    ; environment moves at a minor collection and must be found again
    LOAD_GLOBAL three
    MAKE_CLOSURE 1, sum_code
    STORE_GLOBAL sum
    LOAD_INT 1000
    PUSH_LOAD_GLOBAL sum
    CALL1
    PUSH_LOAD_GLOBAL print_float
    CALL1
    ; frexp 8.0 = (0.5, 4)
    LOAD_GLOBAL eight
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
    ; modf -2.5 = (-0.5, -2.0)
    LOAD_GLOBAL minus_two_and_half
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
    ; hexstring_of_float 0.1 (-1) '-'
    LOAD_INT 45
    PUSH
    LOAD_INT -1
    PUSH
    LOAD_GLOBAL tenth
    EXT_CALL3 vesk_hexstring_of_float
    PUSH_LOAD_GLOBAL print_line
    CALL1
    ; float_of_string with underscores, then in hexadecimal
    LOAD_GLOBAL underscored
    EXT_CALL1 vesk_float_of_string
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL hex_text
    EXT_CALL1 vesk_float_of_string
    PUSH_LOAD_GLOBAL print_float
    CALL1
    ; trailing text fails with Failure "float_of_string"
    PUSH_HANDLER parse_failed
    LOAD_GLOBAL trailing
    EXT_CALL1 vesk_float_of_string
    POP_HANDLER
    JUMP after_parse
parse_failed:
    LOAD_FIELD1
    PUSH_LOAD_GLOBAL print_line
    CALL1
after_parse:
    ; a format that is not one conversion of a double: Invalid_argument
    PUSH_HANDLER format_failed
    LOAD_GLOBAL one
    PUSH
    LOAD_GLOBAL bad_format
    EXT_CALL2 vesk_format_float
    POP_HANDLER
    JUMP after_format
format_failed:
    LOAD_FIELD1
    PUSH_LOAD_GLOBAL print_line
    CALL1
after_format:
    ; int_of_float nan = 0; float_compare nan nan = 0, nan -inf = -1;
    ; classify 5e-324 = 1 (subnormal)
    LOAD_GLOBAL not_a_number
    EXT_CALL1 vesk_int_of_float
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH_LOAD_GLOBAL print_newline
    CALL1
    LOAD_GLOBAL not_a_number
    PUSH
    EXT_CALL2 vesk_float_compare
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH_LOAD_GLOBAL print_newline
    CALL1
    LOAD_GLOBAL minus_infinity
    PUSH
    LOAD_GLOBAL not_a_number
    EXT_CALL2 vesk_float_compare
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH_LOAD_GLOBAL print_newline
    CALL1
    LOAD_GLOBAL smallest
    EXT_CALL1 vesk_classify_float
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH_LOAD_GLOBAL print_newline
    CALL1
    ; square roots: sqrt 2.0 must survive the allocation of sqrt 8.0 before
    ; the sum (3 sqrt 2); then the roots of -0.0, 5e-324, -inf and -1.0
    LOAD_GLOBAL eight
    EXT_CALL1 vesk_sqrt_float
    PUSH
    LOAD_GLOBAL two
    EXT_CALL1 vesk_sqrt_float
    EXT_CALL2 vesk_add_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL minus_zero
    EXT_CALL1 vesk_sqrt_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL smallest
    EXT_CALL1 vesk_sqrt_float
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_GLOBAL minus_infinity
    EXT_CALL1 vesk_sqrt_float
    EXT_CALL1 vesk_classify_float
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH_LOAD_GLOBAL print_newline
    CALL1
    LOAD_GLOBAL one
    EXT_CALL1 vesk_neg_float
    EXT_CALL1 vesk_sqrt_float
    EXT_CALL1 vesk_classify_float
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH_LOAD_GLOBAL print_newline
    CALL1
    LOAD_INT 0
    JUMP std_exit

; sum n: the sum for i = 1 to n of float i /. 3.0 *. 2.0 -. 1.0; 3.0 is
; the closure's one environment value.
sum_code:
    LOAD_GLOBAL zero
    PUSH                            ; s
    LOAD_INT 1
    PUSH                            ; i; stack: i, s, n
sum_body:
    POLL
    LOAD_GLOBAL one
    PUSH
    LOAD_GLOBAL two
    PUSH
    LOAD_ENV2
    PUSH                            ; stack: 3.0, 2.0, 1.0, i, s, n
    LOAD_SLOT3
    EXT_CALL1 vesk_float_of_int
    EXT_CALL2 vesk_div_float
    EXT_CALL2 vesk_mul_float
    EXT_CALL2 vesk_sub_float        ; stack: i, s, n
    PUSH_LOAD_SLOT2                 ; stack: term, i, s, n; accu = s
    EXT_CALL2 vesk_add_float
    STORE_SLOT 1
    LOAD_SLOT0
    INT_ADD_IMM 1
    STORE_SLOT 0
    LOAD_SLOT2                      ; n
    PUSH_LOAD_SLOT1                 ; i
    INT_LE
    JUMP_IF sum_body                ; i <= n
    LOAD_SLOT1
    LEAVE 3

; print_float x: x to 17 significant digits and a newline.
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
