// Channels: what other subsystems may call beyond vesk/io.h.
#ifndef VESK_IO_IO_H
#define VESK_IO_IO_H

#include "vesk/io.h"

namespace vesk {

// Taking and giving up a record's lock: the hooks, when installed.
inline void lock_channel(struct channel *chan)
{
  if (vesk_channel_mutex_lock != nullptr) vesk_channel_mutex_lock(chan);
}
inline void unlock_channel(struct channel *chan)
{
  if (vesk_channel_mutex_unlock != nullptr) vesk_channel_mutex_unlock(chan);
}

// Sys_error with the system's text for err.
[[noreturn]] void raise_sys_error(int err);
// Sys_blocked_io for EAGAIN, otherwise as raise_sys_error.
[[noreturn]] void raise_sys_io_error(int err);

// The buffer's pointers: buffer <= cursor <= buffer_end = buffer +
// CHANNEL_BUFFER_SIZE. An input record (data_end not null) holds the bytes
// read and not yet taken in [cursor, data_end), so cursor <= data_end <=
// buffer_end; an output record holds its unwritten bytes in [buffer, cursor).
inline bool buffer_pointers_hold(const struct channel *chan)
{
  uintptr_t buffer = uintptr_t(chan->buffer), cursor = uintptr_t(chan->cursor), end = uintptr_t(chan->buffer_end);
  if (end != buffer + CHANNEL_BUFFER_SIZE || cursor < buffer || cursor > end) return false;
  return chan->data_end == nullptr || (cursor <= uintptr_t(chan->data_end) && uintptr_t(chan->data_end) <= end);
}

// Runs the pending actions, if any, with the record unlocked meanwhile. An
// exception raised by an action propagates with the record unlocked.
void run_pending_actions_unlocked(struct channel *chan);

// The largest position a tagged integer holds.
constexpr int64_t max_tagged_position = 1073741823;

}  // namespace vesk

#endif
