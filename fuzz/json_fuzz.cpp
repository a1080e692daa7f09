// Reads arbitrary bytes as JSON. Whatever the reader accepts must survive being written back
// (compact and indented) and read again, and its decoded text must write out and read back
// unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"

namespace {

using velmor::json::Value;

void checkStrings(const Value& v) {
  auto roundTrip = [](const std::string& s) {
    std::string out;
    velmor::json::appendString(out, s);
    auto back = velmor::json::parse(out);
    if (!back || back->text != s) std::abort();
  };
  if (v.type == velmor::json::Type::String) roundTrip(v.text);
  for (const auto& item : v.items) checkStrings(item);
  for (const auto& [name, member] : v.members) {
    roundTrip(name);
    checkStrings(member);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto v = velmor::json::parse(text);

  // The record and table readers must fail cleanly or succeed, never crash.
  std::string a, b, inner;
  (void)velmor::json::Fields()
      .text("Serial", a)
      .raw("ID", b)
      .object("Params", velmor::json::Fields().text("Name", inner))
      .read(text);
  (void)velmor::json::readTable(text);

  if (!v) return 0;
  checkStrings(*v);

  velmor::json::Writer compact;
  compact.raw(text);
  if (compact.failed()) std::abort();
  if (!velmor::json::parse(compact.str())) std::abort();

  velmor::json::Writer indented(true);
  indented.raw(text);
  if (indented.failed() || !velmor::json::parse(indented.str())) std::abort();
  velmor::json::Writer again;
  again.raw(indented.str());
  if (again.str() != compact.str()) std::abort();
  return 0;
}
