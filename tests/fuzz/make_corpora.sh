#!/usr/bin/env bash
# Regenerates the seed corpora from their sources, with the assembler of a
# build directory (default: build/ at the project's root):
#   exec_corpus/  the crafted executables of exec_seeds/ and a few of the
#                 assembled test programs (every kind of section and data)
#   corpus/       adds the reader's seeds that are made, not written: nesting
#                 deep enough to grow the reader's stack, large reservations
# Usage: tests/fuzz/make_corpora.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
lorvas=$build/lorvas

mkdir -p "$here/exec_corpus"
for src in "$here"/exec_seeds/*.s; do
  name=$(basename "$src" .s)
  "$lorvas" -I "$here/exec_seeds" -I "$root/lib" -o "$here/exec_corpus/$name.byte" "$src"
done
programs=(examples/answer tests/programs/data/structured tests/programs/exceptions/with_arguments
  tests/programs/gc/cycles_and_closures tests/programs/interp/arithmetic
  tests/programs/io/seek_and_positions tests/programs/startup/cleanup_at_exit)
for prog in "${programs[@]}"; do
  "$lorvas" -I "$root/lib" -I "$root/tests/programs/include" -o "$here/exec_corpus/program_$(basename "$prog").byte" "$root/$prog.s"
done

# Marshalled data: the 20-byte header (magic, data length, objects, words
# on 32 bits, words on 64 bits), then the items.
be32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 >> 24 & 255)) $(($1 >> 16 & 255)) $(($1 >> 8 & 255)) $(($1 & 255)); }
marshalled() {  # FILE DATA_LEN OBJECTS WORDS ITEMS_PRINTF_FORMAT
  printf "\\x84\\x95\\xa6\\xbe$(be32 "$2")$(be32 "$3")$(be32 "$4")$(be32 "$4")$5" >"$here/corpus/$1"
}
# depth blocks [0: next, 0] ending in [0: 0, 0]: each level leaves one field
# pending while the next is read, so the pending steps outgrow the reader's
# first 256 entries (twice over for the larger one).
nested() {  # FILE DEPTH
  local items="" i
  for ((i = 0; i < $2; i++)); do items+='\xa0'; done
  items+='\x40\x40'
  for ((i = 1; i < $2; i++)); do items+='\x40'; done
  marshalled "$1" $((2 * $2 + 1)) "$2" $((3 * $2)) "$items"
}
nested deep_300.bin 300
nested deep_1100.bin 1100
# One small integer in a reservation of 100 000 words (a block of the major
# heap) and of 2^23 words (larger than any block: a chunk of its own).
marshalled reserve_major.bin 1 0 100000 '\x40'
marshalled reserve_chunk.bin 1 0 8388608 '\x40'
# Bigarrays in the sized custom form: identifier, payload size on 32 and 64
# bits, then the payload (dimension count, kind and layout, dimensions,
# elements).
bigarray() {  # FILE NDIMS PAYLOAD_AFTER_COUNT_AND_FLAGS FLAGS
  local size=$(((4 + $2) * 4))
  local items="\\x18_bigarr02\\x00$(be32 "$size")$(be32 0)$(be32 $((2 * size)))$(be32 "$2")$(be32 "$4")$3"
  local len
  len=$(printf "$items" | wc -c)
  marshalled "$1" "$len" 1 $((2 + size / 4)) "$items"
}
one_f64='\x3f\xf0\x00\x00\x00\x00\x00\x00'
bigarray bigarray_f64_fortran.bin 2 "\\x00\\x02\\x00\\x02$one_f64$one_f64$one_f64$one_f64" 257
bigarray bigarray_u8_long_dim.bin 1 "\\xff\\xff$(be32 0)$(be32 5)abcde" 3
bigarray bigarray_int_no_dim.bin 0 "\\x00$(be32 7)" 8
bigarray bigarray_c32.bin 1 "\\x00\\x01\\x3f\\x80\\x00\\x00\\xbf\\x80\\x00\\x00" 10
