/*
 * Binds the driver library's functions at run time into one table shared by the whole process.
 * Adopt stores a module handle in an atomic; the first Load reads it, looks up the exports and
 * hooks up the log callback. Success or error, that outcome is kept for later calls, so Adopt has
 * to come before the first Load.
 */
#include "platform/windows/wintun.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>

#include "platform/windows/win_error.hpp"

namespace t31::platform {

namespace {

// One line per driver message, with the date and time of the message.
void CALLBACK logToStderr(Wintun::LoggerLevel, DWORD64 timestamp, LPCWSTR message) {
  // The timestamp is a 64-bit FILETIME count, split here into its two halves; the printed time is
  // UTC.
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(timestamp);
  ft.dwHighDateTime = static_cast<DWORD>(timestamp >> 32);
  SYSTEMTIME st{};
  FileTimeToSystemTime(&ft, &st);
  std::fprintf(stderr, "%04u/%02u/%02u %02u:%02u:%02u %s\n", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
               st.wSecond, utf8(message).c_str());
}

template <class F>
bool resolve(HMODULE lib, const char* name, F& out) {
  out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
  return out != nullptr;
}

std::atomic<HMODULE> adopted{nullptr};

}  // namespace

void Wintun::Adopt(HMODULE lib) {
  // A failed exchange overwrites its expected value, so that has to be a local variable.
  HMODULE none = nullptr;
  adopted.compare_exchange_strong(none, lib);
}

Result<const Wintun*> Wintun::Load() {
  static Wintun api;
  static std::optional<Error> loadErr;
  static std::once_flag once;
  // Concurrent first callers wait here until the table is complete, so none sees it half filled.
  std::call_once(once, [] {
    // The module prepareDriver loaded from the checked cache file, not "wintun.dll" looked up
    // again by name.
    HMODULE lib = adopted.load();
    if (!lib) {
      loadErr = Error("wintun.dll is not loaded");
      return;
    }
    struct Entry {
      const char* name;
      bool ok;
    } entries[] = {
        {"WintunCreateAdapter", resolve(lib, "WintunCreateAdapter", api.CreateAdapter)},
        {"WintunCloseAdapter", resolve(lib, "WintunCloseAdapter", api.CloseAdapter)},
        {"WintunStartSession", resolve(lib, "WintunStartSession", api.StartSession)},
        {"WintunEndSession", resolve(lib, "WintunEndSession", api.EndSession)},
        {"WintunGetReadWaitEvent", resolve(lib, "WintunGetReadWaitEvent", api.GetReadWaitEvent)},
        {"WintunReceivePacket", resolve(lib, "WintunReceivePacket", api.ReceivePacket)},
        {"WintunReleaseReceivePacket", resolve(lib, "WintunReleaseReceivePacket", api.ReleaseReceivePacket)},
        {"WintunAllocateSendPacket", resolve(lib, "WintunAllocateSendPacket", api.AllocateSendPacket)},
        {"WintunSendPacket", resolve(lib, "WintunSendPacket", api.SendPacket)},
        {"WintunSetLogger", resolve(lib, "WintunSetLogger", api.SetLogger)},
    };
    // Reports the first missing function in table order; the pointers already resolved stay set,
    // but Load then returns the error instead of the table.
    for (auto& e : entries) {
      if (!e.ok) {
        loadErr = Error("unable to find " + std::string(e.name) + " in wintun.dll");
        return;
      }
    }
    api.SetLogger(logToStderr);
  });
  if (loadErr) return fail(*loadErr);
  return &api;
}

}  // namespace t31::platform
