; Bigarrays shared with a library of primitives. The library makes one over
; its own memory: the program reads it and writes into it, and the library
; sees the write. The program makes a 3x4 array: the library sums it after
; a fill. Then views of that array (a slice by row 1 and the sub-array of
; row 2) share its storage: a write through the slice is read through the
; source, and the storage is freed once, when the last of the three has
; died; the library counts finalisations (hundreds) and frees (units).
.include "stdlib.s"
.include "testing.s"
.dll "lorvtest_ext"
.global own = 0
.global source = 0
.global slice = 0
.global sub = 0
.global show = 0
.global dims = [0: 3, 4]
.global row1 = [0: 1]

main:
    MAKE_CLOSURE 0, show
    STORE_GLOBAL show
    ; own = the library's array; show own.{2}
    LOAD_INT 0
    EXT_CALL1 ext_ba_own_memory
    STORE_GLOBAL own
    LOAD_INT 2
    PUSH
    LOAD_GLOBAL own
    EXT_CALL2 vesk_ba_get_1
    PUSH
    LOAD_GLOBAL show
    CALL1
    ; own.{0} <- 7, seen by the library
    LOAD_INT 7
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL own
    EXT_CALL3 vesk_ba_set_1
    LOAD_INT 0
    EXT_CALL1 ext_ba_own_first
    PUSH
    LOAD_GLOBAL show
    CALL1
    ; source = create int row-major [3; 4], counted, filled with 2, summed
    LOAD_GLOBAL dims
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_INT 8
    EXT_CALL3 vesk_ba_create
    STORE_GLOBAL source
    LOAD_GLOBAL source
    EXT_CALL1 ext_ba_count
    LOAD_INT 2
    PUSH
    LOAD_GLOBAL source
    EXT_CALL2 vesk_ba_fill
    LOAD_GLOBAL source
    EXT_CALL1 ext_ba_sum
    PUSH
    LOAD_GLOBAL show
    CALL1
    ; slice = row 1; sub = rows 2 to 2
    LOAD_GLOBAL row1
    PUSH
    LOAD_GLOBAL source
    EXT_CALL2 vesk_ba_slice
    STORE_GLOBAL slice
    LOAD_INT 1
    PUSH
    LOAD_INT 2
    PUSH
    LOAD_GLOBAL source
    EXT_CALL3 vesk_ba_sub
    STORE_GLOBAL sub
    ; slice.{3} <- 100; show source.{1, 3}
    LOAD_INT 100
    PUSH
    LOAD_INT 3
    PUSH
    LOAD_GLOBAL slice
    EXT_CALL3 vesk_ba_set_1
    LOAD_INT 3
    PUSH
    LOAD_INT 1
    PUSH
    LOAD_GLOBAL source
    EXT_CALL3 vesk_ba_get_2
    PUSH
    LOAD_GLOBAL show
    CALL1
    ; sub.{0, 1} <- 5; the sum sees it and the slice's write
    LOAD_INT 5
    PUSH
    LOAD_INT 1
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL sub
    EXT_CALL4 vesk_ba_set_2
    LOAD_GLOBAL source
    EXT_CALL1 ext_ba_sum
    PUSH
    LOAD_GLOBAL show
    CALL1
    ; drop the source, then the slice, then the sub-array
    LOAD_INT 0
    STORE_GLOBAL source
    LOAD_INT 0
    EXT_CALL1 vesk_gc_full_major
    LOAD_INT 0
    EXT_CALL1 ext_ba_finalised
    PUSH
    LOAD_GLOBAL show
    CALL1
    LOAD_INT 0
    STORE_GLOBAL slice
    LOAD_INT 0
    EXT_CALL1 vesk_gc_full_major
    LOAD_INT 0
    EXT_CALL1 ext_ba_finalised
    PUSH
    LOAD_GLOBAL show
    CALL1
    LOAD_INT 0
    STORE_GLOBAL sub
    LOAD_INT 0
    EXT_CALL1 vesk_gc_full_major
    LOAD_INT 0
    EXT_CALL1 ext_ba_finalised
    JUMP print_int_and_exit
