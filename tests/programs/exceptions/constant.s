; An uncaught constant exception.
.include "stdlib.s"
main:
    LOAD_GLOBAL Not_found
    THROW
