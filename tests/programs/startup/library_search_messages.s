; The search for shared libraries is reported under verbosity bit 0x100:
; a library found nowhere on the path is handed to the loader by its bare name.
.dll "lorv_no_such_library"
    HALT
