; A lazy value forced the way compiled code does: while its tag is the lazy
; tag, call the closure in field 0, then make the block a forward to the
; result. Also a value wrapped in a fresh forward block, and the first two
; object identifiers. Prints the tag before forcing (246) and after (250),
; the forced value (42), the wrapped value's tag (250) and value (7), and the
; identifiers 0 and 1.
.include "stdlib.s"
.include "testing.s"
.global lazy = 0
.global show = 0

main:
    MAKE_CLOSURE 0, show
    STORE_GLOBAL show
    MAKE_CLOSURE 0, compute
    ALLOC1 246
    STORE_GLOBAL lazy
    LOAD_GLOBAL lazy
    EXT_CALL1 vesk_obj_tag
    PUSH
    LOAD_GLOBAL show
    CALL1
    ; force: make_forward lazy ((field 0 of lazy) ())
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL lazy
    LOAD_FIELD0
    CALL1
    PUSH
    LOAD_GLOBAL lazy
    EXT_CALL2 vesk_obj_make_forward
    LOAD_GLOBAL lazy
    EXT_CALL1 vesk_obj_tag
    PUSH
    LOAD_GLOBAL show
    CALL1
    LOAD_GLOBAL lazy
    LOAD_FIELD0
    PUSH
    LOAD_GLOBAL show
    CALL1
    ; a forward block around 7
    LOAD_INT 7
    EXT_CALL1 vesk_lazy_make_forward
    PUSH
    EXT_CALL1 vesk_obj_tag
    PUSH
    LOAD_GLOBAL show
    CALL1
    LOAD_SLOT0
    LOAD_FIELD0
    PUSH
    LOAD_GLOBAL show
    CALL1
    DROP 1
    LOAD_INT 0
    EXT_CALL1 vesk_fresh_oo_id
    PUSH
    LOAD_GLOBAL show
    CALL1
    LOAD_INT 0
    EXT_CALL1 vesk_fresh_oo_id
    JUMP print_int_and_exit

compute:
    LOAD_INT 42
    LEAVE 1
