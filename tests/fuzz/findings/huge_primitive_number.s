; One primitive number far beyond what PRIM gives: it once made the start-up
; fill a primitive table of 200 000 001 entries (800 MB) before the first
; instruction ran; it is now refused at load with a fatal error. Assemble with -I ../../../lib.
.include "exceptions.s"
    EXT_CALL1 200000000
    HALT
