/* Starts the program of program.c (lorvlink --source) twice through
   vesk_startup_code_exn, then shuts the runtime down once per start and
   once more, or, given "restart", starts it again after the shutdown. */
#define LORVLINK_NO_MAIN
#include "program.c"

#include <stdio.h>
#include <string.h>

int32_t vesk_startup_code_exn(uint32_t *code, int32_t code_size, char *data, int32_t data_size,
                              char *section_table, int32_t section_table_size, int pooling, char **argv);
void vesk_shutdown(void);

static int32_t start(char **argv)
{
  return vesk_startup_code_exn(lorvlink_code, lorvlink_code_size, lorvlink_data, lorvlink_data_size,
                               lorvlink_section_table, lorvlink_section_table_size, 0, argv);
}

static void say(const char *line)
{
  printf("%s\n", line);
  fflush(stdout);
}

int main(int argc, char **argv)
{
  int restart = argc > 1 && strcmp(argv[1], "restart") == 0;
  int32_t first = start(argv);
  say((first & 3) == 2 ? "first start: exception" : "first start: returned");
  say(start(argv) == 1 ? "second start: unit" : "second start: ran the program again");
  vesk_shutdown();
  say("first shutdown");
  vesk_shutdown();
  say("second shutdown");
  if (restart) start(argv);
  else vesk_shutdown();
  say("not reached");
  return 0;
}
