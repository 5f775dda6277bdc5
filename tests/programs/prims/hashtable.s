; A hash table keyed by strings, as the language's generic hash table is
; compiled: buckets indexed by `hash 10 100 0 key land (n - 1)`, chains
; compared with string equality, the array doubled past two entries per
; bucket; add, find and remove are closures in globals. The keys are 5000
; words of a generated text (as in the wordfreq benchmark), cut out of it
; with create and blit. Printed: hash values of a few strings (they must
; never change), the counts, the longest chain (which depends on every hash
; and on the doubling), and the table after removals. The expected output
; was worked out apart, with the model of the hash in
; tests/unit/hash_reference.py.
; A chain cell is a block of tag 0: the key, its count, the next cell.
; A bucket array of n empty chains is vesk_make_vect n 0.
.include "stdlib.s"
.global buf = 0
.global buckets = 0
.global nbuckets = 0
.global size = 0
.global probes = [0: "a", "wcb", "jc", "dbe", "nope"]
.global add = 0
.global find = 0
.global remove = 0
.global show = 0
.global hashed = [0: "", "hello", "abcd", "abcde", "a much longer key of several words"]

main:
    MAKE_CLOSURE 0, add_code
    STORE_GLOBAL add
    MAKE_CLOSURE 0, find_code
    STORE_GLOBAL find
    MAKE_CLOSURE 0, remove_code
    STORE_GLOBAL remove
    MAKE_CLOSURE 0, show_code
    STORE_GLOBAL show
; The hashes of fixed strings, with seed 0 and seed 5.
    LOAD_INT 0
    PUSH                            ; index
hash_fixed:
    LOAD_SLOT0
    PUSH_LOAD_GLOBAL hashed
    VEC_GET
    PUSH_LOAD_INT0
    PUSH_LOAD_INT 100
    PUSH_LOAD_INT 10
    EXT_CALL4 vesk_hash
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_GLOBAL space_text
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT0
    PUSH_LOAD_GLOBAL hashed
    VEC_GET
    PUSH_LOAD_INT 5
    PUSH_LOAD_INT 100
    PUSH_LOAD_INT 10
    EXT_CALL4 vesk_hash
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH_LOAD_GLOBAL print_newline
    CALL1
    LOAD_SLOT0
    INT_ADD_IMM 1
    STORE_SLOT 0
    LOAD_SLOT0
    JUMP_IF_GT 5, hash_fixed
    DROP 1
    LOAD_INT 30000
    EXT_CALL1 vesk_create_bytes
    STORE_GLOBAL buf
; ---------------------------------------------------------------- the text
    LOAD_INT 0
    PUSH                            ; pos
    LOAD_INT 42
    PUSH                            ; x
    LOAD_INT 5000
    PUSH                            ; words left; stack: n, x, pos
gen_word:
    LOAD_INT 69069
    PUSH_LOAD_SLOT2                 ; x
    INT_MUL
    INT_ADD_IMM 1
    PUSH_LOAD_INT 0x3fffffff
    INT_AND
    STORE_SLOT 1                    ; x := (x * 69069 + 1) land 0x3fffffff
    LOAD_INT 12
    PUSH_LOAD_SLOT2
    INT_SHRU
    PUSH                            ; r; stack: r, n, x, pos
    LOAD_INT 3
    PUSH                            ; stack: 3, r, n, x, pos
    LOAD_INT 511
    PUSH_LOAD_SLOT2
    INT_AND
    PUSH                            ; r land 511; stack: b, 3, r, n, x, pos
    LOAD_INT 9
    PUSH_LOAD_SLOT3
    INT_SHRU                        ; r lsr 9
    INT_MUL
    INT_SHRU
    STORE_SLOT 0                    ; k; stack: k, n, x, pos
gen_letter:
    LOAD_INT 26
    PUSH_LOAD_SLOT1
    INT_REM
    INT_ADD_IMM 97
    PUSH                            ; the letter; stack: c, k, n, x, pos
    LOAD_SLOT4
    PUSH_LOAD_GLOBAL buf
    BYTES_SET                       ; buf.[pos] <- c
    LOAD_SLOT3
    INT_ADD_IMM 1
    STORE_SLOT 3
    LOAD_INT 26
    PUSH_LOAD_SLOT1
    INT_DIV
    STORE_SLOT 0
    LOAD_SLOT0
    JUMP_IF_NE 0, gen_letter
    LOAD_INT 32
    PUSH_LOAD_SLOT4
    PUSH_LOAD_GLOBAL buf
    BYTES_SET                       ; buf.[pos] <- ' '
    LOAD_SLOT3
    INT_ADD_IMM 1
    STORE_SLOT 3
    DROP 1                          ; stack: n, x, pos
    LOAD_SLOT0
    INT_ADD_IMM -1
    STORE_SLOT 0
    LOAD_SLOT0
    JUMP_IF_NE 0, gen_word
    DROP 2                          ; stack: len
; ---------------------------------------------------------------- counting
    LOAD_INT 16
    STORE_GLOBAL nbuckets
    LOAD_INT 0
    PUSH
    LOAD_INT 16
    EXT_CALL2 vesk_make_vect
    STORE_GLOBAL buckets
    LOAD_INT 0
    PUSH                            ; i; stack: i, len
scan:
    LOAD_SLOT1
    PUSH_LOAD_SLOT1
    INT_LT
    JUMP_IFNOT counted              ; i < len
    LOAD_SLOT0
    PUSH                            ; j; stack: j, i, len
word_end:
    LOAD_SLOT0
    PUSH_LOAD_GLOBAL buf
    STR_GET
    JUMP_IF_EQ 32, word_found
    LOAD_SLOT0
    INT_ADD_IMM 1
    STORE_SLOT 0
    JUMP word_end
word_found:
    LOAD_SLOT1
    PUSH_LOAD_SLOT1
    INT_SUB
    PUSH                            ; wl = j - i; stack: wl, j, i, len
    EXT_CALL1 vesk_create_bytes
    PUSH                            ; w; stack: w, wl, j, i, len
    LOAD_SLOT1
    PUSH_LOAD_INT0
    PUSH_LOAD_SLOT2
    PUSH_LOAD_SLOT6
    PUSH_LOAD_GLOBAL buf
    EXT_CALL5 vesk_blit_bytes       ; w := the wl bytes of buf from i
    LOAD_SLOT2
    INT_ADD_IMM 1
    STORE_SLOT 3                    ; i := j + 1
    LOAD_SLOT0
    PUSH_LOAD_GLOBAL add
    CALL1
    DROP 3
    JUMP scan
counted:                            ; stack: i, len
    DROP 2
    JUMP summary

; add w: one more occurrence of w.
add_code:
    LOAD_SLOT0
    PUSH_LOAD_INT0
    PUSH_LOAD_INT 100
    PUSH_LOAD_INT 10
    EXT_CALL4 vesk_hash
    PUSH_LOAD_GLOBAL nbuckets
    INT_ADD_IMM -1
    INT_AND
    PUSH                            ; idx; stack: idx, w
    PUSH_LOAD_GLOBAL buckets
    VEC_GET
add_find:
    JUMP_IFNOT add_insert
    PUSH                            ; cell; stack: cell, idx, w
    LOAD_SLOT2
    PUSH_LOAD_SLOT1
    LOAD_FIELD0
    EXT_CALL2 vesk_string_equal
    JUMP_IF add_found
    LOAD_SLOT0
    LOAD_FIELD2
    DROP 1
    JUMP add_find
add_found:
    LOAD_SLOT0
    LOAD_FIELD1
    INT_ADD_IMM 1
    PUSH_LOAD_SLOT1
    STORE_FIELD1                    ; cell.count += 1
    LEAVE 3
add_insert:                         ; stack: idx, w
    LOAD_SLOT0
    PUSH_LOAD_GLOBAL buckets
    VEC_GET
    PUSH                            ; the chain
    LOAD_INT 1
    PUSH
    LOAD_SLOT3
    ALLOC3 0                        ; [w, 1, chain]
    PUSH
    LOAD_SLOT1
    PUSH_LOAD_GLOBAL buckets
    VEC_SET                         ; buckets.(idx) <- the new cell
    LOAD_GLOBAL size
    INT_ADD_IMM 1
    STORE_GLOBAL size
    LOAD_GLOBAL nbuckets
    PUSH
    INT_ADD
    PUSH_LOAD_GLOBAL size
    INT_GT
    JUMP_IF add_grow                ; size > 2 * nbuckets
    LEAVE 2
; Doubling: every cell moves, relinked, to its chain in the new array.
add_grow:
    LOAD_GLOBAL nbuckets
    PUSH
    INT_ADD
    PUSH                            ; newn
    LOAD_INT 0
    PUSH
    LOAD_SLOT1                      ; newn
    EXT_CALL2 vesk_make_vect
    PUSH                            ; newb; stack: newb, newn, idx, w
    LOAD_INT 0
    PUSH                            ; k; stack: k, newb, newn, idx, w
grow_bucket:
    LOAD_SLOT0
    PUSH_LOAD_GLOBAL buckets
    VEC_GET
grow_cell:
    JUMP_IFNOT grow_next_bucket
    PUSH                            ; cell; stack: cell, k, newb, newn, ...
    LOAD_FIELD0
    PUSH_LOAD_INT0
    PUSH_LOAD_INT 100
    PUSH_LOAD_INT 10
    EXT_CALL4 vesk_hash
    PUSH_LOAD_SLOT4
    INT_ADD_IMM -1
    INT_AND
    PUSH                            ; j; stack: j, cell, k, newb, ...
    LOAD_SLOT1
    LOAD_FIELD2
    PUSH                            ; next; stack: next, j, cell, k, newb, ...
    LOAD_SLOT1
    PUSH_LOAD_SLOT5
    VEC_GET
    PUSH_LOAD_SLOT3
    STORE_FIELD2                    ; cell.next <- newb.(j)
    LOAD_SLOT2
    PUSH_LOAD_SLOT2
    PUSH_LOAD_SLOT6
    VEC_SET                         ; newb.(j) <- cell
    LOAD_SLOT0
    DROP 3
    JUMP grow_cell
grow_next_bucket:                   ; stack: k, newb, newn, idx, w
    LOAD_SLOT0
    INT_ADD_IMM 1
    STORE_SLOT 0
    LOAD_GLOBAL nbuckets
    PUSH_LOAD_SLOT1
    INT_LT
    JUMP_IF grow_bucket
    LOAD_SLOT1
    STORE_GLOBAL buckets
    LOAD_SLOT2
    STORE_GLOBAL nbuckets
    LEAVE 5

; find w: the count of w, 0 if absent.
find_code:
    LOAD_SLOT0
    PUSH_LOAD_INT0
    PUSH_LOAD_INT 100
    PUSH_LOAD_INT 10
    EXT_CALL4 vesk_hash
    PUSH_LOAD_GLOBAL nbuckets
    INT_ADD_IMM -1
    INT_AND
    PUSH_LOAD_GLOBAL buckets
    VEC_GET
find_cell:
    JUMP_IFNOT find_absent
    PUSH                            ; cell; stack: cell, w
    LOAD_SLOT1
    PUSH_LOAD_SLOT1
    LOAD_FIELD0
    EXT_CALL2 vesk_string_equal
    JUMP_IF find_found
    LOAD_SLOT0
    LOAD_FIELD2
    DROP 1
    JUMP find_cell
find_found:
    LOAD_SLOT0
    LOAD_FIELD1
    LEAVE 2
find_absent:
    LOAD_INT 0
    LEAVE 1

; remove w: unlinks the cell of w; true if there was one.
remove_code:
    LOAD_SLOT0
    PUSH_LOAD_INT0
    PUSH_LOAD_INT 100
    PUSH_LOAD_INT 10
    EXT_CALL4 vesk_hash
    PUSH_LOAD_GLOBAL nbuckets
    INT_ADD_IMM -1
    INT_AND
    PUSH                            ; idx; stack: idx, w
    LOAD_INT 0
    PUSH                            ; prev (none); stack: prev, idx, w
    LOAD_SLOT1
    PUSH_LOAD_GLOBAL buckets
    VEC_GET
remove_cell:
    JUMP_IFNOT remove_absent
    PUSH                            ; cell; stack: cell, prev, idx, w
    LOAD_SLOT3
    PUSH_LOAD_SLOT1
    LOAD_FIELD0
    EXT_CALL2 vesk_string_equal
    JUMP_IF remove_unlink
    LOAD_SLOT0
    STORE_SLOT 1                    ; prev := cell
    LOAD_SLOT0
    LOAD_FIELD2
    DROP 1
    JUMP remove_cell
remove_unlink:
    LOAD_SLOT0
    LOAD_FIELD2
    PUSH                            ; next; stack: next, cell, prev, idx, w
    LOAD_SLOT2
    JUMP_IFNOT remove_head
    LOAD_SLOT0
    PUSH_LOAD_SLOT3
    STORE_FIELD2                    ; prev.next <- next
    JUMP remove_done
remove_head:
    LOAD_SLOT0
    PUSH_LOAD_SLOT4
    PUSH_LOAD_GLOBAL buckets
    VEC_SET                         ; buckets.(idx) <- next
remove_done:
    LOAD_GLOBAL size
    INT_ADD_IMM -1
    STORE_GLOBAL size
    LOAD_INT 1
    LEAVE 5
remove_absent:
    LOAD_INT 0
    LEAVE 3

; show label n: prints "label n" and a newline.
    UNPACK_PARTIAL
show_code:
    REQUIRE_ARGS 1
    LOAD_SLOT0
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL space_text
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT1
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH_LOAD_GLOBAL print_newline
    CALL1
    LOAD_INT 0
    LEAVE 2

; ---------------------------------------------------------------- summary
summary:
    LOAD_INT 0
    PUSH                            ; longest chain
    LOAD_INT 0
    PUSH                            ; words
    LOAD_INT 0
    PUSH                            ; k; stack: k, words, longest
sum_bucket:
    LOAD_INT 0
    PUSH                            ; this chain's length; stack: n, k, words, longest
    LOAD_SLOT1
    PUSH_LOAD_GLOBAL buckets
    VEC_GET
sum_cell:
    JUMP_IFNOT sum_next_bucket
    PUSH                            ; cell; stack: cell, n, k, words, longest
    LOAD_FIELD1
    PUSH_LOAD_SLOT4
    INT_ADD
    STORE_SLOT 3                    ; words += count
    LOAD_SLOT1
    INT_ADD_IMM 1
    STORE_SLOT 1
    LOAD_SLOT0
    LOAD_FIELD2
    DROP 1
    JUMP sum_cell
sum_next_bucket:                    ; stack: n, k, words, longest
    LOAD_SLOT3
    PUSH_LOAD_SLOT1
    INT_GT
    JUMP_IFNOT sum_shorter
    LOAD_SLOT0
    STORE_SLOT 3                    ; longest := n
sum_shorter:
    DROP 1
    LOAD_SLOT0
    INT_ADD_IMM 1
    STORE_SLOT 0
    LOAD_GLOBAL nbuckets
    PUSH_LOAD_SLOT1
    INT_LT
    JUMP_IF sum_bucket
    DROP 1                          ; stack: words, longest
    LOAD_SLOT0
    PUSH_LOAD_GLOBAL words_text
    PUSH_LOAD_GLOBAL show
    CALL2
    LOAD_GLOBAL size
    PUSH_LOAD_GLOBAL distinct_text
    PUSH_LOAD_GLOBAL show
    CALL2
    LOAD_GLOBAL nbuckets
    PUSH_LOAD_GLOBAL buckets_text
    PUSH_LOAD_GLOBAL show
    CALL2
    LOAD_SLOT1
    PUSH_LOAD_GLOBAL longest_text
    PUSH_LOAD_GLOBAL show
    CALL2
    DROP 2
    LOAD_INT 0
    PUSH                            ; probe index
probe_before:
    LOAD_SLOT0
    PUSH_LOAD_GLOBAL probes
    VEC_GET
    PUSH_LOAD_GLOBAL find
    CALL1
    PUSH
    LOAD_SLOT1
    PUSH_LOAD_GLOBAL probes
    VEC_GET
    PUSH_LOAD_GLOBAL show
    CALL2
    LOAD_SLOT0
    INT_ADD_IMM 1
    STORE_SLOT 0
    LOAD_SLOT0
    JUMP_IF_GT 5, probe_before
    DROP 1
    LOAD_INT 0
    PUSH                            ; probe index
remove_probe:
    LOAD_SLOT0
    PUSH_LOAD_GLOBAL probes
    VEC_GET
    PUSH_LOAD_GLOBAL remove
    CALL1
    PUSH                            ; removed?
    LOAD_SLOT1
    PUSH_LOAD_GLOBAL probes
    VEC_GET
    PUSH_LOAD_GLOBAL removed_text
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL show
    CALL2
    LOAD_SLOT0
    INT_ADD_IMM 1
    STORE_SLOT 0
    LOAD_SLOT0
    JUMP_IF_GT 5, remove_probe
    DROP 1
    LOAD_GLOBAL probes
    LOAD_FIELD0
    PUSH_LOAD_GLOBAL remove
    CALL1
    PUSH                            ; "a" again: no longer there
    LOAD_GLOBAL again_text
    PUSH_LOAD_GLOBAL show
    CALL2
    LOAD_GLOBAL size
    PUSH_LOAD_GLOBAL distinct_text
    PUSH_LOAD_GLOBAL show
    CALL2
    LOAD_INT 0
    PUSH                            ; probe index
probe_after:
    LOAD_SLOT0
    PUSH_LOAD_GLOBAL probes
    VEC_GET
    PUSH_LOAD_GLOBAL find
    CALL1
    PUSH
    LOAD_SLOT1
    PUSH_LOAD_GLOBAL probes
    VEC_GET
    PUSH_LOAD_GLOBAL show
    CALL2
    LOAD_SLOT0
    INT_ADD_IMM 1
    STORE_SLOT 0
    LOAD_SLOT0
    JUMP_IF_GT 5, probe_after
    DROP 1
    LOAD_INT 0
    JUMP std_exit

.global words_text = "words"
.global distinct_text = "distinct"
.global buckets_text = "buckets"
.global longest_text = "longest chain"
.global removed_text = "removed "
.global again_text = "removed a again"
.global space_text = " "
