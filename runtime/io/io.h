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

// Runs the pending actions, if any, with the record unlocked meanwhile. An
// exception raised by an action propagates with the record unlocked.
void run_pending_actions_unlocked(struct channel *chan);

// The largest position a tagged integer holds.
constexpr int64_t max_tagged_position = 1073741823;

}  // namespace vesk

#endif
