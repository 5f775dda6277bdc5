#!/usr/bin/env lorvrun
; A "#!" first line is accepted for the executable named on the command line.
.include "stdlib.s"
main:
    HALT
