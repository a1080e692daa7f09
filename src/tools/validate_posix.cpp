#include "tools/validate.h"

namespace velmor::tools::detail {

// Linux has no device names of this kind, so no system can be asked. We answer "reserved":
// the same workspace folder may be opened from Windows (a shared or synced folder), where
// "con.txt" can mean the console device, and refusing such a name only ever costs a file
// that could not be used there anyway.
bool deviceWithSuffix(std::string_view) { return true; }

}  // namespace velmor::tools::detail
