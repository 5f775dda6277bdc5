; A server loop that leaks: each request's parsed record is remembered in a
; log that nothing reads, while the answer built for it is dropped at once.
; The memory tracker's picture in docs/memprof.md is this program's.
;   let log = ref []
;   let parse i = Array.make 8 i                  (* 9 words, kept *)
;   let answer r = Bytes.create 200               (* 52 words, dropped *)
;   let serve i =
;     let r = parse i in
;     log := r :: !log;                           (* 3 words, kept *)
;     ignore (answer r)
;   let () = for i = 20000 downto 1 do serve i done
.include "stdlib.s"
.global log = 0
.global serve_f = 0
.global parse_f = 0
.global answer_f = 0

main:
    MAKE_CLOSURE 0, serve
    STORE_GLOBAL serve_f
    MAKE_CLOSURE 0, parse
    STORE_GLOBAL parse_f
    MAKE_CLOSURE 0, answer
    STORE_GLOBAL answer_f
    LOAD_INT 20000
    PUSH
main_loop:
    LOAD_SLOT0
    JUMP_IF_GE 0, main_done
    PUSH
    LOAD_GLOBAL serve_f
    CALL1
    .loc "requests.ml", 11, 33, 40, "Requests.main"
    LOAD_SLOT0
    INT_ADD_IMM -1
    STORE_SLOT 0
    JUMP main_loop
main_done:
    LOAD_INT 0
    JUMP std_exit

; serve i: sp[0] = i
serve:
    LOAD_SLOT0
    PUSH
    LOAD_GLOBAL parse_f
    CALL1
    .loc "requests.ml", 8, 12, 19, "Requests.serve"
    PUSH
    LOAD_GLOBAL log
    PUSH
    LOAD_SLOT1
    ALLOC2 0
    .loc "requests.ml", 9, 11, 19, "Requests.serve"
    STORE_GLOBAL log
    LOAD_SLOT0
    PUSH
    LOAD_GLOBAL answer_f
    CALL1
    .loc "requests.ml", 10, 4, 21, "Requests.serve"
    DROP 1
    LOAD_INT 0
    LEAVE 1

; parse i = Array.make 8 i
parse:
    LOAD_SLOT0
    PUSH
    LOAD_INT 8
    EXT_CALL2 vesk_make_vect
    .loc "requests.ml", 5, 14, 28, "Requests.parse"
    LEAVE 1

; answer r = Bytes.create 200
answer:
    LOAD_INT 200
    EXT_CALL1 vesk_create_bytes
    .loc "requests.ml", 6, 15, 31, "Requests.answer"
    LEAVE 1
