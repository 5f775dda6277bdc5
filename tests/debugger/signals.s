; Under the debugger, a signal that arrives while the program is stopped is
; handled only once the program goes on. Code offsets (before the standard
; library, so fixed): 0 JUMP std_start; on_signal at 8 (sets flag to 1);
; stopped at 32 (LOAD_INT 0), where the test stops the program, then a call
; (a poll point), then flag is printed: "\n1\n" when the handler ran.
    JUMP std_start
on_signal:
    LOAD_INT 1
    STORE_GLOBAL flag
    LEAVE 1
stopped:
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LOAD_GLOBAL flag
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LOAD_INT 0
    JUMP std_exit
.include "stdlib.s"
.global flag = 0
main:
    MAKE_CLOSURE 0, on_signal
    ALLOC1 0
    PUSH
    LOAD_INT -12
    EXT_CALL2 vesk_install_signal_handler
    JUMP stopped
