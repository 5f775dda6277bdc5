; An executable without a PRIM section.
.layout
.place CODE
.place DATA
    HALT
