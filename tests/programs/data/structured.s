; Global data read from the DATA section: a cycle, sharing between two
; globals, strings around the padding sizes, a float and a float array (shown
; by the bytes of their doubles).
.include "stdlib.s"
.global ring = &r [0: 1, [0: 2, [0: 3, *r]]]
.global shared_a = &s [0: 10]
.global shared_b = [0: *s, *s]
.global strings = [0: "", "a", "ab", "abc", "abcd", "abcde", "abcdefgh"]
.global half = 1.5
.global floats = [| 1.5, -2.0 |]
.global space = " "
.global newline = "\n"
.global show_fn = 0
.global bytes_fn = 0
main:
    MAKE_CLOSURE 0, show
    STORE_GLOBAL show_fn
    MAKE_CLOSURE 0, show_bytes
    STORE_GLOBAL bytes_fn
    ; five steps around the ring: 1 2 3 1 2
    LOAD_GLOBAL ring
    PUSH
    LOAD_INT 5
ring_step:
    JUMP_IF_EQ 0, ring_done
    PUSH
    LOAD_SLOT1
    LOAD_FIELD0
    PUSH
    LOAD_GLOBAL show_fn
    CALL1
    LOAD_SLOT1
    LOAD_FIELD1
    STORE_SLOT 1
    LOAD_SLOT0
    INT_ADD_IMM -1
    DROP 1
    JUMP ring_step
ring_done:
    DROP 1
    ; a store through one global is seen through the other: 99 99
    LOAD_INT 99
    PUSH
    LOAD_GLOBAL shared_a
    STORE_FIELD0
    LOAD_GLOBAL shared_b
    LOAD_FIELD0
    LOAD_FIELD0
    PUSH
    LOAD_GLOBAL show_fn
    CALL1
    LOAD_GLOBAL shared_b
    LOAD_FIELD1
    LOAD_FIELD0
    PUSH
    LOAD_GLOBAL show_fn
    CALL1
    ; each string's length
    LOAD_INT 0
strings_next:
    PUSH
    PUSH
    LOAD_GLOBAL strings
    VEC_GET
    EXT_CALL1 vesk_ml_string_length
    PUSH
    LOAD_GLOBAL show_fn
    CALL1
    LOAD_SLOT0
    INT_ADD_IMM 1
    DROP 1
    JUMP_IF_GT 7, strings_next
    ; the doubles, byte by byte
    LOAD_GLOBAL half
    PUSH
    LOAD_GLOBAL bytes_fn
    CALL1
    LOAD_GLOBAL floats
    LOAD_FLOAT_FIELD 1
    PUSH
    LOAD_GLOBAL bytes_fn
    CALL1
    LOAD_GLOBAL floats
    VEC_LENGTH
    PUSH
    LOAD_GLOBAL show_fn
    CALL1
    LOAD_INT 0
    JUMP std_exit
; show n: n and a newline
show:
    LOAD_SLOT0
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_GLOBAL newline
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LEAVE 1
; show_bytes d: the 8 bytes of a boxed double, in memory order
show_bytes:
    LOAD_INT 0
bytes_next:
    PUSH
    PUSH
    LOAD_SLOT2
    STR_GET
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_GLOBAL space
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT0
    INT_ADD_IMM 1
    DROP 1
    JUMP_IF_GT 8, bytes_next
    LOAD_GLOBAL newline
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LEAVE 1
