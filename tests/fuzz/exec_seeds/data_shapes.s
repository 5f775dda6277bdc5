; Global data of every kind the reader builds: sharing and cycles, floats
; and float arrays, a long string, atoms, nested blocks, a code pointer.
.include "exceptions.s"
.global list = &l [0: 1, [0: 2, *l]]
.global pair = [0: &s "shared", *s]
.global floats = [| 1.0, -2.5, nan, inf |]
.global float = 3.25
.global atom = [5:]
.global empty_floats = [||]
.global nested = [1: [2: [3: [4: [5: [6: [7: 42]]]]]]]
.global long = "a string longer than the thirty-one bytes of the short form, to take the long form"
.global big = -0x40000000
.global entry = code(main)
main:
    LOAD_INT 0
    HALT
