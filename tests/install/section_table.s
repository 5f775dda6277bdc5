; Prints the section table the program carries: the name of each section
; with the length of its contents, or "no section table" when it has none
; (Not_found), as under lorvrun.
.include "stdlib.s"
.dllpath "/nonexistent/lorv"
.global none = "no section table\n"
.global space = " "
main:
    PUSH_HANDLER no_table
    LOAD_INT 0
    EXT_CALL1 vesk_get_section_table
    POP_HANDLER
walk:
    JUMP_IFNOT done
    PUSH
    LOAD_FIELD0
    LOAD_FIELD0
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL space
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT0
    LOAD_FIELD0
    LOAD_FIELD1
    EXT_CALL1 vesk_ml_string_length
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LOAD_SLOT0
    LOAD_FIELD1
    DROP 1
    JUMP walk
done:
    LOAD_INT 0
    JUMP std_exit
no_table:
    LOAD_GLOBAL none
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    JUMP std_exit
