; nbody: the n-body simulation of the Jovian planets after the Benchmarks
; Game program: 5 bodies, 5 000 000 steps of 0.01, the energy printed to nine
; decimals before and after.
;   type body = { mutable x : float; mutable y : float; mutable z : float;
;                 mutable vx : float; mutable vy : float; mutable vz : float;
;                 mass : float }
;   let advance bodies dt =
;     let n = Array.length bodies in
;     for i = 0 to n - 1 do
;       let bi = bodies.(i) in
;       for j = i + 1 to n - 1 do
;         let bj = bodies.(j) in
;         let dx = bi.x -. bj.x and dy = bi.y -. bj.y and dz = bi.z -. bj.z in
;         let dist2 = dx *. dx +. dy *. dy +. dz *. dz in
;         let mag = dt /. (dist2 *. sqrt dist2) in
;         bi.vx <- bi.vx -. dx *. bj.mass *. mag;  (* and vy, vz *)
;         bj.vx <- bj.vx +. dx *. bi.mass *. mag   (* and vy, vz *)
;       done
;     done;
;     for i = 0 to n - 1 do
;       let bi = bodies.(i) in
;       bi.x <- bi.x +. dt *. bi.vx                (* and y, z *)
;     done
;   let energy bodies =
;     let e = ref 0. in
;     for i = 0 to n - 1 do
;       let bi = bodies.(i) in
;       e := !e +. 0.5 *. bi.mass *. (bi.vx *. bi.vx +. bi.vy *. bi.vy +. bi.vz *. bi.vz);
;       for j = i + 1 to n - 1 do
;         let bj = bodies.(j) in
;         let dx = bi.x -. bj.x and dy = bi.y -. bj.y and dz = bi.z -. bj.z in
;         e := !e -. (bi.mass *. bj.mass) /. sqrt (dx *. dx +. dy *. dy +. dz *. dz)
;       done
;     done;
;     !e
;   let offset_momentum bodies =
;     (* px, py, pz: the sums of v *. mass *)
;     bodies.(0).vx <- -. px /. solar_mass  (* and vy, vz *)
;   let () =
;     offset_momentum bodies;
;     Printf.printf "%.9f\n" (energy bodies);
;     for _ = 1 to 5_000_000 do advance bodies 0.01 done;
;     Printf.printf "%.9f\n" (energy bodies)
; A record of floats only is a flat float array (tag 254): its fields are
; read with LOAD_FLOAT_FIELD, which boxes them, and written with
; STORE_FLOAT_FIELD. Float arithmetic calls the float primitives, each of
; which returns a new box. dt is the constant 0.01 (a global, as the
; compiler shares float constants).
.include "stdlib.s"
.global advance = 0
.global energy = 0
.global print_energy = 0
.global offset_momentum = 0
.global dt = 0.01
.global zero = 0.0
.global half = 0.5
.global solar_mass = 39.47841760435743
.global steps = 5000000
.global fmt = "%.9f"
.global s_newline = "\n"
; The sun, Jupiter, Saturn, Uranus and Neptune: x, y, z, vx, vy, vz, mass
; (velocities in units per year, masses in solar masses times 4 pi^2).
.global bodies = [0:
    [| 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 39.47841760435743 |],
    [| 4.841431442464721, -1.1603200440274284, -0.10362204447112311, 0.606326392995832, 2.81198684491626, -0.02521836165988763, 0.03769367487038949 |],
    [| 8.34336671824458, 4.124798564124305, -0.4035234171143214, -1.0107743461787924, 1.8256623712304119, 0.008415761376584154, 0.011286326131968767 |],
    [| 12.894369562139131, -15.111151401698631, -0.22330757889265573, 1.0827910064415354, 0.8687130181696082, -0.010832637401363636, 0.0017237240570597112 |],
    [| 15.379697114850917, -25.919314609987964, 0.17925877295037118, 0.979090732243898, 0.5946989986476762, -0.034755955504078104, 0.0020336868699246304 |]]

main:
    MAKE_CLOSURE 0, advance_code
    STORE_GLOBAL advance
    MAKE_CLOSURE 0, energy_code
    STORE_GLOBAL energy
    MAKE_CLOSURE 0, offset_code
    STORE_GLOBAL offset_momentum
    MAKE_CLOSURE 0, print_energy_code
    STORE_GLOBAL print_energy
    LOAD_GLOBAL bodies
    PUSH_LOAD_GLOBAL offset_momentum
    CALL1
    PUSH_LOAD_GLOBAL print_energy
    CALL1
    LOAD_INT 1
    PUSH                            ; step
    JUMP step_test
step_body:
    POLL
    LOAD_GLOBAL bodies
    PUSH_LOAD_GLOBAL advance
    CALL1
    LOAD_SLOT0
    INT_ADD_IMM 1
    STORE_SLOT 0
step_test:
    LOAD_GLOBAL steps
    PUSH_LOAD_SLOT1                 ; step
    INT_LE
    JUMP_IF step_body               ; step <= steps
    DROP 1
    LOAD_INT 0
    PUSH_LOAD_GLOBAL print_energy
    CALL1
    LOAD_INT 0
    JUMP std_exit

; print_energy (): the energy of the bodies to nine decimals and a newline.
print_energy_code:
    LOAD_GLOBAL bodies
    PUSH_LOAD_GLOBAL energy
    CALL1
    PUSH
    LOAD_GLOBAL fmt
    EXT_CALL2 vesk_format_float
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LOAD_GLOBAL s_newline
    PUSH_LOAD_GLOBAL print_string
    CALL1
    LEAVE 1

; advance bodies: one step of dt for every pair, then every position.
advance_code:
    LOAD_SLOT0                      ; bodies
    VEC_LENGTH
    PUSH                            ; n
    LOAD_INT 0
    PUSH                            ; i
    JUMP test2
body1:
    POLL
    LOAD_SLOT0                      ; i
    PUSH_LOAD_SLOT3                 ; bodies
    VEC_GET                         ; bi = bodies.(i)
    PUSH_LOAD_SLOT1                 ; i
    INT_ADD_IMM 1
    PUSH                            ; j
    JUMP test4
body3:
    POLL
    LOAD_SLOT0                      ; j
    PUSH_LOAD_SLOT5                 ; bodies
    VEC_GET                         ; bj = bodies.(j)
    PUSH_LOAD_SLOT0                 ; bj
    LOAD_FLOAT_FIELD 0              ; bj.x
    PUSH_LOAD_SLOT3                 ; bi
    LOAD_FLOAT_FIELD 0              ; bi.x
    EXT_CALL2 vesk_sub_float
    PUSH_LOAD_SLOT1                 ; bj
    LOAD_FLOAT_FIELD 1              ; bj.y
    PUSH_LOAD_SLOT4                 ; bi
    LOAD_FLOAT_FIELD 1              ; bi.y
    EXT_CALL2 vesk_sub_float
    PUSH_LOAD_SLOT2                 ; bj
    LOAD_FLOAT_FIELD 2              ; bj.z
    PUSH_LOAD_SLOT5                 ; bi
    LOAD_FLOAT_FIELD 2              ; bi.z
    EXT_CALL2 vesk_sub_float
    PUSH_LOAD_SLOT0                 ; dz
    PUSH_LOAD_SLOT1                 ; dz
    EXT_CALL2 vesk_mul_float
    PUSH_LOAD_SLOT2                 ; dy
    PUSH_LOAD_SLOT3                 ; dy
    EXT_CALL2 vesk_mul_float
    PUSH_LOAD_SLOT4                 ; dx
    PUSH_LOAD_SLOT5                 ; dx
    EXT_CALL2 vesk_mul_float
    EXT_CALL2 vesk_add_float
    EXT_CALL2 vesk_add_float
    PUSH_LOAD_SLOT0                 ; dist2
    EXT_CALL1 vesk_sqrt_float
    PUSH_LOAD_SLOT1                 ; dist2
    EXT_CALL2 vesk_mul_float
    PUSH_LOAD_GLOBAL dt
    EXT_CALL2 vesk_div_float
    PUSH_LOAD_SLOT0                 ; mag
    PUSH_LOAD_SLOT6                 ; bj
    LOAD_FLOAT_FIELD 6              ; bj.mass
    PUSH_LOAD_SLOT6                 ; dx
    EXT_CALL2 vesk_mul_float
    EXT_CALL2 vesk_mul_float
    PUSH_LOAD_SLOT 8                ; bi
    LOAD_FLOAT_FIELD 3              ; bi.vx
    EXT_CALL2 vesk_sub_float
    PUSH_LOAD_SLOT 8                ; bi
    STORE_FLOAT_FIELD 3             ; bi.vx <-
    LOAD_SLOT0                      ; mag
    PUSH_LOAD_SLOT6                 ; bj
    LOAD_FLOAT_FIELD 6              ; bj.mass
    PUSH_LOAD_SLOT5                 ; dy
    EXT_CALL2 vesk_mul_float
    EXT_CALL2 vesk_mul_float
    PUSH_LOAD_SLOT 8                ; bi
    LOAD_FLOAT_FIELD 4              ; bi.vy
    EXT_CALL2 vesk_sub_float
    PUSH_LOAD_SLOT 8                ; bi
    STORE_FLOAT_FIELD 4             ; bi.vy <-
    LOAD_SLOT0                      ; mag
    PUSH_LOAD_SLOT6                 ; bj
    LOAD_FLOAT_FIELD 6              ; bj.mass
    PUSH_LOAD_SLOT4                 ; dz
    EXT_CALL2 vesk_mul_float
    EXT_CALL2 vesk_mul_float
    PUSH_LOAD_SLOT 8                ; bi
    LOAD_FLOAT_FIELD 5              ; bi.vz
    EXT_CALL2 vesk_sub_float
    PUSH_LOAD_SLOT 8                ; bi
    STORE_FLOAT_FIELD 5             ; bi.vz <-
    LOAD_SLOT0                      ; mag
    PUSH_LOAD_SLOT 8                ; bi
    LOAD_FLOAT_FIELD 6              ; bi.mass
    PUSH_LOAD_SLOT6                 ; dx
    EXT_CALL2 vesk_mul_float
    EXT_CALL2 vesk_mul_float
    PUSH_LOAD_SLOT6                 ; bj
    LOAD_FLOAT_FIELD 3              ; bj.vx
    EXT_CALL2 vesk_add_float
    PUSH_LOAD_SLOT6                 ; bj
    STORE_FLOAT_FIELD 3             ; bj.vx <-
    LOAD_SLOT0                      ; mag
    PUSH_LOAD_SLOT 8                ; bi
    LOAD_FLOAT_FIELD 6              ; bi.mass
    PUSH_LOAD_SLOT5                 ; dy
    EXT_CALL2 vesk_mul_float
    EXT_CALL2 vesk_mul_float
    PUSH_LOAD_SLOT6                 ; bj
    LOAD_FLOAT_FIELD 4              ; bj.vy
    EXT_CALL2 vesk_add_float
    PUSH_LOAD_SLOT6                 ; bj
    STORE_FLOAT_FIELD 4             ; bj.vy <-
    LOAD_SLOT0                      ; mag
    PUSH_LOAD_SLOT 8                ; bi
    LOAD_FLOAT_FIELD 6              ; bi.mass
    PUSH_LOAD_SLOT4                 ; dz
    EXT_CALL2 vesk_mul_float
    EXT_CALL2 vesk_mul_float
    PUSH_LOAD_SLOT6                 ; bj
    LOAD_FLOAT_FIELD 5              ; bj.vz
    EXT_CALL2 vesk_add_float
    PUSH_LOAD_SLOT6                 ; bj
    STORE_FLOAT_FIELD 5             ; bj.vz <-
    DROP 6
    LOAD_SLOT0                      ; j
    INT_ADD_IMM 1
    STORE_SLOT 0
test4:
    LOAD_SLOT3                      ; n
    PUSH_LOAD_SLOT1                 ; j
    INT_LT                          ; j < n
    JUMP_IF body3
    DROP 1
    DROP 1
    LOAD_SLOT0                      ; i
    INT_ADD_IMM 1
    STORE_SLOT 0
test2:
    LOAD_SLOT1                      ; n
    PUSH_LOAD_SLOT1                 ; i
    INT_LT                          ; i < n
    JUMP_IF body1
    DROP 1
    LOAD_INT 0
    PUSH                            ; i
    JUMP test6
body5:
    POLL
    LOAD_SLOT0                      ; i
    PUSH_LOAD_SLOT3                 ; bodies
    VEC_GET                         ; bi = bodies.(i)
    PUSH_LOAD_SLOT0                 ; bi
    LOAD_FLOAT_FIELD 3              ; bi.vx
    PUSH_LOAD_GLOBAL dt
    EXT_CALL2 vesk_mul_float
    PUSH_LOAD_SLOT1                 ; bi
    LOAD_FLOAT_FIELD 0              ; bi.x
    EXT_CALL2 vesk_add_float
    PUSH_LOAD_SLOT1                 ; bi
    STORE_FLOAT_FIELD 0             ; bi.x <-
    LOAD_SLOT0                      ; bi
    LOAD_FLOAT_FIELD 4              ; bi.vy
    PUSH_LOAD_GLOBAL dt
    EXT_CALL2 vesk_mul_float
    PUSH_LOAD_SLOT1                 ; bi
    LOAD_FLOAT_FIELD 1              ; bi.y
    EXT_CALL2 vesk_add_float
    PUSH_LOAD_SLOT1                 ; bi
    STORE_FLOAT_FIELD 1             ; bi.y <-
    LOAD_SLOT0                      ; bi
    LOAD_FLOAT_FIELD 5              ; bi.vz
    PUSH_LOAD_GLOBAL dt
    EXT_CALL2 vesk_mul_float
    PUSH_LOAD_SLOT1                 ; bi
    LOAD_FLOAT_FIELD 2              ; bi.z
    EXT_CALL2 vesk_add_float
    PUSH_LOAD_SLOT1                 ; bi
    STORE_FLOAT_FIELD 2             ; bi.z <-
    DROP 1
    LOAD_SLOT0                      ; i
    INT_ADD_IMM 1
    STORE_SLOT 0
test6:
    LOAD_SLOT1                      ; n
    PUSH_LOAD_SLOT1                 ; i
    INT_LT                          ; i < n
    JUMP_IF body5
    DROP 1
    LOAD_INT 0
    LEAVE 2

; energy bodies: the kinetic energy of every body less the potential of every pair.
energy_code:
    LOAD_SLOT0                      ; bodies
    VEC_LENGTH
    PUSH_LOAD_GLOBAL zero           ; n
    PUSH                            ; e
    LOAD_INT 0
    PUSH                            ; i
    JUMP test8
body7:
    POLL
    LOAD_SLOT0                      ; i
    PUSH_LOAD_SLOT4                 ; bodies
    VEC_GET                         ; bi = bodies.(i)
    PUSH_LOAD_SLOT0                 ; bi
    LOAD_FLOAT_FIELD 5              ; bi.vz
    PUSH_LOAD_SLOT1                 ; bi
    LOAD_FLOAT_FIELD 5              ; bi.vz
    EXT_CALL2 vesk_mul_float
    PUSH_LOAD_SLOT1                 ; bi
    LOAD_FLOAT_FIELD 4              ; bi.vy
    PUSH_LOAD_SLOT2                 ; bi
    LOAD_FLOAT_FIELD 4              ; bi.vy
    EXT_CALL2 vesk_mul_float
    PUSH_LOAD_SLOT2                 ; bi
    LOAD_FLOAT_FIELD 3              ; bi.vx
    PUSH_LOAD_SLOT3                 ; bi
    LOAD_FLOAT_FIELD 3              ; bi.vx
    EXT_CALL2 vesk_mul_float
    EXT_CALL2 vesk_add_float
    EXT_CALL2 vesk_add_float
    PUSH_LOAD_SLOT1                 ; bi
    LOAD_FLOAT_FIELD 6              ; bi.mass
    PUSH_LOAD_GLOBAL half
    EXT_CALL2 vesk_mul_float
    EXT_CALL2 vesk_mul_float
    PUSH_LOAD_SLOT3                 ; e
    EXT_CALL2 vesk_add_float
    STORE_SLOT 2                    ; e :=
    LOAD_SLOT1                      ; i
    INT_ADD_IMM 1
    PUSH                            ; j
    JUMP test10
body9:
    POLL
    LOAD_SLOT0                      ; j
    PUSH_LOAD_SLOT6                 ; bodies
    VEC_GET                         ; bj = bodies.(j)
    PUSH_LOAD_SLOT0                 ; bj
    LOAD_FLOAT_FIELD 0              ; bj.x
    PUSH_LOAD_SLOT3                 ; bi
    LOAD_FLOAT_FIELD 0              ; bi.x
    EXT_CALL2 vesk_sub_float
    PUSH_LOAD_SLOT1                 ; bj
    LOAD_FLOAT_FIELD 1              ; bj.y
    PUSH_LOAD_SLOT4                 ; bi
    LOAD_FLOAT_FIELD 1              ; bi.y
    EXT_CALL2 vesk_sub_float
    PUSH_LOAD_SLOT2                 ; bj
    LOAD_FLOAT_FIELD 2              ; bj.z
    PUSH_LOAD_SLOT5                 ; bi
    LOAD_FLOAT_FIELD 2              ; bi.z
    EXT_CALL2 vesk_sub_float
    PUSH_LOAD_SLOT0                 ; dz
    PUSH_LOAD_SLOT1                 ; dz
    EXT_CALL2 vesk_mul_float
    PUSH_LOAD_SLOT2                 ; dy
    PUSH_LOAD_SLOT3                 ; dy
    EXT_CALL2 vesk_mul_float
    PUSH_LOAD_SLOT4                 ; dx
    PUSH_LOAD_SLOT5                 ; dx
    EXT_CALL2 vesk_mul_float
    EXT_CALL2 vesk_add_float
    EXT_CALL2 vesk_add_float
    EXT_CALL1 vesk_sqrt_float
    PUSH_LOAD_SLOT4                 ; bj
    LOAD_FLOAT_FIELD 6              ; bj.mass
    PUSH_LOAD_SLOT7                 ; bi
    LOAD_FLOAT_FIELD 6              ; bi.mass
    EXT_CALL2 vesk_mul_float
    EXT_CALL2 vesk_div_float
    PUSH_LOAD_SLOT 8                ; e
    EXT_CALL2 vesk_sub_float
    STORE_SLOT 7                    ; e :=
    DROP 4
    LOAD_SLOT0                      ; j
    INT_ADD_IMM 1
    STORE_SLOT 0
test10:
    LOAD_SLOT4                      ; n
    PUSH_LOAD_SLOT1                 ; j
    INT_LT                          ; j < n
    JUMP_IF body9
    DROP 1
    DROP 1
    LOAD_SLOT0                      ; i
    INT_ADD_IMM 1
    STORE_SLOT 0
test8:
    LOAD_SLOT2                      ; n
    PUSH_LOAD_SLOT1                 ; i
    INT_LT                          ; i < n
    JUMP_IF body7
    DROP 1
    LOAD_SLOT0                      ; e
    LEAVE 3

; offset_momentum bodies: the sun moves so that the total momentum is zero.
offset_code:
    LOAD_SLOT0                      ; bodies
    VEC_LENGTH
    PUSH_LOAD_GLOBAL zero           ; n
    PUSH_LOAD_GLOBAL zero           ; px
    PUSH_LOAD_GLOBAL zero           ; py
    PUSH                            ; pz
    LOAD_INT 0
    PUSH                            ; i
    JUMP test12
body11:
    POLL
    LOAD_SLOT0                      ; i
    PUSH_LOAD_SLOT6                 ; bodies
    VEC_GET                         ; bi = bodies.(i)
    PUSH_LOAD_SLOT0                 ; bi
    LOAD_FLOAT_FIELD 6              ; bi.mass
    PUSH_LOAD_SLOT1                 ; bi
    LOAD_FLOAT_FIELD 3              ; bi.vx
    EXT_CALL2 vesk_mul_float
    PUSH_LOAD_SLOT5                 ; px
    EXT_CALL2 vesk_add_float
    STORE_SLOT 4                    ; px :=
    LOAD_SLOT0                      ; bi
    LOAD_FLOAT_FIELD 6              ; bi.mass
    PUSH_LOAD_SLOT1                 ; bi
    LOAD_FLOAT_FIELD 4              ; bi.vy
    EXT_CALL2 vesk_mul_float
    PUSH_LOAD_SLOT4                 ; py
    EXT_CALL2 vesk_add_float
    STORE_SLOT 3                    ; py :=
    LOAD_SLOT0                      ; bi
    LOAD_FLOAT_FIELD 6              ; bi.mass
    PUSH_LOAD_SLOT1                 ; bi
    LOAD_FLOAT_FIELD 5              ; bi.vz
    EXT_CALL2 vesk_mul_float
    PUSH_LOAD_SLOT3                 ; pz
    EXT_CALL2 vesk_add_float
    STORE_SLOT 2                    ; pz :=
    DROP 1
    LOAD_SLOT0                      ; i
    INT_ADD_IMM 1
    STORE_SLOT 0
test12:
    LOAD_SLOT4                      ; n
    PUSH_LOAD_SLOT1                 ; i
    INT_LT                          ; i < n
    JUMP_IF body11
    DROP 1
    LOAD_INT 0
    PUSH_LOAD_SLOT0                 ; zero_index
    PUSH_LOAD_SLOT6                 ; bodies
    VEC_GET                         ; sun = bodies.(zero_index)
    PUSH_LOAD_GLOBAL solar_mass     ; sun
    PUSH_LOAD_SLOT5                 ; px
    EXT_CALL1 vesk_neg_float
    EXT_CALL2 vesk_div_float
    PUSH_LOAD_SLOT1                 ; sun
    STORE_FLOAT_FIELD 3             ; sun.vx <-
    LOAD_GLOBAL solar_mass
    PUSH_LOAD_SLOT4                 ; py
    EXT_CALL1 vesk_neg_float
    EXT_CALL2 vesk_div_float
    PUSH_LOAD_SLOT1                 ; sun
    STORE_FLOAT_FIELD 4             ; sun.vy <-
    LOAD_GLOBAL solar_mass
    PUSH_LOAD_SLOT3                 ; pz
    EXT_CALL1 vesk_neg_float
    EXT_CALL2 vesk_div_float
    PUSH_LOAD_SLOT1                 ; sun
    STORE_FLOAT_FIELD 5             ; sun.vz <-
    LOAD_INT 0
    LEAVE 7
