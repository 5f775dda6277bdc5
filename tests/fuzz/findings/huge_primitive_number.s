; One primitive number far beyond what PRIM gives: the start-up fills a
; primitive table of 200 000 001 entries (800 MB) before the first
; instruction runs. Assemble with -I ../exec_seeds.
.include "exceptions.s"
    EXT_CALL1 200000000
    HALT
