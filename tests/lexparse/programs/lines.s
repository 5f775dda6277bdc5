; Error recovery on byacc's tables: a line with a syntax error is skipped
; through the error rule and the lines after it still parse; an error within
; three tokens of the last one recovers without calling the error function
; again; an error at the end of input while recovering ends in Parse_error.
; Positions: token i spans i to i + 1; an empty mark takes the end of the
; token before it as its start and end.
.include "stdlib.s"
.include "include/parse_driver.s"
.include "lines_parser.s"
; The inputs: grammars/lines.tokens.
.global input_index = 0
.global parse_fn = 0
.global print_at_fn = 0
.global newline = "\n"
.global space = " "
.global error_prefix = "error function: "
.global line_text = "line: sum, mark, mark start, mark end, line start, line end:"
.global skipped_text = "skipped: error start, newline end:"
.global lines_text = "lines:"

main:
    MAKE_CLOSURE 0, parse
    STORE_GLOBAL parse_fn
    MAKE_CLOSURE 0, print_at
    STORE_GLOBAL print_at_fn
    MAKE_CLOSURE 0, on_error
    PUSH
    LOAD_GLOBAL lines_parser
    STORE_FIELD 13
    ; the semantic actions, rule 9 down to rule 0
    MAKE_CLOSURE 0, act_add     ; 9 expr PLUS NUM
    PUSH
    MAKE_CLOSURE 0, peek0       ; 8 NUM
    PUSH
    MAKE_CLOSURE 0, act_one     ; 7 MARK
    PUSH
    MAKE_CLOSURE 0, act_zero    ; 6 empty mark
    PUSH
    MAKE_CLOSURE 0, act_skipped ; 5 error NEWLINE
    PUSH
    MAKE_CLOSURE 0, act_line    ; 4 expr mark NEWLINE
    PUSH
    MAKE_CLOSURE 0, act_count   ; 3 lines line
    PUSH
    MAKE_CLOSURE 0, act_zero    ; 2 empty lines
    PUSH
    MAKE_CLOSURE 0, peek0       ; 1 top: lines, the accept rule
    PUSH
    MAKE_CLOSURE 0, peek0       ; 0 (never reduced)
    ALLOC 10, 0
    PUSH
    LOAD_GLOBAL lines_parser
    STORE_FIELD0
next_input:
    LOAD_GLOBAL lines_parser_inputs
    VEC_LENGTH
    PUSH
    LOAD_GLOBAL input_index
    INT_LT
    JUMP_IFNOT all_done
    PUSH_HANDLER parse_raised
    LOAD_INT 1                  ; accept rule
    PUSH
    LOAD_INT 4                  ; stack size
    PUSH
    LOAD_GLOBAL input_index
    PUSH
    LOAD_GLOBAL lines_parser_inputs
    VEC_GET
    PUSH
    LOAD_GLOBAL lines_parser
    ALLOC 4, 0
    PUSH
    LOAD_GLOBAL parse_fn
    CALL1
    POP_HANDLER
    PUSH
    LOAD_GLOBAL lines_text
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL space
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL print_int
    CALL1
    JUMP input_done
parse_raised:
    LOAD_FIELD0
    PUSH
    LOAD_GLOBAL print_string
    CALL1
input_done:
    LOAD_GLOBAL newline
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL input_index
    INT_ADD_IMM 1
    STORE_GLOBAL input_index
    JUMP next_input
all_done:
    LOAD_INT 0
    JUMP std_exit

on_error:
    LOAD_GLOBAL error_prefix
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT0
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL newline
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    LEAVE 1

; print_at [0: env, k, d] prints a space and entry asp + d of field k of env
; (1 the values, 2 the start positions, 3 the end positions).
print_at:
    LOAD_GLOBAL space
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT0
    LOAD_FIELD0
    LOAD_FIELD 10
    PUSH                        ; asp, arg
    LOAD_SLOT1
    LOAD_FIELD2
    INT_ADD
    PUSH                        ; asp + d, arg
    LOAD_SLOT1
    LOAD_FIELD1
    PUSH                        ; k, asp + d, arg
    LOAD_SLOT2
    LOAD_FIELD0
    VEC_GET
    VEC_GET
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    LEAVE 1

act_line:
    LOAD_GLOBAL line_text
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT -2                 ; the sum
    PUSH_LOAD_INT 1
    PUSH
    LOAD_SLOT2
    ALLOC 3, 0
    PUSH
    LOAD_GLOBAL print_at_fn
    CALL1
    LOAD_INT -1                 ; the mark
    PUSH_LOAD_INT 1
    PUSH
    LOAD_SLOT2
    ALLOC 3, 0
    PUSH
    LOAD_GLOBAL print_at_fn
    CALL1
    LOAD_INT -1                 ; where the mark starts
    PUSH_LOAD_INT 2
    PUSH
    LOAD_SLOT2
    ALLOC 3, 0
    PUSH
    LOAD_GLOBAL print_at_fn
    CALL1
    LOAD_INT -1                 ; where it ends
    PUSH_LOAD_INT 3
    PUSH
    LOAD_SLOT2
    ALLOC 3, 0
    PUSH
    LOAD_GLOBAL print_at_fn
    CALL1
    LOAD_INT -2                 ; where the line starts
    PUSH_LOAD_INT 2
    PUSH
    LOAD_SLOT2
    ALLOC 3, 0
    PUSH
    LOAD_GLOBAL print_at_fn
    CALL1
    LOAD_INT 0                  ; where it ends
    PUSH_LOAD_INT 3
    PUSH
    LOAD_SLOT2
    ALLOC 3, 0
    PUSH
    LOAD_GLOBAL print_at_fn
    CALL1
    LOAD_GLOBAL newline
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    LEAVE 1

act_skipped:
    LOAD_GLOBAL skipped_text
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT -1                 ; where the error starts
    PUSH_LOAD_INT 2
    PUSH
    LOAD_SLOT2
    ALLOC 3, 0
    PUSH
    LOAD_GLOBAL print_at_fn
    CALL1
    LOAD_INT 0                  ; where the newline ends
    PUSH_LOAD_INT 3
    PUSH
    LOAD_SLOT2
    ALLOC 3, 0
    PUSH
    LOAD_GLOBAL print_at_fn
    CALL1
    LOAD_GLOBAL newline
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    LEAVE 1

act_count:                      ; $1 + 1
    LOAD_SLOT0
    LOAD_FIELD 10
    INT_ADD_IMM -1
    PUSH
    LOAD_SLOT1
    LOAD_FIELD1
    VEC_GET
    INT_ADD_IMM 1
    LEAVE 1
act_zero:
    LOAD_INT 0
    LEAVE 1
act_one:
    LOAD_INT 1
    LEAVE 1
act_add:                        ; $1 + $3
    LOAD_SLOT0
    LOAD_FIELD 10
    PUSH
    LOAD_SLOT1
    LOAD_FIELD1
    VEC_GET
    PUSH
    LOAD_SLOT1
    LOAD_FIELD 10
    INT_ADD_IMM -2
    PUSH
    LOAD_SLOT2
    LOAD_FIELD1
    VEC_GET
    INT_ADD
    LEAVE 1
