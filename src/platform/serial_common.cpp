#include <cstdlib>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/serial.h"

namespace velmor::serial {

namespace detail {

Result<std::vector<PortInfo>> parsePortList(std::string_view text) {
  std::vector<PortInfo> out;
  while (!text.empty()) {
    std::size_t end = text.find(';');
    std::string_view entry = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (entry.empty()) continue;
    std::vector<std::string> fields;
    std::string_view rest = entry;
    for (;;) {
      std::size_t comma = rest.find(',');
      fields.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    if (fields.size() != 4 || fields[0].empty()) {
      return fail("Error while enumerating serial ports: malformed port entry \"" +
                  std::string(entry) + "\"");
    }
    out.push_back(PortInfo{fields[0], fields[1], fields[2], fields[3]});
  }
  return out;
}

}  // namespace detail

Result<std::vector<PortInfo>> listPorts() {
#ifdef VELMOR_TESTING
  // Tests of discovery run against a port list of their choosing; a release build has no seam.
  if (auto fake = env::find("VELMOR_TEST_PORTS")) return detail::parsePortList(*fake);
  // Read afresh at every listing, so a test can unplug, add or move robots while the program
  // runs.
  if (auto file = env::find("VELMOR_TEST_PORTS_FILE")) {
    auto text = fs::readFile(*file);
    // Named here: not every system's read error names the file.
    if (!text)
      return fail("Error while enumerating serial ports: " + *file + ": " + text.errorText());
    std::string list = std::move(*text);
    for (char& c : list)
      if (c == '\n' || c == '\r') c = ';';
    return detail::parsePortList(list);
  }
#endif
  return detail::listSystemPorts();
}

}  // namespace velmor::serial
