#pragma once

// An open file descriptor with one owner, and a file device over such a descriptor (internal).
//
// A file made where others may write (a temporary beside its target) is opened once, by whoever creates it,
// and everything else goes through that descriptor: nobody can put another file, a link or a FIFO at its name
// between two opens. The device below writes and reads a file given so, and never opens its name.

#include <io/IoFileDevice.h>

#include <string>
#include <utility>

#include <unistd.h>

namespace Zan::detail {

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A file device over the open file of a descriptor, which it takes over. name is what fileName() and every
// message say (a name that is not UTF-8 is shown escaped); the file is never opened by it. The first open()
// turns the descriptor into the device's stream (Write truncates the file, Append writes at its end), and
// close() closes it: a device over a descriptor opens once, and a later open() returns false with EBADF.
class ZAN_HIDDEN DescriptorFileDevice : public IoFileDevice {
public:
    DescriptorFileDevice(FileDescriptor fd, const std::string& name);
};

} // namespace Zan::detail
