#pragma once
/// The process's standard streams.
///  - Protocol bytes (MCP) go through readInput/writeOutput untouched: binary mode on Windows,
///    so no CRLF translation ever happens.
///  - Text for people goes through print/printErr: on a Windows console through WriteConsoleW
///    so Russian shows; raw UTF-8 when the stream is a pipe or a file.
///  - Answers typed at the menu come through readLine: ReadConsoleW on a Windows console, so
///    "да" typed there arrives as UTF-8.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace velmor::console {

/// What the program's entry point is handed its arguments in: UTF-16 on Windows (`wmain`),
/// bytes on POSIX (`main`).
#ifdef _WIN32
using ArgChar = wchar_t;
#else
using ArgChar = char;
#endif

/// Sets the standard streams up for the whole run, first thing in the entry point: binary mode
/// on Windows, so protocol bytes pass unchanged; on POSIX a closed output (an assistant that
/// went away) makes the write fail instead of the process being killed by SIGPIPE.
void prepare();

/// The program's arguments after its own name, as UTF-8.
std::vector<std::string> arguments(int argc, ArgChar** argv);

/// Reads up to `n` bytes of standard input; 0 at its end.
Result<std::size_t> readInput(char* buf, std::size_t n);
/// Writes all bytes to standard output.
Status writeOutput(std::string_view bytes);

void print(std::string_view text);
void printErr(std::string_view text);

/// One line of standard input up to and including its LF, read through a shared 4096-byte
/// buffer; what was read before the end of input or a failure (possibly nothing) otherwise.
/// Nothing at all at the end of input.
std::optional<std::string> readLine();

}  // namespace velmor::console
