; Chains of float operations, each taking the result of the instruction
; before as its first argument: a field read and four operations in a row,
; a field read compared, and a field read passed to a primitive that is
; not run in place. The interpreter may hand such a result to the next
; operation without filling its box, but every box is still allocated: the
; minor words counted over the loop are those of 13 boxes an iteration,
; 20000 iterations, plus the box of the first count. With a small minor
; heap, collections fall on every position of the chains; with a
; collection before every allocation, no result is ever passed on.
.include "stdlib.s"
.global print_float = 0
.global fmt = "%.17g"
.global r = [| 1.5, 2.25, -4.0, 8.0 |]
.global zero = 0.0
.global before = 0
.global words_text = "words: "
.global below_text = "r.0 < t: "
main:
    MAKE_CLOSURE 0, print_float_code
    STORE_GLOBAL print_float
    LOAD_INT 0
    EXT_CALL1 vesk_gc_minor_words
    STORE_GLOBAL before
    LOAD_GLOBAL zero
    PUSH                            ; s
    LOAD_INT 0
    PUSH                            ; c
    PUSH                            ; i; stack: i, c, s
loop:
    ; t = ((r.0 - r.1) * r.2 + r.3) / r.1: boxes 1 to 9
    LOAD_GLOBAL r
    LOAD_FLOAT_FIELD 1
    PUSH                            ; stack: r.1, i, c, s
    LOAD_GLOBAL r
    LOAD_FLOAT_FIELD 3
    PUSH                            ; stack: r.3, r.1, i, c, s
    LOAD_GLOBAL r
    LOAD_FLOAT_FIELD 2
    PUSH                            ; stack: r.2, r.3, r.1, i, c, s
    LOAD_GLOBAL r
    LOAD_FLOAT_FIELD 1
    PUSH                            ; stack: r.1, r.2, r.3, r.1, i, c, s
    LOAD_GLOBAL r
    LOAD_FLOAT_FIELD 0
    EXT_CALL2 vesk_sub_float
    EXT_CALL2 vesk_mul_float
    EXT_CALL2 vesk_add_float
    EXT_CALL2 vesk_div_float        ; t; stack: i, c, s
    PUSH
    PUSH                            ; stack: t, t, i, c, s
    ; c += (r.0 < t): box 10
    LOAD_GLOBAL r
    LOAD_FLOAT_FIELD 0
    EXT_CALL2 vesk_lt_float         ; stack: t, i, c, s
    PUSH_LOAD_SLOT3                 ; c; stack: b, t, i, c, s
    INT_ADD
    STORE_SLOT 2                    ; stack: t, i, c, s
    ; s += atan2 (r.2, t): boxes 11 to 13
    LOAD_GLOBAL r
    LOAD_FLOAT_FIELD 2
    EXT_CALL2 vesk_atan2_float      ; stack: i, c, s
    PUSH_LOAD_SLOT3                 ; s; stack: u, i, c, s
    EXT_CALL2 vesk_add_float
    STORE_SLOT 2                    ; stack: i, c, s
    LOAD_SLOT0
    INT_ADD_IMM 1
    STORE_SLOT 0
    LOAD_SLOT0
    JUMP_IF_GT 20000, loop
    ; the words allocated since the first count
    LOAD_GLOBAL before
    PUSH
    LOAD_INT 0
    EXT_CALL1 vesk_gc_minor_words
    EXT_CALL2 vesk_sub_float
    EXT_CALL1 vesk_int_of_float
    PUSH                            ; stack: words, i, c, s
    LOAD_GLOBAL words_text
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT0
    PUSH_LOAD_GLOBAL print_int
    CALL1
    DROP 1                          ; stack: i, c, s
    LOAD_INT 0
    PUSH_LOAD_GLOBAL print_newline
    CALL1
    LOAD_GLOBAL below_text
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT1                      ; c
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH_LOAD_GLOBAL print_newline
    CALL1
    LOAD_SLOT2                      ; s
    PUSH_LOAD_GLOBAL print_float
    CALL1
    LOAD_INT 0
    JUMP std_exit

; print_float x: x to 17 significant digits and a newline.
print_float_code:
    LOAD_SLOT0
    PUSH
    LOAD_GLOBAL fmt
    EXT_CALL2 vesk_format_float
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    PUSH_LOAD_GLOBAL print_newline
    CALL1
    LEAVE 1
