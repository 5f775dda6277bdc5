; Bad sizes raise Invalid_argument "Weak.create"; a blit within one weak
; array towards higher indices copies from the last key down; unset and
; check agree; all of it holds across minor collections.
.include "stdlib.s"
.global cells = [0: [0: 0], [0: 1], [0: 2], [0: 3]]
.global weak = 0
.global show = 0
.global none_text = "none"
.global newline = "\n"
.global unset_text = "unset: key 3 is "
.global set_text = "set\n"
.global clear_text = "clear\n"
main:
    MAKE_CLOSURE 0, show_fn
    STORE_GLOBAL show
    PUSH_HANDLER negative_size
    LOAD_INT -1
    EXT_CALL1 vesk_weak_create
    POP_HANDLER
    JUMP after_negative
negative_size:
    LOAD_FIELD1
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL newline
    PUSH
    LOAD_GLOBAL print_string
    CALL1
after_negative:
    PUSH_HANDLER oversized
    LOAD_INT 4194302
    EXT_CALL1 vesk_ephe_create
    POP_HANDLER
    JUMP after_oversized
oversized:
    LOAD_FIELD1
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL newline
    PUSH
    LOAD_GLOBAL print_string
    CALL1
after_oversized:
    ; weak = [| c0; c1; c2; c3 |]
    LOAD_INT 4
    EXT_CALL1 vesk_weak_create
    STORE_GLOBAL weak
    LOAD_INT 0
set_keys:
    JUMP_IF_EQ 4, keys_set
    PUSH
    ; weak.(i) <- Some cells.(i)
    LOAD_SLOT0
    PUSH
    LOAD_GLOBAL cells
    VEC_GET
    ALLOC1 0
    PUSH
    LOAD_SLOT1
    PUSH
    LOAD_GLOBAL weak
    EXT_CALL3 vesk_weak_set
    LOAD_SLOT0
    INT_ADD_IMM 1
    DROP 1
    JUMP set_keys
keys_set:
    ; blit weak 0 weak 1 3: keys become 0 0 1 2
    LOAD_INT 3
    PUSH
    LOAD_INT 1
    PUSH
    LOAD_GLOBAL weak
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL weak
    EXT_CALL5 vesk_weak_blit
    ; enough garbage for several minor collections
    LOAD_INT 1000000
garbage:
    JUMP_IF_EQ 0, collected
    PUSH
    PUSH
    ALLOC2 0
    LOAD_SLOT0
    INT_ADD_IMM -1
    DROP 1
    JUMP garbage
collected:
    LOAD_INT 0
show_keys:
    JUMP_IF_EQ 4, keys_shown
    PUSH
    LOAD_SLOT0
    PUSH
    LOAD_GLOBAL weak
    EXT_CALL2 vesk_weak_get
    PUSH
    LOAD_GLOBAL show
    CALL1
    LOAD_SLOT0
    INT_ADD_IMM 1
    DROP 1
    JUMP show_keys
keys_shown:
    LOAD_INT 3
    PUSH
    LOAD_GLOBAL weak
    EXT_CALL2 vesk_ephe_unset_key
    LOAD_GLOBAL unset_text
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 3
    PUSH
    LOAD_GLOBAL weak
    EXT_CALL2 vesk_weak_check
    JUMP_IF still_set
    LOAD_GLOBAL clear_text
    JUMP print_check
still_set:
    LOAD_GLOBAL set_text
print_check:
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    JUMP std_exit

; show o: the integer in o's block, or "none".
show_fn:
    LOAD_SLOT0
    IS_IMM
    JUMP_IF show_none
    LOAD_SLOT0
    LOAD_FIELD0
    LOAD_FIELD0
    PUSH
    LOAD_GLOBAL print_int
    CALL1
    JUMP show_end
show_none:
    LOAD_GLOBAL none_text
    PUSH
    LOAD_GLOBAL print_string
    CALL1
show_end:
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LEAVE 1
