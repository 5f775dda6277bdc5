// lorvdbg: debugs a bytecode program run by lorvrun over the debugger
// connection. The program is started on a Unix-domain socket in a private
// (0700) temporary directory; commands are read one a line from standard
// input, so a script can drive a session. See docs/debugging.md.
//
// Stepping plants an event at every instruction of the main code (found by
// decoding the CODE section with the instruction table); the backtrace and
// frame up find each caller's return address by trying local sizes in
// turn, since the bytecode carries no frame sizes.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs a bytecode program under the control of line commands. main first decodes the program file
// into instruction_offsets and source_events, then opens the listening socket and hands input
// lines to command. A command sends one-letter requests to the active process and reads the reply
// that belongs to the letter, so an unread byte would shift everything after it. go resumes the
// program and turns its notification into a stop, and after_stop cleans up when the program has
// ended. Requests go to whatever active holds, so reaching a checkpoint means swapping active for
// a while.
struct instr_info {
  const char *name;
  int operand_words;
};

// The decoder uses an opcode as the index into this table, so the included list has to be in
// opcode order without gaps.
const instr_info instructions[] = {
#define VESK_INSTR(number, name, words, kinds) {#name, words},
#include "interp/instructions.def"
#undef VESK_INSTR
};
constexpr int instruction_count = int(sizeof instructions / sizeof instructions[0]);
// These two have a length that depends on their own operands, so operand_words is not enough to
// find the instruction after them.
constexpr int opcode_dispatch = 87, opcode_make_rec_closures = 44;
// The event count that run and continue pass to go, large enough that planted events do not end
// them in ordinary use.
constexpr int32_t run_forever = 0x3FFFFFFF;
constexpr int print_depth = 4, print_fields = 12;

const char *program_name = "lorvdbg";
std::string lorvrun = "lorvrun";
std::vector<std::string> program_args;
std::vector<int32_t> instruction_offsets;  // of the main code
struct source_event {
  int32_t offset;  // in the main code
  std::string file;
  int32_t line;
};
std::vector<source_event> source_events;  // from the DBUG section
bool events_planted = false;

std::string socket_dir, socket_path;
int listener = -1;

// fd is -1 when there is no process; running tests just that.
struct process {
  int fd = -1;
  pid_t pid = -1;
};
process active;                  // the process being debugged
std::vector<process> checkpoints;  // stopped copies, oldest first
pid_t launched = -1;             // the lorvrun we started (waited for)
std::vector<int32_t> frames;     // distances: [0] the stopped frame, back the current one
struct location {
  int32_t fragment, offset;
};
std::vector<location> breakpoints;  // planted again in every program started

// Removes the socket and its directory as far as they were created, the socket first because rmdir
// needs an empty directory.
[[noreturn]] void die(const char *msg)
{
  fprintf(stderr, "%s: %s\n", program_name, msg);
  if (!socket_path.empty()) unlink(socket_path.c_str());
  if (!socket_dir.empty()) rmdir(socket_dir.c_str());
  exit(2);
}

// ---------------------------------------------------------------------------
// The connection.

void send_bytes(const void *p, size_t n)
{
  const char *c = static_cast<const char *>(p);
  while (n > 0) {
    ssize_t w = write(active.fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) die("lost the connection to the program");
    c += w;
    n -= size_t(w);
  }
}

// Returns false on end of file as well as on an error. finish_process expects that end; recv_bytes
// and word_from treat it as fatal.
bool recv_bytes_from(int fd, void *p, size_t n)
{
  char *c = static_cast<char *>(p);
  while (n > 0) {
    ssize_t r = read(fd, c, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= size_t(r);
  }
  return true;
}

void recv_bytes(void *p, size_t n)
{
  if (!recv_bytes_from(active.fd, p, n)) die("lost the connection to the program");
}

// Counts, offsets and process ids arrive with the high byte first, whatever the host's order: 00
// 00 01 02 is 258. Values of the program come through get_raw instead.
int32_t word_from(int fd)
{
  unsigned char b[4];
  if (!recv_bytes_from(fd, b, 4)) die("lost the connection to the program");
  return int32_t((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]);
}

int32_t get_word() { return word_from(active.fd); }

// Reads four bytes in the host's own order, as used for values and fields of the program. Reading
// one with get_word would swap its bytes on a little-endian host.
uint32_t get_raw()
{
  uint32_t v;
  recv_bytes(&v, 4);
  return v;
}

void request(char code) { send_bytes(&code, 1); }

// The letter is followed by the word with its high byte first, so request('g', 1) sends 'g' 00 00
// 00 01.
void request(char code, int32_t w)
{
  unsigned char b[5] = {static_cast<unsigned char>(code), static_cast<unsigned char>(uint32_t(w) >> 24),
                        static_cast<unsigned char>(uint32_t(w) >> 16), static_cast<unsigned char>(uint32_t(w) >> 8),
                        static_cast<unsigned char>(w)};
  send_bytes(b, 5);
}

void request(char code, int32_t a, int32_t b)
{
  request(code, a);
  unsigned char c[4] = {static_cast<unsigned char>(uint32_t(b) >> 24), static_cast<unsigned char>(uint32_t(b) >> 16),
                        static_cast<unsigned char>(uint32_t(b) >> 8), static_cast<unsigned char>(b)};
  send_bytes(c, 4);
}

// The counterpart of get_raw: a value goes back in the same byte order in which it was received.
void request_raw(char code, uint32_t v)
{
  send_bytes(&code, 1);
  send_bytes(&v, 4);
}

int accept_connection()
{
  int fd;
  do fd = accept(listener, nullptr, nullptr);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) die("no connection from the program");
  return fd;
}

void open_listener()
{
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/lorvdbg-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer with its own
  // terminator.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back(0);
  if (mkdtemp(buf.data()) == nullptr) die("cannot create a private directory");
  // Stored as soon as the directory exists, so that a failure further down lets die remove it.
  socket_dir = buf.data();
  socket_path = socket_dir + "/socket";
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // The comparison leaves room for the terminating zero that is copied along with the path.
  if (socket_path.size() >= sizeof addr.sun_path) die("temporary directory name too long for a socket");
  memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  // Close-on-exec keeps the listening socket out of the program that start_program executes.
  listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listener, 8) != 0)
    die("cannot listen on the private socket");
}

// ---------------------------------------------------------------------------
// The program file: instruction boundaries of the main code.

// ---------------------------------------------------------------------------
// The DBUG section: one marshalled list of events per unit. Only what the
// events hold is read: integers, strings, blocks and shared references.

struct item {
  enum { integer, string, block } kind = integer;
  int64_t number = 0;
  std::string text;
  // Indices rather than pointers, because items grows while a value is being read and may move.
  std::vector<size_t> fields;  // indices into the reader's items
};

struct unmarshaller {
  const unsigned char *p, *end;
  std::vector<item> items;
  // Back references count from the end of this list, so objects must enter it in the order of the
  // bytes: strings and non-empty blocks, but not integers or empty blocks.
  std::vector<size_t> objects;  // numbered objects, in reading order
  bool ok = true;

  // Reads n bytes, high byte first. When too few are left it clears ok and moves to the end, so
  // callers need not test each read; the result is then 0.
  uint64_t take(int n)
  {
    if (end - p < n) {
      ok = false;
      p = end;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | *p++;
    return v;
  }

  size_t add(item it)
  {
    items.push_back(std::move(it));
    return items.size() - 1;
  }

  size_t integer(int64_t v)
  {
    item it;
    it.number = v;
    return add(it);
  }

  size_t string_of(uint64_t len)
  {
    item it;
    it.kind = item::string;
    if (uint64_t(end - p) < len) {
      ok = false;
      return add(it);
    }
    it.text.assign(reinterpret_cast<const char *>(p), size_t(len));
    p += len;
    size_t at = add(it);
    objects.push_back(at);
    return at;
  }

  // d counts back from the newest numbered object: 1 is the last one, objects.size() the first.
  // Anything outside that range fails the whole read.
  size_t shared(uint64_t d)
  {
    if (d == 0 || d > objects.size()) {
      ok = false;
      return integer(0);
    }
    return objects[objects.size() - d];
  }

  size_t block_of(uint64_t size, int depth)
  {
    item it;
    it.kind = item::block;
    size_t at = add(it);
    if (size == 0) return at;
    // Numbered before its fields are read, since the parent comes before its children in the
    // numbering.
    objects.push_back(at);
    for (uint64_t i = 0; i < size && ok; i++) {
      // The field is read before items[at] is looked up: read can make items reallocate, and a
      // reference held across the call would dangle.
      size_t f = read(depth + 1);
      items[at].fields.push_back(f);
    }
    return at;
  }

  size_t read(int depth)
  {
    // The limit on nesting keeps damaged input from using up the stack.
    if (depth > 10000 || !ok) {
      ok = false;
      return integer(0);
    }
    unsigned c = unsigned(take(1));
    // A small block keeps its size in bits 4 to 6: 0xA0 has two fields. The tag bits are dropped.
    // Below that, 0x45 is the integer 5 and 0x23 starts a string of three bytes.
    if (c >= 0x80) return block_of((c >> 4) & 7, depth);
    if (c >= 0x40) return integer(c - 0x40);
    if (c >= 0x20) return string_of(c - 0x20);
    switch (c) {
      // The narrow casts extend the sign: a byte 0xFF gives -1.
      case 0x00: return integer(int8_t(take(1)));
      case 0x01: return integer(int16_t(take(2)));
      case 0x02: return integer(int32_t(take(4)));
      case 0x04: return shared(take(1));
      case 0x05: return shared(take(2));
      case 0x06: return shared(take(4));
      // The size sits above the low ten bits of the header, so 0x800 means two fields.
      case 0x08: return block_of(take(4) >> 10, depth);
      case 0x09: return string_of(take(1));
      case 0x0A: return string_of(take(4));
      default: ok = false; return integer(0);
    }
  }
};

// The events of one unit whose code starts at code_offset; false when the
// bytes are not what the assembler writes.
bool read_events(const unsigned char *&p, const unsigned char *end, int32_t code_offset)
{
  if (end - p < 20) return false;
  uint32_t magic = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  uint32_t len = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
  if (magic != 0x8495A6BEu || uint32_t(end - p - 20) < len) return false;
  unmarshaller u{p + 20, p + 20 + len, {}, {}, true};
  size_t list = u.read(0);
  // p moves past this unit before the result is tested; the caller finds the unit's directories
  // there.
  p += 20 + len;
  if (!u.ok) return false;
  // Gives null when the item is not a block or has no such field, so the shape of an event can be
  // tested step by step. The pointers hold because items no longer grows.
  auto field = [&](size_t at, size_t i) -> const item * {
    const item &it = u.items[at];
    return it.kind == item::block && i < it.fields.size() ? &u.items[it.fields[i]] : nullptr;
  };
  // The list is a chain of two-field blocks, head and then tail; the walk stops at the first item
  // of another shape, such as the integer that ends a list.
  for (size_t cell = list; u.items[cell].kind == item::block && u.items[cell].fields.size() == 2;
       cell = u.items[cell].fields[1]) {
    size_t ev = u.items[cell].fields[0];
    const item *ofs = field(ev, 0), *loc = field(ev, 2);
    // An event of another shape is passed over without giving up the rest of the unit.
    if (ofs == nullptr || loc == nullptr || ofs->kind != item::integer || loc->kind != item::block) continue;
    // field yields a pointer, but going one level deeper takes an index, so the index is fetched
    // again here and for pos_at.
    size_t start = u.items[ev].fields[2];
    const item *pos = field(start, 0);
    if (pos == nullptr || pos->kind != item::block) continue;
    size_t pos_at = u.items[start].fields[0];
    const item *file = field(pos_at, 0), *line = field(pos_at, 1);
    if (file == nullptr || line == nullptr || file->kind != item::string || line->kind != item::integer) continue;
    // Offsets in the section count from the start of the unit: a unit at 400 with an event at 12
    // is recorded as 412.
    source_events.push_back({int32_t(code_offset + ofs->number), file->text, int32_t(line->number)});
  }
  return true;
}

void read_debug_section(const unsigned char *p, size_t len)
{
  const unsigned char *end = p + len;
  auto be = [&](const unsigned char *q) {
    return int32_t((uint32_t(q[0]) << 24) | (uint32_t(q[1]) << 16) | (uint32_t(q[2]) << 8) | q[3]);
  };
  if (len < 4) return;
  int32_t units = be(p);
  p += 4;
  for (int32_t u = 0; u < units && end - p >= 4; u++) {
    int32_t code_offset = be(p);
    p += 4;
    // Without a readable event list the start of the next unit is unknown, so reading ends; events
    // already collected stay.
    if (!read_events(p, end, code_offset)) return;
    // The unit's directories: skipped.
    if (end - p < 20) return;
    // The skipped value has the same header as the events: 20 bytes, with the length of the data
    // at bytes 4 to 7.
    uint32_t dlen = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
    if (uint32_t(end - p - 20) < dlen) return;
    p += 20 + dlen;
  }
}

// The source location of an event at offset in the main code, or null.
const source_event *event_at(int32_t fragment, int32_t offset)
{
  if (fragment != 0) return nullptr;
  for (const source_event &e : source_events)
    if (e.offset == offset) return &e;
  return nullptr;
}

// Finds the sections from the end of the file. The last 16 bytes begin with the number of table
// entries, the table of 8-byte entries (name, length) stands before them, and the section data
// before that. A file that does not fit this layout leaves the lists empty; only one that cannot
// be opened is fatal.
void read_code_offsets(const char *path)
{
  FILE *f = fopen(path, "rb");
  if (f == nullptr) die("cannot open the program");
  std::vector<unsigned char> file;
  unsigned char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) file.insert(file.end(), buf, buf + n);
  fclose(f);
  auto be32 = [&](size_t at) {
    return (uint32_t(file[at]) << 24) | (uint32_t(file[at + 1]) << 16) | (uint32_t(file[at + 2]) << 8) | file[at + 3];
  };
  if (file.size() < 16) return;
  uint64_t count = be32(file.size() - 16);
  if (16 + 8 * count > file.size()) return;
  // With 1000 bytes and three entries the table starts at 1000 - 16 - 24 = 960.
  size_t table = file.size() - 16 - size_t(8 * count);
  uint64_t end = table;
  size_t code_at = 0, code_len = 0;
  bool found = false, found_debug = false;
  // The table holds lengths but no positions, so the walk goes backwards from the table. If the
  // last section has 60 bytes and the table is at 960, it covers 900 to 959 and the one before it
  // ends at 900.
  for (uint64_t i = count; i-- > 0;) {
    size_t entry = table + size_t(8 * i);
    uint64_t len = be32(entry + 4);
    // Tested before any subtraction, which would otherwise wrap around.
    if (len > end) return;
    if (!found && memcmp(&file[entry], "CODE", 4) == 0) {
      code_at = size_t(end - len);
      code_len = size_t(len);
      found = true;
    }
    if (!found_debug && memcmp(&file[entry], "DBUG", 4) == 0) {
      read_debug_section(&file[size_t(end - len)], size_t(len));
      found_debug = true;
    }
    end -= len;
  }
  if (!found) return;
  std::vector<uint32_t> words(code_len / 4);
  memcpy(words.data(), &file[code_at], words.size() * 4);
  for (size_t pc = 0; pc < words.size();) {
    instruction_offsets.push_back(int32_t(pc * 4));
    uint32_t op = words[pc];
    if (op >= uint32_t(instruction_count)) break;  // data or garbage: stop decoding
    size_t next = pc + 1 + size_t(instructions[op].operand_words);
    // The operand word holds two table sizes, one in each half. 0x00020003 means 3 + 2 entries, so
    // the next instruction is at pc + 7. For the other case a count of 2 gives pc + 5. Reading
    // these tables as instructions would put events into the middle of data.
    if (op == opcode_dispatch && pc + 1 < words.size())
      next = pc + 2 + (words[pc + 1] & 0xFFFF) + (words[pc + 1] >> 16);
    else if (op == opcode_make_rec_closures && pc + 1 < words.size())
      next = pc + 3 + words[pc + 1];
    pc = next;
  }
}

// ---------------------------------------------------------------------------
// Events.

enum class stop { breakpoint, event, exited, uncaught, other };

// Skips a marshalled value (the 'D' notification's events).
void skip_marshalled()
{
  unsigned char head[32];
  recv_bytes(head, 20);
  uint32_t magic = (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) | head[3];
  uint64_t len;
  // This header is 32 bytes long and has its length in eight bytes from position 8; the other is
  // 20 bytes long with a four-byte length.
  if (magic == 0x8495A6BFu) {
    recv_bytes(head + 20, 12);
    len = 0;
    for (int i = 8; i < 16; i++) len = len << 8 | head[i];
  } else {
    len = (uint32_t(head[4]) << 24) | (uint32_t(head[5]) << 16) | (uint32_t(head[6]) << 8) | head[7];
  }
  char sink[4096];
  while (len > 0) {
    size_t n = len < sizeof sink ? size_t(len) : sizeof sink;
    recv_bytes(sink, n);
    len -= n;
  }
}

void print_location(int32_t fragment, int32_t offset)
{
  printf("%d:%d", fragment, offset);
  if (const source_event *e = event_at(fragment, offset)) printf(" (%s:%d)", e->file.c_str(), e->line);
}

// Runs for count events and reports where the program stopped.
stop go(int32_t count)
{
  fflush(stdout);
  // Output is flushed first so that it appears before anything the program prints once it is
  // resumed.
  request('g', count);
  for (;;) {
    char code;
    recv_bytes(&code, 1);
    if (code == 'D') skip_marshalled();
    // These two notifications carry one more word ahead of the fields that the notifications
    // share; it must be read to stay in step.
    if (code == 'L' || code == 'U') get_word();
    get_word();  // the event count
    int32_t dist = get_word(), fragment = get_word(), offset = get_word();
    // A new stop makes the old frame distances meaningless, so any selection made with up is
    // dropped.
    frames.assign(1, dist);
    switch (code) {
      case 'b':
        printf("stopped at ");
        print_location(fragment, offset);
        printf(" (breakpoint)\n");
        return stop::breakpoint;
      case 'e':
        printf("stopped at ");
        print_location(fragment, offset);
        printf("\n");
        return stop::event;
      case 'x': printf("program exits\n"); return stop::exited;
      case 'u': printf("uncaught exception\n"); return stop::uncaught;
      default:  // code loaded or unloaded, debug information, trap barrier: go on
        fflush(stdout);
        request('g', count);
    }
  }
}

// Resumes the process and discards what it sends until it closes the connection. request writes to
// active, so p has to be the active process.
void finish_process(process p)
{
  request('g', 0);
  char c;
  while (recv_bytes_from(p.fd, &c, 1)) {}
  close(p.fd);
}

void end_active()
{
  if (active.fd < 0) return;
  finish_process(active);
  // Only the process started by start_program is our child and can be waited for. A checkpoint
  // copy is created by the program itself, so no exit status is available for it.
  if (active.pid == launched) {
    int status;
    while (waitpid(launched, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) printf("program exited with code %d\n", WEXITSTATUS(status));
    else if (WIFSIGNALED(status)) printf("program killed by signal %d\n", WTERMSIG(status));
    launched = -1;
  } else {
    printf("program ended\n");
  }
  // Makes running false, so run or step can start a fresh program.
  active = process();
}

void start_program()
{
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) die("cannot fork");
  if (pid == 0) {
    setenv("VESK_DEBUG_SOCKET", socket_path.c_str(), 1);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(lorvrun.c_str()));
    for (auto &a : program_args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    fprintf(stderr, "%s: cannot run %s: %s\n", program_name, lorvrun.c_str(), strerror(errno));
    // Ends the child without flushing stdio buffers or running exit handlers copied from the
    // debugger.
    _exit(127);
  }
  launched = pid;
  active.fd = accept_connection();
  // The first connection of a program sends -1 and then its process id; the connection of a
  // checkpoint copy sends the id alone.
  if (word_from(active.fd) != -1) die("unexpected greeting from the program");
  active.pid = word_from(active.fd);
  events_planted = false;
  // The new process knows nothing of breakpoints set earlier or while no program was running.
  for (const location &b : breakpoints) request('B', b.fragment, b.offset);
}

void after_stop(stop s)
{
  if (s == stop::exited || s == stop::uncaught) end_active();
}

// ---------------------------------------------------------------------------
// Values.

void print_value(uint32_t v, int depth);

// Field i: the flag (1 for a double) and the bytes.
bool get_field(uint32_t v, int32_t i, uint32_t *raw, double *d)
{
  request_raw('F', v);
  unsigned char b[4] = {static_cast<unsigned char>(uint32_t(i) >> 24), static_cast<unsigned char>(uint32_t(i) >> 16),
                        static_cast<unsigned char>(uint32_t(i) >> 8), static_cast<unsigned char>(i)};
  send_bytes(b, 4);
  char flag;
  recv_bytes(&flag, 1);
  if (flag == 1) {
    recv_bytes(d, 8);
    return true;
  }
  *raw = get_raw();
  return false;
}

std::string read_string(uint32_t v, uint32_t words)
{
  std::string bytes;
  for (uint32_t i = 0; i < words; i++) {
    uint32_t w = 0;
    double d;
    get_field(v, int32_t(i), &w, &d);
    bytes.append(reinterpret_cast<const char *>(&w), 4);
  }
  if (bytes.empty()) return bytes;
  // The last byte tells how many padding bytes stand before it. One word holding 'a' 'b' 00 01 has
  // padding 1, so 4 - 1 - 1 = 2 bytes remain. The comparison keeps an odd last byte from making
  // the length negative.
  size_t pad = static_cast<unsigned char>(bytes.back());
  bytes.resize(bytes.size() - 1 - (pad < bytes.size() ? pad : 0));
  return bytes;
}

void print_value(uint32_t v, int depth)
{
  if (v == 0) {
    printf("<unknown>");
    return;
  }
  // An odd word is an integer shifted left by one with the low bit set: 7 prints as 3, and the
  // signed shift keeps negative numbers negative.
  if (v & 1) {
    printf("%d", int32_t(v) >> 1);
    return;
  }
  request_raw('H', v);
  uint32_t hd = uint32_t(get_word());
  // The header has the size in words above bit 10 and the tag in the low eight bits: 0x8FC is a
  // block of 2 words with tag 252.
  uint32_t size = hd >> 10, tag = hd & 0xFF;
  if (hd == 0 && v != 0) {
    // Either an atom or nothing the runtime knows of.
    printf("<pointer 0x%x>", v);
    return;
  }
  if (tag == 252) {
    std::string s = read_string(v, size);
    putchar('"');
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') printf("\\%c", c);
      else if (c == '\n') printf("\\n");
      else if (c < 32 || c >= 127) printf("\\x%02x", c);
      else putchar(c);
    }
    putchar('"');
    return;
  }
  if (tag == 253) {
    uint32_t lo, hi;
    double d;
    get_field(v, 0, &lo, &d);
    get_field(v, 1, &hi, &d);
    // The double fills two words with the low half first, so they are joined into 64 bits before
    // being copied.
    uint64_t bits = uint64_t(hi) << 32 | lo;
    memcpy(&d, &bits, 8);
    printf("%.17g", d);
    return;
  }
  if (tag == 247) {
    request_raw('C', v);
    int32_t fragment = get_word(), offset = get_word();
    printf("<closure ");
    print_location(fragment, offset);
    printf(">");
    return;
  }
  if (tag == 254) {
    printf("[|");
    // Elements are doubles of two words each, so the array has size / 2 of them.
    for (uint32_t i = 0; i < size / 2 && i < print_fields; i++) {
      uint32_t raw;
      double d = 0;
      get_field(v, int32_t(i), &raw, &d);
      printf("%s%.17g", i ? "; " : " ", d);
    }
    printf(size / 2 > print_fields ? "; ... |]" : " |]");
    return;
  }
  // Comes after the tags handled above, so it catches 251 and 255, whose words are not printed as
  // values.
  if (tag >= 251) {
    printf("<block of tag %u, %u words>", tag, size);
    return;
  }
  printf("[%u:", tag);
  // The depth limit also ends the printing of a value that contains itself.
  if (depth >= print_depth) {
    printf(" ...]");
    return;
  }
  for (uint32_t i = 0; i < size && i < print_fields; i++) {
    uint32_t raw = 0;
    double d;
    get_field(v, int32_t(i), &raw, &d);
    printf(i ? ", " : " ");
    print_value(raw, depth + 1);
  }
  printf(size > print_fields ? ", ...]" : "]");
}

// ---------------------------------------------------------------------------
// Frames.

void report_frame(int index)
{
  request('f');
  int32_t dist = get_word(), fragment = get_word(), offset = get_word();
  (void)dist;
  printf("#%d ", index);
  print_location(fragment, offset);
  printf("\n");
}

// Words 1 and 2 of a return frame are the caller's environment and its
// count of extra arguments (an integer); a handler's frame holds there the
// previous handler's stack address, which is no value. Read from the
// frame at distance from, below the candidate at distance to.
bool is_return_frame(int32_t from, int32_t to)
{
  // 'L' counts words from the selected frame, hence the return to from before reading. With from
  // 40 and to 35 the words are 3 and 4, the last two between the frames. The candidate is selected
  // again afterwards.
  request('S', from);
  request('L', from - to - 2);
  uint32_t env = get_raw();
  request('L', from - to - 1);
  uint32_t extra = get_raw();
  request('S', to);
  // An integer has its low bit set, so an even word here rules the candidate out without another
  // request.
  if ((extra & 1) == 0) return false;
  if (env & 1) return true;
  request_raw('H', env);
  if (get_word() != 0) return true;
  // An atom or no value at all: only a value can be marshalled.
  request_raw('M', env);
  unsigned char head[20];
  recv_bytes(head, 4);
  // Four zero bytes are the whole reply when there is no marshalled value; otherwise the rest of
  // the header and the data must be drained.
  if (memcmp(head, "\0\0\0\0", 4) == 0) return false;
  recv_bytes(head + 4, 16);
  uint32_t len = (uint32_t(head[4]) << 24) | (uint32_t(head[5]) << 16) | (uint32_t(head[6]) << 8) | head[7];
  std::vector<char> sink(len);
  recv_bytes(sink.data(), len);
  return true;
}

// The caller of the current frame: the first local size that leads to a
// return address. False at the outermost frame (the current one stays).
bool frame_up()
{
  for (int32_t s = 0; s < 4096; s++) {
    // Each size is a guess at how many words the frame keeps above its return address. A reply of
    // -1 means that no frame was found there.
    request('U', s);
    int32_t dist = get_word();
    if (dist == -1) {
      // Past the stack: no size further up can work either.
      request('f');
      int32_t here = get_word();
      get_word();
      get_word();
      // A size of s takes s + 3 words off the distance. With 10 words left, size 6 still leaves 1,
      // but size 7 leaves none and larger ones cannot help.
      if (here - s - 3 <= 0) return false;
      continue;
    }
    get_word();
    get_word();
    if (!is_return_frame(frames.back(), dist)) {
      // 'U' has moved the program to the rejected candidate, so the frame we came from is selected
      // again before the next size is tried.
      request('S', frames.back());
      continue;
    }
    frames.push_back(dist);
    return true;
  }
  return false;
}

void backtrace()
{
  request('S', frames[0]);
  int index = 0;
  report_frame(index++);
  while (frame_up()) report_frame(index++);
  request('S', frames.back());
  // The callers pushed by frame_up are dropped, so the innermost frame is the current one after a
  // backtrace.
  frames.resize(1);
  request('S', frames[0]);
}

// ---------------------------------------------------------------------------
// Commands.

bool parse_location(const std::string &arg, int32_t *fragment, int32_t *offset)
{
  char *end;
  const char *s = arg.c_str();
  long a = strtol(s, &end, 0);
  if (end == s) return false;
  if (*end == ':') {
    const char *t = end + 1;
    long b = strtol(t, &end, 0);
    if (end == t || *end) return false;
    *fragment = int32_t(a);
    *offset = int32_t(b);
    return true;
  }
  if (*end) return false;
  *fragment = 0;
  *offset = int32_t(a);
  return true;
}

// FILE:LINE: the first event of that line in the DBUG section.
bool source_location(const std::string &arg, int32_t *fragment, int32_t *offset)
{
  // The last colon separates the line number, so the file name may contain colons itself.
  size_t colon = arg.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string file = arg.substr(0, colon);
  char *end;
  long line = strtol(arg.c_str() + colon + 1, &end, 10);
  if (*end || end == arg.c_str() + colon + 1) return false;
  bool found = false;
  for (const source_event &e : source_events) {
    if (e.file != file || e.line != line) continue;
    // Events need not be sorted by offset, so the smallest one on the line is kept.
    if (!found || e.offset < *offset) *offset = e.offset;
    found = true;
  }
  *fragment = 0;
  return found;
}

bool running() { return active.fd >= 0; }

// Sends one request for each instruction, which is why it waits for the first step instead of
// happening at every start.
void plant_events()
{
  if (events_planted) return;
  for (int32_t ofs : instruction_offsets) request('e', 0, ofs);
  events_planted = true;
}

void print_help()
{
  printf("commands: run, continue, break [FRAG:]OFFSET, delete [FRAG:]OFFSET, step [N], backtrace,\n"
         "  frame, up, down, print accu|local N|env N|global N, checkpoint, goback [N], quit\n");
}

// Returns false only for quit; failures that leave the connection usable are printed and the
// session goes on.
bool command(const std::string &line)
{
  std::vector<std::string> w;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
    if (j > i) w.push_back(line.substr(i, j - i));
    i = j;
  }
  if (w.empty() || w[0][0] == '#') return true;
  const std::string &c = w[0];
  if (c == "quit" || c == "q") return false;
  if (c == "help") {
    print_help();
    return true;
  }
  int32_t fragment = 0, offset = 0;
  // The location is resolved here for break and delete alike, in the numeric form first and then
  // as FILE:LINE.
  if ((c == "break" || c == "b" || c == "delete") && w.size() == 2 && !parse_location(w[1], &fragment, &offset) &&
      !source_location(w[1], &fragment, &offset)) {
    printf("no code at %s\n", w[1].c_str());
    return true;
  }
  if ((c == "break" || c == "b" || c == "delete") && w.size() == 2) {
    for (size_t k = 0; k < breakpoints.size(); k++)
      if (breakpoints[k].fragment == fragment && breakpoints[k].offset == offset) breakpoints.erase(breakpoints.begin() + long(k--));
    if (c != "delete") breakpoints.push_back({fragment, offset});
    // Without a running program the list alone is changed; start_program sends it later.
    if (running()) request(c == "delete" ? 'i' : 'B', fragment, offset);
    printf("%s ", c == "delete" ? "deleted breakpoint at" : "breakpoint at");
    print_location(fragment, offset);
    printf("\n");
    return true;
  }
  // step may be the first command of a session; run starts the program in its own branch, and the
  // commands below the running test do not.
  if (!running() && (c == "step" || c == "s")) start_program();
  if (c == "run" || c == "r") {
    if (!running()) start_program();
    after_stop(go(run_forever));
    return true;
  }
  if (c == "goback") {
    // Checkpoints are numbered from 1, so without an argument the newest one is taken; with an
    // empty list that gives 0, which is refused.
    size_t n = w.size() > 1 ? size_t(strtoul(w[1].c_str(), nullptr, 10)) : checkpoints.size();
    if (n == 0 || n > checkpoints.size()) {
      printf("no checkpoint %zu\n", n);
      return true;
    }
    // A copy of the checkpoint goes on; the checkpoint stays for later.
    process back = checkpoints[n - 1];
    // request and get_word use active, so the checkpoint takes its place for this exchange. The
    // old process is put back before the result is tested, so a failed goback leaves the session
    // where it was.
    process old = active;
    active = back;
    request('c');
    int32_t pid = get_word();
    active = old;
    if (pid < 0) {
      printf("goback failed\n");
      return true;
    }
    process copy;
    copy.fd = accept_connection();
    copy.pid = word_from(copy.fd);
    if (running()) {
      // The process being left is stopped only once its replacement has connected.
      request('s');
      close(active.fd);
    }
    // If it was our own child it is waited for here, so that it does not stay behind as a zombie;
    // the copy that takes over is not our child.
    if (launched > 0) {
      int status;
      waitpid(launched, &status, 0);
      launched = -1;
    }
    active = copy;
    request('0');
    frames.assign(1, get_word());
    get_word();
    get_word();
    printf("back at checkpoint %zu\n", n);
    report_frame(0);
    return true;
  }
  if (!running()) {
    printf("no program is running (run starts it)\n");
    return true;
  }
  if (c == "continue" || c == "c") {
    after_stop(go(run_forever));
  } else if (c == "step" || c == "s") {
    // Zero, negative numbers and text that is no number all count as one step.
    long n = w.size() > 1 ? strtol(w[1].c_str(), nullptr, 10) : 1;
    // Must come before go, which counts the events planted here.
    plant_events();
    after_stop(go(int32_t(n > 0 ? n : 1)));
  } else if (c == "backtrace" || c == "bt") {
    backtrace();
  } else if (c == "frame") {
    report_frame(int(frames.size()) - 1);
  } else if (c == "up") {
    if (frame_up()) report_frame(int(frames.size()) - 1);
    else printf("at the outermost frame\n");
  } else if (c == "down") {
    if (frames.size() > 1) {
      frames.pop_back();
      // The program is told as well, because print and frame work on the frame it has selected.
      request('S', frames.back());
      report_frame(int(frames.size()) - 1);
    } else {
      printf("at the innermost frame\n");
    }
  } else if ((c == "print" || c == "p") && w.size() >= 2) {
    uint32_t v;
    long n = w.size() > 2 ? strtol(w[2].c_str(), nullptr, 0) : 0;
    if (w[1] == "accu") request('A');
    else if (w[1] == "local") request('L', int32_t(n));
    else if (w[1] == "env") request('E', int32_t(n));
    else if (w[1] == "global") request('G', int32_t(n));
    else {
      printf("print what? (accu, local N, env N, global N)\n");
      return true;
    }
    v = get_raw();
    print_value(v, 0);
    printf("\n");
  } else if (c == "checkpoint") {
    request('c');
    // The reply gives the id of the copy or a negative number. On success the copy opens a
    // connection of its own, which must be accepted before another process connects.
    int32_t pid = get_word();
    if (pid < 0) {
      printf("checkpoint failed\n");
      return true;
    }
    process p;
    p.fd = accept_connection();
    p.pid = word_from(p.fd);
    checkpoints.push_back(p);
    printf("checkpoint %zu\n", checkpoints.size());
  } else {
    printf("unknown command: %s\n", line.c_str());
  }
  return true;
}

void usage()
{
  fprintf(stderr, "usage: %s [-r lorvrun] program.byte [argument]...\n", program_name);
  exit(2);
}

}  // namespace

int main(int argc, char **argv)
{
  int i = 1;
  // Options end at the first word without a dash or at "--", so the program's own arguments can
  // start with a dash.
  while (i < argc && argv[i][0] == '-') {
    if (strcmp(argv[i], "-r") == 0 && i + 1 < argc) {
      lorvrun = argv[i + 1];
      i += 2;
    } else if (strcmp(argv[i], "--") == 0) {
      i++;
      break;
    } else {
      usage();
    }
  }
  if (i >= argc) usage();
  // The program's path comes first in this list: it is the file decoded below and also the first
  // argument given to lorvrun.
  for (; i < argc; i++) program_args.push_back(argv[i]);
  // Writing to a program that has died then returns an error to send_bytes instead of killing the
  // debugger before its cleanup.
  signal(SIGPIPE, SIG_IGN);
  read_code_offsets(program_args[0].c_str());
  open_listener();
  std::string line;
  char buf[4096];
  bool go_on = true;
  // End of input ends the session just as quit does, so a script needs no closing command.
  while (go_on && fgets(buf, sizeof buf, stdin) != nullptr) {
    line = buf;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    go_on = command(line);
    fflush(stdout);
  }
  process current = active;
  // Checkpoints are separate processes waiting on their connections, so each is told to stop
  // before its connection is closed. active is borrowed for this because request writes there.
  for (process &p : checkpoints) {
    active = p;
    request('s');
    close(p.fd);
  }
  active = current;
  if (running()) {
    request('s');
    close(active.fd);
    if (launched > 0) waitpid(launched, nullptr, 0);
  }
  unlink(socket_path.c_str());
  rmdir(socket_dir.c_str());
  return 0;
}
