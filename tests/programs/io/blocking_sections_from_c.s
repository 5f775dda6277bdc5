; A library of primitives replaces the blocking-section hooks, as a threads
; library does, and counts the sections that two system calls run in: a
; stat and a close, one section each, balanced. It also reads the stack
; limit that the l run-time parameter set.
.include "stdlib.s"
.dll "lorvtest_ext"
.global here = "."
main:
    LOAD_INT 0
    EXT_CALL1 ext_count_blocking_sections
    LOAD_GLOBAL here
    EXT_CALL1 vesk_sys_file_exists
    LOAD_INT -1
    EXT_CALL1 vesk_sys_close
    LOAD_INT 0
    EXT_CALL1 ext_blocking_sections
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LOAD_INT 0
    EXT_CALL1 ext_stack_limit
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LOAD_INT 0
    JUMP std_exit
