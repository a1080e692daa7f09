#include "tools/validate.h"

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "json/json.h"
#include "text/text.h"
#include "text/words.h"
#include "tools/limits.h"

namespace velmor::tools {
namespace {

// Tested in this order; each is already lower case.
constexpr std::array<std::string_view, 20> kDenied = {
    "secret",   "password",   "token",     "credential", "парол",   "ключ",    "private key",
    "keychain", "login data", "cookies",   "id_rsa",     "wallet",  "appdata", "library",
    "windows",  "system32",   "1password", "chrome",     "firefox", "safari",
};

constexpr std::array<std::string_view, 3> kDocuments = {".txt", ".md", ".csv"};

bool inNameSet(char32_t c) {
  if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) return true;
  switch (c) {
    case U' ':
    case U'_':
    case U'-':
    case U'.':
    case U'(':
    case U')':
    case 0x0401:  // Ё
    case 0x0451:  // ё
      return true;
    default: return c >= 0x0410 && c <= 0x044F;  // А..я
  }
}

bool reservedBase(std::string_view base) {
  for (std::string_view word : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (text::equalAscii(base, word)) return true;
  if (base.size() < 4) return false;
  std::string_view head = base.substr(0, 3), tail = base.substr(3);
  if (!text::equalAscii(head, "COM") && !text::equalAscii(head, "LPT")) return false;
  if (tail.size() == 1) return tail[0] >= '1' && tail[0] <= '9';
  return tail == "\u00B9" || tail == "\u00B2" || tail == "\u00B3";
}

bool reservedComponent(std::string_view component) {
  std::string_view base = component.substr(0, component.find_first_of(".:"));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  if (!reservedBase(base)) return false;
  if (base.size() == component.size()) return true;
  return detail::deviceWithSuffix(component);
}

Error invalid() { return fail(std::string(kInvalidArguments)); }

// A request whose arguments passed: what the robot is to show for them.
request labelled(request rq) {
  assert(rq.row && "a decoded request has its row");
  rq.label = rq.row->label(rq.in);
  return rq;
}

}  // namespace

std::vector<std::string_view> split(std::string_view s, std::string_view separators) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find_first_of(separators, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool validateName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  for (std::size_t i = 0; i < name.size();) {
    const text::Rune r = text::decode(name, i);
    if (!r.ok || !inNameSet(r.cp)) return false;
    i += r.len;
  }
  return text::countChars(name) <= kMaxNamePoints;
}

bool isLocal(std::string_view path) {
  if (path.empty() || path[0] == '\\' || path[0] == '/') return false;
  if (path.find(':') != std::string_view::npos) return false;
  auto parts = split(path, "\\/");
  bool dots = false;
  for (auto part : parts) {
    if (reservedComponent(part)) return false;
    if (part == "." || part == "..") dots = true;
  }
  if (!dots) return true;
  // Lexical cleaning: a ".." with nothing left to remove stays, and so climbs out.
  std::vector<std::string_view> kept;
  for (auto part : parts) {
    if (part.empty() || part == ".") continue;
    if (part == ".." && !kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else {
      kept.push_back(part);
    }
  }
  return kept.empty() || kept.front() != "..";
}

bool allowed(std::string_view path, bool folders) {
  if (path == ".") return folders;
  if (path.size() > kMaxNameBytes || text::countChars(path) > kMaxNamePoints || !isLocal(path))
    return false;
  if (path.find_first_of("\\:") != std::string_view::npos) return false;
  for (auto part : split(path, "/")) {
    if (!validateName(part)) return false;
    if (part.front() == '.' || part.front() == ' ' || part.back() == ' ' || part.back() == '.')
      return false;
    std::string low = text::lower(part);
    for (auto word : kDenied)
      if (low.find(word) != std::string::npos) return false;
  }
  if (folders) return true;
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find_first_of("/\\", dot) != std::string_view::npos)
    return false;
  std::string ext = text::lower(path.substr(dot));
  for (auto want : kDocuments)
    if (ext == want) return true;
  return false;
}

namespace {

// Checks `in` against the row; `arguments` is its exact JSON text, which the request keeps.
Result<request> checked(const tool& row, input given, std::string arguments) {
  for (const Field& field : row.fields)
    if (value(given, field.kind).empty()) return invalid();
  request out;
  out.row = &row;
  out.in = std::move(given);
  out.arguments = std::move(arguments);
  const auto& in = out.in;
  switch (row.op) {
    case Op::Status:
    case Op::App: return labelled(std::move(out));
    case Op::Search:
      if (!validateName(in.query) || in.query.front() == ' ' || in.query.back() == ' ')
        return invalid();
      return labelled(std::move(out));
    case Op::Create: {
      if (in.text.size() > kMaxNoteBytes || in.text.find('\0') != std::string::npos)
        return invalid();
      std::string low = text::lower(in.path);
      if (low.size() < 4 || low.compare(low.size() - 4, 4, ".txt") != 0) return invalid();
      if (!allowed(in.path, false)) return invalid();
      return labelled(std::move(out));
    }
    case Op::List:
    case Op::Folder:
      if (!allowed(in.path, true)) return invalid();
      return labelled(std::move(out));
    case Op::Read:
    case Op::Open:
      if (!allowed(in.path, false)) return invalid();
      return labelled(std::move(out));
  }
  // Only a value outside the table's operations gets here.
  return invalid();
}

}  // namespace

Result<request> parse(const tool& row, std::string_view arguments) {
  auto members = json::readTable(arguments.empty() ? std::string_view("{}") : arguments);
  if (!members || members->size() != row.fields.size()) return invalid();
  input in;
  for (const Field& field : row.fields) {
    auto it = members->find(std::string(field.name));
    if (it == members->end()) return invalid();
    std::string& got = it->second;
    switch (field.kind) {
      case Kind::Path: in.path = std::move(got); break;
      case Kind::Text: in.text = std::move(got); break;
      case Kind::Query: in.query = std::move(got); break;
      case Kind::App: {
        auto app = text::fromWord(got, App::Editor);
        if (!app) return invalid();
        in.app = *app;
        break;
      }
    }
  }
  return checked(row, std::move(in), std::string(arguments));
}

Result<request> check(const tool& row, input in) {
  json::Table members;
  for (const Field& field : row.fields) members[std::string(field.name)] = value(in, field.kind);
  std::string arguments = json::Out(std::move(members)).dump();
  return checked(row, std::move(in), std::move(arguments));
}

}  // namespace velmor::tools
