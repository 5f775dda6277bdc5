// The channel primitives: the same operations on channel values.
//
// A channel value may be reachable only from a primitive's argument, so each
// primitive keeps its channel value (and string argument) in a local root
// frame for the whole operation: otherwise a collection run by a pending
// action or an allocation would finalise the value and free the record in
// use. The record pointer is taken from the value again after every call that
// can collect.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "interp/signals.h"
#include "io/io.h"
#include "memory/alloc.h"
#include "memory/primitives.h"
#include "vesk/alloc.h"
#include "vesk/misc.h"

namespace {

inline struct channel *channel_of(value vchan) { return VESK_CHANNEL_VAL(vchan); }

value open_refcounted(struct channel *chan)
{
  chan->mode_bits |= CHANNEL_REFCOUNTED;
  return vesk_alloc_channel(chan);
}

value tagged_position(int64_t pos)
{
  if (pos > vesk::max_tagged_position) vesk::raise_sys_error(EOVERFLOW);
  return VESK_INT(vesk_intnat(pos));
}

// Runs op on the channel between lock and unlock, with the channel value
// rooted throughout: the operation may run signal actions, which may collect.
// The caller converts op's result after the lock is released. op must be
// trivially destructible: a raise leaves this frame by longjmp.
template <class Op>
auto locked(value vchan, Op op)
{
  local_root_frame roots;
  vesk_push_local_roots1(&roots, &vchan);
  vesk::lock_channel(channel_of(vchan));
  auto result = op(channel_of(vchan));
  vesk::unlock_channel(channel_of(vchan));
  vesk_pop_local_roots(&roots);
  return result;
}

// For operations without a result.
template <class Op>
value locked_unit(value vchan, Op op)
{
  return locked(vchan, [op](struct channel *chan) {
    op(chan);
    return VESK_UNIT;
  });
}

// The input primitive's transfer: what is buffered, else one read.
vesk_intnat input_into(value *vchan, value *buf, vesk_intnat ofs, vesk_intnat len)
{
  for (;;) {
    vesk::run_pending_actions_unlocked(channel_of(*vchan));
    struct channel *chan = channel_of(*vchan);
    vesk_intnat avail = vesk_intnat(chan->data_end - chan->cursor);
    vesk_intnat n = len;
    if (n > avail && avail > 0) n = avail;
    if (avail == 0) {
      int r = vesk_read_fd(chan->fd, int(chan->mode_bits), chan->buffer, CHANNEL_BUFFER_SIZE);
      if (r == -1) continue;
      chan = channel_of(*vchan);
      chan->position += r;
      chan->data_end = chan->buffer + r;
      chan->cursor = chan->buffer;
      if (n > r) n = r;
    }
    memcpy(VESK_BYTES_VAL(*buf) + ofs, chan->cursor, size_t(n));
    chan->cursor += n;
    return n;
  }
}

}  // namespace

VESK_PRIM value vesk_ml_open_descriptor_in(value fd) { return open_refcounted(vesk_open_descriptor_in(VESK_INTVAL(fd))); }

VESK_PRIM value vesk_ml_open_descriptor_out(value fd) { return open_refcounted(vesk_open_descriptor_out(VESK_INTVAL(fd))); }

VESK_PRIM value vesk_ml_out_channels_list(value unit)
{
  (void)unit;
  value list = VESK_INT(0), chan_value = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots2(&roots, &list, &chan_value);
  // Each record listed is pinned by the value made for it, so its next
  // link, read after the allocations, is current even when finalisers run
  // by them freed other records.
  for (struct channel *chan = vesk_all_opened_channels; chan != nullptr; chan = chan->next_channel) {
    if (chan->data_end != nullptr || (chan->mode_bits & CHANNEL_REFCOUNTED) == 0) continue;
    chan_value = vesk_alloc_channel(chan);
    value cell = vesk::alloc_small(2, 0);
    VESK_FIELD(cell, 0) = chan_value;
    VESK_FIELD(cell, 1) = list;
    list = cell;
  }
  vesk_pop_local_roots(&roots);
  return list;
}

VESK_PRIM value vesk_channel_descriptor(value vchan)
{
  int fd = channel_of(vchan)->fd;
  if (fd == -1) vesk::raise_sys_error(EBADF);
  return VESK_INT(fd);
}

VESK_PRIM value vesk_ml_close_channel(value vchan)
{
  local_root_frame roots;
  vesk_push_local_roots1(&roots, &vchan);
  struct channel *chan = channel_of(vchan);
  // Every later transfer reaches the descriptor -1 and fails.
  chan->cursor = chan->data_end = chan->buffer_end;
  if (chan->fd != -1) {
    int fd = chan->fd;
    chan->fd = -1;
    vesk_enter_blocking_section_no_pending();
    int r = close(fd);
    int err = errno;
    vesk_leave_blocking_section();
    if (r != 0) vesk::raise_sys_error(err);
  }
  vesk_pop_local_roots(&roots);
  return VESK_UNIT;
}

// Binary and text mode are the same on this platform, so nothing is changed.
VESK_PRIM value vesk_ml_set_binary_mode(value vchan, value mode)
{
  (void)vchan, (void)mode;
  return VESK_UNIT;
}

VESK_PRIM value vesk_ml_set_channel_name(value vchan, value name)
{
  struct channel *chan = channel_of(vchan);
  vesk_stat_free(chan->file_name);
  chan->file_name = nullptr;
  if (vesk_string_length(name) > 0) chan->file_name = vesk_stat_strdup(VESK_STRING_VAL(name));
  return VESK_UNIT;
}

VESK_PRIM value vesk_ml_flush(value vchan)
{
  if (channel_of(vchan)->fd == -1) return VESK_UNIT;
  return locked_unit(vchan, [](struct channel *chan) { vesk_flush(chan); });
}

VESK_PRIM value vesk_ml_output_char(value vchan, value c)
{
  int ch = int(VESK_INTVAL(c));
  return locked_unit(vchan, [ch](struct channel *chan) { vesk_putch(chan, ch); });
}

VESK_PRIM value vesk_ml_output_int(value vchan, value n)
{
  uint32_t w = uint32_t(VESK_INTVAL(n));
  return locked_unit(vchan, [w](struct channel *chan) { vesk_putword(chan, w); });
}

VESK_PRIM value vesk_ml_output_bytes(value vchan, value buf, value ofs, value len)
{
  local_root_frame roots;
  vesk_push_local_roots2(&roots, &vchan, &buf);
  vesk::lock_channel(channel_of(vchan));
  vesk_intnat pos = VESK_INTVAL(ofs), left = VESK_INTVAL(len);
  // The string may move while the channel flushes: its address is taken anew each time.
  while (left > 0) {
    int written = vesk_putblock(channel_of(vchan), VESK_STRING_VAL(buf) + pos, left);
    pos += written;
    left -= written;
  }
  vesk::unlock_channel(channel_of(vchan));
  vesk_pop_local_roots(&roots);
  return VESK_UNIT;
}

VESK_PRIM value vesk_ml_output(value vchan, value buf, value ofs, value len)
{
  return vesk_ml_output_bytes(vchan, buf, ofs, len);
}

VESK_PRIM value vesk_ml_seek_out(value vchan, value pos)
{
  int64_t dest = VESK_INTVAL(pos);
  return locked_unit(vchan, [dest](struct channel *chan) { vesk_seek_out(chan, dest); });
}

VESK_PRIM value vesk_ml_seek_out_64(value vchan, value pos)
{
  int64_t dest = vesk_int64_val(pos);
  return locked_unit(vchan, [dest](struct channel *chan) { vesk_seek_out(chan, dest); });
}

VESK_PRIM value vesk_ml_pos_out(value vchan) { return tagged_position(vesk_pos_out(channel_of(vchan))); }

VESK_PRIM value vesk_ml_pos_out_64(value vchan) { return vesk_copy_int64(vesk_pos_out(channel_of(vchan))); }

VESK_PRIM value vesk_ml_input_char(value vchan)
{
  return VESK_INT(locked(vchan, [](struct channel *chan) { return vesk_getch(chan); }));
}

VESK_PRIM value vesk_ml_input_int(value vchan)
{
  uint32_t w = locked(vchan, [](struct channel *chan) { return vesk_getword(chan); });
  return VESK_INT(int32_t(w));
}

VESK_PRIM value vesk_ml_input(value vchan, value buf, value ofs, value len)
{
  local_root_frame roots;
  vesk_push_local_roots2(&roots, &vchan, &buf);
  vesk::lock_channel(channel_of(vchan));
  vesk_intnat n = input_into(&vchan, &buf, VESK_INTVAL(ofs), VESK_INTVAL(len));
  vesk::unlock_channel(channel_of(vchan));
  vesk_pop_local_roots(&roots);
  return VESK_INT(n);
}

VESK_PRIM value vesk_ml_input_scan_line(value vchan)
{
  return VESK_INT(locked(vchan, [](struct channel *chan) { return vesk_input_scan_line(chan); }));
}

VESK_PRIM value vesk_ml_seek_in(value vchan, value pos)
{
  int64_t dest = VESK_INTVAL(pos);
  return locked_unit(vchan, [dest](struct channel *chan) { vesk_seek_in(chan, dest); });
}

VESK_PRIM value vesk_ml_seek_in_64(value vchan, value pos)
{
  int64_t dest = vesk_int64_val(pos);
  return locked_unit(vchan, [dest](struct channel *chan) { vesk_seek_in(chan, dest); });
}

VESK_PRIM value vesk_ml_pos_in(value vchan) { return tagged_position(vesk_pos_in(channel_of(vchan))); }

VESK_PRIM value vesk_ml_pos_in_64(value vchan) { return vesk_copy_int64(vesk_pos_in(channel_of(vchan))); }

VESK_PRIM value vesk_ml_channel_size(value vchan)
{
  return tagged_position(locked(vchan, [](struct channel *chan) { return vesk_channel_size(chan); }));
}

VESK_PRIM value vesk_ml_channel_size_64(value vchan)
{
  return vesk_copy_int64(locked(vchan, [](struct channel *chan) { return vesk_channel_size(chan); }));
}
