#pragma once
/// Owning an OS handle, and running cleanup at the end of a scope.
///  - `os::Fd` (POSIX) owns a file descriptor; `os::Handle` (Windows) owns a HANDLE, where both
///    nullptr and INVALID_HANDLE_VALUE mean "none". `os::NativeHandle` is the one this system
///    uses for files. Each closes what it holds when it goes, is moved, never copied.
///  - `os::Freed<T, Free>` lets the same owner hold a library's object (OpenSSL, libcurl, CNG)
///    that one function frees; `os::DeviceList` (Windows) holds a SetupAPI device list.
///  - `os::Defer` runs a function when the scope ends, for the other system objects (a DIR*, a
///    registry key, an attribute list) and for cleanup that is no object at all.
///  - The read and write loops over a native handle, and the one mapping per backend from the
///    system's error codes to an ErrorKind.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace velmor::os {

/// A move-only owner of one value of `Traits::Value` that `Traits::close` releases.
template <class Traits>
class Unique {
 public:
  using Value = typename Traits::Value;

  Unique() = default;
  explicit Unique(Value v) : v_(v) {}
  Unique(Unique&& o) noexcept : v_(o.release()) {}
  Unique& operator=(Unique&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;
  ~Unique() { reset(); }

  Value get() const { return v_; }
  bool valid() const { return Traits::valid(v_); }
  /// Gives up ownership without closing.
  Value release() { return std::exchange(v_, Traits::none()); }
  /// Closes what is held (a failure to close is not reported) and holds `v` instead.
  void reset(Value v = Traits::none()) {
    if (valid()) (void)Traits::close(v_);
    v_ = v;
  }
  /// Closes now and tells whether the system accepted it (errno or GetLastError say why not): a
  /// write the system had delayed can fail only here. Holding nothing is success.
  bool close() { return !valid() || Traits::close(release()); }

 private:
  Value v_ = Traits::none();
};

/// The traits of a pointer to a library's object that `free` releases, with null for none:
/// `os::Unique<os::Freed<EVP_PKEY, EVP_PKEY_free>>`. `T` may be `void` for the opaque handles
/// of CNG, with a function that closes them.
template <class T, void (*Free)(T*)>
struct Freed {
  using Value = T*;
  static Value none() { return nullptr; }
  static bool valid(Value p) { return p != nullptr; }
  static bool close(Value p) {
    Free(p);
    return true;
  }
};

#ifdef _WIN32
struct HandleTraits {
  using Value = void*;  // HANDLE, without pulling <windows.h> into every includer
  static Value none() { return nullptr; }
  static bool valid(Value h) {
    // INVALID_HANDLE_VALUE is the handle whose value is -1.
    return h != nullptr && reinterpret_cast<std::intptr_t>(h) != -1;
  }
  static bool close(Value h);
};
using Handle = Unique<HandleTraits>;
using NativeHandle = Handle;
/// A SetupAPI device information list (HDEVINFO), which SetupDiGetClassDevs gives as
/// INVALID_HANDLE_VALUE when it fails; destroyed with SetupDiDestroyDeviceInfoList.
struct DeviceListTraits {
  using Value = void*;
  static Value none() { return HandleTraits::none(); }
  static bool valid(Value h) { return HandleTraits::valid(h); }
  static bool close(Value h);
};
using DeviceList = Unique<DeviceListTraits>;
/// A Win32 error code (DWORD).
using SystemCode = unsigned long;
#else
struct FdTraits {
  using Value = int;
  static Value none() { return -1; }
  static bool valid(Value fd) { return fd >= 0; }
  static bool close(Value fd) { return ::close(fd) == 0; }
};
using Fd = Unique<FdTraits>;
using NativeHandle = Fd;
/// An errno value.
using SystemCode = int;
#endif

/// Runs `f` when it goes out of scope, unless dismissed.
template <class F>
class [[nodiscard]] Defer {
 public:
  explicit Defer(F f) : f_(std::move(f)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() {
    if (armed_) f_();
  }
  void dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

/// The kind a system error code stands for; the only place each backend maps its codes.
ErrorKind kindOf(SystemCode code);
/// The system's own text for `code` after `prefix`, with the kind of `code`.
Error systemError(SystemCode code, std::string_view prefix = {});
/// The error the last failed system call left (errno; GetLastError on Windows).
Error lastError(std::string_view prefix = {});

/// Reads from the current position until `max` bytes or the end, whichever comes first.
/// Errors: the system's text, kind from the code.
Result<std::string> readUpTo(NativeHandle::Value h, std::size_t max);
/// Writes all of `data`, in as few system calls as the system allows. Errors: the system's
/// text, kind from the code.
Status writeAll(NativeHandle::Value h, std::string_view data);

namespace detail {
/// One system read or write of at most `n` bytes (interrupted calls repeated); 0 from a read is
/// the end, a write that takes nothing is an error. The loops above are built on these.
Result<std::size_t> readOnce(NativeHandle::Value h, char* buf, std::size_t n);
Result<std::size_t> writeOnce(NativeHandle::Value h, const char* buf, std::size_t n);
}  // namespace detail

}  // namespace velmor::os
