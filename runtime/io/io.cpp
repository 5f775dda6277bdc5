// Buffered channels: the records, their list, and the transfers between a
// record's buffer and its descriptor.
//
// Every record, open or closed, is on the doubly linked list that starts at
// vesk_all_opened_channels until it is freed. A record opened by a primitive
// (CHANNEL_REFCOUNTED) is freed when the last channel value pointing to it
// is finalised, unless it still holds unwritten output: then it stays listed
// so that the program's exit code can flush it.
//
// Every read, write and lseek runs inside a blocking section, and every
// transfer that may block is preceded by a pending-action check with the
// record unlocked. Interrupted calls (EINTR) go back to that check and retry,
// so no byte is lost or written twice.
#include "io/io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "interp/signals.h"
#include "memory/check.h"
#include "prims/sys.h"
#include "vesk/fail.h"
#include "vesk/misc.h"

extern "C" {
// The newest record comes first, because link_channel inserts at the head. Input and output
// records share the list, so a walk that wants only outputs must test data_end for null, as
// vesk_ml_out_channels_list does.
VESK_API struct channel *vesk_all_opened_channels = nullptr;
// While these hooks are null, lock_channel and unlock_channel do nothing, so channels work without
// any locking installed.
VESK_API void (*vesk_channel_mutex_lock)(struct channel *) = nullptr;
VESK_API void (*vesk_channel_mutex_unlock)(struct channel *) = nullptr;
VESK_API void (*vesk_channel_mutex_free)(struct channel *) = nullptr;
VESK_API void (*vesk_channel_mutex_unlock_exn)(void) = nullptr;
}

// These checks pin the record's layout, so reordering or resizing a member stops the build instead
// of silently moving the others. For example, position takes bytes 4 to 11, which puts buffer_end
// at 12.
static_assert(offsetof(channel, fd) == 0);
static_assert(offsetof(channel, position) == 4, "8-byte members are 4-aligned on i386");
static_assert(offsetof(channel, buffer_end) == 12);
static_assert(offsetof(channel, cursor) == 16);
static_assert(offsetof(channel, data_end) == 20);
static_assert(offsetof(channel, lock) == 24);
static_assert(offsetof(channel, next_channel) == 28);
static_assert(offsetof(channel, prev_channel) == 32);
static_assert(offsetof(channel, refs) == 36);
static_assert(offsetof(channel, mode_bits) == 40);
static_assert(offsetof(channel, buffer) == 44);
static_assert(offsetof(channel, file_name) == 44 + CHANNEL_BUFFER_SIZE);
static_assert(sizeof(channel) == 48 + CHANNEL_BUFFER_SIZE);

namespace vesk {

void raise_sys_error(int err)
{
  // The error comes in as an argument because calls made since the failure, such as leaving the
  // blocking section, may have changed errno.
  errno = err;
  vesk_sys_error(VESK_INT(0));
}

void raise_sys_io_error(int err)
{
  errno = err;
  vesk_sys_io_error(VESK_INT(0));
}

// An action may use this same channel, so callers must compute buffer counts and pointers after
// this call, not before it.
void run_pending_actions_unlocked(struct channel *chan)
{
  // The debugger's records: nothing may run in the middle of an exchange.
  if (!vesk_something_to_do_local || (chan->mode_bits & CHANNEL_NO_PENDING_CHECK)) return;
  // The lock is given up first because an action that used this channel would otherwise ask for a
  // lock that is already held.
  unlock_channel(chan);
  vesk_process_pending_actions();
  lock_channel(chan);
}

}  // namespace vesk

namespace {

using vesk::run_pending_actions_unlocked;

void link_channel(struct channel *chan)
{
  chan->prev_channel = nullptr;
  chan->next_channel = vesk_all_opened_channels;
  if (vesk_all_opened_channels != nullptr) vesk_all_opened_channels->prev_channel = chan;
  vesk_all_opened_channels = chan;
}

// The record must be on the list. A null prev_channel is taken to mean the head, so unlinking a
// record twice would set the list head to null and lose the other records.
void unlink_channel(struct channel *chan)
{
  if (chan->prev_channel == nullptr) vesk_all_opened_channels = chan->next_channel;
  else chan->prev_channel->next_channel = chan->next_channel;
  if (chan->next_channel != nullptr) chan->next_channel->prev_channel = chan->prev_channel;
  chan->next_channel = chan->prev_channel = nullptr;
}

void free_channel(struct channel *chan)
{
  // Unlinking reads the record's links and patches its neighbours, so it has to come before the
  // memory is released.
  unlink_channel(chan);
  vesk_stat_free(chan->file_name);
  vesk_stat_free(chan);
}

// lseek in a blocking section; -1 with errno set on failure.
off_t seek_blocking(int fd, off_t offset, int whence)
{
  vesk_enter_blocking_section_no_pending();
  off_t result = lseek(fd, offset, whence);
  vesk_leave_blocking_section();
  return result;
}

// Reads what the descriptor gives into the buffer from its start; false
// when interrupted (the caller checks for pending actions and retries).
bool read_whole_buffer(struct channel *chan, int *got)
{
  // The read overwrites the buffer from its start, so the buffered bytes must already have been
  // taken. An interrupted read returns before any field changes.
  int r = vesk_read_fd(chan->fd, int(chan->mode_bits), chan->buffer, CHANNEL_BUFFER_SIZE);
  if (r == -1) return false;
  // For input, position is the file offset that matches data_end, not cursor. Reading 100 bytes at
  // offset 0 gives position 100 while the reader is still at 0.
  chan->position += r;
  chan->data_end = chan->buffer + r;
  *got = r;
  return true;
}

// Several values can point to one record, since each vesk_alloc_channel call makes another.
// Comparing record addresses makes them equal, and hash_channel uses the same address so that
// equal values hash alike.
int compare_channels(value v1, value v2)
{
  uintptr_t a1 = uintptr_t(VESK_CHANNEL_VAL(v1)), a2 = uintptr_t(VESK_CHANNEL_VAL(v2));
  return a1 == a2 ? 0 : a1 < a2 ? -1 : 1;
}

vesk_intnat hash_channel(value v) { return vesk_intnat(uintptr_t(VESK_CHANNEL_VAL(v))); }

struct channel *open_descriptor(int fd)
{
  auto *chan = static_cast<struct channel *>(vesk_stat_alloc(sizeof(struct channel)));
  chan->fd = fd;
  // A descriptor may be handed over partway through its file, so counting starts from its present
  // offset. One that cannot seek gets -1.
  chan->position = seek_blocking(fd, 0, SEEK_CUR);
  if (chan->position < 0) chan->position = -1;
  // With cursor equal to data_end the record is an empty input channel, and the first vesk_getch
  // goes straight to vesk_refill.
  chan->cursor = chan->data_end = chan->buffer;
  chan->buffer_end = chan->buffer + CHANNEL_BUFFER_SIZE;
  chan->lock = nullptr;
  chan->refs = 0;
  // No bits set means binary mode and not reference counted; open_refcounted adds
  // CHANNEL_REFCOUNTED for records opened by primitives.
  chan->mode_bits = 0;
  chan->file_name = nullptr;
  link_channel(chan);
  return chan;
}

}  // namespace

extern "C" {

// The entries after the hash are null, serialize among them, so marshalling a channel value fails
// in write_custom as an abstract value.
VESK_API struct custom_operations vesk_channel_operations = {
    "_chan", vesk_finalize_channel, compare_channels, hash_channel, nullptr, nullptr, nullptr, nullptr,
};

VESK_API struct channel *vesk_open_descriptor_in(int fd) { return open_descriptor(fd); }

VESK_API struct channel *vesk_open_descriptor_out(int fd)
{
  struct channel *chan = open_descriptor(fd);
  // A null data_end is what marks an output record; buffer_pointers_hold, the finaliser and
  // vesk_ml_out_channels_list all rely on it.
  chan->data_end = nullptr;
  return chan;
}

// Unwritten output is not flushed and refs is not consulted, so the caller must flush first and no
// channel value may still point to the record.
VESK_API void vesk_close_channel(struct channel *chan)
{
  close(chan->fd);
  if (vesk_channel_mutex_free != nullptr) vesk_channel_mutex_free(chan);
  free_channel(chan);
}

VESK_API int vesk_channel_binary_mode(struct channel *chan) { return (chan->mode_bits & CHANNEL_TEXT) == 0; }

// flags is the channel's mode bits; a descriptor reads and writes the same
// in binary and text mode on this platform.
VESK_API int vesk_read_fd(int fd, int flags, void *p, int n)
{
  (void)flags;
  vesk_enter_blocking_section_no_pending();
  ssize_t r = read(fd, p, size_t(n));
  int err = errno;
  vesk_leave_blocking_section();
  if (r == -1) {
    // Callers see -1 only for an interruption, and 0 means end of file; other errors raise.
    if (err == EINTR) return -1;
    vesk::raise_sys_io_error(err);
  }
  return int(r);
}

VESK_API int vesk_write_fd(int fd, int flags, const void *p, int n)
{
  (void)flags;
  for (;;) {
    vesk_enter_blocking_section_no_pending();
    ssize_t w = write(fd, p, size_t(n));
    int err = errno;
    vesk_leave_blocking_section();
    if (w != -1) return int(w);
    if (err == EINTR) return -1;
    // A descriptor that would block may still take one byte.
    if ((err == EAGAIN || err == EWOULDBLOCK) && n > 1) {
      // A non-blocking pipe refuses a small write whole when it lacks room for all of it, so 100
      // bytes may fail where 1 succeeds. If the single byte is refused too, n > 1 is false and the
      // error is raised.
      n = 1;
      continue;
    }
    vesk::raise_sys_io_error(err);
  }
}

VESK_API int vesk_flush_partial(struct channel *chan)
{
  for (;;) {
    run_pending_actions_unlocked(chan);
    // Counted after the pending actions, which may themselves have added to or flushed this
    // buffer.
    int pending_bsz = int(chan->cursor - chan->buffer);
    if (pending_bsz > 0) {
      int w = vesk_write_fd(chan->fd, int(chan->mode_bits), chan->buffer, pending_bsz);
      if (w == -1) continue;
      chan->position += w;
      // After a short write the rest moves to the front. With 10 bytes pending and 4 written,
      // bytes 4 to 9 move to the start, cursor ends at buffer + 6 and position grows by 4. The
      // ranges can overlap, hence memmove.
      if (w < pending_bsz) memmove(chan->buffer, chan->buffer + w, size_t(pending_bsz - w));
      chan->cursor -= w;
    }
    VESK_ASSERT(vesk::buffer_pointers_hold(chan), "a flush keeps the buffer's pointers in order");
    return chan->cursor == chan->buffer;
  }
}

VESK_API void vesk_flush(struct channel *chan)
{
  while (!vesk_flush_partial(chan)) {
  }
}

VESK_API void vesk_putch(struct channel *chan, int c)
{
  // A full buffer is flushed by the next byte, not by the one that filled it. A closed channel has
  // its cursor at buffer_end, so it also comes here and fails on descriptor -1.
  if (uintptr_t(chan->cursor) >= uintptr_t(chan->buffer_end)) vesk_flush_partial(chan);
  VESK_ASSERT(uintptr_t(chan->cursor) < uintptr_t(chan->buffer_end), "a flush leaves room for a byte");
  *chan->cursor++ = char(c);
}

VESK_API void vesk_putword(struct channel *chan, uint32_t w)
{
  if (!vesk_channel_binary_mode(chan)) vesk_failwith("output_binary_int: not a binary channel");
  // The most significant byte goes first: 0x01020304 is written as 01 02 03 04, the order
  // vesk_getword expects.
  for (int shift = 24; shift >= 0; shift -= 8) vesk_putch(chan, int((w >> shift) & 0xFF));
}

VESK_API int vesk_putblock(struct channel *chan, const char *p, vesk_intnat len)
{
  VESK_ASSERT(vesk::buffer_pointers_hold(chan), "output goes to a buffer whose pointers are in order");
  vesk_intnat free_bsz = vesk_intnat(chan->buffer_end - chan->cursor);
  // The test is strict, so a block that exactly fills the buffer takes the other path and is
  // flushed at once.
  if (len < free_bsz) {
    memcpy(chan->cursor, p, size_t(len));
    chan->cursor += len;
    return int(len);
  }
  memcpy(chan->cursor, p, size_t(free_bsz));
  chan->cursor = chan->buffer_end;
  vesk_flush_partial(chan);
  // The result counts bytes taken into the buffer, not bytes written. With 10 free and 25 offered
  // it is 10, and the caller offers the other 15 again.
  return int(free_bsz);
}

// The address p is kept across flushes that may run pending actions, so it must not point into a
// string the collector can move; vesk_ml_output_bytes has its own loop for that case.
VESK_API void vesk_really_putblock(struct channel *chan, const char *p, vesk_intnat len)
{
  while (len > 0) {
    int w = vesk_putblock(chan, p, len);
    p += w;
    len -= w;
  }
}

VESK_API void vesk_seek_out(struct channel *chan, int64_t dest)
{
  // Pending bytes belong at the old offset, so they must go out before the descriptor moves.
  vesk_flush(chan);
  if (seek_blocking(chan->fd, off_t(dest), SEEK_SET) != off_t(dest)) vesk::raise_sys_error(errno);
  chan->position = dest;
}

// With position 100 and 7 bytes still buffered, the program's own position is 107.
VESK_API int64_t vesk_pos_out(struct channel *chan) { return chan->position + (chan->cursor - chan->buffer); }

VESK_API int vesk_do_read(int fd, char *p, unsigned int n)
{
  int r;
  do r = vesk_read_fd(fd, 0, p, int(n));
  while (r == -1);
  return r;
}

VESK_API unsigned char vesk_refill(struct channel *chan)
{
  int got;
  do run_pending_actions_unlocked(chan);
  while (!read_whole_buffer(chan, &got));
  if (got == 0) vesk_raise_end_of_file();
  chan->cursor = chan->buffer + 1;
  VESK_ASSERT(vesk::buffer_pointers_hold(chan), "a refill keeps the buffer's pointers in order");
  return static_cast<unsigned char>(chan->buffer[0]);
}

VESK_API unsigned char vesk_getch(struct channel *chan)
{
  if (uintptr_t(chan->cursor) >= uintptr_t(chan->data_end)) return vesk_refill(chan);
  // The cast keeps bytes from 0x80 up positive where char is signed.
  return static_cast<unsigned char>(*chan->cursor++);
}

VESK_API uint32_t vesk_getword(struct channel *chan)
{
  if (!vesk_channel_binary_mode(chan)) vesk_failwith("input_binary_int: not a binary channel");
  uint32_t w = 0;
  for (int i = 0; i < 4; i++) w = w << 8 | vesk_getch(chan);
  return w;
}

// May return fewer than n bytes: with 3 buffered and 10 wanted it returns 3 without reading. For a
// positive n, 0 means end of file.
VESK_API int vesk_getblock(struct channel *chan, char *p, vesk_intnat n)
{
  for (;;) {
    run_pending_actions_unlocked(chan);
    VESK_ASSERT(vesk::buffer_pointers_hold(chan), "input comes from a buffer whose pointers are in order");
    vesk_intnat avail = vesk_intnat(chan->data_end - chan->cursor);
    if (n <= avail) {
      memcpy(p, chan->cursor, size_t(n));
      chan->cursor += n;
      return int(n);
    }
    if (avail > 0) {
      memcpy(p, chan->cursor, size_t(avail));
      chan->cursor += avail;
      return int(avail);
    }
    int got;
    if (!read_whole_buffer(chan, &got)) continue;
    // If 500 bytes arrive and 100 are wanted, 100 are copied and the other 400 stay buffered for
    // the next call.
    int taken = n < got ? int(n) : got;
    memcpy(p, chan->buffer, size_t(taken));
    chan->cursor = chan->buffer + taken;
    return taken;
  }
}

VESK_API vesk_intnat vesk_really_getblock(struct channel *chan, char *p, vesk_intnat n)
{
  vesk_intnat got = 0;
  while (got < n) {
    int r = vesk_getblock(chan, p + got, n - got);
    // End of file gives a short count rather than an exception, so callers must compare the result
    // with n.
    if (r == 0) break;
    got += r;
  }
  return got;
}

VESK_API void vesk_seek_in(struct channel *chan, int64_t dest)
{
  // The buffer covers the offsets from window_start to position. With position 1000 and 400 bytes
  // in the buffer it starts at 600, so a seek to 700 just sets cursor to buffer + 100.
  int64_t window_start = chan->position - (chan->data_end - chan->buffer);
  if (dest >= window_start && dest <= chan->position && vesk_channel_binary_mode(chan)) {
    chan->cursor = chan->data_end - (chan->position - dest);
    VESK_ASSERT(vesk::buffer_pointers_hold(chan), "a seek within the buffer keeps its pointers in order");
    return;
  }
  if (seek_blocking(chan->fd, off_t(dest), SEEK_SET) != off_t(dest)) vesk::raise_sys_error(errno);
  chan->position = dest;
  // Emptied only once lseek has succeeded, so that the next read fetches from dest and not from
  // stale bytes.
  chan->cursor = chan->data_end = chan->buffer;
}

VESK_API int64_t vesk_pos_in(struct channel *chan) { return chan->position - (chan->data_end - chan->cursor); }

// Returns the length of the next line, newline included, without consuming it: "ab\n" gives 3. A
// negative result means that many bytes are buffered with no newline, because the buffer is full
// or the file ended; 0 means end of file with nothing left.
VESK_API vesk_intnat vesk_input_scan_line(struct channel *chan)
{
restart:
  run_pending_actions_unlocked(chan);
  VESK_ASSERT(vesk::buffer_pointers_hold(chan), "a line is scanned in a buffer whose pointers are in order");
  char *scan = chan->cursor;
  for (;;) {
    if (uintptr_t(scan) >= uintptr_t(chan->data_end)) {
      // Unread bytes slide to the front to make the most room for the line, and scan moves with
      // them so that checked bytes are not scanned again.
      if (uintptr_t(chan->cursor) > uintptr_t(chan->buffer)) {
        vesk_intnat unread_bsz = vesk_intnat(chan->data_end - chan->cursor);
        vesk_intnat shift_bsz = vesk_intnat(chan->cursor - chan->buffer);
        memmove(chan->buffer, chan->cursor, size_t(unread_bsz));
        chan->cursor = chan->buffer;
        chan->data_end -= shift_bsz;
        scan -= shift_bsz;
      }
      if (chan->data_end == chan->buffer_end) return -vesk_intnat(chan->data_end - chan->cursor);
      int r = vesk_read_fd(chan->fd, int(chan->mode_bits), chan->data_end, int(chan->buffer_end - chan->data_end));
      // Pending actions may change the buffer, so the scan starts over from cursor.
      if (r == -1) goto restart;
      if (r == 0) return -vesk_intnat(chan->data_end - chan->cursor);
      chan->position += r;
      chan->data_end += r;
    }
    if (*scan++ == '\n') return vesk_intnat(scan - chan->cursor);
  }
}

VESK_API int64_t vesk_channel_size(struct channel *chan)
{
  run_pending_actions_unlocked(chan);
  vesk_enter_blocking_section_no_pending();
  // The known position saves an lseek. Output still in the buffer is not counted in the size.
  off_t here = chan->position;
  if (!vesk_channel_binary_mode(chan) || here == -1) here = lseek(chan->fd, 0, SEEK_CUR);
  off_t end = here == -1 ? -1 : lseek(chan->fd, 0, SEEK_END);
  // The descriptor must return to where it was, or position would no longer match it.
  bool restored = end != -1 && lseek(chan->fd, here, SEEK_SET) == here;
  int err = errno;
  vesk_leave_blocking_section();
  if (!restored) vesk::raise_sys_error(err);
  return end;
}

VESK_API value vesk_alloc_channel(struct channel *chan)
{
  // Counted first: finalisers run by the allocation must not free the record.
  chan->refs++;
  value v = vesk_alloc_custom_mem(&vesk_channel_operations, sizeof(struct channel *), sizeof(struct channel));
  VESK_CHANNEL_VAL(v) = chan;
  return v;
}

// Runs inside the collector: it neither blocks nor raises, so unwritten
// output is left for the program's exit code.
VESK_API void vesk_finalize_channel(value vchan)
{
  struct channel *chan = VESK_CHANNEL_VAL(vchan);
  // Records without this bit belong to the native code that opened them, which frees them through
  // vesk_close_channel.
  if ((chan->mode_bits & CHANNEL_REFCOUNTED) == 0) return;
  if (--chan->refs > 0) return;
  if (vesk_channel_mutex_free != nullptr) vesk_channel_mutex_free(chan);
  if (chan->fd != -1 && chan->file_name != nullptr && vesk_runtime_warnings_active())
    fprintf(stderr, "[lorv] channel opened on file '%s' dies without being closed\n", chan->file_name);
  // A closed channel has a non-null data_end, so it never counts as holding unwritten output and
  // is freed below.
  if (chan->data_end == nullptr && chan->cursor != chan->buffer) {
    if (chan->file_name != nullptr && vesk_runtime_warnings_active())
      fputs("[lorv] (moreover, it has unflushed data)\n", stderr);
    return;
  }
  free_channel(chan);
}

}  // extern "C"
