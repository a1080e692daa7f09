#pragma once
/// The sizes a tool call's arguments may have, in one place: the argument checks (validate)
/// enforce them and the tools' schemas (table) announce them; and the most the tools list and
/// read, which their descriptions and errors name.

#include <cstddef>
#include <string_view>

namespace velmor::tools {

/// The longest file, folder or search name, in bytes and in characters (a character is one
/// code point; an invalid byte counts as one).
inline constexpr std::size_t kMaxNameBytes = 48;
inline constexpr std::size_t kMaxNamePoints = 40;
/// The longest note a tool call creates, in bytes.
inline constexpr std::size_t kMaxNoteBytes = 8192;

/// The most names a listing or a search gives.
inline constexpr std::size_t kMaxListed = 60;
/// The largest text read_text and open_text take, in bytes (32 KiB).
inline constexpr std::size_t kMaxText = 32768;

/// What a label naming a workspace path starts with: "Velmor/<path>".
inline constexpr std::string_view kLabelFolder = "Velmor/";
/// The longest label a checked call carries: a path of kMaxNameBytes after kLabelFolder, 55
/// bytes, which the robot's line (usb::kMaxLabel, 56 bytes) always takes (approval/call.h
/// asserts it).
inline constexpr std::size_t kMaxCallLabel = kLabelFolder.size() + kMaxNameBytes;

}  // namespace velmor::tools
