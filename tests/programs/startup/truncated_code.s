; A CODE section shorter than one instruction word.
.layout
.section "CODE" x"8F00"
.place PRIM
.place DATA
