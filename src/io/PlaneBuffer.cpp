/*
 * Allocates and recycles the byte blocks behind plane buffers. Blocks below SpareBlocks::minBytes
 * come from operator new. Larger ones come from posix_memalign aligned to hugePage, are advised
 * toward huge pages and, when pages are to be committed, are populated at once. A released block
 * may go to a mutex-guarded SpareBlocks pool, which keeps the largest blocks offered and hands one
 * to a later request it fits. freeBlock uses a block's size to tell which allocator made it.
 */
#include <io/detail/PlaneBuffer.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace Zan::detail {

namespace {

constexpr std::uintptr_t hugePage = SpareBlocks::minBytes;

std::uintptr_t roundDown(std::uintptr_t at, std::uintptr_t unit) {
    return at / unit * unit;
}

// Advice only: a system without huge pages or without populating still hands out the block, whose pages
// then fault in on first touch as any others.
void advise(void* block, std::size_t bytes, bool populate) {
    (void)populate;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(block), end = start + bytes;
    // Only whole huge pages inside the block are advised. With a huge page of 4 units, a block
    // from 3 to 11 gets the range 4 to 8, and a block from 3 to 7 gets none.
    const std::uintptr_t hugeStart = roundDown(start + hugePage - 1, hugePage),
                         hugeEnd = roundDown(end, hugePage);
#ifdef MADV_HUGEPAGE
    if (hugeEnd > hugeStart)
        ::madvise(reinterpret_cast<void*>(hugeStart), hugeEnd - hugeStart, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
    if (!populate)
        return;
    // madvise needs page-aligned bounds, so the populated range is likewise cut to whole pages.
    const std::uintptr_t pagesStart = roundDown(start + page - 1, page), pagesEnd = roundDown(end, page);
    if (pagesEnd > pagesStart)
        ::madvise(reinterpret_cast<void*>(pagesStart), pagesEnd - pagesStart, MADV_POPULATE_WRITE);
#endif
}

void freeBlock(void* block, std::size_t bytes) noexcept {
    // The size decides which allocator made the block, so it must be the capacity recorded when
    // the block was obtained.
    if (bytes < SpareBlocks::minBytes)
        ::operator delete(block);
    else
        std::free(block);
}

} // namespace

SpareBlocks::~SpareBlocks() {
    for (Block& b : blocks_)
        std::free(b.at);
}

void* SpareBlocks::take(std::size_t bytes, std::size_t* blockBytes) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (Block& b : blocks_)
        if (b.at && b.bytes >= bytes && b.bytes / 2 <= bytes) {
            void* at = b.at;
            *blockBytes = b.bytes;
            b = Block{};
            return at;
        }
    return nullptr;
}

bool SpareBlocks::keep(void* block, std::size_t blockBytes) noexcept {
    if (blockBytes < minBytes || blockBytes > maxBytes)
        return false;
    void* dropped = nullptr;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The larger blocks stay: an empty place, else the place of the smallest kept block if it is smaller.
        Block* place = &blocks_[0];
        // An empty slot wins over any kept block. Failing one, the smallest kept block is the one
        // to replace.
        for (Block& b : blocks_)
            if (!b.at || (place->at && b.bytes < place->bytes))
                place = &b;
        // A block no larger than the block it would replace is refused and stays the caller's to
        // free.
        if (place->at && place->bytes >= blockBytes)
            return false;
        dropped = place->at;
        *place = Block{block, blockBytes};
    }
    // Freeing outside the lock keeps other threads waiting only for the slot swap. Freeing null
    // does nothing.
    std::free(dropped);
    return true;
}

// The moved-from buffer is left empty, so its own release frees nothing.
PlaneBuffer::PlaneBuffer(PlaneBuffer&& other) noexcept
    : spares_(std::move(other.spares_)), pages_(other.pages_), block_(std::exchange(other.block_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)), size_(std::exchange(other.size_, 0)) {}

PlaneBuffer& PlaneBuffer::operator=(PlaneBuffer&& other) noexcept {
    if (this != &other) {
        // The self check matters, because release would otherwise drop the very block about to be
        // taken over.
        release();
        spares_ = std::move(other.spares_);
        pages_ = other.pages_;
        block_ = std::exchange(other.block_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void PlaneBuffer::resize(std::size_t n) {
    // Never shrinks: a smaller size only moves size_, keeping the block and its capacity.
    if (n <= capacity_) {
        size_ = n;
        return;
    }
    std::size_t bytes = n;
    void* block = nullptr;
    if (n < SpareBlocks::minBytes) {
        block = ::operator new(n);
    } else if (!(spares_ && n <= SpareBlocks::maxBytes && (block = spares_->take(n, &bytes)))) {
        // Aligned so that all of the block can be huge pages.
        if (posix_memalign(&block, hugePage, n) != 0)
            throw std::bad_alloc();
        advise(block, n, pages_ == Pages::Committed);
    }
    // The old bytes are copied before release, which may hand the old block to the pool for
    // another thread to take.
    if (size_ != 0)
        std::memcpy(block, block_, size_);
    release();
    block_ = static_cast<char*>(block);
    // The capacity is the block's real size, which for a block from the pool can exceed n.
    capacity_ = bytes;
    size_ = n;
}

void PlaneBuffer::assignZeros(std::size_t n) {
    // resize keeps the earlier bytes and leaves new ones as they were, so all n bytes are zeroed
    // here.
    resize(n);
    if (n != 0)
        std::memset(block_, 0, n);
}

void PlaneBuffer::release(bool toSystem) noexcept {
    char* block = std::exchange(block_, nullptr);
    const std::size_t bytes = std::exchange(capacity_, 0);
    size_ = 0;
    if (!block)
        return;
    // toSystem bypasses the pool, and a block the pool refuses is freed.
    if (toSystem || !spares_ || !spares_->keep(block, bytes))
        freeBlock(block, bytes);
}

} // namespace Zan::detail
