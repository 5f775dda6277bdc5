// The disassembler: an executable back to source that assembles to the same
// bytes.
//
// The output always lays the sections out explicitly (.place and .section in
// table order), so the file is reproduced whatever order, duplicates or extra
// sections it has. The last section of each standard name (the one the
// runtime reads) is shown in structured form when re-encoding that form gives
// its exact bytes; any other section, and a standard one that does not
// re-encode exactly, is shown as raw bytes. Code that is not a clean sequence
// of instructions falls back to .word for the words concerned, and an offset
// that does not land on an instruction start stays numeric.
#include "internal.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace lorvasm {

using namespace detail;

namespace {

// Turns a parsed executable back into assembler text in two stages. The first picks the last
// section of each standard name, decodes it and keeps in `chosen_` only those that can be shown
// structured; the second prints the prefix, the section layout, the declarations and the code.
// `words_` and `items_` hold the code, while `starts_` decides which offsets and code pointers can
// become labels. Decoding has to be finished before printing starts, because the DATA and DBUG
// checks can still withdraw a section from `chosen_` and DATA can add labels to the code.
constexpr const char *standard_sections[] = {"CODE", "DLPT", "DLLS", "PRIM", "DATA", "DBUG"};
// Applies to raw byte output only; code words shown as .word are grouped by 8 in emit_code.
constexpr size_t bytes_per_line = 32;

// A decoded stretch of code: one instruction, or one word shown as .word.
struct CodeItem {
  // Both `pos` and `len` count 32-bit words, not bytes. The items cover `words_` in order without
  // gaps, and a raw item has length 1.
  size_t pos;
  size_t len;
  bool raw;
};

// The number is a word index: L12 stands for byte offset 48. The resolver in decode_data parses
// the name back, so the one-letter prefix and the unit must change in both places.
std::string label_name(size_t pos) { return "L" + std::to_string(pos); }

std::string hex_bytes(std::span<const uint8_t> bytes)
{
  std::string out = "x\"";
  static const char hex_digits[] = "0123456789ABCDEF";
  for (uint8_t b : bytes) {
    // High digit first, two digits per byte: 0x0A 0xFF gives x"0AFF".
    out += hex_digits[b >> 4];
    out += hex_digits[b & 15];
  }
  return out + "\"";
}

// `directive` followed by the bytes, continued with .bytes lines.
void emit_bytes(std::string &out, const std::string &directive, std::span<const uint8_t> bytes)
{
  out += directive;
  // An empty span prints the directive alone. With 70 bytes the lines carry 32, 32 and 6 bytes.
  for (size_t i = 0; i < bytes.size(); i += bytes_per_line) {
    if (i > 0) out += "\n.bytes";
    out += " " + hex_bytes(bytes.subspan(i, std::min(bytes_per_line, bytes.size() - i)));
  }
  out += "\n";
}

// Splits zero-terminated names: the bytes of "ab", 0, "c", 0 give "ab" and "c", and empty input
// succeeds with no names. On failure the names read so far stay in `names`, so the caller has to
// clear them.
bool parse_names(std::span<const uint8_t> bytes, std::vector<std::string> &names)
{
  size_t i = 0;
  while (i < bytes.size()) {
    size_t start = i;
    while (i < bytes.size() && bytes[i] != 0) ++i;
    if (i == bytes.size() || i == start) return false;  // unterminated, or an empty name
    names.emplace_back(bytes.begin() + start, bytes.begin() + i);
    ++i;
  }
  return true;
}

// Holds the state of one disassembly. The decoding steps append to the members without resetting
// them, so `run` is meant to be called once per object. The file bytes and the layout are borrowed
// and must outlive it.
class Disassembler {
 public:
  Disassembler(std::span<const uint8_t> file, const ExecutableLayout &layout) : file_(file), layout_(layout) {}

  std::string run()
  {
    // The order matters: decode_data and place_events test positions against `starts_`, which
    // decode_code fills, and decode_data adds labels that emit_code prints.
    choose_structured_sections();
    decode_code();
    decode_data();
    place_events();
    std::string out;
    // Comes first because a "#!" line has to be the very start of the text.
    emit_prefix(out);
    emit_layout(out);
    emit_declarations(out);
    emit_code(out);
    return out;
  }

 private:
  // Relies on the layout's offset and length lying within the file; nothing is checked here.
  std::span<const uint8_t> contents(size_t i) const
  {
    return file_.subspan(layout_.sections[i].offset, layout_.sections[i].length);
  }

  // The answer for DATA and DBUG is final only after decode_data and place_events, which may erase
  // their entry.
  bool structured(std::string_view name) const { return chosen_.count(std::string(name)) != 0; }

  void choose_structured_sections()
  {
    for (const char *name : standard_sections) {
      // Scans backwards and stops at the first match, so only the last section of a name is tried.
      // If that one fails to parse, an earlier duplicate is not used in its place.
      for (size_t i = layout_.sections.size(); i-- > 0;) {
        if (layout_.sections[i].name != name) continue;
        std::span<const uint8_t> bytes = contents(i);
        std::string_view n = name;
        bool ok = false;
        if (n == "CODE") {
          // Code is handled as whole 32-bit words, so a length such as 10 leaves the section raw.
          ok = bytes.size() % 4 == 0;
        } else if (n == "PRIM") {
          // Names must also be distinct, since operands show a primitive by name and a repeated
          // name would stand for two indices. DLLS and DLPT have no such condition.
          ok =
              parse_names(bytes, prims_) && std::set<std::string>(prims_.begin(), prims_.end()).size() == prims_.size();
          // emit_declarations prints these lists without asking whether the section was chosen, so
          // names left from a failed parse would appear as declarations.
          if (!ok) prims_.clear();
        } else if (n == "DLLS") {
          ok = parse_names(bytes, dlls_);
          if (!ok) dlls_.clear();
        } else if (n == "DLPT") {
          ok = parse_names(bytes, dllpaths_);
          if (!ok) dllpaths_.clear();
        } else if (n == "DBUG") {
          ok = decode_debug_section(bytes, events_);
          if (!ok) events_.clear();
        } else {
          ok = true;  // DATA is decided in decode_data, once the code is known
        }
        if (ok) chosen_[name] = i;
        break;
      }
    }
  }

  void decode_code()
  {
    if (!structured("CODE")) return;
    // operator[] would add a missing name with index 0, so the `structured` check has to come
    // before it.
    std::span<const uint8_t> bytes = contents(chosen_["CODE"]);
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) words_.push_back(get_le32(&bytes[i]));
    size_t n = words_.size();
    size_t pos = 0;
    while (pos < n) {
      uint32_t op = words_[pos];
      // A word that is no opcode becomes a raw item, and decoding resumes at the very next word.
      if (op >= uint32_t(opcode_count)) {
        items_.push_back({pos++, 1, true});
        continue;
      }
      // 64 bits wide so that a huge count read from the code cannot wrap round and pass the length
      // check below.
      uint64_t len;
      if (op == op_dispatch) {
        // The count word packs two list lengths, the first in its low 16 bits and the second in
        // its high 16 bits. For 0x00020003 the length is 2 + 3 + 2 = 7 words. If the count word
        // itself is missing, length 2 already runs past the end and the truncation branch takes
        // over.
        len = pos + 1 < n ? 2 + uint64_t(words_[pos + 1] & 0xFFFF) + (words_[pos + 1] >> 16) : 2;
      } else if (op == op_make_rec_closures) {
        // Three fixed words, then as many table entries as the second word says.
        len = pos + 1 < n ? 3 + uint64_t(words_[pos + 1]) : 3;
      } else {
        len = 1 + uint64_t(instrs[op].operand_words);
      }
      if (pos + len > n) {  // truncated at the end of the code
        while (pos < n) items_.push_back({pos++, 1, true});
        break;
      }
      items_.push_back({pos, size_t(len), false});
      pos += size_t(len);
    }
    // A separate pass, because `target` accepts only known starts and a forward offset can point
    // at an item decoded later. Raw words count as starts too, so a label can stand before a
    // .word.
    for (const CodeItem &item : items_) starts_.insert(item.pos);
    // The position just past the last word is a valid target as well; emit_code prints its label
    // after the last item.
    starts_.insert(n);
    for (const CodeItem &item : items_) {
      if (item.raw) continue;
      uint32_t op = words_[item.pos];
      if (op == op_dispatch) {
        // Table entries are relative to the first word of the table, not to their own position.
        for (size_t k = item.pos + 2; k < item.pos + item.len; ++k) note_target(item.pos + 2, k);
      } else if (op == op_make_rec_closures) {
        for (size_t k = item.pos + 3; k < item.pos + item.len; ++k) note_target(item.pos + 3, k);
      } else {
        const char *kinds = instrs[op].kinds;
        for (size_t k = 0; kinds[k] != '\0'; ++k)
          if (kinds[k] == 'o') note_target(item.pos + 1 + k, item.pos + 1 + k);
      }
    }
  }

  // The target of the offset in word `k`, relative to word `base`, as a
  // label when it is an instruction start; nullopt leaves it numeric.
  std::optional<size_t> target(size_t base, size_t k) const
  {
    // The word is read as signed. With base 5 and a word of -3 the target is 2, shown as L2.
    int64_t t = int64_t(base) + int32_t(words_[k]);
    if (t < 0 || starts_.count(size_t(t)) == 0) return std::nullopt;
    return size_t(t);
  }

  void note_target(size_t base, size_t k)
  {
    if (std::optional<size_t> t = target(base, k)) labels_.insert(*t);
  }

  // Code pointers become code(label) when they point at an instruction start
  // of this CODE section; anything else leaves the DATA section raw.
  bool label_code_pointers(Const &c, const std::array<uint8_t, 16> &digest)
  {
    if (c.kind == Const::Kind::CodePtr) {
      if (!structured("CODE") || c.digest != digest || c.code_offset % 4 != 0 || starts_.count(c.code_offset / 4) == 0)
        return false;
      c.label = label_name(c.code_offset / 4);
      // Collected apart from `labels_`, so that a DATA section rejected later leaves no unused
      // labels in the code.
      data_labels_.insert(c.code_offset / 4);
      return true;
    }
    for (Const &f : c.fields)
      if (!label_code_pointers(f, digest)) return false;
    return true;
  }

  void decode_data()
  {
    if (!structured("DATA")) return;
    std::span<const uint8_t> bytes = contents(chosen_["DATA"]);
    CodeInfo info;
    Bytes code_bytes;
    // Writes the words low byte first, which restores the exact CODE bytes for the digest. If CODE
    // is raw, `words_` is empty, but then any code pointer is refused before its digest matters.
    for (uint32_t w : words_)
      for (int i = 0; i < 4; ++i) code_bytes.push_back(uint8_t(w >> (8 * i)));
    info.digest = md5(code_bytes);
    // The inverse of label_name: "L12" gives byte offset 48.
    info.resolve = [](const std::string &label, const Loc &) { return uint32_t(std::stoul(label.substr(1)) * 4); };
    bool ok = unmarshal(bytes, data_) && label_code_pointers(data_, info.digest);
    if (ok) {
      try {
        // Marshals with the labels already in place, so the comparison covers the label round trip
        // as well as the data.
        Bytes again = marshal(data_, &info);
        ok = again.size() == bytes.size() && std::equal(again.begin(), again.end(), bytes.begin());
      } catch (const AsmError &) {
        ok = false;
      }
    }
    if (!ok) {
      chosen_.erase("DATA");
      data_labels_.clear();
      return;
    }
    labels_.insert(data_labels_.begin(), data_labels_.end());
    // Only an unnamed block with tag 0 can be split into .global lines, as those have no place for
    // the tag or name of the outer block. Anything else is printed whole with .data.
    as_globals_ = data_.kind == Const::Kind::Block && data_.tag == 0 && data_.def_name.empty();
  }

  // Events are shown as .loc lines before the instruction at their offset,
  // which needs the offsets to ascend and to land on instruction starts (or
  // the end of the code); otherwise DBUG stays raw.
  void place_events()
  {
    if (!structured("DBUG")) return;
    bool ok = structured("CODE");
    for (size_t i = 0; ok && i < events_.size(); ++i)
      ok = events_[i].offset % 4 == 0 && starts_.count(events_[i].offset / 4) != 0 &&
           (i == 0 || events_[i - 1].offset <= events_[i].offset);
    if (ok) return;
    chosen_.erase("DBUG");
    events_.clear();
  }

  std::string loc_text(const DebugEvent &e) const
  {
    std::string text = ".loc " + quote_bytes(e.file) + ", " + std::to_string(e.line) + ", " +
                       std::to_string(e.start_char) + ", " + std::to_string(e.end_char);
    if (e.def_name) text += ", " + quote_bytes(*e.def_name);
    return text + "\n";
  }

  void emit_locs(std::string &out, size_t pos, size_t &next_event) const
  {
    // `next_event` moves forward only, which works because place_events guarantees ascending
    // offsets that each match an item or the end of the code.
    while (next_event < events_.size() && events_[next_event].offset / 4 == pos)
      out += "    " + loc_text(events_[next_event++]);
  }

  void emit_prefix(std::string &out)
  {
    std::span<const uint8_t> prefix = file_.first(layout_.first_section);
    if (prefix.size() >= 2 && prefix[0] == '#' && prefix[1] == '!') {
      auto eol = std::find(prefix.begin(), prefix.end(), uint8_t('\n'));
      // The line is copied as text, newline included, and only the remaining bytes go to .prefix.
      // Without a newline the whole prefix is written as bytes.
      if (eol != prefix.end()) {
        size_t len = size_t(eol - prefix.begin()) + 1;
        out.append(reinterpret_cast<const char *>(prefix.data()), len);
        prefix = prefix.subspan(len);
      }
    }
    out +=
        "; trailer: " + std::to_string(layout_.section_count) + " sections, magic " + quote_bytes(layout_.magic) + "\n";
    out += "; section table (offsets from the start of the file):\n";
    for (const SectionEntry &s : layout_.sections)
      out += ";   " + quote_bytes(s.name) + "  length " + std::to_string(s.length) + "  offset " +
             std::to_string(s.offset) + "\n";
    if (layout_.first_section != 0)
      out += "; " + std::to_string(layout_.first_section) + " bytes before the first section\n";
    out += "\n";
    if (layout_.magic != executable_magic) out += ".magic " + quote_bytes(layout_.magic) + "\n";
    if (!prefix.empty()) emit_bytes(out, ".prefix", prefix);
  }

  void emit_layout(std::string &out)
  {
    out += ".layout\n";
    for (size_t i = 0; i < layout_.sections.size(); ++i) {
      const std::string &name = layout_.sections[i].name;
      auto it = chosen_.find(name);
      if (it != chosen_.end()) {
        std::span<const uint8_t> mine = contents(i), theirs = contents(it->second);
        // Compares contents rather than indices, so an earlier duplicate with the same bytes is
        // also written as .place. One that differs is spelled out as .section.
        if (std::equal(mine.begin(), mine.end(), theirs.begin(), theirs.end())) {
          out += ".place " + name + "\n";
          continue;
        }
      }
      emit_bytes(out, ".section " + quote_bytes(name), contents(i));
    }
    out += "\n";
  }

  std::string name_text(const std::string &name) const { return is_identifier_word(name) ? name : quote_bytes(name); }

  void emit_declarations(std::string &out)
  {
    for (const std::string &d : dllpaths_) out += ".dllpath " + quote_bytes(d) + "\n";
    for (const std::string &d : dlls_) out += ".dll " + quote_bytes(d) + "\n";
    // The order is significant: an operand's primitive index is the position in this list.
    for (const std::string &p : prims_) out += ".prim " + name_text(p) + "\n";
    if (!prims_.empty() || !dlls_.empty() || !dllpaths_.empty()) out += "\n";
    if (!structured("DATA")) return;
    if (as_globals_) {
      for (size_t i = 0; i < data_.fields.size(); ++i) {
        // The field index becomes the name, matching the "g" names that `operand` writes for
        // global operands.
        out += ".global g" + std::to_string(i) + " = ";
        emit_const(out, data_.fields[i]);
        out += "\n";
      }
    } else {
      out += ".data ";
      emit_const(out, data_);
      out += "\n";
    }
    out += "\n";
  }

  void emit_const(std::string &out, const Const &c)
  {
    // The name goes before the value it defines; a Ref elsewhere in the data prints the same kind
    // of name after "*".
    if (!c.def_name.empty()) out += "&" + c.def_name + " ";
    switch (c.kind) {
    case Const::Kind::Int: out += std::to_string(c.int_value); return;
    case Const::Kind::String: out += quote_bytes(c.bytes); return;
    case Const::Kind::Float: out += float_text(c.float_bits); return;
    case Const::Kind::Ref: out += "*" + c.ref_name; return;
    // The label was filled in by label_code_pointers; a DATA section with a pointer that got none
    // is not printed here.
    case Const::Kind::CodePtr: out += "code(" + c.label + ")"; return;
    case Const::Kind::BoxedInt:
      for (const BoxedIntKind &k : boxed_int_kinds)
        if (k.width == c.box_width) out += std::string(k.keyword) + "(" + std::to_string(c.int_value) + ")";
      return;
    case Const::Kind::FloatArray:
      out += "[|";
      for (size_t i = 0; i < c.floats.size(); ++i) {
        out += i == 0 ? " " : (i % 8 == 0 ? ",\n    " : ", ");
        out += float_text(c.floats[i]);
      }
      out += " |]";
      return;
    case Const::Kind::Block:
      out += "[" + std::to_string(c.tag) + ":";
      for (size_t i = 0; i < c.fields.size(); ++i) {
        // Starts a new line after every 16 fields. An empty block prints as "[0:]".
        out += i == 0 ? " " : (i % 16 == 0 ? ",\n    " : ", ");
        emit_const(out, c.fields[i]);
      }
      out += "]";
      return;
    }
  }

  std::string code_ref(size_t base, size_t k) const
  {
    if (std::optional<size_t> t = target(base, k)) return label_name(*t);
    // Without a label the stored word is printed unchanged as a signed number, still relative to
    // its base.
    return std::to_string(int32_t(words_[k]));
  }

  std::string operand(char kind, size_t k) const
  {
    uint32_t w = words_[k];
    switch (kind) {
    case 'o': return code_ref(k, k);
    case 'p':
      // An index beyond the list, or a name that would need quotes, falls through to the plain
      // number.
      if (w < prims_.size() && is_identifier_word(prims_[w])) return prims_[w];
      break;
    case 'g':
      if (as_globals_ && structured("DATA") && w < data_.fields.size()) return "g" + std::to_string(w);
      break;
    default: break;
    }
    // Printed as signed, so 0xFFFFFFFF appears as -1.
    return std::to_string(int32_t(w));
  }

  // `base` and `from` are separate because the second list of a dispatch starts later but keeps
  // the table's base. With the table at 12 and 3 entries in the first list, a 4 stored at word 15
  // means L16, not L19.
  std::string ref_list(size_t base, size_t from, size_t to) const
  {
    std::string out = "[";
    for (size_t k = from; k < to; ++k) out += (k == from ? "" : ", ") + code_ref(base, k);
    return out + "]";
  }

  std::string instruction_text(const CodeItem &item) const
  {
    uint32_t op = words_[item.pos];
    std::string text = instrs[op].name;
    if (op == op_dispatch) {
      // The count word is not printed, as the lengths of the two lists carry it.
      size_t table = item.pos + 2, ints = words_[item.pos + 1] & 0xFFFF;
      return text + " " + ref_list(table, table, table + ints) + " " +
             ref_list(table, table + ints, item.pos + item.len);
    }
    if (op == op_make_rec_closures) {
      size_t table = item.pos + 3;
      // Here too the count is left to the list length; the number shown first is the word after
      // the count.
      return text + " " + std::to_string(int32_t(words_[item.pos + 2])) + ", " +
             ref_list(table, table, item.pos + item.len);
    }
    const char *kinds = instrs[op].kinds;
    for (size_t k = 0; kinds[k] != '\0'; ++k) text += (k == 0 ? " " : ", ") + operand(kinds[k], item.pos + 1 + k);
    return text;
  }

  void emit_code(std::string &out)
  {
    if (!structured("CODE")) return;
    size_t raw_on_line = 0, next_event = 0;
    for (const CodeItem &item : items_) {
      bool labelled = labels_.count(item.pos) != 0;
      // Has to be evaluated before emit_locs, which advances `next_event` past the events at this
      // position.
      bool located = next_event < events_.size() && events_[next_event].offset / 4 == item.pos;
      // An open .word line must be ended before an instruction, a label or a .loc, and also once
      // it holds 8 words.
      if (raw_on_line > 0 && (!item.raw || labelled || located || raw_on_line == 8)) {
        out += "\n";
        raw_on_line = 0;
      }
      if (labelled) out += label_name(item.pos) + ":\n";
      emit_locs(out, item.pos, next_event);
      if (!item.raw) {
        out += "    " + instruction_text(item) + "\n";
        continue;
      }
      out += raw_on_line == 0 ? "    .word " : ", ";
      out += std::to_string(int32_t(words_[item.pos]));
      ++raw_on_line;
    }
    if (raw_on_line > 0) out += "\n";
    // Labels and events at the end of the code belong to no item, so the loop cannot print them.
    if (labels_.count(words_.size()) != 0) out += label_name(words_.size()) + ":\n";
    emit_locs(out, words_.size(), next_event);
  }

  std::span<const uint8_t> file_;
  const ExecutableLayout &layout_;
  std::map<std::string, size_t> chosen_;  // standard name -> section shown structured
  std::vector<std::string> prims_, dlls_, dllpaths_;
  std::vector<uint32_t> words_;
  std::vector<CodeItem> items_;
  std::set<size_t> starts_;  // instruction starts, and the end of the code
  std::set<size_t> labels_;
  std::set<size_t> data_labels_;
  Const data_;
  bool as_globals_ = false;
  std::vector<DebugEvent> events_;
};

}  // namespace

DisassembleResult disassemble(std::span<const uint8_t> file)
{
  DisassembleResult result;
  std::optional<ExecutableLayout> layout = read_layout(file, &result.error);
  if (!layout) return result;
  // label_code_pointers and emit_const recurse once per nesting level of the data, so the depth
  // depends on the input file.
  run_with_large_stack([&] {
    try {
      // The text is assigned only when `run` returns, so an exception leaves an error message and
      // no partial output.
      result.text = Disassembler(file, *layout).run();
      result.ok = true;
    } catch (const std::exception &e) {
      result.error = std::string("internal error: ") + e.what();
    }
  });
  return result;
}

}  // namespace lorvasm
