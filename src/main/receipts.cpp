#include "main/receipts.h"

#include <cstdint>
#include <functional>
#include <optional>

#include "approval/receipt.h"
#include "platform/fs.h"
#include "text/text.h"

namespace velmor {

namespace {

constexpr std::size_t kChunk = std::size_t{256} << 10;

// Opens the receipts file once, for every read that follows: never through a link, and nothing
// but a regular file, so a pipe or a device put in its place is refused rather than waited on
// or read without end. A missing file is NotFound.
Result<fs::File> openReceipts(const std::string& file) {
  auto f = fs::File::openForReading(file);
  if (!f && f.errorKind() != ErrorKind::NotFound)
    return fail(f.errorKind(), "Файл квитанций не читается: " + f.errorText());
  return f;
}

// Hands the file to `feed` piece by piece; false from `feed` stops early.
Status eachPiece(fs::File& file, const std::function<bool(std::string_view)>& feed) {
  for (std::uint64_t at = 0;;) {
    auto piece = file.readAt(at, kChunk);
    if (!piece) return piece.error();
    if (piece->empty() || !feed(*piece)) return {};
    at += piece->size();
  }
}

Status missing(const std::string& file) {
  return fail(ErrorKind::NotFound, "Нет файла квитанций: " + file);
}

}  // namespace

Status listReceipts(const agent& a, const World& world) {
  const std::string file = receipts::path(a);
  auto opened = openReceipts(file);
  if (!opened && opened.errorKind() == ErrorKind::NotFound) {
    world.print("Квитанций пока нет: " + file + "\n");
    return {};
  }
  if (!opened) return opened.error();
  receipts::LineSplitter lines;
  std::uint64_t n = 0;
  auto show = [&](std::string_view text, bool tooLong) {
    ++n;
    auto r =
        tooLong ? Result<receipts::Receipt>(fail("строка слишком длинная")) : receipts::parse(text);
    auto request = r ? receipts::splitRequest(r->line) : std::nullopt;
    if (!r || !request) {
      world.print("строка " + std::to_string(n) + " не читается: " +
                  text::printable(r ? std::string("строка запроса не той формы") : r.errorText()) +
                  "\n");
      return true;
    }
    // Whoever could write the file chose these bytes: no control character reaches the terminal.
    world.print(text::printable(r->at + "  " + r->client + "  " + r->tool + "  " +
                                std::string(request->label)) +
                "\n");
    return true;
  };
  if (auto st = eachPiece(*opened, [&](std::string_view piece) { return lines.feed(piece, show); });
      !st)
    return st;
  if (lines.pending()) world.print("последняя строка оборвана: её запись прервал сбой\n");
  return {};
}

Status verifyReceipts(const agent& a, const std::vector<std::string>& words, std::string_view usage,
                      const World& world) {
  std::string file;
  std::optional<std::string> given;  // the key on the command line
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--key" && i + 1 < words.size())
      given = words[++i];
    else if (file.empty() && words[i].rfind("--", 0) != 0)
      file = words[i];
    else
      return fail(std::string(usage));
  }
  if (file.empty()) file = receipts::path(a);
  const std::string key = given ? *given : a.cfg.Public;
  if (key.empty() && !given)
    return fail(
        "Нет ключа робота: привязки нет. Укажите ключ: velmor receipts verify ФАЙЛ --key КЛЮЧ");
  // A key of another form is no robot's at all: said so, rather than blamed on every receipt.
  if (!receipts::keyForm(key))
    return fail(given ? "Ключ --key задан неверно: нужен открытый ключ P-256, 130 "
                        "шестнадцатеричных цифр, начиная с 04 (его показывает velmor receipts key)"
                      : std::string(kBindingFileError));
  auto opened = openReceipts(file);
  if (!opened && opened.errorKind() == ErrorKind::NotFound) return missing(file);
  if (!opened) return opened.error();
  receipts::Checker checker(key);
  if (auto st = eachPiece(*opened,
                          [&](std::string_view piece) {
                            checker.feed(piece);
                            return !checker.failure();
                          });
      !st)
    return st;
  checker.finish();
  if (const auto& bad = checker.failure())
    return fail("Квитанция в строке " + std::to_string(bad->line) +
                " не прошла проверку: " + text::printable(bad->why));
  if (checker.torn())
    world.print("Последняя строка оборвана (её запись прервал сбой) и не проверена.\n");
  const std::string checked = "Квитанций проверено: " + std::to_string(checker.checked()) + ".";
  // Receipts of the old form hold one by one, but nothing fixes their order: never the answer
  // (nor the exit status) of a file sealed throughout.
  if (checker.unsealed() > 0)
    return fail(ErrorKind::Unproven,
                checked +
                    " Все подписаны этим роботом. Квитанций, записанных до того, как робот стал "
                    "скреплять цепочку: " +
                    std::to_string(checker.unsealed()) + "; их порядок не доказан.");
  world.print(checked + " Все подписаны этим роботом, цепочка цела.\n");
  return {};
}

Status receiptsKey(const agent& a, const World& world) {
  if (a.cfg.Public.empty())
    return fail("Нет ключа робота: привязки нет. Подключите робота: velmor install");
  world.print("Ключ робота для проверки квитанций:\n" + a.cfg.Public +
              "\nЗапишите его и храните не на этом компьютере. Проверка с ним (velmor receipts "
              "verify --key КЛЮЧ) докажет, что квитанции одобрил этот робот, даже если кто-то "
              "подменит файлы рядом с ними.\n");
  return {};
}

}  // namespace velmor
