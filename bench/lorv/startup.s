; startup: the empty program, which measures start-up and exit alone.
;   let () = ()
; The standard library's initialisation runs as in every program; the
; program then exits with code 0.
.include "stdlib.s"

main:
    LOAD_INT 0
    JUMP std_exit
