; Deep stacks on byacc's tables: a right-recursive list keeps every item on
; the stack until the end of input. The stacks start with 2 entries and
; double on each request: 1023 items need nine growths before a shift and,
; since the empty list is reduced one above the last item, one before a
; reduction; 1000 items need only the nine.
.include "stdlib.s"
.include "include/parse_driver.s"
.include "deep_parser.s"
; Constant tokens: EOF 0, ITEM 1.
.global lengths = [0: 1023, 1000, 0, 1]
.global length_index = 0
.global parse_fn = 0
.global newline = "\n"
.global count = 0
.global items_text = "items "
.global shift_text = ", grown for shift "
.global reduce_text = ", for reduce "

main:
    MAKE_CLOSURE 0, parse
    STORE_GLOBAL parse_fn
    MAKE_CLOSURE 0, act_more    ; 3 ITEM list
    PUSH
    MAKE_CLOSURE 0, act_zero    ; 2 empty list
    PUSH
    MAKE_CLOSURE 0, peek0       ; 1 top: list, the accept rule
    PUSH
    MAKE_CLOSURE 0, peek0       ; 0 (never reduced)
    ALLOC 4, 0
    PUSH
    LOAD_GLOBAL deep_parser
    STORE_FIELD0
next_length:
    LOAD_GLOBAL lengths
    VEC_LENGTH
    PUSH
    LOAD_GLOBAL length_index
    INT_LT
    JUMP_IFNOT all_done
    LOAD_INT 0
    STORE_GLOBAL parse_grown_for_shift
    LOAD_INT 0
    STORE_GLOBAL parse_grown_for_reduce
    ; tokens: n ITEMs, then EOF (the unit the array starts with)
    LOAD_GLOBAL length_index
    PUSH
    LOAD_GLOBAL lengths
    VEC_GET
    PUSH                        ; n
    INT_ADD_IMM 1
    EXT_CALL1 vesk_alloc_dummy
    PUSH                        ; tokens, n
    LOAD_INT 0
fill:
    PUSH                        ; i, tokens, n
    LOAD_SLOT2
    PUSH
    LOAD_SLOT1
    INT_LT
    JUMP_IFNOT filled
    LOAD_INT 1
    PUSH
    LOAD_SLOT1
    PUSH                        ; i, ITEM, i, tokens, n
    LOAD_SLOT3
    VEC_SET
    LOAD_SLOT0
    INT_ADD_IMM 1
    DROP 1
    JUMP fill
filled:                         ; i, tokens, n
    DROP 1                      ; tokens, n
    LOAD_INT 1                  ; the accept rule
    PUSH
    LOAD_INT 2                  ; the first stack size
    PUSH
    LOAD_SLOT2
    PUSH                        ; tokens, 2, 1, tokens, n
    LOAD_GLOBAL deep_parser
    ALLOC 4, 0
    PUSH
    LOAD_GLOBAL parse_fn
    CALL1
    DROP 2
    STORE_GLOBAL count
    LOAD_GLOBAL items_text
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL count
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_GLOBAL shift_text
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL parse_grown_for_shift
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_GLOBAL reduce_text
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL parse_grown_for_reduce
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    LOAD_GLOBAL newline
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL length_index
    INT_ADD_IMM 1
    STORE_GLOBAL length_index
    JUMP next_length
all_done:
    LOAD_INT 0
    JUMP std_exit

act_more:                       ; $2 + 1
    LOAD_SLOT0
    LOAD_FIELD 10
    PUSH
    LOAD_SLOT1
    LOAD_FIELD1
    VEC_GET
    INT_ADD_IMM 1
    LEAVE 1
act_zero:
    LOAD_INT 0
    LEAVE 1
