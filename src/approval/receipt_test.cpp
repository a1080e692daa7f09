// Receipts: kept in one chain by every writer, read back byte for byte, and checked line by line
// against the robot's key, whatever was changed, removed or reordered. On both builds.
#include "approval/receipt.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "test_signer.h"
#include "testsupport.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace velmor {
namespace {

namespace stdfs = std::filesystem;
using receipts::Receipt;

// What the approval (`call`) hands `keep` for one approved call, signed by `signer` as the robot
// signs: a fresh salt, the nonce it gives with the arguments, the request line.
Receipt signedReceipt(const test::Signer& signer, const std::string& tool, const std::string& op,
                      const std::string& label, const std::string& arguments,
                      const std::string& client = "Codex") {
  auto salt = crypto::randomBytes(32);
  Receipt r;
  r.salt = crypto::hex(*salt);
  r.arguments = arguments;
  r.line = "VL1 " + *receipts::nonceOf(r.salt, arguments) + " " + client + " " + op + " " + label;
  r.key = signer.publicKey();
  r.signature = signer.sign(r.line);
  r.client = client;
  r.tool = tool;
  return r;
}

agent inFolder(const test::TempDir& t) {
  agent a;
  a.dir = t.str();
  return a;
}

struct Outcome {
  std::size_t checked = 0;
  bool torn = false;
  std::uint64_t badLine = 0;  // 0: none
  std::string why;
};

// Checks `text` as fed in pieces of `piece` bytes (0: whole).
Outcome checkText(const std::string& text, const std::string& key, std::size_t piece = 0) {
  receipts::Checker c(key);
  if (piece == 0) {
    c.feed(text);
  } else {
    for (std::size_t at = 0; at < text.size(); at += piece) c.feed(text.substr(at, piece));
  }
  c.finish();
  Outcome o{c.checked(), c.torn(), 0, ""};
  if (c.failure()) {
    o.badLine = c.failure()->line;
    o.why = c.failure()->why;
  }
  return o;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t lf; (lf = text.find('\n', from)) != std::string::npos; from = lf + 1)
    lines.push_back(text.substr(from, lf - from));
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// Arguments of every kind the MCP server and the station hand down come back byte for byte, those
// that are not valid UTF-8 included; the chain starts at zeros and links each line to the one
// before; the file is this user's alone; pieces of any size check the same.
TEST(Receipts, KeptInOneChainAndReadBackExactly) {
  test::Signer signer;
  ASSERT_TRUE(signer.ok());
  test::TempDir t;
  agent a = inFolder(t);
  const std::vector<std::string> arguments = {
      R"({"path":"notes/Заметка дня.txt","text":"Привет <мир> & \"всё\"\n"})",
      "{ \"path\" :\t\"a\\u2028b\" }\r\n",
      std::string("{\"text\":\"\xff\xfe bytes\"}"),  // not UTF-8: kept in hex
      "",
      "{\"text\":\"\xe2\x80\xa8 and a tab\\t\"}",
  };
  for (const auto& args : arguments)
    ASSERT_TRUE(
        receipts::keep(a, signedReceipt(signer, "create_note", "create", "Velmor/x.txt", args))
            .ok());
  const std::string text = test::readAll(receipts::path(a));
  const auto lines = linesOf(text);
  ASSERT_EQ(lines.size(), arguments.size());
  ASSERT_EQ(text.back(), '\n');
  std::string prev(receipts::kFirstPrev);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    auto r = receipts::parse(lines[i]);
    ASSERT_TRUE(r.ok()) << r.errorText();
    EXPECT_EQ(r->arguments, arguments[i]);
    EXPECT_EQ(r->prev, prev);
    EXPECT_EQ(r->client, "Codex");
    EXPECT_EQ(r->tool, "create_note");
    EXPECT_EQ(r->at.back(), 'Z');
    EXPECT_EQ(receipts::format(*r), lines[i]);
    prev = receipts::chainHash(lines[i]);
  }
  EXPECT_NE(lines[2].find("\"arguments_hex\":"), std::string::npos);
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    auto o = checkText(text, signer.publicKey(), piece);
    EXPECT_EQ(o.checked, arguments.size()) << piece << ": " << o.why;
    EXPECT_EQ(o.badLine, 0u) << o.why;
    EXPECT_FALSE(o.torn);
  }
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(receipts::path(a).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

// Each change to a file of good receipts is found at the line where it shows, with why; a torn
// last line is reported and not a failure.
TEST(Receipts, CheckFindsEveryChange) {
  test::Signer signer, other;
  ASSERT_TRUE(signer.ok() && other.ok());
  test::TempDir t;
  agent a = inFolder(t);
  ASSERT_TRUE(receipts::keep(a, signedReceipt(signer, "read_text", "read", "Velmor/a.txt",
                                              R"({"path":"a.txt"})"))
                  .ok());
  ASSERT_TRUE(receipts::keep(a, signedReceipt(signer, "create_note", "create", "Velmor/b.txt",
                                              R"({"path":"b.txt","text":"hi"})"))
                  .ok());
  ASSERT_TRUE(receipts::keep(a, signedReceipt(signer, "list_dir", "list", "Velmor",
                                              R"({"path":"."})", "Claude"))
                  .ok());
  const auto good = linesOf(test::readAll(receipts::path(a)));
  ASSERT_EQ(good.size(), 3u);
  // The receipt of `line` with `change` made to it, written back as the program writes.
  auto changed = [](const std::string& line, const std::function<void(Receipt&)>& change) {
    Receipt r = *receipts::parse(line);
    change(r);
    return receipts::format(r);
  };
  // The same receipt re-signed by another robot: every check but the key holds.
  const std::string byOther = changed(good[1], [&](Receipt& r) {
    r.key = other.publicKey();
    r.signature = other.sign(r.line);
  });
  std::string noSalt = good[1];
  const auto salt = noSalt.find("\"salt\":");
  noSalt.erase(salt, noSalt.find("\",", salt) + 2 - salt);
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::string tail;  // bytes after the last line feed
    std::size_t checked;
    std::uint64_t badLine;
    std::string why;  // a part of the reason given
    bool torn = false;
  } cases[] = {
      {"all good", good, "", 3, 0, ""},
      {"arguments changed",
       {good[0],
        changed(good[1], [](Receipt& r) { r.arguments = R"({"path":"c.txt","text":"hi"})"; }),
        good[2]},
       "",
       1,
       2,
       "аргументы не те"},
      {"request line changed",
       {good[0], changed(good[1], [](Receipt& r) { r.line += "x"; }), good[2]},
       "",
       1,
       2,
       "line изменена"},
      {"a receipt removed", {good[0], good[2]}, "", 1, 2, "цепочка прервана"},
      {"the first receipt removed", {good[1], good[2]}, "", 0, 1, "цепочка прервана"},
      {"two receipts swapped", {good[0], good[2], good[1]}, "", 1, 2, "цепочка прервана"},
      {"another robot's receipt", {good[0], byOther, good[2]}, "", 1, 2, "ключ не того робота"},
      {"client changed",
       {good[0], good[1], changed(good[2], [](Receipt& r) { r.client = "Codex"; })},
       "",
       2,
       3,
       "client"},
      {"tool changed",
       {good[0], changed(good[1], [](Receipt& r) { r.tool = "read_text"; }), good[2]},
       "",
       1,
       2,
       "tool"},
      {"a member twice",
       {good[0], "{\"tool\":\"x\"," + good[1].substr(1), good[2]},
       "",
       1,
       2,
       "повторено"},
      {"a member missing", {good[0], noSalt, good[2]}, "", 1, 2, "salt"},
      {"not JSON", {good[0], "garbage", good[1]}, "", 1, 2, "не читается"},
      {"an empty line", {good[0], "", good[1]}, "", 1, 2, "не читается"},
      {"a line too long",
       {good[0], std::string(receipts::kMaxLine + 1, 'x'), good[1]},
       "",
       1,
       2,
       "длиннее"},
      {"a torn last line", good, good[0].substr(0, 40), 3, 0, "", true},
      {"a torn last line too long", good, std::string(receipts::kMaxLine + 5, 'x'), 3, 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = joined(c.lines) + c.tail;
    for (std::size_t piece : {std::size_t{0}, std::size_t{13}}) {
      auto o = checkText(text, signer.publicKey(), piece);
      EXPECT_EQ(o.checked, c.checked) << o.why;
      EXPECT_EQ(o.badLine, c.badLine) << o.why;
      EXPECT_NE(o.why.find(c.why), std::string::npos) << o.why;
      EXPECT_EQ(o.torn, c.torn);
    }
  }
  // Good receipts checked against another robot's key: the first line says so.
  auto o = checkText(joined(good), other.publicKey());
  EXPECT_EQ(o.badLine, 1u);
  EXPECT_NE(o.why.find("ключ не того робота"), std::string::npos) << o.why;
}

// A file longer than a batch: the first bad line is the one named wherever it falls against the
// ends of the batches, before a later bad line of its batch and before a line too long after it.
TEST(Receipts, FirstFailureWhereverItFallsAmongBatches) {
  test::Signer signer;
  ASSERT_TRUE(signer.ok());
  constexpr std::size_t kBatch = receipts::Checker::kBatchLines;
  const std::size_t n = 2 * kBatch + 3;
  std::vector<std::string> good;
  std::string prev(receipts::kFirstPrev);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = std::to_string(i) + ".txt";
    Receipt r = signedReceipt(signer, "read_text", "read", "Velmor/" + name,
                              R"({"path":")" + name + R"("})");
    r.prev = prev;
    r.at = "2026-12-17T21:00:00Z";
    good.push_back(receipts::format(r));
    prev = receipts::chainHash(good.back());
  }
  // The lines with those at `bad` (counted from 1) signed wrongly, and a line too long laid in
  // before line `tooLong` (0: none).
  auto with = [&](const std::vector<std::size_t>& bad, std::size_t tooLong) {
    std::vector<std::string> lines = good;
    for (std::size_t at : bad) {
      Receipt r = *receipts::parse(lines[at - 1]);
      r.signature[0] = r.signature[0] == '0' ? '1' : '0';
      lines[at - 1] = receipts::format(r);
    }
    if (tooLong)
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(tooLong - 1),
                   std::string(receipts::kMaxLine + 1, 'x'));
    return joined(lines);
  };
  const std::string badSignature = "подпись робота не сходится со строкой запроса (line изменена)";
  const std::string long_ = "строка длиннее " + std::to_string(receipts::kMaxLine) + " байт";
  struct Case {
    std::vector<std::size_t> bad;
    std::size_t tooLong;
    std::uint64_t badLine;  // 0: none
    std::string why;
  } cases[] = {
      {{}, 0, 0, ""},
      {{1}, 0, 1, badSignature},
      {{kBatch}, 0, kBatch, badSignature},
      {{kBatch + 1, kBatch + 5}, 0, kBatch + 1, badSignature},
      {{n}, 0, n, badSignature},
      {{7}, kBatch - 10, 7, badSignature},
      {{}, kBatch + 1, kBatch + 1, long_},
      {{kBatch + 2}, kBatch + 1, kBatch + 1, long_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "line " << c.badLine << ", too long " << c.tooLong);
    const std::string text = with(c.bad, c.tooLong);
    for (std::size_t piece : {std::size_t{0}, std::size_t{1021}}) {
      auto o = checkText(text, signer.publicKey(), piece);
      EXPECT_EQ(o.badLine, c.badLine) << o.why;
      EXPECT_EQ(o.why, c.why);
      EXPECT_EQ(o.checked, c.badLine ? c.badLine - 1 : n);
      EXPECT_FALSE(o.torn);
    }
  }
}

// A receipt whose write was cut short (a crash before its action could run) is cut away before
// the next one, which then follows the last whole receipt: the file checks again.
TEST(Receipts, TornTailIsCutBeforeTheNextReceipt) {
  test::Signer signer;
  ASSERT_TRUE(signer.ok());
  for (std::size_t kept : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(kept);
    test::TempDir t;
    agent a = inFolder(t);
    for (std::size_t i = 0; i < kept; ++i)
      ASSERT_TRUE(
          receipts::keep(a, signedReceipt(signer, "list_dir", "list", "Velmor", "{}")).ok());
    const std::string whole = test::readAll(receipts::path(a).c_str());
    test::writeAll(receipts::path(a), whole + "{\"arguments\":\"{\\\"pa");
    ASSERT_TRUE(checkText(test::readAll(receipts::path(a)), signer.publicKey()).torn);
    ASSERT_TRUE(receipts::keep(a, signedReceipt(signer, "list_dir", "list", "Velmor", "{}")).ok());
    const std::string text = test::readAll(receipts::path(a));
    EXPECT_EQ(text.substr(0, whole.size()), whole);
    auto o = checkText(text, signer.publicKey());
    EXPECT_EQ(o.checked, kept + 1) << o.why;
    EXPECT_EQ(o.badLine, 0u) << o.why;
    EXPECT_FALSE(o.torn);
  }
}

// Writers in several processes at once (the servers of two assistants and phone mode) keep one
// chain: each receipt follows the one that was last when it was written.
TEST(Receipts, ConcurrentWritersKeepOneChain) {
  test::Signer signer;
  ASSERT_TRUE(signer.ok());
  test::TempDir t;
  agent a = inFolder(t);
  constexpr int kWriters = 4, kEach = 40;
  std::vector<Receipt> made;
  for (int i = 0; i < kWriters * kEach; ++i)
    made.push_back(signedReceipt(signer, "read_text", "read", "Velmor/" + std::to_string(i),
                                 "{\"n\":" + std::to_string(i) + "}"));
  EXPECT_TRUE(test::sideBySide(kWriters, [&](int w) {
    const auto first = static_cast<std::size_t>(w) * kEach;
    for (std::size_t i = first; i < first + kEach; ++i)
      if (!receipts::keep(a, made[i]).ok()) return false;
    return true;
  }));
  auto o = checkText(test::readAll(receipts::path(a)), signer.publicKey());
  EXPECT_EQ(o.checked, static_cast<std::size_t>(kWriters * kEach)) << o.why;
  EXPECT_EQ(o.badLine, 0u) << o.why;
}

// What stands in the file's place and is not a regular file of this user's is never written
// through: the receipt is refused and the action with it.
TEST(Receipts, NothingButARegularFileIsWritten) {
  test::Signer signer;
  ASSERT_TRUE(signer.ok());
  test::TempDir t;
  agent a = inFolder(t);
  stdfs::create_directories(receipts::path(a));
  auto st = receipts::keep(a, signedReceipt(signer, "list_dir", "list", "Velmor", "{}"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.errorText(), receipts::kWriteError);
#ifndef _WIN32
  test::TempDir u;
  agent b = inFolder(u);
  const auto target = u.path() / "elsewhere.jsonl";
  test::writeAll(target, "");
  stdfs::create_symlink(target, receipts::path(b));
  EXPECT_FALSE(receipts::keep(b, signedReceipt(signer, "list_dir", "list", "Velmor", "{}")).ok());
  EXPECT_EQ(test::readAll(target), "");
#endif
}

}  // namespace
}  // namespace velmor
