#pragma once

// Buffers of whole planes and frame streams (internal), and the freed blocks that a reader of a sequence of
// frames keeps for its next ones.

#include <cstddef>
#include <memory>
#include <mutex>

namespace Zan {
namespace detail {

// Freed blocks of 2 to 64 MiB kept for the next planes of one reader (a native file device and the frame
// devices it makes): the pages of a block taken again are already in, where a fresh mapping faults in every
// page anew (on some systems far slower than decoding the plane into it), and the heap would not do, since
// glibc gives large freed blocks back to the system. Two blocks at most (a frame's stream and its plane);
// they are freed with the spares. Take and keep may be called from any thread.
class SpareBlocks {
public:
    SpareBlocks() = default;
    SpareBlocks(const SpareBlocks&) = delete;
    SpareBlocks& operator=(const SpareBlocks&) = delete;
    ~SpareBlocks();

    // A kept block of at least bytes that wastes at most half of itself, no longer kept; null when there is
    // none. *blockBytes receives its size.
    void* take(std::size_t bytes, std::size_t* blockBytes) noexcept;
    // Keeps a block of blockBytes in place of an empty place or a smaller kept block, which is freed; false
    // when the block is not kept (the caller then frees it).
    bool keep(void* block, std::size_t blockBytes) noexcept;

    static constexpr std::size_t minBytes = std::size_t(2) << 20;
    static constexpr std::size_t maxBytes = std::size_t(64) << 20;

private:
    struct Block {
        void* at = nullptr;
        std::size_t bytes = 0;
    };
    std::mutex mutex_;
    Block blocks_[2];
};

// The bytes of a plane or of a frame's stream. Blocks of 2 MiB and more are 2 MiB aligned and asked to be
// backed by huge pages where the system offers them; with Pages::Committed they are faulted in at once,
// with Pages::OnFirstWrite page by page as they are first written (a plane decoded from a stream that may
// prove damaged long before the plane is full). Such a block comes from the spares, when there are any and
// they hold one of about its size, and goes back to them when it is released. Smaller blocks come from
// operator new. Move-only.
class PlaneBuffer {
public:
    enum class Pages { Committed, OnFirstWrite };

    explicit PlaneBuffer(std::shared_ptr<SpareBlocks> spares = nullptr,
                         Pages pages = Pages::Committed) noexcept
        : spares_(std::move(spares)), pages_(pages) {}
    PlaneBuffer(PlaneBuffer&& other) noexcept;
    PlaneBuffer& operator=(PlaneBuffer&& other) noexcept;
    PlaneBuffer(const PlaneBuffer&) = delete;
    PlaneBuffer& operator=(const PlaneBuffer&) = delete;
    ~PlaneBuffer() { release(); }

    char* data() noexcept { return block_; }
    const char* data() const noexcept { return block_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    char& operator[](std::size_t i) noexcept { return block_[i]; }
    const char& operator[](std::size_t i) const noexcept { return block_[i]; }

    // n bytes: the first min(n, size()) keep their values, the others are undefined. A block too small is
    // replaced.
    void resize(std::size_t n);
    // n zero bytes.
    void assignZeros(std::size_t n);
    // No bytes; the block stays for the next resize.
    void clear() noexcept { size_ = 0; }
    // No bytes and no block: it goes back to the spares, or with toSystem (or without spares) to the
    // system at once.
    void release(bool toSystem = false) noexcept;

private:
    std::shared_ptr<SpareBlocks> spares_;
    Pages pages_;
    char* block_ = nullptr;
    std::size_t capacity_ = 0, size_ = 0;
};

} // namespace detail
} // namespace Zan
