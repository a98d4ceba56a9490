/* TEST STAND-IN for wintun.dll — never shipped.
 *
 * The Windows build here has no published, signed wintun.dll to embed, so the test configuration
 * (scripts/build windows without T31_WINTUN_DLL) embeds this library instead. It exports the
 * functions the client resolves, with the same signatures, and behaves as a loopback adapter:
 * every packet sent comes back as a received packet, and the read-wait event is set while packets
 * are waiting. It creates no network adapter and loads no driver; it exists so that the driver
 * cache, the loader and the TUN device can run under Wine. A release configures T31_WINTUN_DLL
 * with the published DLL instead.
 */
#include <windows.h>
#include <stdlib.h>
#include <string.h>

#define STANDIN_EXPORT __declspec(dllexport)

typedef struct Packet {
  struct Packet* next;
  DWORD size;
  BYTE data[];
} Packet;

typedef struct Adapter {
  WCHAR name[128];
} Adapter;

typedef struct Session {
  CRITICAL_SECTION mu;
  HANDLE readable; /* manual reset: set while packets wait */
  Packet* head;
  Packet* tail;
  DWORD queued;
  DWORD capacity; /* packets in flight at most, so callers see ERROR_BUFFER_OVERFLOW */
} Session;

typedef void(CALLBACK* LoggerCallback)(int level, DWORD64 timestamp, LPCWSTR message);
static LoggerCallback logger;

STANDIN_EXPORT void WINAPI WintunSetLogger(LoggerCallback cb) { logger = cb; }

STANDIN_EXPORT Adapter* WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR tunnelType, const GUID* guid) {
  (void)tunnelType;
  (void)guid;
  if (name == NULL || wcslen(name) >= 128 || wcscmp(name, L"T31-STANDIN-FAIL") == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return NULL;
  }
  Adapter* a = (Adapter*)calloc(1, sizeof *a);
  if (a == NULL) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return NULL;
  }
  wcscpy(a->name, name);
  if (logger) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    logger(0, ((DWORD64)ft.dwHighDateTime << 32) | ft.dwLowDateTime, L"stand-in adapter created");
  }
  return a;
}

STANDIN_EXPORT void WINAPI WintunCloseAdapter(Adapter* a) { free(a); }

STANDIN_EXPORT Session* WINAPI WintunStartSession(Adapter* a, DWORD capacity) {
  if (a == NULL || capacity < 0x20000 || capacity > 0x4000000 || (capacity & (capacity - 1)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return NULL;
  }
  Session* s = (Session*)calloc(1, sizeof *s);
  if (s == NULL) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return NULL;
  }
  InitializeCriticalSection(&s->mu);
  s->readable = CreateEventW(NULL, TRUE, FALSE, NULL);
  s->capacity = 64;
  return s;
}

STANDIN_EXPORT void WINAPI WintunEndSession(Session* s) {
  if (s == NULL) return;
  while (s->head) {
    Packet* p = s->head;
    s->head = p->next;
    free(p);
  }
  CloseHandle(s->readable);
  DeleteCriticalSection(&s->mu);
  free(s);
}

STANDIN_EXPORT HANDLE WINAPI WintunGetReadWaitEvent(Session* s) { return s->readable; }

STANDIN_EXPORT BYTE* WINAPI WintunReceivePacket(Session* s, DWORD* size) {
  EnterCriticalSection(&s->mu);
  Packet* p = s->head;
  if (p == NULL) {
    ResetEvent(s->readable);
    LeaveCriticalSection(&s->mu);
    SetLastError(ERROR_NO_MORE_ITEMS);
    return NULL;
  }
  s->head = p->next;
  if (s->head == NULL) s->tail = NULL;
  s->queued--;
  LeaveCriticalSection(&s->mu);
  *size = p->size;
  return p->data;
}

STANDIN_EXPORT void WINAPI WintunReleaseReceivePacket(Session* s, const BYTE* packet) {
  (void)s;
  free((BYTE*)packet - offsetof(Packet, data));
}

STANDIN_EXPORT BYTE* WINAPI WintunAllocateSendPacket(Session* s, DWORD size) {
  if (size == 0 || size > 0xFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return NULL;
  }
  EnterCriticalSection(&s->mu);
  DWORD queued = s->queued;
  LeaveCriticalSection(&s->mu);
  if (queued >= s->capacity) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return NULL;
  }
  Packet* p = (Packet*)malloc(sizeof *p + size);
  if (p == NULL) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return NULL;
  }
  p->next = NULL;
  p->size = size;
  return p->data;
}

STANDIN_EXPORT void WINAPI WintunSendPacket(Session* s, const BYTE* packet) {
  Packet* p = (Packet*)(packet - offsetof(Packet, data));
  EnterCriticalSection(&s->mu);
  if (s->tail) s->tail->next = p; else s->head = p;
  s->tail = p;
  s->queued++;
  SetEvent(s->readable);
  LeaveCriticalSection(&s->mu);
}
