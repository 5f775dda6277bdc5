// Pending actions and signals.
//
// Work that must not run at an arbitrary point is recorded: recording
// (memory/pending.cpp) sets vesk_something_to_do and lowers the allocation
// limit to the top of the minor heap, so the very next allocation takes the
// slow path and the next poll sees the flag. The work then runs here, at a
// safe point.
//
// The only asynchronous code is the signal handler below: it writes plain
// ints and the young_limit slot, all single aligned words, and preserves
// errno. Handlers written in the language run only at safe points, with
// their own signal blocked while they run.
#include "interp/signals.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include "gc/finalise.h"
#include "gc/memprof.h"
#include "memory/primitives.h"
#include "vesk/alloc.h"
#include "vesk/callback.h"
#include "vesk/fail.h"
#include "vesk/roots.h"
#include "vesk/state.h"

namespace {

// Signal numbers run from 1 to 64 on Linux, the real-time signals included.
constexpr int max_signal = 64;

// Set when a signal is recorded; cleared when the array is scanned.
volatile sig_atomic_t signals_pending = 0;

// The handler closure of each system signal number, once any was installed.
value signal_handlers = 0;

void hook_does_nothing(void) {}

int default_sigmask(int how, const sigset_t *set, sigset_t *oldset)
{
  return sigprocmask(how, set, oldset) == 0 ? 0 : errno;
}

void record_signal_handler(int signo)
{
  if (signo < 0 || signo > max_signal) return;
  int saved_errno = errno;
  vesk_record_signal(signo);
  errno = saved_errno;
}

// Language signal numbers -1 .. -28, and their system numbers here.
const int posix_signals[] = {SIGABRT, SIGALRM, SIGFPE,  SIGHUP,    SIGILL,  SIGINT,  SIGKILL, SIGPIPE, SIGQUIT, SIGSEGV,
                             SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD,   SIGCONT, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU, SIGVTALRM,
                             SIGPROF, SIGBUS,  SIGIO,   SIGSYS,    SIGTRAP, SIGURG,  SIGXCPU, SIGXFSZ};
constexpr int posix_signal_count = int(sizeof posix_signals / sizeof posix_signals[0]);

bool any_signal_recorded()
{
  for (int i = 0; i <= max_signal; i++)
    if (vesk_pending_signals[i]) return true;
  return false;
}

}  // namespace

extern "C" {

VESK_API volatile sig_atomic_t vesk_pending_signals[max_signal + 1] = {};
VESK_API void (*vesk_enter_blocking_section_hook)(void) = hook_does_nothing;
VESK_API void (*vesk_leave_blocking_section_hook)(void) = hook_does_nothing;
VESK_INTERNAL int (*vesk_sigmask_hook)(int how, const sigset_t *set, sigset_t *oldset) = default_sigmask;

VESK_INTERNAL void vesk_update_young_limit(void)
{
  struct Vesk_state *s = Vesk_state;
  // The higher of the collector's trigger and the profiler's sampling point.
  s->young_limit = uintptr_t(s->young_trigger) > uintptr_t(vesk_memprof_young_trigger) ? s->young_trigger
                                                                                          : vesk_memprof_young_trigger;
  if (vesk_something_to_do) s->young_limit = s->young_alloc_end;
}

VESK_API int vesk_check_pending_actions(void) { return vesk_something_to_do; }

VESK_INTERNAL void vesk_record_signal(int signo)
{
  vesk_pending_signals[signo] = 1;
  signals_pending = 1;
  vesk_something_to_do = 1;
  if (Vesk_state != nullptr) Vesk_state->young_limit = Vesk_state->young_alloc_end;
}

VESK_INTERNAL value vesk_do_pending_actions_exn(void)
{
  vesk_something_to_do = 0;
  vesk_check_urgent_gc(VESK_UNIT);
  vesk_update_young_limit();
  value res = vesk_process_pending_signals_exn();
  if (!VESK_IS_EXCEPTION_RESULT(res)) res = vesk_memprof_handle_postponed_exn();
  if (!VESK_IS_EXCEPTION_RESULT(res)) res = vesk_final_do_calls_exn();
  if (VESK_IS_EXCEPTION_RESULT(res)) {
    // The rest is retried at the next safe point.
    vesk_set_action_pending();
    return res;
  }
  return VESK_UNIT;
}

VESK_API value vesk_process_pending_actions_exn(void)
{
  if (!vesk_something_to_do) return VESK_UNIT;
  return vesk_do_pending_actions_exn();
}

VESK_API void vesk_process_pending_actions(void)
{
  value res = vesk_process_pending_actions_exn();
  vesk_raise_if_exception(res);
}

VESK_API value vesk_process_pending_actions_with_root_exn(value root)
{
  if (!vesk_something_to_do) return root;
  local_root_frame roots;
  vesk_push_local_roots1(&roots, &root);
  value res = vesk_do_pending_actions_exn();
  vesk_pop_local_roots(&roots);
  return VESK_IS_EXCEPTION_RESULT(res) ? res : root;
}

VESK_API value vesk_process_pending_actions_with_root(value root)
{
  value res = vesk_process_pending_actions_with_root_exn(root);
  vesk_raise_if_exception(res);
  return res;
}

VESK_INTERNAL value vesk_process_pending_signals_exn(void)
{
  if (!signals_pending) return VESK_UNIT;
  signals_pending = 0;
  if (!any_signal_recorded()) return VESK_UNIT;
  sigset_t blocked;
  sigemptyset(&blocked);
  vesk_sigmask_hook(SIG_BLOCK, nullptr, &blocked);
  for (int signo = 0; signo <= max_signal; signo++) {
    if (!vesk_pending_signals[signo]) continue;
    if (signo > 0 && sigismember(&blocked, signo) == 1) continue;
    vesk_pending_signals[signo] = 0;
    value res = vesk_execute_signal_exn(signo, 0);
    if (VESK_IS_EXCEPTION_RESULT(res)) return res;
  }
  return VESK_UNIT;
}

VESK_INTERNAL value vesk_execute_signal_exn(int signo, int in_signal_handler)
{
  // A signal recorded without a stored handler has nothing to run.
  if (signal_handlers == 0) return VESK_UNIT;
  value handler = VESK_FIELD(signal_handlers, signo);
  if (!VESK_IS_BLOCK(handler) || VESK_TAG_VAL(handler) != TAG_CLOSURE) return VESK_UNIT;
  sigset_t nsigs, sigs;
  sigemptyset(&nsigs);
  sigaddset(&nsigs, signo);
  vesk_sigmask_hook(SIG_BLOCK, &nsigs, &sigs);
  value res = vesk_callback_exn(handler, VESK_INT(vesk_rev_convert_signal_number(signo)));
  if (!in_signal_handler) {
    vesk_sigmask_hook(SIG_SETMASK, &sigs, nullptr);
  } else if (VESK_IS_EXCEPTION_RESULT(res)) {
    sigdelset(&sigs, signo);
    vesk_sigmask_hook(SIG_SETMASK, &sigs, nullptr);
  }
  return res;
}

VESK_INTERNAL int vesk_convert_signal_number(int signo)
{
  if (signo < 0 && signo >= -posix_signal_count) return posix_signals[-signo - 1];
  return signo;
}

VESK_INTERNAL int vesk_rev_convert_signal_number(int signo)
{
  for (int i = 0; i < posix_signal_count; i++)
    if (signo == posix_signals[i]) return -i - 1;
  return signo;
}

VESK_INTERNAL int vesk_set_signal_action(int signo, int action)
{
  struct sigaction sa, oldsa;
  sa.sa_flags = 0;
  sigemptyset(&sa.sa_mask);
  if (action == 0) sa.sa_handler = SIG_DFL;
  else if (action == 1) sa.sa_handler = SIG_IGN;
  else sa.sa_handler = record_signal_handler;
  if (sigaction(signo, &sa, &oldsa) == -1) return -1;
  if (oldsa.sa_handler == record_signal_handler) return 2;
  if (oldsa.sa_handler == SIG_IGN) return 1;
  return 0;
}

VESK_INTERNAL int vesk_setup_stack_overflow_detection(void) { return 0; }

VESK_API void vesk_enter_blocking_section(void)
{
  // No signal recorded before the section starts is left undelivered.
  for (;;) {
    vesk_raise_if_exception(vesk_process_pending_signals_exn());
    vesk_enter_blocking_section_hook();
    if (!signals_pending) break;
    vesk_leave_blocking_section_hook();
  }
}

VESK_API void vesk_enter_blocking_section_no_pending(void) { vesk_enter_blocking_section_hook(); }

VESK_API void vesk_leave_blocking_section(void)
{
  int saved_errno = errno;
  vesk_leave_blocking_section_hook();
  // Signals that arrived during the blocking call run at the next safe point.
  if (any_signal_recorded()) {
    signals_pending = 1;
    vesk_set_action_pending();
  }
  errno = saved_errno;
}

}  // extern "C"

VESK_PRIM value vesk_install_signal_handler(value signal_number, value action)
{
  int signo = vesk_convert_signal_number(int(VESK_INTVAL(signal_number)));
  if (signo < 0 || signo > max_signal) vesk_invalid_argument("Sys.signal: unavailable signal");
  int act;
  if (action == VESK_INT(0)) act = 0;
  else if (action == VESK_INT(1)) act = 1;
  else act = 2;
  local_root_frame roots;
  value res = VESK_INT(0);
  vesk_push_local_roots2(&roots, &action, &res);
  int previous = vesk_set_signal_action(signo, act);
  if (previous == -1) vesk_raise_sys_error(vesk_copy_string(strerror(errno)));
  if (previous == 1) {
    res = VESK_INT(1);
  } else if (previous == 2) {
    value old = signal_handlers == 0 ? VESK_INT(0) : VESK_FIELD(signal_handlers, signo);
    // A recording handler with no closure stored behaves as the default.
    if (VESK_IS_BLOCK(old)) res = vesk_alloc_some(old);
  }
  if (act == 2) {
    if (signal_handlers == 0) {
      value handlers = vesk_alloc(max_signal + 1, 0);
      for (int i = 0; i <= max_signal; i++) VESK_FIELD(handlers, i) = VESK_INT(0);
      signal_handlers = handlers;
      vesk_register_global_root(&signal_handlers);
    }
    vesk_modify(&VESK_FIELD(signal_handlers, signo), VESK_FIELD(action, 0));
  }
  vesk_raise_if_exception(vesk_process_pending_signals_exn());
  vesk_pop_local_roots(&roots);
  return res;
}
