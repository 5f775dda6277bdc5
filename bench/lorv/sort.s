; sort: merge sort of a list of 200000 pairs (int, string) with the
; polymorphic compare.
;   let next x = (1029 * x + 12345) mod 524288        (* full period *)
;   let make_string y =
;     let s = Bytes.create 3 in
;     Bytes.set s 0 (Char.chr (97 + y / 16 mod 16));
;     Bytes.set s 1 (Char.chr (97 + y / 512 mod 16));
;     Bytes.set s 2 (Char.chr (97 + y / 16384 mod 16)); s
;   let rec build n x acc =
;     if n = 0 then acc else
;     let x1 = next x in let x2 = next x1 in
;     build (n - 1) x2 ((x1 / 512, make_string x2) :: acc)
;   let rec rev_append l acc = match l with [] -> acc | x :: r -> rev_append r (x :: acc)
;   let rec rev_merge a b acc = match a, b with
;     | [], b -> rev_append b acc
;     | a, [] -> rev_append a acc
;     | x :: a', y :: b' ->
;         if compare x y > 0 then rev_merge a b' (y :: acc) else rev_merge a' b (x :: acc)
;   (* sort n l: the first n elements of l sorted, and the rest of l *)
;   let rec sort n l =
;     if n <= 1 then ([List.hd l], List.tl l) else
;     let n1 = n / 2 in
;     let (s1, l2) = sort n1 l in
;     let (s2, l3) = sort (n - n1) l2 in
;     (rev_append (rev_merge s1 s2 []) [], l3)
;   let rec checksum l h = match l with
;     | [] -> h
;     | (k, s) :: r ->
;         let h = (h * 31 + k) mod 1000003 in
;         let h = (h * 31 + Char.code s.[0]) mod 1000003 in
;         let h = (h * 31 + Char.code s.[1]) mod 1000003 in
;         checksum r ((h * 31 + Char.code s.[2]) mod 1000003)
;   let () =
;     let sorted = fst (sort 200000 (build 200000 42 [])) in
;     print_int (checksum sorted 0); print_newline ();
;     let (k, s) = List.hd sorted in print_int k; print_string " "; print_string s; print_newline ()
; [] is the integer 0, a cell or a pair a block of tag 0.
.include "stdlib.s"
.global next = 0
.global make_string = 0
.global build = 0
.global rev_append = 0
.global rev_merge = 0
.global sort = 0
.global checksum = 0
.global space = " "

main:
    MAKE_CLOSURE 0, next_code
    STORE_GLOBAL next
    MAKE_CLOSURE 0, make_string_code
    STORE_GLOBAL make_string
    MAKE_CLOSURE 0, build_code
    STORE_GLOBAL build
    MAKE_CLOSURE 0, rev_append_code
    STORE_GLOBAL rev_append
    MAKE_CLOSURE 0, rev_merge_code
    STORE_GLOBAL rev_merge
    MAKE_CLOSURE 0, sort_code
    STORE_GLOBAL sort
    MAKE_CLOSURE 0, checksum_code
    STORE_GLOBAL checksum
    LOAD_INT 0
    PUSH_LOAD_INT 42
    PUSH_LOAD_INT 200000
    PUSH_LOAD_GLOBAL build
    CALL3                           ; the list
    PUSH_LOAD_INT 200000
    PUSH_LOAD_GLOBAL sort
    CALL2
    LOAD_FIELD0
    PUSH                            ; sorted
    LOAD_INT 0
    PUSH_LOAD_SLOT1
    PUSH_LOAD_GLOBAL checksum
    CALL2
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH_LOAD_GLOBAL print_newline
    CALL1
    LOAD_SLOT0
    LOAD_FIELD0
    LOAD_FIELD0                     ; the first key
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_GLOBAL space
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT0
    LOAD_FIELD0
    LOAD_FIELD1                     ; its string
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    PUSH_LOAD_GLOBAL print_newline
    CALL1
    LOAD_INT 0
    JUMP std_exit

; next x
next_code:
    LOAD_INT 524288
    PUSH_LOAD_INT 12345
    PUSH_LOAD_INT 1029
    PUSH_LOAD_SLOT3                 ; x
    INT_MUL
    INT_ADD
    INT_REM
    LEAVE 1

; make_string y: slot y, then the string.
make_string_code:
    LOAD_INT 3
    EXT_CALL1 vesk_create_bytes
    PUSH                            ; s
    LOAD_INT 16
    PUSH_LOAD_INT 16
    PUSH_LOAD_SLOT3                 ; y
    INT_DIV
    INT_REM
    INT_ADD_IMM 97
    PUSH_LOAD_INT0
    PUSH_LOAD_SLOT2                 ; s
    BYTES_SET                       ; s.[0] <- ...
    LOAD_INT 16
    PUSH_LOAD_INT 512
    PUSH_LOAD_SLOT3
    INT_DIV
    INT_REM
    INT_ADD_IMM 97
    PUSH_LOAD_INT1
    PUSH_LOAD_SLOT2
    BYTES_SET
    LOAD_INT 16
    PUSH_LOAD_INT 16384
    PUSH_LOAD_SLOT3
    INT_DIV
    INT_REM
    INT_ADD_IMM 97
    PUSH_LOAD_INT2
    PUSH_LOAD_SLOT2
    BYTES_SET
    LOAD_SLOT0
    LEAVE 2

; build n x acc: slots n, x, acc.
    UNPACK_PARTIAL
build_code:
    REQUIRE_ARGS 2
    LOAD_SLOT0
    JUMP_IF_EQ 0, build_done
    LOAD_SLOT1
    PUSH_LOAD_GLOBAL next
    CALL1
    PUSH                            ; x1
    PUSH_LOAD_GLOBAL next
    CALL1
    PUSH                            ; x2; stack: x2, x1, n, x, acc
    PUSH_LOAD_GLOBAL make_string
    CALL1
    PUSH                            ; s
    LOAD_INT 512
    PUSH_LOAD_SLOT3                 ; x1
    INT_DIV
    ALLOC2 0                        ; (x1 / 512, s); stack: x2, x1, n, x, acc
    PUSH_LOAD_SLOT5                 ; acc
    PUSH_LOAD_SLOT1                 ; the pair
    ALLOC2 0                        ; pair :: acc
    PUSH_LOAD_SLOT2                 ; x2
    PUSH_LOAD_SLOT5                 ; n
    INT_ADD_IMM -1
    PUSH_LOAD_SELF
    TAILCALL3 9
build_done:
    LOAD_SLOT2
    LEAVE 3

; rev_append l acc: slots l, acc.
    UNPACK_PARTIAL
rev_append_code:
    REQUIRE_ARGS 1
    LOAD_SLOT0
    JUMP_IFNOT rev_append_nil
    LOAD_SLOT1
    PUSH_LOAD_SLOT1
    LOAD_FIELD0
    ALLOC2 0                        ; x :: acc
    PUSH_LOAD_SLOT1
    LOAD_FIELD1                     ; the tail
    PUSH_LOAD_SELF
    TAILCALL2 4
rev_append_nil:
    LOAD_SLOT1
    LEAVE 2

; rev_merge a b acc: slots a, b, acc.
    UNPACK_PARTIAL
rev_merge_code:
    REQUIRE_ARGS 2
    LOAD_SLOT0
    JUMP_IFNOT rev_merge_a_nil
    LOAD_SLOT1
    JUMP_IFNOT rev_merge_b_nil
    LOAD_SLOT1
    LOAD_FIELD0                     ; y
    PUSH_LOAD_SLOT1
    LOAD_FIELD0                     ; x
    EXT_CALL2 vesk_compare          ; compare x y
    JUMP_IF_LT 0, rev_merge_take_b  ; 0 < compare x y
    LOAD_SLOT2
    PUSH_LOAD_SLOT1
    LOAD_FIELD0
    ALLOC2 0                        ; x :: acc
    PUSH_LOAD_SLOT2                 ; b
    PUSH_LOAD_SLOT2
    LOAD_FIELD1                     ; a'
    PUSH_LOAD_SELF
    TAILCALL3 6
rev_merge_take_b:
    LOAD_SLOT2
    PUSH_LOAD_SLOT2
    LOAD_FIELD0
    ALLOC2 0                        ; y :: acc
    PUSH_LOAD_SLOT2
    LOAD_FIELD1                     ; b'
    PUSH_LOAD_SLOT2                 ; a
    PUSH_LOAD_SELF
    TAILCALL3 6
rev_merge_a_nil:
    LOAD_SLOT2
    PUSH_LOAD_SLOT2                 ; b
    PUSH_LOAD_GLOBAL rev_append
    TAILCALL2 5
rev_merge_b_nil:
    LOAD_SLOT2
    PUSH_LOAD_SLOT1                 ; a
    PUSH_LOAD_GLOBAL rev_append
    TAILCALL2 5

; sort n l: slots n, l; the result is the pair (sorted prefix, rest).
    UNPACK_PARTIAL
sort_code:
    REQUIRE_ARGS 1
    LOAD_SLOT0
    JUMP_IF_LT 1, sort_split        ; 1 < n
    LOAD_SLOT1
    LOAD_FIELD1                     ; the rest
    PUSH_LOAD_INT0
    PUSH_LOAD_SLOT3                 ; l
    LOAD_FIELD0
    ALLOC2 0                        ; [x]
    ALLOC2 0                        ; ([x], rest)
    LEAVE 2
sort_split:
    LOAD_INT 2
    PUSH_LOAD_SLOT1
    INT_DIV
    PUSH                            ; n1; stack: n1, n, l
    LOAD_SLOT2
    PUSH_LOAD_SLOT1
    PUSH_LOAD_SELF
    CALL2
    PUSH                            ; r1 = (s1, l2); stack: r1, n1, n, l
    LOAD_SLOT0
    LOAD_FIELD1                     ; l2
    PUSH_LOAD_SLOT2                 ; n1
    PUSH_LOAD_SLOT4                 ; n
    INT_SUB
    PUSH_LOAD_SELF
    CALL2
    PUSH                            ; r2 = (s2, l3); stack: r2, r1, n1, n, l
    LOAD_INT0
    PUSH
    LOAD_INT0
    PUSH
    LOAD_SLOT2
    LOAD_FIELD0                     ; s2
    PUSH_LOAD_SLOT4
    LOAD_FIELD0                     ; s1
    PUSH_LOAD_GLOBAL rev_merge
    CALL3
    PUSH_LOAD_GLOBAL rev_append
    CALL2
    PUSH                            ; merged; stack: merged, r2, r1, n1, n, l
    LOAD_SLOT1
    LOAD_FIELD1                     ; l3
    PUSH_LOAD_SLOT1
    ALLOC2 0                        ; (merged, l3)
    LEAVE 6

; checksum l h: slots l, h.
    UNPACK_PARTIAL
checksum_code:
    REQUIRE_ARGS 1
    LOAD_SLOT0
    JUMP_IFNOT checksum_done
    LOAD_SLOT0
    LOAD_FIELD0
    PUSH                            ; the pair; stack: pair, l, h
    LOAD_INT 1000003
    PUSH_LOAD_SLOT1
    LOAD_FIELD0                     ; k
    PUSH_LOAD_INT 31
    PUSH_LOAD_SLOT5                 ; h
    INT_MUL
    INT_ADD
    INT_REM
    PUSH                            ; h; stack: h', pair, l, h
    LOAD_INT 1000003
    PUSH_LOAD_INT0
    PUSH_LOAD_SLOT3
    LOAD_FIELD1
    STR_GET                         ; s.[0]
    PUSH_LOAD_INT 31
    PUSH_LOAD_SLOT3                 ; h'
    INT_MUL
    INT_ADD
    INT_REM
    STORE_SLOT 0
    LOAD_INT 1000003
    PUSH_LOAD_INT1
    PUSH_LOAD_SLOT3
    LOAD_FIELD1
    STR_GET                         ; s.[1]
    PUSH_LOAD_INT 31
    PUSH_LOAD_SLOT3
    INT_MUL
    INT_ADD
    INT_REM
    STORE_SLOT 0
    LOAD_INT 1000003
    PUSH_LOAD_INT2
    PUSH_LOAD_SLOT3
    LOAD_FIELD1
    STR_GET                         ; s.[2]
    PUSH_LOAD_INT 31
    PUSH_LOAD_SLOT3
    INT_MUL
    INT_ADD
    INT_REM
    STORE_SLOT 0
    LOAD_SLOT0
    PUSH_LOAD_SLOT3
    LOAD_FIELD1                     ; the tail
    PUSH_LOAD_SELF
    TAILCALL2 6
checksum_done:
    LOAD_SLOT1
    LEAVE 2
