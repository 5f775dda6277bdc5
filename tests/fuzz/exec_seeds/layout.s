; Sections in an unusual order, with sections the loader ignores and a
; prefix before the first.
.include "exceptions.s"
.prim vesk_sys_exit
.prefix "prefix bytes"
.layout
.section "XTRA" "text", 0, x"FF"
.place DATA
.place PRIM
.section "DBUG"
.place CODE
.section "CRCS" x"DEADBEEF"
    LOAD_INT 3
    EXT_CALL1 vesk_sys_exit
    HALT
