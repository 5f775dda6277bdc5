; Boxed integers in the global data: read back with their types, shared where
; the data shares them, and taken by the integer primitives.
.include "stdlib.s"
.global smallest32 = int32(-2147483648)
.global minus_one32 = int32(-1)
.global largest64 = int64(0x7FFFFFFFFFFFFFFF)
.global one64 = int64(1)
.global native = nativeint(-5)
.global shared = [0: &s int64(-0x0123456789ABCDF0), *s]
.global fmt_d = "%d"
.global fmt_ld = "%Ld"
.global fmt_lx = "%016Lx"
.global fmt_nd = "%+nd"
.global all_ones = "0xFFFFFFFFFFFFFFFF"
.global caught = "Division_by_zero caught"
.global line_fn = 0
main:
    MAKE_CLOSURE 0, print_line
    STORE_GLOBAL line_fn
    ; the smallest 32-bit integer, and itself divided by -1
    LOAD_GLOBAL smallest32
    PUSH
    LOAD_GLOBAL fmt_d
    EXT_CALL2 vesk_int32_format
    PUSH
    LOAD_GLOBAL line_fn
    CALL1
    LOAD_GLOBAL minus_one32
    PUSH
    LOAD_GLOBAL smallest32
    EXT_CALL2 vesk_int32_div
    PUSH
    LOAD_GLOBAL fmt_d
    EXT_CALL2 vesk_int32_format
    PUSH
    LOAD_GLOBAL line_fn
    CALL1
    ; the largest 64-bit integer plus one wraps to the smallest
    LOAD_GLOBAL one64
    PUSH
    LOAD_GLOBAL largest64
    EXT_CALL2 vesk_int64_add
    PUSH
    LOAD_GLOBAL fmt_ld
    EXT_CALL2 vesk_int64_format
    PUSH
    LOAD_GLOBAL line_fn
    CALL1
    ; the shared box, in hexadecimal, and both fields are the same block
    LOAD_GLOBAL shared
    LOAD_FIELD0
    PUSH
    LOAD_GLOBAL fmt_lx
    EXT_CALL2 vesk_int64_format
    PUSH
    LOAD_GLOBAL line_fn
    CALL1
    LOAD_GLOBAL shared
    LOAD_FIELD1
    PUSH
    LOAD_GLOBAL shared
    LOAD_FIELD0
    SAME
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    ; a native integer
    LOAD_GLOBAL native
    PUSH
    LOAD_GLOBAL fmt_nd
    EXT_CALL2 vesk_nativeint_format
    PUSH
    LOAD_GLOBAL line_fn
    CALL1
    ; all 64 bits set, parsed, compares equal to -1 made by negating one
    LOAD_GLOBAL one64
    EXT_CALL1 vesk_int64_neg
    PUSH
    LOAD_GLOBAL all_ones
    EXT_CALL1 vesk_int64_of_string
    EXT_CALL2 vesk_int64_compare
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    ; one divided by one minus one
    PUSH_HANDLER handler
    LOAD_GLOBAL one64
    PUSH
    LOAD_GLOBAL one64
    EXT_CALL2 vesk_int64_sub
    PUSH
    LOAD_GLOBAL one64
    EXT_CALL2 vesk_int64_div
    POP_HANDLER
    LOAD_INT 1
    JUMP std_exit
handler:
    LOAD_GLOBAL caught
    PUSH
    LOAD_GLOBAL line_fn
    CALL1
    LOAD_INT 0
    JUMP std_exit

; print_line s: s and a newline.
print_line:
    LOAD_SLOT0
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LEAVE 1
