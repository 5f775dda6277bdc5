; A lexer driver that works the engines as the language's library does.
; Include after stdlib.s. MAKE_CLOSURE 0, lex_run makes the function
;   lex_run [0: tables, input, with_memory, rule_names, rule_cells, cells, capacity, chunk]
; that lexes the string input to the end-of-input rule (the last rule) with
; vesk_new_lex_engine (with_memory true) or vesk_lex_engine. The buffer
; starts with `capacity` bytes; each refill first drops the bytes before the
; current token (moving the positions and the memory cells with them), doubles
; the buffer when it is still full, then adds at most `chunk` bytes of the
; input, or sets at_eof when the input is exhausted. Prints a line per token:
; "RULE start end [lexeme]" in input positions, then with memory cells the
; rule_cells.(action) first cells (-1 stays -1). A Failure prints
; "failure: MESSAGE at POS" with the position the engine restored, and the
; lexer goes on one byte further.
; Not reentrant: the state of the lexer is in globals.

.global lx_args = 0
.global lx_buf = 0
.global lx_input_pos = 0
.global lx_state = 0
.global lx_action = 0
.global lx_shift = 0
.global lx_n = 0
.global lx_room = 0
.global lx_new = 0
.global lx_lexeme = 0
.global lx_space = " "
.global lx_open = " ["
.global lx_close = "]"
.global lx_newline = "\n"
.global lx_failure = "failure: "
.global lx_at = " at "

lex_run:
    LOAD_SLOT0
    STORE_GLOBAL lx_args
    LOAD_INT 0
    STORE_GLOBAL lx_input_pos
    ; lexbuf = [0: refill, bytes, len, abs, start, pos, accept_pos, accept_action, at_eof, cells]
    LOAD_GLOBAL_FIELD lx_args, 5
    EXT_CALL1 vesk_alloc_dummy
    PUSH                        ; 9 memory cells (set to -1 below)
    LOAD_INT 0
    PUSH_LOAD_INT -1            ; 8 at_eof, 7 last_accept_action
    PUSH_LOAD_INT 0             ; 6
    PUSH_LOAD_INT 0             ; 5
    PUSH_LOAD_INT 0             ; 4
    PUSH_LOAD_INT 0             ; 3 abs_offset
    PUSH_LOAD_INT 0             ; 2 bytes_len
    PUSH
    LOAD_GLOBAL_FIELD lx_args, 6
    EXT_CALL1 vesk_create_bytes
    PUSH                        ; 1 bytes
    LOAD_INT 0                  ; 0 refill function (the library's own)
    ALLOC 10, 0
    STORE_GLOBAL lx_buf
    LOAD_INT 0
lx_init_cells:
    PUSH                        ; i
    LOAD_GLOBAL_FIELD lx_args, 5
    PUSH
    LOAD_SLOT1
    INT_LT
    JUMP_IFNOT lx_cells_ready
    LOAD_INT -1
    PUSH
    LOAD_SLOT1
    PUSH
    LOAD_GLOBAL_FIELD lx_buf, 9
    VEC_SET
    LOAD_SLOT0
    INT_ADD_IMM 1
    DROP 1
    JUMP lx_init_cells
lx_cells_ready:
    DROP 1

lx_next_token:
    LOAD_INT 0
    STORE_GLOBAL lx_state
lx_call:
    LOAD_GLOBAL_FIELD lx_args, 2
    JUMP_IF lx_call_memory
    PUSH_HANDLER lx_failed
    LOAD_GLOBAL lx_buf
    PUSH
    LOAD_GLOBAL lx_state
    PUSH
    LOAD_GLOBAL_FIELD lx_args, 0
    EXT_CALL3 vesk_lex_engine
    POP_HANDLER
    JUMP lx_result
lx_call_memory:
    PUSH_HANDLER lx_failed
    LOAD_GLOBAL lx_buf
    PUSH
    LOAD_GLOBAL lx_state
    PUSH
    LOAD_GLOBAL_FIELD lx_args, 0
    EXT_CALL3 vesk_new_lex_engine
    POP_HANDLER
lx_result:
    JUMP_IF_GT 0, lx_refill     ; a negative result asks for a refill
    STORE_GLOBAL lx_action
    JUMP lx_token

lx_failed:                      ; accu: [0: Failure, message]
    LOAD_FIELD1
    PUSH
    LOAD_GLOBAL lx_failure
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL lx_at
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL_FIELD lx_buf, 5
    PUSH
    LOAD_GLOBAL_FIELD lx_buf, 3
    INT_ADD
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_GLOBAL lx_newline
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL_FIELD lx_buf, 5
    INT_ADD_IMM 1
    PUSH
    LOAD_GLOBAL lx_buf
    STORE_FIELD 5
    JUMP lx_next_token

lx_refill:
    STORE_GLOBAL lx_state
    ; drop the bytes before the token
    LOAD_GLOBAL_FIELD lx_buf, 4
    STORE_GLOBAL lx_shift
    LOAD_GLOBAL lx_shift
    JUMP_IF_EQ 0, lx_room
    LOAD_GLOBAL lx_shift        ; len - shift bytes, from shift to 0
    PUSH
    LOAD_GLOBAL_FIELD lx_buf, 2
    INT_SUB
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL_FIELD lx_buf, 1
    PUSH
    LOAD_GLOBAL lx_shift
    PUSH
    LOAD_GLOBAL_FIELD lx_buf, 1
    EXT_CALL5 vesk_blit_bytes
    ; bytes_len, token_start, read_pos and last_accept_pos go down, abs_offset up
    LOAD_GLOBAL lx_shift
    PUSH
    LOAD_GLOBAL_FIELD lx_buf, 2
    INT_SUB
    PUSH
    LOAD_GLOBAL lx_buf
    STORE_FIELD 2
    LOAD_GLOBAL lx_shift
    PUSH
    LOAD_GLOBAL_FIELD lx_buf, 4
    INT_SUB
    PUSH
    LOAD_GLOBAL lx_buf
    STORE_FIELD 4
    LOAD_GLOBAL lx_shift
    PUSH
    LOAD_GLOBAL_FIELD lx_buf, 5
    INT_SUB
    PUSH
    LOAD_GLOBAL lx_buf
    STORE_FIELD 5
    LOAD_GLOBAL lx_shift
    PUSH
    LOAD_GLOBAL_FIELD lx_buf, 6
    INT_SUB
    PUSH
    LOAD_GLOBAL lx_buf
    STORE_FIELD 6
    LOAD_GLOBAL lx_shift
    PUSH
    LOAD_GLOBAL_FIELD lx_buf, 3
    INT_ADD
    PUSH
    LOAD_GLOBAL lx_buf
    STORE_FIELD 3
    LOAD_INT 0                  ; memory cells that hold a position go down
lx_shift_cell:
    PUSH                        ; i
    LOAD_GLOBAL_FIELD lx_args, 5
    PUSH
    LOAD_SLOT1
    INT_LT
    JUMP_IFNOT lx_cells_shifted
    LOAD_SLOT0
    PUSH
    LOAD_GLOBAL_FIELD lx_buf, 9
    VEC_GET
    JUMP_IF_GT 0, lx_cell_next  ; -1: no position
    LOAD_GLOBAL lx_shift
    PUSH
    LOAD_SLOT1
    PUSH
    LOAD_GLOBAL_FIELD lx_buf, 9
    VEC_GET
    INT_SUB
    PUSH
    LOAD_SLOT1
    PUSH
    LOAD_GLOBAL_FIELD lx_buf, 9
    VEC_SET
lx_cell_next:
    LOAD_SLOT0
    INT_ADD_IMM 1
    DROP 1
    JUMP lx_shift_cell
lx_cells_shifted:
    DROP 1
lx_room:
    ; a buffer still full doubles
    LOAD_GLOBAL_FIELD lx_buf, 1
    EXT_CALL1 vesk_ml_bytes_length
    PUSH
    LOAD_GLOBAL_FIELD lx_buf, 2
    INT_LT
    JUMP_IF lx_read
    LOAD_GLOBAL_FIELD lx_buf, 2
    PUSH
    LOAD_GLOBAL_FIELD lx_buf, 2
    INT_ADD
    EXT_CALL1 vesk_create_bytes
    STORE_GLOBAL lx_new
    LOAD_GLOBAL_FIELD lx_buf, 2 ; all len bytes into the new buffer
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL lx_new
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL_FIELD lx_buf, 1
    EXT_CALL5 vesk_blit_bytes
    LOAD_GLOBAL lx_new
    PUSH
    LOAD_GLOBAL lx_buf
    STORE_FIELD1
lx_read:
    ; n = min(what is left of the input, chunk, room in the buffer)
    LOAD_GLOBAL lx_input_pos
    PUSH
    LOAD_GLOBAL_FIELD lx_args, 1
    EXT_CALL1 vesk_ml_string_length
    INT_SUB
    STORE_GLOBAL lx_n
    LOAD_GLOBAL_FIELD lx_args, 7
    PUSH
    LOAD_GLOBAL lx_n
    INT_LT
    JUMP_IF lx_below_chunk
    LOAD_GLOBAL_FIELD lx_args, 7
    STORE_GLOBAL lx_n
lx_below_chunk:
    LOAD_GLOBAL_FIELD lx_buf, 2
    PUSH
    LOAD_GLOBAL_FIELD lx_buf, 1
    EXT_CALL1 vesk_ml_bytes_length
    INT_SUB
    STORE_GLOBAL lx_room
    LOAD_GLOBAL lx_room
    PUSH
    LOAD_GLOBAL lx_n
    INT_LT
    JUMP_IF lx_below_room
    LOAD_GLOBAL lx_room
    STORE_GLOBAL lx_n
lx_below_room:
    LOAD_GLOBAL lx_n
    JUMP_IF_EQ 0, lx_input_done
    LOAD_GLOBAL lx_n            ; input[input_pos..] to bytes[len..]
    PUSH
    LOAD_GLOBAL_FIELD lx_buf, 2
    PUSH
    LOAD_GLOBAL_FIELD lx_buf, 1
    PUSH
    LOAD_GLOBAL lx_input_pos
    PUSH
    LOAD_GLOBAL_FIELD lx_args, 1
    EXT_CALL5 vesk_blit_bytes
    LOAD_GLOBAL lx_n
    PUSH
    LOAD_GLOBAL_FIELD lx_buf, 2
    INT_ADD
    PUSH
    LOAD_GLOBAL lx_buf
    STORE_FIELD 2
    LOAD_GLOBAL lx_n
    PUSH
    LOAD_GLOBAL lx_input_pos
    INT_ADD
    STORE_GLOBAL lx_input_pos
    JUMP lx_call
lx_input_done:
    LOAD_INT 1
    PUSH
    LOAD_GLOBAL lx_buf
    STORE_FIELD 8
    JUMP lx_call

lx_token:
    LOAD_GLOBAL lx_action
    PUSH
    LOAD_GLOBAL_FIELD lx_args, 3
    VEC_GET
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL lx_space
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL_FIELD lx_buf, 4
    PUSH
    LOAD_GLOBAL_FIELD lx_buf, 3
    INT_ADD
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_GLOBAL lx_space
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL_FIELD lx_buf, 5
    PUSH
    LOAD_GLOBAL_FIELD lx_buf, 3
    INT_ADD
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    ; the lexeme: bytes token_start .. read_pos
    LOAD_GLOBAL_FIELD lx_buf, 4
    PUSH
    LOAD_GLOBAL_FIELD lx_buf, 5
    INT_SUB
    STORE_GLOBAL lx_n
    LOAD_GLOBAL lx_n
    EXT_CALL1 vesk_create_bytes
    STORE_GLOBAL lx_lexeme
    LOAD_GLOBAL lx_n
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL lx_lexeme
    PUSH
    LOAD_GLOBAL_FIELD lx_buf, 4
    PUSH
    LOAD_GLOBAL_FIELD lx_buf, 1
    EXT_CALL5 vesk_blit_bytes
    LOAD_GLOBAL lx_open
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL lx_lexeme
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL lx_close
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL_FIELD lx_args, 2
    JUMP_IFNOT lx_token_end
    LOAD_INT 0
lx_cell:
    PUSH                        ; i
    LOAD_GLOBAL lx_action
    PUSH
    LOAD_GLOBAL_FIELD lx_args, 4
    VEC_GET
    PUSH
    LOAD_SLOT1
    INT_LT
    JUMP_IFNOT lx_cells_done
    LOAD_GLOBAL lx_space
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT0
    PUSH
    LOAD_GLOBAL_FIELD lx_buf, 9
    VEC_GET
    JUMP_IF_GT 0, lx_cell_print ; -1 is printed as it is
    PUSH
    LOAD_GLOBAL_FIELD lx_buf, 3
    INT_ADD
lx_cell_print:
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_SLOT0
    INT_ADD_IMM 1
    DROP 1
    JUMP lx_cell
lx_cells_done:
    DROP 1
lx_token_end:
    LOAD_GLOBAL lx_newline
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    ; the last rule, the end of input, ends the run
    LOAD_GLOBAL_FIELD lx_args, 3
    VEC_LENGTH
    INT_ADD_IMM -1
    PUSH
    LOAD_GLOBAL lx_action
    SAME
    JUMP_IFNOT lx_next_token
    LOAD_INT 0
    LEAVE 1
