; Division by zero records the word after the next instruction's opcode,
; one word past an EXT_CALL's return address. The event at the next
; instruction is one word before that address and does not match; the one a
; word after it does.
.include "stdlib.s"
main:
    LOAD_INT 0
    PUSH
    LOAD_INT 7
    INT_DIV
    .loc "div.ml", 1, 0, 0, "Div.next_instruction"
    PUSH
    PUSH
    .loc "div.ml", 6, 8, 15, "Div.main"
    JUMP std_exit
