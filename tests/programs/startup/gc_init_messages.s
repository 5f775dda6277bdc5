; The collector reports its start-up parameters under verbosity bit 0x20.
.include "stdlib.s"
main:
    HALT
