#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/handle.h"
#include "platform/serial.h"

namespace velmor::serial {

namespace fs = std::filesystem;

namespace {
constexpr int kReadWaitMs = 150;

std::string sysText(int err) { return std::strerror(err); }

std::string trimmed(std::string s) {
  auto space = [](unsigned char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\0';
  };
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && space(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

std::string readAttr(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::string s;
  std::getline(f, s, '\0');
  return trimmed(s);
}
}  // namespace

struct Port::Impl {
  os::Fd fd;  // closing it also drops the flock
};

Port::Port() = default;
Port::Port(Port&&) noexcept = default;
Port& Port::operator=(Port&&) noexcept = default;
Port::~Port() = default;

Result<Port> Port::open(std::string_view name) {
  std::string path(name);
  // O_NONBLOCK: opening must not wait for carrier detect on a modem-style line.
  auto impl = std::make_unique<Impl>();
  impl->fd = os::Fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!impl->fd.valid()) {
    int e = errno;
    if (e == EBUSY) return fail(ErrorKind::Busy, std::string(kPortBusy));
    if (e == ENOENT || e == ENODEV || e == ENXIO)
      return fail(ErrorKind::NotFound, "Serial port not found");
    return os::systemError(e);
  }
  const int fd = impl->fd.get();
  // TIOCEXCL alone does not stop root, and a second open by the same process is a separate
  // open file description: the flock, held for the life of this descriptor, refuses both at once.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EWOULDBLOCK || e == EAGAIN) return fail(ErrorKind::Busy, std::string(kPortBusy));
    return fail(sysText(e));
  }
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return fail("Invalid serial port");
  ::ioctl(fd, TIOCEXCL);  // best effort: the flock already guards us against our own kind
  ::cfmakeraw(&tio);
  ::cfsetispeed(&tio, B115200);
  ::cfsetospeed(&tio, B115200);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= static_cast<tcflag_t>(CS8 | CLOCAL | CREAD);
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // Reads only run after poll() reported data, and then take what is there without blocking.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail("Invalid serial port");
  int bits = TIOCM_DTR | TIOCM_RTS;
  // Pseudo-terminals and some adapters have no modem lines; that is not a reason to refuse them.
  if (::ioctl(fd, TIOCMBIS, &bits) != 0 && errno != ENOTTY && errno != EINVAL) {
    return fail("Invalid serial port");
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(sysText(errno));
  Port port;
  port.impl_ = std::move(impl);
  return port;
}

Status Port::setReadWait() {
  // The wait is carried out by poll() in read(); nothing to set on the line.
  if (!isOpen()) return fail("Timeout value invalid or not supported: " + sysText(EBADF));
  return {};
}

Status Port::purgeInput() {
  if (!isOpen()) return fail(sysText(EBADF));
  if (::tcflush(impl_->fd.get(), TCIFLUSH) != 0) return fail(sysText(errno));
  return {};
}

Result<std::size_t> Port::read(std::uint8_t* buf, std::size_t n) {
  if (!isOpen()) return fail("Port has been closed: " + sysText(EBADF));
  if (n == 0) return std::size_t{0};
  pollfd p{impl_->fd.get(), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, kReadWaitMs);
  } while (r < 0 && errno == EINTR);
  // An EINTR restarts the full wait: reads only promise "at most about 150 ms" to a caller
  // that loops against its own deadline anyway.
  if (r < 0) return fail(sysText(errno));
  if (r == 0) return std::size_t{0};
  if (p.revents & POLLNVAL) return fail(sysText(EBADF));
  ssize_t got;
  do {
    got = ::read(impl_->fd.get(), buf, n);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno == EAGAIN) return std::size_t{0};
    return fail(sysText(errno));
  }
  if (got == 0 && (p.revents & (POLLHUP | POLLERR))) {
    // The line was hung up (the device went away): end of file for good, not an empty read.
    return fail(sysText(EIO));
  }
  return static_cast<std::size_t>(got);
}

Result<std::size_t> Port::write(std::string_view data) {
  if (!isOpen()) return fail(sysText(EBADF));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(impl_->fd.get(), data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{impl_->fd.get(), POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return fail(sysText(errno));
    }
    done += static_cast<std::size_t>(w);
  }
  return done;
}

void Port::close() { impl_.reset(); }

bool Port::isOpen() const { return impl_ && impl_->fd.valid(); }

namespace detail {

Result<std::vector<PortInfo>> listTtyClass(const std::string& classDir) {
  std::error_code ec;
  fs::directory_iterator it(classDir, ec);
  if (ec) return fail("Error while enumerating serial ports: " + ec.message());
  std::vector<PortInfo> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("Error while enumerating serial ports: " + ec.message());
    const fs::path entry = it->path();
    std::error_code lec;
    // Virtual consoles and ptys have no device link; every real port has one.
    if (!fs::is_symlink(entry / "device", lec)) continue;
    PortInfo info;
    info.name = "/dev/" + entry.filename().string();
    fs::path dev = fs::canonical(entry / "device", lec);
    if (!lec) {
      // The port's own device is a USB interface (or a driver child of it): the USB device
      // with the ids is the nearest folder above holding idVendor and idProduct.
      for (fs::path p = dev; !p.empty(); p = p.parent_path()) {
        if (fs::exists(p / "idVendor", lec) && fs::exists(p / "idProduct", lec)) {
          info.vid = readAttr(p / "idVendor");
          info.pid = readAttr(p / "idProduct");
          info.serial = readAttr(p / "serial");
          break;
        }
        if (p == p.root_path()) break;
      }
    }
    out.push_back(std::move(info));
  }
  std::sort(out.begin(), out.end(),
            [](const PortInfo& a, const PortInfo& b) { return a.name < b.name; });
  return out;
}

Result<std::vector<PortInfo>> listSystemPorts() { return listTtyClass("/sys/class/tty"); }

}  // namespace detail

}  // namespace velmor::serial
