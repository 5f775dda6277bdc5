; wordfreq: count the words of a generated text of about 5 MB in a hash
; table keyed by strings, as the language's generic hash table does it:
; buckets indexed by `hash 10 100 0 key land (n - 1)`, chains compared with
; string equality, the bucket array doubled when it holds more than two
; entries per bucket.
;   let x = ref 42
;   let word () =                 (* a skewed choice among about 32000 words *)
;     x := (!x * 69069 + 1) land 0x3fffffff;
;     let r = !x lsr 12 in
;     let k = ref (((r lsr 9) * (r land 511)) lsr 3) in
;     (* k spelt in base 26, least significant letter first *)
;     ... add the letter of code 97 + !k mod 26, k := !k / 26 until !k = 0
;   let text = 1250000 words, each followed by one space
;   let () =
;     let t = a hash table of 16 buckets in
;     each word w of text: its count in t, 0 if absent, goes up by one;
;     print the number of words, of distinct words, of words seen once, the
;     most frequent word (ties to the smallest) and the counts of probes.
; A chain cell is a block of tag 0: the key, its count, the next cell; the
; empty chain is the integer 0.
; A bucket array of n empty chains is vesk_make_vect n 0.
.include "stdlib.s"
.global buf = 0
.global buckets = 0
.global nbuckets = 0
.global size = 0
.global probes = [0: "a", "e", "zz", "qqq", "nope"]
.global find_count = 0

main:
    MAKE_CLOSURE 0, find_count_code
    STORE_GLOBAL find_count
    LOAD_INT 6000000
    EXT_CALL1 vesk_create_bytes
    STORE_GLOBAL buf
; ---------------------------------------------------------------- the text
    LOAD_INT 0
    PUSH                            ; pos
    LOAD_INT 42
    PUSH                            ; x
    LOAD_INT 1250000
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
    EXT_CALL2 vesk_make_vect        ; 16 empty chains
    STORE_GLOBAL buckets
    LOAD_INT 0
    PUSH                            ; i; stack: i, len
scan:
    POLL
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
    PUSH_LOAD_INT0
    PUSH_LOAD_INT 100
    PUSH_LOAD_INT 10
    EXT_CALL4 vesk_hash
    PUSH_LOAD_GLOBAL nbuckets
    INT_ADD_IMM -1
    INT_AND
    PUSH                            ; idx; stack: idx, w, wl, j, i, len
    PUSH_LOAD_GLOBAL buckets
    VEC_GET
find:
    JUMP_IFNOT insert
    PUSH                            ; cell; stack: cell, idx, w, ...
    LOAD_SLOT2
    PUSH_LOAD_SLOT1
    LOAD_FIELD0
    EXT_CALL2 vesk_string_equal
    JUMP_IF found
    LOAD_SLOT0
    LOAD_FIELD2
    DROP 1
    JUMP find
found:
    LOAD_SLOT0
    LOAD_FIELD1
    INT_ADD_IMM 1
    PUSH_LOAD_SLOT1
    STORE_FIELD1                    ; cell.count += 1
    DROP 5
    JUMP scan
insert:                             ; stack: idx, w, wl, j, i, len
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
    DROP 4                          ; stack: i, len
    LOAD_GLOBAL nbuckets
    PUSH
    INT_ADD
    PUSH_LOAD_GLOBAL size
    INT_GT
    JUMP_IFNOT scan                 ; size > 2 * nbuckets
; Doubling: every cell moves, relinked, to its chain in the new array.
    LOAD_GLOBAL nbuckets
    PUSH
    INT_ADD
    PUSH                            ; newn
    LOAD_INT 0
    PUSH
    LOAD_SLOT1                      ; newn
    EXT_CALL2 vesk_make_vect
    PUSH                            ; newb; stack: newb, newn, i, len
    LOAD_INT 0
    PUSH                            ; k; stack: k, newb, newn, i, len
grow_bucket:
    LOAD_SLOT0
    PUSH_LOAD_GLOBAL buckets
    VEC_GET
grow_cell:
    JUMP_IFNOT grow_next_bucket
    PUSH                            ; cell; stack: cell, k, newb, newn, i, len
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
grow_next_bucket:                   ; stack: k, newb, newn, i, len
    LOAD_SLOT0
    INT_ADD_IMM 1
    STORE_SLOT 0
    LOAD_GLOBAL nbuckets
    PUSH_LOAD_SLOT1
    INT_LT
    JUMP_IF grow_bucket
    DROP 1
    LOAD_SLOT0
    STORE_GLOBAL buckets
    LOAD_SLOT1
    STORE_GLOBAL nbuckets
    DROP 2
    JUMP scan
; ---------------------------------------------------------------- summary
counted:                            ; stack: i, len
    DROP 2
    LOAD_INT 0
    PUSH                            ; best cell (none yet)
    LOAD_INT 0
    PUSH                            ; words seen once
    LOAD_INT 0
    PUSH                            ; words
    LOAD_INT 0
    PUSH                            ; k; stack: k, words, once, best
sum_bucket:
    LOAD_SLOT0
    PUSH_LOAD_GLOBAL buckets
    VEC_GET
sum_cell:
    JUMP_IFNOT sum_next_bucket
    PUSH                            ; cell; stack: cell, k, words, once, best
    LOAD_FIELD1
    PUSH_LOAD_SLOT3
    INT_ADD
    STORE_SLOT 2                    ; words += count
    LOAD_SLOT0
    LOAD_FIELD1
    JUMP_IF_NE 1, sum_not_once
    LOAD_SLOT3
    INT_ADD_IMM 1
    STORE_SLOT 3
sum_not_once:
    LOAD_SLOT4
    JUMP_IFNOT sum_new_best
    LOAD_SLOT4
    LOAD_FIELD1
    PUSH_LOAD_SLOT1
    LOAD_FIELD1
    INT_GT
    JUMP_IF sum_new_best            ; count > best count
    LOAD_SLOT4
    LOAD_FIELD1
    PUSH_LOAD_SLOT1
    LOAD_FIELD1
    SAME
    JUMP_IFNOT sum_next_cell
    LOAD_SLOT4
    LOAD_FIELD0
    PUSH_LOAD_SLOT1
    LOAD_FIELD0
    EXT_CALL2 vesk_string_lessthan
    JUMP_IFNOT sum_next_cell        ; equal counts: the smaller word
sum_new_best:
    LOAD_SLOT0
    STORE_SLOT 4
sum_next_cell:
    LOAD_SLOT0
    LOAD_FIELD2
    DROP 1
    JUMP sum_cell
sum_next_bucket:
    LOAD_SLOT0
    INT_ADD_IMM 1
    STORE_SLOT 0
    LOAD_GLOBAL nbuckets
    PUSH_LOAD_SLOT1
    INT_LT
    JUMP_IF sum_bucket
    DROP 1                          ; stack: words, once, best
    LOAD_GLOBAL words_text
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT0
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH_LOAD_GLOBAL print_newline
    CALL1
    LOAD_GLOBAL distinct_text
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL size
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH_LOAD_GLOBAL print_newline
    CALL1
    LOAD_GLOBAL once_text
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT1
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH_LOAD_GLOBAL print_newline
    CALL1
    LOAD_GLOBAL top_text
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT2
    LOAD_FIELD0
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL space_text
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT2
    LOAD_FIELD1
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH_LOAD_GLOBAL print_newline
    CALL1
    DROP 3
    LOAD_INT 0
    PUSH                            ; probe index
probe:
    LOAD_SLOT0
    PUSH_LOAD_GLOBAL probes
    VEC_GET
    PUSH                            ; the probe; stack: p, index
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL colon_text
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_SLOT0
    PUSH_LOAD_GLOBAL find_count
    CALL1
    PUSH_LOAD_GLOBAL print_int
    CALL1
    LOAD_INT 0
    PUSH_LOAD_GLOBAL print_newline
    CALL1
    DROP 1
    LOAD_SLOT0
    INT_ADD_IMM 1
    STORE_SLOT 0
    LOAD_SLOT0
    JUMP_IF_GT 5, probe
    LOAD_INT 0
    JUMP std_exit

.global words_text = "words: "
.global distinct_text = "distinct: "
.global once_text = "once: "
.global top_text = "top: "
.global space_text = " "
.global colon_text = ": "

; find_count w: the count of w in the table, 0 if absent.
find_count_code:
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
find_count_cell:
    JUMP_IFNOT find_count_absent
    PUSH                            ; cell; stack: cell, w
    LOAD_SLOT1
    PUSH_LOAD_SLOT1
    LOAD_FIELD0
    EXT_CALL2 vesk_string_equal
    JUMP_IF find_count_found
    LOAD_SLOT0
    LOAD_FIELD2
    DROP 1
    JUMP find_count_cell
find_count_found:
    LOAD_SLOT0
    LOAD_FIELD1
    LEAVE 2
find_count_absent:
    LOAD_INT 0
    LEAVE 1
