/* A stand-in for the Windows lockdown-policy library (wldp.dll), which Wine 8 lacks and PowerShell
 * calls while it starts. It reports what an unmanaged Windows machine reports: no lockdown, no
 * application setting, every file may run, every COM class is approved. Test machines only: it
 * goes into the PowerShell folder that tests/gui/wine/setup builds, never into a release.
 * Build: x86_64-w64-mingw32-gcc -shared -O2 -s -o wldp.dll wldp.c wldp.def */
#include <windows.h>

#define WLDP_LOCKDOWN_UNDEFINED 0
#define WLDP_CAN_EXECUTE_ALLOWED 1

HRESULT WINAPI WldpGetLockdownPolicy(void *hostInformation, DWORD *lockdownState, DWORD lockdownFlags) {
  (void)hostInformation;
  (void)lockdownFlags;
  if (lockdownState == NULL) return E_INVALIDARG;
  *lockdownState = WLDP_LOCKDOWN_UNDEFINED;
  return S_OK;
}

HRESULT WINAPI WldpGetApplicationSettingBoolean(const WCHAR *id, const WCHAR *setting, BOOL *result) {
  (void)id;
  (void)setting;
  if (result == NULL) return E_INVALIDARG;
  *result = FALSE;
  return S_OK;
}

HRESULT WINAPI WldpCanExecuteFile(const GUID *host, DWORD options, HANDLE file, const WCHAR *auditInfo, DWORD *result) {
  (void)host;
  (void)options;
  (void)file;
  (void)auditInfo;
  if (result == NULL) return E_INVALIDARG;
  *result = WLDP_CAN_EXECUTE_ALLOWED;
  return S_OK;
}

HRESULT WINAPI WldpIsClassInApprovedList(const GUID *classId, void *hostInformation, BOOL *isApproved, DWORD flags) {
  (void)classId;
  (void)hostInformation;
  (void)flags;
  if (isApproved == NULL) return E_INVALIDARG;
  *isApproved = TRUE;
  return S_OK;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void *reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}
