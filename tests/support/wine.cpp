// underWine: Wine's ntdll exports wine_get_version, Windows' does not.
#include "tests/support/wine.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace bm::testing {

bool underWine() {
#if defined(_WIN32)
  HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace bm::testing
