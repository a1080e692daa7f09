#pragma once
/// Facts of the system the program is built for that callers would otherwise spell out per
/// system: a program's file name, the characters that separate folders in a path, what the
/// system does with a program file in use. Constants only, so each build compiles both sides
/// of every caller.

#include <array>
#include <string>
#include <string_view>

namespace velmor::os {

/// True in the Windows build, false in the POSIX one.
#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

/// What a program's file name ends in: ".exe" on Windows, nothing on POSIX.
inline constexpr std::string_view kProgramSuffix = kWindows ? ".exe" : "";

/// The file name of the program called `name` ("velmor", "esptool"): "velmor.exe" on Windows,
/// "velmor" on POSIX.
inline std::string programFile(std::string_view name) {
  std::string file(name);
  file += kProgramSuffix;
  return file;
}

/// The characters that end a folder's name inside a path: "/" on POSIX, "\" and "/" on
/// Windows.
inline constexpr std::string_view kPathSeparators = kWindows ? "\\/" : "/";

/// True where the system refuses to replace or remove a program file while a process runs from
/// it (Windows); POSIX replaces the name and the running process keeps its file.
inline constexpr bool kRunningProgramLocked = kWindows;

/// True where the person may move the per-user configuration folder through the environment
/// (XDG_CONFIG_HOME on POSIX), which a process another program starts need not inherit; on
/// Windows the system itself sets it (AppData) in every process of the user.
inline constexpr bool kConfigFromEnvironment = !kWindows;

/// Folders outside the user's home where programs installed for every user are put, whether
/// or not they are on PATH: "/opt/homebrew/bin" and "/usr/local/bin" on POSIX, none on
/// Windows.
#ifdef _WIN32
inline constexpr std::array<std::string_view, 0> kSharedProgramFolders{};
#else
inline constexpr std::array<std::string_view, 2> kSharedProgramFolders{"/opt/homebrew/bin",
                                                                       "/usr/local/bin"};
#endif

}  // namespace velmor::os
