#include "platform/linux/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace t31::platform {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(UniqueFd, ClosesWithItsOwnerUnlessReleased) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  int kept = -1;
  {
    UniqueFd read{fds[0]}, write{fds[1]};
    UniqueFd moved = std::move(read);
    EXPECT_FALSE(read.valid());
    EXPECT_EQ(moved.get(), fds[0]);
    kept = write.release();
  }
  EXPECT_FALSE(isOpen(fds[0])) << "closed with the object that held it last";
  EXPECT_TRUE(isOpen(kept)) << "a released descriptor stays open";
  UniqueFd again{kept};
  again.reset();
  EXPECT_FALSE(again.valid());
  EXPECT_FALSE(isOpen(kept));
}

}  // namespace
}  // namespace t31::platform
