#pragma once
/// The program's JSON codec. Reading is lenient and writing is fixed, the same everywhere
/// (binding record, MCP lines, journal, assistant configuration, service bodies):
///
/// Reading
///  - `parse` reads one JSON text (RFC 8259; white space around it allowed) into a tree.
///    Strings come out as UTF-8: invalid UTF-8 bytes and lone surrogate escapes become U+FFFD,
///    so a decoded string is always valid UTF-8. Object members are kept in input order,
///    repeats included. Every value remembers its exact bytes in the input (`raw`), valid as
///    long as the input text lives. Nesting deeper than `kMaxDepth` is an error, never a
///    stack overflow.
///  - `Fields` reads an object into a record: each member, in input order, goes to the field
///    whose name matches exactly or, failing that, under simple Unicode case folding; members
///    that match no field are ignored; so the last repeated member wins. A value of the wrong
///    JSON type for its field fails the whole read. A null leaves the field as it was.
///  - `readTable` reads an object of strings into a key-value table, keys compared exactly.
///
/// Writing
///  - `Writer` emits compact JSON (or indented by two spaces); records are written field by
///    field in declaration order; `Table` is an object whose members come out in ascending
///    byte order of key.
///  - Strings escape `"` and `\`, \b \t \n \f \r, other controls as \u00xx (lower-case hex),
///    `<` `>` `&` as \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029; invalid UTF-8
///    becomes U+FFFD; all else (Cyrillic included) is plain UTF-8.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace velmor::json {

inline constexpr int kMaxDepth = 512;

enum class Type { Null, Bool, Number, String, Array, Object };

struct Member;

struct Value {
  Type type = Type::Null;
  /// String: the decoded text. Number: the number's token exactly as written. Bool: "true"/"false".
  std::string text;
  bool boolean = false;
  std::vector<Value> items;     // Array
  std::vector<Member> members;  // Object, in input order, repeats kept
  std::string_view raw;         // this value's exact bytes in the input text

  bool isNull() const { return type == Type::Null; }
};

/// One object member, shaped like std::pair (`first`, `second`, structured bindings). Not a
/// std::pair itself: a pair of an incomplete Value inside Value does not build with clang.
struct Member {
  Member() = default;
  Member(std::string name, Value value) : first(std::move(name)), second(std::move(value)) {}
  std::string first;  // the decoded name
  Value second;
};

/// Reads one JSON text. Errors carry a short English description (never shown to users).
Result<Value> parse(std::string_view text);

/// Where a text that is not JSON stops reading as JSON, as an editor counts: line and column,
/// both from 1 (a column counts bytes, a line ends at "\n"). Nothing when the text reads.
struct Place {
  std::size_t line = 1, column = 1;
};
std::optional<Place> failurePlace(std::string_view text);

/// Reads an object into a record. Usage:
///   std::string serial, pub;
///   auto st = json::Fields().text("Serial", serial).text("Public", pub).read(input);
class Fields {
 public:
  Fields& text(std::string_view name, std::string& out);  // a JSON string
  /// Any JSON value, its bytes kept as is; a null member gives "null", so a present null can be
  /// told from an absent member (which leaves `out` unchanged).
  Fields& raw(std::string_view name, std::string& out);
  Fields& object(std::string_view name, Fields nested);  // a nested record (JSON object)
  /// Reads `input` as a whole JSON text; it must be an object.
  Status read(std::string_view input) const;
  /// Reads an already parsed value; it must be an object.
  Status read(const Value& value) const;

 private:
  struct Field;
  Status apply(const Value& value, bool assign) const;
  std::vector<std::shared_ptr<Field>> fields_;
};

/// An object of string members into a table; keys compared exactly, the last repeat wins.
/// Fails when the text is not an object or a member's value is not a string; a null member
/// reads as an empty text.
Result<std::map<std::string, std::string>> readTable(std::string_view input);

/// An object into a table of each member's exact JSON text; keys compared exactly, the last
/// repeat wins. Fails when the text is not an object (null included).
Result<std::map<std::string, std::string>> readRawTable(std::string_view input);

/// True when a member name at the top level of the object `input` holds a lone surrogate escape
/// (\ud800 to \udfff without its other half). Read, such a name has U+FFFD where the escape
/// stood, so "a\ud800" and "a\udc00" fall together into one key and a rewrite renames them.
/// False for a text that is not an object.
bool loneSurrogateName(std::string_view input);

/// Writes `s` as a JSON string literal with the escapes above.
void appendString(std::string& out, std::string_view s);

/// A value to write; a Table's members come out in byte order of key.
class Out;
using Table = std::map<std::string, Out>;
using Array = std::vector<Out>;

class Out {
 public:
  Out() = default;  // null
  // Any value converts to Out, so a table or an array is written as a literal: these
  // constructors are implicit by design, up to the last one below.
  Out(std::nullptr_t) {}
  Out(bool b) : kind_(Kind::Bool), bool_(b) {}
  Out(int v) : kind_(Kind::Int), int_(v) {}
  Out(long v) : kind_(Kind::Int), int_(v) {}
  Out(long long v) : kind_(Kind::Int), int_(v) {}
  Out(const char* s) : kind_(Kind::String), text_(s) {}
  Out(std::string s) : kind_(Kind::String), text_(std::move(s)) {}
  Out(std::string_view s) : kind_(Kind::String), text_(s) {}
  Out(Table t);
  Out(Array a);
  /// A value that is already JSON text (e.g. a request id or a member kept from a file).
  static Out raw(std::string json);

  /// Compact form, no trailing line feed.
  std::string dump() const;

 private:
  friend class Writer;
  // Object/List rather than Table/Array: those names would shadow the aliases above.
  enum class Kind { Null, Bool, Int, String, Raw, Object, List };
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  long long int_ = 0;
  std::string text_;  // String or Raw
  std::shared_ptr<const Table> table_;
  std::shared_ptr<const Array> array_;
};

/// Streaming writer for records written in field order.
class Writer {
 public:
  /// `limit`: the size past which the text is not wanted. Once past it, raw values are written
  /// no further (the text, now incomplete, grows by at most a token more) and tooLarge() tells.
  explicit Writer(bool indent = false, std::size_t limit = std::string::npos)
      : indent_(indent), limit_(limit) {}
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view name);
  Writer& string(std::string_view s);
  Writer& number(long long v);
  Writer& boolean(bool b);
  Writer& null();
  /// Already JSON text, written with its white space re-laid out and its tokens kept byte for
  /// byte. Text that is not valid JSON is written as null and marks the writer failed.
  Writer& raw(std::string_view json);
  Writer& value(const Out& v);
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  /// True once a raw value could not be written as given.
  bool failed() const { return failed_; }
  /// True when the text passed the limit: it is then incomplete and must not be used.
  bool tooLarge() const { return out_.size() > limit_; }

 private:
  void beforeValue();
  void newline();
  std::string out_;
  bool indent_ = false;
  std::size_t limit_ = std::string::npos;
  std::vector<int> counts_;  // members/items written per open level
  bool afterKey_ = false;
  bool failed_ = false;
};

/// RFC 3339 in UTC: "2026-12-16T23:36:48.123456789Z", fraction trimmed of trailing zeros and
/// left out when zero.
std::string rfc3339(std::chrono::system_clock::time_point t);

}  // namespace velmor::json
