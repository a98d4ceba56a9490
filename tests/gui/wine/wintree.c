/* wintree.exe: what the windows on the desktop show, for tests that drive a window under Wine.
 *
 *   wintree.exe [--all]     one JSON object a line for every visible top-level window and each of
 *                           its descendants (--all: hidden ones too), parents before their children
 *   wintree.exe --clipboard one JSON object: {"clipboard": the clipboard's text} ({"clipboard": null}
 *                           when it holds no text)
 *
 * Members: "hwnd", "parent" (0 for a top-level window), "top" (its top-level window), "pid", "class",
 * "text" (WM_GETTEXT), "rect" ([left, top, right, bottom] in screen pixels, the same as the X
 * screen's on Wine), "visible", "enabled", "style", "exstyle" (the extended style: right-to-left
 * layout is WS_EX_LAYOUTRTL, right-to-left reading WS_EX_RTLREADING); "name" when a Windows Forms control answers
 * WM_GETCONTROLNAME (its Name property); "checked" (0, 1, 2) for check boxes and radio buttons;
 * "items" and "selected" (index, -1 for none) for list and combo boxes.
 * Every message to another process's window has a timeout: a busy window costs at most two seconds
 * per message, and what it did not answer is left out. tests/gui/wine/run-window builds it
 * (x86_64-w64-mingw32-gcc -O2 -s -municode -o wintree.exe wintree.c -luser32). */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#define TIMEOUT_MS 2000

static HANDLE out;
static int all_windows;
static UINT get_control_name;

typedef struct {
  char *data;
  size_t len, cap;
} Buf;

static void put(Buf *b, const char *s, size_t n) {
  if (b->len + n + 1 > b->cap) {
    size_t cap = b->cap ? b->cap : 256;
    while (b->len + n + 1 > cap) cap *= 2;
    char *p = realloc(b->data, cap);
    if (p == NULL) ExitProcess(3);
    b->data = p;
    b->cap = cap;
  }
  memcpy(b->data + b->len, s, n);
  b->len += n;
  b->data[b->len] = 0;
}

static void puts_(Buf *b, const char *s) { put(b, s, strlen(s)); }

static void putf(Buf *b, const char *fmt, long long a) {
  char tmp[64];
  snprintf(tmp, sizeof tmp, fmt, a);
  puts_(b, tmp);
}

/* A JSON string from UTF-16 text: UTF-8, with the characters JSON needs escaped. */
static void put_json(Buf *b, const wchar_t *w, int n) {
  puts_(b, "\"");
  for (int i = 0; i < n; i++) {
    wchar_t c = w[i];
    if (c == L'"' || c == L'\\') {
      char e[3] = {'\\', (char)c, 0};
      puts_(b, e);
    } else if (c < 0x20) {
      putf(b, "\\u%04llx", (long long)c);
    } else {
      int len = (i + 1 < n && c >= 0xD800 && c < 0xDC00 && w[i + 1] >= 0xDC00 && w[i + 1] < 0xE000) ? 2 : 1;
      char u[8];
      int m = WideCharToMultiByte(CP_UTF8, 0, w + i, len, u, sizeof u, NULL, NULL);
      put(b, u, (size_t)(m > 0 ? m : 0));
      i += len - 1;
    }
  }
  puts_(b, "\"");
}

static int ask(HWND h, UINT msg, WPARAM w, LPARAM l, LRESULT *result) {
  DWORD_PTR r = 0;
  if (!SendMessageTimeoutW(h, msg, w, l, SMTO_ABORTIFHUNG | SMTO_BLOCK, TIMEOUT_MS, &r)) return 0;
  *result = (LRESULT)r;
  return 1;
}

static int ends_with_class(const wchar_t *cls, const wchar_t *kind) {
  /* Windows Forms classes read "WindowsForms10.BUTTON.app.0.…": the kind stands between dots. */
  wchar_t upper[256];
  wcsncpy(upper, cls, 255);
  upper[255] = 0;
  _wcsupr(upper);
  if (wcscmp(upper, kind) == 0) return 1;
  wchar_t dotted[64];
  swprintf(dotted, 64, L".%ls.", kind);
  return wcsstr(upper, dotted) != NULL;
}

static void put_text_of(Buf *b, HWND h) {
  LRESULT len = 0;
  if (!ask(h, WM_GETTEXTLENGTH, 0, 0, &len) || len < 0) return;
  wchar_t *text = calloc((size_t)len + 2, sizeof(wchar_t));
  LRESULT got = 0;
  if (text != NULL && ask(h, WM_GETTEXT, (WPARAM)len + 1, (LPARAM)text, &got)) {
    puts_(b, ",\"text\":");
    put_json(b, text, (int)wcslen(text));
  }
  free(text);
}

/* The Name of a Windows Forms control: it writes the name into a buffer of the caller's making in
 * its own process, so the buffer is made there. */
static void put_control_name(Buf *b, HWND h, DWORD pid) {
  HANDLE p = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
  if (p == NULL) return;
  const SIZE_T chars = 512;
  void *remote = VirtualAllocEx(p, NULL, chars * sizeof(wchar_t), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (remote != NULL) {
    LRESULT r = 0;
    wchar_t name[512];
    SIZE_T read = 0;
    if (ask(h, get_control_name, chars, (LPARAM)remote, &r) && r > 0 &&
        ReadProcessMemory(p, remote, name, sizeof name, &read) && read == sizeof name) {
      name[511] = 0;
      if (name[0] != 0) {
        puts_(b, ",\"name\":");
        put_json(b, name, (int)wcslen(name));
      }
    }
    VirtualFreeEx(p, remote, 0, MEM_RELEASE);
  }
  CloseHandle(p);
}

/* Items of a list box or combo box, and the selected index. */
static void put_items(Buf *b, HWND h, UINT count_msg, UINT len_msg, UINT text_msg, UINT sel_msg) {
  LRESULT count = 0, sel = -1;
  if (!ask(h, count_msg, 0, 0, &count) || count < 0) return;
  puts_(b, ",\"items\":[");
  for (LRESULT i = 0; i < count && i < 1000; i++) {
    LRESULT len = 0, got = 0;
    if (i > 0) puts_(b, ",");
    if (!ask(h, len_msg, (WPARAM)i, 0, &len) || len < 0) len = 0;
    wchar_t *text = calloc((size_t)len + 2, sizeof(wchar_t));
    if (text != NULL && (len == 0 || (ask(h, text_msg, (WPARAM)i, (LPARAM)text, &got) && got >= 0)))
      put_json(b, text, (int)wcslen(text));
    else
      puts_(b, "null");
    free(text);
  }
  puts_(b, "]");
  if (ask(h, sel_msg, 0, 0, &sel)) putf(b, ",\"selected\":%lld", (long long)sel);
}

static void describe(HWND h, HWND top) {
  Buf b = {0};
  wchar_t cls[256] = {0};
  GetClassNameW(h, cls, 256);
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  HWND parent = (h == top) ? NULL : GetAncestor(h, GA_PARENT);
  RECT r = {0};
  GetWindowRect(h, &r);
  LONG style = GetWindowLongW(h, GWL_STYLE);
  LONG exstyle = GetWindowLongW(h, GWL_EXSTYLE);

  putf(&b, "{\"hwnd\":%lld", (long long)(INT_PTR)h);
  putf(&b, ",\"parent\":%lld", (long long)(INT_PTR)parent);
  putf(&b, ",\"top\":%lld", (long long)(INT_PTR)top);
  putf(&b, ",\"pid\":%lld", (long long)pid);
  puts_(&b, ",\"class\":");
  put_json(&b, cls, (int)wcslen(cls));
  put_text_of(&b, h);
  putf(&b, ",\"rect\":[%lld", (long long)r.left);
  putf(&b, ",%lld", (long long)r.top);
  putf(&b, ",%lld", (long long)r.right);
  putf(&b, ",%lld]", (long long)r.bottom);
  puts_(&b, IsWindowVisible(h) ? ",\"visible\":true" : ",\"visible\":false");
  puts_(&b, IsWindowEnabled(h) ? ",\"enabled\":true" : ",\"enabled\":false");
  putf(&b, ",\"style\":%lld", (long long)(unsigned long)style);
  putf(&b, ",\"exstyle\":%lld", (long long)(unsigned long)exstyle);
  if (wcsncmp(cls, L"WindowsForms10.", 15) == 0) put_control_name(&b, h, pid);
  if (ends_with_class(cls, L"BUTTON")) {
    LONG type = style & BS_TYPEMASK;
    if (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_RADIOBUTTON || type == BS_3STATE ||
        type == BS_AUTO3STATE || type == BS_AUTORADIOBUTTON) {
      LRESULT state = 0;
      if (ask(h, BM_GETCHECK, 0, 0, &state)) putf(&b, ",\"checked\":%lld", (long long)state);
    }
  } else if (ends_with_class(cls, L"COMBOBOX")) {
    put_items(&b, h, CB_GETCOUNT, CB_GETLBTEXTLEN, CB_GETLBTEXT, CB_GETCURSEL);
  } else if (ends_with_class(cls, L"LISTBOX")) {
    put_items(&b, h, LB_GETCOUNT, LB_GETTEXTLEN, LB_GETTEXT, LB_GETCURSEL);
  }
  puts_(&b, "}\n");
  DWORD written = 0;
  WriteFile(out, b.data, (DWORD)b.len, &written, NULL);
  free(b.data);
}

static void walk(HWND h, HWND top);

typedef struct {
  HWND parent, top;
} WalkCtx;

static BOOL CALLBACK child(HWND h, LPARAM l) {
  WalkCtx *ctx = (WalkCtx *)l;
  /* EnumChildWindows visits grandchildren too: take the direct children here, and walk each. */
  if (GetAncestor(h, GA_PARENT) != ctx->parent) return TRUE;
  if (!all_windows && !IsWindowVisible(h)) return TRUE;
  walk(h, ctx->top);
  return TRUE;
}

static void walk(HWND h, HWND top) {
  describe(h, top);
  WalkCtx ctx = {h, top};
  EnumChildWindows(h, child, (LPARAM)&ctx);
}

static BOOL CALLBACK toplevel(HWND h, LPARAM l) {
  (void)l;
  if (!all_windows && !IsWindowVisible(h)) return TRUE;
  walk(h, h);
  return TRUE;
}

/* The clipboard's text, as a program that pastes it would get it. */
static int print_clipboard(void) {
  Buf b = {0};
  puts_(&b, "{\"clipboard\":");
  int opened = 0;
  for (int i = 0; i < 20 && !(opened = OpenClipboard(NULL)); i++) Sleep(50);
  if (!opened) {
    free(b.data);
    return 1;
  }
  HANDLE data = GetClipboardData(CF_UNICODETEXT);
  const wchar_t *text = data != NULL ? GlobalLock(data) : NULL;
  if (text != NULL) {
    put_json(&b, text, (int)wcslen(text));
    GlobalUnlock(data);
  } else {
    puts_(&b, "null");
  }
  CloseClipboard();
  puts_(&b, "}\n");
  DWORD written = 0;
  WriteFile(out, b.data, (DWORD)b.len, &written, NULL);
  free(b.data);
  return 0;
}

int wmain(int argc, wchar_t **argv) {
  int clipboard = 0;
  for (int i = 1; i < argc; i++) {
    if (wcscmp(argv[i], L"--all") == 0) {
      all_windows = 1;
    } else if (wcscmp(argv[i], L"--clipboard") == 0) {
      clipboard = 1;
    } else {
      fputws(L"usage: wintree.exe [--all | --clipboard]\n", stderr);
      return 2;
    }
  }
  out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (clipboard) return print_clipboard();
  get_control_name = RegisterWindowMessageW(L"WM_GETCONTROLNAME");
  EnumWindows(toplevel, 0);
  return 0;
}
