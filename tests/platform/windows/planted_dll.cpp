// TEST STAND-IN: a DLL planted beside t31.exe under the name of a system DLL. When it is loaded,
// it leaves its name in the file named by T31_PLANTED_MARK.
#include "platform/windows/win.hpp"

#include <cstdio>
#include <cstdlib>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    wchar_t name[MAX_PATH] = L"";
    GetModuleFileNameW(self, name, MAX_PATH);
    if (const char* mark = std::getenv("T31_PLANTED_MARK")) {
      if (FILE* f = std::fopen(mark, "ab")) {
        std::fprintf(f, "loaded %ls\n", name);
        std::fclose(f);
      }
    }
  }
  return TRUE;
}

// The functions that programs import from the DLLs it stands in for: without them a static import
// would fail before any DllMain runs.
extern "C" {
__declspec(dllexport) long BCryptGenRandom() { return 0; }
__declspec(dllexport) void* CertOpenSystemStoreW() { return nullptr; }
__declspec(dllexport) void* CertEnumCertificatesInStore() { return nullptr; }
__declspec(dllexport) int CertCloseStore() { return 0; }
__declspec(dllexport) int AcceptEx() { return 0; }
__declspec(dllexport) void GetAcceptExSockaddrs() {}
}
