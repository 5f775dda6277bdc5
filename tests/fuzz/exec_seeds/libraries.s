; DLPT: search directories that do not exist; primitives from the builtin
; table.
.include "exceptions.s"
.dllpath "/nonexistent/lorv-fuzz"
.dllpath "relative/lorv-fuzz"
.prim vesk_sys_exit
.prim vesk_gc_minor
    LOAD_INT 0
    EXT_CALL1 vesk_sys_exit
    HALT
