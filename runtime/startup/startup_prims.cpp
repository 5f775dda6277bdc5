// Primitives of start-up: the program's exit, the executable's name and the
// section table embedded in executables that carry their own code.
#include "startup/startup.h"
#include "vesk/alloc.h"
#include "vesk/fail.h"
#include "vesk/intext.h"

extern "C" {
VESK_API value vesk_global_data = 0;
VESK_LOCAL_ALIAS(vesk_global_data);
}

VESK_PRIM value vesk_sys_exit(value retcode)
{
  vesk_do_exit(int(VESK_INTVAL(retcode)));
}

VESK_PRIM value vesk_sys_executable_name(value unit)
{
  (void)unit;
  return vesk_copy_string(vesk_exe_name);
}

VESK_PRIM value vesk_get_section_table(value unit)
{
  (void)unit;
  // Under the launcher there is never an embedded table.
  if (vesk_section_table == nullptr) vesk_raise_not_found();
  return vesk_input_value_from_block(vesk_section_table, vesk_section_table_size);
}
