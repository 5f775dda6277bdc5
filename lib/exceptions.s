; Fields 0 to 11 of the global data: the builtin exception constructors.
; Included first by stdlib.s, and alone by programs that need the global data
; the runtime checks at load but none of the standard library's code.
.global Out_of_memory = [248: "Out_of_memory", -1]
.global Sys_error = [248: "Sys_error", -2]
.global Failure = [248: "Failure", -3]
.global Invalid_argument = [248: "Invalid_argument", -4]
.global End_of_file = [248: "End_of_file", -5]
.global Division_by_zero = [248: "Division_by_zero", -6]
.global Not_found = [248: "Not_found", -7]
.global Match_failure = [248: "Match_failure", -8]
.global Stack_overflow = [248: "Stack_overflow", -9]
.global Sys_blocked_io = [248: "Sys_blocked_io", -10]
.global Assert_failure = [248: "Assert_failure", -11]
.global Undefined_recursive_module = [248: "Undefined_recursive_module", -12]
