#pragma once
// The functions of the Wintun API library that the TUN device calls, resolved from the library
// that prepareDriver loaded.
#include <windows.h>

#include <string>

#include "base/error.hpp"

namespace t31::platform {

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

  // Loads "wintun.dll" from the application and system folders (0xA00) once per process and
  // resolves the functions; on the first load the driver's log goes to standard error. Fails
  // with the name of a function that cannot be found.
  static Result<const Wintun*> Load();
};

}  // namespace t31::platform
