; Grows an array by doubling, as compiled code for a resizable array does:
; when it is full, make one twice as large and blit the elements into it.
; Every element is a fresh block, so once the capacity passes 256 the blits
; and sets store young values into major-heap arrays. Then the unused tail is
; filled with one fresh block, the used part is cut out with sub, and the two
; parts are joined again with concat. Prints the capacity, the length of the
; used part, the elements whose payload is not their index (0), the sum of
; the tail's payloads (7 per element) and the length of the joined array.
.include "stdlib.s"
.include "testing.s"
.global arr = 0
.global count = 0
.global used = 0
.global tail = 0
.global i = 0
.global acc = 0
.global show = 0

main:
    MAKE_CLOSURE 0, show
    STORE_GLOBAL show
    ; arr = Array.make 1 0
    LOAD_INT 0
    PUSH
    LOAD_INT 1
    EXT_CALL2 vesk_make_vect
    STORE_GLOBAL arr
grow:
    LOAD_GLOBAL count
    JUMP_IF_EQ 3000, grown
    ; full when count = length arr
    LOAD_GLOBAL arr
    VEC_LENGTH
    PUSH
    LOAD_GLOBAL count
    SAME
    JUMP_IFNOT room
    ; bigger = Array.make (2 * count) 0; blit arr 0 bigger 0 count; arr = bigger
    LOAD_INT 0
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
    ; arr.(count) <- [0: count]
    LOAD_GLOBAL count
    ALLOC1 0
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
    ; fill arr count (length arr - count) [0: 7]
    LOAD_INT 7
    ALLOC1 0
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
    ; used = sub arr 0 count; tail = sub arr count (length arr - count)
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
    ; the elements of used whose payload is not their index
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
    LOAD_FIELD0
    PUSH
    LOAD_GLOBAL i
    SAME
    JUMP_IF check_next
    LOAD_GLOBAL acc
    INT_ADD_IMM 1
    STORE_GLOBAL acc
check_next:
    LOAD_GLOBAL i
    INT_ADD_IMM 1
    STORE_GLOBAL i
    JUMP check
checked:
    LOAD_GLOBAL acc
    PUSH
    LOAD_GLOBAL show
    CALL1
    ; the sum of the tail's payloads
    LOAD_INT 0
    STORE_GLOBAL i
    LOAD_INT 0
    STORE_GLOBAL acc
sum:
    LOAD_GLOBAL tail
    VEC_LENGTH
    PUSH
    LOAD_GLOBAL i
    SAME
    JUMP_IF summed
    LOAD_GLOBAL i
    PUSH
    LOAD_GLOBAL tail
    EXT_CALL2 vesk_array_unsafe_get
    LOAD_FIELD0
    PUSH
    LOAD_GLOBAL acc
    INT_ADD
    STORE_GLOBAL acc
    LOAD_GLOBAL i
    INT_ADD_IMM 1
    STORE_GLOBAL i
    JUMP sum
summed:
    LOAD_GLOBAL acc
    PUSH
    LOAD_GLOBAL show
    CALL1
    ; concat [[||]; used; tail; [||]]
    LOAD_INT 0
    PUSH
    LOAD_ATOM0
    ALLOC2 0
    PUSH
    LOAD_GLOBAL tail
    ALLOC2 0
    PUSH
    LOAD_GLOBAL used
    ALLOC2 0
    PUSH
    LOAD_ATOM0
    ALLOC2 0
    EXT_CALL1 vesk_array_concat
    VEC_LENGTH
    JUMP print_int_and_exit
