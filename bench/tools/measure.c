/* measure: runs one command and reports its wall-clock time and peak
   resident set size.

     measure [-t seconds] [-m megabytes] out err -- command [args...]

   The command's standard output goes to the file `out`, its standard error to
   `err`. On success, one line is printed on standard output:

     <wall seconds> <peak RSS in KiB> <status>

   where status is the exit code, "signal:N" or "timeout". -t kills the
   command after that many seconds; -m limits its address space. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static pid_t child;
static volatile sig_atomic_t timed_out;

static void on_alarm(int sig)
{
  (void)sig;
  timed_out = 1;
  if (child > 0)
    kill(child, SIGKILL);
}

static void usage(void)
{
  fprintf(stderr, "usage: measure [-t seconds] [-m megabytes] out err -- command [args...]\n");
  exit(2);
}

int main(int argc, char **argv)
{
  double timeout = 0;
  long mem_mb = 0;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && strcmp(argv[i], "--") != 0; i += 2) {
    if (i + 1 >= argc)
      usage();
    if (strcmp(argv[i], "-t") == 0)
      timeout = atof(argv[i + 1]);
    else if (strcmp(argv[i], "-m") == 0)
      mem_mb = atol(argv[i + 1]);
    else
      usage();
  }
  if (argc - i < 4 || strcmp(argv[i + 2], "--") != 0)
    usage();
  const char *out = argv[i], *err = argv[i + 1];
  char **cmd = argv + i + 3;

  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  child = fork();
  if (child < 0) {
    perror("measure: fork");
    return 1;
  }
  if (child == 0) {
    int fo = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int fe = open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fo < 0 || fe < 0 || dup2(fo, 1) < 0 || dup2(fe, 2) < 0)
      _exit(126);
    close(fo);
    close(fe);
    if (mem_mb > 0) {
      struct rlimit rl = {(rlim_t)mem_mb << 20, (rlim_t)mem_mb << 20};
      setrlimit(RLIMIT_AS, &rl);
    }
    execvp(cmd[0], cmd);
    fprintf(stderr, "measure: cannot run %s: %s\n", cmd[0], strerror(errno));
    _exit(127);
  }
  if (timeout > 0) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, NULL);
    struct itimerval it = {{0, 0}, {(time_t)timeout, (suseconds_t)((timeout - (time_t)timeout) * 1e6)}};
    setitimer(ITIMER_REAL, &it, NULL);
  }
  int status;
  struct rusage ru;
  pid_t r;
  while ((r = wait4(child, &status, 0, &ru)) < 0 && errno == EINTR)
    ;
  clock_gettime(CLOCK_MONOTONIC, &t1);
  if (r < 0) {
    perror("measure: wait4");
    return 1;
  }
  double wall = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
  if (timed_out)
    printf("%.6f %ld timeout\n", wall, ru.ru_maxrss);
  else if (WIFSIGNALED(status))
    printf("%.6f %ld signal:%d\n", wall, ru.ru_maxrss, WTERMSIG(status));
  else
    printf("%.6f %ld %d\n", wall, ru.ru_maxrss, WEXITSTATUS(status));
  return 0;
}
