; The memory profiler's allocation callback gets the call stack of the
; allocation, innermost frame first, cut to the size given to start, as raw
; backtrace slots that the backtrace primitives turn into source locations.
.include "stdlib.s"
.include "memprof.s"
.global rate = 1.0
.global t_deep = "-- up to 10 frames\n"
.global t_cut = "-- up to 2 frames\n"
.global g_f1 = 0
.global g_f2 = 0
.global g_f3 = 0
main:
    ; the closures exist before profiling starts: the only sampled
    ; allocation is the one in f3
    MAKE_CLOSURE 0, f1
    STORE_GLOBAL g_f1
    MAKE_CLOSURE 0, f2
    STORE_GLOBAL g_f2
    MAKE_CLOSURE 0, f3
    STORE_GLOBAL g_f3
    LOAD_INT 1
    STORE_GLOBAL mp_print_line
    LOAD_GLOBAL t_deep
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 10
    PUSH
    MAKE_CLOSURE 0, profile_depth3
    CALL1
    LOAD_GLOBAL t_cut
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 2
    PUSH
    MAKE_CLOSURE 0, profile_depth3
    CALL1
    LOAD_INT 0
    JUMP std_exit

; profile_depth3 n: profiles f1 () with call stacks of at most n frames.
profile_depth3:
    LOAD_INT 0
    PUSH
    MAKE_CLOSURE 0, mp_make_tracker
    CALL1
    PUSH
    LOAD_SLOT1
    PUSH
    LOAD_GLOBAL rate
    EXT_CALL3 vesk_memprof_start
    PUSH
    LOAD_GLOBAL g_f1
    CALL1
    .loc "callstack.ml", 1, 0, 10, "profile"
    LOAD_INT 0
    EXT_CALL1 vesk_memprof_stop
    LEAVE 1
f1:
    PUSH
    LOAD_GLOBAL g_f2
    CALL1
    .loc "callstack.ml", 2, 0, 10, "f1"
    LEAVE 1
f2:
    PUSH
    LOAD_GLOBAL g_f3
    CALL1
    .loc "callstack.ml", 3, 0, 10, "f2"
    LEAVE 1
f3:
    LOAD_INT 0
    ALLOC1 0
    .loc "callstack.ml", 4, 0, 10, "f3"
    LEAVE 1
