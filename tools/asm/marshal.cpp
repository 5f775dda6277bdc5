// The marshalled form of the global data, in the canonical encoding: for any
// value there is exactly one byte sequence, so the disassembler can decode a
// DATA section, encode it again and keep the structured form only when the
// bytes come out identical.
#include "internal.h"

#include <cstring>
#include <map>
#include <set>

namespace lorvasm::detail {

namespace {

// The first four bytes of the header: run writes them and unmarshal insists on them.
constexpr uint8_t magic_small[4] = {0x84, 0x95, 0xA6, 0xBE};

// The PREFIX values leave their low bits free for a small operand: 0x45 is the integer 5, 0x23
// starts a string of 3 bytes, and 0x92 is a block with one field and tag 2. The CODE values are
// followed by their operand in separate bytes.
enum : uint8_t {
  CODE_INT8 = 0x00,
  CODE_INT16 = 0x01,
  CODE_INT32 = 0x02,
  CODE_REF8 = 0x04,
  CODE_REF16 = 0x05,
  CODE_REF32 = 0x06,
  CODE_FLOATS32_LE = 0x07,
  CODE_BLOCK32 = 0x08,
  CODE_STR8 = 0x09,
  CODE_STR32 = 0x0A,
  CODE_FLOAT_LE = 0x0C,
  CODE_FLOATS8_LE = 0x0E,
  CODE_CODE_PTR = 0x10,
  CODE_CUSTOM_FIXED = 0x19,
  PREFIX_SMALL_STR = 0x20,
  PREFIX_SMALL_INT = 0x40,
  PREFIX_SMALL_BLOCK = 0x80,
};

// An empty float array is written as an atom with this tag. It decodes as an empty block of tag
// 254, which encodes to the same bytes.
constexpr uint32_t tag_double_array = 254;
// The size shares a 32-bit header with 10 lower bits, which leaves 22 bits for it.
constexpr uint32_t max_block_size = (uint32_t(1) << 22) - 1;

void put_le64(Bytes &out, uint64_t v)
{
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

uint64_t get_le64(const uint8_t *p)
{
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Tells which constants get an object number and so can be the target of a reference. It must
// agree with the cases of Encoder::put that call number, or a definition could be accepted that no
// reference ever finds.
bool is_numbered(const Const &c)
{
  switch (c.kind) {
  case Const::Kind::String:
  case Const::Kind::Float:
  case Const::Kind::BoxedInt: return true;
  case Const::Kind::FloatArray: return !c.floats.empty();
  case Const::Kind::Block: return !c.fields.empty();
  default: return false;
  }
}

// A width not in the table falls back to the first entry, int32.
const BoxedIntKind &boxed_int_kind(int width)
{
  for (const BoxedIntKind &k : boxed_int_kinds)
    if (k.width == width) return k;
  return boxed_int_kinds[0];
}

// Encodes one constant tree in two passes: the first checks names and nesting, the second writes
// the body and counts objects and sizes. The counters and name tables are never reset, so an
// Encoder serves for a single run.
class Encoder {
 public:
  explicit Encoder(const CodeInfo *code) : code_(code) {}

  Bytes run(const Const &root)
  {
    // Must precede put, which recurses without checking the depth itself and needs the full set of
    // names to word its reference errors.
    collect_definitions(root, 0);
    put(root, 0);
    // The header holds these as 32-bit values, so they are checked before the casts below could
    // cut them. The header is built last because its values are known only once the body is
    // complete.
    if (size_32_ > UINT32_MAX || size_64_ > UINT32_MAX || data_.size() > UINT32_MAX)
      throw AsmError(root.loc, "global data too large");
    Bytes out(magic_small, magic_small + 4);
    put_be32(out, uint32_t(data_.size()));
    put_be32(out, count_);
    put_be32(out, uint32_t(size_32_));
    put_be32(out, uint32_t(size_64_));
    out.insert(out.end(), data_.begin(), data_.end());
    return out;
  }

 private:
  void collect_definitions(const Const &c, int depth)
  {
    if (depth > max_const_depth) throw AsmError(c.loc, "constant nested too deeply");
    if (!c.def_name.empty()) {
      if (!is_numbered(c))
        throw AsmError(c.loc, "`&" + c.def_name + "' names an integer, atom or code pointer, which are never shared");
      if (!defined_.insert(c.def_name).second) throw AsmError(c.loc, "duplicate definition of `&" + c.def_name + "'");
    }
    for (const Const &f : c.fields) collect_definitions(f, depth + 1);
  }

  // Numbers follow the order in which objects are written, starting at 0. The decoder counts in
  // the same order; a change on one side alone would make references point at the wrong objects.
  uint32_t number(const Const &c)
  {
    uint32_t n = count_++;
    if (!c.def_name.empty()) numbers_[c.def_name] = n;
    return n;
  }

  // A block without fields. It takes no object number and adds nothing to the size totals.
  void put_atom(uint32_t tag)
  {
    if (tag < 16) {
      data_.push_back(uint8_t(PREFIX_SMALL_BLOCK + tag));
    } else {
      data_.push_back(CODE_BLOCK32);
      put_be32(data_, tag);
    }
  }

  void put(const Const &c, int depth)
  {
    switch (c.kind) {
    case Const::Kind::Int: put_int(c); return;
    case Const::Kind::Ref: put_ref(c); return;
    case Const::Kind::String: {
      number(c);
      size_t n = c.bytes.size();
      // The shortest form that fits is chosen, as for the other kinds; this is what keeps the
      // encoding unique.
      if (n < 32) {
        data_.push_back(uint8_t(PREFIX_SMALL_STR + n));
      } else if (n < 256) {
        data_.push_back(CODE_STR8);
        data_.push_back(uint8_t(n));
      } else {
        if (n > UINT32_MAX) throw AsmError(c.loc, "string too long");
        data_.push_back(CODE_STR32);
        put_be32(data_, uint32_t(n));
      }
      data_.insert(data_.end(), c.bytes.begin(), c.bytes.end());
      // Sizes count words, including one header word. A string needs at least one byte beyond its
      // text: 3 bytes take 1 + 1 words on a 32-bit host, 4 bytes take 1 + 2.
      size_32_ += 1 + (n + 4) / 4;
      size_64_ += 1 + (n + 8) / 8;
      return;
    }
    case Const::Kind::Float:
      number(c);
      data_.push_back(CODE_FLOAT_LE);
      put_le64(data_, c.float_bits);
      // Header plus 8 bytes of data: two more words at 32 bits, one at 64.
      size_32_ += 3;
      size_64_ += 2;
      return;
    case Const::Kind::FloatArray: {
      size_t n = c.floats.size();
      if (n == 0) {  // the empty float array is the atom of its tag
        put_atom(tag_double_array);
        return;
      }
      number(c);
      if (n < 256) {
        data_.push_back(CODE_FLOATS8_LE);
        data_.push_back(uint8_t(n));
      } else {
        data_.push_back(CODE_FLOATS32_LE);
        put_be32(data_, uint32_t(n));
      }
      for (uint64_t bits : c.floats) put_le64(data_, bits);
      size_32_ += 1 + 2 * uint64_t(n);
      size_64_ += 1 + uint64_t(n);
      return;
    }
    case Const::Kind::Block: {
      // Checked before the empty case, so atoms obey the limit too.
      if (c.tag > 255) throw AsmError(c.loc, "block tag " + std::to_string(c.tag) + " is above 255");
      size_t s = c.fields.size();
      if (s == 0) {
        put_atom(c.tag);
        return;
      }
      if (s > max_block_size) throw AsmError(c.loc, "block has more than 4194303 fields");
      // The block is numbered before its fields, so a field may refer to the block that encloses
      // it.
      number(c);
      // The short form has 4 bits for the tag and 3 for the size. Tag 1 with 2 fields gives 0x80 +
      // 32 + 1 = 0xA1.
      if (c.tag < 16 && s <= 7) {
        data_.push_back(uint8_t(PREFIX_SMALL_BLOCK + 16 * s + c.tag));
      } else {
        data_.push_back(CODE_BLOCK32);
        // Multiplying by 1024 puts the size above bit 9: 3 fields with tag 20 give 3 * 1024 + 20 =
        // 3092.
        put_be32(data_, uint32_t(s) * 1024 + c.tag);
      }
      size_32_ += 1 + s;
      size_64_ += 1 + s;
      for (const Const &f : c.fields) put(f, depth + 1);
      return;
    }
    case Const::Kind::BoxedInt: {
      // Fixed-size custom blocks: data of 4 bytes (8 for 64-bit integers,
      // and for native integers on 64-bit hosts); a native integer's payload
      // starts with the marker 1 of a 32-bit value.
      number(c);
      const BoxedIntKind &k = boxed_int_kind(c.box_width);
      data_.push_back(CODE_CUSTOM_FIXED);
      // The identifier is written with its closing zero byte, which the decoder compares as well.
      data_.insert(data_.end(), k.custom_id, k.custom_id + std::strlen(k.custom_id) + 1);
      if (c.box_width == 0) data_.push_back(1);
      if (c.box_width == 64) put_be32(data_, uint32_t(uint64_t(c.int_value) >> 32));
      put_be32(data_, uint32_t(uint64_t(c.int_value)));
      size_32_ += c.box_width == 64 ? 4 : 3;
      size_64_ += 3;
      return;
    }
    case Const::Kind::CodePtr: {
      if (code_ == nullptr) throw AsmError(c.loc, "code pointers need a CODE section");
      // The resolver throws at this constant's location if the label cannot be resolved. A code
      // pointer gets no object number.
      uint32_t offset = code_->resolve(c.label, c.loc);
      data_.push_back(CODE_CODE_PTR);
      put_be32(data_, offset);
      data_.insert(data_.end(), code_->digest.begin(), code_->digest.end());
      return;
    }
    }
  }

  void put_int(const Const &c)
  {
    int64_t v = c.int_value;
    if (v < min_const_int || v > max_const_int)
      throw AsmError(c.loc, "integer " + std::to_string(v) + " does not fit in 31 bits");
    // Picks the narrowest form: 63 fits in the prefix byte, 64 and -1 need CODE_INT8, and 200
    // needs CODE_INT16 with the bytes 00 C8.
    if (v >= 0 && v < 64) {
      data_.push_back(uint8_t(PREFIX_SMALL_INT + v));
    } else if (v >= -128 && v < 128) {
      data_.push_back(CODE_INT8);
      data_.push_back(uint8_t(v));
    } else if (v >= -32768 && v < 32768) {
      data_.push_back(CODE_INT16);
      data_.push_back(uint8_t(v >> 8));
      data_.push_back(uint8_t(v));
    } else {
      data_.push_back(CODE_INT32);
      put_be32(data_, uint32_t(v));
    }
  }

  // Writes a reference as the distance back from the next free number. With three objects numbered
  // 0 to 2, a reference to the last has distance 1 and one to the first has distance 3.
  void put_ref(const Const &c)
  {
    auto it = numbers_.find(c.ref_name);
    if (it == numbers_.end()) {
      // The name is defined somewhere in the tree but has not been written yet; only backward
      // references can be expressed.
      if (defined_.count(c.ref_name) != 0)
        throw AsmError(c.loc, "`*" + c.ref_name + "' comes before the object it names");
      throw AsmError(c.loc, "`*" + c.ref_name + "' names no object");
    }
    uint32_t d = count_ - it->second;  // at least 1: the object is numbered already
    if (d < 256) {
      data_.push_back(CODE_REF8);
      data_.push_back(uint8_t(d));
    } else if (d <= 65535) {
      data_.push_back(CODE_REF16);
      data_.push_back(uint8_t(d >> 8));
      data_.push_back(uint8_t(d));
    } else {
      data_.push_back(CODE_REF32);
      put_be32(data_, d);
    }
  }

  const CodeInfo *code_;
  Bytes data_;
  uint32_t count_ = 0;
  // Totals in words for 32-bit and 64-bit hosts, kept in 64 bits so that run can detect an
  // overflow.
  uint64_t size_32_ = 0, size_64_ = 0;
  std::set<std::string> defined_;
  std::map<std::string, uint32_t> numbers_;
};

// Mirrors Encoder over the body that follows the header. Failure is reported by a false result,
// and the output tree may then be partly filled.
class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> data) : data_(data) {}

  bool run(Const &root)
  {
    // Bytes left after the one value make the input invalid.
    if (!item(root, 0) || pos_ != data_.size()) return false;
    // Runs after decoding because an object's references come after it, so only now is it known
    // which objects need a name.
    name_shared(root);
    return true;
  }

 private:
  size_t left() const { return data_.size() - pos_; }

  bool take(size_t n, const uint8_t *&p)
  {
    // Comparing with what is left, not adding n to pos_, keeps a huge length from wrapping. pos_
    // therefore never passes the end.
    if (left() < n) return false;
    p = data_.data() + pos_;
    pos_ += n;
    return true;
  }

  bool item(Const &out, int depth)
  {
    if (depth > max_const_depth) return false;
    const uint8_t *p;
    if (!take(1, p)) return false;
    uint8_t code = *p;
    // The prefixes are tested from the highest down, so each range needs only its lower bound.
    if (code >= PREFIX_SMALL_BLOCK) return block(out, code & 0x0F, (code >> 4) & 7, depth);
    if (code >= PREFIX_SMALL_INT) {
      out.kind = Const::Kind::Int;
      out.int_value = code - PREFIX_SMALL_INT;
      return true;
    }
    if (code >= PREFIX_SMALL_STR) return string(out, code - PREFIX_SMALL_STR);
    switch (code) {
    case CODE_INT8:
      if (!take(1, p)) return false;
      out.kind = Const::Kind::Int;
      // The narrow signed type restores the sign: 0xFF reads as -1.
      out.int_value = int8_t(p[0]);
      return true;
    case CODE_INT16:
      if (!take(2, p)) return false;
      out.kind = Const::Kind::Int;
      out.int_value = int16_t(uint16_t(p[0] << 8 | p[1]));
      return true;
    case CODE_INT32:
      if (!take(4, p)) return false;
      out.kind = Const::Kind::Int;
      out.int_value = int32_t(get_be32(p));
      return true;
    case CODE_REF8:
    case CODE_REF16:
    case CODE_REF32: {
      size_t width = code == CODE_REF8 ? 1 : code == CODE_REF16 ? 2 : 4;
      if (!take(width, p)) return false;
      uint32_t d = 0;
      for (size_t i = 0; i < width; ++i) d = d << 8 | p[i];
      // Distance 0 would mean an object not yet numbered, and one above count_ would point before
      // the first.
      if (d == 0 || d > count_) return false;
      out.kind = Const::Kind::Ref;
      out.ref_target = int(count_ - d);
      referenced_.insert(out.ref_target);
      return true;
    }
    case CODE_STR8:
      if (!take(1, p)) return false;
      return string(out, p[0]);
    case CODE_STR32:
      if (!take(4, p)) return false;
      return string(out, get_be32(p));
    case CODE_FLOAT_LE:
      if (!take(8, p)) return false;
      out.kind = Const::Kind::Float;
      out.float_bits = get_le64(p);
      out.obj_number = int(count_++);
      return true;
    case CODE_FLOATS8_LE:
      if (!take(1, p)) return false;
      return floats(out, p[0]);
    case CODE_FLOATS32_LE:
      if (!take(4, p)) return false;
      return floats(out, get_be32(p));
    case CODE_BLOCK32: {
      if (!take(4, p)) return false;
      uint32_t header = get_be32(p);
      // Bits 8 and 9 lie between tag and size. The encoder leaves them zero, so a header with
      // either set could not be reproduced.
      if ((header & 0x300) != 0) return false;
      return block(out, header & 0xFF, header >> 10, depth);
    }
    case CODE_CODE_PTR:
      if (!take(20, p)) return false;
      out.kind = Const::Kind::CodePtr;
      out.code_offset = get_be32(p);
      std::memcpy(out.digest.data(), p + 4, 16);
      return true;
    case CODE_CUSTOM_FIXED: return boxed_int(out);
    default: return false;  // big-endian floats, infix and other custom blocks have no source form
    }
  }

  // A boxed integer in the form the encoder writes; other custom blocks
  // have no source form.
  bool boxed_int(Const &out)
  {
    const uint8_t *p;
    for (const BoxedIntKind &k : boxed_int_kinds) {
      size_t id_bsz = std::strlen(k.custom_id) + 1;
      if (left() < id_bsz || std::memcmp(data_.data() + pos_, k.custom_id, id_bsz) != 0) continue;
      take(id_bsz, p);
      // Native integers are accepted only with the marker for a 32-bit payload.
      if (k.width == 0 && (!take(1, p) || *p != 1)) return false;
      size_t n = k.width == 64 ? 8 : 4;
      if (!take(n, p)) return false;
      out.kind = Const::Kind::BoxedInt;
      out.box_width = k.width;
      // Four-byte values pass through int32_t so that negative ones keep their sign.
      out.int_value = n == 8 ? int64_t(uint64_t(get_be32(p)) << 32 | get_be32(p + 4)) : int64_t(int32_t(get_be32(p)));
      out.obj_number = int(count_++);
      return true;
    }
    return false;
  }

  bool string(Const &out, uint64_t n)
  {
    const uint8_t *p;
    if (!take(n, p)) return false;
    out.kind = Const::Kind::String;
    out.bytes.assign(reinterpret_cast<const char *>(p), n);
    out.obj_number = int(count_++);
    return true;
  }

  bool floats(Const &out, uint64_t n)
  {
    const uint8_t *p;
    // The division comes first, so 8 * n cannot wrap.
    if (n > left() / 8 || !take(8 * n, p)) return false;
    out.kind = Const::Kind::FloatArray;
    for (uint64_t i = 0; i < n; ++i) out.floats.push_back(get_le64(p + 8 * i));
    // An empty array takes no number, just as in the encoder.
    if (n != 0) out.obj_number = int(count_++);
    return true;
  }

  bool block(Const &out, uint32_t tag, uint32_t size, int depth)
  {
    out.kind = Const::Kind::Block;
    out.tag = tag;
    if (size == 0) return true;
    if (size > left()) return false;  // every field takes at least one byte
    // Counted before the fields are read, in step with Encoder::put, so a field can refer back to
    // this block.
    out.obj_number = int(count_++);
    out.fields.resize(size);
    for (Const &f : out.fields)
      if (!item(f, depth + 1)) return false;
    return true;
  }

  void name_shared(Const &c)
  {
    // Names only objects that some reference points at; object 3 becomes "r3", and references to
    // it get the same text.
    if (c.obj_number >= 0 && referenced_.count(c.obj_number) != 0) c.def_name = "r" + std::to_string(c.obj_number);
    if (c.kind == Const::Kind::Ref) c.ref_name = "r" + std::to_string(c.ref_target);
    for (Const &f : c.fields) name_shared(f);
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  uint32_t count_ = 0;
  std::set<int> referenced_;
};

}  // namespace

// code may be null as long as the tree holds no code pointer.
Bytes marshal(const Const &root, const CodeInfo *code) { return Encoder(code).run(root); }

bool unmarshal(std::span<const uint8_t> bytes, Const &root)
{
  // The header is the magic and four 32-bit words, 20 bytes. This test also keeps the subtraction
  // below from wrapping.
  if (bytes.size() < 20 || std::memcmp(bytes.data(), magic_small, 4) != 0) return false;
  // Of the four words only the body length is checked; a wrong object count or size shows up when
  // the value is encoded again and compared.
  if (get_be32(bytes.data() + 4) != bytes.size() - 20) return false;
  return Decoder(bytes.subspan(20)).run(root);
}

void put_be32(Bytes &out, uint32_t v)
{
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// The bytes are widened before shifting, since a byte promoted to int could be shifted into the
// sign bit.
uint32_t get_be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

uint32_t get_le32(const uint8_t *p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }

}  // namespace lorvasm::detail
