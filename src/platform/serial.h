#pragma once
/// Serial ports: our own thin layer per OS (termios + sysfs on Linux, the Win32 comm API and
/// SetupAPI on Windows), because the exact semantics matter:
///  - open by name for exclusive use at 115200 8N1, DTR and RTS on, no flow control; a port
///    held by anyone else (another process of the same user, root included) fails at once
///    with "Serial port busy";
///  - reads wait at most 150 ms for the first byte and return as soon as one arrives, with
///    zero bytes (no error) when nothing came;
///  - discard pending input.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace velmor::serial {

/// A port someone else holds; also what every other user of the robot's port is told while the
/// robot is taken for its firmware update (kind Busy both times).
inline constexpr std::string_view kPortBusy = "Serial port busy";

struct PortInfo {
  std::string name;  // "/dev/ttyACM0", "COM7"
  std::string vid;   // four hex digits, as the system writes them; empty if not USB
  std::string pid;
  std::string serial;  // USB serial number, possibly empty
};

/// The serial ports present. Errors: "Error while enumerating serial ports[: cause]".
/// In a test build, VELMOR_TEST_PORTS (entries "port,VID,PID,serial" separated by ';')
/// replaces the system's listing when it is set; else VELMOR_TEST_PORTS_FILE names a file
/// holding such a list (line breaks separate entries too), read again at every call. A file
/// that cannot be read gives "Error while enumerating serial ports: <path>: <the read error>".
Result<std::vector<PortInfo>> listPorts();

class Port {
 public:
  Port();  // closed; defined where Impl is complete
  Port(Port&&) noexcept;
  Port& operator=(Port&&) noexcept;
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  ~Port();

  /// Opens for exclusive use with the line settings above. Errors: "Serial port busy" (kind
  /// Busy), "Serial port not found" (kind NotFound), "Invalid serial port", or the system's text.
  static Result<Port> open(std::string_view name);

  /// Sets the 150 ms read wait. Error: "Timeout value invalid or not supported: <cause>".
  Status setReadWait();
  /// Discards pending input (and aborts pending reads).
  Status purgeInput();
  /// Reads up to `n` bytes, waiting at most 150 ms for the first one; 0 when nothing came.
  /// Errors: "Port has been closed: <cause>" when aborted, else the system's text.
  Result<std::size_t> read(std::uint8_t* buf, std::size_t n);
  /// Writes all of `data` (no time limit); returns the count written.
  Result<std::size_t> write(std::string_view data);
  void close();
  bool isOpen() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
/// The system's own listing (sysfs on Linux, SetupAPI on Windows), without the test seam.
Result<std::vector<PortInfo>> listSystemPorts();
/// Parses a port list in the VELMOR_TEST_PORTS form: entries "port,VID,PID,serial" separated
/// by ';' (an empty text is no ports; empty entries, as after a trailing ';', are skipped).
/// A malformed entry gives "Error while enumerating serial ports: ...".
Result<std::vector<PortInfo>> parsePortList(std::string_view text);
#ifdef _WIN32
/// The ids in a device instance ID such as "USB\VID_303A&PID_1001\F412FA001122". `serial`
/// only when the ID is the USB device's own (not an interface function's) and its last part
/// is a serial number the device reported (Windows makes up parts holding '&' otherwise).
struct UsbInstanceId {
  std::string vid, pid, serial;
  bool usb = false;
  bool device = false;
};
UsbInstanceId parseInstanceId(std::string id);
#else
/// The Linux listing over a tty class folder (normally /sys/class/tty).
Result<std::vector<PortInfo>> listTtyClass(const std::string& classDir);
#endif
}  // namespace detail

}  // namespace velmor::serial
