; The smallest loadable executable: the builtin exceptions and one instruction.
.include "exceptions.s"
    LOAD_INT 0
    HALT
