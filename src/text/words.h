#pragma once
/// The one way an enum of ours is named by words. Each such enum has a `word(value)` beside it:
/// a switch over every value with no default, so the compiler names each one a new value must
/// reach. Reading a word back is `fromWord`, never a loop of the enum's own.

#include <optional>
#include <string_view>
#include <type_traits>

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

/// The value after `last`. While `last` is the enum's last value no `word` switch names it, so
/// `static_assert(word(after(last)).empty())` holds a `fromWord` to the whole enum (the switch
/// is constexpr there, and a value added after `last` fails the assertion).
template <typename Enum>
constexpr Enum after(Enum last) {
  return static_cast<Enum>(static_cast<std::underlying_type_t<Enum>>(last) + 1);
}

}  // namespace velmor::text
