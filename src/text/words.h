#pragma once
/// The one way an enum of ours is named by words. Each such enum has a `word(value)` beside it:
/// a switch over every value with no default, so the compiler names each one a new value must
/// reach. Reading a word back is `fromWord`, never a loop of the enum's own.

#include <optional>
#include <string_view>

namespace velmor::text {

/// The value of `Enum` whose word (`word(value)`, found beside the enum) is exactly `w`,
/// trying each value from the first up to `last`; nothing when none is.
template <typename Enum>
std::optional<Enum> fromWord(std::string_view w, Enum last) {
  for (int i = 0; i <= static_cast<int>(last); ++i) {
    const auto value = static_cast<Enum>(i);
    if (word(value) == w) return value;
  }
  return std::nullopt;
}

}  // namespace velmor::text
