#include "usb/answer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "usb/link.h"

namespace velmor::usb {
namespace {

// A fixed P-256 key pair and signatures made for this request line outside the program.
const std::string kNonce = "00112233445566778899aabbccddeeff";
const std::string kLine = "VL1 00112233445566778899aabbccddeeff Velmor read notes.txt";
const std::string kKey =
    "04c2dcc1f67f89b3072f5ae64eabdd48cca38bc8673e707157daa1bd629f8220c3053de0e3bb3b46ff3ea6db75f9c7"
    "80710784a88378d42"
    "d1e4135fc097cb7c829";
const std::string kSig =
    "821aafc16aba6c1f84c3b41855a5ea8195322bea92841d72c8ebb1e296170552ccbd567dfe683c5bdbb30010f60945"
    "758cb80bd15522b4a2"
    "6ce0534e1bc7a2b7";
// The same key over the line followed by its LF.
const std::string kSigWithLf =
    "1519cd157a3ef572f15a36c5a16c6eabbe530f07bbe098d54d8ab64711b172d5d72e414120e6818d6ada767e990823"
    "68304a9ed2b18f4a14"
    "9bffaea92ca03a88";
// Another key, and its signature over the same line.
const std::string kOtherKey =
    "040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4"
    "b14b66a651691606d8"
    "173e55bd37e381569e";
const std::string kOtherSig =
    "57f92ef3ba7fcc5956340c489195c8111422ef4a748d72534da0fbc3452d03793570a57c7cc798ea386820f05a8159"
    "0d7fd1d5fe329058c7"
    "80249a41021e575e";

const std::string kOk = "VL1 OK " + kNonce + " " + kKey + " " + kSig;

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

TEST(Verify, AcceptsOnlyTheSignatureOverTheLineWithoutItsLf) {
  EXPECT_TRUE(verify(kLine, kKey, kSig));
  EXPECT_TRUE(verify(kLine, upper(kKey), upper(kSig)));  // hex is read in either case
  EXPECT_FALSE(verify(kLine + "\n", kKey, kSig));
  EXPECT_FALSE(verify(kLine, kKey, kSigWithLf));
  EXPECT_FALSE(verify(kLine, kOtherKey, kSig));
  EXPECT_TRUE(verify(kLine, kOtherKey, kOtherSig));
}

TEST(Verify, RejectsMalformedKeysAndSignatures) {
  std::string compressed = "02" + kKey.substr(2, 64);
  std::string offCurve = kKey.substr(0, 129) + (kKey[129] == '0' ? "1" : "0");
  struct Case {
    const char* what;
    std::string key, sig;
  } cases[] = {
      {"key without 04", "05" + kKey.substr(2), kSig},
      {"compressed key", compressed, kSig},
      {"point off the curve", offCurve, kSig},
      {"key one byte short", kKey.substr(0, 128), kSig},
      {"key one byte long", kKey + "00", kSig},
      {"odd-length key", kKey.substr(0, 129), kSig},
      {"non-hex key", kKey.substr(0, 128) + "zz", kSig},
      {"signature one byte short", kKey, kSig.substr(0, 126)},
      {"signature one byte long", kKey, kSig + "00"},
      {"non-hex signature", kKey, "g" + kSig.substr(1)},
      {"zero signature", kKey, std::string(128, '0')},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify(kLine, c.key, c.sig)) << c.what;
}

TEST(SplitFields, SplitsAtRunsOfAnyWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(splitFields("VL1 OK  a\tb\r"), (V{"VL1", "OK", "a", "b"}));
  EXPECT_EQ(splitFields("  \t\r\v\f "), V{});
  EXPECT_EQ(splitFields("a\xC2\xA0"
                        "b\xE2\x80\x83"
                        "c\xE3\x80\x80"
                        "d\xC2\x85"
                        "e"),
            (V{"a", "b", "c", "d", "e"}));
  // Invalid UTF-8 is part of a field, never a separator.
  EXPECT_EQ(splitFields("a\xA0"
                        "b\xC2"
                        "c"),
            (V{"a\xA0"
               "b\xC2"
               "c"}));
  EXPECT_EQ(splitFields("\xE2\x80"
                        "x"),
            (V{"\xE2\x80"
               "x"}));
}

struct Script {
  const char* what;
  std::vector<std::string> reads;  // the bytes of each read, in order
  std::string pinned;
  bool decided;
  std::string outcome;  // the key or error text
};

class ReaderScript : public ::testing::TestWithParam<Script> {};

TEST_P(ReaderScript, DecidesAsTheRobotMeant) {
  const Script& s = GetParam();
  AnswerReader reader(kLine, kNonce, s.pinned, false);
  std::optional<Result<std::string>> decision;
  for (const auto& r : s.reads) {
    ASSERT_FALSE(decision) << "decided before all reads were fed";
    decision = reader.feed(r);
  }
  ASSERT_EQ(decision.has_value(), s.decided);
  if (!decision) return;
  if (decision->ok()) {
    EXPECT_EQ(decision->value(), s.outcome);
  } else {
    EXPECT_EQ(decision->errorText(), s.outcome);
  }
}

const std::string kDeny = "VL1 DENY " + kNonce;

// A refusal of the answer says as its cause what did not match, naming keys by their short
// fingerprints (the first 16 hexadecimal digits of SHA-256 over the key's bytes, worked out
// outside the program) and never a signature.
TEST(Reader, AMismatchSaysWhatDidNotMatch) {
  const std::string key = "5d1688dd9d476b08", other = "550baec2e009d8c4";
  struct Case {
    const char* what;
    std::string answer, pinned, cause;
  } cases[] = {
      {"another key", kOk, kOtherKey,
       "the robot answered with key " + key + ", the pairing pins key " + other},
      {"the pinned key in upper case", "VL1 OK " + kNonce + " " + upper(kKey) + " " + kSig, kKey,
       "the robot answered with the pairing's key " + key + " written in other letters"},
      {"a signature by another key", "VL1 OK " + kNonce + " " + kKey + " " + kOtherSig, kKey,
       "the signature does not verify with key " + key},
      {"six fields", kOk + " 1", "",
       "the answer is not \"VL1 OK <nonce> <key> <signature>\" (6 fields)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AnswerReader reader(kLine, kNonce, c.pinned, false);
    auto decision = reader.feed(c.answer + "\n");
    ASSERT_TRUE(decision && !decision->ok());
    EXPECT_EQ(decision->errorText(), kMismatch);
    EXPECT_EQ(decision->error().cause, c.cause);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReaderScript,
    ::testing::Values(
        Script{"approval", {kOk + "\n"}, "", true, kKey},
        Script{"approval with the pinned key", {kOk + "\n"}, kKey, true, kKey},
        Script{"nothing yet", {kOk}, "", false, ""},
        Script{"split over reads",
               {kOk.substr(0, 10), kOk.substr(10, 100), kOk.substr(110), "\n"},
               "",
               true,
               kKey},
        Script{"CR before LF", {kOk + "\r\n"}, kKey, true, kKey},
        Script{"tabs and extra spaces",
               {"VL1\tOK  " + kNonce + "\t" + kKey + " " + kSig + " \r\n"},
               kKey,
               true,
               kKey},
        Script{"refusal", {kDeny + "\n"}, "", true, kDenied},
        Script{"refusal with more fields", {kDeny + " timeout 32\n"}, "", true, kDenied},
        Script{"refusal without nonce waits on", {"VL1 DENY\n"}, "", false, ""},
        Script{"refusal for another nonce waits on",
               {"VL1 DENY ffeeddccbbaa99887766554433221100\n"},
               "",
               false,
               ""},
        Script{"KEY_ERROR without nonce", {"VL1 KEY_ERROR\n"}, "", true, kSigningUnavailable},
        Script{"SIGN_ERROR with another nonce",
               {"VL1 SIGN_ERROR 0000\n"},
               "",
               true,
               kSigningUnavailable},
        Script{"key error for any request", {"  VL1 KEY_ERROR  \n"}, "", true, kSigningUnavailable},
        Script{"lower-case tag is not ours", {"vl1 DENY " + kNonce + "\n"}, "", false, ""},
        Script{"log lines are skipped",
               {"I (120) boot\n\n \nVL1\nhello VL1 DENY " + kNonce + "\n" + kOk + "\n"},
               "",
               true,
               kKey},
        Script{"stale approval skipped",
               {"VL1 OK ffeeddccbbaa99887766554433221100 " + kKey + " " + kSig + "\n", kOk + "\n"},
               "",
               true,
               kKey},
        Script{"nonce in another case is another nonce",
               {"VL1 DENY " + upper(kNonce) + "\n", kOk + "\n"},
               "",
               true,
               kKey},
        Script{"first deciding line wins", {kDeny + "\n" + kOk + "\n"}, "", true, kDenied},
        Script{"six fields", {kOk + " 1\n"}, "", true, kMismatch},
        Script{"four fields", {"VL1 OK " + kNonce + " " + kKey + "\n"}, "", true, kMismatch},
        Script{
            "unknown verb with our nonce", {"VL1 MAYBE " + kNonce + " x y\n"}, "", true, kMismatch},
        Script{"lower-case ok",
               {"VL1 ok " + kNonce + " " + kKey + " " + kSig + "\n"},
               "",
               true,
               kMismatch},
        Script{"key other than the pinned one", {kOk + "\n"}, kOtherKey, true, kMismatch},
        Script{"pinned key spelled in upper case",
               {"VL1 OK " + kNonce + " " + upper(kKey) + " " + kSig + "\n"},
               kKey,
               true,
               kMismatch},
        Script{"upper-case key without a pin",
               {"VL1 OK " + kNonce + " " + upper(kKey) + " " + kSig + "\n"},
               "",
               true,
               upper(kKey)},
        Script{"another key's valid signature without a pin",
               {"VL1 OK " + kNonce + " " + kOtherKey + " " + kOtherSig + "\n"},
               "",
               true,
               kOtherKey},
        Script{"signature by another key",
               {"VL1 OK " + kNonce + " " + kKey + " " + kOtherSig + "\n"},
               "",
               true,
               kMismatch},
        Script{"signature over the line with its LF",
               {"VL1 OK " + kNonce + " " + kKey + " " + kSigWithLf + "\n"},
               "",
               true,
               kMismatch},
        // 2048 bytes are kept; the read that goes past them throws the text away, and what is
        // left of that line up to its LF counts as a line of its own.
        Script{"overlong line dropped",
               {kDeny + " " + std::string(2100, 'x'), "\n" + kOk + "\n"},
               "",
               true,
               kKey},
        Script{"exactly 2048 bytes kept",
               {kDeny + " " + std::string(2048 - kDeny.size() - 1, 'x'), "\n"},
               "",
               true,
               kDenied},
        Script{"2049 bytes dropped",
               {kDeny + " " + std::string(2048 - kDeny.size(), 'x'), "\n"},
               "",
               false,
               ""},
        Script{"tail of a dropped line judged alone",
               {std::string(2049, 'x'), kDeny + "\n"},
               "",
               true,
               kDenied},
        Script{"a long line in one read is still a line",
               {std::string(5000, 'x') + "\n" + kDeny + "\n"},
               "",
               true,
               kDenied}),
    [](const ::testing::TestParamInfo<Script>& row) {
      std::string name;
      for (const char* p = row.param.what; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(AnswerReader, ReturnsTheSignatureWhenAskedFor) {
  AnswerReader reader(kLine, kNonce, kKey, true);
  auto d = reader.feed(kOk + "\n");
  ASSERT_TRUE(d && d->ok());
  EXPECT_EQ(d->value(), kSig);
}

TEST(AnswerReader, KeepsOnlyTheUnfinishedLine) {
  AnswerReader reader(kLine, kNonce, "", false);
  EXPECT_FALSE(reader.feed("noise\nVL1 DE"));
  EXPECT_EQ(reader.carry(), "VL1 DE");
  EXPECT_FALSE(reader.feed(std::string(2100, 'y')));
  EXPECT_EQ(reader.carry(), "");
}

TEST(RequestLine, JoinsFieldsWithSingleSpaces) {
  EXPECT_EQ(requestLine(kNonce, "Velmor", "read", "notes.txt"), kLine);
  EXPECT_EQ(requestLine(kNonce, "Codex", "search", "a  b\tc"),
            "VL1 " + kNonce + " Codex search a  b\tc");
}

}  // namespace
}  // namespace velmor::usb
