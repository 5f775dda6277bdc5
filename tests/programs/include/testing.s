; Helpers shared by the program tests. Include this file after stdlib.s; it
; adds no globals, only code that runs when reached:
;   JUMP print_int_and_exit  prints the integer in the accumulator and a
;                            newline, then exits with status 0.
;   MAKE_CLOSURE 0, show     makes the function show n: prints n and a
;                            newline, returns unit.
;   MAKE_REC_CLOSURES 0, [even, odd]
;                            makes two mutually recursive functions of
;                            n >= 0: even n (1 or 0) and odd n (1 or 0). Odd
;                            is reached through the infix header of the pair.

print_int_and_exit:
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LOAD_INT 0
    JUMP std_exit

show:
    LOAD_SLOT0
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LEAVE 1

even:
    LOAD_SLOT0
    JUMP_IF_EQ 0, even_yes
    INT_ADD_IMM -1
    PUSH
    LOAD_SELF_FWD3
    TAILCALL1 2
even_yes:
    LOAD_INT 1
    LEAVE 1
odd:
    LOAD_SLOT0
    JUMP_IF_EQ 0, odd_no
    INT_ADD_IMM -1
    PUSH
    LOAD_SELF_BACK3
    TAILCALL1 2
odd_no:
    LOAD_INT 0
    LEAVE 1
