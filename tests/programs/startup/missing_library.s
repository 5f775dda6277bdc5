; A shared library of primitives that is found nowhere.
.dll "lorv_no_such_library"
    HALT
