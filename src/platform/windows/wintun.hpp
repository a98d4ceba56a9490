#pragma once
// The functions of the Wintun API library that the TUN device calls, resolved from the library
// that prepareDriver loaded.
#include "platform/windows/win.hpp"

#include <string>

#include <filesystem>

#include "base/error.hpp"

namespace t31::platform {

// The load flags of the checked Wintun library: dependencies from the system folder only.
constexpr DWORD kCheckedLibraryLoadFlags = LOAD_LIBRARY_SEARCH_SYSTEM32;  // 0x800

// Loads the library at `file` with kCheckedLibraryLoadFlags and makes sure that the module loaded
// is that file.
Result<HMODULE> loadCheckedLibrary(const std::filesystem::path& file);

struct Wintun {
  using Adapter = void*;
  using Session = void*;
  enum LoggerLevel { LogInfo, LogWarn, LogErr };
  using LoggerCallback = void(CALLBACK*)(LoggerLevel level, DWORD64 timestamp, LPCWSTR message);

  Adapter(WINAPI* CreateAdapter)(LPCWSTR name, LPCWSTR tunnelType, const GUID* requestedGUID) = nullptr;
  void(WINAPI* CloseAdapter)(Adapter adapter) = nullptr;
  Session(WINAPI* StartSession)(Adapter adapter, DWORD capacity) = nullptr;
  void(WINAPI* EndSession)(Session session) = nullptr;
  HANDLE(WINAPI* GetReadWaitEvent)(Session session) = nullptr;
  BYTE*(WINAPI* ReceivePacket)(Session session, DWORD* packetSize) = nullptr;
  void(WINAPI* ReleaseReceivePacket)(Session session, const BYTE* packet) = nullptr;
  BYTE*(WINAPI* AllocateSendPacket)(Session session, DWORD packetSize) = nullptr;
  void(WINAPI* SendPacket)(Session session, const BYTE* packet) = nullptr;
  void(WINAPI* SetLogger)(LoggerCallback callback) = nullptr;

  // Takes the library that prepareDriver loaded (and checked) as the one to resolve from. The
  // first module adopted stays; later calls are ignored.
  static void Adopt(HMODULE lib);

  // Resolves the functions from the adopted library once per process; on the first resolution
  // the driver's log goes to standard error. Fails when no library was adopted, and with the
  // name of a function that cannot be found.
  static Result<const Wintun*> Load();
};

}  // namespace t31::platform
