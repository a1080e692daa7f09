#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace velmor::fs::detail {

std::string cleanElements(std::string_view head, std::string_view rest, char sep) {
  // Above the root there is nothing to go up to; a path without a root keeps its leading "..".
  const bool rooted = !head.empty() && head.back() == sep;
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find(sep, i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view part = rest.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out(head);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += sep;
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

bool tempName(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
  const std::string_view digits = name.substr(prefix.size());
  if (digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace velmor::fs::detail

namespace velmor::fs {

std::string folderOf(std::string_view path) {
  const auto cut = path.find_last_of(os::kPathSeparators);
  if (cut == std::string_view::npos) return ".";
  return std::string(path.substr(0, cut == 0 ? 1 : cut));
}

std::string_view fileName(std::string_view path) {
  const auto cut = path.find_last_of(os::kPathSeparators);
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

Result<std::optional<std::string>> readRegularFile(const std::string& path, std::size_t limit) {
  auto f = detail::openRegularForReading(path);
  if (!f) {
    if (f.errorKind() == ErrorKind::NotFound) return std::optional<std::string>{};
    return f.error();
  }
  // One byte past the limit tells a file of exactly `limit` bytes from a longer one.
  Result<std::string> data = os::readUpTo(f->get(), limit + 1);
  if (!data) return fail(data.errorKind(), "read " + path + ": " + data.errorText());
  if (data->size() > limit)
    return fail(ErrorKind::TooLarge,
                "read " + path + ": larger than " + std::to_string(limit) + " bytes");
  return std::optional<std::string>(std::move(data).value());
}

Result<File> File::openForReading(const std::string& path) {
  auto h = detail::openRegularForReading(path);
  if (!h) return h.error();
  return File(path, std::move(*h));
}

// Moving a File is the same on both systems; what closing and discarding mean is each backend's.

File::File(File&& o) noexcept
    : path_(std::move(o.path_)),
      handle_(std::move(o.handle_)),
      locked_(std::exchange(o.locked_, false)),
      temp_(std::exchange(o.temp_, false)),
      held_(std::exchange(o.held_, 0u)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (temp_) discard();
    (void)close();  // releases a lock this file still holds
    path_ = std::move(o.path_);
    handle_ = std::move(o.handle_);
    locked_ = std::exchange(o.locked_, false);
    temp_ = std::exchange(o.temp_, false);
    held_ = std::exchange(o.held_, 0u);
  }
  return *this;
}

File::~File() {
  if (temp_) discard();
}

Result<File> File::createTemp(const std::string& dir, std::string_view prefix) {
  std::random_device rd;
  std::uniform_int_distribution<unsigned long long> dist;
  // The name's form is what detail::tempName recognises in a leftover.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto made =
        createTempAt(join(dir, std::string(prefix) + std::to_string(dist(rd) % 10000000000ULL)));
    if (made || made.errorKind() != ErrorKind::Exists) return made;
  }
  return detail::nameTaken(join(dir, std::string(prefix) + "*"));
}

std::vector<std::string> removeLeftoverTemps(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> removed;
  auto names = listFolder(dir);
  if (!names) return removed;
  for (const auto& name : *names)
    if (detail::tempName(name, prefix) && detail::removeUnheld(join(dir, name)))
      removed.push_back(name);
  return removed;
}

Result<File> File::openAppend(const std::string& path, unsigned mode) {
  auto h = detail::openForAppend(path, mode);
  if (!h) return h.error();
  return File(path, std::move(*h));
}

Result<File> File::openAppendExisting(const std::string& path) {
  auto h = detail::openExistingForAppend(path);
  if (!h) return h.error();
  return File(path, std::move(*h));
}

Status File::write(std::string_view data) {
  Status st = os::writeAll(handle_.get(), data);
  if (!st) return fail(st.errorKind(), "write " + path_ + ": " + st.errorText());
  return {};
}

bool File::lock(std::chrono::milliseconds wait, Clock& clock) {
  const auto until = clock.now() + wait;
  for (;;) {
    switch (detail::tryLockOnce(handle_.get())) {
      case detail::LockTry::Taken: return locked_ = true;
      case detail::LockTry::Failed: return false;
      case detail::LockTry::Busy: break;
    }
    if (clock.now() >= until) return false;
    clock.wait(std::chrono::milliseconds(1));
  }
}

namespace {

#ifdef VELMOR_TESTING
// The test build's pause before the rename (atomicFile in fs.h); no release build has it.
void pauseBeforeReplace(const std::string& path) {
  const std::optional<std::string> name = env::find("VELMOR_TEST_PAUSE_REPLACE");
  if (!name || fileName(path) != *name) return;
  std::fputs("paused before the rename\n", stderr);
  std::fflush(stderr);
  detail::waitUnlessInterrupted(std::chrono::seconds(120));
}
#endif

}  // namespace

Status atomicFile(const std::string& path, std::string_view data, unsigned mode) {
  // The temporary file is the File's until it replaces `path`: every return before that, and
  // an interruption of the process meanwhile, removes it.
  auto tmp = File::createTemp(folderOf(path), kTempPrefix);
  if (!tmp) return tmp.error();
  if (auto st = tmp->write(data); !st) return st;
  if (auto st = tmp->chmod(mode); !st) return st;
  // The data reaches the disk before the new name does: after a power cut the target holds
  // the old bytes or the new ones, never an empty file.
  if (auto st = tmp->sync(); !st) return st;
#ifdef VELMOR_TESTING
  pauseBeforeReplace(path);
#endif
  if (auto st = tmp->replace(path); !st) return st;
  // The rename itself is an entry of the folder: on disk only once the folder is.
  return syncFolder(folderOf(path));
}

}  // namespace velmor::fs
