#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/serial.h"
#include "testsupport.h"

namespace velmor::serial {
namespace {

void setEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}

struct SeamCase {
  const char* text;
  std::vector<PortInfo> ports;  // expected when ok
  bool ok;
};

bool same(const std::vector<PortInfo>& a, const std::vector<PortInfo>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].vid != b[i].vid || a[i].pid != b[i].pid ||
        a[i].serial != b[i].serial)
      return false;
  }
  return true;
}

TEST(PortListSeam, ParsesEntriesAndRefusesMalformedOnes) {
  const SeamCase cases[] = {
      {"", {}, true},
      {"COM7,303A,1001,ABC", {{"COM7", "303A", "1001", "ABC"}}, true},
      {"/dev/ttyACM0,303a,1001,", {{"/dev/ttyACM0", "303a", "1001", ""}}, true},
      {"COM3,,,;COM7,303A,1001,S 1", {{"COM3", "", "", ""}, {"COM7", "303A", "1001", "S 1"}}, true},
      {"COM7,303A,1001,A;", {{"COM7", "303A", "1001", "A"}}, true},
      {"COM7,303A,1001", {}, false},
      {"COM7,303A,1001,A,B", {}, false},
      {",303A,1001,A", {}, false},
      {"COM7", {}, false},
      {"COM1,0403,6001,X;garbage", {}, false},
  };
  for (const auto& c : cases) {
    auto got = detail::parsePortList(c.text);
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_TRUE(same(*got, c.ports)) << c.text;
    } else {
      EXPECT_EQ(got.errorText().rfind("Error while enumerating serial ports: ", 0), 0u)
          << got.errorText();
    }
  }
}

TEST(PortListSeam, ReplacesTheSystemListingWhenSet) {
  setEnv("VELMOR_TEST_PORTS", "COM9,303A,1001,Q1;COM10,1234,5678,");
  auto got = listPorts();
  ASSERT_TRUE(got.ok()) << got.errorText();
  EXPECT_TRUE(same(*got, {{"COM9", "303A", "1001", "Q1"}, {"COM10", "1234", "5678", ""}}));
  setEnv("VELMOR_TEST_PORTS", "COM9;");
  got = listPorts();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.errorText(), "Error while enumerating serial ports: malformed port entry \"COM9\"");
  setEnv("VELMOR_TEST_PORTS", nullptr);
}

TEST(PortListSeam, FileIsReadAgainAtEveryListing) {
  test::TempDir t;
  const std::string path = (t / "ports").string();
  setEnv("VELMOR_TEST_PORTS", nullptr);
  setEnv("VELMOR_TEST_PORTS_FILE", path.c_str());
  struct Step {
    const char* what;
    std::string content;
    std::vector<PortInfo> ports;
    std::string error;  // when not empty: the listing fails with this
  } steps[] = {
      {"one robot", "COM9,303A,1001,Q1", {{"COM9", "303A", "1001", "Q1"}}, ""},
      {"unplugged", "", {}, ""},
      {"a second robot, one per line with CRLF",
       "COM9,303A,1001,Q1\r\nCOM12,303A,1001,Q2\r\n",
       {{"COM9", "303A", "1001", "Q1"}, {"COM12", "303A", "1001", "Q2"}},
       ""},
      {"moved to another port", "COM3,303A,1001,Q1\n", {{"COM3", "303A", "1001", "Q1"}}, ""},
      {"malformed",
       "COM3,303A\n",
       {},
       "Error while enumerating serial ports: malformed port entry \"COM3,303A\""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    test::writeAll(path, s.content);
    auto got = listPorts();
    if (s.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.errorText();
      EXPECT_TRUE(same(*got, s.ports));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.errorText(), s.error);
    }
  }
  // The variable wins over the file when both are set.
  setEnv("VELMOR_TEST_PORTS", "COM1,303A,1001,V");
  auto both = listPorts();
  ASSERT_TRUE(both.ok()) << both.errorText();
  EXPECT_TRUE(same(*both, {{"COM1", "303A", "1001", "V"}}));
  setEnv("VELMOR_TEST_PORTS", nullptr);
  // A file that is not there is an error naming it, not an empty listing.
  std::filesystem::remove(path);
  auto missing = listPorts();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.errorText().rfind("Error while enumerating serial ports: " + path + ": ", 0),
            0u)
      << missing.errorText();
  setEnv("VELMOR_TEST_PORTS_FILE", nullptr);
}

TEST(PortListSeam, SystemListingWorksWithoutTheSeam) {
  setEnv("VELMOR_TEST_PORTS", nullptr);
  setEnv("VELMOR_TEST_PORTS_FILE", nullptr);
  auto got = listPorts();
  ASSERT_TRUE(got.ok()) << got.errorText();
  for (const auto& p : *got) EXPECT_FALSE(p.name.empty());
}

TEST(Port, ClosedPortRefusesEveryOperation) {
  Port p;
  EXPECT_FALSE(p.isOpen());
  std::uint8_t b[4];
  EXPECT_FALSE(p.read(b, sizeof b).ok());
  EXPECT_FALSE(p.write("x").ok());
  EXPECT_FALSE(p.purgeInput().ok());
  auto w = p.setReadWait();
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.errorText().rfind("Timeout value invalid or not supported: ", 0), 0u);
}

}  // namespace
}  // namespace velmor::serial
