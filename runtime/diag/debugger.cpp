// The debugger connection: a socket named by VESK_DEBUG_SOCKET at start-up,
// the requests served while the program is stopped at an event, and the
// table of instructions replaced by event and breakpoint instructions.
//
// Whoever is at the other end of the socket can read the process's memory
// and rewrite its code, so the connection is made only to a peer of the
// same user: a Unix-domain socket must be served by the real uid (or root),
// and a TCP address must be numeric and on the loopback network unless
// VESK_DEBUG_REMOTE=1 allows any host (and name resolution). The socket is
// close-on-exec, so commands run by the program never inherit it.
//
// Every request argument is checked against the runtime's state before it
// is used: fragments must exist, code offsets lie inside the fragment and
// on a word, frames between extern_sp and stack_high, values in the value
// area (page table), field indices below the block's size. A request that
// fails a check gets the protocol's negative answer (words 0 0 or -1, the
// raw value 0, or four zero bytes for a marshalled value) or, when it has
// no reply, is ignored; nothing is dereferenced for it.
//
// The two channel records skip the pending-action check: no signal handler
// or finaliser runs in the middle of an exchange (it could hit an event and
// re-enter here); signals stay recorded and are delivered once the program
// runs again. End of input from the debugger drops the connection, then
// raises End_of_file from here.
#include "diag/debugger.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "diag/eventlog.h"
#include "interp/fail.h"
#include "memory/skiplist.h"
#include "startup/code.h"
#include "vesk/address_class.h"
#include "vesk/alloc.h"
#include "vesk/intext.h"
#include "vesk/io.h"
#include "vesk/misc.h"
#include "vesk/roots.h"
#include "vesk/startup.h"
#include "vesk/state.h"

extern "C" {

// Code address -> the threaded word that an event or breakpoint replaced.
VESK_INTERNAL struct skiplist vesk_breakpoint_table = {};

VESK_INTERNAL int vesk_debugger_in_use = 0;
VESK_INTERNAL vesk_uintnat vesk_event_count = 0;
VESK_INTERNAL int vesk_debugger_fork_mode = 1;

}  // extern "C"

namespace {

constexpr int opcode_debug_event = 144;
constexpr int opcode_debug_break = 145;
constexpr size_t unix_path_max = 107;

char *debugger_address = nullptr;
int debugger_socket = -1;
struct channel *debugger_in = nullptr;
struct channel *debugger_out = nullptr;
value debugger_marshal_flags = VESK_UNIT;
value *current_frame = nullptr;

int socket_domain = AF_UNIX;
union {
  struct sockaddr s_gen;
  struct sockaddr_un s_unix;
  struct sockaddr_in s_inet;
} sock_addr;
socklen_t sock_addr_len = 0;

[[noreturn]] void connection_failed(const char *why)
{
  vesk_fatal_error("cannot connect to debugger at %s\nerror: %s",
                   debugger_address != nullptr ? debugger_address : "(none)", why);
}

// Same user or root at the other end of a Unix-domain socket.
bool peer_is_trusted(int fd)
{
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == getuid() || cred.uid == 0;
}

void open_connection()
{
  int fd = socket(socket_domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) connection_failed(strerror(errno));
  int r;
  do r = connect(fd, &sock_addr.s_gen, sock_addr_len);
  while (r == -1 && errno == EINTR);
  if (r == -1) {
    int err = errno;
    close(fd);
    connection_failed(strerror(err));
  }
  if (socket_domain == AF_UNIX && !peer_is_trusted(fd)) {
    close(fd);
    connection_failed("the debugger runs as another user");
  }
  debugger_socket = fd;
  debugger_in = vesk_open_descriptor_in(fd);
  debugger_out = vesk_open_descriptor_out(fd);
  debugger_in->mode_bits |= CHANNEL_NO_PENDING_CHECK;
  debugger_out->mode_bits |= CHANNEL_NO_PENDING_CHECK;
  if (vesk_channel_mutex_lock != nullptr || vesk_channel_mutex_unlock != nullptr ||
      vesk_channel_mutex_free != nullptr || vesk_channel_mutex_unlock_exn != nullptr)
    vesk_fatal_error("debugger does not support channel locks");
  if (!vesk_debugger_in_use) vesk_putword(debugger_out, uint32_t(-1));
  vesk_putword(debugger_out, uint32_t(getpid()));
  vesk_flush(debugger_out);
}

void close_connection()
{
  // Both records share the descriptor; the second close of it fails harmlessly.
  vesk_close_channel(debugger_in);
  vesk_close_channel(debugger_out);
  debugger_in = debugger_out = nullptr;
  debugger_socket = -1;
}

// True for "a.b.c.d" with four decimal parts below 256.
bool parse_ipv4(const char *host, struct in_addr *out) { return inet_pton(AF_INET, host, out) == 1; }

void resolve_inet(char *host, const char *port)
{
  bool remote_allowed = false;
  const char *opt = vesk_secure_getenv("VESK_DEBUG_REMOTE");
  if (opt != nullptr && strcmp(opt, "1") == 0) remote_allowed = true;
  memset(&sock_addr.s_inet, 0, sizeof sock_addr.s_inet);
  sock_addr.s_inet.sin_family = AF_INET;
  if (!parse_ipv4(host, &sock_addr.s_inet.sin_addr)) {
    if (!remote_allowed) connection_failed("the host must be a numeric loopback address (VESK_DEBUG_REMOTE=1 allows names)");
    struct hostent *h = gethostbyname(host);
    if (h == nullptr || h->h_addrtype != AF_INET || h->h_addr_list[0] == nullptr)
      vesk_fatal_error("unknown debugging host %s", host);
    memmove(&sock_addr.s_inet.sin_addr, h->h_addr_list[0], sizeof sock_addr.s_inet.sin_addr);
  }
  bool loopback = (ntohl(sock_addr.s_inet.sin_addr.s_addr) >> 24) == 127;
  if (!loopback && !remote_allowed)
    connection_failed("the host is not a loopback address (VESK_DEBUG_REMOTE=1 allows any host)");
  char *end;
  errno = 0;
  long p = strtol(port, &end, 10);
  if (*port == 0 || *end != 0 || errno != 0 || p <= 0 || p > 65535) connection_failed("bad port number");
  sock_addr.s_inet.sin_port = htons(uint16_t(p));
  socket_domain = AF_INET;
  sock_addr_len = sizeof sock_addr.s_inet;
}

// ---------------------------------------------------------------------------
// Reading requests and writing replies.

// End of input: the debugger is gone. Drop the connection so that no later
// event writes to it, then raise from here.
[[noreturn]] void debugger_lost()
{
  vesk_debugger_cleanup_fork();
  vesk_raise_end_of_file();
}

void read_exactly(char *p, vesk_intnat n)
{
  while (n > 0) {
    int got = vesk_getblock(debugger_in, p, n);
    if (got == 0) debugger_lost();
    p += got;
    n -= got;
  }
}

int read_byte()
{
  char c;
  read_exactly(&c, 1);
  return static_cast<unsigned char>(c);
}

int32_t read_word()
{
  unsigned char b[4];
  read_exactly(reinterpret_cast<char *>(b), 4);
  return int32_t((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]));
}

value read_raw()
{
  value v;
  read_exactly(reinterpret_cast<char *>(&v), sizeof v);
  return v;
}

void put_word(int32_t w) { vesk_putword(debugger_out, uint32_t(w)); }
void put_raw(value v) { vesk_really_putblock(debugger_out, reinterpret_cast<const char *>(&v), sizeof v); }
void flush_out() { vesk_flush(debugger_out); }

// ---------------------------------------------------------------------------
// Checks against the runtime's state.

value *stack_high() { return Vesk_state->stack_high; }

vesk_intnat distance_of(value *frame) { return vesk_intnat(stack_high() - frame); }

// True when words [frame, frame + n) lie on the stack. The current frame
// is outside it when extern_sp points at the exception slot of the state
// record (the uncaught-exception event).
bool on_stack(const value *frame, vesk_uintnat n)
{
  const struct Vesk_state *s = Vesk_state;
  return uintptr_t(frame) >= uintptr_t(s->stack_low) && uintptr_t(frame) <= uintptr_t(s->stack_high) &&
         n <= vesk_uintnat(s->stack_high - frame);
}

// stack_high - d words, when that is a frame of the stack above extern_sp
// (or anywhere on it while extern_sp is elsewhere); nullptr otherwise.
value *frame_at_distance(int32_t d)
{
  const struct Vesk_state *s = Vesk_state;
  if (d < 0 || d > s->stack_high - s->stack_low) return nullptr;
  value *frame = s->stack_high - d;
  if (on_stack(s->extern_sp, 0) && uintptr_t(frame) <= uintptr_t(s->extern_sp)) return nullptr;
  return frame;
}

// The code address at fragment + offset, or nullptr.
uint32_t *code_address(int32_t fragment, int32_t offset)
{
  struct code_fragment *cf = vesk_find_code_fragment_by_num(fragment);
  if (cf == nullptr || offset < 0 || offset % 4 != 0) return nullptr;
  if (vesk_intnat(offset) >= vesk_intnat(cf->end - cf->start)) return nullptr;
  return reinterpret_cast<uint32_t *>(cf->start + offset);
}

// Fragment number and offset of a code pointer; false outside every fragment.
bool locate_code(value pc, int32_t *fragment, int32_t *offset)
{
  if (VESK_IS_INT(pc)) return false;
  struct code_fragment *cf = vesk_find_code_fragment_by_pc(reinterpret_cast<const char *>(pc));
  if (cf == nullptr) return false;
  *fragment = cf->number;
  *offset = int32_t(reinterpret_cast<const char *>(pc) - cf->start);
  return true;
}

bool word_in_value_area(const void *p) { return (uintptr_t(p) & (sizeof(value) - 1)) == 0 && VESK_IS_IN_VALUE_AREA(p); }

// A pointer to a block whose header the value area holds.
bool is_block_value(value v)
{
  if (VESK_IS_INT(v) || !word_in_value_area(reinterpret_cast<const value *>(v))) return false;
  return word_in_value_area(reinterpret_cast<const value *>(v) - 1);
}

// Field i of block v, when it exists and lies in the value area.
bool field_readable(value v, int32_t i, mlsize_t words_per_field)
{
  if (!is_block_value(v) || i < 0) return false;
  mlsize_t size = VESK_WOSIZE_VAL(v);
  if (mlsize_t(i) >= size / words_per_field) return false;
  const value *first = reinterpret_cast<const value *>(v) + mlsize_t(i) * words_per_field;
  return word_in_value_area(first) && word_in_value_area(first + words_per_field - 1);
}

// ---------------------------------------------------------------------------
// The requests.

// Drops the saved instructions of a fragment whose code goes away: code
// allocated later at the same addresses must not run them.
void forget_fragment(int index)
{
  struct code_fragment *cf = vesk_find_code_fragment_by_num(index);
  if (cf == nullptr || cf->end == cf->start) return;
  for (;;) {
    vesk_uintnat key, data;
    if (!vesk_skiplist_find_below(&vesk_breakpoint_table, vesk_uintnat(uintptr_t(cf->end) - 1), &key, &data)) break;
    if (key < vesk_uintnat(uintptr_t(cf->start))) break;
    vesk_skiplist_remove(&vesk_breakpoint_table, key);
  }
}

void plant(int32_t fragment, int32_t offset, int opcode)
{
  uint32_t *pc = code_address(fragment, offset);
  if (pc == nullptr) return;
  vesk_uintnat key = vesk_uintnat(reinterpret_cast<uintptr_t>(pc)), saved;
  if (!vesk_skiplist_find(&vesk_breakpoint_table, key, &saved)) vesk_skiplist_insert(&vesk_breakpoint_table, key, *pc);
  vesk_set_instruction(pc, opcode);
}

void reset_instruction(int32_t fragment, int32_t offset)
{
  uint32_t *pc = code_address(fragment, offset);
  if (pc == nullptr) return;
  vesk_uintnat key = vesk_uintnat(reinterpret_cast<uintptr_t>(pc)), saved;
  if (!vesk_skiplist_find(&vesk_breakpoint_table, key, &saved)) return;
  *pc = uint32_t(saved);
  vesk_skiplist_remove(&vesk_breakpoint_table, key);
}

void reply_frame()
{
  int32_t fragment, offset;
  put_word(int32_t(distance_of(current_frame)));
  if (on_stack(current_frame, 1) && locate_code(current_frame[0], &fragment, &offset)) {
    put_word(fragment);
    put_word(offset);
  } else {
    put_word(0);
    put_word(0);
  }
  flush_out();
}

void up_frame(int32_t locals)
{
  value *frame = current_frame;
  value *next = nullptr;
  int32_t fragment, offset;
  if (locals >= 0 && on_stack(frame, 3) && VESK_IS_INT(frame[2]) &&
      VESK_INTVAL(frame[2]) >= 0) {
    vesk_intnat words = VESK_INTVAL(frame[2]) + vesk_intnat(locals) + 3;
    if (words < vesk_intnat(stack_high() - frame)) next = frame + words;
  }
  if (next == nullptr || !locate_code(next[0], &fragment, &offset)) {
    put_word(-1);
  } else {
    put_word(int32_t(distance_of(next)));
    put_word(fragment);
    put_word(offset);
    current_frame = next;
  }
  flush_out();
}

// Raw value of slot i of the current frame (3 + i), or 0.
value frame_slot(int32_t i)
{
  if (i < 0 || !on_stack(current_frame, 4 + vesk_uintnat(i))) return 0;
  return current_frame[3 + i];
}

value env_field(int32_t i)
{
  if (!on_stack(current_frame, 3)) return 0;
  value env = current_frame[1];
  return field_readable(env, i, 1) ? VESK_FIELD(env, i) : 0;
}

value global_field(int32_t i) { return field_readable(vesk_global_data, i, 1) ? VESK_FIELD(vesk_global_data, i) : 0; }

void reply_field(value v, int32_t i)
{
  bool floats = is_block_value(v) && VESK_TAG_VAL(v) == TAG_DOUBLE_ARRAY;
  if (floats && field_readable(v, i, sizeof(double) / sizeof(value))) {
    vesk_putch(debugger_out, 1);
    vesk_really_putblock(debugger_out, reinterpret_cast<const char *>(v) + size_t(i) * sizeof(double), sizeof(double));
  } else if (floats) {
    vesk_putch(debugger_out, 0);
    put_raw(0);
  } else {
    vesk_putch(debugger_out, 0);
    put_raw(field_readable(v, i, 1) ? VESK_FIELD(v, i) : 0);
  }
  flush_out();
}

// Marshals v into a vesk_stat buffer; false (nothing sent yet) when the
// serializer raises. Nothing that changes after the sigsetjmp is read
// after it.
__attribute__((noinline)) bool marshal_guarded(value v, char **buf, vesk_intnat *len)
{
  struct Vesk_state *const s = Vesk_state;
  void *const outer = s->external_raise;
  struct local_root_frame *const roots = s->local_roots;
  vesk_jmp_context context;
  if (sigsetjmp(context.buf, 0)) {
    s->external_raise = outer;
    s->local_roots = roots;
    return false;
  }
  s->external_raise = &context;
  vesk_output_value_to_malloc(v, debugger_marshal_flags, buf, len);
  s->external_raise = outer;
  return true;
}

void reply_marshalled(value v)
{
  char *buf = nullptr;
  vesk_intnat len = 0;
  if ((VESK_IS_INT(v) || is_block_value(v)) && marshal_guarded(v, &buf, &len)) {
    vesk_really_putblock(debugger_out, buf, len);
    vesk_stat_free(buf);
  } else {
    put_word(0);
  }
  flush_out();
}

void reply_closure_code(value v)
{
  int32_t fragment, offset;
  if (is_block_value(v) && VESK_TAG_VAL(v) == TAG_CLOSURE && VESK_WOSIZE_VAL(v) >= 1 &&
      locate_code(VESK_FIELD(v, 0), &fragment, &offset)) {
    put_word(fragment);
    put_word(offset);
  } else {
    put_word(-1);
    put_word(0);
  }
  flush_out();
}

void checkpoint()
{
  vesk_eventlog_flush_before_fork();
  vesk_flush(debugger_out);
  pid_t child = fork();
  if (child == 0) {
    close_connection();
    open_connection();
  } else {
    put_word(child < 0 ? -1 : int32_t(child));
    flush_out();
  }
}

// Serves requests until 'g'.
void serve_requests()
{
  for (;;) {
    int code = read_byte();
    switch (code) {
      case 'e': {
        int32_t fragment = read_word();
        plant(fragment, read_word(), opcode_debug_event);
        break;
      }
      case 'B': {
        int32_t fragment = read_word();
        plant(fragment, read_word(), opcode_debug_break);
        break;
      }
      case 'i': {
        int32_t fragment = read_word();
        reset_instruction(fragment, read_word());
        break;
      }
      case 'c': checkpoint(); break;
      case 'g': vesk_event_count = vesk_uintnat(uint32_t(read_word())); return;
      case 's': exit(0);
      case 'w': {
        int status;
        while (wait(&status) == -1 && errno == EINTR) {}
        break;
      }
      case '0':
        current_frame = Vesk_state->extern_sp + 1;
        reply_frame();
        break;
      case 'f': reply_frame(); break;
      case 'S': {
        value *frame = frame_at_distance(read_word());
        if (frame != nullptr) current_frame = frame;
        break;
      }
      case 'U': up_frame(read_word()); break;
      case 'b': {
        value *frame = frame_at_distance(read_word());
        if (frame != nullptr) Vesk_state->trap_barrier = frame;
        break;
      }
      case 'L':
        put_raw(frame_slot(read_word()));
        flush_out();
        break;
      case 'E':
        put_raw(env_field(read_word()));
        flush_out();
        break;
      case 'G':
        put_raw(global_field(read_word()));
        flush_out();
        break;
      case 'A':
        // Before the first instruction nothing is saved: the stack is empty.
        put_raw(Vesk_state->extern_sp == stack_high() ? 0 : *Vesk_state->extern_sp);
        flush_out();
        break;
      case 'H': {
        value v = read_raw();
        put_word(is_block_value(v) ? int32_t(VESK_HD_VAL(v)) : 0);
        flush_out();
        break;
      }
      case 'F': {
        value v = read_raw();
        reply_field(v, read_word());
        break;
      }
      case 'M': reply_marshalled(read_raw()); break;
      case 'C': reply_closure_code(read_raw()); break;
      case 'K': vesk_debugger_fork_mode = read_word(); break;
      default: break;  // unknown request bytes are skipped
    }
  }
}

}  // namespace

extern "C" {

VESK_INTERNAL void vesk_debugger_init(void)
{
  vesk_register_global_root(&debugger_marshal_flags);
  debugger_marshal_flags = vesk_alloc_small(2, 0);
  VESK_FIELD(debugger_marshal_flags, 0) = VESK_INT(1);  // closures
  VESK_FIELD(debugger_marshal_flags, 1) = VESK_INT(0);  // []
  const char *address = vesk_secure_getenv("VESK_DEBUG_SOCKET");
  if (address == nullptr) return;
  vesk_stat_free(debugger_address);
  debugger_address = vesk_stat_strdup(address);
  unsetenv("VESK_DEBUG_SOCKET");
  char *colon = strchr(debugger_address, ':');
  if (colon != nullptr) {
    size_t host_len = size_t(colon - debugger_address);
    char *host = static_cast<char *>(vesk_stat_alloc(host_len + 1));
    memcpy(host, debugger_address, host_len);
    host[host_len] = 0;
    resolve_inet(host, colon + 1);
    vesk_stat_free(host);
  } else {
    size_t len = strlen(debugger_address);
    if (len > unix_path_max) vesk_fatal_error("debug socket path length exceeds maximum permitted length");
    memset(&sock_addr.s_unix, 0, sizeof sock_addr.s_unix);
    sock_addr.s_unix.sun_family = AF_UNIX;
    memcpy(sock_addr.s_unix.sun_path, debugger_address, len);
    socket_domain = AF_UNIX;
    sock_addr_len = socklen_t(offsetof(struct sockaddr_un, sun_path) + len);
  }
  open_connection();
  vesk_debugger_in_use = 1;
  Vesk_state->trap_barrier = Vesk_state->stack_high;
}

VESK_INTERNAL uintptr_t vesk_debugger_saved_instruction(int32_t *pc)
{
  vesk_uintnat saved;
  // Whoever plants an event or breakpoint instruction records what it replaced.
  if (vesk_skiplist_find(&vesk_breakpoint_table, vesk_uintnat(reinterpret_cast<uintptr_t>(pc)), &saved))
    return saved;
  // Reset while the program was stopped at it: the instruction is back in place.
  uint32_t word = uint32_t(*pc);
  if (vesk_is_instruction(word, opcode_debug_event) || vesk_is_instruction(word, opcode_debug_break))
    vesk_fatal_error("debugger: no saved instruction");
  return word;
}

VESK_INTERNAL void vesk_debugger(enum vesk_debugger_event event, value param)
{
  if (event == DEBUG_CODE_UNLOADED) forget_fragment(int(VESK_INTVAL(param)));
  if (debugger_socket == -1) return;
  current_frame = Vesk_state->extern_sp + 1;
  if (event != DEBUG_PROGRAM_START) {
    switch (event) {
      case DEBUG_EVENT_COUNT_REACHED: vesk_putch(debugger_out, 'e'); break;
      case DEBUG_BREAKPOINT_HIT: vesk_putch(debugger_out, 'b'); break;
      case DEBUG_PROGRAM_EXIT: vesk_putch(debugger_out, 'x'); break;
      case DEBUG_TRAP_BARRIER: vesk_putch(debugger_out, 's'); break;
      case DEBUG_UNCAUGHT_EXCEPTION: vesk_putch(debugger_out, 'u'); break;
      case DEBUG_EVENTS_ADDED:
        vesk_putch(debugger_out, 'D');
        vesk_output_val(debugger_out, param, VESK_UNIT);
        break;
      case DEBUG_CODE_LOADED:
        vesk_putch(debugger_out, 'L');
        put_word(int32_t(VESK_INTVAL(param)));
        break;
      case DEBUG_CODE_UNLOADED:
        vesk_putch(debugger_out, 'U');
        put_word(int32_t(VESK_INTVAL(param)));
        break;
      default: break;
    }
    put_word(int32_t(vesk_event_count));
    int32_t fragment, offset;
    if ((event == DEBUG_EVENT_COUNT_REACHED || event == DEBUG_BREAKPOINT_HIT) &&
        locate_code(current_frame[0], &fragment, &offset)) {
      put_word(int32_t(distance_of(current_frame)));
      put_word(fragment);
      put_word(offset);
    } else {
      put_word(0);
      put_word(-1);
      put_word(0);
    }
    flush_out();
  }
  serve_requests();
}

VESK_INTERNAL void vesk_debugger_code_unloaded(int index)
{
  if (!vesk_debugger_in_use || debugger_socket == -1) return;
  vesk_putch(debugger_out, 'U');
  put_word(index);
  forget_fragment(index);
}

VESK_INTERNAL void vesk_debugger_cleanup_fork(void)
{
  if (debugger_socket != -1) close_connection();
  vesk_debugger_in_use = 0;
}

}  // extern "C"
