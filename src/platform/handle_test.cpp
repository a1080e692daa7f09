#include "platform/handle.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/testsupport.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace velmor::os {
namespace {

// Opens `path` for reading and writing, creating it; the test's own way in, beside the code
// under test.
NativeHandle openRw(const std::string& path) {
#ifdef _WIN32
  return Handle(::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
#else
  return Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
#endif
}

void rewind(const NativeHandle& h) {
#ifdef _WIN32
  ::SetFilePointer(h.get(), 0, nullptr, FILE_BEGIN);
#else
  ::lseek(h.get(), 0, SEEK_SET);
#endif
}

// Whether the system still knows the raw value as an open handle.
bool isOpen(NativeHandle::Value v) {
#ifdef _WIN32
  DWORD flags = 0;
  return ::GetHandleInformation(v, &flags) != 0;
#else
  return ::fcntl(v, F_GETFD) != -1;
#endif
}

TEST(Handle, OwnerClosesExactlyWhatItHolds) {
  test::TempDir tmp;
  NativeHandle a = openRw((tmp / "a").string());
  ASSERT_TRUE(a.valid());
  const NativeHandle::Value raw = a.get();

  // Moving hands the handle over without closing it; the source holds nothing after.
  NativeHandle b = std::move(a);
  // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move): that state is the point
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), raw);
  EXPECT_TRUE(isOpen(raw));

  // Assigning over a holder closes what it held before.
  NativeHandle c = openRw((tmp / "c").string());
  const NativeHandle::Value rawC = c.get();
  c = std::move(b);
  EXPECT_FALSE(isOpen(rawC));
  EXPECT_TRUE(isOpen(raw));

  // release gives up ownership: the handle outlives its owner.
  NativeHandle::Value kept = c.release();
  { NativeHandle gone(std::move(c)); }
  EXPECT_TRUE(isOpen(kept));
  NativeHandle again(kept);
  EXPECT_TRUE(again.close());
  EXPECT_FALSE(again.valid());
  EXPECT_FALSE(isOpen(kept));
  // Closing what holds nothing succeeds and does nothing.
  EXPECT_TRUE(again.close());
}

#ifdef _WIN32
TEST(Handle, BothNoHandleValuesHoldNothing) {
  // nullptr and INVALID_HANDLE_VALUE both mean "no handle": neither is closed nor valid.
  for (HANDLE none : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    Handle h(none);
    EXPECT_FALSE(h.valid());
    EXPECT_TRUE(h.close());
  }
}
#endif

TEST(Handle, DeferRunsAtScopeEndUnlessDismissed) {
  std::vector<int> ran;
  {
    Defer first([&] { ran.push_back(1); });
    Defer second([&] { ran.push_back(2); });
    Defer dismissed([&] { ran.push_back(3); });
    dismissed.dismiss();
  }
  EXPECT_EQ(ran, (std::vector<int>{2, 1}));  // last made, first run
}

TEST(Handle, ReadAndWriteLoopsCarryEveryByte) {
  test::TempDir tmp;
  // Sizes around the read chunk and far past it, a limit below, at and above each.
  struct Case {
    std::size_t size;
    std::size_t limit;
  } cases[] = {
      {0, 10},        {5, 5},           {5, 3},           {5, 100},         {65536, 65536},
      {65537, 65536}, {65537, 1 << 20}, {300000, 299999}, {300000, 300000}, {300000, 400000},
  };
  for (const auto& c : cases) {
    std::string data(c.size, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
    NativeHandle h = openRw((tmp / "data").string());
    ASSERT_TRUE(h.valid());
    Status wrote = writeAll(h.get(), data);
    ASSERT_TRUE(wrote.ok()) << wrote.errorText();
    rewind(h);
    Result<std::string> got = readUpTo(h.get(), c.limit);
    ASSERT_TRUE(got.ok()) << got.errorText();
    EXPECT_EQ(*got, data.substr(0, c.limit)) << c.size << " limited to " << c.limit;
  }
}

TEST(Handle, LoopsReportTheSystemError) {
  // A handle that was closed: both loops fail with the system's text instead of looping.
  test::TempDir tmp;
  NativeHandle h = openRw((tmp / "x").string());
  NativeHandle::Value raw = h.get();
  ASSERT_TRUE(h.close());
  Result<std::string> got = readUpTo(raw, 10);
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.errorText().empty());
  Status wrote = writeAll(raw, "abc");
  ASSERT_FALSE(wrote.ok());
  EXPECT_FALSE(wrote.errorText().empty());
}

TEST(Handle, SystemCodesMapToKinds) {
  struct Case {
    SystemCode code;
    ErrorKind kind;
  } cases[] = {
#ifdef _WIN32
      {ERROR_FILE_NOT_FOUND, ErrorKind::NotFound},
      {ERROR_PATH_NOT_FOUND, ErrorKind::NotFound},
      {ERROR_FILE_EXISTS, ErrorKind::Exists},
      {ERROR_ALREADY_EXISTS, ErrorKind::Exists},
      {ERROR_SHARING_VIOLATION, ErrorKind::Busy},
      {ERROR_CANT_RESOLVE_FILENAME, ErrorKind::LinkRefused},
      {ERROR_FILE_TOO_LARGE, ErrorKind::TooLarge},
      {ERROR_SEM_TIMEOUT, ErrorKind::Timeout},
      {ERROR_ACCESS_DENIED, ErrorKind::Other},
      {ERROR_DISK_FULL, ErrorKind::Other},
#else
      {ENOENT, ErrorKind::NotFound}, {ENXIO, ErrorKind::NotFound},
      {EEXIST, ErrorKind::Exists},   {EBUSY, ErrorKind::Busy},
      {EAGAIN, ErrorKind::Busy},     {ELOOP, ErrorKind::LinkRefused},
      {EFBIG, ErrorKind::TooLarge},  {ETIMEDOUT, ErrorKind::Timeout},
      {EACCES, ErrorKind::Other},    {ENOSPC, ErrorKind::Other},
#endif
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kindOf(c.code), c.kind) << c.code;
    Error e = systemError(c.code, "open x: ");
    EXPECT_EQ(e.kind, c.kind) << c.code;
    // The prefix, then the system's own text for the code.
    EXPECT_EQ(e.text.rfind("open x: ", 0), 0u) << e.text;
    EXPECT_GT(e.text.size(), 8u) << c.code;
  }
}

}  // namespace
}  // namespace velmor::os
