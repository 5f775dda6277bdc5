// Channels over temporary files and pipes: buffering and positions, line
// scanning, partial and interrupted writes, closing, reference counts and
// the finaliser, and the channel digest.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "interp_harness.h"
#include "test_support.h"
#include "vesk/alloc.h"
#include "vesk/custom.h"
#include "vesk/io.h"
#include "vesk/md5.h"
#include "vesk/misc.h"

extern "C" {
// The tests call these primitives as plain C functions, so integer arguments must be tagged with
// VESK_INT and results are compared in tagged form.
value vesk_ml_open_descriptor_in(value fd);
value vesk_ml_open_descriptor_out(value fd);
value vesk_ml_out_channels_list(value unit);
value vesk_ml_close_channel(value vchan);
value vesk_ml_set_channel_name(value vchan, value name);
value vesk_ml_flush(value vchan);
value vesk_ml_output_char(value vchan, value c);
value vesk_ml_output_bytes(value vchan, value buf, value ofs, value len);
value vesk_ml_input(value vchan, value buf, value ofs, value len);
value vesk_ml_input_int(value vchan);
value vesk_ml_pos_in(value vchan);
value vesk_ml_pos_in_64(value vchan);
value vesk_ml_seek_in(value vchan, value pos);
value vesk_ml_channel_size(value vchan);
value vesk_channel_descriptor(value vchan);
value vesk_md5_chan(value vchan, value len);
}

using lorv_test::GlobalData;
using lorv_test::Program;

namespace {

// ---------------------------------------------------------------------------
// Running an operation inside bytecode, so that its exception can be looked at.

value (*current_action)(void) = nullptr;
// The bytecode passes one dummy argument, which is ignored. The real work is reached through
// current_action, so that pointer must be set before the program runs.
value prim_action(value) { return current_action(); }
const lorv_test::primitive_map action_prims = {{"test_action", reinterpret_cast<void *>(prim_action)}};

// "Sys_error: msg", "End_of_file", ... or "" when nothing was raised.
std::string action_error(value (*action)(void))
{
  // The program loads a dummy 0, calls the primitive and halts. An action that returns normally
  // makes run() yield its result, while one that raises makes run() yield an exception result
  // instead of unwinding through the test.
  current_action = action;
  Program p("LOAD_INT 0\nEXT_CALL1 test_action\nHALT", action_prims);
  // The stack pointer is saved here and put back after the run, so whatever a raising action
  // leaves on the interpreter stack does not carry over into the next call.
  value *sp_before = Vesk_state->extern_sp;
  value r = p.run();
  Vesk_state->extern_sp = sp_before;
  if (!VESK_IS_EXCEPTION_RESULT(r)) return "";
  value exn = VESK_EXTRACT_EXCEPTION(r);
  // An exception without an argument is the constructor block itself, tagged TAG_OBJECT. One with
  // an argument is a block holding the constructor in field 0 and the argument in field 1. Either
  // way the name is field 0 of the constructor.
  bool constant = VESK_TAG_VAL(exn) == TAG_OBJECT;
  value ctor = constant ? exn : VESK_FIELD(exn, 0);
  std::string s = VESK_STRING_VAL(VESK_FIELD(ctor, 0));
  // Field 1 is read as a string, so actions may only raise exceptions whose argument is a string,
  // as Sys_error has here.
  if (!constant) s += std::string(": ") + VESK_STRING_VAL(VESK_FIELD(exn, 1));
  return s;
}

// Letters step by 7 and shift by one more every 251 bytes, so a lost or repeated stretch shows up
// in a comparison. Index 0 gives 'a', 1 gives 'h', and 251 gives (1757 + 1) % 26 = 16, 'q'. No
// newline occurs, which the line scanning tests rely on.
std::string pattern(size_t n)
{
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char('a' + (i * 7 + i / 251) % 26);
  return s;
}

// One read on a pipe may return less than was asked for, so this loops until n bytes have arrived.
// End of file or an error ends it early with a shorter string. On an empty blocking pipe whose
// write end is open it waits.
std::string read_all(int fd, size_t n)
{
  std::string s(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, s.data() + got, n - got);
    if (r <= 0) break;
    got += size_t(r);
  }
  s.resize(got);
  return s;
}

// Only the pointer is compared and chan is not dereferenced, so the question may be asked about a
// record that has already been freed.
bool is_listed(struct channel *chan)
{
  for (struct channel *c = vesk_all_opened_channels; c != nullptr; c = c->next_channel)
    if (c == chan) return true;
  return false;
}

// Shared with the captureless actions.
struct channel *the_channel = nullptr;
// Captureless lambdas convert to plain function pointers but cannot see a test's locals, hence the
// globals. A test that stores a heap value here registers its address as a local root for as long
// as it needs it.
value the_value = VESK_UNIT;
int pipe_fds[2] = {-1, -1};

// What the collector does to a dead channel value, after which the block
// must never be finalised again.
custom_operations inert_ops = {"_chan_inert", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
// The operations pointer sits in the value's own block, not in the channel record, so it can be
// replaced even after the finaliser has freed the record. From then on v must not be used as a
// channel.
void finalise_as_collected(value v)
{
  vesk_finalize_channel(v);
  VESK_CUSTOM_OPS_VAL(v) = &inert_ops;
}

// Googletest builds a new fixture for each test, so each one gets its own dir_ and the fixed names
// "in" and "out" do not clash between tests.
class IoTest : public ::testing::Test {
 protected:
  void SetUp() override { lorv_test::start_interpreter(); }
  // The channel takes over the descriptor opened here, so the test closes the channel and not the
  // file.
  struct channel *open_in(const std::string &contents)
  {
    std::string path = dir_.write("in", contents);
    return vesk_open_descriptor_in(open(path.c_str(), O_RDONLY));
  }
  std::string out_path() const { return dir_.file("out"); }
  struct channel *open_out() { return vesk_open_descriptor_out(open(out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)); }
  lorv_test::TempDir dir_;
};

TEST_F(IoTest, OutputStaysBufferedUntilFlushed)
{
  struct channel *c = open_out();
  vesk_putch(c, 'x');
  // The word goes out as four bytes with the highest first, which the expected file contents below
  // spell out.
  vesk_putword(c, 0x01020304);
  vesk_really_putblock(c, "yz", 2);
  EXPECT_EQ(lorv_test::read_file(out_path()), "");
  // The position counts buffered bytes as well: 1 character + 4 bytes of the word + 2 of the block
  // = 7, while the file is still empty.
  EXPECT_EQ(vesk_pos_out(c), 7);
  vesk_flush(c);
  EXPECT_EQ(lorv_test::read_file(out_path()), std::string("x\x01\x02\x03\x04yz", 7));
  EXPECT_EQ(c->cursor, c->buffer);
  // After the flush the buffer is empty and position alone accounts for the 7 bytes written.
  EXPECT_EQ(c->position, 7);
  vesk_close_channel(c);
}

TEST_F(IoTest, BlocksLargerThanTheBufferArriveWhole)
{
  struct channel *c = open_out();
  // More than three buffers of data cannot wait in memory, so the block call has to write along
  // the way. The single '<' put first keeps the data from lining up with the start of the buffer.
  std::string data = pattern(3 * CHANNEL_BUFFER_SIZE + 123);
  vesk_putch(c, '<');
  vesk_really_putblock(c, data.data(), vesk_intnat(data.size()));
  EXPECT_EQ(vesk_pos_out(c), int64_t(data.size() + 1));
  vesk_flush(c);
  EXPECT_EQ(lorv_test::read_file(out_path()), "<" + data);
  // Offset 1 is the first byte of data, so '#' replaces that byte only. The file starts with "<ah"
  // before and "<#h" after, which shows that the seek neither truncates nor shifts the rest.
  vesk_seek_out(c, 1);
  vesk_putch(c, '#');
  vesk_flush(c);
  EXPECT_EQ(lorv_test::read_file(out_path()).substr(0, 3), "<#" + data.substr(1, 1));
  vesk_close_channel(c);
}

TEST_F(IoTest, ReadsTakeWhatIsBufferedBeforeReadingAgain)
{
  std::string data = pattern(CHANNEL_BUFFER_SIZE + 10);
  struct channel *c = open_in(data);
  char buf[16];
  EXPECT_EQ(vesk_getch(c), static_cast<unsigned char>(data[0]));
  EXPECT_EQ(c->position, CHANNEL_BUFFER_SIZE) << "one read fills the whole buffer";
  // Leave 3 bytes buffered.
  c->cursor = c->data_end - 3;
  EXPECT_EQ(vesk_getblock(c, buf, 10), 3) << "a short count, no read";
  EXPECT_EQ(std::string(buf, 3), data.substr(CHANNEL_BUFFER_SIZE - 3, 3));
  // The file is 10 bytes longer than the buffer, so the second fill yields just those 10 although
  // 16 are asked for.
  EXPECT_EQ(vesk_getblock(c, buf, 16), 10) << "the empty buffer is refilled once";
  EXPECT_EQ(vesk_getblock(c, buf, 16), 0) << "end of file";
  EXPECT_EQ(vesk_pos_in(c), int64_t(data.size()));
  vesk_close_channel(c);
}

TEST_F(IoTest, InputPrimitiveCopiesAtMostWhatIsBuffered)
{
  GlobalData globals;
  // Both variables hold a valid value before they are registered, since the collector may look at
  // them from then on. They must be roots because the allocations below can trigger a collection.
  value v = VESK_UNIT, buf = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots2(&roots, &v, &buf);
  v = vesk_ml_open_descriptor_in(VESK_INT(open(dir_.write("in", "0123456789abcdef").c_str(), O_RDONLY)));
  buf = vesk_alloc_string(32);
  EXPECT_EQ(vesk_ml_input(v, buf, VESK_INT(0), VESK_INT(10)), VESK_INT(10)) << "one read, at most 10";
  // 10 of the 16 bytes are consumed so far. This skips to offset 13, leaving "def" buffered, so
  // the next call returns 3 rather than the 10 requested.
  VESK_CHANNEL_VAL(v)->cursor = VESK_CHANNEL_VAL(v)->data_end - 3;
  EXPECT_EQ(vesk_ml_input(v, buf, VESK_INT(20), VESK_INT(10)), VESK_INT(3));
  EXPECT_EQ(std::string(VESK_STRING_VAL(buf) + 20, 3), "def");
  EXPECT_EQ(vesk_ml_input(v, buf, VESK_INT(0), VESK_INT(10)), VESK_INT(0)) << "end of file";
  vesk_ml_close_channel(v);
  vesk_pop_local_roots(&roots);
}

// A positive result is the length of the line including its newline. A negative one is minus the
// number of bytes available when no newline was found, either at end of file or because the buffer
// is full. Zero means end of file with nothing buffered.
struct scan_case {
  const char *name;
  std::string contents;
  vesk_intnat expected;
};

// "ab\ncd" gives 3 because the newline counts. The last two cases sit on either side of the limit:
// a line that fills the buffer exactly, newline included, is still found, and a longer one is
// reported as a full buffer without a newline.
const scan_case scan_cases[] = {
    {"LineWithNewline", "ab\ncd", 3},
    {"NoNewlineAtEndOfFile", "ab", -2},
    {"EmptyFile", "", 0},
    {"LongerThanTheBuffer", std::string(CHANNEL_BUFFER_SIZE + 5, 'l') + "\n", -CHANNEL_BUFFER_SIZE},
    {"NewlineInTheLastBufferByte", std::string(CHANNEL_BUFFER_SIZE - 1, 'l') + "\nx", CHANNEL_BUFFER_SIZE},
};

class ScanLine : public IoTest, public ::testing::WithParamInterface<scan_case> {};

TEST_P(ScanLine, ReportsTheLineWithoutConsumingIt)
{
  struct channel *c = open_in(GetParam().contents);
  EXPECT_EQ(vesk_input_scan_line(c), GetParam().expected);
  EXPECT_EQ(vesk_pos_in(c), 0) << "nothing consumed";
  vesk_close_channel(c);
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ScanLine, ::testing::ValuesIn(scan_cases),
                         [](const ::testing::TestParamInfo<scan_case> &info) { return std::string(info.param.name); });

TEST_F(IoTest, ScanMovesUnreadBytesToTheFrontBeforeReadingMore)
{
  // The first line takes CHANNEL_BUFFER_SIZE - 1 bytes with its newline, so the first fill also
  // picks up the 'r' of "rest".
  std::string data = pattern(CHANNEL_BUFFER_SIZE - 2) + "\nrest\n";
  struct channel *c = open_in(data);
  EXPECT_EQ(vesk_input_scan_line(c), CHANNEL_BUFFER_SIZE - 1);
  // The scan consumes nothing, so the line is skipped by hand.
  c->cursor += CHANNEL_BUFFER_SIZE - 1;
  // The buffer holds one byte of the next line; the scan must read the rest.
  EXPECT_EQ(vesk_input_scan_line(c), 5);
  // The leftover 'r' now stands at the start of the buffer with the newly read bytes after it. The
  // logical position must not change through this move.
  EXPECT_EQ(c->cursor, c->buffer);
  EXPECT_EQ(std::string(c->cursor, 5), "rest\n");
  EXPECT_EQ(vesk_pos_in(c), CHANNEL_BUFFER_SIZE - 1);
  vesk_close_channel(c);
}

TEST_F(IoTest, SeekInsideTheBufferedWindowMovesOnlyTheCursor)
{
  std::string data = pattern(1000);
  struct channel *c = open_in(data);
  // This one read buffers the entire file. position is the file offset of data_end, here 1000, so
  // the window covers offsets 0 to 1000.
  vesk_getch(c);
  char *data_end = c->data_end;
  vesk_seek_in(c, 500);
  EXPECT_EQ(c->data_end, data_end);
  EXPECT_EQ(c->position, 1000);
  EXPECT_EQ(vesk_getch(c), static_cast<unsigned char>(data[500]));
  vesk_seek_in(c, 1000);
  EXPECT_EQ(c->cursor, c->data_end) << "the window's end is inside it";
  vesk_seek_in(c, 1001);
  EXPECT_EQ(c->cursor, c->buffer) << "one past the window empties the buffer";
  EXPECT_EQ(c->data_end, c->buffer);
  EXPECT_EQ(c->position, 1001);
  // The window is now empty at offset 1001, so going back to 3 cannot be served from memory and
  // the byte must be read from the file again.
  vesk_seek_in(c, 3);
  EXPECT_EQ(vesk_getch(c), static_cast<unsigned char>(data[3]));
  EXPECT_EQ(vesk_channel_size(c), 1000);
  EXPECT_EQ(vesk_pos_in(c), 4) << "the size leaves the position alone";
  vesk_close_channel(c);
}

TEST_F(IoTest, BinaryIntegersRoundTrip)
{
  struct channel *out = open_out();
  vesk_putword(out, 0x12345678);
  // All bits set shows the difference between the two readers: vesk_getword gives an unsigned
  // 32-bit number, while the primitive's result is the tagged integer -1.
  vesk_putword(out, 0xFFFFFFFF);
  vesk_flush(out);
  vesk_close_channel(out);
  value v = vesk_ml_open_descriptor_in(VESK_INT(open(out_path().c_str(), O_RDONLY)));
  EXPECT_EQ(vesk_getword(VESK_CHANNEL_VAL(v)), 0x12345678u);
  EXPECT_EQ(vesk_ml_input_int(v), VESK_INT(-1)) << "tagged as it comes";
  vesk_ml_close_channel(v);
}

TEST_F(IoTest, PipesHaveNoPosition)
{
  GlobalData globals;
  ASSERT_EQ(pipe(pipe_fds), 0);
  the_value = vesk_ml_open_descriptor_in(VESK_INT(pipe_fds[0]));
  local_root_frame roots;
  vesk_push_local_roots1(&roots, &the_value);
  // A pipe cannot be seeked, so there is no offset to start from and -1 marks the position as
  // unknown.
  EXPECT_EQ(VESK_CHANNEL_VAL(the_value)->position, -1);
  EXPECT_EQ(action_error([] { return vesk_ml_channel_size(the_value); }), std::string("Sys_error: ") + strerror(ESPIPE));
  vesk_ml_close_channel(the_value);
  vesk_pop_local_roots(&roots);
  // The channel owned only the read end, so the write end is closed separately.
  close(pipe_fds[1]);
}

// A pipe that holds one page and never blocks its writer.
void make_small_nonblocking_pipe()
{
  ASSERT_EQ(pipe(pipe_fds), 0);
  // The kernel may round the size up, and fcntl returns what it really set. The tests therefore
  // ask for the capacity again instead of assuming 4096.
  ASSERT_GE(fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096), 4096);
  fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
}

TEST_F(IoTest, PartialWritesKeepTheRestAtTheFrontOfTheBuffer)
{
  make_small_nonblocking_pipe();
  int capacity = fcntl(pipe_fds[1], F_GETPIPE_SZ);
  struct channel *c = vesk_open_descriptor_out(pipe_fds[1]);
  // With a capacity of 4096 this makes 12305 bytes. Successive partial flushes leave 8209, 4113
  // and 17 bytes in the buffer, and the fourth writes the last 17 and reports completion.
  std::string data = pattern(size_t(capacity) * 3 + 17);
  vesk_really_putblock(c, data.data(), vesk_intnat(data.size()));
  std::string received;
  while (!vesk_flush_partial(c)) {
    EXPECT_EQ(c->cursor - c->buffer, vesk_intnat(data.size() - received.size()) - capacity);
    // The pipe must be emptied in each round, because the next write would otherwise meet a full
    // non-blocking pipe and fail.
    received += read_all(pipe_fds[0], size_t(capacity));
  }
  received += read_all(pipe_fds[0], data.size() - received.size());
  EXPECT_EQ(received, data) << "no byte lost or repeated";
  vesk_close_channel(c);
  close(pipe_fds[0]);
}

TEST_F(IoTest, FullNonBlockingPipeRaisesSysBlockedIo)
{
  GlobalData globals;
  make_small_nonblocking_pipe();
  the_channel = vesk_open_descriptor_out(pipe_fds[1]);
  // Filling all but one byte sets up the case where a small write is refused: a non-blocking pipe
  // takes a write this short whole or not at all.
  std::string fill(size_t(fcntl(pipe_fds[1], F_GETPIPE_SZ)) - 1, 'f');
  ASSERT_EQ(write(pipe_fds[1], fill.data(), fill.size()), ssize_t(fill.size()));
  // Room for one byte: the write of 4 fails, the retry of 1 goes through.
  EXPECT_EQ(vesk_write_fd(pipe_fds[1], 0, "abcd", 4), 1);
  // The byte written above filled the pipe, so now even the retry with a single byte fails.
  // Sys_blocked_io has no argument, so the text is the bare name.
  EXPECT_EQ(action_error([] { return VESK_INT(vesk_write_fd(pipe_fds[1], 0, "bcd", 3)); }), "Sys_blocked_io");
  vesk_really_putblock(the_channel, "xy", 2);
  EXPECT_EQ(action_error([] {
              vesk_flush(the_channel);
              return VESK_UNIT;
            }),
            "Sys_blocked_io");
  EXPECT_EQ(the_channel->cursor - the_channel->buffer, 2) << "the unwritten bytes stay";
  vesk_close_channel(the_channel);
  close(pipe_fds[0]);
}

// ---------------------------------------------------------------------------
// Interrupted system calls: a reader thread drains a blocking pipe and keeps
// signalling the writer, whose write is interrupted or cut short.

volatile sig_atomic_t interruptions = 0;
// A real handler is needed, since an ignored signal would not interrupt a blocked write. It does
// no more than update a volatile sig_atomic_t, which is allowed inside a handler.
void count_interruption(int) { interruptions = interruptions + 1; }

// The job lives on the test's stack and is filled by the reader thread. The test looks at received
// only after pthread_join, so no lock is needed.
struct drain_job {
  pthread_t writer;
  size_t expected;
  std::string received;
};

// Each round signals the writer once and then takes at most 1024 bytes, so a big transfer meets
// many signals. The loop ends on the expected count and not on end of file, because the write end
// stays open until after the join.
void *drain_and_signal(void *arg)
{
  auto *job = static_cast<drain_job *>(arg);
  char buf[1024];
  while (job->received.size() < job->expected) {
    pthread_kill(job->writer, SIGUSR1);
    ssize_t r = read(pipe_fds[0], buf, sizeof buf);
    if (r <= 0) break;
    job->received.append(buf, size_t(r));
  }
  return nullptr;
}

TEST_F(IoTest, InterruptedWritesAreRetriedWithoutLoss)
{
  struct sigaction sa = {}, old = {};
  sa.sa_handler = count_interruption;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked write returns EINTR or a short count
  sigaction(SIGUSR1, &sa, &old);
  ASSERT_EQ(pipe(pipe_fds), 0);
  // A small pipe makes the writer block again and again, which gives the signals a chance to
  // arrive in the middle of a write.
  fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
  struct channel *c = vesk_open_descriptor_out(pipe_fds[1]);
  std::string data = pattern(CHANNEL_BUFFER_SIZE * 2 + 999);
  drain_job job{pthread_self(), data.size(), {}};
  pthread_t reader;
  ASSERT_EQ(pthread_create(&reader, nullptr, drain_and_signal, &job), 0);
  vesk_really_putblock(c, data.data(), vesk_intnat(data.size()));
  vesk_flush(c);
  pthread_join(reader, nullptr);
  // The old handler comes back only after the reader has finished. A SIGUSR1 arriving under the
  // default action would kill the process.
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(job.received, data);
  // Without this check the test would also pass if no signal had ever been handled.
  EXPECT_GT(interruptions, 0);
  vesk_close_channel(c);
  close(pipe_fds[0]);
}

// ---------------------------------------------------------------------------
// Closing, reference counts and finalisation.

TEST_F(IoTest, ClosedChannelsFailOnTheDescriptor)
{
  GlobalData globals;
  the_value = vesk_ml_open_descriptor_out(VESK_INT(open(out_path().c_str(), O_WRONLY | O_CREAT, 0644)));
  local_root_frame roots;
  vesk_push_local_roots1(&roots, &the_value);
  struct channel *c = VESK_CHANNEL_VAL(the_value);
  EXPECT_EQ(c->refs, 1);
  EXPECT_EQ(c->mode_bits & CHANNEL_REFCOUNTED, unsigned(CHANNEL_REFCOUNTED));
  // The character stays in the buffer, and the close below does not write it out. The empty file
  // at the end depends on this.
  vesk_ml_output_char(the_value, VESK_INT('q'));
  vesk_ml_close_channel(the_value);
  EXPECT_EQ(c->fd, -1);
  EXPECT_TRUE(is_listed(c)) << "the record stays until its last value dies";
  EXPECT_EQ(vesk_ml_flush(the_value), VESK_UNIT) << "flushing a closed channel is nothing";
  std::string bad_fd = std::string("Sys_error: ") + strerror(EBADF);
  // On an open channel a single character would just be buffered. On a closed one the very first
  // character must already report the bad descriptor.
  EXPECT_EQ(action_error([] { return vesk_ml_output_char(the_value, VESK_INT('r')); }), bad_fd);
  EXPECT_EQ(action_error([] { return vesk_channel_descriptor(the_value); }), bad_fd);
  EXPECT_EQ(action_error([] { return vesk_ml_input_int(the_value); }), bad_fd);
  EXPECT_EQ(lorv_test::read_file(out_path()), "") << "unwritten bytes are dropped";
  // No longer an output channel, so not listed for the exit code.
  for (value l = vesk_ml_out_channels_list(VESK_UNIT); l != VESK_INT(0); l = VESK_FIELD(l, 1))
    EXPECT_NE(VESK_CHANNEL_VAL(VESK_FIELD(l, 0)), c);
  // This was the only value counted in refs, and the channel is closed, so its finalisation
  // removes the record from the list.
  finalise_as_collected(the_value);
  EXPECT_FALSE(is_listed(c));
  vesk_pop_local_roots(&roots);
}

TEST_F(IoTest, OutChannelsListCountsEveryValueItMakes)
{
  value a = VESK_UNIT, b = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots2(&roots, &a, &b);
  a = vesk_ml_open_descriptor_out(VESK_INT(open(out_path().c_str(), O_WRONLY | O_CREAT, 0644)));
  // Duplicated descriptors let each channel close its own, although they share one open file.
  b = vesk_ml_open_descriptor_out(VESK_INT(dup(VESK_CHANNEL_VAL(a)->fd)));
  struct channel *runtime_only = vesk_open_descriptor_out(dup(VESK_CHANNEL_VAL(a)->fd));
  // The list is not registered as a root, so nothing may allocate on the interpreter's heap until
  // the loop below is done with it.
  value list = vesk_ml_out_channels_list(VESK_UNIT);
  // Newest record first in the list of records, so reversed here.
  ASSERT_TRUE(VESK_IS_BLOCK(list));
  int found = 0;
  struct channel *previous = nullptr;
  for (value l = list; l != VESK_INT(0); l = VESK_FIELD(l, 1)) {
    struct channel *c = VESK_CHANNEL_VAL(VESK_FIELD(l, 0));
    EXPECT_NE(c, runtime_only) << "records of the runtime itself are not listed";
    if (c == VESK_CHANNEL_VAL(a)) {
      // This requires a to be the very first element, so no older output channel opened through
      // the primitives may still be listed from an earlier test.
      EXPECT_EQ(previous, nullptr) << "a, opened first, comes first";
      found++;
    }
    if (c == VESK_CHANNEL_VAL(b)) found++;
    previous = c;
  }
  EXPECT_EQ(found, 2);
  // One reference is the value in a, the other is the new value that the list made for the same
  // record.
  EXPECT_EQ(VESK_CHANNEL_VAL(a)->refs, 2);
  vesk_close_channel(runtime_only);
  vesk_ml_close_channel(a);
  vesk_ml_close_channel(b);
  vesk_pop_local_roots(&roots);
}

TEST_F(IoTest, ChannelValuesCompareAndHashByRecordAddress)
{
  struct channel *c1 = open_in("1");
  struct channel *c2 = open_in("2");
  value a = VESK_UNIT, a2 = VESK_UNIT, b = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots3(&roots, &a, &a2, &b);
  a = vesk_alloc_channel(c1);
  // Two distinct values now wrap one record, so comparing them as equal shows that the record
  // counts and not the value block.
  a2 = vesk_alloc_channel(c1);
  b = vesk_alloc_channel(c2);
  EXPECT_EQ(VESK_CUSTOM_OPS_VAL(a)->id, std::string("_chan"));
  EXPECT_EQ(vesk_channel_operations.compare(a, a2), 0);
  // Which record lies lower in memory is up to the allocator, so the expected sign is worked out
  // here.
  int expected = uintptr_t(c1) < uintptr_t(c2) ? -1 : 1;
  EXPECT_EQ(vesk_channel_operations.compare(a, b), expected);
  EXPECT_EQ(vesk_channel_operations.compare(b, a), -expected);
  EXPECT_EQ(vesk_channel_operations.hash(a), vesk_intnat(uintptr_t(c1)));
  EXPECT_EQ(vesk_channel_operations.serialize, nullptr);
  // Records the runtime opened for itself ignore the finaliser.
  finalise_as_collected(a);
  EXPECT_TRUE(is_listed(c1));
  // Both values were counted, yet the finaliser did not lower the count, because these records
  // lack CHANNEL_REFCOUNTED.
  EXPECT_EQ(c1->refs, 2);
  // The records go away with the runtime's own close; their values must not outlive them.
  finalise_as_collected(a2);
  finalise_as_collected(b);
  vesk_pop_local_roots(&roots);
  vesk_close_channel(c1);
  vesk_close_channel(c2);
}

TEST_F(IoTest, FinaliserKeepsUnflushedOutputForTheExitCode)
{
  value v = vesk_ml_open_descriptor_out(VESK_INT(open(out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)));
  local_root_frame roots;
  vesk_push_local_roots1(&roots, &v);
  struct channel *c = VESK_CHANNEL_VAL(v);
  value name = vesk_copy_string("report.txt");
  vesk_ml_set_channel_name(v, name);
  value text = vesk_copy_string("hello");
  vesk_ml_output_bytes(v, text, VESK_INT(0), VESK_INT(5));
  // Warnings are switched on only around this finalisation and restored afterwards, since the
  // silent one at the end depends on the earlier setting.
  vesk_uintnat warnings_before = vesk_runtime_warnings;
  vesk_runtime_warnings = 1;
  testing::internal::CaptureStderr();
  finalise_as_collected(v);
  std::string err = testing::internal::GetCapturedStderr();
  vesk_runtime_warnings = warnings_before;
  EXPECT_NE(err.find("[lorv] channel opened on file 'report.txt' dies without being closed\n"
                     "[lorv] (moreover, it has unflushed data)\n"),
            std::string::npos)
      << err;
  // The count has dropped to 0, but "hello" is still in the buffer. Freeing the record now would
  // lose it, so it stays on the list.
  ASSERT_TRUE(is_listed(c));
  EXPECT_EQ(c->refs, 0);
  // The exit code finds it and flushes it.
  v = VESK_UNIT;
  // The list wraps the record in a new value, which takes refs from 0 back to 1. Storing it in v,
  // a registered root, keeps that value alive.
  for (value l = vesk_ml_out_channels_list(VESK_UNIT); l != VESK_INT(0); l = VESK_FIELD(l, 1))
    if (VESK_CHANNEL_VAL(VESK_FIELD(l, 0)) == c) v = VESK_FIELD(l, 0);
  ASSERT_NE(v, VESK_UNIT);
  EXPECT_EQ(c->refs, 1);
  vesk_ml_flush(v);
  EXPECT_EQ(lorv_test::read_file(out_path()), "hello");
  // Flushed and without warnings: the next finalisation frees it silently.
  testing::internal::CaptureStderr();
  finalise_as_collected(v);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(is_listed(c));
  vesk_pop_local_roots(&roots);
}

TEST_F(IoTest, PositionsBeyondTaggedIntegersOverflow)
{
  GlobalData globals;
  the_value = vesk_ml_open_descriptor_in(VESK_INT(open(dir_.write("in", "x").c_str(), O_RDONLY)));
  local_root_frame roots;
  vesk_push_local_roots1(&roots, &the_value);
  // 2^30 = 1073741824 is one more than the largest tagged integer, 1073741823. Seeking far past
  // the end of the one-byte file is allowed, so no huge file is needed.
  vesk_seek_in(VESK_CHANNEL_VAL(the_value), int64_t(1) << 30);
  EXPECT_EQ(action_error([] { return vesk_ml_pos_in(the_value); }), std::string("Sys_error: ") + strerror(EOVERFLOW));
  value boxed = vesk_ml_pos_in_64(the_value);
  int64_t pos;
  // Copying the bytes out avoids assuming that the block's data is aligned for a 64-bit read.
  memcpy(&pos, VESK_DATA_CUSTOM_VAL(boxed), sizeof pos);
  EXPECT_EQ(pos, int64_t(1) << 30);
  vesk_ml_seek_in(the_value, VESK_INT(1073741823));
  EXPECT_EQ(vesk_ml_pos_in(the_value), VESK_INT(1073741823));
  vesk_ml_close_channel(the_value);
  vesk_pop_local_roots(&roots);
}

// ---------------------------------------------------------------------------
// The channel digest.

std::string digest_of(const std::string &s)
{
  unsigned char d[16];
  vesk_md5_block(d, s.data(), uint32_t(s.size()));
  return std::string(reinterpret_cast<char *>(d), 16);
}

TEST_F(IoTest, DigestOfAChannelConsumesWhatItHashes)
{
  GlobalData globals;
  std::string data = pattern(5000) + "tail";
  the_value = vesk_ml_open_descriptor_in(VESK_INT(open(dir_.write("in", data).c_str(), O_RDONLY)));
  local_root_frame roots;
  vesk_push_local_roots1(&roots, &the_value);
  value empty = vesk_md5_chan(the_value, VESK_INT(0));
  EXPECT_EQ(std::string(VESK_STRING_VAL(empty), 16), digest_of(""));
  EXPECT_EQ(vesk_ml_pos_in(the_value), VESK_INT(0)) << "length 0 reads nothing";
  value d5000 = vesk_md5_chan(the_value, VESK_INT(5000));
  EXPECT_EQ(std::string(VESK_STRING_VAL(d5000), 16), digest_of(data.substr(0, 5000)));
  EXPECT_EQ(vesk_ml_pos_in(the_value), VESK_INT(5000));
  // A length of -1 hashes up to the end of the file, which here is the 4 bytes left after the
  // first 5000.
  value rest = vesk_md5_chan(the_value, VESK_INT(-1));
  EXPECT_EQ(std::string(VESK_STRING_VAL(rest), 16), digest_of("tail"));
  vesk_ml_seek_in(the_value, VESK_INT(4990));
  // From 4990 only 14 of the 100 bytes exist, since the file has 5004. The call raises, but it has
  // moved the position to the end by then.
  EXPECT_EQ(action_error([] { return vesk_md5_chan(the_value, VESK_INT(100)); }), "End_of_file");
  EXPECT_EQ(vesk_ml_pos_in(the_value), VESK_INT(5004)) << "the bytes read are consumed";
  vesk_ml_close_channel(the_value);
  vesk_pop_local_roots(&roots);
}

}  // namespace
