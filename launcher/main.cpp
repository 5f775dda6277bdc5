// The launcher's process entry: everything else lives in the runtime library.
#include "vesk/startup.h"

int main(int argc, char **argv)
{
  (void)argc;
  vesk_main(argv);
  vesk_do_exit(0);
}
