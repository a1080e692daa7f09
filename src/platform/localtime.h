#pragma once
/// The computer's local time, and the one way it is written into file names.

#include <ctime>
#include <string>

namespace velmor::os {

/// The local time now, in the computer's time zone.
std::tm localNow();

/// `local` as "YYYYMMDD-HHMMSS", the stamp in the names of backups and voice notes.
std::string stamp(const std::tm& local);

}  // namespace velmor::os
