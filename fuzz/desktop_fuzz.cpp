// Feeds arbitrary bytes to the station as a desktop reply. A reply that reads as a job must
// give the same job when written back and read again, and only null or an object may read as
// one. The job's argument also goes through the shortening of results: what comes out is the
// text itself, or a prefix of it cut between characters and followed by "…".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"
#include "station/job.h"
#include "text/text.h"

namespace {

void checkShortened(std::string_view in) {
  const std::string out = velmor::station::shorten(in);
  if (in.size() <= 800) {
    if (out != in) std::abort();
    return;
  }
  const std::string_view mark = "…";
  if (out.size() < mark.size() || out.substr(out.size() - mark.size()) != mark) std::abort();
  std::string_view kept = std::string_view(out).substr(0, out.size() - mark.size());
  if (in.substr(0, kept.size()) != kept) std::abort();
  // Whole characters only: 350 of them, or all when there are fewer.
  std::size_t count = 0;
  for (std::size_t i = 0; i < kept.size(); ++count) i += velmor::text::decode(kept, i).len;
  std::size_t all = 0;
  for (std::size_t i = 0; i < in.size(); ++all) i += velmor::text::decode(in, i).len;
  if (count != std::min<std::size_t>(350, all)) std::abort();
  if (velmor::text::valid(in) && !velmor::text::valid(kept)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view reply(reinterpret_cast<const char*>(data), size);
  auto job = velmor::station::decodeJob(reply);
  if (!job) {
    if (job.errorText() != velmor::station::kBadReply) std::abort();
    checkShortened(reply);
    return 0;
  }
  auto value = velmor::json::parse(reply);
  if (!value ||
      (value->type != velmor::json::Type::Null && value->type != velmor::json::Type::Object))
    std::abort();
  std::string again =
      velmor::json::Out(velmor::json::Table{{"ID", job->ID}, {"Op", job->Op}, {"Arg", job->Arg}})
          .dump();
  auto back = velmor::station::decodeJob(again);
  if (!back || back->ID != job->ID || back->Op != job->Op || back->Arg != job->Arg) std::abort();
  checkShortened(job->Arg);
  return 0;
}
