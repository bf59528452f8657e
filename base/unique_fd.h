// Owner of a file descriptor: closes it when the owner goes or takes another one. Move-only; an
// owner holding -1 owns nothing. Cannot fail: close(2)'s result is not reported (the descriptor is
// gone either way); a caller that must see it takes the descriptor with Release and closes it.
#pragma once

#include <unistd.h>

#include <utility>

namespace varnelo {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) Reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~UniqueFd() { Reset(); }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    // Hands the descriptor over without closing it; the owner then holds -1.
    int Release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held (if any) and takes `fd`.
    void Reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

}  // namespace varnelo
