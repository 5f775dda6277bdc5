// System interface: turning failed system calls into Sys_error, the program's
// arguments, and the helpers other subsystems call.
#ifndef VESK_PRIMS_SYS_H
#define VESK_PRIMS_SYS_H

#include "vesk/misc.h"
#include "vesk/value.h"

extern "C" {

// Raises Sys_error with the system's text for errno. arg is VESK_INT(0) for
// no prefix, or a string: the message is then arg, ": ", the text.
VESK_INTERNAL VESK_NORETURN void vesk_sys_error(value arg);
// As vesk_sys_error, except that EAGAIN raises Sys_blocked_io.
VESK_INTERNAL VESK_NORETURN void vesk_sys_io_error(value arg);

// Called once at start-up: exe_name becomes vesk_exe_name (the caller keeps
// ownership), and the argument array is a fresh copy of the null-terminated
// argv, kept in a generational global root.
VESK_INTERNAL void vesk_sys_init(char *exe_name, char **argv);

// Appends a copy (owned by the table) of every entry name of the directory
// except "." and ".." to table, in the order the system returns them.
// Returns 0, or -1 when the directory cannot be opened (errno says why).
// Raises Out_of_memory when a copy cannot be made.
VESK_INTERNAL int vesk_read_directory(const char *path, struct ext_table *table);

// The rows of the terminal on fd, or -1 when fd is not a terminal.
VESK_INTERNAL int vesk_num_rows_fd(int fd);

// Processor time of the process in seconds, for direct calls.
VESK_INTERNAL double vesk_sys_time_unboxed(value unit);
VESK_INTERNAL double vesk_sys_time_include_children_unboxed(value include_children);

}  // extern "C"

#endif
