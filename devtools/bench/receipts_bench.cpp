// Receipts for the benchmark of their check, and the cost of keeping one:
//   receipts-bench write FILE COUNT   writes COUNT receipts of create_note calls, chained and
//                                     sealed and signed by a fresh P-256 key, as `receipts::keep`
//                                     writes them; prints the public key
//   receipts-bench keep DIR CALLS     appends CALLS receipts with `receipts::keep` to DIR's
//                                     receipts file (the program's own call, with its lock, its
//                                     look at the file's end and its fsync); prints the wall
//                                     time per call (median, 90th percentile, slowest)
// The receipts are written here without `keep` (one fsync a line would make a large file take
// minutes) but with the library's own format, nonce and chain hash.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "approval/agent.h"
#include "approval/receipt.h"
#include "signed_receipts.h"
#include "test_signer.h"

namespace {

using velmor::receipts::Receipt;
namespace receipts = velmor::receipts;

// The receipt of an approved create_note call of an ordinary size, its nth, sealed for its place
// after the line whose hash is `prev`.
Receipt receipt(const velmor::test::Signer& signer, std::size_t n, const std::string& prev) {
  const std::string name = "Velmor/заметки/день-" + std::to_string(n) + ".txt";
  return velmor::test::signedReceipt(
      signer,
      {"create_note", "create", name,
       R"({"path":")" + name +
           R"(","text":"Купить хлеба и молока.\nПозвонить в 18:00 по поводу встречи."})",
       "Codex"},
      prev);
}

int write(const std::string& file, std::size_t count) {
  velmor::test::Signer signer;
  if (!signer.ok()) return std::fprintf(stderr, "no key pair\n"), 1;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::string prev(receipts::kFirstPrev);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string line = receipts::format(receipt(signer, i, prev));
    prev = receipts::chainHash(line);
    out << line << '\n';
  }
  out.close();
  if (!out) return std::fprintf(stderr, "cannot write %s\n", file.c_str()), 1;
  std::printf("%s\n", signer.publicKey().c_str());
  return 0;
}

int keep(const std::string& dir, std::size_t calls) {
  velmor::test::Signer signer;
  if (!signer.ok()) return std::fprintf(stderr, "no key pair\n"), 1;
  velmor::agent a;
  a.dir = dir;
  std::vector<double> micros;
  for (std::size_t i = 0; i < calls; ++i) {
    // Made before the clock starts, as the approval makes it before the touch.
    auto prev = receipts::head(a);
    if (!prev) return std::fprintf(stderr, "head failed\n"), 1;
    Receipt r = receipt(signer, i, *prev);
    const auto start = std::chrono::steady_clock::now();
    if (!receipts::keep(a, std::move(r))) return std::fprintf(stderr, "keep failed\n"), 1;
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(micros.begin(), micros.end());
  std::printf("keep: %zu calls, median %.0f us, p90 %.0f us, slowest %.0f us\n", calls,
              micros[micros.size() / 2], micros[micros.size() * 9 / 10], micros.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "write")
    return write(args[1], std::strtoull(args[2].c_str(), nullptr, 10));
  if (args.size() == 3 && args[0] == "keep")
    return keep(args[1], std::strtoull(args[2].c_str(), nullptr, 10));
  std::fprintf(stderr, "usage: receipts-bench write FILE COUNT | keep DIR CALLS\n");
  return 2;
}
