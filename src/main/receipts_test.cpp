// `velmor receipts verify` as the command line hands it its words: the file and the key, each
// given or taken from the agent directory and the binding record, on good receipts kept by the
// program itself; and command lines it does not take.
#include "main/receipts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "approval/receipt.h"
#include "platform/crypto.h"
#include "test_signer.h"
#include "testsupport.h"

namespace velmor {
namespace {

// One approved create_note call, signed by `signer` as the robot signs.
receipts::Receipt approved(const test::Signer& signer, const std::string& label) {
  receipts::Receipt r;
  r.salt = crypto::hex(*crypto::randomBytes(32));
  r.arguments = R"({"path":")" + label + R"(","text":"x"})";
  r.line = "VL1 " + *receipts::nonceOf(r.salt, r.arguments) + " Codex create " + label;
  r.key = signer.publicKey();
  r.signature = signer.sign(r.line);
  r.client = "Codex";
  r.tool = "create_note";
  return r;
}

TEST(ReceiptsCommand, VerifyTakesTheFileAndTheKeyFromItsWords) {
  test::Signer robot, other;
  ASSERT_TRUE(robot.ok());
  ASSERT_TRUE(other.ok());
  test::TempDir t;
  agent a;
  a.dir = t.str();
  a.cfg.Public = robot.publicKey();
  for (const char* label : {"Velmor/a.txt", "Velmor/b.txt"})
    ASSERT_TRUE(receipts::keep(a, approved(robot, label)).ok());
  const std::string file = receipts::path(a);
  const std::string good = "Квитанций проверено: 2. Все подписаны этим роботом, цепочка цела.\n";
  const std::string usage = "usage: velmor receipts verify [FILE] [--key KEY]";

  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {{"receipts", "verify"}, ""},
      {{"receipts", "verify", file}, ""},
      {{"receipts", "verify", "--key", robot.publicKey()}, ""},
      {{"receipts", "verify", file, "--key", robot.publicKey()}, ""},
      {{"receipts", "verify", "--key", robot.publicKey(), file}, ""},
      {{"receipts", "verify", file, "--key", other.publicKey()},
       "Квитанция в строке 1 не прошла проверку: ключ не того робота (key не совпадает с "
       "заданным)"},
      {{"receipts", "verify", file, file}, usage},
      {{"receipts", "verify", file, "--key"}, usage},
      {{"receipts", "verify", "--sure"}, usage},
  };
  for (const Case& c : cases) {
    std::string args;
    for (const auto& w : c.args) args += w + " ";
    SCOPED_TRACE(args);
    std::string printed;
    World world;
    world.print = [&](std::string_view s) { printed += s; };
    Status st = receiptsCommand(a, c.args, world);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.errorText();
      EXPECT_EQ(printed, good);
    } else {
      EXPECT_FALSE(st.ok());
      EXPECT_EQ(st.errorText(), c.error);
      EXPECT_EQ(printed, "");
    }
  }
}

}  // namespace
}  // namespace velmor
