#pragma once
/// A handle on the workspace folder through which every access of one tool call is made.
/// Every name is a path relative to that folder ("/" and "\" both separate) and is resolved
/// below it: "..", absolute or drive forms, and links whose target lies outside all fail,
/// also when a folder on the path is swapped for a link between a check and the use.
///  - Linux: openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), falling back to a
///    component-by-component openat walk with O_NOFOLLOW.
///  - Windows: NtCreateFile relative to the folder's handle, component by component, with
///    FILE_OPEN_REPARSE_POINT, refusing reparse points.
/// Errors carry the kind of the system's code (NotFound, Exists, LinkRefused, ...), which is
/// what callers decide by; the text is the system's reason, which a caller may pass on to the
/// person (the firmware update does) but never decides by.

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

/// A file or folder below the workspace held open, so that the path under which it is found
/// can be asked of the system later (Dir::pathOf); closed by its destructor.
class Held {
 private:
  friend class Dir;
  friend class Reader;
  os::NativeHandle h_;
};

/// An open file for reading; closed by its destructor.
class Reader : public Held {
 public:
  /// Reads up to `n` bytes; fewer only at the end.
  Result<std::string> read(std::size_t n);
};

/// Examines a full path without following a link in its last component (for the workspace
/// folder itself, before a handle is opened on it). Kind Missing when nothing is there.
Result<Info> lstatPath(const std::string& path);

/// Whether this process may make files in the folder `path`, asked of the system without making
/// or changing anything: POSIX asks faccessat for write and search with the effective ids (which
/// also refuses an immutable folder or a read-only file system); Windows asks AccessCheck
/// whether the folder's security descriptor grants this process's token the rights to add files
/// and folders, then opens the folder with those rights (which a read-only volume refuses).
/// Fails, with the system's text, when the folder cannot be asked (it is gone, or its
/// descriptor cannot be read).
Result<bool> mayAddFiles(const std::string& path);

namespace detail {
/// The components of a relative name, "/" and "\" both separating; empty and "." components
/// drop out. False, refusing the whole name, for an empty or rooted name, a ".." component or a
/// NUL byte: nothing may climb out, and a NUL would cut the name short at the system call.
bool split(std::string_view rel, std::vector<std::string_view>& out);
}  // namespace detail

/// Where the system offers two ways, the Linux handle takes the better one it has; tests choose
/// the fallback to cover it too. No effect elsewhere.
struct Ways {
  bool walk = false;  // resolve names by the openat walk even where openat2 exists
  /// Write a new file under a hidden temporary name and rename it into place, as where the file
  /// system offers no unnamed files.
  bool namedTemporary = false;
};

class Dir {
 public:
  /// Opens the workspace folder itself (it must be a real folder, not a link); the handle then
  /// works in `ways`.
  static Result<Dir> open(const std::string& path, Ways ways = {});

  /// Examines `rel` without following a link in its last component. Result kind Missing
  /// (as a value, not an error) when nothing of that name exists; an error for other
  /// failures.
  Result<Info> lstat(std::string_view rel) const;
  /// Examines `rel` following links, confined below the folder. Where the system cannot
  /// follow a link confined (Windows; Linux without openat2) a link anywhere on the path fails.
  Result<Info> stat(std::string_view rel) const;
  Result<Reader> openRead(std::string_view rel) const;
  /// Creates a new file exclusively (fails with kind Exists when anything of that name
  /// exists, never replacing it), with exactly `mode` (POSIX), holding exactly `data`. The file is
  /// written under no name (or a hidden temporary one) and given its name only once whole, so a
  /// failure leaves neither the file nor a temporary behind. An error of kind Write when
  /// writing the data failed; any other kind when the file could not be made or named.
  Status createExclusive(std::string_view rel, std::string_view data, unsigned mode = 0600) const;
  /// Removes the file `rel`, never a folder and never what a link names (POSIX removes the link
  /// itself; Windows refuses a reparse point, kind LinkRefused). Errors: the system's, kind
  /// NotFound when nothing of that name is there.
  Status removeFile(std::string_view rel) const;
  /// Makes the file `rel`, which another program wrote, exactly `mode` (POSIX) and puts it and
  /// the folder that holds it on the disk; a link in its place is refused (kind LinkRefused on
  /// POSIX), never followed.
  Status settle(std::string_view rel, unsigned mode) const;
  /// True when the full path `path` names, without following a final link, this very folder.
  bool isAt(const std::string& path) const;
  /// The folder's own handle, for starting a program in it (process::runIn).
  const os::NativeHandle& handle() const { return root_; }
  /// Holds the folder `rel` open ("." for the workspace itself), reached without following a
  /// link anywhere on the way; kind LinkRefused when a link is met, an error too when `rel` is
  /// no folder.
  Result<Held> holdFolder(std::string_view rel) const;
  /// The full path, in the system's own form, of what `held` is now: the name the system keeps
  /// for the open handle (/proc/self/fd on Linux; GetFinalPathNameByHandleW on Windows, without
  /// its \\?\ prefix), so a folder on the way swapped for a link since `held` was opened does
  /// not redirect it. Fails when that path no longer lies below the workspace folder (or is
  /// it), or no longer leads, without a link, to that very object (it was removed or moved).
  /// A program given the path opens it again by name: from here to that open the path is
  /// protected by nothing.
  Result<std::string> pathOf(const Held& held) const;
  /// Reads at most `max` entries of the folder `rel` ("." for the workspace itself), in the
  /// order the file system delivers them; "." and ".." are never delivered. An error of kind
  /// Read when the folder was opened but reading its entries failed; any other kind when it
  /// could not be opened.
  Result<std::vector<Entry>> entries(std::string_view rel, std::size_t max) const;

 private:
  os::NativeHandle root_;
  Ways ways_;
};

}  // namespace velmor::wsdir
