#pragma once
/// The fixed numbers of the robot's approval, in one place: how long each answer of the robot is
/// waited for, and the sizes the line protocol allows.

#include <chrono>
#include <cstddef>

namespace velmor::usb {

using Duration = std::chrono::milliseconds;

/// The status request that opens every tool call: the robot answers it without a touch.
inline constexpr Duration kStatusWait{6000};
/// The request the person approves or declines on the robot's touch screen.
inline constexpr Duration kTouchWait{32000};
/// The status request after an approval, showing the robot is still the one on the line.
inline constexpr Duration kConfirmWait{1500};
/// The closing "done"/"error" request telling the robot how the call ended; not waited on
/// beyond this, as the call's result no longer depends on it.
inline constexpr Duration kOutcomeWait{1500};
/// The status request of a proof (pairing, robot checks outside a tool call).
inline constexpr Duration kProofWait{7000};
/// The phone station's sign-in: the robot signs the service's nonce in a status request.
inline constexpr Duration kSignInWait{9000};

/// The longest single wait for the robot's bytes: a withdrawn call notices it within this.
inline constexpr Duration kReadWait{150};

/// The longest request label in bytes (the robot's screen line).
inline constexpr std::size_t kMaxLabel = 56;
/// The most bytes taken from the transport at once.
inline constexpr std::size_t kReadSize = 512;
/// The longest unfinished answer line kept between reads; more is thrown away.
inline constexpr std::size_t kMaxCarry = 2048;

}  // namespace velmor::usb
