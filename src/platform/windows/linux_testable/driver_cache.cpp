#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "platform/driver.hpp"

#ifdef _WIN32
#include "platform/windows/win.hpp"
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace t31::platform {

std::string pathText(const std::filesystem::path& p) {
  auto u8 = p.u8string();  // never throws for a path that holds any UTF-16 (path::string may)
  return std::string(u8.begin(), u8.end());
}

namespace {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::span<const std::uint8_t> data) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

std::string hex(const Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(d.size() * 2);
  for (auto b : d) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

// "op path: system text", keeping the system's code.
Error pathError(std::string_view op, const std::filesystem::path& p, int err) {
  auto ec = boost::system::error_code(err, boost::system::generic_category());
  return Error::fromCode(ec, std::string(op) + " " + pathText(p) + ": " + ec.message());
}
Error pathError(std::string_view op, const std::filesystem::path& p, const std::error_code& ec) {
  return Error::fromCode(boost::system::error_code(ec), std::string(op) + " " + pathText(p) + ": " + ec.message());
}

struct ReadOutcome {
  std::vector<std::uint8_t> bytes;
  int err = 0;  // errno of the failure, 0 on success
  std::FILE* held = nullptr;  // the file, still open, when the read succeeded
  ReadOutcome() = default;
  ReadOutcome(ReadOutcome&& o) noexcept : bytes(std::move(o.bytes)), err(o.err), held(std::exchange(o.held, nullptr)) {}
  ReadOutcome& operator=(ReadOutcome&& o) noexcept {
    if (this != &o) {
      release();
      bytes = std::move(o.bytes);
      err = o.err;
      held = std::exchange(o.held, nullptr);
    }
    return *this;
  }
  ~ReadOutcome() { release(); }
  void release() {
    if (held) std::fclose(held);
    held = nullptr;
  }
};

#ifdef _WIN32
int errnoOf(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EACCES;
    default: return EIO;
  }
}
#endif

// Opens `p` for reading. On Windows nobody may write, rename or delete the file while it is open
// (read sharing only), so what was read and checked is what a later load finds.
std::FILE* openForReading(const std::filesystem::path& p, int& err) {
#ifdef _WIN32
  // The file itself, never what a link under its name leads to.
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err = errnoOf(GetLastError());
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    CloseHandle(h);
    err = EACCES;
    return nullptr;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    err = EIO;
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "rb");
  if (!f) {
    _close(fd);
    err = EIO;
  }
  return f;
#else
  std::FILE* f = std::fopen(p.c_str(), "rbe");
  if (!f) err = errno ? errno : EIO;
  return f;
#endif
}

// Reads the whole file and keeps it open (ReadOutcome::held) until the outcome is released.
ReadOutcome readWhole(const std::filesystem::path& p) {
  ReadOutcome out;
  std::FILE* f = openForReading(p, out.err);
  if (!f) return out;
  std::uint8_t buf[64 * 1024];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    out.bytes.insert(out.bytes.end(), buf, buf + n);
    if (n < sizeof buf) {
      if (std::ferror(f)) out.err = errno ? errno : EIO;
      break;
    }
  }
  if (out.err != 0) {
    std::fclose(f);
  } else {
    out.held = f;
  }
  return out;
}

// Creates `p` exclusively (write-only, fails when it exists) with mode 0600, writes `image`
// whole and closes it. Returns the first error, the file left in place.
Status writeExclusive(const std::filesystem::path& p, std::span<const std::uint8_t> image, bool& created) {
  created = false;
#ifdef _WIN32
  int fd = -1;
  int rc = _wsopen_s(&fd, p.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (rc != 0 || fd < 0) return fail(pathError("open", p, rc ? rc : errno));
  auto writeSome = [&](const std::uint8_t* d, std::size_t n) {
    return static_cast<long long>(_write(fd, d, static_cast<unsigned>(std::min<std::size_t>(n, 1 << 30))));
  };
  auto closeFd = [&] { return _close(fd); };
#else
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(pathError("open", p, errno));
  auto writeSome = [&](const std::uint8_t* d, std::size_t n) { return static_cast<long long>(::write(fd, d, n)); };
  auto closeFd = [&] { return ::close(fd); };
#endif
  created = true;
  std::size_t done = 0;
  Status writeErr;
  while (done < image.size()) {
    long long n = writeSome(image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      writeErr = fail(pathError("write", p, n < 0 ? errno : EIO));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  int closeRc = closeFd();
  if (!writeErr) return writeErr;
  if (closeRc != 0) return fail(pathError("close", p, errno));
  return {};
}

// Creates `dir` and its missing parents; the folders made here get mode 0700.
Status makeFolders(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto st = makeFolders(dir.parent_path()); !st) return st;
  }
  if (!std::filesystem::create_directory(dir, ec) && ec) {
    if (std::filesystem::is_directory(dir)) return {};
    return fail(pathError("mkdir", dir, ec));
  }
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  if (ec) return fail(pathError("chmod", dir, ec));
  return {};
}

}  // namespace

std::filesystem::path driverCachePath(const std::filesystem::path& base, std::span<const std::uint8_t> image) {
  return base / "T31" / "wintun" / hex(sha256(image)) / "wintun.dll";
}

Result<std::filesystem::path> cacheDriverImage(const std::filesystem::path& base, std::span<const std::uint8_t> image,
                                               const std::function<Status(const std::filesystem::path&)>& use,
                                               const std::function<Status(const std::filesystem::path&)>& makeFolder) {
  Digest want = sha256(image);
  std::filesystem::path file = base / "T31" / "wintun" / hex(want) / "wintun.dll";
  if (makeFolder) {
    for (const auto& dir : {base / "T31", base / "T31" / "wintun", file.parent_path()}) {
      if (auto st = makeFolder(dir); !st) return fail(st.error());
    }
  } else if (auto st = makeFolders(file.parent_path()); !st) {
    return fail(st.error());
  }

  ReadOutcome read = readWhole(file);
  if (read.err == ENOENT) {
    bool created = false;
    if (auto st = writeExclusive(file, image, created); !st) {
      // A file we made and could not finish would fail every later start: remove it.
      if (created) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
      }
      return fail(st.error());
    }
    read = readWhole(file);  // the first outcome held nothing open
  }
  if (read.err != 0) return fail(pathError("open", file, read.err));
  if (sha256(read.bytes) != want) return fail("内置 Wintun 缓存校验失败：" + pathText(file));
  if (use) {
    if (auto st = use(file); !st) return fail(st.error());  // the checked file is still held open here
  }
  return file;
}

}  // namespace t31::platform
