// An owned file descriptor, closed when it goes; shared by the seal and the update framework, which
// both walk bundle folders through descriptors.
#pragma once

#include <unistd.h>

namespace qlseal {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace qlseal
