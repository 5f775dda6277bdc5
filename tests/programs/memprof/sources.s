; Unmarshalled values are sampled block by block with source 1, in the
; minor heap when small and in the major heap when large; the outside
; memory of a custom block counts with source 2, besides the block itself
; (source 0). At rate 1 each block gets as many samples as its words.
.include "stdlib.s"
.include "memprof.s"
.global rate = 1.0
.global small = [0: 1, [0: 2, [0: 3, 0]]]
.global large = 0
.global t_small = "-- a list of three cells read back\n"
.global t_large = "-- an array of 300 fields read back\n"
.global t_custom = "-- a bigarray of 100 doubles\n"
.global t_end = "end\n"
.global g_small_bytes = 0
.global g_large_bytes = 0
main:
    LOAD_INT 5
    PUSH
    LOAD_INT 300
    EXT_CALL2 vesk_make_vect
    STORE_GLOBAL large
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL small
    EXT_CALL2 vesk_output_value_to_bytes
    STORE_GLOBAL g_small_bytes
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL large
    EXT_CALL2 vesk_output_value_to_bytes
    STORE_GLOBAL g_large_bytes
    LOAD_INT 0
    PUSH
    MAKE_CLOSURE 0, mp_make_tracker
    CALL1
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL rate
    EXT_CALL3 vesk_memprof_start

    LOAD_GLOBAL t_small
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL g_small_bytes
    EXT_CALL2 vesk_input_value_from_bytes
    POLL
    LOAD_GLOBAL t_large
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL g_large_bytes
    EXT_CALL2 vesk_input_value_from_bytes
    POLL
    LOAD_GLOBAL t_custom
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 100
    ALLOC1 0                    ; the dimensions, sampled too
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_INT 1
    EXT_CALL3 vesk_ba_create
    POLL
    LOAD_INT 0
    EXT_CALL1 vesk_memprof_stop
    LOAD_GLOBAL t_end
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    JUMP std_exit
