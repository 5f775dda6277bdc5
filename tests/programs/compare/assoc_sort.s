; An association list sorted with the polymorphic compare the way compiled
; code sorts one (a merge sort whose merge calls compare on the elements),
; then searched and checked with the equality operators:
;   let assoc = [("pear", 3); ("apple", 7); ...] @ [(Bytes.to_string kiwi, 6); ...]
;   let sorted = sort (List.length assoc) assoc
;   List.iter (fun (k, v) -> print_string k; print_int v) sorted;
;   find "fig"; find "apple"; find "grape";      (* the first binding, by = *)
;   duplicates (by =), sortedness (by <=), compare sorted assoc, compare assoc sorted
; The keys hold a prefix of another key, the empty string, a capital letter
; (below the small ones) and bytes above 127 (above every ASCII byte); equal
; keys are ordered by their values, and one pair appears twice. Some pairs
; are made at run time, so that the comparison meets young and old blocks.
.include "stdlib.s"
.global assoc = [0: [0: "pear", 3], [0: [0: "apple", 7], [0: [0: "fig", 1], [0: [0: "apple", 10], [0: [0: "", 5], [0: [0: "app", 9], [0: [0: "\xe9t\xe9", 4], [0: [0: "Zebra", 8], [0: [0: "fig", 1], [0: [0: "apple", 2], 0]]]]]]]]]]
.global rev_append = 0
.global rev_merge = 0
.global sort = 0
.global length = 0
.global find = 0
.global show_pair = 0
.global count_dups = 0
.global is_sorted = 0
.global space = " "
.global newline = "\n"
.global key_fig = "fig"
.global key_apple = "apple"
.global key_grape = "grape"
.global none = "none\n"
.global yes = "sorted\n"
.global no = "not sorted\n"

main:
    MAKE_CLOSURE 0, rev_append_code
    STORE_GLOBAL rev_append
    MAKE_CLOSURE 0, rev_merge_code
    STORE_GLOBAL rev_merge
    MAKE_CLOSURE 0, sort_code
    STORE_GLOBAL sort
    MAKE_CLOSURE 0, length_code
    STORE_GLOBAL length
    MAKE_CLOSURE 0, find_code
    STORE_GLOBAL find
    MAKE_CLOSURE 0, show_pair_code
    STORE_GLOBAL show_pair
    MAKE_CLOSURE 0, count_dups_code
    STORE_GLOBAL count_dups
    MAKE_CLOSURE 0, is_sorted_code
    STORE_GLOBAL is_sorted
    ; ("kiwi", 6) and ("fig", 0) made now, in the minor heap
    LOAD_INT 4
    EXT_CALL1 vesk_create_bytes
    PUSH                            ; kiwi
    LOAD_INT 107
    PUSH_LOAD_INT0
    PUSH_LOAD_SLOT2
    BYTES_SET
    LOAD_INT 105
    PUSH_LOAD_INT1
    PUSH_LOAD_SLOT2
    BYTES_SET
    LOAD_INT 119
    PUSH_LOAD_INT2
    PUSH_LOAD_SLOT2
    BYTES_SET
    LOAD_INT 105
    PUSH_LOAD_INT3
    PUSH_LOAD_SLOT2
    BYTES_SET
    LOAD_GLOBAL assoc
    PUSH_LOAD_INT 6
    PUSH_LOAD_SLOT2
    ALLOC2 0                        ; (kiwi, 6); stack: assoc, kiwi
    ALLOC2 0                        ; (kiwi, 6) :: assoc; stack: kiwi
    PUSH_LOAD_INT0
    PUSH_LOAD_GLOBAL key_fig
    ALLOC2 0                        ; (fig, 0)
    ALLOC2 0                        ; (fig, 0) :: ...; stack: kiwi
    STORE_SLOT 0                    ; the whole list
    LOAD_SLOT0
    PUSH_LOAD_GLOBAL length
    CALL1
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_GLOBAL newline
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT0
    PUSH_LOAD_SLOT0
    PUSH_LOAD_GLOBAL length
    CALL1
    PUSH_LOAD_GLOBAL sort
    CALL2
    LOAD_FIELD0
    PUSH                            ; sorted; stack: sorted, list
    PUSH                            ; the cursor
print_next:
    LOAD_SLOT0
    JUMP_IFNOT print_done
    LOAD_SLOT0
    LOAD_FIELD0
    PUSH_LOAD_GLOBAL show_pair
    CALL1
    LOAD_SLOT0
    LOAD_FIELD1
    STORE_SLOT 0
    JUMP print_next
print_done:
    DROP 1                          ; stack: sorted, list
    LOAD_SLOT0
    PUSH_LOAD_GLOBAL key_fig
    PUSH_LOAD_GLOBAL find
    CALL2
    LOAD_SLOT0
    PUSH_LOAD_GLOBAL key_apple
    PUSH_LOAD_GLOBAL find
    CALL2
    LOAD_SLOT0
    PUSH_LOAD_GLOBAL key_grape
    PUSH_LOAD_GLOBAL find
    CALL2
    LOAD_INT 0
    PUSH_LOAD_SLOT1
    PUSH_LOAD_GLOBAL count_dups
    CALL2
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_GLOBAL newline
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT0
    PUSH_LOAD_GLOBAL is_sorted
    CALL1
    LOAD_SLOT1
    PUSH_LOAD_SLOT1
    EXT_CALL2 vesk_compare          ; compare sorted list
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_GLOBAL space
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT0
    PUSH_LOAD_SLOT2
    EXT_CALL2 vesk_compare          ; compare list sorted
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_GLOBAL space
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT0
    PUSH_LOAD_SLOT1
    EXT_CALL2 vesk_equal            ; sorted = sorted
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_GLOBAL newline
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    JUMP std_exit

; length l: slot l; a loop over a second slot.
length_code:
    LOAD_INT 0
    PUSH
length_next:
    LOAD_SLOT1
    JUMP_IFNOT length_done
    LOAD_SLOT1
    LOAD_FIELD1
    STORE_SLOT 1
    LOAD_SLOT0
    INT_ADD_IMM 1
    STORE_SLOT 0
    JUMP length_next
length_done:
    LOAD_SLOT0
    LEAVE 2

; show_pair (k, v): prints "k v".
show_pair_code:
    LOAD_SLOT0
    LOAD_FIELD0
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL space
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT0
    LOAD_FIELD1
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_GLOBAL newline
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LEAVE 1

; find key l: prints the value of the first pair whose key = key, or none.
    UNPACK_PARTIAL
find_code:
    REQUIRE_ARGS 1
    LOAD_SLOT1
    JUMP_IFNOT find_none
    LOAD_SLOT0
    PUSH_LOAD_SLOT2
    LOAD_FIELD0
    LOAD_FIELD0                     ; the pair's key
    EXT_CALL2 vesk_equal
    JUMP_IF find_found
    LOAD_SLOT1
    LOAD_FIELD1
    PUSH_LOAD_SLOT1
    PUSH_LOAD_SELF
    TAILCALL2 4
find_found:
    LOAD_SLOT1
    LOAD_FIELD0
    LOAD_FIELD1
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_GLOBAL newline
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LEAVE 2
find_none:
    LOAD_GLOBAL none
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LEAVE 2

; count_dups l n: n plus the number of neighbours x, y of l with x = y.
    UNPACK_PARTIAL
count_dups_code:
    REQUIRE_ARGS 1
    LOAD_SLOT0
    JUMP_IFNOT count_dups_done
    LOAD_SLOT0
    LOAD_FIELD1
    JUMP_IFNOT count_dups_done
    LOAD_SLOT0
    LOAD_FIELD1
    LOAD_FIELD0                     ; y
    PUSH_LOAD_SLOT1
    LOAD_FIELD0                     ; x
    EXT_CALL2 vesk_equal
    PUSH_LOAD_SLOT2                 ; n
    INT_ADD                         ; n + (x = y)
    PUSH_LOAD_SLOT1
    LOAD_FIELD1
    PUSH_LOAD_SELF
    TAILCALL2 4
count_dups_done:
    LOAD_SLOT1
    LEAVE 2

; is_sorted l: prints whether x <= y for all neighbours.
is_sorted_code:
    LOAD_SLOT0
    JUMP_IFNOT is_sorted_yes
    LOAD_SLOT0
    LOAD_FIELD1
    JUMP_IFNOT is_sorted_yes
    LOAD_SLOT0
    LOAD_FIELD1
    LOAD_FIELD0                     ; y
    PUSH_LOAD_SLOT1
    LOAD_FIELD0                     ; x
    EXT_CALL2 vesk_lessequal
    JUMP_IFNOT is_sorted_no
    LOAD_SLOT0
    LOAD_FIELD1
    STORE_SLOT 0
    JUMP is_sorted_code
is_sorted_yes:
    LOAD_GLOBAL yes
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LEAVE 1
is_sorted_no:
    LOAD_GLOBAL no
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LEAVE 1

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
