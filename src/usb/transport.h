#pragma once
/// The byte stream to one robot. The line protocol in link.h only opens, reads with a time
/// limit, writes, discards input and closes; the serial port is the transport of the program,
/// and tests put a scripted robot in its place to replay answers, delays and faults on every
/// system without a port.
///
/// A read is the only place an exchange waits; the exchange asks for at most kReadWait at a
/// time and looks at its link's cancel between reads, so no transport needs to be interrupted.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/result.h"
#include "usb/limits.h"

namespace velmor::usb {

class Transport {
 public:
  Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  virtual ~Transport() = default;

  /// Opens `port` for the exclusive use of this transport. Errors are the port's own texts
  /// ("Serial port busy", "Serial port not found", ...).
  virtual Status open(std::string_view port) = 0;
  /// Reads up to `n` bytes, waiting at most about `wait` for the first one; 0 when nothing
  /// came in that time. An error means the robot is gone.
  virtual Result<std::size_t> read(std::uint8_t* buf, std::size_t n, Duration wait) = 0;
  /// Writes `data`; returns the count written (less than all of it is a failed request).
  virtual Result<std::size_t> write(std::string_view data) = 0;
  /// Throws away whatever arrived and was not read yet.
  virtual Status discard() = 0;
  /// Releases the port; reads and writes fail afterwards. Closing twice is harmless.
  virtual void close() = 0;
};

/// The serial port at 115200 8N1 (platform/serial.h), not yet open.
std::unique_ptr<Transport> serialTransport();

/// Makes the transport for each link connect() opens: serialTransport in the program; tests hand
/// in a scripted robot, so a tool call's approval can run against it.
using Transports = std::function<std::unique_ptr<Transport>()>;

}  // namespace velmor::usb
