; A parser driver that works the engine as the language's library does.
; Include after stdlib.s. MAKE_CLOSURE 0, parse makes the function
;   parse [0: tables, tokens, stack_size, accept_rule]
; that runs vesk_parse_engine over the array of tokens (constant tokens are
; integers, tokens with an argument are blocks; reading past the end gives
; the end of input, token 0). Token i spans the positions i to i + 1. The
; stacks start with stack_size entries and double when the engine asks.
; Semantic actions are the closures of field 0 of the tables, called with the
; parser environment; the error function (field 13) is called with the text
; "syntax error". The value of the accept rule's action is the result.
; Raises Parse_error when the engine gives up.
; Not reentrant: the state of the parse is in globals.

.global Parse_error = [248: "Parse_error", -201]
.global parse_args = 0
.global parse_env = 0
.global parse_pos = 0
.global parse_cmd = 0
.global parse_arg = 0
.global parse_grown_for_shift = 0   ; stack growths, over all parses
.global parse_grown_for_reduce = 0
.global parse_syntax_error = "syntax error"

parse:
    LOAD_SLOT0
    STORE_GLOBAL parse_args
    ; env = [0: states, values, starts, ends, size, base 0, lookahead -1, 0...]
    LOAD_INT 0                  ; 15 error_flag
    PUSH_LOAD_INT 0             ; 14 saved_state
    PUSH_LOAD_INT 0             ; 13 top
    PUSH_LOAD_INT 0             ; 12 reduce_rule
    PUSH_LOAD_INT 0             ; 11 reduce_length
    PUSH_LOAD_INT 0             ; 10 action_sp
    PUSH_LOAD_INT 0             ; 9 lookahead_end
    PUSH_LOAD_INT 0             ; 8 lookahead_start
    PUSH_LOAD_INT 0             ; 7 lookahead_value
    PUSH_LOAD_INT -1            ; 6 lookahead
    PUSH_LOAD_INT 0             ; 5 stack_base
    PUSH
    LOAD_GLOBAL_FIELD parse_args, 2
    PUSH                        ; 4 stack_size
    LOAD_GLOBAL_FIELD parse_args, 2
    EXT_CALL1 vesk_alloc_dummy
    PUSH                        ; 3 end positions
    LOAD_GLOBAL_FIELD parse_args, 2
    EXT_CALL1 vesk_alloc_dummy
    PUSH                        ; 2 start positions
    LOAD_GLOBAL_FIELD parse_args, 2
    EXT_CALL1 vesk_alloc_dummy
    PUSH                        ; 1 values
    LOAD_GLOBAL_FIELD parse_args, 2
    EXT_CALL1 vesk_alloc_dummy  ; 0 states
    ALLOC 16, 0
    STORE_GLOBAL parse_env
    LOAD_INT 0
    STORE_GLOBAL parse_pos
    LOAD_INT 0
    STORE_GLOBAL parse_cmd
    LOAD_INT 0
    STORE_GLOBAL parse_arg
parse_step:
    LOAD_GLOBAL parse_arg
    PUSH
    LOAD_GLOBAL parse_cmd
    PUSH
    LOAD_GLOBAL parse_env
    PUSH
    LOAD_GLOBAL_FIELD parse_args, 0
    EXT_CALL4 vesk_parse_engine
    DISPATCH [parse_need_token, parse_failed, parse_grow_for_shift, parse_grow_for_reduce, parse_run_action, parse_call_error] []

parse_need_token:
    LOAD_GLOBAL parse_pos
    PUSH
    LOAD_GLOBAL parse_env
    STORE_FIELD 8
    LOAD_GLOBAL parse_pos
    INT_ADD_IMM 1
    PUSH
    LOAD_GLOBAL parse_env
    STORE_FIELD 9
    LOAD_GLOBAL_FIELD parse_args, 1
    VEC_LENGTH
    PUSH
    LOAD_GLOBAL parse_pos
    INT_LT
    JUMP_IFNOT parse_token_eof
    LOAD_GLOBAL parse_pos
    PUSH
    LOAD_GLOBAL_FIELD parse_args, 1
    VEC_GET
    JUMP parse_token_read
parse_token_eof:
    LOAD_INT 0
parse_token_read:
    STORE_GLOBAL parse_arg
    LOAD_GLOBAL parse_pos
    INT_ADD_IMM 1
    STORE_GLOBAL parse_pos
    LOAD_INT 1                  ; IN_TOKEN
    STORE_GLOBAL parse_cmd
    JUMP parse_step

parse_failed:
    LOAD_GLOBAL Parse_error
    THROW

parse_grow_for_shift:
    LOAD_GLOBAL parse_grown_for_shift
    INT_ADD_IMM 1
    STORE_GLOBAL parse_grown_for_shift
    LOAD_INT 2                  ; IN_GROWN_FOR_SHIFT
    STORE_GLOBAL parse_cmd
    JUMP parse_grow
parse_grow_for_reduce:
    LOAD_GLOBAL parse_grown_for_reduce
    INT_ADD_IMM 1
    STORE_GLOBAL parse_grown_for_reduce
    LOAD_INT 3                  ; IN_GROWN_FOR_REDUCE
    STORE_GLOBAL parse_cmd
parse_grow:
    LOAD_INT 0
    STORE_GLOBAL parse_arg
    ; each of the four stacks k is copied into one twice its size
    LOAD_INT 0
parse_grow_next:
    JUMP_IF_EQ 4, parse_grow_done
    PUSH                        ; k
    LOAD_GLOBAL_FIELD parse_env, 4
    PUSH
    LOAD_GLOBAL_FIELD parse_env, 4
    INT_ADD
    EXT_CALL1 vesk_alloc_dummy
    PUSH                        ; new, k
    LOAD_INT 0
parse_copy_next:
    PUSH                        ; i, new, k
    LOAD_GLOBAL_FIELD parse_env, 4
    PUSH
    LOAD_SLOT1
    INT_LT
    JUMP_IFNOT parse_copy_done
    LOAD_SLOT0
    PUSH                        ; i, i, new, k
    LOAD_SLOT3
    PUSH                        ; k, i, i, new, k
    LOAD_GLOBAL parse_env
    VEC_GET                     ; old stack; i, i, new, k
    VEC_GET                     ; old.(i); i, new, k
    PUSH                        ; v, i, new, k
    LOAD_SLOT1
    PUSH                        ; i, v, i, new, k
    LOAD_SLOT3
    VEC_SET                     ; new.(i) <- v; i, new, k
    LOAD_SLOT0
    INT_ADD_IMM 1
    DROP 1                      ; new, k
    JUMP parse_copy_next
parse_copy_done:                ; i, new, k
    DROP 1                      ; new, k
    LOAD_SLOT0
    PUSH                        ; new, new, k
    LOAD_SLOT2
    PUSH                        ; k, new, new, k
    LOAD_GLOBAL parse_env
    VEC_SET                     ; env.(k) <- new; new, k
    DROP 1                      ; k
    LOAD_SLOT0
    INT_ADD_IMM 1
    DROP 1
    JUMP parse_grow_next
parse_grow_done:
    LOAD_GLOBAL_FIELD parse_env, 4
    PUSH
    LOAD_GLOBAL_FIELD parse_env, 4
    INT_ADD
    PUSH
    LOAD_GLOBAL parse_env
    STORE_FIELD 4
    JUMP parse_step

parse_run_action:
    LOAD_GLOBAL parse_env
    PUSH
    LOAD_GLOBAL_FIELD parse_env, 12
    PUSH
    LOAD_GLOBAL_FIELD parse_args, 0
    LOAD_FIELD0
    VEC_GET
    CALL1
    PUSH                        ; the action's value
    LOAD_GLOBAL_FIELD parse_args, 3
    PUSH
    LOAD_GLOBAL_FIELD parse_env, 12
    SAME
    JUMP_IF parse_accepted
    LOAD_SLOT0
    STORE_GLOBAL parse_arg
    DROP 1
    LOAD_INT 4                  ; IN_ACTION_DONE
    STORE_GLOBAL parse_cmd
    JUMP parse_step
parse_accepted:
    LOAD_SLOT0
    LEAVE 2

parse_call_error:
    LOAD_GLOBAL parse_syntax_error
    PUSH
    LOAD_GLOBAL_FIELD parse_args, 0
    LOAD_FIELD 13
    CALL1
    LOAD_INT 5                  ; IN_ERROR_SEEN
    STORE_GLOBAL parse_cmd
    LOAD_INT 0
    STORE_GLOBAL parse_arg
    JUMP parse_step

; Semantic-action helpers, called with the environment: the value of the
; symbol n places below the top of the rule ($k of a rule of length m is
; peek (m - k)).
peek0:
    LOAD_SLOT0
    LOAD_FIELD 10
    PUSH
    LOAD_SLOT1
    LOAD_FIELD1
    VEC_GET
    LEAVE 1
peek1:
    LOAD_SLOT0
    LOAD_FIELD 10
    INT_ADD_IMM -1
    PUSH
    LOAD_SLOT1
    LOAD_FIELD1
    VEC_GET
    LEAVE 1
