// Receipts: kept in one chain whose every place the robot's signature covers, read back byte for
// byte, and checked line by line against the robot's key, whatever was changed, removed,
// reordered or repeated, re-chained or not; files of the old form still check, their order not
// proven. On both builds; the independent check in Node.js on Linux.
#include "approval/receipt.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "signed_receipts.h"
#include "test_signer.h"
#include "testsupport.h"
#include "tools/table.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace velmor {
namespace {

namespace stdfs = std::filesystem;
using receipts::Form;
using receipts::Receipt;
using test::ApprovedCall;

agent inFolder(const test::TempDir& t) {
  agent a;
  a.dir = t.str();
  return a;
}

struct Outcome {
  std::size_t checked = 0;
  std::size_t unsealed = 0;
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
  Outcome o{c.checked(), c.unsealed(), c.torn(), 0, ""};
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

// The receipt of `line` with `change` made to it, written back as the program writes.
std::string changed(const std::string& line, const std::function<void(Receipt&)>& change) {
  Receipt r = *receipts::parse(line);
  change(r);
  return receipts::format(r);
}

// `lines` with every `prev` made the hash of the line written before it, as whoever can write
// the file would re-chain them.
std::vector<std::string> rechained(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  std::string prev(receipts::kFirstPrev);
  for (const auto& line : lines) {
    out.push_back(changed(line, [&](Receipt& r) { r.prev = prev; }));
    prev = receipts::chainHash(out.back());
  }
  return out;
}

ApprovedCall readCall(const std::string& name) {
  return {"read_text", "read", "Velmor/" + name, R"({"path":")" + name + R"("})", "Codex"};
}

// Arguments of every kind the MCP server and the station hand down come back byte for byte,
// those that are not valid UTF-8 included; each receipt is sealed, names the time it was asked at
// and follows the line before it from zeros on; the file is this user's alone; pieces of any size
// check the same.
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
  EXPECT_EQ(*receipts::head(a), receipts::kFirstPrev);
  EXPECT_FALSE(stdfs::exists(receipts::path(a))) << "reading the head makes nothing";
  for (std::size_t i = 0; i < arguments.size(); ++i)
    ASSERT_TRUE(test::keepSigned(a, signer,
                                 {"create_note", "create", "Velmor/x.txt", arguments[i], "Codex"},
                                 "2026-12-17T21:00:0" + std::to_string(i) + "Z")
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
    EXPECT_EQ(r->form, Form::Sealed);
    EXPECT_NE(lines[i].find(R"("format":2,)"), std::string::npos);
    EXPECT_EQ(r->arguments, arguments[i]);
    EXPECT_EQ(r->prev, prev);
    EXPECT_EQ(r->at, "2026-12-17T21:00:0" + std::to_string(i) + "Z");
    EXPECT_EQ(r->client, "Codex");
    EXPECT_EQ(r->tool, "create_note");
    EXPECT_EQ(receipts::format(*r), lines[i]);
    prev = receipts::chainHash(lines[i]);
  }
  EXPECT_EQ(*receipts::head(a), prev);
  EXPECT_NE(lines[2].find("\"arguments_hex\":"), std::string::npos);
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    auto o = checkText(text, signer.publicKey(), piece);
    EXPECT_EQ(o.checked, arguments.size()) << piece << ": " << o.why;
    EXPECT_EQ(o.unsealed, 0u);
    EXPECT_EQ(o.badLine, 0u) << o.why;
    EXPECT_FALSE(o.torn);
  }
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(receipts::path(a).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

// Each change to one receipt of a good file is found at its line, with why; a torn last line is
// reported and not a failure.
TEST(Receipts, CheckFindsEveryChange) {
  test::Signer signer, other;
  ASSERT_TRUE(signer.ok() && other.ok());
  const auto good = test::chainedLines(
      signer,
      {readCall("a.txt"),
       {"create_note", "create", "Velmor/b.txt", R"({"path":"b.txt","text":"hi"})", "Codex"},
       {"list_dir", "list", "Velmor", R"({"path":"."})", "Claude"}});
  // The same receipt re-signed by another robot: every check but the key holds.
  const std::string byOther = changed(good[1], [&](Receipt& r) {
    r.key = other.publicKey();
    r.signature = other.sign(r.line);
  });
  std::string noSalt = good[1];
  const auto salt = noSalt.find("\"salt\":");
  noSalt.erase(salt, noSalt.find("\",", salt) + 2 - salt);
  auto withFormat = [&](const std::string& value) {
    std::string line = good[1];
    return line.replace(line.find("\"format\":2"), 10, "\"format\":" + value);
  };
  const std::string badNonce = "nonce не выводится из salt, prev, at и arguments";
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
       badNonce},
      {"request line changed",
       {good[0], changed(good[1], [](Receipt& r) { r.line += "x"; }), good[2]},
       "",
       1,
       2,
       "line изменена"},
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
      {"a line feed in the time",
       {good[0], changed(good[1], [](Receipt& r) { r.at += "\n"; }), good[2]},
       "",
       1,
       2,
       "поле at содержит перевод строки"},
      {"a form this version does not know",
       {good[0], withFormat("3"), good[2]},
       "",
       1,
       2,
       "поле format не 2"},
      {"the form as a string",
       {good[0], withFormat("\"2\""), good[2]},
       "",
       1,
       2,
       "поле format не 2"},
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

// Whoever can write the file rewrites it: receipts removed, reordered, repeated, brought from
// another home of the same robot, their time changed, each as it stood and re-chained (every
// `prev` made the hash of the line before). The robot's signature covers each sealed receipt's
// place, so only cutting receipts from the end goes unseen; of the old form, whose order nothing
// proves, a repeat is still found, and none may follow a sealed one or pass for a sealed one
// rewritten. The program's check and the steps of docs/receipts.md (tests/receipts/verify.mjs)
// give the same answer.
TEST(Receipts, NothingButTheEndChangesUnseen) {
  test::Signer signer;
  ASSERT_TRUE(signer.ok());
  // This home's four sealed receipts, another home's two, and a file begun before the seal:
  // three receipts of the old form, then two sealed ones.
  const auto a = test::chainedLines(
      signer, {readCall("1.txt"), readCall("2.txt"), readCall("3.txt"), readCall("4.txt")});
  const auto b = test::chainedLines(signer, {readCall("1.txt"), readCall("b.txt")});
  const auto o = test::chainedLines(signer,
                                    {readCall("o1.txt"), readCall("o2.txt"), readCall("o3.txt"),
                                     readCall("o4.txt"), readCall("o5.txt")},
                                    3);
  const std::string oldOne = test::chainedLines(signer, {readCall("x.txt")}, 1)[0];
  const std::string later =
      changed(a[1], [](Receipt& r) { r.at = "2026-12-18T09:30:00Z"; });  // time changed
  // A sealed receipt rewritten into the old form so that its nonce still comes out.
  auto unsealed = [](const std::string& line) {
    return changed(line, [](Receipt& r) {
      r.arguments = receipts::sealedPayload(r.prev, r.at, r.arguments);
      r.form = Form::Unsealed;
    });
  };
  const std::string chain = "цепочка прервана";
  const std::string nonce = "nonce не выводится из salt, prev, at и arguments";
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::size_t checked, unsealed;
    std::uint64_t badLine;  // 0: none
    std::string why;        // a part of the program's reason
    std::string independent;
  } cases[] = {
      {"all of it", a, 4, 0, 0, "", "ok 4"},
      {"cut from the end: cannot be seen", {a[0], a[1], a[2]}, 3, 0, 0, "", "ok 3"},
      {"the middle removed", {a[0], a[2], a[3]}, 1, 0, 2, chain, "bad 2: chain"},
      {"the middle removed, re-chained", rechained({a[0], a[2], a[3]}), 1, 0, 2, nonce,
       "bad 2: nonce"},
      {"the first removed, re-chained", rechained({a[1], a[2], a[3]}), 0, 0, 1, nonce,
       "bad 1: nonce"},
      {"only the second, re-chained", rechained({a[1]}), 0, 0, 1, nonce, "bad 1: nonce"},
      {"reordered", {a[0], a[2], a[1], a[3]}, 1, 0, 2, chain, "bad 2: chain"},
      {"reordered, re-chained", rechained({a[0], a[2], a[1], a[3]}), 1, 0, 2, nonce,
       "bad 2: nonce"},
      {"reversed, re-chained", rechained({a[2], a[1], a[0]}), 0, 0, 1, nonce, "bad 1: nonce"},
      {"duplicated", {a[0], a[1], a[1], a[2], a[3]}, 2, 0, 3, chain, "bad 3: chain"},
      {"duplicated, re-chained", rechained({a[0], a[1], a[1], a[2], a[3]}), 2, 0, 3, nonce,
       "bad 3: nonce"},
      {"the last duplicated, re-chained", rechained({a[0], a[1], a[2], a[3], a[3]}), 4, 0, 5, nonce,
       "bad 5: nonce"},
      {"spliced from another home", {a[0], b[1], a[2], a[3]}, 1, 0, 2, chain, "bad 2: chain"},
      {"spliced from another home, re-chained", rechained({a[0], b[1], a[2], a[3]}), 1, 0, 2, nonce,
       "bad 2: nonce"},
      {"another home's first in front", {b[0], a[1], a[2], a[3]}, 1, 0, 2, chain, "bad 2: chain"},
      {"another home's first in front, re-chained", rechained({b[0], a[1], a[2], a[3]}), 1, 0, 2,
       nonce, "bad 2: nonce"},
      {"time changed", {a[0], later, a[2], a[3]}, 1, 0, 2, nonce, "bad 2: nonce"},
      {"time changed, re-chained", rechained({a[0], later, a[2], a[3]}), 1, 0, 2, nonce,
       "bad 2: nonce"},
      {"the old form: all of it", {o[0], o[1], o[2]}, 3, 3, 0, "", "ok 3 unsealed 3"},
      {"the old form reordered, re-chained: cannot be seen", rechained({o[2], o[0], o[1]}), 3, 3, 0,
       "", "ok 3 unsealed 3"},
      {"the old form repeated, re-chained", rechained({o[0], o[1], o[1], o[2]}), 2, 2, 3,
       "nonce повторён: та же квитанция уже стоит в строке 2", "bad 3: repeated nonce"},
      {"old, then sealed", o, 5, 3, 0, "", "ok 5 unsealed 3"},
      {"old ones reordered before the first sealed, re-chained",
       rechained({o[1], o[0], o[2], o[3], o[4]}), 3, 3, 4, nonce, "bad 4: nonce"},
      {"an old one after a sealed one, re-chained", rechained({o[0], o[1], o[2], o[3], oldOne}), 4,
       3, 5, "квитанция старого вида, без скрепления, после скреплённой",
       "bad 5: unsealed after sealed"},
      {"sealed ones rewritten into the old form",
       {unsealed(a[0]), unsealed(a[1])},
       0,
       0,
       1,
       "скреплённая квитанция, переписанная в старый вид",
       "bad 1: sealed in the old form"},
      {"the form dropped",
       {changed(a[0], [](Receipt& r) { r.form = Form::Unsealed; }), a[1], a[2], a[3]},
       0,
       0,
       1,
       "nonce не выводится из salt и arguments",
       "bad 1: nonce"},
  };
  test::TempDir t;
#ifndef _WIN32
  // Node.js takes its time to start: the independent checks run side by side.
  std::vector<std::future<test::Outcome>> independent;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const stdfs::path file = t.path() / (std::to_string(i) + ".jsonl");
    test::writeAll(file, joined(cases[i].lines));
    independent.push_back(std::async(std::launch::async, [file, key = signer.publicKey()] {
      return test::checkReceiptsIndependently(file, key);
    }));
  }
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = joined(c.lines);
    for (std::size_t piece : {std::size_t{0}, std::size_t{29}}) {
      auto out = checkText(text, signer.publicKey(), piece);
      EXPECT_EQ(out.checked, c.checked) << out.why;
      EXPECT_EQ(out.unsealed, c.unsealed);
      EXPECT_EQ(out.badLine, c.badLine) << out.why;
      EXPECT_NE(out.why.find(c.why), std::string::npos) << out.why;
      if (c.why.empty()) {
        EXPECT_EQ(out.why, "");
      }
    }
#ifndef _WIN32
    auto ind = independent[static_cast<std::size_t>(&c - cases)].get();
    EXPECT_EQ(ind.out, c.independent + "\n") << ind.err;
    EXPECT_EQ(ind.status, c.badLine ? 1 : c.unsealed ? 2 : 0);
#endif
  }
}

// A file of several runs: the first bad line is the one named wherever it falls against the ends
// of the runs, before a later bad line of its run or of another and before a line too long after
// it, whichever the workers come to first.
TEST(Receipts, FirstFailureWhereverItFallsAmongRuns) {
  test::Signer signer;
  ASSERT_TRUE(signer.ok());
  constexpr std::size_t kBatch = receipts::Checker::kRunLines;
  const std::size_t n = 2 * kBatch + 3;
  std::vector<ApprovedCall> calls;
  for (std::size_t i = 0; i < n; ++i) calls.push_back(readCall(std::to_string(i) + ".txt"));
  const auto good = test::chainedLines(signer, calls);
  // Old receipts up to one past the first batch, then sealed ones.
  const auto mixed = test::chainedLines(signer, calls, kBatch + 1);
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
  // The old receipt `from` (counted from 1) repeated, re-chained, at the end of the old ones.
  std::vector<std::string> repeated(mixed.begin(), mixed.begin() + kBatch + 1);
  repeated.push_back(repeated[2]);
  repeated = rechained(repeated);
  struct Case {
    std::string text;
    std::uint64_t badLine;  // 0: none
    std::string why;
    std::size_t checked, unsealed;
  } cases[] = {
      {with({}, 0), 0, "", n, 0},
      {with({1}, 0), 1, badSignature, 0, 0},
      {with({kBatch}, 0), kBatch, badSignature, kBatch - 1, 0},
      {with({kBatch + 1, kBatch + 5}, 0), kBatch + 1, badSignature, kBatch, 0},
      {with({n}, 0), n, badSignature, n - 1, 0},
      {with({7}, kBatch - 10), 7, badSignature, 6, 0},
      {with({}, kBatch + 1), kBatch + 1, long_, kBatch, 0},
      {with({kBatch + 2}, kBatch + 1), kBatch + 1, long_, kBatch, 0},
      {joined(mixed), 0, "", n, kBatch + 1},
      {joined(repeated), kBatch + 2, "nonce повторён: та же квитанция уже стоит в строке 3",
       kBatch + 1, kBatch + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "line " << c.badLine << ": " << c.why);
    for (std::size_t piece : {std::size_t{0}, std::size_t{1021}}) {
      auto o = checkText(c.text, signer.publicKey(), piece);
      EXPECT_EQ(o.badLine, c.badLine) << o.why;
      EXPECT_EQ(o.why, c.why);
      EXPECT_EQ(o.checked, c.checked);
      EXPECT_EQ(o.unsealed, c.unsealed);
      EXPECT_FALSE(o.torn);
    }
  }
}

// A receipt whose write was cut short (a crash before its action could run) is left out of the
// head and cut away before the next one, which then follows the last whole receipt: the file
// checks again. After receipts of the old form, the next one is sealed and follows them.
TEST(Receipts, TornTailIsCutBeforeTheNextReceipt) {
  test::Signer signer;
  ASSERT_TRUE(signer.ok());
  for (std::size_t kept : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(kept);
    test::TempDir t;
    agent a = inFolder(t);
    for (std::size_t i = 0; i < kept; ++i)
      ASSERT_TRUE(test::keepSigned(a, signer, readCall("a.txt")).ok());
    const std::string whole = test::readAll(receipts::path(a).c_str());
    const std::string head = *receipts::head(a);
    test::writeAll(receipts::path(a), whole + "{\"arguments\":\"{\\\"pa");
    ASSERT_TRUE(checkText(test::readAll(receipts::path(a)), signer.publicKey()).torn);
    EXPECT_EQ(*receipts::head(a), head);
    ASSERT_TRUE(test::keepSigned(a, signer, readCall("a.txt")).ok());
    const std::string text = test::readAll(receipts::path(a));
    EXPECT_EQ(text.substr(0, whole.size()), whole);
    auto o = checkText(text, signer.publicKey());
    EXPECT_EQ(o.checked, kept + 1) << o.why;
    EXPECT_EQ(o.badLine, 0u) << o.why;
    EXPECT_FALSE(o.torn);
  }
  test::TempDir t;
  agent a = inFolder(t);
  const auto old = test::chainedLines(signer, {readCall("a.txt"), readCall("b.txt")}, 2);
  test::writeAll(receipts::path(a), joined(old));
  ASSERT_TRUE(test::keepSigned(a, signer, readCall("c.txt")).ok());
  auto o = checkText(test::readAll(receipts::path(a)), signer.publicKey());
  EXPECT_EQ(o.checked, 3u) << o.why;
  EXPECT_EQ(o.unsealed, 2u);
}

// A receipt is kept only in the place the robot signed it for: one written after its head was
// read (by a writer that did not hold the robot) refuses it, and the file stays whole. Writers in
// several processes at once never interleave: each receipt kept follows the one before it.
TEST(Receipts, KeptOnlyWhereTheRobotSignedIt) {
  test::Signer signer;
  ASSERT_TRUE(signer.ok());
  {
    test::TempDir t;
    agent a = inFolder(t);
    ASSERT_TRUE(test::keepSigned(a, signer, readCall("a.txt")).ok());
    const std::string head = *receipts::head(a);
    ASSERT_TRUE(test::keepSigned(a, signer, readCall("b.txt")).ok());
    const std::string before = test::readAll(receipts::path(a));
    auto st = receipts::keep(a, test::signedReceipt(signer, readCall("c.txt"), head));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.errorText(), receipts::kWriteError);
    EXPECT_NE(st.error().cause.find("its last line changed while the robot was asked"),
              std::string::npos)
        << st.error().cause;
    EXPECT_EQ(test::readAll(receipts::path(a)), before);
  }
  test::TempDir t;
  agent a = inFolder(t);
  constexpr int kWriters = 4, kEach = 40;
  test::TempDir counts;
  EXPECT_TRUE(test::sideBySide(kWriters, [&](int w) {
    std::size_t kept = 0;
    for (int i = 0; i < kEach; ++i) {
      auto st = test::keepSigned(a, signer, readCall(std::to_string(w) + "-" + std::to_string(i)));
      if (st)
        ++kept;
      else if (st.errorText() != receipts::kWriteError)
        return false;
    }
    test::writeAll(counts.path() / std::to_string(w), std::to_string(kept));
    return true;
  }));
  std::size_t kept = 0;
  for (int w = 0; w < kWriters; ++w)
    kept += std::stoul(test::readAll(counts.path() / std::to_string(w)));
  EXPECT_GT(kept, 0u);
  auto o = checkText(test::readAll(receipts::path(a)), signer.publicKey());
  EXPECT_EQ(o.checked, kept) << o.why;
  EXPECT_EQ(o.badLine, 0u) << o.why;
}

// What stands in the file's place and is not a regular file of this user's is never read or
// written through: the receipt is refused and the action with it.
TEST(Receipts, NothingButARegularFileIsWritten) {
  test::Signer signer;
  ASSERT_TRUE(signer.ok());
  test::TempDir t;
  agent a = inFolder(t);
  stdfs::create_directories(receipts::path(a));
  auto head = receipts::head(a);
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.errorText(), receipts::kWriteError);
  auto st = receipts::keep(
      a, test::signedReceipt(signer, readCall("a.txt"), std::string(receipts::kFirstPrev)));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.errorText(), receipts::kWriteError);
#ifndef _WIN32
  test::TempDir u;
  agent b = inFolder(u);
  const auto target = u.path() / "elsewhere.jsonl";
  test::writeAll(target, "");
  stdfs::create_symlink(target, receipts::path(b));
  EXPECT_FALSE(receipts::head(b).ok());
  EXPECT_FALSE(test::keepSigned(b, signer, readCall("a.txt")).ok());
  EXPECT_EQ(test::readAll(target), "");
#endif
}

// The key a check is given has a robot's key's form, or it is no key at all.
TEST(Receipts, KeyForm) {
  test::Signer signer;
  ASSERT_TRUE(signer.ok());
  std::string upper = signer.publicKey();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string offCurve = signer.publicKey();
  offCurve.back() = offCurve.back() == '0' ? '1' : '0';
  EXPECT_TRUE(receipts::keyForm(signer.publicKey()));
  EXPECT_TRUE(receipts::keyForm(upper));
  for (const std::string& bad :
       {std::string(), signer.publicKey().substr(2), "02" + signer.publicKey().substr(2, 64),
        "05" + signer.publicKey().substr(2), signer.publicKey() + "0", offCurve,
        std::string(130, 'g')})
    EXPECT_FALSE(receipts::keyForm(bad)) << bad;
}

// Every tool that leaves a receipt (every row of the tool table the robot approves) has its op
// word in the steps of docs/receipts.md and in tests/receipts/verify.mjs, which follows them:
// a file of one receipt of each, kept as the approval keeps them, checks there.
TEST(Receipts, EveryToolsReceiptChecksIndependently) {
#ifdef _WIN32
  GTEST_SKIP() << "the independent check runs Node.js on the Linux side";
#else
  test::Signer signer;
  ASSERT_TRUE(signer.ok());
  test::TempDir t;
  agent a = inFolder(t);
  const std::string docs = test::readAll(test::sourceFile("docs/receipts.md"));
  std::size_t kept = 0;
  for (const tools::tool& row : tools::table()) {
    if (!row.run) continue;  // the status check: answered by the robot alone, no receipt
    SCOPED_TRACE(std::string(row.name));
    const std::string pair =
        "| `" + std::string(row.name) + "` | `" + std::string(row.word) + "` |";
    EXPECT_NE(docs.find(pair), std::string::npos) << pair << " in docs/receipts.md";
    ASSERT_TRUE(test::keepSigned(a, signer,
                                 {std::string(row.name), std::string(row.word), "Velmor/a.txt",
                                  R"({"path":"a.txt"})", "Claude"})
                    .ok());
    ++kept;
  }
  ASSERT_GT(kept, 0u);
  auto o = test::checkReceiptsIndependently(receipts::path(a), signer.publicKey());
  EXPECT_EQ(o.out, "ok " + std::to_string(kept) + "\n") << o.err;
  EXPECT_EQ(o.status, 0);
#endif
}

}  // namespace
}  // namespace velmor
