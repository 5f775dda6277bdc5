; The lexing engines on tables compiled from tokens.lex, over an input fed
; three bytes at a time into a buffer of four that grows: tokens span
; refills and outgrow the buffer, a decimal point without digits backtracks
; to the number before it, bytes no rule accepts fail with
; "lexing: empty token", memory cells give the positions of the named
; groups (-1 for a group that took no part), and the end of input is an
; empty token of its own. First with memory cells, then without.
.include "stdlib.s"
.include "include/lex_driver.s"
.include "tokens_lexer.s"
.global lex_fn = 0
.global with_cells_text = "with memory cells:\n"
.global without_cells_text = "without:\n"

main:
    MAKE_CLOSURE 0, lex_run
    STORE_GLOBAL lex_fn
    LOAD_GLOBAL with_cells_text
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 3                  ; chunk
    PUSH
    LOAD_INT 4                  ; first capacity
    PUSH
    LOAD_GLOBAL tokens_lexer_cells
    PUSH
    LOAD_GLOBAL tokens_lexer_rule_cells
    PUSH
    LOAD_GLOBAL tokens_lexer_rules
    PUSH
    LOAD_INT 1                  ; with memory cells
    PUSH
    LOAD_GLOBAL tokens_lexer_input_0
    PUSH
    LOAD_GLOBAL tokens_lexer
    ALLOC 8, 0
    PUSH
    LOAD_GLOBAL lex_fn
    CALL1
    LOAD_GLOBAL without_cells_text
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 3                  ; chunk
    PUSH
    LOAD_INT 4                  ; first capacity
    PUSH
    LOAD_GLOBAL tokens_lexer_cells
    PUSH
    LOAD_GLOBAL tokens_lexer_rule_cells
    PUSH
    LOAD_GLOBAL tokens_lexer_rules
    PUSH
    LOAD_INT 0                  ; with memory cells
    PUSH
    LOAD_GLOBAL tokens_lexer_input_0
    PUSH
    LOAD_GLOBAL tokens_lexer
    ALLOC 8, 0
    PUSH
    LOAD_GLOBAL lex_fn
    CALL1
    LOAD_INT 0
    JUMP std_exit
