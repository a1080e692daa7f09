/*
 * Parses the journal file into one entry per line; the short text form is built from those same
 * entries, so both views share one parse and its checks.
 */
#include "journal.h"

#include <gtest/gtest.h>

#include <sstream>

#include "json/json.h"
#include "testsupport.h"

namespace velmor::test {

std::vector<JournalEntry> journalEntries(const std::filesystem::path& path) {
  std::vector<JournalEntry> entries;
  std::istringstream lines(readAll(path));
  for (std::string line; std::getline(lines, line);) {
    JournalEntry e;
    // An expectation, not an assertion: a bad line is reported with its text, yet its entry is
    // still added, so positions keep matching the file's lines.
    EXPECT_TRUE(json::Fields()
                    .text("at", e.at)
                    .text("client", e.client)
                    .text("detail", e.detail)
                    .text("result", e.result)
                    .text("tool", e.tool)
                    .read(line)
                    .ok())
        << line;
    entries.push_back(e);
  }
  return entries;
}

std::vector<std::string> journalLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  for (const auto& e : journalEntries(path))
    lines.push_back(e.client + " " + e.tool + " " + e.result);
  return lines;
}

}  // namespace velmor::test
