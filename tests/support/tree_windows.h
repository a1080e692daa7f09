#pragma once
// Removing a folder tree on Windows without following what is linked inside it: shared by the
// tests' temporary folders and the test kit's runner, which links nothing of the tests' own.

#include <windows.h>

#include <string>

#include "platform/handle.h"

namespace velmor::test {

/// Removes a folder with everything in it. A link or junction inside is removed itself, never
/// followed: the C++ library's remove_all reads a junction as the folder it leads to and would
/// empty that folder first. Read-only files are made writable first.
inline void removeTree(const std::wstring& dir) {
  WIN32_FIND_DATAW found{};
  HANDLE h = ::FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &found,
                                FindExSearchNameMatch, nullptr, 0);
  if (h != INVALID_HANDLE_VALUE) {
    os::Defer closing([h] { ::FindClose(h); });
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = dir + L"\\" + name;
      const DWORD a = found.dwFileAttributes;
      if (a & FILE_ATTRIBUTE_READONLY)
        ::SetFileAttributesW(path.c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
      if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
        removeTree(path);
      } else if (a & FILE_ATTRIBUTE_DIRECTORY) {
        // A folder link or junction; under Wine a Unix link to a folder, which only unlinks.
        if (!::RemoveDirectoryW(path.c_str())) ::DeleteFileW(path.c_str());
      } else {
        ::DeleteFileW(path.c_str());
      }
    } while (::FindNextFileW(h, &found));
  }
  ::RemoveDirectoryW(dir.c_str());
}

}  // namespace velmor::test
