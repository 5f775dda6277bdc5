; A file written, rewritten in place after a seek, and read back: positions,
; a seek on input and the channel's size.
.include "stdlib.s"
.include "testing.s"
.global path = "io_seek_and_positions.tmp"
.global write_flags = [0: 1, [0: 3, [0: 4, 0]]]
.global read_flags = [0: 0, 0]
.global text = "hello world"
.global out = 0
.global in = 0
.global show_fn = 0
main:
    MAKE_CLOSURE 0, show
    STORE_GLOBAL show_fn
    ; out = open_out path; output "hello world"; show (pos_out out)
    LOAD_INT 420
    PUSH
    LOAD_GLOBAL write_flags
    PUSH
    LOAD_GLOBAL path
    EXT_CALL3 vesk_sys_open
    EXT_CALL1 vesk_ml_open_descriptor_out
    STORE_GLOBAL out
    LOAD_INT 11
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL text
    PUSH
    LOAD_GLOBAL out
    EXT_CALL4 vesk_ml_output_bytes
    LOAD_GLOBAL out
    EXT_CALL1 vesk_ml_pos_out
    PUSH
    LOAD_GLOBAL show_fn
    CALL1
    ; seek_out out 6; output_char 'W'; show (pos_out out); close
    LOAD_INT 6
    PUSH
    LOAD_GLOBAL out
    EXT_CALL2 vesk_ml_seek_out
    LOAD_INT 87
    PUSH
    LOAD_GLOBAL out
    EXT_CALL2 vesk_ml_output_char
    LOAD_GLOBAL out
    EXT_CALL1 vesk_ml_pos_out
    PUSH
    LOAD_GLOBAL show_fn
    CALL1
    LOAD_GLOBAL out
    EXT_CALL1 vesk_ml_flush
    LOAD_GLOBAL out
    EXT_CALL1 vesk_ml_close_channel
    ; in = open_in path; show (channel_size in); seek_in in 6; show (input_char in); show (pos_in in)
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL read_flags
    PUSH
    LOAD_GLOBAL path
    EXT_CALL3 vesk_sys_open
    EXT_CALL1 vesk_ml_open_descriptor_in
    STORE_GLOBAL in
    LOAD_GLOBAL in
    EXT_CALL1 vesk_ml_channel_size
    PUSH
    LOAD_GLOBAL show_fn
    CALL1
    LOAD_INT 6
    PUSH
    LOAD_GLOBAL in
    EXT_CALL2 vesk_ml_seek_in
    LOAD_GLOBAL in
    EXT_CALL1 vesk_ml_input_char
    PUSH
    LOAD_GLOBAL show_fn
    CALL1
    LOAD_GLOBAL in
    EXT_CALL1 vesk_ml_pos_in
    PUSH
    LOAD_GLOBAL show_fn
    CALL1
    LOAD_GLOBAL in
    EXT_CALL1 vesk_ml_close_channel
    LOAD_GLOBAL path
    EXT_CALL1 vesk_sys_remove
    LOAD_INT 0
    JUMP std_exit
