#pragma once
/// Files and folders. All paths are UTF-8; the Windows backend converts to UTF-16 and uses
/// the W functions only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/handle.h"
#include "platform/result.h"

namespace velmor::fs {

/// The platform's path joiner: "/" on POSIX, "\" on Windows; the result is cleaned of doubled
/// separators and "." / ".." elements.
std::string join(std::string_view a, std::string_view b);

/// The folder that holds `path`: what stands before its last separator (os::kPathSeparators),
/// the separator itself when that is the first character, "." when there is none.
std::string folderOf(std::string_view path);

/// The last name of `path`: what follows its last separator, the whole path when there is none.
std::string_view fileName(std::string_view path);

namespace detail {
/// `head` (a volume and/or root separator, kept as is) followed by `rest` cleaned lexically:
/// empty and "." elements dropped, each ".." removing the element before it.
std::string cleanElements(std::string_view head, std::string_view rest, char sep);
/// Opens `path` for reading as readRegularFile does: a final link is never followed and
/// anything but a regular file is refused. Each backend has its own.
Result<os::NativeHandle> openRegularForReading(const std::string& path);
/// The handles behind File::openAppend and File::openAppendExisting, under their rules.
Result<os::NativeHandle> openForAppend(const std::string& path, unsigned mode);
Result<os::NativeHandle> openExistingForAppend(const std::string& path);
/// One try, without waiting, at the lock that File::lock takes on `h`: Busy while another holder
/// keeps it (or the try was interrupted), Failed on any other error (a file system without locks).
enum class LockTry { Taken, Busy, Failed };
LockTry tryLockOnce(os::NativeHandle::Value h);
/// The system's error for a name that is taken (EEXIST, ERROR_FILE_EXISTS; kind Exists), as
/// an open of `path` reports it.
Error nameTaken(const std::string& path);
/// True when `name` is one createTemp makes with `prefix`: the prefix, then 1 to 10 decimal
/// digits without a leading zero (a lone "0" included).
bool tempName(std::string_view name, std::string_view prefix);
/// Removes the regular file `path` when no live process has it open; false when it stays
/// (held, not a regular file, gone, or no way to tell). POSIX looks for an open descriptor of
/// it under /proc; Windows deletes it, which fails for a file a process keeps open the way
/// createTemp opens it (no sharing of any kind). Each backend has its own.
bool removeUnheld(const std::string& path);
/// Waits `d`, as the system's clock does; on POSIX, while a temporary file holds the
/// interruptions, one that would end the process cuts the wait short and stays held.
void waitUnlessInterrupted(std::chrono::milliseconds d);
}  // namespace detail

/// The whole file, or nothing when it does not exist; other failures are errors with the
/// system's text.
Result<std::optional<std::string>> readFileIfExists(const std::string& path);
Result<std::string> readFile(const std::string& path);
/// Up to `max` bytes of the file from byte `offset`: fewer at its end, none at or past it.
/// Readers share the file with writers that append to it meanwhile.
Result<std::string> readAt(const std::string& path, std::uint64_t offset, std::size_t max);
/// The file's size in bytes.
Result<std::uint64_t> fileSize(const std::string& path);
/// Like readFileIfExists for a file that someone else may have placed: a final link is never
/// followed, anything but a regular file (a folder, a device, a pipe) is refused before a byte
/// is read, so the call never blocks, and a file longer than `limit` bytes is refused. The kinds
/// say which: LinkRefused ("open <path>: not a regular file (a link)"), NotRegular ("open
/// <path>: not a regular file"), TooLarge ("read <path>: larger than <limit> bytes"); other
/// failures carry the system's text and kind.
Result<std::optional<std::string>> readRegularFile(const std::string& path, std::size_t limit);

/// Opens `path` for reading and writing, creating it with `mode` when missing, for a file whose
/// only use is its lock (platform/lock.h): under the rules of File::openAppend, a final link and
/// anything but a regular file are refused (kinds LinkRefused, NotRegular) without waiting on
/// it, and an existing file whose permissions allow more than `mode` is narrowed to `mode`
/// (POSIX). Nothing is read or written through it here.
Result<os::NativeHandle> openLockFile(const std::string& path, unsigned mode);

/// True when `path` names, without following a final link, the very file `h` has open (not one
/// put in its place since, nor nothing).
bool isAt(const os::NativeHandle& h, const std::string& path);

/// The running program's own bytes: on Linux through /proc/self/exe, which is the file that
/// runs even after its path was replaced; on Windows the module file (long paths included).
Result<std::string> readExecutable();

/// Who besides this user may change a folder.
enum class Access {
  Missing,      // nothing is there
  Own,          // this user's alone
  OtherOwner,   // POSIX: another user owns it
  OthersWrite,  // POSIX: its group or everyone may write in it
};
/// Who may change the folder `path`, links followed. POSIX: its owner against this process's
/// effective user, then its group and others' write bits. Windows answers Own for any existing
/// folder: its files have no owner or mode bits to read here; the configuration folder lies in
/// the user's profile, whose access list admits that user alone. Errors: the system's
/// ("stat <path>: <text>"); a file that is no folder is Own, the caller's own read refuses it.
Result<Access> folderAccess(const std::string& path);
/// The same for a folder that holds the one a program keeps its files in, under the rule ssh
/// applies to the folders above its own: POSIX: OtherOwner when neither this process's
/// effective user nor root owns it; OthersWrite when its group or everyone may write in it
/// without the sticky bit (with it, only a name's owner may rename or remove it, as in /tmp);
/// otherwise Own. Windows answers Own without asking the system, as folderAccess has nothing to
/// read either.
Result<Access> parentAccess(const std::string& path);

/// Creates the folder and its missing parents with `mode` (POSIX), each new name put on the disk
/// (its parent synced) before the next.
Status makeDirs(const std::string& path, unsigned mode);
/// Creates a new folder in `dir` named `prefix` + random digits, for the owner only (`mode`,
/// POSIX); never an existing one, and on the disk (`dir` synced) when it returns. Returns its path.
Result<std::string> makeUniqueDir(const std::string& dir, std::string_view prefix, unsigned mode);
/// The names in the folder `path` ("." and ".." left out), in no set order. Errors: "open
/// <path>: <the system's text>", kind NotFound when it is not there.
Result<std::vector<std::string>> listFolder(const std::string& path);
/// Deletes the folder `path` when it is empty. Errors: "rmdir <path>: <the system's text>".
Status removeEmptyFolder(const std::string& path);
/// Removes from `dir` the temporary files that createTemp made there with `prefix` and that an
/// ended process left behind (a crash, a power cut): regular files whose names are exactly
/// createTemp's and that no live process holds open. Anything else of that prefix stays, and so
/// does a file that cannot be removed. Returns the names removed; a folder that cannot be read
/// gives none.
std::vector<std::string> removeLeftoverTemps(const std::string& dir, std::string_view prefix);
/// Deletes the file (a link itself, not what it names), and syncs its folder so that the removal
/// lasts through a power cut. Errors: "remove <path>: <the system's text>"; kind NotFound when it
/// is not there; kind Busy as renameReplace's, for a file in use.
Status removeFile(const std::string& path);
/// Replaces `to` by `from`; on Windows with MOVEFILE_WRITE_THROUGH, so the move is on the disk
/// when it returns. Errors: "rename <to>: <the system's text>"; kind Busy only when `to` is in
/// use (on Windows: a program runs from it, or it is open without FILE_SHARE_DELETE, which the
/// system reports as a sharing violation), never for a read-only or protected `to`.
Status renameReplace(const std::string& from, const std::string& to);
/// Puts a folder's entries (a rename, a new or removed name) on the disk: fsync of the folder on
/// POSIX; on Windows a flush of the folder where the file system allows it (renames also write
/// through by themselves).
Status syncFolder(const std::string& path);
bool isDirectory(const std::string& path);
/// True for a regular file, links followed.
bool isRegularFile(const std::string& path);
bool exists(const std::string& path);
/// True for a regular file, links followed, that this process may start: on POSIX one with
/// the execute permission for us; on Windows any regular file.
bool isRunnable(const std::string& path);
/// True for a full path, one that names the same place whatever the current folder and drive:
/// on POSIX it starts with "/"; on Windows a drive letter with its root separator ("C:\\") or
/// a UNC path ("\\\\host\\share"), never a drive-relative or root-relative one.
bool isAbsolute(std::string_view path);

/// A file opened for writing; closed by the destructor if still open.
class File {
 public:
  File() = default;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  /// Closes the file; a temporary file that was never put in place is removed.
  ~File();

  /// Creates a new file exclusively in `dir` named `prefix` + random decimal digits: a
  /// temporary file, which `replace` puts in place and `discard` removes; the destructor removes
  /// it too when neither happened, so no failure leaves it behind. Nor does an interruption
  /// that ends the process meanwhile, however many temporary files live at once. POSIX: SIGINT,
  /// SIGTERM and SIGHUP are held on the calling thread while the file lives (a Ctrl+C waits
  /// until the file is in place or gone: the time of the write under way), and one that came
  /// meanwhile and ends the process (neither ignored nor handled) cancels `replace` and `place`
  /// before the new name: the file goes, the target is as it was, and the signal arrives. Files
  /// made one within another's life end in the reverse order, on the thread that made them.
  /// Windows: the file is marked for deletion while it is open, so the system removes it when the
  /// process ends in any way (a console control event, a kill); `replace` and `place` lift the mark
  /// just before the rename.
  static Result<File> createTemp(const std::string& dir, std::string_view prefix);
  /// Opens for appending (and reading, for lastByte), creating with `mode` when missing, under
  /// the rules of readRegularFile: a final link and anything but a regular file are refused
  /// (kinds LinkRefused, NotRegular) without waiting on it, and nothing is created or written
  /// anywhere. An existing file whose permissions allow more than `mode` is narrowed to `mode`
  /// (POSIX; "chmod <path>: <text>" when that fails).
  static Result<File> openAppend(const std::string& path, unsigned mode);
  /// Opens an existing regular file for appending: never creates it, never follows a final
  /// link, and refuses anything but a regular file without blocking on it.
  static Result<File> openAppendExisting(const std::string& path);
  /// Opens an existing file for reading alone, under the rules of readRegularFile: a final link
  /// is never followed and anything but a regular file (a folder, a device, a pipe) is refused
  /// without waiting on it, so everything read comes through this one handle, from the file
  /// that was there when it was opened. Errors: kinds NotFound (the system's text), LinkRefused
  /// ("open <path>: not a regular file (a link)"), NotRegular ("open <path>: not a regular
  /// file"). `size` and `readAt` read it; it is never written.
  static Result<File> openForReading(const std::string& path);
  /// Creates the file `path`, which must not exist in any form (a link of that name included),
  /// for writing with exactly `mode` (POSIX; the umask does not narrow it). Errors: the
  /// system's, kind Exists when the name is taken.
  static Result<File> createNew(const std::string& path, unsigned mode);

  const std::string& path() const { return path_; }
  /// Writes all of `data` in one system write call where the system allows it.
  Status write(std::string_view data);
  /// The file's last byte at this moment, or nothing when it is empty; reads without moving
  /// where the next append goes. Only for a file opened by openAppend.
  Result<std::optional<char>> lastByte();
  /// The file's size in bytes at this moment. Only for a file opened by openAppend or
  /// openForReading.
  Result<std::uint64_t> size();
  /// Up to `max` bytes from byte `offset` (fewer at the end, none past it), without moving where
  /// the next append goes. Only for a file opened by openAppend or openForReading.
  Result<std::string> readAt(std::uint64_t offset, std::size_t max);
  /// Cuts the file back to its first `size` bytes and puts that on the disk; appends go on at
  /// the new end. Only for a file opened by openAppend, and only while its lock is held.
  Status cutTo(std::uint64_t size);
  /// Takes the lock that this program's writers of one file share, waiting at most `wait`:
  /// POSIX an advisory lock of the whole file (flock), Windows a lock of one byte far past any
  /// data, so neither stops anyone's reads or writes of the file itself. False when another
  /// holder kept it all that time, or the file system has no locks. Closing releases it. The
  /// wait, its pauses between tries and its end, is on `clock`.
  bool lock(std::chrono::milliseconds wait, Clock& clock);
  /// True when its path still names the very file it has open: not renamed away (a log rotated
  /// by another writer meanwhile) or replaced since.
  bool stillAt() const { return isAt(handle_, path_); }
  Status chmod(unsigned mode);
  /// The file's permission bits (POSIX; 0600 on Windows, which has none).
  Result<unsigned> permissions() const;
  /// Puts what was written on the disk (fsync; FlushFileBuffers on Windows).
  Status sync();
  Status close();

  /// A temporary file from createTemp: closes it and renames it over `target`. On failure
  /// (the close's error or the rename's, as `close` and `renameReplace` word them) the
  /// temporary file is removed and `target` is as it was.
  Status replace(const std::string& target);
  /// A temporary file from createTemp: closes it and gives it the name `target` only while no
  /// file of that name exists, so nothing is ever replaced (POSIX: a hard link, then the
  /// temporary name goes; Windows: a move that may not replace). Errors: "link <target>: …"
  /// (POSIX) or "rename <target>: …" (Windows), kind Exists when the name is taken; on any
  /// failure the temporary file is removed and `target` is as it was.
  Status place(const std::string& target);
  /// A temporary file from createTemp: closes and removes it.
  void discard();

 private:
  File(std::string path, os::NativeHandle handle)
      : path_(std::move(path)), handle_(std::move(handle)) {}
  /// One try of createTemp at the name `path`. Errors: the system's, kind Exists when the name
  /// is taken. Each backend has its own.
  static Result<File> createTempAt(const std::string& path);

  std::string path_;
  os::NativeHandle handle_;
  bool locked_ = false;
  bool temp_ = false;  // made by createTemp, not yet replaced or discarded
  // How the temporary file keeps from outliving the process: POSIX, the interruptions it holds
  // (bits of the signals it blocked); Windows, 1 while it is marked for deletion.
  unsigned held_ = 0;
};

/// The user's home folder (USERPROFILE on Windows, HOME on Linux).
Result<std::string> homeDir();
/// The per-user configuration folder (AppData on Windows; XDG_CONFIG_HOME or ~/.config).
Result<std::string> configDir();
/// Full path of the running executable.
Result<std::string> executablePath();

/// Replaces `path` with `data` through a temporary ".velmor-*" file in the same folder and a
/// rename, then `mode`: a reader sees the old file or the new one, never a mix, and no
/// temporary file outlives the call, whichever step fails (a full disk, say), nor the process
/// when Ctrl+C or a termination signal ends it meanwhile. The bytes are flushed to the disk
/// before the rename and the folder after it (Linux), so a power cut leaves the old or the new
/// file, never an empty one. Errors are the first failing step's, unchanged. In a test build
/// only, when VELMOR_TEST_PAUSE_REPLACE holds the file name of `path`, it waits two minutes with
/// the new content written to its temporary file, so a test can end the process at that moment;
/// it says so first with the line "paused before the rename" on standard error; an interruption
/// meanwhile ends the wait as it ends the process.
Status atomicFile(const std::string& path, std::string_view data, unsigned mode);

/// The start of the name of atomicFile's temporary files.
inline constexpr std::string_view kTempPrefix = ".velmor-";

}  // namespace velmor::fs
