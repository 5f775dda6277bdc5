// First-fit: one address-ordered list of every free block; a request takes
// the first block of the list that is large enough.
//
// A table of records saves rescanning the front of the list. Entry k is a
// list position (the head or a block); the block after it, record k, is the
// first block of the list larger than every block before it. So records
// grow strictly, and the first block of at least s words is the first
// record of at least s words, unless every record is smaller.
//
// ff_resume, when set, is a block at or after the last record such that
// no block after the last record, up to and including ff_resume, is larger
// than the last record: the table can be extended from there. It is 0 when
// the table is empty.
#include <cstring>

#include "gc/freelist_policy.h"

namespace vesk::fl {
namespace {

// Records kept: a bound on the table's memory; past the last record a
// request walks the list.
constexpr int ff_table_capacity = 1000;

void ff_truncate_at(value position);
void ff_block_unlinked(value, value) {}

ordered_list ff_list = {{VESK_MAKE_HEADER(0, 0, BLUE), 0}, 0, 0, ff_truncate_at, ff_block_unlinked};
value ff_table[ff_table_capacity];
int ff_table_len = 0;
value ff_resume = 0;
// Scratch space of the table repair.
value ff_collected[ff_table_capacity];

inline mlsize_t record_wosize(int k) { return wosize_of(next_of(ff_table[k])); }

// Drops what the table knows about the list at and after position, before
// the list changes there.
void ff_truncate_at(value position)
{
  if (position == head_of(ff_list)) {
    ff_table_len = 0;
    ff_resume = 0;
    return;
  }
  int len = ff_table_len;
  while (len > 0 && address(next_of(ff_table[len - 1])) >= address(position)) len--;
  if (len != ff_table_len || (ff_resume != 0 && address(ff_resume) >= address(position))) ff_resume = 0;
  ff_table_len = len;
}

// Record i, of former size old_wosize, has just shrunk or left the list;
// rebuilds the records between entry i and entry i + 1.
void ff_repair(int i, mlsize_t old_wosize)
{
  mlsize_t previous_record = i > 0 ? record_wosize(i - 1) : 0;
  if (i == ff_table_len - 1) {
    value record = next_of(ff_table[i]);
    if (wosize_of(record) <= previous_record) {
      ff_resume = record;
      ff_table_len--;
    } else {
      ff_resume = 0;
    }
    return;
  }
  // Every block from record i to entry i + 1 is at most old_wosize, and
  // record i + 1 is larger: it stays a record, and once a block of
  // old_wosize is found nothing before it can be one.
  int room = ff_table_capacity - i;
  int collected = 0;
  bool complete = true;
  mlsize_t record = previous_record;
  value stop = ff_table[i + 1];
  for (value q = ff_table[i]; q != stop; q = next_of(q)) {
    mlsize_t wosize = wosize_of(next_of(q));
    if (wosize <= record) continue;
    if (collected == room) {
      complete = false;
      break;
    }
    ff_collected[collected++] = q;
    record = wosize;
    if (record >= old_wosize) break;
  }
  int kept_after = complete ? ff_table_len - (i + 1) : 0;
  bool dropped = !complete;
  if (i + collected + kept_after > ff_table_capacity) {
    kept_after = ff_table_capacity - i - collected;
    dropped = true;
  }
  std::memmove(&ff_table[i + collected], &ff_table[i + 1], size_t(kept_after) * sizeof(value));
  std::memcpy(&ff_table[i], ff_collected, size_t(collected) * sizeof(value));
  ff_table_len = i + collected + kept_after;
  if (dropped) ff_resume = 0;
}

// Allocates from the successor of predecessor, which is record i when i is
// below the table's length.
header_t *ff_take(int i, value predecessor, mlsize_t wosize)
{
  value block = next_of(predecessor);
  mlsize_t old_wosize = wosize_of(block);
  bool taken_whole;
  header_t *result = ordered_take(ff_list, predecessor, wosize, &taken_whole);
  if (i >= ff_table_len) return result;
  if (taken_whole) {
    if (i + 1 < ff_table_len && ff_table[i + 1] == block) {
      ff_table[i + 1] = predecessor;
    } else if (i == ff_table_len - 1) {
      ff_table_len--;
      ff_resume = predecessor == head_of(ff_list) ? 0 : predecessor;
      return result;
    }
  }
  ff_repair(i, old_wosize);
  return result;
}

header_t *ff_allocate(mlsize_t wosize)
{
  // The first record of at least wosize words.
  int low = 0, high = ff_table_len;
  while (low < high) {
    int middle = (low + high) / 2;
    if (record_wosize(middle) >= wosize) high = middle;
    else low = middle + 1;
  }
  if (low < ff_table_len) return ff_take(low, ff_table[low], wosize);

  // Every record is too small: extend the table.
  mlsize_t record = ff_table_len > 0 ? record_wosize(ff_table_len - 1) : 0;
  value p = ff_resume;
  if (p == 0) p = ff_table_len > 0 ? next_of(ff_table[ff_table_len - 1]) : head_of(ff_list);
  while (ff_table_len < ff_table_capacity) {
    value b = next_of(p);
    if (b == 0) {
      ff_list.tail = p;
      ff_resume = p == head_of(ff_list) ? 0 : p;
      return nullptr;
    }
    if (wosize_of(b) > record) {
      ff_table[ff_table_len++] = p;
      record = wosize_of(b);
      if (record >= wosize) {
        ff_resume = 0;
        return ff_take(ff_table_len - 1, p, wosize);
      }
    }
    p = b;
  }
  ff_resume = p;

  // The table is full: search on from where it ends, moving ff_resume along
  // as long as no block larger than the last record has been passed.
  bool resume_follows = true;
  for (;;) {
    value b = next_of(p);
    if (b == 0) {
      ff_list.tail = p;
      return nullptr;
    }
    if (wosize_of(b) >= wosize) return ff_take(ff_table_capacity, p, wosize);
    if (resume_follows) {
      if (wosize_of(b) <= record) ff_resume = b;
      else resume_follows = false;
    }
    p = b;
  }
}

void ff_init()
{
  ordered_init(ff_list);
  ff_table_len = 0;
  ff_resume = 0;
  vesk_fl_merge = head_of(ff_list);
  vesk_fl_cur_wsz = 0;
}

void ff_init_merge()
{
  vesk_ev_alloc_flush();
  ff_list.fragment = 0;
  vesk_fl_merge = head_of(ff_list);
}

char *ff_merge_block(value block, char *limit) { return ordered_merge_block(ff_list, block, limit); }

void ff_add_blocks(value first) { ordered_add_blocks(ff_list, first); }

void ff_make_free_blocks(value *address, mlsize_t words, int merge, int colour)
{
  ordered_make_free_blocks(ff_list, address, words, merge, colour);
}

// Recomputes the records from the list and compares them with the table.
void ff_check_table()
{
  int k = 0;
  mlsize_t record = 0;
  value resume_seen = ff_resume == 0 ? head_of(ff_list) : 0;
  for (value p = head_of(ff_list); next_of(p) != 0; p = next_of(p)) {
    value b = next_of(p);
    if (k == ff_table_len) {
      // Past the last record: ff_resume must come before any larger block.
      if (resume_seen != 0) break;
      if (wosize_of(b) > record) check_failed("first-fit", "a block larger than the last record precedes ff_resume");
      if (b == ff_resume) resume_seen = b;
      continue;
    }
    if (wosize_of(b) <= record) continue;
    if (ff_table[k] != p) check_failed("first-fit", "a table entry is not the position of the next record");
    record = wosize_of(b);
    k++;
    if (k == ff_table_len && (ff_resume == 0 || ff_resume == b)) resume_seen = b;
  }
  if (k != ff_table_len) check_failed("first-fit", "the table holds positions past the records of the list");
  if (resume_seen == 0) check_failed("first-fit", "ff_resume is not in the list after the last record");
}

mlsize_t ff_check(void (*visit)(value block, void *data), void *data)
{
  mlsize_t words = ordered_check(ff_list, "first-fit", visit, data);
  ff_check_table();
  return words;
}

}  // namespace

const policy_ops first_fit_ops = {
    ff_allocate, ff_init, ff_init, ff_init_merge, ff_merge_block, ff_add_blocks, ff_make_free_blocks, ff_check,
};

}  // namespace vesk::fl
