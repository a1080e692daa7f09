#include "json/json.h"

#include <array>
#include <cstddef>

namespace velmor::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

unsigned char byteAt(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

struct Rune {
  char32_t cp = 0;
  std::size_t len = 1;
  bool ok = false;
};

// Decodes one UTF-8 sequence at s[i]. Anything that is not shortest-form UTF-8 of a scalar
// value reports a single bad byte, so each invalid byte is replaced on its own.
Rune decodeRune(std::string_view s, std::size_t i) {
  const unsigned b0 = byteAt(s, i);
  if (b0 < 0x80) return {b0, 1, true};
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const unsigned b = byteAt(s, i + k);
    return (b & 0xC0u) == 0x80u ? static_cast<int>(b & 0x3Fu) : -1;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return {};
    return {static_cast<char32_t>(((b0 & 0x1Fu) << 6) | static_cast<unsigned>(c1)), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1);
    const int c2 = c1 < 0 ? -1 : cont(2);
    if (c2 < 0) return {};
    const char32_t cp =
        ((b0 & 0x0Fu) << 12) | (static_cast<unsigned>(c1) << 6) | static_cast<unsigned>(c2);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return {cp, 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1);
    const int c2 = c1 < 0 ? -1 : cont(2);
    const int c3 = c2 < 0 ? -1 : cont(3);
    if (c3 < 0) return {};
    const char32_t cp = ((b0 & 0x07u) << 18) | (static_cast<unsigned>(c1) << 12) |
                        (static_cast<unsigned>(c2) << 6) | static_cast<unsigned>(c3);
    if (cp < 0x10000 || cp > 0x10FFFF) return {};
    return {cp, 4, true};
  }
  return {};
}

void appendUtf8(std::string& out, char32_t cp) {
  auto put = [&](unsigned v) { out.push_back(static_cast<char>(v)); };
  const auto c = static_cast<unsigned>(cp);
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Recursive descent; the recursion is cut at kMaxDepth levels and each level needs only a small
// frame, so hostile nesting ends in an error long before the stack is at risk. With `build`
// off it only checks the text (used before a raw value is written out).
class Parser {
 public:
  Parser(std::string_view text, bool build) : s_(text), build_(build) {}

  Status run(Value* out) {
    if (!value(build_ ? out : nullptr, 0)) return fail(err_);
    skipSpace();
    if (i_ != s_.size()) {
      error("unexpected data after the value");
      return fail(err_);
    }
    return {};
  }

 private:
  bool error(const char* what) {
    err_ = std::string("invalid JSON: ") + what + " at byte " + std::to_string(i_);
    return false;
  }
  void skipSpace() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  }
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }

  bool value(Value* out, int depth) {
    skipSpace();
    if (i_ >= s_.size()) return error("unexpected end of input");
    const std::size_t start = i_;
    const char c = s_[i_];
    bool ok = false;
    if (c == '{') {
      ok = object(out, depth);
    } else if (c == '[') {
      ok = array(out, depth);
    } else if (c == '"') {
      if (out) out->type = Type::String;
      ok = string(out ? &out->text : nullptr);
    } else if (c == '-' || isDigit(c)) {
      ok = number();
      if (ok && out) {
        out->type = Type::Number;
        out->text = std::string(s_.substr(start, i_ - start));
      }
    } else if (c == 't' || c == 'f' || c == 'n') {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (s_.substr(i_, word.size()) != word) return error("invalid literal");
      i_ += word.size();
      ok = true;
      if (out && c != 'n') {
        out->type = Type::Bool;
        out->boolean = c == 't';
        out->text = std::string(word);
      }
    } else {
      return error("unexpected character");
    }
    if (ok && out) out->raw = s_.substr(start, i_ - start);
    return ok;
  }

  bool object(Value* out, int depth) {
    if (depth >= kMaxDepth) return error("nesting too deep");
    ++i_;
    if (out) out->type = Type::Object;
    skipSpace();
    if (at('}')) {
      ++i_;
      return true;
    }
    std::string name;
    for (;;) {
      skipSpace();
      if (!at('"')) return error("expected a member name");
      name.clear();
      if (!string(out ? &name : nullptr)) return false;
      skipSpace();
      if (!at(':')) return error("expected ':'");
      ++i_;
      Value* member = nullptr;
      if (out) {
        out->members.emplace_back(std::move(name), Value{});
        member = &out->members.back().second;
      }
      if (!value(member, depth + 1)) return false;
      skipSpace();
      if (at(',')) {
        ++i_;
        continue;
      }
      if (at('}')) {
        ++i_;
        return true;
      }
      return error("expected ',' or '}'");
    }
  }

  bool array(Value* out, int depth) {
    if (depth >= kMaxDepth) return error("nesting too deep");
    ++i_;
    if (out) out->type = Type::Array;
    skipSpace();
    if (at(']')) {
      ++i_;
      return true;
    }
    for (;;) {
      Value* item = nullptr;
      if (out) {
        out->items.emplace_back();
        item = &out->items.back();
      }
      if (!value(item, depth + 1)) return false;
      skipSpace();
      if (at(',')) {
        ++i_;
        continue;
      }
      if (at(']')) {
        ++i_;
        return true;
      }
      return error("expected ',' or ']'");
    }
  }

  bool number() {
    if (at('-')) ++i_;
    if (at('0')) {
      ++i_;
    } else if (i_ < s_.size() && isDigit(s_[i_])) {
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    } else {
      return error("invalid number");
    }
    if (at('.')) {
      ++i_;
      if (!(i_ < s_.size() && isDigit(s_[i_]))) return error("invalid number");
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    }
    if (at('e') || at('E')) {
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (!(i_ < s_.size() && isDigit(s_[i_]))) return error("invalid number");
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    }
    return true;
  }

  // Four hex digits at s_[pos]; -1 when they are not there.
  long hex4(std::size_t pos) const {
    if (pos + 4 > s_.size()) return -1;
    long v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int d = hexDigit(s_[pos + k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  bool string(std::string* out) {
    ++i_;  // opening quote
    for (;;) {
      if (i_ >= s_.size()) return error("unterminated string");
      const unsigned char c = byteAt(s_, i_);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return error("control character in string");
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x80) {
        // Copy the whole run of plain ASCII at once.
        std::size_t j = i_ + 1;
        while (j < s_.size()) {
          const unsigned char d = byteAt(s_, j);
          if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
          ++j;
        }
        if (out) out->append(s_.substr(i_, j - i_));
        i_ = j;
        continue;
      }
      const Rune r = decodeRune(s_, i_);
      if (out) {
        if (r.ok)
          out->append(s_.substr(i_, r.len));
        else
          out->append(kReplacement);
      }
      i_ += r.len;
    }
  }

  bool escape(std::string* out) {
    ++i_;  // backslash
    if (i_ >= s_.size()) return error("unterminated string");
    const char e = s_[i_];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return error("invalid escape");
    }
    if (e != 'u') {
      if (out) out->push_back(plain);
      ++i_;
      return true;
    }
    const long unit = hex4(i_ + 1);
    if (unit < 0) return error("invalid \\u escape");
    i_ += 5;
    char32_t cp = static_cast<char32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate counts only with a low surrogate escape right after it; otherwise it
      // becomes U+FFFD and whatever follows is read on its own.
      long low = -1;
      if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') low = hex4(i_ + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i_ += 6;
      } else {
        cp = 0xFFFD;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (out) appendUtf8(*out, cp);
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool build_;
  std::string err_;
};

// Simple case folding to one representative per class (the lower-case letter), for the scripts
// member names are written in. Code points outside the table fold to themselves.
char32_t foldRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  switch (c) {
    case 0x00B5: return 0x03BC;  // MICRO SIGN folds with Greek mu
    case 0x0178: return 0x00FF;
    case 0x017F: return 's';     // LONG S
    case 0x212A: return 'k';     // KELVIN SIGN
    case 0x212B: return 0x00E5;  // ANGSTROM SIGN
    case 0x2126: return 0x03C9;  // OHM SIGN
    case 0x1E9E: return 0x00DF;  // CAPITAL SHARP S
    case 0x0345: return 0x03B9;
    case 0x1FBE: return 0x03B9;
    case 0x037F: return 0x03F3;
    case 0x0386: return 0x03AC;
    case 0x038C: return 0x03CC;
    case 0x038E: return 0x03CD;
    case 0x038F: return 0x03CE;
    case 0x03C2: return 0x03C3;  // final sigma
    case 0x03CF: return 0x03D7;
    case 0x03D0: return 0x03B2;
    case 0x03D1: return 0x03B8;
    case 0x03D5: return 0x03C6;
    case 0x03D6: return 0x03C0;
    case 0x03F0: return 0x03BA;
    case 0x03F1: return 0x03C1;
    case 0x03F4: return 0x03B8;
    case 0x03F5: return 0x03B5;
    case 0x03F7: return 0x03F8;
    case 0x03F9: return 0x03F2;
    case 0x03FA: return 0x03FB;
    case 0x04C0: return 0x04CF;
    default: break;
  }
  // Latin-1 capitals, except the multiplication sign.
  if (c >= 0x00C0 && c <= 0x00DE && c != 0x00D7) return c + 0x20;
  // Latin Extended-A: pairs of capital and small letter, with the parity flipping at U+0139
  // and back at U+014A; U+0130, U+0131, U+0138 and U+0149 have no simple fold partner.
  if ((c >= 0x0100 && c <= 0x012F) || (c >= 0x0132 && c <= 0x0137) || (c >= 0x014A && c <= 0x0177))
    return c | 1u;
  if ((c >= 0x0139 && c <= 0x0148) || (c >= 0x0179 && c <= 0x017E)) return (c & 1u) ? c + 1 : c;
  // Greek.
  if (c >= 0x0388 && c <= 0x038A) return c + 37;
  if ((c >= 0x0391 && c <= 0x03A1) || (c >= 0x03A3 && c <= 0x03AB)) return c + 0x20;
  if (c >= 0x03D8 && c <= 0x03EF) return c | 1u;
  if (c >= 0x03FD && c <= 0x03FF) return c - 130;
  // Cyrillic.
  if (c >= 0x0400 && c <= 0x040F) return c + 0x50;
  if (c >= 0x0410 && c <= 0x042F) return c + 0x20;
  if ((c >= 0x0460 && c <= 0x0481) || (c >= 0x048A && c <= 0x04BF) || (c >= 0x04D0 && c <= 0x052F))
    return c | 1u;
  if (c >= 0x04C1 && c <= 0x04CE) return (c & 1u) ? c + 1 : c;
  return c;
}

// Invalid bytes compare only with the same byte, never with a letter.
char32_t nextFolded(std::string_view s, std::size_t& i) {
  const Rune r = decodeRune(s, i);
  i += r.len;
  if (!r.ok) return 0x110000u + byteAt(s, i - 1);
  return foldRune(r.cp);
}

void appendHex4(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xFu]);
}

}  // namespace

Result<Value> parse(std::string_view text) {
  Value v;
  Parser p(text, true);
  if (Status st = p.run(&v); !st) return st.error();
  return v;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (nextFolded(a, i) != nextFolded(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = byteAt(s, i);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '<':
        case '>':
        case '&': appendHex4(out, c); break;
        default:
          if (c < 0x20)
            appendHex4(out, c);
          else
            out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const Rune r = decodeRune(s, i);
    if (!r.ok)
      out += kReplacement;
    else if (r.cp == 0x2028 || r.cp == 0x2029)
      appendHex4(out, static_cast<unsigned>(r.cp));
    else
      out.append(s.substr(i, r.len));
    i += r.len;
  }
  out.push_back('"');
}

// ---- Fields ----

struct Fields::Field {
  enum class Kind { Text, Raw, Object };
  std::string name;
  Kind kind = Kind::Text;
  std::string* out = nullptr;
  Fields nested;
};

Fields& Fields::text(std::string_view name, std::string& out) {
  auto f = std::make_shared<Field>();
  f->name = std::string(name);
  f->kind = Field::Kind::Text;
  f->out = &out;
  fields_.push_back(std::move(f));
  return *this;
}

Fields& Fields::raw(std::string_view name, std::string& out) {
  auto f = std::make_shared<Field>();
  f->name = std::string(name);
  f->kind = Field::Kind::Raw;
  f->out = &out;
  fields_.push_back(std::move(f));
  return *this;
}

Fields& Fields::object(std::string_view name, Fields nested) {
  auto f = std::make_shared<Field>();
  f->name = std::string(name);
  f->kind = Field::Kind::Object;
  f->nested = std::move(nested);
  fields_.push_back(std::move(f));
  return *this;
}

Status Fields::read(std::string_view input) const {
  auto v = parse(input);
  if (!v) return v.error();
  return read(*v);
}

Status Fields::read(const Value& value) const {
  // Check every member first and only then assign, so a failed read leaves the record as it was.
  if (Status st = apply(value, false); !st) return st;
  return apply(value, true);
}

Status Fields::apply(const Value& value, bool assign) const {
  if (value.type != Type::Object) return fail("JSON value is not an object");
  for (const auto& [name, member] : value.members) {
    const Field* field = nullptr;
    for (const auto& f : fields_) {
      if (f->name == name) {
        field = f.get();
        break;
      }
    }
    if (!field) {
      for (const auto& f : fields_) {
        if (equalFold(f->name, name)) {
          field = f.get();
          break;
        }
      }
    }
    if (!field) continue;
    switch (field->kind) {
      case Field::Kind::Raw:
        // Any value, null included: a raw field keeps what was sent.
        if (assign) *field->out = std::string(member.raw);
        break;
      case Field::Kind::Text:
        if (member.type == Type::Null) break;
        if (member.type != Type::String)
          return fail("JSON member \"" + name + "\" is not a string");
        if (assign) *field->out = member.text;
        break;
      case Field::Kind::Object:
        if (member.type == Type::Null) break;
        if (member.type != Type::Object)
          return fail("JSON member \"" + name + "\" is not an object");
        if (Status st = field->nested.apply(member, assign); !st) return st;
        break;
    }
  }
  return {};
}

// ---- Tables ----

Result<std::map<std::string, std::string>> readTable(std::string_view input) {
  auto v = parse(input);
  if (!v) return v.error();
  if (v->type != Type::Object) return fail("JSON value is not an object");
  std::map<std::string, std::string> table;
  for (auto& [name, member] : v->members) {
    // A null reads as an empty text; callers that need a value refuse empty ones.
    if (member.type == Type::Null) {
      table[name].clear();
      continue;
    }
    if (member.type != Type::String) return fail("JSON member \"" + name + "\" is not a string");
    table[name] = std::move(member.text);
  }
  return table;
}

Result<std::map<std::string, std::string>> readRawTable(std::string_view input) {
  auto v = parse(input);
  if (!v) return v.error();
  if (v->type != Type::Object) return fail("JSON value is not an object");
  std::map<std::string, std::string> table;
  for (const auto& [name, member] : v->members) table[name] = std::string(member.raw);
  return table;
}

// ---- Writing ----

Out::Out(Table t) : kind_(Kind::Object), table_(std::make_shared<const Table>(std::move(t))) {}
Out::Out(Array a) : kind_(Kind::List), array_(std::make_shared<const Array>(std::move(a))) {}

Out Out::raw(std::string json) {
  Out o;
  o.kind_ = Kind::Raw;
  o.text_ = std::move(json);
  return o;
}

std::string Out::dump() const { return Writer(false).value(*this).take(); }
std::string Out::dumpIndented() const { return Writer(true).value(*this).take(); }

void Writer::newline() {
  if (!indent_) return;
  out_.push_back('\n');
  out_.append(2 * counts_.size(), ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_.push_back(',');
  newline();
}

Writer& Writer::beginObject() {
  beforeValue();
  out_.push_back('{');
  counts_.push_back(0);
  return *this;
}

Writer& Writer::endObject() {
  const int n = counts_.empty() ? 0 : counts_.back();
  if (!counts_.empty()) counts_.pop_back();
  if (n > 0) newline();
  out_.push_back('}');
  return *this;
}

Writer& Writer::beginArray() {
  beforeValue();
  out_.push_back('[');
  counts_.push_back(0);
  return *this;
}

Writer& Writer::endArray() {
  const int n = counts_.empty() ? 0 : counts_.back();
  if (!counts_.empty()) counts_.pop_back();
  if (n > 0) newline();
  out_.push_back(']');
  return *this;
}

Writer& Writer::key(std::string_view name) {
  beforeValue();
  appendString(out_, name);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  beforeValue();
  appendString(out_, s);
  return *this;
}

Writer& Writer::number(long long v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  beforeValue();
  if (!Parser(json, false).run(nullptr)) {
    // Never let a bad fragment make the whole text unreadable.
    out_ += "null";
    failed_ = true;
    return *this;
  }
  // The text is valid JSON, so a token walk is enough: white space outside strings goes,
  // string and number tokens are copied byte for byte, and in indented mode the structure is
  // laid out at the writer's current depth.
  std::size_t depth = counts_.size();
  auto lineBreak = [&] {
    out_.push_back('\n');
    out_.append(2 * depth, ' ');
  };
  std::size_t i = 0;
  while (i < json.size()) {
    const char c = json[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r': ++i; break;
      case '"': {
        // Escapes stay as sent; the characters every string of ours escapes are escaped
        // here too, so a raw value (a request id, say) cannot carry them out unescaped.
        std::size_t j = i + 1;
        out_.push_back('"');
        while (json[j] != '"') {
          const auto b = static_cast<unsigned char>(json[j]);
          if (b == '\\') {
            out_.append(json.substr(j, 2));
            j += 2;
          } else if (b == '<' || b == '>' || b == '&') {
            out_ += b == '<' ? "\\u003c" : b == '>' ? "\\u003e" : "\\u0026";
            ++j;
          } else if (b == 0xE2 && j + 2 < json.size() &&
                     static_cast<unsigned char>(json[j + 1]) == 0x80 &&
                     (static_cast<unsigned char>(json[j + 2]) == 0xA8 ||
                      static_cast<unsigned char>(json[j + 2]) == 0xA9)) {
            out_ += static_cast<unsigned char>(json[j + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            j += 3;
          } else if (b >= 0x80) {
            const Rune r = decodeRune(json, j);
            if (r.ok)
              out_.append(json.substr(j, r.len));
            else
              out_ += "\xEF\xBF\xBD";  // U+FFFD for each invalid byte
            j += r.ok ? r.len : 1;
          } else {
            out_.push_back(json[j]);
            ++j;
          }
        }
        out_.push_back('"');
        i = j + 1;
        break;
      }
      case '{':
      case '[': {
        std::size_t j = i + 1;
        while (isSpace(json[j])) ++j;
        out_.push_back(c);
        if (json[j] == '}' || json[j] == ']') {
          out_.push_back(json[j]);
          i = j + 1;
        } else {
          ++depth;
          if (indent_) lineBreak();
          i = j;
        }
        break;
      }
      case '}':
      case ']':
        --depth;
        if (indent_) lineBreak();
        out_.push_back(c);
        ++i;
        break;
      case ',':
        out_.push_back(',');
        if (indent_) lineBreak();
        ++i;
        break;
      case ':':
        out_ += indent_ ? ": " : ":";
        ++i;
        break;
      default: out_.push_back(c); ++i;
    }
  }
  return *this;
}

Writer& Writer::value(const Out& v) {
  switch (v.kind_) {
    case Out::Kind::Null: return null();
    case Out::Kind::Bool: return boolean(v.bool_);
    case Out::Kind::Int: return number(v.int_);
    case Out::Kind::String: return string(v.text_);
    case Out::Kind::Raw: return raw(v.text_);
    case Out::Kind::Object:
      beginObject();
      for (const auto& [k, member] : *v.table_) {
        key(k);
        value(member);
      }
      return endObject();
    case Out::Kind::List:
      beginArray();
      for (const auto& item : *v.array_) value(item);
      return endArray();
  }
  return *this;
}

// ---- Time ----

std::string rfc3339(std::chrono::system_clock::time_point t) {
  const long long ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  constexpr long long kBillion = 1000000000;
  long long secs = ns / kBillion;
  long long frac = ns % kBillion;
  if (frac < 0) {
    frac += kBillion;
    --secs;
  }
  long long days = secs / 86400;
  long long sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  // Days since 1970-01-01 to a civil date (proleptic Gregorian), without the C library's
  // calendar functions, which differ between the two builds.
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long year = yoe + era * 400;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;

  std::string out;
  auto pad = [&out](long long v, std::size_t width) {
    std::string digits = std::to_string(v);
    if (digits.size() < width) out.append(width - digits.size(), '0');
    out += digits;
  };
  pad(year, 4);
  out.push_back('-');
  pad(month, 2);
  out.push_back('-');
  pad(day, 2);
  out.push_back('T');
  pad(sod / 3600, 2);
  out.push_back(':');
  pad(sod / 60 % 60, 2);
  out.push_back(':');
  pad(sod % 60, 2);
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, 9 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out.push_back('.');
    out += digits;
  }
  out.push_back('Z');
  return out;
}

}  // namespace velmor::json
