#include "flash/layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flashimage.h"
#include "platform/crypto.h"

namespace velmor::flash {
namespace {

namespace fx = velmor::fixture;

// The build the robot runs in most fixtures, and the one this program would write.
const std::string kOlder = fx::appImage(150000, 2);
const std::string kShipped = fx::appImage(100000, 1);
const std::vector<KnownBuild> kKnown = {{100000, checksum(kShipped)}, {150000, checksum(kOlder)}};

TEST(Checksum, IsLowerCaseHexSha256) {
  EXPECT_EQ(checksum(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(checksum(std::string("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The fixtures are only worth something if they are the formats ESP-IDF writes.
TEST(Fixtures, AreTheEspIdfFormats) {
  auto le32 = [](const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
      v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return v;
  };
  EXPECT_EQ(le32(fx::bootRecord(1), 28), 0x4743989Au);
  EXPECT_EQ(le32(fx::bootRecord(2), 28), 0x55F63774u);
  constexpr std::size_t kMd5Row = 160;  // after the five partitions
  std::string table = fx::table(fx::robotTable());
  ASSERT_EQ(table.size(), 4096u);
  EXPECT_EQ(table.substr(0, 2), "\xAA\x50");
  EXPECT_EQ(table.substr(kMd5Row, 2), "\xEB\xEB");
  auto md5 = crypto::md5(std::string_view(table).substr(0, kMd5Row));
  EXPECT_EQ(table.substr(kMd5Row + 16, 16), std::string(md5.begin(), md5.end()));
  EXPECT_EQ(table.substr((kMd5Row + 32)), std::string(4096 - (kMd5Row + 32), '\xFF'));
  EXPECT_EQ(kShipped[0], '\xE9');
  EXPECT_EQ(kShipped.substr(0x50, 8), std::string("tova_os\0", 8));
}

TEST(VerifyLayout, OneFixturePerFault) {
  ASSERT_TRUE(verifyLayout(fx::robotFlash(kOlder), kKnown).ok());
  for (const auto& v : fx::variants()) {
    SCOPED_TRACE(v.name);
    std::string flash = fx::variantFlash(v.name, kOlder);
    auto st = verifyLayout(flash, kKnown);
    EXPECT_EQ(st.ok(), v.sound);
    if (!st) {
      EXPECT_EQ(st.errorText(), kUnknownLayout);
    }
  }
}

TEST(VerifyLayout, AcceptsOnlyKnownBuildsWhateverTheirOrderAndLength) {
  // Builds of other lengths around the ones present, listed out of order: each prefix of the
  // slot is compared with the digest of its own length only.
  const std::string a = fx::appImage(120000, 7), b = fx::appImage(0x3EFFFF, 8);
  const std::vector<KnownBuild> known = {
      {static_cast<std::uint32_t>(b.size()), checksum(b)},
      {150000, checksum(kOlder)},
      {100000, checksum(kShipped)},
      {120000, checksum(a)},
  };
  for (const std::string* slot : {&kShipped, &kOlder, &a, &b}) {
    SCOPED_TRACE(slot->size());
    EXPECT_TRUE(verifyLayout(fx::robotFlash(*slot), known).ok());
  }
  // Named tova_os, laid out right, but no build this program knows.
  auto other = verifyLayout(fx::robotFlash(fx::appImage(150000, 3)), known);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.errorText(), kUnknownLayout);
  EXPECT_FALSE(verifyLayout(fx::robotFlash(kOlder), {}).ok());
  // A build one byte longer than the slot region holds differs from the one it starts with.
  EXPECT_FALSE(
      verifyLayout(fx::robotFlash(kOlder), std::vector<KnownBuild>{{150001, checksum(kOlder)}})
          .ok());
}

}  // namespace
}  // namespace velmor::flash
