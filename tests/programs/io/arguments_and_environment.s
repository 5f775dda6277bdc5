; The program sees its arguments (after its own name) and its environment.
.include "stdlib.s"
.global var = "LORV_TEST_GREETING"
.global newline = "\n"
.global args = 0
main:
    LOAD_INT 0
    EXT_CALL1 vesk_sys_argv
    STORE_GLOBAL args
    LOAD_INT 1
arguments:
    PUSH
    LOAD_GLOBAL args
    VEC_LENGTH
    PUSH
    LOAD_SLOT1
    INT_LT
    JUMP_IFNOT done
    LOAD_SLOT0
    PUSH
    LOAD_GLOBAL args
    VEC_GET
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL newline
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT0
    INT_ADD_IMM 1
    DROP 1
    JUMP arguments
done:
    DROP 1
    LOAD_GLOBAL var
    EXT_CALL1 vesk_sys_getenv
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL newline
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    JUMP std_exit
