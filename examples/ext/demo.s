; The program that uses the library of primitives extdemo.so. It prints
;   ababab
;   10 11 12
;   6 8
;   finalised: 1
;   Invalid_argument: extdemo_repeat: negative count
.include "stdlib.s"
.dll "extdemo"
.global word = "ab"
.global space = " "
.global finalised = "finalised: "
.global caught = "Invalid_argument: "
.global counter = 0

main:
    ; extdemo_repeat "ab" 3: the first argument in the accumulator, the
    ; second on the stack.
    LOAD_INT 3
    PUSH
    LOAD_GLOBAL word
    EXT_CALL2 extdemo_repeat
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1

    ; A counter from 10, kept in a global and read three times.
    LOAD_INT 10
    EXT_CALL1 extdemo_counter_new
    STORE_GLOBAL counter
    LOAD_GLOBAL counter
    EXT_CALL1 extdemo_counter_next
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_GLOBAL space
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL counter
    EXT_CALL1 extdemo_counter_next
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_GLOBAL space
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL counter
    EXT_CALL1 extdemo_counter_next
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1

    ; extdemo_map_pair double (3, 4): the library calls the closure back.
    LOAD_INT 4
    PUSH
    LOAD_INT 3
    ALLOC2 0
    PUSH
    MAKE_CLOSURE 0, double
    EXT_CALL2 extdemo_map_pair
    PUSH
    LOAD_FIELD0
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_GLOBAL space
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT0
    LOAD_FIELD1
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    DROP 1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1

    ; The counter, now unreachable, is finalised by a full major collection.
    LOAD_INT 0
    STORE_GLOBAL counter
    LOAD_INT 0
    EXT_CALL1 vesk_gc_full_major
    LOAD_GLOBAL finalised
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    EXT_CALL1 extdemo_finalised
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1

    ; A negative count raises Invalid_argument, caught here.
    PUSH_HANDLER handler
    LOAD_INT -1
    PUSH
    LOAD_GLOBAL word
    EXT_CALL2 extdemo_repeat
    POP_HANDLER
    LOAD_INT 1
    JUMP std_exit
handler:
    PUSH
    LOAD_GLOBAL caught
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT0
    LOAD_FIELD1
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    DROP 1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LOAD_INT 0
    JUMP std_exit

; double x = x + x
double:
    LOAD_SLOT0
    PUSH_LOAD_SLOT0
    INT_ADD
    LEAVE 1
