/*
 * Reads, replaces, removes and renames small files so that their state holds across a crash.
 * Replacement writes a temporary file, flushes it, renames it over the target and then flushes the
 * folder; a bind-mounted file or a dangling link is rewritten in place instead. Journal reads
 * first check owner and mode of both folder and file, while plain reads skip those checks.
 * Failures come back as error values carrying the path and the errno text, and a missing file is
 * an empty optional on reading and a success on removal.
 */
#include "platform/linux/netconfig_journal.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <sstream>

#include "platform/linux/unique_fd.hpp"

namespace t31::platform {

namespace {

// Reads errno, so it must be called before any other library call can change it.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// "/var/lib/x" gives "/var/lib", "/x" gives "/", and a bare "x" gives ".", so the result can
// always be opened as a folder.
std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from `done`; a call interrupted by
  // a signal is repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoText(path));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A rename or unlink is durable only once the folder holding the entry is flushed too.
Status syncFolder(const std::string& folder) {
  UniqueFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!dir.valid()) return fail(errnoText(folder));
  // EINVAL means the file system cannot flush a folder, which is not counted as a failure.
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return fail(errnoText(folder));
  return {};
}

// Undoes the octal escapes (\040 and the like) of a path in /proc/self/mountinfo.
std::string unescapeMountPath(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The first digit stops at 3 so that the value fits one byte: \040 is 0*64 + 4*8 + 0 = 32, a
    // space, and \377 is 255.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
        s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// True when `path` (already resolved) is a mount point of this process's mount namespace.
bool isMountPoint(const std::string& path) {
  auto table = readWholeFile("/proc/self/mountinfo");
  // An unreadable or absent table counts as "not a mount point", so replaceFile then tries the
  // rename.
  if (!table || !*table) return false;
  std::istringstream lines(**table);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string field;
    // The mount point is the fifth field of a mountinfo line; the loop leaves it in `field`.
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    if (unescapeMountPath(field) == path) return true;
  }
  return false;
}

// Truncates before writing, so a crash can leave only the beginning of `bytes`; restoreState
// accepts such a partial resolver file as its own.
Status inPlace(const std::string& path, std::string_view bytes, mode_t mode) {
  UniqueFd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
  if (!f.valid()) return fail(errnoText(path));
  if (auto w = writeAll(f.get(), bytes, path); !w) return w;
  if (::fsync(f.get()) != 0) return fail(errnoText(path));
  return {};
}

}  // namespace

Result<std::string> networkJournalPath() {
  struct stat self {}, first {};
  if (::stat("/proc/self/ns/net", &self) != 0) return fail(errnoText("/proc/self/ns/net"));
  // Inode and device together identify a namespace. When process 1's entry cannot be read, the
  // per-inode name under /run is used.
  if (::stat("/proc/1/ns/net", &first) == 0 && first.st_ino == self.st_ino && first.st_dev == self.st_dev) {
    return std::string("/var/lib/t31/network.journal");
  }
  return "/run/t31/netns-" + std::to_string(static_cast<unsigned long long>(self.st_ino)) + ".journal";
}

namespace {

// Only root (or this user) can have written it.
bool trusted(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

Status preparePrivateFolder(const std::string& path) {
  // Creates only the last folder of the path; its parent must exist. An existing entry goes on to
  // the same checks as a new one.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return fail(errnoText(path));
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a folder is refused.
  if (::lstat(path.c_str(), &st) != 0) return fail(errnoText(path));
  if (!S_ISDIR(st.st_mode) || !trusted(st)) return fail(path + ": not a folder that only root can write to");
  return {};
}

namespace {

// Reads an open file to its end. More than `limit` bytes fail with "<path>: <tooLarge>".
Result<std::optional<std::string>> readToEnd(int fd, const std::string& path, std::size_t limit, const char* tooLarge) {
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<std::size_t>(n));
      // Checked after each block, so at most one buffer beyond `limit` is ever held.
      if (content.size() > limit) return fail(path + ": " + tooLarge);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return fail(errnoText(path));
    }
  }
  return std::optional<std::string>(std::move(content));
}

}  // namespace

Result<std::optional<std::string>> readWholeFile(const std::string& path) {
  UniqueFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!f.valid()) {
    // A missing file stays distinct from an empty one: the restore removes the resolver file in
    // the first case and writes it back empty in the second.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(errnoText(path));
  }
  return readToEnd(f.get(), path, std::string().max_size(), "too large");
}

Result<std::optional<std::string>> readJournal(const std::string& path) {
  const std::string folder = folderOf(path);
  struct stat dir {};
  if (::lstat(folder.c_str(), &dir) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(errnoText(folder));
  }
  if (!S_ISDIR(dir.st_mode) || !trusted(dir)) return fail(folder + ": not a folder that only root can write to");
  // O_NOFOLLOW makes the open fail when the journal itself is a symbolic link.
  UniqueFd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (!f.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(errnoText(path));
  }
  struct stat st {};
  // Checks the open descriptor rather than the path, so the file examined is the very one read
  // below.
  if (::fstat(f.get(), &st) != 0) return fail(errnoText(path));
  if (!S_ISREG(st.st_mode) || !trusted(st)) return fail(path + ": not a file that only root can write to");
  // The record is small; anything far larger is not one of ours.
  constexpr off_t kMaxJournal = 1 << 20;
  if (st.st_size > kMaxJournal) return fail(path + ": too large for a journal");
  // The limit applies again while reading, because the file may have grown since fstat.
  return readToEnd(f.get(), path, static_cast<std::size_t>(kMaxJournal), "too large for a journal");
}

Status replaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
  // The file that the name leads to: a symbolic link keeps pointing where it pointed.
  std::string target = path;
  struct stat old {};
  bool exists = false;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    ::free(real);
    exists = ::stat(target.c_str(), &old) == 0;
  } else if (errno != ENOENT) {
    return fail(errnoText(path));
  } else {
    struct stat link {};
    // A dangling symbolic link: writing through it creates its target.
    if (::lstat(path.c_str(), &link) == 0) return inPlace(path, bytes, mode);
  }
  // The kernel refuses a rename over a mount point, hence the in-place rewrite.
  if (exists && isMountPoint(target)) return inPlace(target, bytes, old.st_mode & 07777);

  const std::string folder = folderOf(target);
  const std::string base = target.substr(target.rfind('/') + 1);
  // The temporary file sits in the target's own folder because rename works only within one file
  // system.
  std::string temp = folder + "/." + base + ".t31-XXXXXX";
  UniqueFd f{::mkostemp(temp.data(), O_CLOEXEC)};
  if (!f.valid()) return fail(errnoText(folder));
  // Callers build the error before this runs, so the unlink cannot disturb the errno it reports.
  auto abandon = [&](Error e) {
    ::unlink(temp.c_str());
    return fail(std::move(e));
  };
  if (auto w = writeAll(f.get(), bytes, temp); !w) return abandon(w.error());
  const mode_t newMode = exists ? (old.st_mode & 07777) : mode;
  // mkostemp creates the file with mode 0600, so the wanted mode is set explicitly, and the umask
  // does not reduce it.
  if (::fchmod(f.get(), newMode) != 0) return abandon(Error(errnoText(temp)));
  if (exists && ::fchown(f.get(), old.st_uid, old.st_gid) != 0) return abandon(Error(errnoText(temp)));
  // Flushed before the rename; otherwise a crash could leave the new name on incomplete data.
  if (::fsync(f.get()) != 0) return abandon(Error(errnoText(temp)));
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(Error(errnoText(target)));
  // An error here comes after the rename, so the new content is already in place.
  return syncFolder(folder);
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return fail(errnoText(path));
  }
  // Without the flush, a crash could bring the removed entry back.
  return syncFolder(folderOf(path));
}

Result<std::string> setFileAside(const std::string& path) {
  const std::string aside = path + ".unreadable-" + std::to_string(static_cast<long long>(std::time(nullptr)));
  if (::rename(path.c_str(), aside.c_str()) != 0) return fail(errnoText(path));
  // The rename has already happened if this fails, yet the caller gets the error instead of the
  // new name.
  if (auto s = syncFolder(folderOf(path)); !s) return fail(s.error());
  return aside;
}

}  // namespace t31::platform
