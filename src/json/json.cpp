#include "json/json.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "text/text.h"

namespace velmor::json {
namespace {

unsigned char byteAt(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// White space between JSON tokens: narrower than text::isSpace (no vertical tab, no form feed).
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
using text::isDigit;

// Recursive descent; the recursion is cut at kMaxDepth levels and each level needs only a small
// frame, so hostile nesting ends in an error long before the stack is at risk. With `build`
// off it only checks the text (used before a raw value is written out).
class Parser {
 public:
  /// `keep`: the depth down to which containers keep their members and items; a container
  /// deeper down is checked and has its type and raw text, nothing inside it.
  Parser(std::string_view text, bool build, int keep = kMaxDepth)
      : s_(text), build_(build), keep_(keep) {}

  /// Whether a member name of the outermost object held a lone surrogate escape.
  bool loneTopName() const { return loneTopName_; }
  /// The byte where reading stopped.
  std::size_t offset() const { return i_; }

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
      lone_ = false;
      if (!string(out && depth < keep_ ? &name : nullptr)) return false;
      if (lone_ && depth == 0) loneTopName_ = true;
      skipSpace();
      if (!at(':')) return error("expected ':'");
      ++i_;
      Value* member = nullptr;
      if (out && depth < keep_) {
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
      if (out && depth < keep_) {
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
      const int d = text::hexValue(s_[pos + k]);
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
      const text::Rune r = text::decode(s_, i_);
      if (out) {
        if (r.ok)
          out->append(s_.substr(i_, r.len));
        else
          out->append(text::kReplacementUtf8);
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
        cp = text::kReplacement;
        lone_ = true;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      cp = text::kReplacement;
      lone_ = true;
    }
    if (out) text::append(*out, cp);
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool build_;
  int keep_;
  std::string err_;
  bool lone_ = false;         // a lone surrogate escape was read since it was last cleared
  bool loneTopName_ = false;  // one was in a member name of the outermost object
};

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

std::optional<Place> failurePlace(std::string_view text) {
  Parser p(text, false);
  if (p.run(nullptr)) return std::nullopt;
  Place at;
  const std::size_t end = std::min(p.offset(), text.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++at.line;
      at.column = 1;
    } else {
      ++at.column;
    }
  }
  return at;
}

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = byteAt(s, i);
    if (c < 0x80) {
      if (auto e = text::shortEscape(c); !e.empty())
        out += e;
      else if (c < 0x20 || c == '<' || c == '>' || c == '&')
        appendHex4(out, c);
      else
        out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const text::Rune r = text::decode(s, i);
    if (!r.ok)
      out += text::kReplacementUtf8;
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
        if (text::equalFold(f->name, name)) {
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
  // Only the members' raw texts are needed: nothing below them is built, so a big document
  // costs its members, not a tree of every value in it.
  Value v;
  if (Status st = Parser(input, true, 1).run(&v); !st) return st.error();
  if (v.type != Type::Object) return fail("JSON value is not an object");
  std::map<std::string, std::string> table;
  for (const auto& [name, member] : v.members) table[name] = std::string(member.raw);
  return table;
}

bool loneSurrogateName(std::string_view input) {
  Parser p(input, false);
  return p.run(nullptr) && p.loneTopName();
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
  if (tooLarge()) return *this;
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
  // Each step adds at most one token and one indentation (the input's size, and twice the
  // nesting limit), so the text stops growing soon after it passes the limit.
  while (i < json.size() && out_.size() <= limit_) {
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
            const text::Rune r = text::decode(json, j);
            if (r.ok)
              out_.append(json.substr(j, r.len));
            else
              out_ += text::kReplacementUtf8;  // for each invalid byte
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
