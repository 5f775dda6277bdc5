; A primitive that neither the runtime nor any library provides.
    EXT_CALL1 vesk_no_such_primitive
    HALT
