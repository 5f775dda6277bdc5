/* vesk/io.h: buffered channels over file descriptors.

   One record per descriptor, used for either direction. Libraries of
   primitives compiled separately see this record, so its fields, their order
   and their widths never change; the checks at the end hold in C and C++.

   Invariants: buffer <= cursor <= data_end <= buffer_end for an input
   channel; buffer <= cursor <= buffer_end for an output channel, whose
   data_end is null (that null is what marks an output channel). The logical
   position is position - (data_end - cursor) for input and
   position + (cursor - buffer) for output. */
#ifndef VESK_IO_H
#define VESK_IO_H

#include "vesk/custom.h"
#include "vesk/value.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CHANNEL_BUFFER_SIZE 65536

/* mode_bits */
#define CHANNEL_REFCOUNTED 0x04 /* opened by a primitive; freed when refs drops to 0 */
#define CHANNEL_TEXT 0x08       /* text mode; never set by this runtime */
#define CHANNEL_NO_PENDING_CHECK 0x10 /* runtime-internal: transfers never run pending actions (the debugger's) */

struct channel {
  int32_t fd;         /* -1 once closed by the close primitive */
  int64_t position;   /* file offset of data_end (input) or of buffer (output); -1 when unseekable */
  char *buffer_end;
  char *cursor;
  char *data_end;
  void *lock;         /* owned by the lock hooks; null without them */
  struct channel *next_channel;
  struct channel *prev_channel;
  int32_t refs;       /* channel values pointing to this record */
  uint32_t mode_bits;
  char buffer[CHANNEL_BUFFER_SIZE];
  char *file_name;    /* owned copy, for warnings; null when unset */
};

typedef char vesk_channel_layout_check_[(offsetof(struct channel, position) == 4 &&
                                         offsetof(struct channel, buffer_end) == 12 &&
                                         offsetof(struct channel, cursor) == 16 &&
                                         offsetof(struct channel, data_end) == 20 &&
                                         offsetof(struct channel, lock) == 24 &&
                                         offsetof(struct channel, next_channel) == 28 &&
                                         offsetof(struct channel, prev_channel) == 32 &&
                                         offsetof(struct channel, refs) == 36 &&
                                         offsetof(struct channel, mode_bits) == 40 &&
                                         offsetof(struct channel, buffer) == 44 &&
                                         offsetof(struct channel, file_name) == 44 + CHANNEL_BUFFER_SIZE &&
                                         sizeof(struct channel) == 48 + CHANNEL_BUFFER_SIZE)
                                            ? 1
                                            : -1];

/* The record a channel value (a "_chan" custom block) points to. */
#define VESK_CHANNEL_VAL(v) (*((struct channel **)VESK_DATA_CUSTOM_VAL(v)))

/* Every open record, newest first. */
VESK_API extern struct channel *vesk_all_opened_channels;

/* Lock hooks, installed by a threads library; null otherwise. */
VESK_API extern void (*vesk_channel_mutex_lock)(struct channel *chan);
VESK_API extern void (*vesk_channel_mutex_unlock)(struct channel *chan);
VESK_API extern void (*vesk_channel_mutex_free)(struct channel *chan);
VESK_API extern void (*vesk_channel_mutex_unlock_exn)(void);

VESK_API struct channel *vesk_open_descriptor_in(int fd);
VESK_API struct channel *vesk_open_descriptor_out(int fd);
/* For records no channel value refers to. */
VESK_API void vesk_close_channel(struct channel *chan);
VESK_API int vesk_channel_binary_mode(struct channel *chan);

VESK_API int vesk_flush_partial(struct channel *chan);
VESK_API void vesk_flush(struct channel *chan);
VESK_API void vesk_putch(struct channel *chan, int c);
VESK_API void vesk_putword(struct channel *chan, uint32_t w);
VESK_API int vesk_putblock(struct channel *chan, const char *p, vesk_intnat len);
VESK_API void vesk_really_putblock(struct channel *chan, const char *p, vesk_intnat len);
VESK_API void vesk_seek_out(struct channel *chan, int64_t dest);
VESK_API int64_t vesk_pos_out(struct channel *chan);

VESK_API int vesk_do_read(int fd, char *p, unsigned int n);
VESK_API unsigned char vesk_refill(struct channel *chan);
VESK_API unsigned char vesk_getch(struct channel *chan);
VESK_API uint32_t vesk_getword(struct channel *chan);
VESK_API int vesk_getblock(struct channel *chan, char *p, vesk_intnat n);
VESK_API vesk_intnat vesk_really_getblock(struct channel *chan, char *p, vesk_intnat n);
VESK_API void vesk_seek_in(struct channel *chan, int64_t dest);
VESK_API int64_t vesk_pos_in(struct channel *chan);
VESK_API vesk_intnat vesk_input_scan_line(struct channel *chan);
VESK_API int64_t vesk_channel_size(struct channel *chan);

VESK_API int vesk_read_fd(int fd, int flags, void *p, int n);
VESK_API int vesk_write_fd(int fd, int flags, const void *p, int n);

/* Wraps chan in a new channel value, counting it in refs. */
VESK_API value vesk_alloc_channel(struct channel *chan);
VESK_API void vesk_finalize_channel(value vchan);
VESK_API extern struct custom_operations vesk_channel_operations;

/* The MD5 digest of toread bytes of chan (all of the rest when negative), as
   a 16-byte string. */
VESK_API value vesk_md5_channel(struct channel *chan, vesk_intnat toread);

#ifdef __cplusplus
}
#endif

#endif
