; fib: naive doubly recursive Fibonacci.
;   let rec fib n = if n < 2 then n else fib (n - 1) + fib (n - 2)
;   let () = print_int (fib 32); print_newline ()
.include "stdlib.s"
.global fib = 0

main:
    MAKE_CLOSURE 0, fib_code
    STORE_GLOBAL fib
    LOAD_INT 32
    PUSH_LOAD_GLOBAL fib
    CALL1
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH_LOAD_GLOBAL print_newline
    CALL1
    LOAD_INT 0
    JUMP std_exit

; fib n: n in slot 0. The operands of + are evaluated right to left.
fib_code:
    LOAD_SLOT0
    JUMP_IF_LE 2, fib_recurse       ; 2 <= n
    LEAVE 1                         ; n
fib_recurse:
    INT_ADD_IMM -2
    PUSH_LOAD_SELF
    CALL1                           ; fib (n - 2)
    PUSH_LOAD_SLOT1                 ; n
    INT_ADD_IMM -1
    PUSH_LOAD_SELF
    CALL1                           ; fib (n - 1)
    INT_ADD
    LEAVE 1
