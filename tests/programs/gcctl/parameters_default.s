; With no run-time parameters the report shows the defaults.
.include "stdlib.s"
main:
    LOAD_INT 0
    EXT_CALL1 vesk_runtime_parameters
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LOAD_INT 0
    JUMP std_exit
