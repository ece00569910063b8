#pragma once

// The owner of one file descriptor: closed when the owner goes, unless closed before.

#include "owner.hpp"

#include <cstddef>

#include <unistd.h>

namespace quelta::platform {

// A descriptor as unique_ptr holds a handle: any negative value is none.
class Descriptor {
public:
  Descriptor() = default;
  Descriptor(std::nullptr_t) {}
  Descriptor(int fd) : fd_(fd < 0 ? -1 : fd) {}

  operator int() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  friend bool operator==(Descriptor, Descriptor) = default;

private:
  int fd_ = -1;
};

using Fd = ValueOwner<Descriptor, ::close>;

// Closes now, for a caller that must know: a write can first fail here. False with errno set.
inline bool close(Fd& fd) {
  const int held = fd.release();
  return held < 0 || ::close(held) == 0;
}

} // namespace quelta::platform
