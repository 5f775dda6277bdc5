; Start-up parameters out of range are clamped: the minor heap to at least
; 4096 words, the major heap to at least 61440 words, a zero overhead to 1,
; the window to 50; an unknown policy selects best-fit (2); an increment
; above 1000 is a number of words.
.include "stdlib.s"
main:
    HALT
