; listmap: map and fold_left over a list of 100000 integers, 100 rounds.
;   let rec map f = function [] -> [] | x :: l -> let r = f x in r :: map f l
;   let rec fold_left f acc = function
;     | [] -> acc | x :: l -> fold_left f (f acc x) l
;   let rec build i acc = if i = 0 then acc else build (i - 1) (i :: acc)
;   let () =
;     let l = build 100000 [] in
;     let s = ref 0 in
;     for _ = 1 to 100 do
;       let l2 = map (fun x -> x + 1) l in
;       s := fold_left (fun acc x -> (acc + x) mod 1000000007) 0 l2
;     done;
;     print_int !s; print_newline ()
; [] is the integer 0, a cell a block of tag 0 with the head and the tail.
.include "stdlib.s"
.global map = 0
.global fold_left = 0
.global build = 0

main:
    MAKE_CLOSURE 0, map_code
    STORE_GLOBAL map
    MAKE_CLOSURE 0, fold_left_code
    STORE_GLOBAL fold_left
    MAKE_CLOSURE 0, build_code
    STORE_GLOBAL build
    LOAD_INT 0
    PUSH_LOAD_INT 100000
    PUSH_LOAD_GLOBAL build
    CALL2
    PUSH                            ; l
    LOAD_INT 0
    PUSH                            ; s
    LOAD_INT 1
    PUSH                            ; the round; stack: i, s, l
rounds:
    POLL
    LOAD_SLOT2
    PUSH                            ; l
    MAKE_CLOSURE 0, succ_code
    PUSH_LOAD_GLOBAL map
    CALL2
    PUSH                            ; l2; stack: l2, i, s, l
    LOAD_SLOT0
    PUSH_LOAD_INT0
    PUSH                            ; 0
    MAKE_CLOSURE 0, add_mod_code
    PUSH_LOAD_GLOBAL fold_left
    CALL3
    STORE_SLOT 2                    ; s := fold_left ... 0 l2
    DROP 1
    LOAD_SLOT0
    INT_ADD_IMM 1
    STORE_SLOT 0
    LOAD_SLOT0
    JUMP_IF_GE 100, rounds          ; 100 >= i
    LOAD_SLOT1
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH_LOAD_GLOBAL print_newline
    CALL1
    LOAD_INT 0
    JUMP std_exit

; map f l: slots f, l.
    UNPACK_PARTIAL
map_code:
    REQUIRE_ARGS 1
    LOAD_SLOT1
    JUMP_IFNOT map_nil
    LOAD_SLOT1
    LOAD_FIELD0                     ; x
    PUSH_LOAD_SLOT1                 ; f
    CALL1
    PUSH                            ; r; stack: r, f, l
    LOAD_SLOT2
    LOAD_FIELD1                     ; the tail
    PUSH_LOAD_SLOT2                 ; f
    PUSH_LOAD_SELF
    CALL2                           ; map f tail
    PUSH_LOAD_SLOT1                 ; r
    ALLOC2 0                        ; r :: map f tail
    LEAVE 3
map_nil:
    LOAD_INT 0
    LEAVE 2

; fold_left f acc l: slots f, acc, l. The arguments of the tail call are
; evaluated right to left.
    UNPACK_PARTIAL
fold_left_code:
    REQUIRE_ARGS 2
    LOAD_SLOT2
    JUMP_IFNOT fold_left_nil
    LOAD_SLOT2
    LOAD_FIELD1
    PUSH                            ; the tail; stack: tail, f, acc, l
    LOAD_SLOT3
    LOAD_FIELD0                     ; x
    PUSH_LOAD_SLOT3                 ; acc
    PUSH_LOAD_SLOT3                 ; f
    CALL2                           ; f acc x
    PUSH_LOAD_SLOT2                 ; f
    PUSH_LOAD_SELF
    TAILCALL3 6
fold_left_nil:
    LOAD_SLOT1
    LEAVE 3

; build i acc: slots i, acc.
    UNPACK_PARTIAL
build_code:
    REQUIRE_ARGS 1
    LOAD_SLOT0
    JUMP_IF_EQ 0, build_done
    LOAD_SLOT1
    PUSH_LOAD_SLOT1                 ; i
    ALLOC2 0                        ; i :: acc
    PUSH_LOAD_SLOT1                 ; i
    INT_ADD_IMM -1
    PUSH_LOAD_SELF
    TAILCALL2 4
build_done:
    LOAD_SLOT1
    LEAVE 2

; fun x -> x + 1
succ_code:
    LOAD_SLOT0
    INT_ADD_IMM 1
    LEAVE 1

; fun acc x -> (acc + x) mod 1000000007: slots acc, x.
    UNPACK_PARTIAL
add_mod_code:
    REQUIRE_ARGS 1
    LOAD_INT 1000000007
    PUSH_LOAD_SLOT2                 ; x
    PUSH_LOAD_SLOT2                 ; acc
    INT_ADD
    INT_REM
    LEAVE 2
