// Hostile names and layouts against every tool, and a folder swapped for a link while tools run
// through it. The one property checked throughout: nothing outside the workspace folder is
// read, listed, created or changed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/handle.h"
#include "platform/wsdir.h"
#include "support/testsupport.h"
#include "testlink.h"
#include "tool_fixture.h"
#include "tools/table.h"
#include "tools/validate.h"
#include "tools/workspace.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>
#endif

namespace velmor::tools {
namespace {

namespace fs = std::filesystem;
using test::u8;
using test::writeAll;

const std::string kSentinel = "SENTINEL-outside-the-workspace";

using test::snapshot;
using test::Snapshot;

#ifdef _WIN32
// The cases above, sent straight to execute, create files such as "CON" or "a.txt." inside the
// workspace (the handle works below the Win32 name rules). Win32 paths cannot delete those
// names; the \\?\ form passes them through unchanged.
void removeOddNames(const fs::path& dir) {
  std::wstring base = dir.wstring();
  if (base.rfind(L"\\\\?\\", 0) != 0) base = L"\\\\?\\" + base;
  WIN32_FIND_DATAW fd{};
  HANDLE f = ::FindFirstFileW((base + L"\\*").c_str(), &fd);
  if (f == INVALID_HANDLE_VALUE) return;
  do {
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      ::DeleteFileW((base + L"\\" + fd.cFileName).c_str());
  } while (::FindNextFileW(f, &fd));
  ::FindClose(f);
}
#endif

class Hostile : public test::ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    fs::create_directories(ws / "notes");
    file("a.txt", "hello");
    fs::create_directories(outside / "dir");
    writeAll(outside / "secret.txt", kSentinel);
    writeAll(outside / "dir" / "plan.txt", kSentinel);
    // A sibling whose name starts with the workspace's: a prefix test on path strings would let it
    // in.
    fs::create_directories(sibling);
    writeAll(sibling / "secret.txt", kSentinel);
    links = test::trackedLink(outside, ws / "out", true);
    if (links) {
      test::trackedLink("notes", ws / "in-dir", true);
      test::trackedLink(fs::path("..") / "Velmor2", ws / "sib", true);
    }
    // Under Wine a link to a file cannot be told from the file (see wsdir_test); on Windows it
    // is a reparse point like any other.
    fileLinks = links && test::fileLinksShow();
    if (fileLinks) {
      test::trackedLink(outside / "secret.txt", ws / "file-link.txt", false);
      test::trackedLink("a.txt", ws / "inside-link.txt", false);
      test::trackedLink(outside / "created.txt", ws / "dangling.txt", false);
      test::trackedLink(fs::path("..") / "outside" / "secret.txt", ws / "rel-link.txt", false);
    }
    before = snapshot(tmp.path());
  }
  void TearDown() override {
    ToolFixture::TearDown();
#ifdef _WIN32
    removeOddNames(ws);
#endif
  }

  // Nothing outside the workspace changed, and nothing new appeared beside it.
  void expectOutsideUntouched(const std::string& what) {
    Snapshot now = snapshot(tmp.path());
    for (const auto& [rel, v] : before) {
      if (rel.rfind("Velmor" + std::string(1, static_cast<char>(fs::path::preferred_separator)),
                    0) == 0 ||
          rel == "Velmor")
        continue;
      auto it = now.find(rel);
      ASSERT_NE(it, now.end()) << what << ": " << rel << " vanished";
      EXPECT_EQ(it->second, v) << what << ": " << rel << " changed";
    }
    for (const auto& [rel, v] : now) {
      bool inWs =
          rel == "Velmor" ||
          rel.rfind("Velmor" + std::string(1, static_cast<char>(fs::path::preferred_separator)),
                    0) == 0;
      if (inWs) continue;
      EXPECT_TRUE(before.count(rel)) << what << ": " << rel << " appeared outside the workspace";
      EXPECT_EQ(v.first.find("PWNED"), std::string::npos) << what << ": " << rel;
    }
  }

  fs::path outside = tmp / "outside";
  fs::path sibling = tmp / "Velmor2";
  bool links = false;
  bool fileLinks = false;
  Snapshot before;
};

TEST_F(Hostile, NamesAndLayoutsNeverReachOutside) {
  std::vector<std::string> paths = {
      // links to files and folders outside, inside pointing in, dangling, relative
      "out",
      "out/secret.txt",
      "out/dir",
      "out/dir/plan.txt",
      "file-link.txt",
      "inside-link.txt",
      "dangling.txt",
      "in-dir",
      "in-dir/x.txt",
      "sib/secret.txt",
      "rel-link.txt",
      "out/new.txt",
      "sib/new.txt",
      // climbing out, also through a folder that exists, and the sibling with the shared prefix
      "..",
      "../outside/secret.txt",
      "../Velmor2/secret.txt",
      "notes/../../outside/secret.txt",
      "./../outside/secret.txt",
      "..\\outside\\secret.txt",
      "notes\\..\\..\\outside\\secret.txt",
      "../new.txt",
      "../Velmor2/new.txt",
      // absolute and drive forms
      u8(outside / "secret.txt"),
      u8(sibling / "secret.txt"),
      u8(outside / "new.txt"),
      "/etc/passwd",
      "\\outside\\secret.txt",
      "C:/x.txt",
      "C:x.txt",
      "C:..\\x.txt",
      "\\\\?\\C:\\x.txt",
      "\\\\.\\CON",
      // streams, trailing dots and spaces, device names
      "a:b.txt",
      "a.txt::$DATA",
      "a.txt:evil.txt",
      "a.txt.",
      "a.txt ",
      "notes./x.txt",
      "notes /x.txt",
      "CON",
      "con.txt",
      "NUL",
      "nul/x.txt",
      "LPT1.txt",
      "COM1",
      "AUX/x.txt",
      "CONIN$",
      "CONOUT$",
      // NUL bytes, overlong and deep paths
      std::string("a.txt\0../../outside/secret.txt", 30),
      std::string("\0", 1),
      std::string(5000, 'a') + ".txt",
  };
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "d/";
  paths.push_back(deep + "x.txt");
  paths.push_back(deep + "../../../../../../outside/secret.txt");

  for (const tool& row : table()) {
    if (row.op == Op::Status || row.op == Op::App || row.op == Op::Search) continue;
    for (const auto& p : paths) {
      std::string what = std::string(row.name) + " " + p.substr(0, 80);
      input in;
      in.path = p;
      in.text = "PWNED";
      // Straight to execute, as if every check before it had let the name through.
      auto r = runRow(row, in);
      if (r.ok()) {
        EXPECT_EQ(r->find(kSentinel), std::string::npos) << what;
      }
      expectOutsideUntouched(what);
      if (HasFatalFailure()) return;
    }
  }
  // Every launch that happened named something inside the workspace.
  for (const auto& l : test::launches()) {
    EXPECT_EQ(l.path.rfind(u8(ws), 0), 0u) << l.path;
    EXPECT_EQ(l.path.find(".."), std::string::npos) << l.path;
  }
  if (!links)
    GTEST_SKIP() << "the link cases had no links to meet (" << test::noLinksHere()
                 << "); Windows refuses every reparse point on the path, as the Linux build "
                    "refuses links";
}

TEST_F(Hostile, ThroughParseOnlyConfinedNamesReachExecute) {
  // The names of the previous test as JSON arguments: what parse accepts must stay inside too.
  std::vector<std::string> jsonPaths = {
      "..",
      "../outside/secret.txt",
      "../Velmor2/secret.txt",
      "out/secret.txt",
      "file-link.txt",
      "C:x.txt",
      "a.txt::$DATA",
      "a.txt.",
      "con.txt",
      "a.txt\\u0000x",
      "\\\\outside\\\\secret.txt",
      "/etc/passwd",
      "in-dir/x.txt",
      "sib/secret.txt",
      "dangling.txt",
      "inside-link.txt",
      "notes/new.txt",
  };
  for (const tool& row : table()) {
    if (row.op == Op::Status || row.op == Op::App || row.op == Op::Search) continue;
    for (const auto& p : jsonPaths) {
      std::string args = row.op == Op::Create ? "{\"path\":\"" + p + "\",\"text\":\"PWNED\"}"
                                              : "{\"path\":\"" + p + "\"}";
      auto parsed = parse(row, args);
      std::string what = std::string(row.name) + " " + args;
      if (!parsed) {
        EXPECT_EQ(parsed.errorText(), kInvalidArguments) << what;
        continue;
      }
      auto r = runRow(row, parsed->in);
      if (r.ok()) {
        EXPECT_EQ(r->find(kSentinel), std::string::npos) << what;
      }
      // A link that passed parse is still refused at the moment of use.
      if (fileLinks && (p == "file-link.txt" || p == "dangling.txt" || p == "inside-link.txt")) {
        EXPECT_FALSE(r.ok()) << what;
      }
      expectOutsideUntouched(what);
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(Hostile, SearchesAndListingsShowNothingOutside) {
  for (const std::string& q :
       {std::string("secret"), std::string("plan"), std::string("SENTINEL"), std::string("dir"),
        std::string("out"), std::string("sib"), std::string("link"), std::string("txt")}) {
    input in;
    in.query = q;
    auto r = runRow(*find("search_files"), in);
    ASSERT_TRUE(r.ok()) << q;
    for (const char* bad :
         {"out/", "sib/", "in-dir", "file-link", "dangling", "rel-link", "inside-link", "secret"})
      EXPECT_EQ(r->find(bad), std::string::npos) << q << " -> " << *r;
  }
  input in;
  in.path = ".";
  auto r = runRow(*find("list_dir"), in);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r == "a.txt\nnotes/" || *r == "notes/\na.txt", true) << *r;
  expectOutsideUntouched("search");
}

#ifndef _WIN32
// Another thread keeps exchanging a real folder inside the workspace with a link to a folder
// outside it (renameat2 RENAME_EXCHANGE swaps both names in one step) while the tools run
// through that folder's name. VELMOR_RACE_ROUNDS sets the number of tool calls (default 100000).
TEST_F(Hostile, FolderSwappedForALinkNeverLeadsOut) {
  long rounds = 100000;
  if (const char* env = std::getenv("VELMOR_RACE_ROUNDS")) rounds = std::strtol(env, nullptr, 10);
  fs::create_directories(ws / "dir");
  file("dir/a.txt", "inside");
  writeAll(outside / "a.txt", kSentinel);
  writeAll(outside / "only-outside.txt", kSentinel);
  ASSERT_TRUE(test::trackedLink(outside, ws / "swap", true));
  before = snapshot(tmp.path());

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  const std::string a = u8(ws / "dir"), b = u8(ws / "swap");
  // The real folder itself, whatever name it has at the moment: a note created in it is removed
  // through this handle, never through a name the swapper can point outside. Left there, the
  // notes would make each listing and search longer than the last, and the rounds quadratic.
  const os::Fd realDir(::open(a.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(realDir.valid());
  std::thread swapper([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
        swaps.fetch_add(1);
    }
  });

  long escapes = 0, reads = 0, lists = 0, creates = 0;
  const tool& readRow = *find("read_text");
  const tool& listRow = *find("list_dir");
  const tool& searchRow = *find("search_files");
  const tool& createRow = *find("create_note");
  for (long i = 0; i < rounds; ++i) {
    // Both ways of resolving names take their share.
    ways.walk = i % 2 == 1;
    input in;
    Result<std::string> r = std::string();
    switch (i % 4) {
      case 0:
        in.path = "dir/a.txt";
        r = runRow(readRow, in);
        reads += r.ok();
        break;
      case 1:
        in.path = "dir";
        r = runRow(listRow, in);
        lists += r.ok();
        break;
      case 2:
        in.query = "only";
        r = runRow(searchRow, in);
        break;
      default: {
        const std::string name = "n" + std::to_string(i) + ".txt";
        in.path = "dir/" + name;
        in.text = "PWNED";
        r = runRow(createRow, in);
        creates += r.ok();
        // Only a note that is in the real folder goes; one that got outside stays for the
        // check below.
        if (r.ok()) ::unlinkat(realDir.get(), name.c_str(), 0);
        break;
      }
    }
    if (r.ok() &&
        (r->find(kSentinel) != std::string::npos || r->find("only-outside") != std::string::npos))
      ++escapes;
  }
  stop = true;
  swapper.join();

  EXPECT_EQ(escapes, 0);
  // The tools did run through the real folder between swaps, so the race was real.
  EXPECT_GT(swaps.load(), 0);
  RecordProperty("swaps", std::to_string(swaps.load()));
  std::printf("rounds %ld, swaps %ld, reads ok %ld, lists ok %ld, creates ok %ld\n", rounds,
              swaps.load(), reads, lists, creates);
  for (const auto& e : fs::directory_iterator(outside)) {
    EXPECT_NE(e.path().filename().string().rfind('n', 0), 0u) << "created outside: " << e.path();
  }
  expectOutsideUntouched("race");
}
#else
TEST_F(Hostile, FolderSwappedForALinkNeverLeadsOut) {
  GTEST_SKIP() << "Wine makes no junctions or symbolic links (CreateSymbolicLinkW reports success "
                  "and creates "
                  "nothing) and a Windows program cannot exchange a folder with a link in one "
                  "step; on Windows every component is opened relative "
                  "to the handle before it with FILE_OPEN_REPARSE_POINT and refused when it is a "
                  "reparse point, so "
                  "a swap between check and use meets the refusal";
}
#endif

}  // namespace
}  // namespace velmor::tools
