#pragma once
/// A handle on the workspace folder through which every access of one tool call is made.
/// Every name is a path relative to that folder ("/" and "\" both separate) and is resolved
/// below it: "..", absolute or drive forms, and links whose target lies outside all fail,
/// also when a folder on the path is swapped for a link between a check and the use.
///  - Linux: openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), falling back to a
///    component-by-component openat walk with O_NOFOLLOW.
///  - Windows: NtCreateFile relative to the folder's handle, component by component, with
///    FILE_OPEN_REPARSE_POINT, refusing reparse points.
/// Errors carry the kind of the system's code (NotFound, Exists, LinkRefused, ...); the text is
/// for a log, never for deciding.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle.h"
#include "platform/result.h"

namespace velmor::wsdir {

enum class Kind { Missing, File, Folder, Link, Other };

struct Info {
  Kind kind = Kind::Missing;
  std::uint64_t size = 0;
};

struct Entry {
  std::string name;         // UTF-8
  Kind kind = Kind::Other;  // as the listing reports it, links not followed
};

/// An open file for reading; closed by its destructor.
class Reader {
 public:
  /// Reads up to `n` bytes; fewer only at the end.
  Result<std::string> read(std::size_t n);

 private:
  friend class Dir;
  os::NativeHandle h_;
};

/// Examines a full path without following a link in its last component (for the workspace
/// folder itself, before a handle is opened on it). Kind Missing when nothing is there.
Result<Info> lstatPath(const std::string& path);

namespace detail {
/// The components of a relative name, "/" and "\" both separating; empty and "." components
/// drop out. False, refusing the whole name, for an empty or rooted name, a ".." component or a
/// NUL byte: nothing may climb out, and a NUL would cut the name short at the system call.
bool split(std::string_view rel, std::vector<std::string_view>& out);
}  // namespace detail

#ifdef VELMOR_TESTING
/// Makes the Linux handle use its openat walk even where openat2 exists, so tests cover both;
/// no effect elsewhere.
void forceWalkFallback(bool on);
#endif

class Dir {
 public:
  /// Opens the workspace folder itself (it must be a real folder, not a link).
  static Result<Dir> open(const std::string& path);

  /// Examines `rel` without following a link in its last component. Result kind Missing
  /// (as a value, not an error) when nothing of that name exists; an error for other
  /// failures.
  Result<Info> lstat(std::string_view rel) const;
  /// Examines `rel` following links, confined below the folder. Where the system cannot
  /// follow a link confined (Windows; Linux without openat2) a link anywhere on the path fails.
  Result<Info> stat(std::string_view rel) const;
  Result<Reader> openRead(std::string_view rel) const;
  /// Creates a new file exclusively (fails when anything of that name exists), mode 0600,
  /// and writes `data` into it. An error of kind Write when the file was made but writing
  /// into it failed; any other kind when it could not be made.
  Status createExclusive(std::string_view rel, std::string_view data) const;
  /// Reads at most `max` entries of the folder `rel` ("." for the workspace itself), in the
  /// order the file system delivers them; "." and ".." are never delivered. An error of kind
  /// Read when the folder was opened but reading its entries failed; any other kind when it
  /// could not be opened.
  Result<std::vector<Entry>> entries(std::string_view rel, std::size_t max) const;

 private:
  os::NativeHandle root_;
};

}  // namespace velmor::wsdir
