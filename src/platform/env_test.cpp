#include "platform/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include "platform/winstr.h"
#endif

namespace velmor::env {
namespace {

// Sets the variable for the process as the system sees it (nothing: removes it).
void put(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
  std::wstring wname = win::widen(name);
  SetEnvironmentVariableW(wname.c_str(), value ? win::widen(*value).c_str() : nullptr);
#else
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
#endif
}

// Unset and set to nothing read apart through `find` and alike through `get`; values come back
// as the UTF-8 they were set as.
TEST(Env, UnsetEmptyAndNonAsciiValues) {
  const char* name = "VELMOR_ENV_TEST";
  const std::optional<std::string> cases[] = {std::nullopt, "", "x", "C:\\Пользователи\\Мария",
                                              "a=b;c"};
  for (const auto& value : cases) {
    SCOPED_TRACE(value ? "\"" + *value + "\"" : "unset");
    put(name, value);
    EXPECT_EQ(find(name), value);
    EXPECT_EQ(get(name), value.value_or(""));
  }
  put(name, std::nullopt);
}

}  // namespace
}  // namespace velmor::env
