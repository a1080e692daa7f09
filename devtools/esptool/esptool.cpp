// A stand-in for esptool in the tests of the firmware update: it keeps the robot's 16 MiB
// flash in a file and honours exactly the command lines the update runs, spelled as esptool
// spells them:
//   --chip esp32s3 --port PORT --baud N --after hard-reset read-flash ADDRESS SIZE FILE
//   --chip esp32s3 --port PORT --baud N --after hard-reset write-flash ADDRESS FILE
// Anything else is refused with status 2, as esptool refuses it. Numbers are decimal or
// 0x-prefixed hexadecimal.
//
// Environment:
//   VELMOR_FAKE_FLASH  the flash file (16 MiB); without it no chip answers (status 2)
//   VELMOR_FAKE_PORT   when set, the only port a chip answers on
//   VELMOR_FAKE_LOG    each run appends its arguments there, one line, separated by tabs
//   VELMOR_FAKE_FAULT  "KIND COMMAND ADDRESS": for that command at that address,
//                      fail     exit with status 2 and touch nothing
//                      corrupt  read-flash: one byte of the file changed; write-flash: one byte
//                               of the data changed on its way to the flash
//                      nothing  exit 0 having written nothing
//                      short    read-flash: one byte less; write-flash: half of the data
//                      hang     never end (for ten minutes), having touched nothing
//   VELMOR_FAKE_REPLUG_FILE, VELMOR_FAKE_REPLUG_TEXT
//                      after a run that succeeded, TEXT is written into FILE: with FILE the
//                      port list that discovery reads, the robot is unplugged or moved to
//                      another port while esptool had it; with FILE a shipped file, that file
//                      is replaced while the update runs
//   VELMOR_FAKE_SELF_LOG
//                      each run appends the full path of the program that runs, one line
//   VELMOR_FAKE_PAUSE  PATH: before touching the flash a run waits (up to five minutes) until
//                      PATH exists, having made PATH.waiting to say so; a test holds the update
//                      there while esptool has the robot
// Standard input must be the null device: esptool never reads it, and whatever started it
// must not let it take a person's typing.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace {

constexpr std::size_t kFlashSize = 0x1000000;
constexpr std::size_t kSector = 0x1000;

namespace stdfs = std::filesystem;

std::string env(const char* name) {
#ifdef _WIN32
  std::wstring wname(name, name + std::strlen(name));
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(wname.c_str(), buf, 32768);
  if (n == 0 || n >= 32768) return {};
  int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
#else
  const char* v = std::getenv(name);
  return v ? v : "";
#endif
}

stdfs::path pathOf(const std::string& utf8) {
  return stdfs::path(std::u8string(utf8.begin(), utf8.end()));
}

[[noreturn]] void fatal(const std::string& text) {
  std::cerr << "\nA fatal error occurred: " << text << "\n";
  std::exit(2);
}

std::optional<std::size_t> number(const std::string& s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  std::size_t at = 0;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    at = 2;
  }
  std::size_t v = 0;
  for (; at < s.size(); ++at) {
    char c = s[at];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : 99;
    if (d >= base || v > (SIZE_MAX >> 4)) return std::nullopt;
    v = v * static_cast<std::size_t>(base) + static_cast<std::size_t>(d);
  }
  return v;
}

bool stdinIsNull() {
#ifdef _WIN32
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  return in != nullptr && in != INVALID_HANDLE_VALUE && GetFileType(in) == FILE_TYPE_CHAR &&
         !GetConsoleMode(in, &mode);
#else
  struct stat in {
  }, null{};
  return ::fstat(0, &in) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(in.st_mode) &&
         in.st_rdev == null.st_rdev;
#endif
}

std::string readFile(const stdfs::path& p) {
  std::ifstream f(p, std::ios::binary | std::ios::ate);
  if (!f) fatal("cannot read " + std::string(reinterpret_cast<const char*>(p.u8string().c_str())));
  std::string data(static_cast<std::size_t>(f.tellg()), '\0');
  f.seekg(0);
  f.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

void writeFile(const stdfs::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f.flush()) fatal("cannot write the output file");
}

// The full path of the running program.
std::string selfPath() {
#ifdef _WIN32
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
#else
  std::error_code ec;
  return stdfs::read_symlink("/proc/self/exe", ec).string();
#endif
}

void pauseUntil(const std::string& path) {
  stdfs::path go = pathOf(path);
  std::error_code ec;
  if (stdfs::exists(go, ec)) return;
  writeFile(pathOf(path + ".waiting"), "");
  for (int i = 0; i < 3000 && !stdfs::exists(go, ec); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace

int run(const std::vector<std::string>& args) {
  if (std::string log = env("VELMOR_FAKE_LOG"); !log.empty()) {
    std::ofstream f(pathOf(log), std::ios::binary | std::ios::app);
    for (std::size_t i = 0; i < args.size(); ++i) f << (i ? "\t" : "") << args[i];
    f << "\n";
  }
  if (std::string log = env("VELMOR_FAKE_SELF_LOG"); !log.empty()) {
    std::ofstream f(pathOf(log), std::ios::binary | std::ios::app);
    f << selfPath() << "\n";
  }
  if (!stdinIsNull()) fatal("standard input is not the null device");

  std::map<std::string, std::string> opts;
  std::size_t i = 0;
  for (; i < args.size() && args[i].rfind("--", 0) == 0; i += 2) {
    const std::string& o = args[i];
    if (o != "--chip" && o != "--port" && o != "--baud" && o != "--after")
      fatal("unrecognized arguments: " + o);
    if (i + 1 >= args.size()) fatal("argument " + o + ": expected one argument");
    if (opts.count(o)) fatal("argument " + o + " given twice");
    opts[o] = args[i + 1];
  }
  if (opts["--chip"] != "esp32s3") fatal("this chip is an ESP32-S3, not " + opts["--chip"]);
  if (opts["--port"].empty()) fatal("no serial port given");
  if (opts.count("--baud") && !number(opts["--baud"])) fatal("invalid baud rate");
  if (opts.count("--after") && opts["--after"] != "hard-reset")
    fatal("--after " + opts["--after"] + " is not honoured here");
  std::vector<std::string> cmd(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (cmd.empty()) fatal("no command given");
  bool reading = cmd[0] == "read-flash" && cmd.size() == 4;
  bool writing = cmd[0] == "write-flash" && cmd.size() == 3;
  if (!reading && !writing) fatal("unrecognized command line: " + cmd[0]);

  std::string wantPort = env("VELMOR_FAKE_PORT");
  if (!wantPort.empty() && wantPort != opts["--port"])
    fatal("Could not open " + opts["--port"] + ", the port is busy or doesn't exist.");
  if (std::string pause = env("VELMOR_FAKE_PAUSE"); !pause.empty()) pauseUntil(pause);
  std::string flashPath = env("VELMOR_FAKE_FLASH");
  if (flashPath.empty()) fatal("Failed to connect to ESP32-S3: No serial data received.");
  std::string flash = readFile(pathOf(flashPath));
  if (flash.size() != kFlashSize) fatal("the flash file is not 16 MiB");

  auto address = number(cmd[1]);
  if (!address) fatal("invalid address: " + cmd[1]);
  std::string fault, faultCmd, faultAddr;
  std::istringstream(env("VELMOR_FAKE_FAULT")) >> fault >> faultCmd >> faultAddr;
  bool faulty = !fault.empty() && faultCmd == cmd[0] && number(faultAddr) == address;

  std::cout << "Connecting...\nChip is ESP32-S3 (QFN56) (revision v0.2)\n" << std::flush;
  if (faulty && fault == "fail") fatal("Packet content transfer stopped (received 8 bytes)");
  if (faulty && fault == "hang") {
    // Long enough for any limit a test sets; a run that is never ended still goes some day.
    std::this_thread::sleep_for(std::chrono::minutes(10));
    fatal("gave up hanging");
  }

  if (reading) {
    auto size = number(cmd[2]);
    if (!size) fatal("invalid size: " + cmd[2]);
    if (*address > kFlashSize || *size > kFlashSize - *address)
      fatal("Can't read past the end of the flash");
    std::string out = flash.substr(*address, *size);
    if (faulty && fault == "corrupt" && !out.empty())
      out[out.size() / 2] = static_cast<char>(out[out.size() / 2] ^ 0x5A);
    if (faulty && fault == "short" && !out.empty()) out.pop_back();
    if (!(faulty && fault == "nothing")) writeFile(pathOf(cmd[3]), out);
    std::cout << "Read " << *size << " bytes at 0x" << std::hex << *address << std::dec << "\n";
  } else {
    if (*address % kSector != 0) fatal("Flash address is not aligned to a 0x1000 byte sector");
    std::string data = readFile(pathOf(cmd[2]));
    if (*address > kFlashSize || data.size() > kFlashSize - *address)
      fatal("File " + cmd[2] + " will not fit in the flash");
    if (faulty && fault == "corrupt" && !data.empty())
      data[data.size() / 2] = static_cast<char>(data[data.size() / 2] ^ 0x5A);
    if (faulty && fault == "short") data.resize(data.size() / 2);
    if (!(faulty && fault == "nothing")) {
      // Writing erases whole sectors first, as the chip must.
      std::size_t end = (*address + data.size() + kSector - 1) / kSector * kSector;
      std::fill(flash.begin() + static_cast<std::ptrdiff_t>(*address),
                flash.begin() + static_cast<std::ptrdiff_t>(end), '\xFF');
      flash.replace(*address, data.size(), data);
      writeFile(pathOf(flashPath), flash);
    }
    std::cout << "Wrote " << data.size() << " bytes at 0x" << std::hex << *address << std::dec
              << "\nHash of data verified.\n";
  }
  std::cout << "Hard resetting via RTS pin...\n";
  if (std::string replug = env("VELMOR_FAKE_REPLUG_FILE"); !replug.empty()) {
    // Renamed over the list, so no listing sees half of it.
    stdfs::path list = pathOf(replug), next = pathOf(replug + ".next");
    writeFile(next, env("VELMOR_FAKE_REPLUG_TEXT"));
    stdfs::rename(next, list);
  }
  return 0;
}

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    int len = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(len > 0 ? len - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, s.data(), len, nullptr, nullptr);
    args.push_back(s);
  }
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
