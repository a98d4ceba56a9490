#include "platform/windows/win.hpp"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/cleanse.hpp"
#include "platform/console.hpp"
#include "platform/windows/win_error.hpp"

namespace t31 {
namespace {

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// True when the C runtime's stream has an operating-system handle behind it. A program of the
// graphical subsystem started without redirection has none.
bool hasHandle(FILE* f) {
  intptr_t h = _get_osfhandle(_fileno(f));
  return h != -1 && h != -2 && h != 0;
}

void binary(FILE* f) { _setmode(_fileno(f), _O_BINARY); }

// Ends blocking reads of standard input on the constructing thread when a context ends. An event
// tells the reads that have not started yet; CancelSynchronousIo ends a read under way (a console
// line half typed, a pipe with nothing in it). The cancel registration may run on another thread
// while the read is just starting, so it retries for a while until the read is there to cancel.
class ReadCancel {
 public:
  explicit ReadCancel(const Ctx& ctx) : ctx_(ctx) {
    if (!ctx_) return;
    s_ = std::make_shared<State>();
    s_->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &s_->thread, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    s_->threadID = GetCurrentThreadId();
    reg_ = ctx_->onCancel([s = s_] {
      if (s->event != nullptr) SetEvent(s->event);
      if (GetCurrentThreadId() == s->threadID || s->thread == nullptr) return;  // no read under way here
      for (int i = 0; i < 100; ++i) {
        {
          std::lock_guard lk(s->mu);
          if (!s->reading || CancelSynchronousIo(s->thread)) return;
        }
        Sleep(10);
      }
    });
  }
  ~ReadCancel() { reg_.release(); }

  // The context's error once it has ended.
  std::optional<Error> ended() const { return ctx_ ? ctx_->err() : std::nullopt; }

  // Runs one blocking read, cancellable by the context.
  template <class F>
  BOOL read(F&& f) {
    if (s_) {
      std::lock_guard lk(s_->mu);
      s_->reading = true;
    }
    BOOL ok = f();
    DWORD e = GetLastError();
    if (s_) {
      std::lock_guard lk(s_->mu);
      s_->reading = false;
    }
    SetLastError(e);
    return ok;
  }

  // After a read that was aborted or gave nothing: Ctrl+C at a console ends the read before the
  // control handler (on a thread of its own) has cancelled the context, so allow it a moment.
  std::optional<Error> endedSoon() const {
    if (!ctx_) return std::nullopt;
    if (s_->event != nullptr) WaitForSingleObject(s_->event, 500);
    return ctx_->err();
  }

 private:
  struct State {
    ~State() {
      if (event != nullptr) CloseHandle(event);
      if (thread != nullptr) CloseHandle(thread);
    }
    std::mutex mu;
    bool reading = false;
    HANDLE event = nullptr;
    HANDLE thread = nullptr;
    DWORD threadID = 0;
  };
  Ctx ctx_;
  std::shared_ptr<State> s_;
  Registration reg_;
};

}  // namespace

std::vector<std::string> commandLineArguments(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  if (w == nullptr) return out;
  for (int i = 1; i < n; i++) out.push_back(utf8(w[i]));
  LocalFree(w);
  return out;
}

void prepareStandardStreams() {
  binary(stdin);
  binary(stdout);
  binary(stderr);
}

void prepareConsole(const std::vector<std::string>& rawArgs) {
  for (const std::string& a : rawArgs) {
    if (a == "-gui-worker" || a == "-list-json" || a == "-dashboard-json" || a == "-payment-json") return;
  }
  // The executable belongs to the graphical subsystem and starts without a console. The result
  // is ignored. When a console was made, the streams that had nowhere to go are pointed at it;
  // streams a caller redirected stay where they are (AllocConsole may have replaced the process's
  // standard handles with the new console's: those of the caller are put back).
  const bool in = hasHandle(stdin), out = hasHandle(stdout), err = hasHandle(stderr);
  const HANDLE hin = GetStdHandle(STD_INPUT_HANDLE), hout = GetStdHandle(STD_OUTPUT_HANDLE),
               herr = GetStdHandle(STD_ERROR_HANDLE);
  if (!AllocConsole()) return;
  SetConsoleOutputCP(CP_UTF8);
  FILE* f = nullptr;
  if (out) {
    SetStdHandle(STD_OUTPUT_HANDLE, hout);
  } else if (freopen_s(&f, "CONOUT$", "wb", stdout) == 0) {
    binary(stdout);
  }
  if (err) {
    SetStdHandle(STD_ERROR_HANDLE, herr);
  } else if (freopen_s(&f, "CONOUT$", "wb", stderr) == 0) {
    binary(stderr);
  }
  if (in) {
    SetStdHandle(STD_INPUT_HANDLE, hin);
  } else if (freopen_s(&f, "CONIN$", "rb", stdin) == 0) {
    binary(stdin);
  }
}

bool stdinIsConsole() { return isConsole(GetStdHandle(STD_INPUT_HANDLE)); }

Result<size_t> readStandardInput(char* buf, size_t n, const Ctx& ctx) {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (n == 0) return size_t(0);
  ReadCancel cancel(ctx);
  if (!isConsole(h)) {
    for (;;) {
      if (auto e = cancel.ended()) return fail(*e);
      DWORD got = 0;
      if (cancel.read([&] { return ReadFile(h, buf, DWORD(std::min<size_t>(n, 1 << 20)), &got, nullptr); })) {
        return size_t(got);
      }
      DWORD e = GetLastError();
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return size_t(0);  // the writer has gone
      if (e == ERROR_OPERATION_ABORTED && ctx) {
        if (auto end = cancel.endedSoon()) return fail(*end);
        continue;
      }
      return fail(wrap("read standard input: ", windowsError(e)));
    }
  }
  // A console is read in UTF-16 and handed out as UTF-8; what does not fit in the caller's
  // buffer waits here for the next call.
  static std::mutex mu;
  static std::string pending;
  std::lock_guard lk(mu);
  while (pending.empty()) {
    if (auto e = cancel.ended()) return fail(*e);
    wchar_t w[512];
    DWORD got = 0;
    if (!cancel.read([&] { return ReadConsoleW(h, w, DWORD(std::size(w)), &got, nullptr); })) {
      DWORD e = GetLastError();
      if (e == ERROR_OPERATION_ABORTED && ctx) {
        if (auto end = cancel.endedSoon()) return fail(*end);
        continue;
      }
      return fail(wrap("read standard input: ", windowsError(e)));
    }
    if (got == 0) {  // Ctrl+C in older consoles, or the end of input
      if (auto end = cancel.endedSoon()) return fail(*end);
      return size_t(0);
    }
    if (w[0] == 0x1A) return size_t(0);  // Ctrl+Z at the start of a line: end of input
    // A surrogate pair cut by the buffer's end: read its second half before converting.
    if (got == std::size(w) && IS_HIGH_SURROGATE(w[got - 1])) {
      DWORD more = 0;
      wchar_t low = 0;
      if (ReadConsoleW(h, &low, 1, &more, nullptr) && more == 1) {
        pending = utf8(w, int(got - 1));
        wchar_t pair[2] = {w[got - 1], low};
        pending += utf8(pair, 2);
      } else {
        pending = utf8(w, int(got));
      }
    } else {
      pending = utf8(w, int(got));
    }
    SecureZeroMemory(w, sizeof w);
  }
  size_t take = std::min(n, pending.size());
  std::memcpy(buf, pending.data(), take);
  SecureZeroMemory(pending.data(), take);
  pending.erase(0, take);
  return take;
}

Result<std::string> readConsolePassword(const Ctx& ctx) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  ReadCancel cancel(ctx);
  DWORD saved = 0;
  if (!GetConsoleMode(in, &saved)) return fail(windowsError(GetLastError()));
  DWORD quiet = (saved & ~DWORD(ENABLE_ECHO_INPUT)) | ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT;
  if (!SetConsoleMode(in, quiet)) return fail(windowsError(GetLastError()));
  // Read in UTF-16, so that any character typed gives the same UTF-8 as elsewhere.
  std::wstring line;
  line.reserve(512);  // no reallocation leaves password characters behind
  Status st;
  for (;;) {
    if (auto e = cancel.ended()) {
      st = fail(*e);
      break;
    }
    wchar_t c = 0;
    DWORD n = 0;
    if (!cancel.read([&] { return ReadConsoleW(in, &c, 1, &n, nullptr); })) {
      DWORD e = GetLastError();
      if (e == ERROR_OPERATION_ABORTED && ctx) {
        if (auto end = cancel.endedSoon()) {
          st = fail(*end);
          break;
        }
        continue;
      }
      st = fail(windowsError(e));
      break;
    }
    if (n == 0) {
      auto end = cancel.endedSoon();
      st = fail(end ? *end : ErrEOF());
      break;
    }
    if (c == L'\n') break;   // the line's end; its carriage return came just before
    if (c == L'\r') continue;
    if (c == L'\b') {
      if (!line.empty() && IS_LOW_SURROGATE(line.back()) && line.size() >= 2) line.pop_back();
      if (!line.empty()) line.pop_back();
      continue;
    }
    if (line.size() < line.capacity()) line.push_back(c);
  }
  SetConsoleMode(in, saved);
  if (!st) {
    Cleanse(line);
    return fail(st.error());
  }
  std::string out;
  if (!line.empty()) {
    int len = WideCharToMultiByte(CP_UTF8, 0, line.data(), int(line.size()), nullptr, 0, nullptr, nullptr);
    out.reserve(size_t(len) + 1);
    out.resize(size_t(len));
    WideCharToMultiByte(CP_UTF8, 0, line.data(), int(line.size()), out.data(), len, nullptr, nullptr);
  }
  Cleanse(line);
  return out;
}

}  // namespace t31
