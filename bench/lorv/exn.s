; exn: an exception raised and caught on every other iteration.
;   exception E of int
;   let () =
;     let s = ref 0 in
;     for i = 0 to 10000000 - 1 do
;       let r = try (if i land 1 = 0 then raise (E i) else i) with E k -> k in
;       s := (!s + r) mod 1000000007
;     done;
;     print_int !s; print_newline ()
.include "stdlib.s"
.global E = [248: "Bench.E", -100]

main:
    LOAD_INT 0
    PUSH                            ; s
    LOAD_INT 0
    PUSH                            ; i; stack: i, s
exn_loop:
    POLL
    PUSH_HANDLER exn_handler        ; stack: trap frame (4 words), i, s
    LOAD_INT 1
    PUSH_LOAD_SLOT5                 ; i
    INT_AND
    JUMP_IF_NE 0, exn_odd           ; i land 1 <> 0
    LOAD_SLOT4
    PUSH_LOAD_GLOBAL E
    ALLOC2 0                        ; E i
    THROW
exn_odd:
    LOAD_SLOT4
    POP_HANDLER
    JUMP exn_after
exn_handler:
    PUSH                            ; the exception; stack: exn, i, s
    LOAD_FIELD0
    PUSH_LOAD_GLOBAL E
    SAME
    JUMP_IFNOT exn_reraise
    LOAD_SLOT0
    LOAD_FIELD1                     ; k
    DROP 1
exn_after:
    PUSH                            ; r; stack: r, i, s
    LOAD_INT 1000000007
    PUSH_LOAD_SLOT1                 ; r
    PUSH_LOAD_SLOT4                 ; s
    INT_ADD
    INT_REM
    STORE_SLOT 2                    ; s := (s + r) mod 1000000007
    DROP 1
    LOAD_SLOT0
    INT_ADD_IMM 1
    STORE_SLOT 0
    LOAD_SLOT0
    JUMP_IF_GT 10000000, exn_loop   ; 10000000 > i
    LOAD_SLOT1
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH_LOAD_GLOBAL print_newline
    CALL1
    LOAD_INT 0
    JUMP std_exit
exn_reraise:
    LOAD_SLOT0
    RETHROW
