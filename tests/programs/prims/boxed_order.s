; Boxed integers of the three kinds, made by the integer primitives, in an
; array from vesk_make_vect, sorted by insertion with vesk_compare: within a
; kind by value, across kinds by identifier ("_i" < "_j" < "_n"), whatever
; the values. Printed: vesk_hash 10 100 0 of each element in sorted order,
; then of the whole array. Under a minor collection at every allocation the
; boxes move and the array is promoted while the sort stores into it.
; The expected output was worked out apart, with the model of the hash in
; tests/unit/hash_reference.py: the sorted elements are int32 -3, 7,
; 1000000000, int64 -5, 3, 1 lsl 32, nativeint -100, 0, 50.
.include "stdlib.s"
.include "testing.s"
.global arr = 0
.global i = 0
.global j = 0
.global tmp = 0
.global show = 0

main:
    MAKE_CLOSURE 0, show
    STORE_GLOBAL show
    ; arr = Array.make 9 0
    LOAD_INT 0
    PUSH
    LOAD_INT 9
    EXT_CALL2 vesk_make_vect
    STORE_GLOBAL arr
    ; arr.(0) <- int64 -5
    LOAD_INT -5
    EXT_CALL1 vesk_int64_of_int
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL arr
    EXT_CALL3 vesk_array_set
    ; arr.(1) <- nativeint -100
    LOAD_INT -100
    EXT_CALL1 vesk_nativeint_of_int
    PUSH
    LOAD_INT 1
    PUSH
    LOAD_GLOBAL arr
    EXT_CALL3 vesk_array_set
    ; arr.(2) <- int32 7
    LOAD_INT 7
    EXT_CALL1 vesk_int32_of_int
    PUSH
    LOAD_INT 2
    PUSH
    LOAD_GLOBAL arr
    EXT_CALL3 vesk_array_set
    ; arr.(3) <- int64 1 lsl 32
    LOAD_INT 32
    PUSH
    LOAD_INT 1
    EXT_CALL1 vesk_int64_of_int
    EXT_CALL2 vesk_int64_shift_left
    PUSH
    LOAD_INT 3
    PUSH
    LOAD_GLOBAL arr
    EXT_CALL3 vesk_array_set
    ; arr.(4) <- int32 -3
    LOAD_INT -3
    EXT_CALL1 vesk_int32_of_int
    PUSH
    LOAD_INT 4
    PUSH
    LOAD_GLOBAL arr
    EXT_CALL3 vesk_array_set
    ; arr.(5) <- nativeint 50
    LOAD_INT 50
    EXT_CALL1 vesk_nativeint_of_int
    PUSH
    LOAD_INT 5
    PUSH
    LOAD_GLOBAL arr
    EXT_CALL3 vesk_array_set
    ; arr.(6) <- int32 1000000000
    LOAD_INT 1000000000
    EXT_CALL1 vesk_int32_of_int
    PUSH
    LOAD_INT 6
    PUSH
    LOAD_GLOBAL arr
    EXT_CALL3 vesk_array_set
    ; arr.(7) <- int64 3
    LOAD_INT 3
    EXT_CALL1 vesk_int64_of_int
    PUSH
    LOAD_INT 7
    PUSH
    LOAD_GLOBAL arr
    EXT_CALL3 vesk_array_set
    ; arr.(8) <- nativeint 0
    LOAD_INT 0
    EXT_CALL1 vesk_nativeint_of_int
    PUSH
    LOAD_INT 8
    PUSH
    LOAD_GLOBAL arr
    EXT_CALL3 vesk_array_set
    ; insertion sort: for i = 1 to 8, move arr.(i) down while its left
    ; neighbour compares greater
    LOAD_INT 1
    STORE_GLOBAL i
outer:
    LOAD_GLOBAL i
    JUMP_IF_EQ 9, sorted
    STORE_GLOBAL j
inner:
    LOAD_GLOBAL j
    JUMP_IF_EQ 0, next
    LOAD_GLOBAL j
    PUSH
    LOAD_GLOBAL arr
    EXT_CALL2 vesk_array_get
    PUSH                            ; stack: arr.(j)
    LOAD_GLOBAL j
    INT_ADD_IMM -1
    PUSH
    LOAD_GLOBAL arr
    EXT_CALL2 vesk_array_get        ; arr.(j - 1)
    EXT_CALL2 vesk_compare
    JUMP_IF_NE 1, next
    ; swap arr.(j - 1) and arr.(j)
    LOAD_GLOBAL j
    INT_ADD_IMM -1
    PUSH
    LOAD_GLOBAL arr
    EXT_CALL2 vesk_array_get
    STORE_GLOBAL tmp
    LOAD_GLOBAL j
    PUSH
    LOAD_GLOBAL arr
    EXT_CALL2 vesk_array_get
    PUSH
    LOAD_GLOBAL j
    INT_ADD_IMM -1
    PUSH
    LOAD_GLOBAL arr
    EXT_CALL3 vesk_array_set
    LOAD_GLOBAL tmp
    PUSH
    LOAD_GLOBAL j
    PUSH
    LOAD_GLOBAL arr
    EXT_CALL3 vesk_array_set
    LOAD_GLOBAL j
    INT_ADD_IMM -1
    STORE_GLOBAL j
    JUMP inner
next:
    LOAD_GLOBAL i
    INT_ADD_IMM 1
    STORE_GLOBAL i
    JUMP outer
sorted:
    LOAD_INT 0
    STORE_GLOBAL i
print:
    LOAD_GLOBAL i
    JUMP_IF_EQ 9, whole
    PUSH
    LOAD_GLOBAL arr
    EXT_CALL2 vesk_array_get
    PUSH                            ; obj
    LOAD_INT 0
    PUSH                            ; seed
    LOAD_INT 100
    PUSH                            ; limit
    LOAD_INT 10
    EXT_CALL4 vesk_hash
    PUSH
    LOAD_GLOBAL show
    CALL1
    LOAD_GLOBAL i
    INT_ADD_IMM 1
    STORE_GLOBAL i
    JUMP print
whole:
    LOAD_GLOBAL arr
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_INT 100
    PUSH
    LOAD_INT 10
    EXT_CALL4 vesk_hash
    JUMP print_int_and_exit
