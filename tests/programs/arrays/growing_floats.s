; Grows a float array by doubling, as compiled code does for a resizable
; array of floats: Array.make with a float makes an unboxed float array, and
; the generic blit, set and get take its float path. Each element is read
; back as a fresh boxed float and compared word by word with the float it was
; set from; then the tail is filled, cut out with sub and joined to the used
; part with concat, between empty arrays. Prints the capacity, the length of
; the used part, the elements that differ (0), the tail's elements that are
; not the fill value (0), the length of the joined array and whether it is
; still a float array (the tag 254).
.include "stdlib.s"
.include "testing.s"
.global source = [0: 0.5, -1.25, 1e300, float(0x0000000100000003)]
.global fill_value = -0.0
.global arr = 0
.global count = 0
.global used = 0
.global tail = 0
.global i = 0
.global acc = 0
.global in_tail = 0
.global show = 0

main:
    MAKE_CLOSURE 0, show
    STORE_GLOBAL show
    ; arr = Array.make 1 source.(0)
    LOAD_GLOBAL_FIELD source, 0
    PUSH
    LOAD_INT 1
    EXT_CALL2 vesk_make_vect
    STORE_GLOBAL arr
grow:
    LOAD_GLOBAL count
    JUMP_IF_EQ 3000, grown
    LOAD_GLOBAL arr
    VEC_LENGTH
    PUSH
    LOAD_GLOBAL count
    SAME
    JUMP_IFNOT room
    ; bigger = Array.make (2 * count) source.(0); blit arr 0 bigger 0 count
    LOAD_GLOBAL_FIELD source, 0
    PUSH
    LOAD_GLOBAL count
    PUSH
    INT_ADD
    EXT_CALL2 vesk_make_vect
    PUSH
    LOAD_GLOBAL count
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_SLOT2
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL arr
    EXT_CALL5 vesk_array_blit
    LOAD_SLOT0
    STORE_GLOBAL arr
    DROP 1
room:
    ; arr.(count) <- source.(count land 3)
    LOAD_INT 3
    PUSH
    LOAD_GLOBAL count
    INT_AND
    PUSH
    LOAD_GLOBAL source
    VEC_GET
    PUSH
    LOAD_GLOBAL count
    PUSH
    LOAD_GLOBAL arr
    EXT_CALL3 vesk_array_set
    LOAD_GLOBAL count
    INT_ADD_IMM 1
    STORE_GLOBAL count
    JUMP grow
grown:
    LOAD_GLOBAL arr
    VEC_LENGTH
    PUSH
    LOAD_GLOBAL show
    CALL1
    ; fill arr count (length arr - count) fill_value
    LOAD_GLOBAL fill_value
    PUSH
    LOAD_GLOBAL count
    PUSH
    LOAD_GLOBAL arr
    VEC_LENGTH
    INT_SUB
    PUSH
    LOAD_GLOBAL count
    PUSH
    LOAD_GLOBAL arr
    EXT_CALL4 vesk_array_fill
    LOAD_GLOBAL count
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL arr
    EXT_CALL3 vesk_array_sub
    STORE_GLOBAL used
    LOAD_GLOBAL count
    PUSH
    LOAD_GLOBAL arr
    VEC_LENGTH
    INT_SUB
    PUSH
    LOAD_GLOBAL count
    PUSH
    LOAD_GLOBAL arr
    EXT_CALL3 vesk_array_sub
    STORE_GLOBAL tail
    LOAD_GLOBAL used
    VEC_LENGTH
    PUSH
    LOAD_GLOBAL show
    CALL1
    ; elements of used that differ from source.(i land 3)
    LOAD_INT 0
    STORE_GLOBAL i
    LOAD_INT 0
    STORE_GLOBAL acc
check:
    LOAD_GLOBAL i
    JUMP_IF_EQ 3000, checked
    LOAD_GLOBAL i
    PUSH
    LOAD_GLOBAL used
    EXT_CALL2 vesk_array_get
    PUSH
    LOAD_INT 3
    PUSH
    LOAD_GLOBAL i
    INT_AND
    PUSH
    LOAD_GLOBAL source
    VEC_GET
    PUSH
    ; slot 0: the expected float, slot 1: the one read back. The raw words
    ; are compared at once, with no allocation while one is on the stack.
    JUMP compare_words
check_counted:
    DROP 2
    LOAD_GLOBAL i
    INT_ADD_IMM 1
    STORE_GLOBAL i
    JUMP check
checked:
    LOAD_GLOBAL acc
    PUSH
    LOAD_GLOBAL show
    CALL1
    ; tail elements that are not the fill value
    LOAD_INT 0
    STORE_GLOBAL i
    LOAD_INT 0
    STORE_GLOBAL acc
    LOAD_INT 1
    STORE_GLOBAL in_tail
tail_check:
    LOAD_GLOBAL tail
    VEC_LENGTH
    PUSH
    LOAD_GLOBAL i
    SAME
    JUMP_IF tail_checked
    LOAD_GLOBAL i
    PUSH
    LOAD_GLOBAL tail
    EXT_CALL2 vesk_floatarray_get
    PUSH
    LOAD_GLOBAL fill_value
    PUSH
    JUMP compare_words
tail_counted:
    DROP 2
    LOAD_GLOBAL i
    INT_ADD_IMM 1
    STORE_GLOBAL i
    JUMP tail_check
tail_checked:
    LOAD_GLOBAL acc
    PUSH
    LOAD_GLOBAL show
    CALL1
    ; concat [[||]; used; [0:]; tail]: its length, then its tag
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL tail
    ALLOC2 0
    PUSH
    LOAD_ATOM0
    ALLOC2 0
    PUSH
    LOAD_GLOBAL used
    ALLOC2 0
    PUSH
    LOAD_ATOM 254
    ALLOC2 0
    EXT_CALL1 vesk_array_concat
    PUSH
    VEC_LENGTH
    PUSH
    LOAD_GLOBAL show
    CALL1
    LOAD_SLOT0
    EXT_CALL1 vesk_obj_tag
    JUMP print_int_and_exit

; Adds 1 to acc unless the boxed floats in slots 0 and 1 have the same two
; words; leaves the stack as it found it and goes back to the loop that came
; here (the tail's once in_tail is 1).
compare_words:
    LOAD_SLOT0
    LOAD_FIELD0
    PUSH
    LOAD_SLOT2
    LOAD_FIELD0
    SAME
    JUMP_IFNOT words_differ
    LOAD_SLOT0
    LOAD_FIELD1
    PUSH
    LOAD_SLOT2
    LOAD_FIELD1
    SAME
    JUMP_IF words_compared
words_differ:
    LOAD_GLOBAL acc
    INT_ADD_IMM 1
    STORE_GLOBAL acc
words_compared:
    LOAD_GLOBAL in_tail
    JUMP_IF tail_counted
    JUMP check_counted
