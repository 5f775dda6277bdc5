; DLLS naming a library found nowhere along the DLPT directories: the
; start-up stops at opening it.
.include "exceptions.s"
.dllpath "/nonexistent/lorv-fuzz"
.dll "lorv_fuzz_no_such_library"
.dll "lorv_fuzz_second_library"
    HALT
