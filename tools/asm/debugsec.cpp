// The DBUG section: source locations of instructions.
//
// The assembler writes one unit whose code offset is 0, so an event's own
// offset is its byte offset in CODE. The layout is the one the runtime
// reads: the unit count and, per unit, its code offset (big-endian words),
// a marshalled list of events and a marshalled list of directories (empty).
// An event is a block of 5 fields: 0 its byte offset, 2 the location (a
// block of the start and end positions), 4 the definition name (a string, or
// 0 for none); fields 1 and 3 are 0. A position is a block of 4 fields: file
// name, line, offset of the line's first character, character offset. The
// assembler writes both positions with the same file and line and a line
// start of 0, so the character offsets are the range as written.
#include "internal.h"

#include <algorithm>

namespace lorvasm::detail {

namespace {

Const int_const(int64_t v)
{
  Const c;
  c.kind = Const::Kind::Int;
  c.int_value = v;
  return c;
}

Const string_const(const std::string &s)
{
  Const c;
  c.kind = Const::Kind::String;
  c.bytes = s;
  return c;
}

Const block_const(std::vector<Const> fields)
{
  Const c;
  c.kind = Const::Kind::Block;
  c.tag = 0;
  c.fields = std::move(fields);
  return c;
}

Const position(const DebugEvent &e, int64_t cnum)
{
  return block_const({string_const(e.file), int_const(e.line), int_const(0), int_const(cnum)});
}

bool is_int(const Const &c) { return c.kind == Const::Kind::Int && c.def_name.empty(); }
bool is_block(const Const &c, size_t size)
{
  return c.kind == Const::Kind::Block && c.tag == 0 && c.fields.size() == size && c.def_name.empty();
}
bool is_string(const Const &c) { return c.kind == Const::Kind::String && c.def_name.empty(); }

}  // namespace

Bytes encode_debug_section(const std::vector<DebugEvent> &events)
{
  // The list is built from its end, so that it keeps the events' order.
  Const list = int_const(0);
  for (size_t i = events.size(); i-- > 0;) {
    const DebugEvent &e = events[i];
    Const ev = block_const({int_const(e.offset), int_const(0),
                            block_const({position(e, e.start_char), position(e, e.end_char)}), int_const(0),
                            e.def_name ? string_const(*e.def_name) : int_const(0)});
    for (Const *c : {&ev}) c->loc = e.loc;
    list = block_const({std::move(ev), std::move(list)});
    list.loc = e.loc;
  }
  Bytes out;
  put_be32(out, 1);
  put_be32(out, 0);
  Bytes ev_bytes = marshal(list, nullptr);
  out.insert(out.end(), ev_bytes.begin(), ev_bytes.end());
  Bytes dirs = marshal(int_const(0), nullptr);
  out.insert(out.end(), dirs.begin(), dirs.end());
  return out;
}

bool decode_debug_section(std::span<const uint8_t> bytes, std::vector<DebugEvent> &events)
{
  events.clear();
  if (bytes.size() < 8 || get_be32(bytes.data()) != 1 || get_be32(bytes.data() + 4) != 0) return false;
  // The event list is one marshalled value: its length is in its header.
  std::span<const uint8_t> rest = bytes.subspan(8);
  if (rest.size() < 20) return false;
  uint64_t list_len = 20 + uint64_t(get_be32(rest.data() + 4));
  if (list_len > rest.size()) return false;
  Const list;
  if (!unmarshal(rest.first(size_t(list_len)), list)) return false;
  const Const *cell = &list;
  while (!is_int(*cell)) {
    if (!is_block(*cell, 2)) return false;
    const Const &ev = cell->fields[0];
    if (!is_block(ev, 5) || !is_int(ev.fields[0]) || ev.fields[0].int_value < 0 || !is_int(ev.fields[1]) ||
        ev.fields[1].int_value != 0 || !is_block(ev.fields[2], 2) || !is_int(ev.fields[3]) ||
        ev.fields[3].int_value != 0)
      return false;
    const Const &s = ev.fields[2].fields[0], &t = ev.fields[2].fields[1];
    for (const Const *p : {&s, &t})
      if (!is_block(*p, 4) || !is_string(p->fields[0]) || !is_int(p->fields[1]) || !is_int(p->fields[2]) ||
          p->fields[2].int_value != 0 || !is_int(p->fields[3]))
        return false;
    if (s.fields[0].bytes != t.fields[0].bytes || s.fields[1].int_value != t.fields[1].int_value) return false;
    DebugEvent e;
    e.offset = uint32_t(ev.fields[0].int_value);
    e.file = s.fields[0].bytes;
    e.line = s.fields[1].int_value;
    e.start_char = s.fields[3].int_value;
    e.end_char = t.fields[3].int_value;
    if (is_string(ev.fields[4])) e.def_name = ev.fields[4].bytes;
    else if (!is_int(ev.fields[4]) || ev.fields[4].int_value != 0) return false;
    events.push_back(std::move(e));
    cell = &cell->fields[1];
  }
  if (cell->int_value != 0) return false;
  // Only a form that the assembler writes back byte for byte is accepted.
  try {
    Bytes again = encode_debug_section(events);
    return again.size() == bytes.size() && std::equal(again.begin(), again.end(), bytes.begin());
  } catch (const AsmError &) {
    return false;
  }
}

}  // namespace lorvasm::detail
