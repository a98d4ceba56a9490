/* connect_standin.exe: a stand-in for the connect worker of the window (`t31.exe ... -proxy ID
 * -gui-worker`), for a walk-through under Wine, where a real connection cannot be made (no Wintun,
 * no Windows network commands). It speaks the worker's lines: with "-config -" the configuration
 * as the first input line, then the password, human-readable lines and "T31_ACCOUNT {json}" lines on standard output, the password prompt
 * on standard error, "disconnect" (or the end of input) to stop, exit status 0 after that.
 *
 * The test steers it through files in the folder named by T31_STANDIN_DIR:
 *   mode.txt   "normal" (connect, report every half second, stop when asked) or "expire" (connect,
 *              then end by itself with the session-expiry line, as the session timer does)
 *   go         created by the test: only then is the connected line written, so the window's
 *              "connecting" state stays put for as long as the test looks at it
 *   release    created by the test: only then does a disconnect finish (the "disconnecting" state
 *              and a window that waits for it stay put until then)
 *   report.txt appended by the stand-in, one line per event: "start <command line>",
 *              "config <first line>" (with "-config -"), "password ok" or "password wrong",
 *              "stdin disconnect", "stdin end", "exit N"
 * T31_STANDIN_PASSWORD is the password the first line must hold (the test's seeded account).
 * Built by tests/gui/wine/walkthrough with x86_64-w64-mingw32-gcc -municode. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

static wchar_t dir[MAX_PATH];
static volatile LONG stop_asked; /* 1: "disconnect" read, 2: input ended */
static char password[512];
static int config_pending; /* "-config -": the first line is the configuration */
static volatile LONG password_read;

static void path_of(wchar_t *out, const wchar_t *name) { swprintf(out, MAX_PATH, L"%ls\\%ls", dir, name); }

static int exists(const wchar_t *name) {
  wchar_t p[MAX_PATH];
  path_of(p, name);
  return GetFileAttributesW(p) != INVALID_FILE_ATTRIBUTES;
}

static void report(const char *line) {
  wchar_t p[MAX_PATH];
  path_of(p, L"report.txt");
  HANDLE f = CreateFileW(p, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS, 0, NULL);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  WriteFile(f, line, (DWORD)strlen(line), &n, NULL);
  WriteFile(f, "\n", 1, &n, NULL);
  CloseHandle(f);
}

static void out(const char *line) {
  fputs(line, stdout);
  fputs("\n", stdout);
  fflush(stdout);
}

static void account(long long used, int active) {
  char line[512];
  snprintf(line, sizeof line,
           "T31_ACCOUNT {\"vip_level\":2,\"concurrency_limit\":256,\"concurrency_active\":%d,"
           "\"traffic_limit_bytes\":100000000000,\"traffic_used_bytes\":%lld,"
           "\"expires_at\":\"2031-01-01T00:00:00Z\",\"service_error\":\"\"}",
           active, used);
  out(line);
}

static char *trim(char *s) {
  while (*s == ' ' || *s == '\t' || *s == '\r') s++;
  size_t n = strlen(s);
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r')) s[--n] = 0;
  return s;
}

/* Standard input: the password line, then commands; as the worker's stdin watcher does, only an
 * exact "disconnect" (white space around it allowed) or the end of input stops the session. */
static DWORD WINAPI read_input(LPVOID arg) {
  (void)arg;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char buf[1024];
  size_t len = 0;
  for (;;) {
    char c;
    DWORD got = 0;
    if (!ReadFile(in, &c, 1, &got, NULL) || got == 0) break;
    if (c != '\n') {
      if (len + 1 < sizeof buf) buf[len++] = c;
      continue;
    }
    buf[len] = 0;
    len = 0;
    if (config_pending) {
      char note[1100];
      snprintf(note, sizeof note, "config %s", trim(buf));
      report(note);
      config_pending = 0;
      continue;
    }
    if (!password_read) {
      char *p = buf;
      size_t n = strlen(p);
      if (n > 0 && p[n - 1] == '\r') p[n - 1] = 0;
      snprintf(password, sizeof password, "%s", p);
      InterlockedExchange(&password_read, 1);
      continue;
    }
    if (strcmp(trim(buf), "disconnect") == 0) {
      report("stdin disconnect");
      InterlockedExchange(&stop_asked, 1);
      return 0;
    }
  }
  report("stdin end");
  InterlockedExchange(&password_read, 1);
  InterlockedExchange(&stop_asked, 2);
  return 0;
}

static int wait_for(const wchar_t *name, int seconds) {
  for (int i = 0; i < seconds * 20; i++) {
    if (exists(name)) return 1;
    Sleep(50);
  }
  return 0;
}

int wmain(int argc, wchar_t **argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  DWORD n = GetEnvironmentVariableW(L"T31_STANDIN_DIR", dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    fputs("T31: T31_STANDIN_DIR is not set\n", stderr);
    return 2;
  }
  char command[4096];
  WideCharToMultiByte(CP_UTF8, 0, GetCommandLineW(), -1, command, sizeof command, NULL, NULL);
  char line[4200];
  snprintf(line, sizeof line, "start %s", command);
  report(line);
  for (int i = 1; i + 1 < argc; i++) {
    if (wcscmp(argv[i], L"-config") == 0 && wcscmp(argv[i + 1], L"-") == 0) config_pending = 1;
  }

  char mode[32] = "normal";
  wchar_t mode_path[MAX_PATH];
  path_of(mode_path, L"mode.txt");
  FILE *mf = _wfopen(mode_path, L"rb");
  if (mf != NULL) {
    size_t m = fread(mode, 1, sizeof mode - 1, mf);
    mode[m] = 0;
    fclose(mf);
    snprintf(mode, sizeof mode, "%s", trim(mode));
  }

  fputs("密码: ", stderr);
  fflush(stderr);
  HANDLE reader = CreateThread(NULL, 0, read_input, NULL, 0, NULL);
  while (!password_read) Sleep(20);
  char want[512] = "";
  GetEnvironmentVariableA("T31_STANDIN_PASSWORD", want, sizeof want);
  report(strcmp(password, want) == 0 && want[0] != 0 ? "password ok" : "password wrong");
  SecureZeroMemory(password, sizeof password);
  SecureZeroMemory(want, sizeof want);

  out("登录成功，账号密钥已自动加载。");
  out("出口 ID  IP 地址  检测延迟");
  account(1500000000, 0);
  int code = 0;
  if (wait_for(L"go", 120) && !stop_asked) {
    out("");
    out("出口 IPv4 HTTPS / UDP DNS 检测通过，虚拟网卡已连接。按 Ctrl+C 断开。");
    long long used = 1500000000;
    for (int tick = 0; !stop_asked && tick < 1200; tick++) {
      used += 734003;
      account(used, 1);
      char traffic[160];
      snprintf(traffic, sizeof traffic, "上传 %.2f MB  下载 %.2f MB  失败连接 0  本地/保留目标已过滤 %d",
               tick * 0.25, tick * 0.45, tick / 4);
      out(traffic);
      if (strcmp(mode, "expire") == 0 && tick == 2) {
        out("账号或会话已到期，正在断开连接。");
        break;
      }
      for (int i = 0; i < 10 && !stop_asked; i++) Sleep(50);
    }
    if (stop_asked) wait_for(L"release", 120);
    account(used, 0);
  } else {
    code = 1;
    fputs("\nT31: the test did not let the stand-in connect\n", stderr);
  }
  snprintf(line, sizeof line, "exit %d", code);
  report(line);
  (void)reader;
  return code;
}
