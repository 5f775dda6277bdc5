; An executable without a CODE section.
.layout
.place PRIM
.place DATA
