#include "usb/transport.h"

#include <chrono>

#include "platform/serial.h"

namespace velmor::usb {

namespace {

class SerialTransport final : public Transport {
 public:
  Status open(std::string_view name) override {
    auto opened = serial::Port::open(name);
    if (!opened) return opened.error();
    if (auto st = opened->setReadWait(); !st) {
      opened->close();
      return st.error();
    }
    port_ = std::move(*opened);
    return {};
  }

  Result<std::size_t> read(std::uint8_t* buf, std::size_t n, Duration wait) override {
    // The port itself waits up to 150 ms per read; longer waits are made of several.
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto got = port_.read(buf, n);
      if (!got || *got > 0 || std::chrono::steady_clock::now() >= until) return got;
    }
  }

  Result<std::size_t> write(std::string_view data) override { return port_.write(data); }
  Status discard() override { return port_.purgeInput(); }
  void close() override { port_.close(); }

 private:
  serial::Port port_;
};

}  // namespace

std::unique_ptr<Transport> serialTransport() { return std::make_unique<SerialTransport>(); }

}  // namespace velmor::usb
