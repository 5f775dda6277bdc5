#!/usr/bin/env lorvrun
; A "#!" first line is accepted for the executable named on the command line.
    HALT
