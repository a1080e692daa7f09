// The program's entry: arguments as UTF-8 on every system.
#include "main/run.h"
#include "platform/console.h"

// The C runtime hands Windows programs their arguments in UTF-16 only through `wmain`.
#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
#else
int main(int argc, char** argv) {
#endif
  velmor::console::prepare();
  return velmor::entry(velmor::console::arguments(argc, argv));
}
