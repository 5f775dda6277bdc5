; Reads a line of standard input (none reads as empty) and asks the
; coverage library how much of the word "LRV" it starts with. The whole
; word raises Failure, which nothing catches: under the fuzzer that aborts
; the process, a crash for the fuzzer to find.
.include "stdlib.s"
.dll "lorvtest_afl"
.global no_line = ""
.global planted = "planted crash"
main:
    PUSH_HANDLER end_of_input
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL read_line
    CALL1
    POP_HANDLER
    JUMP check
end_of_input:
    LOAD_GLOBAL no_line
check:
    EXT_CALL1 afl_magic_prefix
    JUMP_IF_EQ 3, crash
    LOAD_INT 0
    JUMP std_exit
crash:
    LOAD_GLOBAL planted
    PUSH
    LOAD_GLOBAL Failure
    ALLOC2 0
    THROW
