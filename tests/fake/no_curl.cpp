// Loaded with LD_PRELOAD, makes libcurl absent for the program under test: every dlopen of a name
// holding "libcurl" fails, as on a system without the library; every other name loads as usual.
#include <dlfcn.h>

#include <cstring>

extern "C" void* dlopen(const char* file, int mode) {
  if (file && std::strstr(file, "libcurl")) return nullptr;
  using Open = void* (*)(const char*, int);
  static Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"));
  return real ? real(file, mode) : nullptr;
}
