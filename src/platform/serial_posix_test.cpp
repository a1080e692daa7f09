#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/clock.h"
#include "platform/serial.h"
#include "testsupport.h"

namespace velmor::serial {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A real pseudo-terminal: the test plays the robot on the master side, the port under test is
// the slave.
class Pty : public ::testing::Test {
 protected:
  void SetUp() override {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    slave = ptsname(master);
  }
  void TearDown() override {
    if (master >= 0) ::close(master);
  }
  void send(std::string_view s) {
    ASSERT_EQ(::write(master, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  std::string receive(std::size_t n) {
    std::string out;
    while (out.size() < n) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      char buf[256];
      ssize_t r = ::read(master, buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) break;
      out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
  }
  // Reads from the port until `n` bytes came or a read returned nothing.
  static std::string drain(Port& port, std::size_t n) {
    std::string out;
    std::uint8_t buf[64];
    while (out.size() < n) {
      auto r = port.read(buf, sizeof buf);
      EXPECT_TRUE(r.ok()) << r.errorText();
      if (!r.ok() || *r == 0) break;
      out.append(reinterpret_cast<char*>(buf), *r);
    }
    return out;
  }
  int master = -1;
  std::string slave;
};

TEST_F(Pty, ReadGivesNothingAfterTheWaitAndReturnsWhenAByteArrives) {
  auto port = Port::open(slave);
  ASSERT_TRUE(port.ok()) << port.errorText();
  ASSERT_TRUE(port->setReadWait().ok());
  std::uint8_t buf[16];
  auto r = port->read(buf, sizeof buf);
  ASSERT_TRUE(r.ok()) << r.errorText();
  EXPECT_EQ(*r, 0u);

  // A byte written while the read is waiting ends the wait with that byte.
  std::thread robot([&] {
    systemClock().wait(40ms);
    send("K");
  });
  r = port->read(buf, sizeof buf);
  robot.join();
  ASSERT_TRUE(r.ok()) << r.errorText();
  ASSERT_EQ(*r, 1u);
  EXPECT_EQ(buf[0], 'K');

  // Bytes already there come back at once, at most as many as asked for.
  send("hello world");
  EXPECT_EQ(drain(*port, 11), "hello world");
  send("abcdef");
  r = port->read(buf, 2);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), "ab");
  EXPECT_EQ(drain(*port, 4), "cdef");
}

TEST_F(Pty, WritesEverythingRaw) {
  auto port = Port::open(slave);
  ASSERT_TRUE(port.ok()) << port.errorText();
  // Raw output: LF stays LF (no CR added), and a large write goes out whole.
  std::string line = "VL1 0123 Velmor status -\n";
  auto w = port->write(line);
  ASSERT_TRUE(w.ok()) << w.errorText();
  EXPECT_EQ(*w, line.size());
  EXPECT_EQ(receive(line.size()), line);
  std::string big(20000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&] { got = receive(big.size()); });
  w = port->write(big);
  reader.join();
  ASSERT_TRUE(w.ok()) << w.errorText();
  EXPECT_EQ(*w, big.size());
  EXPECT_EQ(got, big);
}

TEST_F(Pty, LineSettings) {
  auto port = Port::open(slave);
  ASSERT_TRUE(port.ok()) << port.errorText();
  termios tio{};
  ASSERT_EQ(tcgetattr(master, &tio), 0);  // the master reports the slave's settings
  EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B115200));
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
}

TEST_F(Pty, DtrAndRtsOn) {
  auto port = Port::open(slave);
  ASSERT_TRUE(port.ok()) << port.errorText();
  int bits = 0;
  int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);  // works for root only (TIOCEXCL)
  if (fd < 0 || ioctl(fd, TIOCMGET, &bits) != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "pseudo-terminals have no modem lines to read back (DTR/RTS)";
  }
  ::close(fd);
  EXPECT_EQ(bits & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR | TIOCM_RTS);
}

TEST_F(Pty, SecondOpenIsBusyAtOnceEvenFromAnotherProcess) {
  auto first = Port::open(slave);
  ASSERT_TRUE(first.ok()) << first.errorText();
  auto second = Port::open(slave);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.errorText(), "Serial port busy");

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto r = Port::open(slave);
    _exit(!r.ok() && r.errorText() == "Serial port busy" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "child did not see \"Serial port busy\"";

  // The first holder still works, and closing it frees the port.
  send("z");
  EXPECT_EQ(drain(*first, 1), "z");
  first->close();
  EXPECT_FALSE(first->isOpen());
  auto third = Port::open(slave);
  EXPECT_TRUE(third.ok()) << third.errorText();
}

TEST_F(Pty, PurgeDropsPendingInput) {
  auto port = Port::open(slave);
  ASSERT_TRUE(port.ok()) << port.errorText();
  send("old answer\n");
  // Reading the first byte shows the whole write has reached the port's input queue.
  std::uint8_t b[64];
  auto r = port->read(b, 1);
  ASSERT_TRUE(r.ok() && *r == 1);
  ASSERT_TRUE(port->purgeInput().ok());
  r = port->read(b, sizeof b);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u) << "purged bytes were read";
  send("new");
  EXPECT_EQ(drain(*port, 3), "new");
}

TEST_F(Pty, HangUpIsAnErrorNotAnEmptyRead) {
  auto port = Port::open(slave);
  ASSERT_TRUE(port.ok()) << port.errorText();
  send("last");
  EXPECT_EQ(drain(*port, 4), "last");
  ::close(master);  // the robot unplugged
  master = -1;
  std::uint8_t b[8];
  auto r = port->read(b, sizeof b);
  ASSERT_FALSE(r.ok()) << "read gave " << *r << " bytes after hang-up";
  EXPECT_EQ(r.errorText(), "Input/output error");
  EXPECT_FALSE(port->write("x\n").ok());
}

TEST(PortOpen, ErrorsForMissingAndNonSerialFiles) {
  auto missing = Port::open("/dev/ttyVELMOR-missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.errorText(), "Serial port not found");

  test::TempDir dir;
  test::writeAll(dir / "plain", "not a tty");
  auto plain = Port::open((dir / "plain").string());
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.errorText(), "Invalid serial port");
  auto null = Port::open("/dev/null");
  ASSERT_FALSE(null.ok());
  EXPECT_EQ(null.errorText(), "Invalid serial port");
}

// A tty class folder laid out as the kernel does it: class entries whose device link points
// into the device tree, the USB device holding the ids two levels above the tty's interface.
TEST(ListTtyClass, FindsIdsAboveTheInterface) {
  test::TempDir root;
  auto mk = [&](const std::string& rel) { fs::create_directories(root / rel); };
  auto put = [&](const std::string& rel, const std::string& text) {
    test::writeAll(root / rel, text);
  };
  mk("devices/usb1/1-1/1-1:1.0/tty/ttyACM0");
  put("devices/usb1/1-1/idVendor", "303a\n");
  put("devices/usb1/1-1/idProduct", "1001\n");
  put("devices/usb1/1-1/serial", "  F4:12:FA:00:11:22 \n");
  mk("devices/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0");  // ftdi: one more level
  put("devices/usb1/1-2/idVendor", "0403\n");
  put("devices/usb1/1-2/idProduct", "6001\n");  // no serial file
  mk("devices/platform/serial8250/tty/ttyS0");
  mk("class/tty");
  mk("class/tty/tty0");  // virtual console: no device link, not a port
  // As in sysfs: the class entry links to the tty's folder in the device tree, whose `device`
  // link goes back up to the interface.
  auto entry = [&](const std::string& name, const std::string& ttyDir,
                   const std::string& deviceLink) {
    fs::create_directory_symlink("../../" + ttyDir, root / ("class/tty/" + name));
    fs::create_directory_symlink(deviceLink, root / ttyDir / "device");
  };
  entry("ttyACM0", "devices/usb1/1-1/1-1:1.0/tty/ttyACM0", "../../../1-1:1.0");
  entry("ttyUSB0", "devices/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0", "../../../ttyUSB0");
  entry("ttyS0", "devices/platform/serial8250/tty/ttyS0", "../../../serial8250");

  auto got = detail::listTtyClass((root / "class/tty").string());
  ASSERT_TRUE(got.ok()) << got.errorText();
  ASSERT_EQ(got->size(), 3u);
  const auto& l = *got;
  EXPECT_EQ(l[0].name, "/dev/ttyACM0");
  EXPECT_EQ(l[0].vid, "303a");
  EXPECT_EQ(l[0].pid, "1001");
  EXPECT_EQ(l[0].serial, "F4:12:FA:00:11:22");
  EXPECT_EQ(l[1].name, "/dev/ttyS0");
  EXPECT_EQ(l[1].vid + l[1].pid + l[1].serial, "");
  EXPECT_EQ(l[2].name, "/dev/ttyUSB0");
  EXPECT_EQ(l[2].vid, "0403");
  EXPECT_EQ(l[2].pid, "6001");
  EXPECT_EQ(l[2].serial, "");

  auto none = detail::listTtyClass((root / "nothing").string());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.errorText(), "Error while enumerating serial ports: No such file or directory");
}

}  // namespace
}  // namespace velmor::serial
