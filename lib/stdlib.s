; The standard library of assembled programs: the builtin exceptions at the
; start of the global data, the standard channels, printing and reading, and
; the at-exit function that flushes the output channels.
;
; A program includes this file first (its globals must come first) and
; defines the label `main`, where execution continues after the set-up.
; It ends with `LOAD_INT code` and `JUMP std_exit`, or by calling the
; closure in the global `exit`. Functions are closures in globals:
;   print_string s, prerr_string s, print_int n, print_newline (),
;   read_line () (raises End_of_file at the end), flush_all (), exit code.

.include "exceptions.s"

.global stdin = 0
.global stdout = 0
.global stderr = 0
.global print_string = 0
.global prerr_string = 0
.global print_int = 0
.global print_newline = 0
.global read_line = 0
.global flush_all = 0
.global exit = 0
.global std_digits = 0
.global std_at_exit_name = "Pervasives.do_at_exit"

std_start:
    LOAD_INT 0
    EXT_CALL1 vesk_ml_open_descriptor_in
    STORE_GLOBAL stdin
    LOAD_INT 1
    EXT_CALL1 vesk_ml_open_descriptor_out
    STORE_GLOBAL stdout
    LOAD_INT 2
    EXT_CALL1 vesk_ml_open_descriptor_out
    STORE_GLOBAL stderr
    MAKE_CLOSURE 0, std_print_string
    STORE_GLOBAL print_string
    MAKE_CLOSURE 0, std_prerr_string
    STORE_GLOBAL prerr_string
    MAKE_CLOSURE 0, std_print_int
    STORE_GLOBAL print_int
    MAKE_CLOSURE 0, std_digits_of
    STORE_GLOBAL std_digits
    MAKE_CLOSURE 0, std_print_newline
    STORE_GLOBAL print_newline
    MAKE_CLOSURE 0, std_read_line
    STORE_GLOBAL read_line
    MAKE_CLOSURE 0, std_exit_function
    STORE_GLOBAL exit
    MAKE_CLOSURE 0, std_flush_all
    STORE_GLOBAL flush_all
    ; Pervasives.do_at_exit flushes the output channels at exit and when an
    ; exception escapes.
    LOAD_GLOBAL flush_all
    PUSH
    LOAD_GLOBAL std_at_exit_name
    EXT_CALL2 vesk_register_named_value
    JUMP main

; print_string s: the bytes of s on standard output.
std_print_string:
    LOAD_SLOT0
    EXT_CALL1 vesk_ml_string_length
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_SLOT2
    PUSH
    LOAD_GLOBAL stdout
    EXT_CALL4 vesk_ml_output_bytes
    LEAVE 1

; prerr_string s: the bytes of s on standard error, flushed at once.
std_prerr_string:
    LOAD_SLOT0
    EXT_CALL1 vesk_ml_string_length
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_SLOT2
    PUSH
    LOAD_GLOBAL stderr
    EXT_CALL4 vesk_ml_output_bytes
    LOAD_GLOBAL stderr
    EXT_CALL1 vesk_ml_flush
    LEAVE 1

; print_int n: n in decimal. The digits are computed on the negative value,
; which also covers the smallest integer.
std_print_int:
    LOAD_SLOT0
    JUMP_IF_GT 0, std_print_int_negative
    INT_NEG
    JUMP std_print_int_digits
std_print_int_negative:
    LOAD_INT 45
    PUSH
    LOAD_GLOBAL stdout
    EXT_CALL2 vesk_ml_output_char
    LOAD_SLOT0
std_print_int_digits:
    PUSH
    LOAD_GLOBAL std_digits
    TAILCALL1 2

; The decimal digits of m <= 0, most significant first.
std_digits_of:
    LOAD_INT 10
    PUSH
    LOAD_SLOT1
    INT_DIV
    JUMP_IF_EQ 0, std_digits_last
    PUSH_RETURN_FRAME std_digits_last
    PUSH
    LOAD_SELF
    CALL 1
std_digits_last:
    LOAD_INT 10
    PUSH
    LOAD_SLOT1
    INT_REM
    INT_NEG
    INT_ADD_IMM 48
    PUSH
    LOAD_GLOBAL stdout
    EXT_CALL2 vesk_ml_output_char
    LEAVE 1

; print_newline (): a newline, then standard output is flushed.
std_print_newline:
    LOAD_INT 10
    PUSH
    LOAD_GLOBAL stdout
    EXT_CALL2 vesk_ml_output_char
    LOAD_GLOBAL stdout
    EXT_CALL1 vesk_ml_flush
    LEAVE 1

; read_line (): the next line of standard input without its newline.
std_read_line:
    LOAD_GLOBAL stdin
    EXT_CALL1 vesk_ml_input_scan_line
    JUMP_IF_EQ 0, std_read_line_eof
    JUMP_IF_GT 0, std_read_line_last
    ; A whole line of n bytes, newline included.
    INT_ADD_IMM -1
    PUSH
    EXT_CALL1 vesk_create_bytes
    PUSH
    LOAD_SLOT1
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_SLOT2
    PUSH
    LOAD_GLOBAL stdin
    EXT_CALL4 vesk_ml_input
    LOAD_GLOBAL stdin
    EXT_CALL1 vesk_ml_input_char
    LOAD_SLOT0
    LEAVE 3
std_read_line_last:
    ; The last line, without a newline: -n bytes.
    INT_NEG
    PUSH
    EXT_CALL1 vesk_create_bytes
    PUSH
    LOAD_SLOT1
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_SLOT2
    PUSH
    LOAD_GLOBAL stdin
    EXT_CALL4 vesk_ml_input
    LOAD_SLOT0
    LEAVE 3
std_read_line_eof:
    LOAD_GLOBAL End_of_file
    THROW

; flush_all (): flushes every open output channel.
std_flush_all:
    LOAD_INT 0
    EXT_CALL1 vesk_ml_out_channels_list
    PUSH
std_flush_all_next:
    LOAD_SLOT0
    JUMP_IF_EQ 0, std_flush_all_done
    LOAD_SLOT0
    LOAD_FIELD0
    EXT_CALL1 vesk_ml_flush
    LOAD_SLOT0
    LOAD_FIELD1
    STORE_SLOT 0
    JUMP std_flush_all_next
std_flush_all_done:
    LEAVE 2

; exit code: flushes the output channels and ends the process.
std_exit_function:
    LOAD_SLOT0
std_exit:
    PUSH
    PUSH_RETURN_FRAME std_exit_flushed
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL flush_all
    CALL 1
std_exit_flushed:
    LOAD_SLOT0
    EXT_CALL1 vesk_sys_exit
