#include "platform/process_start.hpp"

#include <cstdlib>
#include <initializer_list>

#include "platform/windows/win.hpp"

namespace t31::platform {

void hardenProcessStart() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  SetDllDirectoryW(L"");  // the current folder leaves the search of the older calls too
  // OpenSSL reads these from the environment: a configuration file (which can load providers and
  // engines, i.e. DLLs) and the folders of its providers and engines. They come from the user's
  // environment, which an elevated process inherits.
  for (const char* name : {"OPENSSL_CONF", "OPENSSL_MODULES", "OPENSSL_ENGINES"}) {
    _putenv_s(name, "");
  }
}

}  // namespace t31::platform
