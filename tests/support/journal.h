#pragma once
// Reading the journal (audit.jsonl) back, as the tests check what a run wrote down.

#include <filesystem>
#include <string>
#include <vector>

namespace velmor::test {

/// One journal line as a test reads it; a member the line lacks stays empty.
struct JournalEntry {
  std::string at, client, tool, detail, result;
};

/// Every line of the journal file at `path`, in order (none when there is no file). A line that
/// is not a JSON object, or whose members are not texts, fails the test that reads it.
std::vector<JournalEntry> journalEntries(const std::filesystem::path& path);

/// The same, each line as "client tool result".
std::vector<std::string> journalLines(const std::filesystem::path& path);

}  // namespace velmor::test
