; Weak arrays and ephemerons across many minor collections: a key held
; elsewhere survives (promoted), a key held only weakly is erased, and an
; ephemeron's datum lives exactly as long as its key. Copies of keys are
; new blocks with the same contents.
.include "stdlib.s"
.global held = 0
.global weak = 0
.global eph_live = 0
.global eph_dead = 0
.global show = 0
.global none_text = "none"
.global same_text = "copy is the key itself\n"
.global fresh_text = "copy is a new block\n"
main:
    MAKE_CLOSURE 0, show_fn
    STORE_GLOBAL show
    ; weak = a weak array of 3 keys; held = (10), kept in a global
    LOAD_INT 3
    EXT_CALL1 vesk_weak_create
    STORE_GLOBAL weak
    LOAD_INT 10
    ALLOC1 0
    STORE_GLOBAL held
    ; weak.(0) <- Some held
    LOAD_GLOBAL held
    ALLOC1 0
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL weak
    EXT_CALL3 vesk_weak_set
    ; weak.(1) <- Some (11), held nowhere else
    LOAD_INT 11
    ALLOC1 0
    ALLOC1 0
    PUSH
    LOAD_INT 1
    PUSH
    LOAD_GLOBAL weak
    EXT_CALL3 vesk_weak_set
    ; eph_live: key held, datum (20) held only by the ephemeron
    LOAD_INT 1
    EXT_CALL1 vesk_ephe_create
    STORE_GLOBAL eph_live
    LOAD_GLOBAL held
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL eph_live
    EXT_CALL3 vesk_ephe_set_key
    LOAD_INT 20
    ALLOC1 0
    PUSH
    LOAD_GLOBAL eph_live
    EXT_CALL2 vesk_ephe_set_data
    ; eph_dead: key (30) and datum (40) held only by the ephemeron
    LOAD_INT 1
    EXT_CALL1 vesk_ephe_create
    STORE_GLOBAL eph_dead
    LOAD_INT 30
    ALLOC1 0
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL eph_dead
    EXT_CALL3 vesk_ephe_set_key
    LOAD_INT 40
    ALLOC1 0
    PUSH
    LOAD_GLOBAL eph_dead
    EXT_CALL2 vesk_ephe_set_data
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
    PUSH
    LOAD_GLOBAL weak
    EXT_CALL2 vesk_weak_get
    PUSH
    LOAD_GLOBAL show
    CALL1
    LOAD_INT 1
    PUSH
    LOAD_GLOBAL weak
    EXT_CALL2 vesk_weak_get
    PUSH
    LOAD_GLOBAL show
    CALL1
    LOAD_INT 2
    PUSH
    LOAD_GLOBAL weak
    EXT_CALL2 vesk_weak_get
    PUSH
    LOAD_GLOBAL show
    CALL1
    LOAD_GLOBAL eph_live
    EXT_CALL1 vesk_ephe_get_data
    PUSH
    LOAD_GLOBAL show
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL eph_dead
    EXT_CALL2 vesk_ephe_get_key
    PUSH
    LOAD_GLOBAL show
    CALL1
    LOAD_GLOBAL eph_dead
    EXT_CALL1 vesk_ephe_get_data
    PUSH
    LOAD_GLOBAL show
    CALL1
    ; a copy of key 0: same contents, another block
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL weak
    EXT_CALL2 vesk_weak_get_copy
    PUSH
    LOAD_GLOBAL show
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL weak
    EXT_CALL2 vesk_weak_get_copy
    LOAD_FIELD0
    PUSH
    LOAD_GLOBAL held
    SAME
    JUMP_IF same
    LOAD_GLOBAL fresh_text
    JUMP report
same:
    LOAD_GLOBAL same_text
report:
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
