// `velmor receipts verify` as the command line hands it its words: the file and the key, each
// given or taken from the agent directory and the binding record, on good receipts kept as the
// approval (`call`) keeps them; receipts of the old form, which never get a sealed file's answer; a
// key of the wrong form; `velmor receipts key`; and command lines it does not take.
#include "main/receipts.h"

#include "main/run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "approval/receipt.h"
#include "signed_receipts.h"
#include "test_signer.h"
#include "testsupport.h"

namespace velmor {
namespace {

// One approved create_note call.
test::ApprovedCall approved(const std::string& label) {
  return {"create_note", "create", label, R"({"path":")" + label + R"(","text":"x"})", "Codex"};
}

// An agent directory of its own, paired with a test robot's key.
struct Paired {
  Paired() {
    a.dir = t.str();
    a.cfg.Public = robot.publicKey();
  }
  test::Signer robot;
  test::TempDir t;
  agent a;
};

struct Ran {
  Status st;
  std::string printed;
};

// The command line through the program's command table, as `entry` hands it over.
Ran run(agent a, const std::vector<std::string>& args) {
  Ran r;
  World world;
  world.print = [&](std::string_view s) { r.printed += s; };
  bool workerLeft = false;
  r.st = velmor::run(a, args, world, workerLeft, {});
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
    ASSERT_TRUE(test::keepSigned(a, robot, approved(label)).ok());
  const std::string file = receipts::path(a);
  const std::string good = "Квитанций проверено: 2. Все подписаны этим роботом, цепочка цела.\n";
  const std::string usage = "usage: velmor receipts verify [FILE] [--key KEY]";
  const std::string keyForm =
      "Ключ --key задан неверно: нужен открытый ключ P-256, 130 шестнадцатеричных цифр, начиная с "
      "04 (его показывает velmor receipts key)";
  std::string offCurve = robot.publicKey();
  offCurve.back() = offCurve.back() == '0' ? '1' : '0';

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
      // A key of another form is no robot's key: its form is what is wrong.
      {{"receipts", "verify", file, "--key", "abc"}, keyForm},
      {{"receipts", "verify", file, "--key", ""}, keyForm},
      {{"receipts", "verify", file, "--key", robot.publicKey() + "00"}, keyForm},
      {{"receipts", "verify", file, "--key", offCurve}, keyForm},
      {{"receipts", "verify", file, "--key", "02" + robot.publicKey().substr(2, 64)}, keyForm},
      {{"receipts", "verify", file, file}, usage},
      {{"receipts", "verify", file, "--key"}, usage},
      {{"receipts", "verify", "--sure"}, usage},
  };
  for (const Case& c : cases) {
    std::string args;
    for (const auto& w : c.args) args += w + " ";
    SCOPED_TRACE(args);
    auto r = run(a, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(r.st.ok()) << r.st.errorText();
      EXPECT_EQ(r.printed, good);
    } else {
      EXPECT_FALSE(r.st.ok());
      EXPECT_EQ(r.st.errorText(), c.error);
      EXPECT_EQ(r.st.errorKind(), ErrorKind::Other);
      EXPECT_EQ(r.printed, "");
    }
  }
}

// Receipts written before the chain was sealed hold one by one, but a file that has any never
// gets the answer or the exit status of one sealed throughout: the count of them and that their
// order is not proven, as an error of kind Unproven (status 2). A torn last line is still told.
TEST(ReceiptsCommand, OldReceiptsAreToldApart) {
  Paired p;
  ASSERT_TRUE(p.robot.ok());
  const test::Signer& robot = p.robot;
  agent& a = p.a;
  const auto old = test::chainedLines(
      robot, {approved("Velmor/a.txt"), approved("Velmor/b.txt"), approved("Velmor/c.txt")}, 3);
  std::string text;
  for (const auto& line : old) text += line + "\n";
  test::writeAll(receipts::path(a), text + "{\"torn");
  const std::string unproven =
      ". Все подписаны этим роботом. Квитанций, записанных до того, как робот стал скреплять "
      "цепочку: 3; их порядок не доказан.";
  const std::string torn = "Последняя строка оборвана (её запись прервал сбой) и не проверена.\n";
  auto r = run(a, {"receipts", "verify"});
  EXPECT_EQ(r.st.errorKind(), ErrorKind::Unproven);
  EXPECT_EQ(r.st.errorText(), "Квитанций проверено: 3" + unproven);
  EXPECT_EQ(r.printed, torn);
  // The next receipt is sealed and follows them; the old ones still say what they are.
  ASSERT_TRUE(test::keepSigned(a, robot, approved("Velmor/d.txt")).ok());
  r = run(a, {"receipts", "verify"});
  EXPECT_EQ(r.st.errorKind(), ErrorKind::Unproven);
  EXPECT_EQ(r.st.errorText(), "Квитанций проверено: 4" + unproven);
  EXPECT_EQ(r.printed, "");
}

// `receipts key` prints the pinned key for the person to keep elsewhere; without a pairing
// there is none to print.
TEST(ReceiptsCommand, KeyPrintsThePinnedKey) {
  Paired p;
  ASSERT_TRUE(p.robot.ok());
  const test::Signer& robot = p.robot;
  agent& a = p.a;
  auto r = run(a, {"receipts", "key"});
  EXPECT_TRUE(r.st.ok()) << r.st.errorText();
  EXPECT_EQ(r.printed,
            "Ключ робота для проверки квитанций:\n" + robot.publicKey() +
                "\nЗапишите его и храните не на этом компьютере. Проверка с ним (velmor receipts "
                "verify --key КЛЮЧ) докажет, что квитанции одобрил этот робот, даже если кто-то "
                "подменит файлы рядом с ними.\n");
  r = run(a, {"receipts", "key", "now"});
  EXPECT_EQ(r.st.errorText(), usage());
  EXPECT_EQ(r.printed, "");
  a.cfg.Public.clear();
  r = run(a, {"receipts", "key"});
  EXPECT_EQ(r.st.errorText(), "Нет ключа робота: привязки нет. Подключите робота: velmor install");
  EXPECT_EQ(r.printed, "");
}

}  // namespace
}  // namespace velmor
