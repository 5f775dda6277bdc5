; A section table that claims more entries than the file holds.
.count 9
    HALT
