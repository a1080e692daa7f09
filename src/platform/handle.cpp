// The read and write loops shared by both systems; each backend supplies one read and one
// write call and its error mapping.

#include "platform/handle.h"

namespace velmor::os {

namespace {
// Reads go in bounded chunks so that a large limit is never reserved up front. The first is
// small and each doubles up to the largest: most files read are a few hundred bytes (robot.json
// at every start), and a whole chunk zeroed for them costs more than reading them.
constexpr std::size_t kFirstChunk = std::size_t{4} << 10;
constexpr std::size_t kChunk = std::size_t{64} << 10;
}  // namespace

Result<std::string> readUpTo(NativeHandle::Value h, std::size_t max) {
  std::string out;
  std::size_t chunk = kFirstChunk;
  while (out.size() < max) {
    std::size_t want = max - out.size() < chunk ? max - out.size() : chunk;
    if (chunk < kChunk) chunk *= 2;
    std::size_t at = out.size();
    out.resize(at + want);
    Result<std::size_t> got = detail::readOnce(h, out.data() + at, want);
    if (!got) return got.error();
    out.resize(at + *got);
    if (*got == 0) break;
  }
  return out;
}

Status writeAll(NativeHandle::Value h, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // All that is left in one call: an appended record stays whole where the system allows.
    Result<std::size_t> wrote = detail::writeOnce(h, data.data() + done, data.size() - done);
    if (!wrote) return wrote.error();
    done += *wrote;
  }
  return {};
}

}  // namespace velmor::os
