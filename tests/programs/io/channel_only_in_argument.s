; Input channels whose value is held only in the argument of the primitive
; reading them: opened, passed straight to the primitive, never stored. A
; collection inside the primitive (at every allocation, in the collect_always
; mode) must not finalise the channel and free its record while it is read.
; Prints what input_char, channel_size, scan_line, input and the first byte
; of the channel's MD5 digest see of a file holding "xyz\n".
.include "stdlib.s"
.include "testing.s"
.global path = "io_channel_only_in_argument.tmp"
.global write_flags = [0: 1, [0: 3, [0: 4, 0]]]
.global read_flags = [0: 0, 0]
.global text = "xyz\n"
.global out = 0
.global open_in = 0
.global show_fn = 0
.global buffer = 0
main:
    MAKE_CLOSURE 0, show
    STORE_GLOBAL show_fn
    MAKE_CLOSURE 0, open_path_in
    STORE_GLOBAL open_in
    LOAD_INT 420
    PUSH
    LOAD_GLOBAL write_flags
    PUSH
    LOAD_GLOBAL path
    EXT_CALL3 vesk_sys_open
    EXT_CALL1 vesk_ml_open_descriptor_out
    STORE_GLOBAL out
    LOAD_INT 4
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL text
    PUSH
    LOAD_GLOBAL out
    EXT_CALL4 vesk_ml_output_bytes
    LOAD_GLOBAL out
    EXT_CALL1 vesk_ml_flush
    LOAD_GLOBAL out
    EXT_CALL1 vesk_ml_close_channel
    ; show (input_char (open_in ()))
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL open_in
    CALL1
    EXT_CALL1 vesk_ml_input_char
    PUSH
    LOAD_GLOBAL show_fn
    CALL1
    ; show (channel_size (open_in ()))
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL open_in
    CALL1
    EXT_CALL1 vesk_ml_channel_size
    PUSH
    LOAD_GLOBAL show_fn
    CALL1
    ; show (input_scan_line (open_in ()))
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL open_in
    CALL1
    EXT_CALL1 vesk_ml_input_scan_line
    PUSH
    LOAD_GLOBAL show_fn
    CALL1
    ; show (input (open_in ()) buffer 0 10)
    LOAD_INT 10
    EXT_CALL1 vesk_create_bytes
    STORE_GLOBAL buffer
    LOAD_INT 10
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL buffer
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL open_in
    CALL1
    EXT_CALL4 vesk_ml_input
    PUSH
    LOAD_GLOBAL show_fn
    CALL1
    ; show (byte 2 of buffer)
    LOAD_INT 2
    PUSH
    LOAD_GLOBAL buffer
    STR_GET
    PUSH
    LOAD_GLOBAL show_fn
    CALL1
    ; show (byte 0 of (md5_chan (open_in ()) (-1)))
    LOAD_INT 0
    PUSH
    LOAD_INT -1
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL open_in
    CALL1
    EXT_CALL2 vesk_md5_chan
    STR_GET
    PUSH
    LOAD_GLOBAL path
    EXT_CALL1 vesk_sys_remove
    LOAD_SLOT0
    DROP 1
    JUMP print_int_and_exit

; open_in (): a fresh input channel on path, returned and kept nowhere.
open_path_in:
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL read_flags
    PUSH
    LOAD_GLOBAL path
    EXT_CALL3 vesk_sys_open
    EXT_CALL1 vesk_ml_open_descriptor_in
    LEAVE 1
