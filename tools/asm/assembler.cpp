// The assembler: source text to the bytes of an executable.
//
// One pass over the source fills the code words, the primitive list and the
// declarations; every instruction's length is known when it is read, so label
// and global operands are recorded as fixups and patched once all files have
// been read. The file is then laid out as: "#!" line, prefix, the section
// entries (placed standard sections, raw sections and junk), the table, the
// trailer, appended bytes, and finally any truncation.
#include "lexer.h"

#include <cctype>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

namespace lorvasm {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// The order here is also the default file order: build() walks this array when the source gives
// neither .place nor .layout.
constexpr const char *standard_sections[] = {"CODE", "DLPT", "DLLS", "PRIM", "DATA", "DBUG"};

bool is_standard_section(std::string_view name)
{
  for (const char *s : standard_sections)
    if (name == s) return true;
  return false;
}

// A code offset operand as written: a number, or a label to resolve.
struct CodeRef {
  bool is_label = false;
  // Used when is_label is false. It goes into the code word unchanged, so a written number must
  // already be relative to whatever base the operand uses.
  int64_t number = 0;
  std::string label;
  Loc loc;
};

// A code word that could not be filled in when it was read. `word` counts 32-bit words in code_,
// not bytes. A global operand is absolute and leaves `base` at 0.
struct Fixup {
  enum class Kind { Label, Global } kind;
  size_t word;  // index of the word to patch
  size_t base;  // a label operand holds (target - base)
  std::string name;
  Loc loc;
};

// One entry of the file's section list, in file order.
struct LayoutEntry {
  enum class Kind { Standard, Raw, Junk } kind;
  std::string name;  // 4 bytes; empty for junk
  Bytes bytes;       // raw and junk contents
  // Replaces the length in the section table only; the section's contents are still written in
  // full.
  std::optional<uint32_t> length_override;
  Loc loc;
};

// Holds the state of one output file. Labels, primitives, globals and layout entries from included
// files all land in the same members, so a label or global name must be unique across the whole
// set of files. The stages in run() depend on each other: operands can be patched only when all
// labels and globals are known, and build() digests the code, so it needs the patched words.
class Assembler {
 public:
  explicit Assembler(const std::vector<std::string> &include_dirs) : include_dirs_(include_dirs) {}

  Bytes run(std::string_view text, const std::string &name, const fs::path &identity)
  {
    std::string_view body = text;
    int first_line = 1;
    // The "#!" line is kept away from the tokenizer and copied to the front of the output. It gets
    // a newline even if the source ends without one, and numbering then starts at 2 so that error
    // locations still match the source. Included files do not pass through here.
    if (body.substr(0, 2) == "#!") {
      size_t eol = body.find('\n');
      shebang_ = std::string(body.substr(0, eol));
      shebang_ += '\n';
      body = eol == std::string_view::npos ? std::string_view() : body.substr(eol + 1);
      first_line = 2;
    }
    assemble_text(body, name, identity, first_line);
    resolve_fixups();
    return build();
  }

 private:
  // ---- Reading the source -------------------------------------------------

  void assemble_text(std::string_view text, const std::string &name, const fs::path &identity, int first_line)
  {
    // An empty identity means the text did not come from a file that can be compared, so it takes
    // no part in the include cycle check.
    if (!identity.empty()) active_files_.push_back(identity);
    std::vector<Token> tokens = tokenize(text, name, first_line);
    // An .include directive re-enters this method in the middle of a statement, so the reader's
    // position is saved here and put back afterwards. `tokens` is a local, and tokens_ points at
    // it only while this call runs.
    std::vector<Token> *saved_tokens = tokens_;
    size_t saved_pos = pos_;
    std::string saved_file = file_;
    tokens_ = &tokens;
    pos_ = 0;
    file_ = name;
    while (peek().type != Token::Type::End) statement();
    // After the outermost call tokens_ is null again. peek(), loc() and fail() therefore cannot be
    // used once reading is over, which is why resolve_fixups() and build() throw AsmError with a
    // stored Loc.
    tokens_ = saved_tokens;
    pos_ = saved_pos;
    file_ = saved_file;
    if (!identity.empty()) active_files_.pop_back();
  }

  // Looking past the end yields the last token, so callers can use peek(1) without a bounds check.
  // The reading loop stops on an End token, so the list must finish with one.
  const Token &peek(size_t ahead = 0) const
  {
    size_t i = std::min(pos_ + ahead, tokens_->size() - 1);
    return (*tokens_)[i];
  }
  // Does not move past the last token. The returned reference points into the token vector, so it
  // stays usable after the advance but not after the file's assemble_text() call has ended.
  const Token &next()
  {
    const Token &t = peek();
    if (pos_ < tokens_->size() - 1) ++pos_;
    return t;
  }
  Loc loc() const { return {file_, peek().line}; }
  [[noreturn]] void fail(const std::string &message) const { throw AsmError(loc(), message); }

  bool is_punct(const Token &t, std::string_view p) const { return t.type == Token::Type::Punct && t.text == p; }
  bool at_line_end() const { return peek().type == Token::Type::Newline || peek().type == Token::Type::End; }
  // Commas between operands are optional: `a, b` and `a b` read the same. One comma at most is
  // taken, so a doubled comma is reported by whatever parses the next item.
  void skip_comma()
  {
    if (is_punct(peek(), ",")) next();
  }
  void skip_newlines()
  {
    while (peek().type == Token::Type::Newline) next();
  }
  void expect_punct(std::string_view p)
  {
    if (!is_punct(peek(), p)) fail("expected `" + std::string(p) + "'" + found());
    next();
  }
  std::string found() const
  {
    const Token &t = peek();
    switch (t.type) {
    case Token::Type::Word: return ", found `" + t.text + "'";
    case Token::Type::Punct: return ", found `" + t.text + "'";
    case Token::Type::String: return ", found a string";
    case Token::Type::HexString: return ", found a hexadecimal string";
    default: return " before the end of the line";
    }
  }

  // Handles any labels at the start of a line, then at most one instruction or directive. The
  // newline that ends the line is left in place and consumed by the next call.
  void statement()
  {
    if (peek().type == Token::Type::Newline) {
      next();
      return;
    }
    while (peek().type == Token::Type::Word && is_punct(peek(1), ":")) {
      define_label(peek().text);
      next();
      next();
    }
    // A line may hold labels alone; they name the position of whatever code word comes next.
    if (at_line_end()) return;
    if (peek().type != Token::Type::Word) fail("expected an instruction or a directive" + found());
    std::string word = next().text;
    if (word[0] == '.') directive(word);
    else instruction(word);
    // This one check serves all instructions and directives, so their parsers can simply stop
    // after their last operand. After an .include it looks at the including file's tokens again,
    // because assemble_text() has restored them.
    if (!at_line_end()) fail("unexpected text after the operands" + found());
  }

  void define_label(const std::string &name)
  {
    if (!is_identifier_word(name)) fail("`" + name + "' is not a valid label name");
    // A label's value is the index of the next code word, so one defined after three words is 3.
    // Several labels may share a position, and a label at the very end of the code equals
    // code_.size().
    auto [it, fresh] = labels_.try_emplace(name, std::make_pair(code_.size(), loc()));
    if (!fresh)
      fail("duplicate label `" + name + "' (first defined at " + it->second.second.file + ":" +
           std::to_string(it->second.second.line) + ")");
  }

  // `what` is the noun phrase for the error message. The token is consumed only once it has
  // parsed, so a failure message can still quote it.
  int64_t integer(const char *what)
  {
    int64_t v;
    if (peek().type != Token::Type::Word || !parse_int_word(peek().text, v))
      fail(std::string("expected ") + what + found());
    next();
    return v;
  }

  // Accepts both the signed and the unsigned spelling of a word: -1 and 4294967295 both become
  // 0xFFFFFFFF.
  uint32_t word_value(int64_t v)
  {
    if (v < INT32_MIN || v > int64_t(UINT32_MAX)) fail("operand " + std::to_string(v) + " does not fit in 32 bits");
    return uint32_t(v);
  }

  uint32_t unsigned_value(const char *what)
  {
    int64_t v = integer(what);
    if (v < 0 || v > int64_t(UINT32_MAX)) fail(std::string(what) + " out of range 0..4294967295");
    return uint32_t(v);
  }

  // A name given either as a word or as a quoted string.
  std::string name_operand(const char *what, bool identifiers_only)
  {
    const Token &t = peek();
    std::string name;
    if (t.type == Token::Type::String) {
      // A quoted name skips the identifier test, so quoting allows names that identifiers_only
      // would reject as bare words.
      name = t.text;
    } else if (t.type == Token::Type::Word && (!identifiers_only || is_identifier_word(t.text))) {
      name = t.text;
    } else {
      fail(std::string("expected ") + what + found());
    }
    // names_section() ends each name with a zero byte. An empty name or one with a zero inside
    // would change the number of entries and shift the numbers of those after it.
    if (name.empty()) fail("the name is empty");
    if (name.find('\0') != std::string::npos) fail("the name contains a zero byte");
    next();
    return name;
  }

  CodeRef code_ref()
  {
    CodeRef ref;
    ref.loc = loc();
    const Token &t = peek();
    if (t.type == Token::Type::Word && parse_int_word(t.text, ref.number)) {
      // Called for its range check alone; the result is dropped and emit_code_ref() does the
      // conversion later.
      word_value(ref.number);
    } else if (t.type == Token::Type::Word && is_identifier_word(t.text)) {
      ref.is_label = true;
      ref.label = t.text;
    } else {
      fail("expected a label or an offset" + found());
    }
    next();
    return ref;
  }

  // Reads a bracketed list that may start on a following line and spread over several. `[]` is
  // valid and gives an empty list.
  std::vector<CodeRef> code_ref_list()
  {
    skip_newlines();
    expect_punct("[");
    std::vector<CodeRef> refs;
    for (;;) {
      skip_newlines();
      if (is_punct(peek(), "]")) break;
      refs.push_back(code_ref());
      skip_newlines();
      skip_comma();
    }
    next();
    return refs;
  }

  // `base` is the word index from which a label's distance is measured. The fixup has to be
  // recorded before the push, while code_.size() is still the index of the word about to be added.
  // The 0 pushed for a label is a placeholder that resolve_fixups() overwrites.
  void emit_code_ref(const CodeRef &ref, size_t base)
  {
    if (ref.is_label) fixups_.push_back({Fixup::Kind::Label, code_.size(), base, ref.label, ref.loc});
    code_.push_back(ref.is_label ? 0 : uint32_t(ref.number));
  }

  // Numbers primitives in order of first mention, whether by .prim or by an operand. The number is
  // the name's position in the PRIM section, so prims_ must not be reordered or have entries
  // removed. Naming a primitive again returns its existing number.
  uint32_t prim_index(const std::string &name)
  {
    auto it = prim_numbers_.find(name);
    if (it != prim_numbers_.end()) return it->second;
    uint32_t n = uint32_t(prims_.size());
    prims_.push_back(name);
    prim_numbers_.emplace(name, n);
    return n;
  }

  void instruction(const std::string &name)
  {
    int op = find_opcode(name);
    if (op < 0) fail("unknown instruction `" + name + "'");
    code_.push_back(uint32_t(op));
    if (op == op_dispatch) {
      // Both lists are parsed before anything more is emitted, because the size word in front of
      // the table needs both counts.
      std::vector<CodeRef> int_cases = code_ref_list();
      skip_comma();
      std::vector<CodeRef> tag_cases = code_ref_list();
      if (int_cases.size() > 0xFFFF || tag_cases.size() > 0xFFFF)
        fail("DISPATCH takes at most 65535 cases of each kind");
      // The tag count goes in the high half and the integer count in the low half: 3 integer cases
      // and 2 tag cases give 0x00020003. The limit above keeps each count within its 16 bits.
      code_.push_back(uint32_t(tag_cases.size()) << 16 | uint32_t(int_cases.size()));
      // Entries of both lists are measured from the first table word, not from their own
      // positions. With the opcode at word 10 and the sizes at 11, the table starts at 12, and a
      // label at word 20 is stored as 8 in any slot.
      size_t table = code_.size();
      for (const CodeRef &r : int_cases) emit_code_ref(r, table);
      for (const CodeRef &r : tag_cases) emit_code_ref(r, table);
      return;
    }
    if (op == op_make_rec_closures) {
      uint32_t nvars = word_value(integer("the number of variables"));
      skip_comma();
      std::vector<CodeRef> funcs = code_ref_list();
      // The source gives the variable count first, but the code holds the function count first.
      // The offsets that follow are again relative to the first table word.
      code_.push_back(uint32_t(funcs.size()));
      code_.push_back(nvars);
      size_t table = code_.size();
      for (const CodeRef &r : funcs) emit_code_ref(r, table);
      return;
    }
    // `kinds` has one letter per operand, which operand() interprets. Each letter adds exactly one
    // code word.
    const char *kinds = instrs[op].kinds;
    for (int i = 0; kinds[i] != '\0'; ++i) {
      if (i > 0) skip_comma();
      if (at_line_end())
        fail(std::string(instrs[op].name) + " takes " + std::to_string(instrs[op].operand_words) + " operand(s)");
      operand(kinds[i]);
    }
  }

  void operand(char kind)
  {
    const Token &t = peek();
    int64_t v;
    bool numeric = t.type == Token::Type::Word && parse_int_word(t.text, v);
    switch (kind) {
    case 'n': code_.push_back(word_value(integer("an integer operand"))); return;
    // A lone code operand is measured from its own word. With the opcode at word 4 and the operand
    // at 5, a label at word 9 is stored as 4.
    case 'o': emit_code_ref(code_ref(), code_.size()); return;
    case 'p':
      if (numeric) {
        // A number is taken as it stands: it is not compared with prims_ and adds nothing to the
        // PRIM section.
        code_.push_back(word_value(integer("a primitive")));
      } else {
        code_.push_back(prim_index(name_operand("a primitive name", true)));
      }
      return;
    case 'g':
      if (numeric) {
        code_.push_back(word_value(integer("a global")));
      } else if (t.type == Token::Type::Word && is_identifier_word(t.text)) {
        // The global may be declared later in the source, so its number is always filled in by
        // resolve_fixups().
        fixups_.push_back({Fixup::Kind::Global, code_.size(), 0, t.text, loc()});
        code_.push_back(0);
        next();
      } else {
        fail("expected a global name or number" + found());
      }
      return;
    default: fail("bad operand kind");
    }
  }

  // ---- Directives ----------------------------------------------------------

  void directive(const std::string &raw_name)
  {
    std::string name;
    // Directive names are matched without regard to case, while the error at the end quotes the
    // spelling used. The cast matters because std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    for (char c : raw_name) name += char(std::tolower(static_cast<unsigned char>(c)));
    if (name == ".include") return include();
    if (name == ".prim") return void(prim_index(name_operand("a primitive name", false)));
    if (name == ".global") return global();
    if (name == ".data") return data();
    if (name == ".dll") return dlls_.push_back(name_operand("a library name", false));
    if (name == ".dllpath") return dllpaths_.push_back(name_operand("a directory", false));
    if (name == ".word") return raw_words();
    if (name == ".loc") return location();
    if (name == ".place") return place();
    if (name == ".layout") {
      // Turns off the default sections without placing any, so a file can be built from .section
      // and .junk entries alone.
      explicit_layout_ = true;
      return;
    }
    if (name == ".section") return raw_section();
    if (name == ".junk") {
      layout_.push_back({LayoutEntry::Kind::Junk, "", {}, {}, loc()});
      // Later .bytes lines continue this entry until another directive changes the target.
      bytes_target_ = &layout_.back().bytes;
      return byte_items(true);
    }
    if (name == ".prefix") {
      bytes_target_ = &prefix_;
      return byte_items(false);
    }
    if (name == ".append") {
      bytes_target_ = &appended_;
      return byte_items(false);
    }
    if (name == ".bytes") {
      if (bytes_target_ == nullptr) fail(".bytes continues a .section, .junk, .prefix or .append");
      return byte_items(false);
    }
    if (name == ".setlen") {
      // Junk has no row in the section table, so there is no length to override.
      if (layout_.empty() || layout_.back().kind == LayoutEntry::Kind::Junk)
        fail(".setlen follows a .place or .section");
      layout_.back().length_override = unsigned_value("a section length");
      return;
    }
    if (name == ".count") {
      count_override_ = unsigned_value("a section count");
      return;
    }
    if (name == ".magic") {
      if (peek().type != Token::Type::String) fail("expected a quoted magic" + found());
      // The magic is the fixed-size end of the trailer, so a replacement must keep its length.
      if (peek().text.size() != 12) fail("the magic has exactly 12 bytes");
      magic_override_ = next().text;
      return;
    }
    if (name == ".truncate") {
      // The size of the file is not known until build(), so the location is kept for the error
      // that may be raised there.
      truncate_loc_ = loc();
      truncate_ = unsigned_value("a byte count");
      return;
    }
    fail("unknown directive `" + raw_name + "'");
  }

  void include()
  {
    if (peek().type != Token::Type::String) fail("expected a quoted file name" + found());
    std::string name = next().text;
    fs::path wanted(name);
    // A relative name is tried first beside the including file, then in the include directories in
    // their given order; the first regular file wins. An absolute name has just one candidate.
    std::vector<fs::path> candidates;
    if (wanted.is_absolute()) {
      candidates.push_back(wanted);
    } else {
      candidates.push_back(fs::path(file_).parent_path() / wanted);
      for (const std::string &dir : include_dirs_) candidates.push_back(fs::path(dir) / wanted);
    }
    for (const fs::path &path : candidates) {
      std::error_code ec;
      if (!fs::is_regular_file(path, ec)) continue;
      // Comparing canonical paths catches a cycle even when the same file is reached by different
      // spellings. Only files still being read are compared, so including one file twice in
      // sequence is allowed.
      fs::path identity = fs::weakly_canonical(path, ec);
      for (const fs::path &active : active_files_)
        if (active == identity) fail("include cycle: `" + path.string() + "' is already being read");
      std::string error;
      std::optional<Bytes> bytes = read_file(path.string(), &error);
      if (!bytes) fail(error);
      // Checked before descending, so that trailing text is reported ahead of any error inside the
      // included file.
      if (!at_line_end()) fail("unexpected text after the file name" + found());
      assemble_text(std::string_view(reinterpret_cast<const char *>(bytes->data()), bytes->size()), path.string(),
                    identity, 1);
      return;
    }
    fail("cannot find include file \"" + name + "\"");
  }

  void global()
  {
    // Saved now because the duplicate check happens after the name has been consumed.
    Loc where = loc();
    if (peek().type != Token::Type::Word || !is_identifier_word(peek().text)) fail("expected a global name" + found());
    std::string name = next().text;
    expect_punct("=");
    if (data_) fail(".global cannot be combined with .data");
    // The number is the index that push_back is about to fill. constant() does not touch globals_,
    // so the two stay in step.
    if (!global_numbers_.emplace(name, uint32_t(globals_.size())).second)
      throw AsmError(where, "duplicate global `" + name + "'");
    globals_.push_back(constant(0));
  }

  // Gives the entire root value of the DATA section, whereas .global builds it one field at a
  // time; hence the two exclude each other in either order. With .data no global names exist, so
  // instructions must refer to globals by number.
  void data()
  {
    if (data_) fail("duplicate .data");
    if (!globals_.empty()) fail(".data cannot be combined with .global");
    data_ = constant(0);
  }

  // Puts arbitrary words into the code stream without checking that they form instructions. Labels
  // are not accepted as values, but words added here do move the labels that follow.
  void raw_words()
  {
    if (at_line_end()) fail(".word takes at least one value");
    while (!at_line_end()) {
      code_.push_back(word_value(integer("a word value")));
      skip_comma();
    }
  }

  // .loc "file", line, start, end [, "definition"]: a debug event at the
  // current code position.
  void location()
  {
    DebugEvent e;
    e.loc = loc();
    // Debug events use byte offsets, so an event after five code words gets 20. The range check
    // further down runs before the event is stored.
    e.offset = uint32_t(code_.size() * 4);
    if (peek().type != Token::Type::String) fail("expected a quoted file name" + found());
    e.file = next().text;
    int64_t *fields[] = {&e.line, &e.start_char, &e.end_char};
    const char *what[] = {"a line number", "a start character", "an end character"};
    for (int i = 0; i < 3; ++i) {
      skip_comma();
      *fields[i] = integer(what[i]);
      if (*fields[i] < 0 || *fields[i] > max_const_int) fail(std::string(what[i]) + " out of range 0..1073741823");
    }
    skip_comma();
    if (!at_line_end()) {
      if (peek().type != Token::Type::String) fail("expected a quoted definition name" + found());
      e.def_name = next().text;
    }
    if (code_.size() * 4 > max_const_int) fail("a debug event beyond 2^30 bytes of code");
    debug_events_.push_back(std::move(e));
  }

  void place()
  {
    if (peek().type != Token::Type::Word || !is_standard_section(peek().text))
      fail("expected one of CODE, DLPT, DLLS, PRIM, DATA, DBUG" + found());
    layout_.push_back({LayoutEntry::Kind::Standard, next().text, {}, {}, loc()});
    // One .place is enough to drop the default order: standard sections that are not placed are
    // then left out of the file. Placing the same section twice writes it twice.
    explicit_layout_ = true;
    // The contents of a standard section are made by build(), so a following .bytes has nothing to
    // extend and is refused.
    bytes_target_ = nullptr;
  }

  // Unlike .place, a raw section keeps the default layout, so it follows the default sections
  // unless .layout or .place is also used. The name is checked for length only and may equal that
  // of a standard section.
  void raw_section()
  {
    const Token &t = peek();
    if (t.type != Token::Type::String && t.type != Token::Type::Word) fail("expected a section name" + found());
    if (t.text.size() != 4) fail("a section name has exactly 4 bytes");
    layout_.push_back({LayoutEntry::Kind::Raw, t.text, {}, {}, loc()});
    next();
    bytes_target_ = &layout_.back().bytes;
    byte_items(true);
  }

  // Appends to whatever bytes_target_ points at, so the caller must have set it. Strings
  // contribute all their bytes, while a number stands for a single byte.
  void byte_items(bool may_be_empty)
  {
    if (!may_be_empty && at_line_end()) fail("expected bytes");
    while (!at_line_end()) {
      const Token &t = peek();
      if (t.type == Token::Type::String || t.type == Token::Type::HexString) {
        bytes_target_->insert(bytes_target_->end(), t.text.begin(), t.text.end());
        next();
      } else {
        int64_t v = integer("bytes (numbers, strings or x\"..\")");
        if (v < 0 || v > 255) fail("byte value " + std::to_string(v) + " out of range 0..255");
        bytes_target_->push_back(uint8_t(v));
      }
      skip_comma();
    }
  }

  // ---- Constants -----------------------------------------------------------

  // Inside brackets a constant may continue on the next lines.
  void skip_newlines_inside(int depth)
  {
    // At depth 0 a newline ends the statement, so the value of .global or .data has to begin on
    // the directive's own line.
    if (depth > 0) skip_newlines();
  }

  // Recursive descent over one constant. `depth` counts the enclosing blocks; the limit bounds the
  // recursion that nested blocks cause.
  Const constant(int depth)
  {
    if (depth > max_const_depth) fail("constant nested too deeply");
    skip_newlines_inside(depth);
    Const c;
    c.loc = loc();
    const Token &t = peek();
    if (is_punct(t, "&")) {
      next();
      if (peek().type != Token::Type::Word || !is_identifier_word(peek().text))
        fail("expected a name after `&'" + found());
      std::string name = next().text;
      // The name is set after the recursive call because the assignment replaces the whole of `c`.
      // The depth is unchanged, since naming a value does not nest it.
      c = constant(depth);
      c.def_name = name;
      return c;
    }
    if (is_punct(t, "*")) {
      next();
      if (peek().type != Token::Type::Word || !is_identifier_word(peek().text))
        fail("expected a name after `*'" + found());
      c.kind = Const::Kind::Ref;
      c.ref_name = next().text;
      return c;
    }
    if (t.type == Token::Type::String) {
      c.kind = Const::Kind::String;
      c.bytes = next().text;
      return c;
    }
    if (is_punct(t, "[|")) {
      next();
      c.kind = Const::Kind::FloatArray;
      for (;;) {
        skip_newlines();
        if (is_punct(peek(), "|]")) break;
        c.floats.push_back(float_item());
        skip_newlines();
        skip_comma();
      }
      next();
      return c;
    }
    if (is_punct(t, "[")) {
      next();
      skip_newlines();
      // The word `tag` is optional: `[tag 0: 1, 2]` and `[0: 1, 2]` give the same block.
      if (peek().type == Token::Type::Word && peek().text == "tag") next();
      int64_t tag = integer("a block tag");
      if (tag < 0 || tag > 255) fail("block tag out of range 0..255");
      expect_punct(":");
      c.kind = Const::Kind::Block;
      c.tag = uint32_t(tag);
      for (;;) {
        skip_newlines();
        if (is_punct(peek(), "]")) break;
        c.fields.push_back(constant(depth + 1));
        skip_newlines();
        skip_comma();
      }
      next();
      return c;
    }
    if (t.type == Token::Type::Word && t.text == "code" && is_punct(peek(1), "(")) {
      next();
      next();
      if (peek().type != Token::Type::Word || !is_identifier_word(peek().text)) fail("expected a label" + found());
      c.kind = Const::Kind::CodePtr;
      // Only the name is kept. The label may be defined further on, so it is looked up through
      // CodeInfo::resolve when the data is marshalled.
      c.label = next().text;
      expect_punct(")");
      return c;
    }
    if (t.type == Token::Type::Word && is_punct(peek(1), "("))
      for (const BoxedIntKind &k : boxed_int_kinds)
        if (t.text == k.keyword) {
          next();
          next();
          c.kind = Const::Kind::BoxedInt;
          c.box_width = k.width;
          c.int_value = boxed_int_item(k);
          expect_punct(")");
          return c;
        }
    if (t.type == Token::Type::Word && t.text == "float" && is_punct(peek(1), "(")) {
      c.kind = Const::Kind::Float;
      // float_item() reads the `float(` prefix itself, so nothing is consumed here.
      c.float_bits = float_item();
      return c;
    }
    // Integers are tried before floats, so a word that parses as both becomes an Int. Inside `[|
    // |]` the same word goes through float_item() and becomes a double.
    if (t.type == Token::Type::Word && parse_int_word(t.text, c.int_value)) {
      if (c.int_value < min_const_int || c.int_value > max_const_int)
        fail("integer " + t.text + " does not fit in 31 bits");
      next();
      c.kind = Const::Kind::Int;
      return c;
    }
    if (t.type == Token::Type::Word && parse_float_word(t.text, c.float_bits)) {
      next();
      c.kind = Const::Kind::Float;
      return c;
    }
    fail("expected a constant" + found());
  }

  // The integer of int32( ), int64( ) or nativeint( ): decimal within the
  // type's signed range, or hexadecimal (with an optional sign) up to its
  // width in bits.
  int64_t boxed_int_item(const BoxedIntKind &k)
  {
    const Token &t = peek();
    // Any width other than 64 is read as a 32-bit value.
    int bits = k.width == 64 ? 64 : 32;
    std::string_view w = t.text;
    bool negative = !w.empty() && w[0] == '-';
    if (!w.empty() && (w[0] == '-' || w[0] == '+')) w.remove_prefix(1);
    bool hex = w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X');
    if (hex) w.remove_prefix(2);
    uint64_t magnitude = 0;
    bool ok = t.type == Token::Type::Word && !w.empty();
    for (char ch : w) {
      int c = static_cast<unsigned char>(ch);
      int digit = std::isdigit(c) ? c - '0' : hex && std::isxdigit(c) ? std::tolower(c) - 'a' + 10 : -1;
      uint64_t base = hex ? 16 : 10;
      // Tests for overflow before multiplying. In decimal, after 1844674407370955161 a digit 5 is
      // accepted and gives UINT64_MAX, while a digit 6 lowers the bound to 1844674407370955160 and
      // is refused.
      if (digit < 0 || magnitude > (UINT64_MAX - uint64_t(digit)) / base) {
        ok = false;
        break;
      }
      magnitude = magnitude * base + uint64_t(digit);
    }
    uint64_t half = uint64_t(1) << (bits - 1);
    // For 32 bits the limits are 0xFFFFFFFF in hexadecimal, 2147483647 in decimal and 2147483648
    // after a minus sign. The 64-bit hexadecimal case is separate because shifting a 64-bit value
    // by 64 is undefined.
    uint64_t limit = hex ? (bits == 64 ? UINT64_MAX : (uint64_t(1) << bits) - 1) : negative ? half : half - 1;
    if (!ok || magnitude > limit || (negative && hex && magnitude > half))
      fail(std::string(k.keyword) + "( ) takes an integer of " + std::to_string(bits) + " bits" + found());
    next();
    // Negating as unsigned avoids signed overflow for the smallest value. A 32-bit result is then
    // cut to its low half and sign-extended, so int32(0xFFFFFFFF) yields -1.
    uint64_t v = negative ? 0 - magnitude : magnitude;
    return bits == 64 ? int64_t(v) : int64_t(int32_t(uint32_t(v)));
  }

  // A float: a float literal, an integer, or float(0x<64 bits>).
  uint64_t float_item()
  {
    const Token &t = peek();
    uint64_t bits = 0;
    int64_t v;
    if (t.type == Token::Type::Word && t.text == "float" && is_punct(peek(1), "(")) {
      next();
      next();
      const std::string &hex = peek().text;
      // Allows 1 to 16 digits after `0x`. The length is tested before the characters are indexed.
      // Short input fills the low bits: 0x1 is the bit pattern 1, not the number 1.0, which is
      // 0x3ff0000000000000.
      bool ok = peek().type == Token::Type::Word && hex.size() >= 3 && hex.size() <= 18 &&
                (hex[1] == 'x' || hex[1] == 'X') && hex[0] == '0';
      for (size_t i = 2; ok && i < hex.size(); ++i) {
        int c = static_cast<unsigned char>(hex[i]);
        if (!std::isxdigit(c)) ok = false;
        else bits = bits << 4 | uint64_t(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
      }
      if (!ok) fail("float( ) takes the 64 bits of a double in hexadecimal" + found());
      next();
      expect_punct(")");
      return bits;
    }
    if (t.type == Token::Type::Word && parse_float_word(t.text, bits)) {
      next();
      return bits;
    }
    if (t.type == Token::Type::Word && parse_int_word(t.text, v)) {
      // An integer is converted by value, so 1 gives the bits 0x3ff0000000000000. Magnitudes above
      // 2^53 may be rounded.
      double d = double(v);
      std::memcpy(&bits, &d, 8);
      next();
      return bits;
    }
    fail("expected a float" + found());
  }

  // ---- Output --------------------------------------------------------------

  void resolve_fixups()
  {
    for (const Fixup &f : fixups_) {
      if (f.kind == Fixup::Kind::Label) {
        auto it = labels_.find(f.name);
        if (it == labels_.end()) throw AsmError(f.loc, "undefined label `" + f.name + "'");
        // The distance is in words and may be negative: target 10 with base 7 gives 3, and target
        // 2 with base 7 gives -5, stored as 0xFFFFFFFB.
        code_[f.word] = uint32_t(int64_t(it->second.first) - int64_t(f.base));
      } else {
        auto it = global_numbers_.find(f.name);
        if (it == global_numbers_.end()) throw AsmError(f.loc, "undefined global `" + f.name + "'");
        code_[f.word] = it->second;
      }
    }
  }

  // Joins the names with a zero byte after each: "ab" and "c" become 61 62 00 63 00. An empty list
  // gives an empty section.
  static Bytes names_section(const std::vector<std::string> &names)
  {
    Bytes out;
    for (const std::string &n : names) {
      out.insert(out.end(), n.begin(), n.end());
      out.push_back(0);
    }
    return out;
  }

  Bytes build()
  {
    std::map<std::string, Bytes> standard;
    // Adding further keys to a std::map does not move existing values, so this reference stays
    // valid below.
    Bytes &code = standard["CODE"];
    for (uint32_t w : code_)
      for (int i = 0; i < 4; ++i) code.push_back(uint8_t(w >> (8 * i)));
    standard["DLPT"] = names_section(dllpaths_);
    standard["DLLS"] = names_section(dlls_);
    standard["PRIM"] = names_section(prims_);
    standard["DBUG"] = encode_debug_section(debug_events_);

    CodeInfo info;
    // Taken over the finished CODE bytes, so it has to come after the loop above and before either
    // call to marshal().
    info.digest = md5(code);
    info.resolve = [this](const std::string &label, const Loc &where) {
      auto it = labels_.find(label);
      if (it == labels_.end()) throw AsmError(where, "undefined label `" + label + "'");
      // Code pointers in data are byte offsets from the start of the code, unlike operands, which
      // are relative and count words: a label at word 3 resolves to 12.
      return uint32_t(it->second.first * 4);
    };
    if (data_) {
      standard["DATA"] = marshal(*data_, &info);
    } else {
      Const root;
      root.kind = Const::Kind::Block;
      root.tag = 0;
      // Field i of the root block is global number i, which is what the patched global operands
      // index. Without any globals the block has no fields.
      root.fields = globals_;
      root.loc = {file_, 1};
      standard["DATA"] = marshal(root, &info);
    }

    std::vector<LayoutEntry> entries;
    if (!explicit_layout_) {
      for (const char *name : standard_sections) {
        std::string_view n = name;
        // These three are left out by default when they have no entries; CODE, PRIM and DATA are
        // written even if empty. A section named by .place is written either way.
        if ((n == "DLPT" && dllpaths_.empty()) || (n == "DLLS" && dlls_.empty()) ||
            (n == "DBUG" && debug_events_.empty()))
          continue;
        entries.push_back({LayoutEntry::Kind::Standard, name, {}, {}, {}});
      }
    }
    entries.insert(entries.end(), layout_.begin(), layout_.end());

    Bytes out(shebang_.begin(), shebang_.end());
    out.insert(out.end(), prefix_.begin(), prefix_.end());
    // Rows are collected while the contents are written, because the table follows all the
    // sections in the file.
    Bytes table;
    uint32_t count = 0;
    for (const LayoutEntry &e : entries) {
      const Bytes &contents = e.kind == LayoutEntry::Kind::Standard ? standard[e.name] : e.bytes;
      out.insert(out.end(), contents.begin(), contents.end());
      // Junk takes up space among the sections but gets no table row and is not counted.
      if (e.kind == LayoutEntry::Kind::Junk) continue;
      // Must precede the conversion to uint32_t below, which would otherwise drop the high bits of
      // the size.
      if (contents.size() > UINT32_MAX) throw AsmError(e.loc, "section too large");
      table.insert(table.end(), e.name.begin(), e.name.end());
      put_be32(table, e.length_override.value_or(uint32_t(contents.size())));
      ++count;
    }
    out.insert(out.end(), table.begin(), table.end());
    // An override changes the number written here, not the rows that were emitted.
    put_be32(out, count_override_.value_or(count));
    std::string magic = magic_override_.value_or(std::string(executable_magic));
    out.insert(out.end(), magic.begin(), magic.end());
    out.insert(out.end(), appended_.begin(), appended_.end());
    // Removes bytes from the end, so appended bytes go first, then the trailer and the table. A
    // 100-byte file with .truncate 10 ends up as 90 bytes, and a count equal to the size leaves an
    // empty file.
    if (truncate_) {
      if (*truncate_ > out.size())
        throw AsmError(truncate_loc_, ".truncate " + std::to_string(*truncate_) + " is longer than the " +
                                          std::to_string(out.size()) + "-byte file");
      out.resize(out.size() - *truncate_);
    }
    return out;
  }

  std::vector<std::string> include_dirs_;
  // A stack with the outermost file first; include() searches it for cycles.
  std::vector<fs::path> active_files_;
  // Not owned: points at the token vector of the innermost running assemble_text().
  std::vector<Token> *tokens_ = nullptr;
  size_t pos_ = 0;
  std::string file_;

  std::string shebang_;
  std::vector<uint32_t> code_;
  // Word index of each label, with the place of its definition for the duplicate message.
  std::map<std::string, std::pair<size_t, Loc>> labels_;
  std::vector<Fixup> fixups_;
  std::vector<std::string> prims_;
  std::map<std::string, uint32_t> prim_numbers_;
  std::vector<Const> globals_;
  std::map<std::string, uint32_t> global_numbers_;
  std::optional<Const> data_;
  std::vector<std::string> dlls_, dllpaths_;
  std::vector<DebugEvent> debug_events_;

  std::deque<LayoutEntry> layout_;  // a deque: bytes_target_ may point into its last entry
  bool explicit_layout_ = false;
  Bytes prefix_, appended_;
  // Null until a .section, .junk, .prefix or .append gives .bytes something to continue, and null
  // again after .place.
  Bytes *bytes_target_ = nullptr;
  std::optional<uint32_t> count_override_;
  std::optional<std::string> magic_override_;
  std::optional<uint32_t> truncate_;
  Loc truncate_loc_;
};

// Shared by both entry points. Nested constants and includes recurse, hence the large stack.
// Exceptions are turned into an error text inside the callback, and `ok` is set only after run()
// has returned.
AssembleResult assemble(std::string_view text, const std::string &name, const fs::path &identity,
                        const std::vector<std::string> &include_dirs)
{
  AssembleResult result;
  run_with_large_stack([&] {
    try {
      Assembler assembler(include_dirs);
      result.bytes = assembler.run(text, name, identity);
      result.ok = true;
    } catch (const AsmError &e) {
      result.error = e.format();
    } catch (const std::exception &e) {
      result.error = name + ":0: " + e.what();
    }
  });
  return result;
}

}  // namespace

AssembleResult assemble_file(const std::string &path, const std::vector<std::string> &include_dirs)
{
  std::string error;
  std::optional<Bytes> bytes = read_file(path, &error);
  if (!bytes) return {false, {}, error};
  std::error_code ec;
  // Gives the main file an identity as well, so that an included file which includes it back is
  // recognised as a cycle.
  fs::path identity = fs::weakly_canonical(fs::path(path), ec);
  return assemble(std::string_view(reinterpret_cast<const char *>(bytes->data()), bytes->size()), path, identity,
                  include_dirs);
}

AssembleResult assemble_string(std::string_view source, const std::string &file_name,
                               const std::vector<std::string> &include_dirs)
{
  // With no identity the source is not on the cycle stack. file_name still labels errors, and its
  // directory is the first place searched for relative includes.
  return assemble(source, file_name, fs::path(), include_dirs);
}

}  // namespace lorvasm
