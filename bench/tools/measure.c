/* measure: runs one command and reports its wall-clock time and peak
   resident set size.

     measure [-t seconds] [-m megabytes] [-r runs] out err -- command [args...]

   The command's standard output goes to the file `out`, its standard error to
   `err`. On success, one line is printed on standard output:

     <wall seconds> <peak RSS in KiB> <status>

   where status is the exit code, "signal:N" or "timeout". -t kills the
   command after that many seconds; -m limits its address space. -r runs the
   command that many times in a row (a run too short to time alone, such as
   a start-up) and reports the median wall time and the largest peak RSS; the
   runs stop at the first that does not exit with 0, and its status is
   reported. */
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
  fprintf(stderr, "usage: measure [-t seconds] [-m megabytes] [-r runs] out err -- command [args...]\n");
  exit(2);
}

struct outcome {
  double wall;
  long rss_kib;
  char status[32];
};

/* Runs cmd once; returns 0, or 1 when it could not be started or waited for. */
static int run_once(const char *out, const char *err, char **cmd, double timeout, long mem_mb, struct outcome *o)
{
  struct timespec t0, t1;
  timed_out = 0;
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
    struct itimerval it = {{0, 0}, {(time_t)timeout, (suseconds_t)((timeout - (time_t)timeout) * 1e6)}};
    setitimer(ITIMER_REAL, &it, NULL);
  }
  int status;
  struct rusage ru;
  pid_t r;
  while ((r = wait4(child, &status, 0, &ru)) < 0 && errno == EINTR)
    ;
  clock_gettime(CLOCK_MONOTONIC, &t1);
  if (timeout > 0) {
    struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, NULL);
  }
  child = 0;
  if (r < 0) {
    perror("measure: wait4");
    return 1;
  }
  o->wall = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
  o->rss_kib = ru.ru_maxrss;
  if (timed_out)
    snprintf(o->status, sizeof o->status, "timeout");
  else if (WIFSIGNALED(status))
    snprintf(o->status, sizeof o->status, "signal:%d", WTERMSIG(status));
  else
    snprintf(o->status, sizeof o->status, "%d", WEXITSTATUS(status));
  return 0;
}

static int compare_doubles(const void *a, const void *b)
{
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

int main(int argc, char **argv)
{
  double timeout = 0;
  long mem_mb = 0;
  long runs = 1;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && strcmp(argv[i], "--") != 0; i += 2) {
    if (i + 1 >= argc)
      usage();
    if (strcmp(argv[i], "-t") == 0)
      timeout = atof(argv[i + 1]);
    else if (strcmp(argv[i], "-m") == 0)
      mem_mb = atol(argv[i + 1]);
    else if (strcmp(argv[i], "-r") == 0)
      runs = atol(argv[i + 1]);
    else
      usage();
  }
  if (argc - i < 4 || strcmp(argv[i + 2], "--") != 0 || runs < 1)
    usage();
  const char *out = argv[i], *err = argv[i + 1];
  char **cmd = argv + i + 3;

  if (timeout > 0) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, NULL);
  }
  double *walls = malloc(sizeof(double) * (size_t)runs);
  if (walls == NULL) {
    perror("measure");
    return 1;
  }
  struct outcome o;
  long done = 0, rss_kib = 0;
  do {
    if (run_once(out, err, cmd, timeout, mem_mb, &o) != 0)
      return 1;
    walls[done++] = o.wall;
    if (o.rss_kib > rss_kib)
      rss_kib = o.rss_kib;
  } while (done < runs && strcmp(o.status, "0") == 0);
  qsort(walls, (size_t)done, sizeof(double), compare_doubles);
  double wall = done % 2 ? walls[done / 2] : (walls[done / 2 - 1] + walls[done / 2]) / 2;
  printf("%.6f %ld %s\n", wall, rss_kib, o.status);
  free(walls);
  return 0;
}
