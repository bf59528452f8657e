#include "base/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace varnelo {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Every way a descriptor leaves its owner: going out of scope, Reset, a move (the source gives it
// up, the target closes what it held), Release (handed over, not closed).
TEST(UniqueFd, ClosesExactlyWhatItOwns) {
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const int a = pipe[0], b = pipe[1];
    {
        UniqueFd owner(a);
        EXPECT_TRUE(owner.Valid());
        EXPECT_EQ(owner.Get(), a);
        UniqueFd other(b);
        other = std::move(owner);  // b closed, a moved over
        EXPECT_FALSE(IsOpen(b));
        EXPECT_TRUE(IsOpen(a));
        EXPECT_FALSE(owner.Valid());
        EXPECT_EQ(other.Get(), a);
        UniqueFd moved(std::move(other));
        EXPECT_EQ(other.Get(), -1);
        EXPECT_EQ(moved.Release(), a);
        EXPECT_FALSE(moved.Valid());
    }
    EXPECT_TRUE(IsOpen(a));  // released: the scope's end closed nothing
    {
        UniqueFd owner(a);
        owner.Reset();
        EXPECT_FALSE(IsOpen(a));
        EXPECT_FALSE(owner.Valid());
    }
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    {
        UniqueFd owner(pipe[0]);
        owner.Reset(pipe[1]);
        EXPECT_FALSE(IsOpen(pipe[0]));
        EXPECT_EQ(owner.Get(), pipe[1]);
    }
    EXPECT_FALSE(IsOpen(pipe[1]));
}

}  // namespace
}  // namespace varnelo
