#include <windows.h>
// windows.h first: the setup headers depend on it.
#include <cfgmgr32.h>
#include <setupapi.h>

#include <algorithm>

#include "platform/handle.h"
#include "platform/serial.h"
#include "platform/winstr.h"
#include "text/text.h"

namespace velmor::serial {

namespace {

// GUID_DEVINTERFACE_COMPORT; ntddser.h, which declares it, needs the kernel-mode headers.
constexpr GUID kComPortInterface = {
    0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};

// GUID_DEVCLASS_PORTS.
constexpr GUID kPortsClass = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

std::string lastText() { return win::systemText(GetLastError()); }

using UsbId = detail::UsbInstanceId;

std::string deviceId(DEVINST inst) {
  wchar_t buf[MAX_DEVICE_ID_LEN + 1] = {};
  if (CM_Get_Device_IDW(inst, buf, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return {};
  return win::narrow(buf);
}

std::string portName(HDEVINFO set, SP_DEVINFO_DATA* info) {
  HKEY key = SetupDiOpenDevRegKey(set, info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return {};
  os::Defer closeKey([key] { RegCloseKey(key); });
  wchar_t buf[256] = {};
  DWORD size = sizeof buf - sizeof(wchar_t);
  DWORD type = 0;
  LONG r = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  if (r != ERROR_SUCCESS || type != REG_SZ) return {};
  return win::narrow(std::wstring_view(buf, wcsnlen(buf, size / sizeof(wchar_t))));
}

}  // namespace

struct Port::Impl {
  os::Handle h;
};

Port::Port() = default;
Port::Port(Port&&) noexcept = default;
Port& Port::operator=(Port&&) noexcept = default;
Port::~Port() = default;

namespace {
COMMTIMEOUTS readWait() {
  // Return at once with what is there; otherwise wait up to 150 ms for the first byte.
  return {.ReadIntervalTimeout = MAXDWORD,
          .ReadTotalTimeoutMultiplier = MAXDWORD,
          .ReadTotalTimeoutConstant = 150,
          .WriteTotalTimeoutMultiplier = 0,
          .WriteTotalTimeoutConstant = 0};
}

// The robot's line: 115200 baud, 8 data bits, no parity, one stop bit; no flow control, no
// byte dropped or replaced, no error that stops the port, and DTR and RTS raised for as long as
// it is open. What is not named stays as the driver has it.
void setLine(DCB& dcb) {
  dcb.BaudRate = CBR_115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = dcb.fInX = dcb.fNull = dcb.fAbortOnError = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
}
}  // namespace

Result<Port> Port::open(std::string_view name) {
  std::string path(name);
  if (path.rfind("\\\\.\\", 0) != 0) path = "\\\\.\\" + path;
  auto impl = std::make_unique<Impl>();
  impl->h = os::Handle(CreateFileW(win::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                   nullptr, OPEN_EXISTING, 0, nullptr));
  if (!impl->h.valid()) {
    DWORD e = GetLastError();
    // A COM port that another program holds answers "access denied".
    if (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION)
      return fail(ErrorKind::Busy, std::string(kPortBusy));
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
      return fail(ErrorKind::NotFound, "Serial port not found");
    return os::systemError(e);
  }
  HANDLE h = impl->h.get();
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(h, &dcb)) return fail("Invalid serial port");
  setLine(dcb);
  if (!SetCommState(h, &dcb)) return fail("Invalid serial port");
  COMMTIMEOUTS t = readWait();
  if (!SetCommTimeouts(h, &t)) return fail("Invalid serial port");
  Port port;
  port.impl_ = std::move(impl);
  return port;
}

Status Port::setReadWait() {
  if (!isOpen())
    return fail("Timeout value invalid or not supported: " + win::systemText(ERROR_INVALID_HANDLE));
  COMMTIMEOUTS t = readWait();
  if (!SetCommTimeouts(impl_->h.get(), &t))
    return fail("Timeout value invalid or not supported: " + lastText());
  return {};
}

Status Port::purgeInput() {
  if (!isOpen()) return fail(win::systemText(ERROR_INVALID_HANDLE));
  if (!PurgeComm(impl_->h.get(), PURGE_RXABORT | PURGE_RXCLEAR)) return fail(lastText());
  return {};
}

Result<std::size_t> Port::read(std::uint8_t* buf, std::size_t n) {
  if (!isOpen()) return fail("Port has been closed: " + win::systemText(ERROR_INVALID_HANDLE));
  if (n == 0) return std::size_t{0};
  DWORD got = 0;
  DWORD want = n > 0x10000000u ? 0x10000000u : static_cast<DWORD>(n);
  if (!ReadFile(impl_->h.get(), buf, want, &got, nullptr)) {
    DWORD e = GetLastError();
    if (e == ERROR_OPERATION_ABORTED) return fail("Port has been closed: " + win::systemText(e));
    return fail(win::systemText(e));
  }
  return static_cast<std::size_t>(got);
}

Result<std::size_t> Port::write(std::string_view data) {
  if (!isOpen()) return fail(win::systemText(ERROR_INVALID_HANDLE));
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t left = data.size() - done;
    DWORD chunk = left > 0x10000000u ? 0x10000000u : static_cast<DWORD>(left);
    DWORD wrote = 0;
    if (!WriteFile(impl_->h.get(), data.data() + done, chunk, &wrote, nullptr))
      return fail(lastText());
    if (wrote == 0) return fail(win::systemText(ERROR_WRITE_FAULT));
    done += wrote;
  }
  return done;
}

void Port::close() { impl_.reset(); }

bool Port::isOpen() const { return impl_ && impl_->h.valid(); }

namespace detail {

UsbInstanceId parseInstanceId(std::string id) {
  UsbInstanceId out;
  id = text::upper(id);
  if (id.rfind("USB\\", 0) != 0) return out;
  std::size_t second = id.find('\\', 4);
  std::string hardware = id.substr(4, second == std::string::npos ? std::string::npos : second - 4);
  std::size_t v = hardware.find("VID_");
  std::size_t p = hardware.find("PID_");
  if (v == std::string::npos || p == std::string::npos || v + 8 > hardware.size() ||
      p + 8 > hardware.size()) {
    return out;
  }
  auto hex4 = [](const std::string& t) {
    return std::all_of(t.begin(), t.end(), text::isHexDigit);
  };
  if (!hex4(hardware.substr(v + 4, 4)) || !hex4(hardware.substr(p + 4, 4))) return out;
  out.usb = true;
  out.vid = hardware.substr(v + 4, 4);
  out.pid = hardware.substr(p + 4, 4);
  out.device = hardware == "VID_" + out.vid + "&PID_" + out.pid;
  if (second == std::string::npos) return out;
  std::string rest = id.substr(second + 1);
  if (out.device && !rest.empty() && rest.find('&') == std::string::npos &&
      rest.find('\\') == std::string::npos) {
    out.serial = rest;
  }
  return out;
}

namespace {
// Adds the ports of one device set; names already listed are skipped.
Status addPorts(HDEVINFO set, bool comOnly, std::vector<PortInfo>& out) {
  for (DWORD i = 0;; ++i) {
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    if (!SetupDiEnumDeviceInfo(set, i, &info)) {
      DWORD e = GetLastError();
      if (e == ERROR_NO_MORE_ITEMS) return {};
      return fail("Error while enumerating serial ports: " + win::systemText(e));
    }
    PortInfo port;
    port.name = portName(set, &info);
    if (port.name.empty()) continue;
    if (comOnly && (port.name.size() < 3 || (port.name[0] != 'C' && port.name[0] != 'c')))
      continue;  // LPTn
    bool seen = false;
    for (const auto& p : out) seen = seen || p.name == port.name;
    if (seen) continue;
    UsbId id = parseInstanceId(deviceId(info.DevInst));
    if (id.usb && !id.device) {
      // An interface function of a composite device: the serial number belongs to the parent.
      DEVINST parent = 0;
      if (CM_Get_Parent(&parent, info.DevInst, 0) == CR_SUCCESS) {
        UsbId up = parseInstanceId(deviceId(parent));
        if (up.usb && up.device && up.vid == id.vid && up.pid == id.pid) id.serial = up.serial;
      }
    }
    port.vid = id.vid;
    port.pid = id.pid;
    port.serial = id.serial;
    out.push_back(std::move(port));
  }
}
}  // namespace

Result<std::vector<PortInfo>> listSystemPorts() {
  std::vector<PortInfo> out;
  // Ports that register the COM port interface (usbser and most drivers), then the Ports setup
  // class for drivers that do not.
  const GUID* guids[] = {&kComPortInterface, &kPortsClass};
  for (int k = 0; k < 2; ++k) {
    DWORD flags = k == 0 ? static_cast<DWORD>(DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)
                         : static_cast<DWORD>(DIGCF_PRESENT);
    os::DeviceList set(SetupDiGetClassDevsW(guids[k], nullptr, nullptr, flags));
    if (!set.valid()) return fail("Error while enumerating serial ports: " + lastText());
    if (Status st = addPorts(set.get(), k == 1, out); !st) return st.error();
  }
  return out;
}

}  // namespace detail

}  // namespace velmor::serial
