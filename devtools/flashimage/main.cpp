// Writes flash fixtures and application images for the tests of the firmware update:
//   velmor-flashimage image LENGTH SEED OUT       an application image named tova_os
//   velmor-flashimage flash NAME SLOTFILE OUT     a 16 MiB robot flash ("good" or a fixture
//                                                 name) with SLOTFILE's bytes in ota_0
//   velmor-flashimage names                       the fixture names, one a line, "+" or "-"
//                                                 for whether the update may go on
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "flashimage.h"

namespace {

bool writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f.flush());
}

int usage() {
  std::cerr << "usage: velmor-flashimage image LENGTH SEED OUT | flash NAME SLOTFILE OUT | names\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmor::fixture;
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "names" && argc == 2) {
    for (const auto& v : variants()) std::cout << (v.sound ? "+ " : "- ") << v.name << "\n";
    return 0;
  }
  if (cmd == "image" && argc == 5) {
    char* end = nullptr;
    unsigned long long length = std::strtoull(argv[2], &end, 0);
    if (*end != '\0' || length > kFlashSize) return usage();
    unsigned long long seed = std::strtoull(argv[3], &end, 0);
    if (*end != '\0') return usage();
    if (!writeFile(argv[4],
                   appImage(static_cast<std::size_t>(length), static_cast<std::uint32_t>(seed)))) {
      std::cerr << "velmor-flashimage: cannot write " << argv[4] << "\n";
      return 1;
    }
    return 0;
  }
  if (cmd == "flash" && argc == 5) {
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) {
      std::cerr << "velmor-flashimage: cannot read " << argv[3] << "\n";
      return 1;
    }
    std::string slot((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string f = variantFlash(argv[2], slot);
    if (f.empty()) {
      std::cerr << "velmor-flashimage: no fixture named " << argv[2] << "\n";
      return 2;
    }
    if (!writeFile(argv[4], f)) {
      std::cerr << "velmor-flashimage: cannot write " << argv[4] << "\n";
      return 1;
    }
    return 0;
  }
  return usage();
}
