; Allocation sites whose sampled counts are known: at rate 1 every word of
; every block is a sample.
;   let kept = ref []
;   let keep n = for i = n downto 1 do kept := (i, !kept) done
;   let churn n = for i = n downto 1 do ignore (i, i, i) done
;   let () = keep 1000; churn 5000
; keep allocates 1000 blocks of 2 fields (3000 words), all live at exit;
; churn 5000 blocks of 3 fields (20000 words), all dead.
.include "stdlib.s"
.global kept = 0

main:
    LOAD_INT 1000
    PUSH
    MAKE_CLOSURE 0, keep
    CALL1
    .loc "sites.ml", 5, 9, 18, "Sites.main"
    LOAD_INT 5000
    PUSH
    MAKE_CLOSURE 0, churn
    CALL1
    .loc "sites.ml", 5, 20, 30, "Sites.main"
    LOAD_INT 0
    JUMP std_exit

keep:
    LOAD_SLOT0
    JUMP_IF_GE 0, keep_done
    LOAD_GLOBAL kept
    PUSH
    LOAD_SLOT1
    ALLOC2 0
    .loc "sites.ml", 2, 40, 51, "Sites.keep"
    STORE_GLOBAL kept
    LOAD_SLOT0
    INT_ADD_IMM -1
    STORE_SLOT 0
    JUMP keep
keep_done:
    LOAD_INT 0
    LEAVE 1

churn:
    LOAD_SLOT0
    JUMP_IF_GE 0, churn_done
    PUSH
    PUSH
    ALLOC3 0
    .loc "sites.ml", 3, 41, 50, "Sites.churn"
    LOAD_SLOT0
    INT_ADD_IMM -1
    STORE_SLOT 0
    JUMP churn
churn_done:
    LOAD_INT 0
    LEAVE 1
