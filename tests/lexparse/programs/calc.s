; Arithmetic with precedence on byacc's tables: the results show the
; precedence and associativity the grammar declares; a syntax error calls the
; error function and, with no error rule, ends in Parse_error. In the trace
; mode the engine's trace goes to standard error.
.include "stdlib.s"
.include "include/parse_driver.s"
.include "calc_parser.s"
; The inputs: grammars/calc.tokens.
.global input_index = 0
.global parse_fn = 0
.global newline = "\n"
.global error_prefix = "error function: "

main:
    MAKE_CLOSURE 0, parse
    STORE_GLOBAL parse_fn
    MAKE_CLOSURE 0, on_error
    PUSH
    LOAD_GLOBAL calc_parser
    STORE_FIELD 13
    ; the semantic actions, rule 10 down to rule 0
    MAKE_CLOSURE 0, peek1       ; 10 ( expr )
    PUSH
    MAKE_CLOSURE 0, act_neg     ; 9 - expr
    PUSH
    MAKE_CLOSURE 0, act_div     ; 8
    PUSH
    MAKE_CLOSURE 0, act_mul     ; 7
    PUSH
    MAKE_CLOSURE 0, act_sub     ; 6
    PUSH
    MAKE_CLOSURE 0, act_add     ; 5
    PUSH
    MAKE_CLOSURE 0, act_float   ; 4 FLOAT
    PUSH
    MAKE_CLOSURE 0, act_ident   ; 3 IDENT
    PUSH
    MAKE_CLOSURE 0, peek0       ; 2 NUM
    PUSH
    MAKE_CLOSURE 0, peek0       ; 1 top: expr, the accept rule
    PUSH
    MAKE_CLOSURE 0, peek0       ; 0 (never reduced)
    ALLOC 11, 0
    PUSH
    LOAD_GLOBAL calc_parser
    STORE_FIELD0
next_input:
    LOAD_GLOBAL calc_parser_inputs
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
    LOAD_GLOBAL calc_parser_inputs
    VEC_GET
    PUSH
    LOAD_GLOBAL calc_parser
    ALLOC 4, 0
    PUSH
    LOAD_GLOBAL parse_fn
    CALL1
    POP_HANDLER
    PUSH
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

; Binary operators: accu = $1, then the operator takes $3 from the stack.
act_add:
    LOAD_SLOT0
    LOAD_FIELD 10
    PUSH
    LOAD_SLOT1
    LOAD_FIELD1
    VEC_GET                     ; $3
    PUSH
    LOAD_SLOT1
    LOAD_FIELD 10
    INT_ADD_IMM -2
    PUSH
    LOAD_SLOT2
    LOAD_FIELD1
    VEC_GET                     ; $1
    INT_ADD
    LEAVE 1
act_sub:
    LOAD_SLOT0
    LOAD_FIELD 10
    PUSH
    LOAD_SLOT1
    LOAD_FIELD1
    VEC_GET                     ; $3
    PUSH
    LOAD_SLOT1
    LOAD_FIELD 10
    INT_ADD_IMM -2
    PUSH
    LOAD_SLOT2
    LOAD_FIELD1
    VEC_GET                     ; $1
    INT_SUB
    LEAVE 1
act_mul:
    LOAD_SLOT0
    LOAD_FIELD 10
    PUSH
    LOAD_SLOT1
    LOAD_FIELD1
    VEC_GET                     ; $3
    PUSH
    LOAD_SLOT1
    LOAD_FIELD 10
    INT_ADD_IMM -2
    PUSH
    LOAD_SLOT2
    LOAD_FIELD1
    VEC_GET                     ; $1
    INT_MUL
    LEAVE 1
act_div:
    LOAD_SLOT0
    LOAD_FIELD 10
    PUSH
    LOAD_SLOT1
    LOAD_FIELD1
    VEC_GET                     ; $3
    PUSH
    LOAD_SLOT1
    LOAD_FIELD 10
    INT_ADD_IMM -2
    PUSH
    LOAD_SLOT2
    LOAD_FIELD1
    VEC_GET                     ; $1
    INT_DIV
    LEAVE 1
act_neg:
    LOAD_SLOT0
    LOAD_FIELD 10
    PUSH
    LOAD_SLOT1
    LOAD_FIELD1
    VEC_GET
    INT_NEG
    LEAVE 1
act_ident:
    LOAD_SLOT0
    LOAD_FIELD 10
    PUSH
    LOAD_SLOT1
    LOAD_FIELD1
    VEC_GET
    EXT_CALL1 vesk_ml_string_length
    LEAVE 1
act_float:
    LOAD_INT 1
    LEAVE 1
