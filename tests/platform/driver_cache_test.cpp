// The driver cache over a small test image in a temporary base folder.
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <random>

#include "platform/driver.hpp"

namespace t31::platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes Image(std::uint8_t seed, std::size_t n = 5000) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return b;
}

Bytes ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

#ifndef _WIN32
mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}
#endif

class DriverCache : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    base = fs::temp_directory_path() / ("t31-driver-" + std::to_string(rd()));
  }
  void TearDown() override { fs::remove_all(base); }
  fs::path base;
};

TEST_F(DriverCache, WritesOnceChecksEveryStartAndRewritesOnlyWhenMissing) {
  const Bytes image = Image(1);
  const fs::path want = driverCachePath(base, image);
  // SHA-256 of the image as 64 lowercase hex digits names the folder.
  EXPECT_EQ(want.parent_path().parent_path(), base / "T31" / "wintun");
  EXPECT_EQ(want.parent_path().filename().string().size(), 64u);
  EXPECT_EQ(want.parent_path().filename().string().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(want.filename(), "wintun.dll");

  // First start: folders and file are created.
  auto first = cacheDriverImage(base, image);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, want);
  EXPECT_EQ(ReadFile(want), image);
#ifndef _WIN32
  EXPECT_EQ(Mode(want), 0600u);
  EXPECT_EQ(Mode(want.parent_path()), 0700u);
  EXPECT_EQ(Mode(base / "T31"), 0700u);
#endif

  // Next start: the file is read and checked, not rewritten (its time stays; on Linux its inode).
  fs::last_write_time(want, fs::file_time_type::clock::now() - std::chrono::hours(24));
  const auto old = fs::last_write_time(want);  // as the file system stores it
#ifndef _WIN32
  struct stat before {};
  ::stat(want.c_str(), &before);
#endif
  ASSERT_TRUE(cacheDriverImage(base, image));
#ifndef _WIN32
  struct stat after {};
  ::stat(want.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
#endif
  EXPECT_EQ(fs::last_write_time(want), old);

  // Deleted between starts: written again.
  fs::remove(want);
  ASSERT_TRUE(cacheDriverImage(base, image));
  EXPECT_EQ(ReadFile(want), image);

  // A new image lands in a folder of its own; the first stays.
  const Bytes other = Image(2);
  auto second = cacheDriverImage(base, other);
  ASSERT_TRUE(second);
  EXPECT_NE(second->parent_path(), want.parent_path());
  EXPECT_EQ(second->parent_path().parent_path(), want.parent_path().parent_path());
  EXPECT_EQ(ReadFile(*second), other);
  EXPECT_EQ(ReadFile(want), image);
}

TEST_F(DriverCache, ChangedByteFailsNamingThePathAndIsNeverRewritten) {
  const Bytes image = Image(3);
  ASSERT_TRUE(cacheDriverImage(base, image));
  const fs::path file = driverCachePath(base, image);
  Bytes changed = image;
  changed[1234] ^= 0x01;
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(changed.data()),
                                                                 static_cast<std::streamsize>(changed.size()));
  for (int i = 0; i < 2; ++i) {
    auto r = cacheDriverImage(base, image);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "内置 Wintun 缓存校验失败：" + pathText(file));
    EXPECT_EQ(ReadFile(file), changed);
  }
}

#ifndef _WIN32  // symbolic links and file size limits as Linux has them
TEST_F(DriverCache, ExclusiveCreateFailsInsteadOfWritingThroughAnotherEntry) {
  // A dangling symbolic link reads as missing, but the exclusive create must not follow it.
  const Bytes image = Image(4);
  const fs::path file = driverCachePath(base, image);
  fs::create_directories(file.parent_path());
  fs::create_symlink(base / "elsewhere.dll", file);
  auto r = cacheDriverImage(base, image);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("open " + file.string() + ": "), std::string::npos) << r.error().text();
  EXPECT_FALSE(fs::exists(base / "elsewhere.dll"));
  EXPECT_TRUE(fs::is_symlink(file));  // not ours: left in place
}

TEST_F(DriverCache, FailedWriteRemovesThePartialFile) {
  const Bytes image = Image(5, 64 * 1024);
  const fs::path file = driverCachePath(base, image);
  fs::create_directories(file.parent_path());
  // A file size limit below the image makes the write fail part-way.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = cacheDriverImage(base, image);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("write " + file.string() + ": ", 0), 0u) << r.error().text();
  EXPECT_FALSE(fs::exists(file));
  // The next start writes it whole.
  ASSERT_TRUE(cacheDriverImage(base, image));
  EXPECT_EQ(ReadFile(file), image);
}

#endif

TEST_F(DriverCache, UnusableBaseIsReported) {
  std::ofstream(base.string() + "-file") << "x";
  auto r = cacheDriverImage(base.string() + "-file", Image(6));
  fs::remove(base.string() + "-file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("mkdir ", 0), 0u) << r.error().text();
}

}  // namespace
}  // namespace t31::platform
