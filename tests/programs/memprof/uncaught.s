; An uncaught exception suspends the profiler: the report of the exception
; (here the program's own handler, which allocates and polls, and the
; flushing of the channels) takes no samples. The block sampled before the
; raise is reported when the raise reaches the top.
.include "stdlib.s"
.include "memprof.s"
.global rate = 1.0
.global handler_name = "Printexc.handle_uncaught_exception"
.global t_handler = "handler\n"
.global t_boom = "boom"
main:
    MAKE_CLOSURE 0, handler
    PUSH
    LOAD_GLOBAL handler_name
    EXT_CALL2 vesk_register_named_value
    LOAD_GLOBAL t_boom
    PUSH
    LOAD_GLOBAL Failure
    ALLOC2 0
    PUSH                        ; [exn]
    LOAD_INT 0
    PUSH
    MAKE_CLOSURE 0, mp_make_tracker
    CALL1
    PUSH
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL rate
    EXT_CALL3 vesk_memprof_start
    ; sampled; its callback runs before the report
    LOAD_INT 0
    PUSH
    LOAD_INT 300
    EXT_CALL2 vesk_make_vect
    LOAD_SLOT0
    THROW

; handler exn debugger_in_use: prints, allocates and polls.
handler:
    REQUIRE_ARGS 1
    LOAD_GLOBAL t_handler
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 1
    ALLOC1 0
    POLL
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL flush_all
    CALL1
    LEAVE 2
