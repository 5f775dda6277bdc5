; An executable whose trailer carries another runtime's magic.
.magic "Vesk1999X029"
    HALT
