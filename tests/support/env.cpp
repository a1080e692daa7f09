/*
 * Changes the environment of the test process itself, so code that looks up its folders or port
 * list there finds the test's values; a null value removes the variable.
 */
#include <cstdlib>

#include "testsupport.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/winstr.h"
#endif

namespace velmor::test {

void setEnv(const char* name, const char* value) {
#ifdef _WIN32
  SetEnvironmentVariableW(win::widen(name).c_str(), value ? win::widen(value).c_str() : nullptr);
#else
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
#endif
}

void useFolders(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "home");
  std::filesystem::create_directories(root / "config");
#ifdef _WIN32
  setEnv("USERPROFILE", (root / "home").string().c_str());
  setEnv("AppData", (root / "config").string().c_str());
#else
  setEnv("HOME", (root / "home").c_str());
  setEnv("XDG_CONFIG_HOME", (root / "config").c_str());
#endif
}

void PortList::set(const char* value) {
#ifdef _WIN32
  // Unlike SetEnvironmentVariableW, _putenv_s also updates the C runtime's copy, which getenv
  // reads; an empty value removes the variable.
  _putenv_s("VELMOR_TEST_PORTS", value ? value : "");
#else
  if (value)
    ::setenv("VELMOR_TEST_PORTS", value, 1);
  else
    ::unsetenv("VELMOR_TEST_PORTS");
#endif
}

}  // namespace velmor::test
