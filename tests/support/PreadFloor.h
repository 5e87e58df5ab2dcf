#pragma once

// For benchmarks: the floor of a read from a file, pread of bytes bytes at offset into buffer (looping over
// short reads), timed in seconds; and a buffer for it that stands at the same offset within a page as the
// bytes in the file. The kernel copies out of the page cache at full speed only into a destination
// co-aligned with its source, so a floor read into the reader's own buffer pays whatever penalty that
// buffer's alignment costs, and hides it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include <unistd.h>

namespace ZanTest {

inline double preadSeconds(int fd, char* buffer, long bytes, long offset) {
    const auto start = std::chrono::steady_clock::now();
    for (long done = 0; done < bytes;) {
        const ssize_t n = ::pread(fd, buffer + done, static_cast<std::size_t>(bytes - done), offset + done);
        if (n <= 0)
            throw std::runtime_error("pread failed");
        done += n;
    }
    benchmark::DoNotOptimize(buffer);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// bytes bytes whose first one lies at fileOffset's offset within a 4096-byte page; written once, so that no
// timed read pays for faulting its pages in.
class CoalignedBuffer {
public:
    static constexpr std::size_t page = 4096;

    CoalignedBuffer(long bytes, long fileOffset)
        : block_(
              static_cast<char*>(std::aligned_alloc(page, roundUp(static_cast<std::size_t>(bytes) + page)))),
          data_(block_ ? block_ + static_cast<std::size_t>(fileOffset) % page : nullptr) {
        if (!block_)
            throw std::bad_alloc();
        std::memset(data_, 0, static_cast<std::size_t>(bytes));
    }
    CoalignedBuffer(const CoalignedBuffer&) = delete;
    CoalignedBuffer& operator=(const CoalignedBuffer&) = delete;
    ~CoalignedBuffer() { std::free(block_); }

    char* data() const { return data_; }

private:
    static std::size_t roundUp(std::size_t n) { return (n + page - 1) / page * page; }
    char* block_;
    char* data_;
};

} // namespace ZanTest
