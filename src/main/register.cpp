#include "main/register.h"

namespace velmor {

Status registerAssistant(const agent&, std::string_view) { return fail(std::string(kNotFound)); }

}  // namespace velmor
