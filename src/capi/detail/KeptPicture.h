#pragma once

// The block of the picture destroyed last, kept for the next picture of about its size while a file is open.
// A new aligned block larger than glibc's threshold for blocks of their own (128 KiB at first; freeing such a
// block raises it to just below what the next aligned request of that size takes) comes fresh from the
// system each time, and faulting its pages in costs several times the read's copy, where a plain malloc
// reuses the heap's pages. At most one block is kept, of a picture of at most maxBytes, and only while a
// file is open: closing the last file frees it, so a client that has closed its files holds nothing of ours.
//
// Every decision is made in pictures' own sizes: a picture of exactly maxBytes is kept, whatever the
// allocator rounds its block up to. The allocator's size of a block only vouches for a picture's record:
// a block smaller than its picture says is never handed out again, and one much larger than any picture
// that may be kept is not kept. Pictures are made and destroyed on any thread; the block and the count of
// open files change together under a lock that is held for no system call.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <malloc.h>

namespace Zan::detail {

class KeptPicture {
public:
    // Pictures start on a 4096-byte boundary, where native frames start in their files (and many TIFF
    // strips): the system copies a read out of the page cache at full speed only into a destination at the
    // same offset within a cache line as its source.
    static constexpr std::size_t alignment = 4096;
    static constexpr std::size_t maxBytes = std::size_t{64} << 20;
    // What an allocator adds to the rounded size of an aligned block at most (glibc: a page of its own for
    // a block mapped on its own).
    static constexpr std::size_t allocatorSlack = 2 * alignment;

    KeptPicture() = default;
    KeptPicture(const KeptPicture&) = delete;
    KeptPicture& operator=(const KeptPicture&) = delete;
    // Left empty: a file closed after this (from an atexit handler) frees nothing twice.
    ~KeptPicture() { std::free(release()); }

    // An aligned block for a picture of bytes bytes: the kept one when it holds them and its picture was at
    // most twice their size, else a new one from aligned_alloc (so that callers may free or realloc it as
    // any block from malloc); null when bytes is 0 or there is no memory.
    void* take(std::size_t bytes) {
        if (bytes == 0 || bytes > SIZE_MAX - (alignment - 1))
            return nullptr;
        void* unfit = nullptr;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (block_ && blockBytes_ >= bytes && blockBytes_ / 2 <= bytes) {
                ++reuses_;
                return release();
            }
            unfit = release();
        }
        std::free(unfit);
        // A whole number of alignments, as aligned_alloc asks.
        return std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment);
    }

    // Takes the block of a picture of bytes bytes that goes away: kept while a file is open when it is
    // aligned and its picture was at most maxBytes, freed otherwise (a caller may have made the block
    // itself, or resized it with realloc). Null is ignored.
    void giveBack(void* block, std::size_t bytes) {
        if (!block)
            return;
        if (keepable(block, bytes)) {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (openFiles_ > 0) {
                std::swap(block, block_);
                blockBytes_ = bytes;
            }
        }
        std::free(block);
    }

    void fileOpened() {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++openFiles_;
    }

    // The last file closed takes the kept block with it.
    void fileClosed() {
        void* last = nullptr;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (openFiles_ > 0 && --openFiles_ == 0)
                last = release();
        }
        std::free(last);
    }

    // How many pictures got the kept block.
    unsigned long reuses() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return reuses_;
    }

private:
    static bool keepable(void* block, std::size_t bytes) {
        if (bytes == 0 || bytes > maxBytes || reinterpret_cast<std::uintptr_t>(block) % alignment != 0)
            return false;
        const std::size_t held = ::malloc_usable_size(block);
        return held >= bytes && held <= maxBytes + allocatorSlack;
    }

    void* release() {
        void* block = block_;
        block_ = nullptr;
        blockBytes_ = 0;
        return block;
    }

    mutable std::mutex mutex_;
    void* block_ = nullptr;
    std::size_t blockBytes_ = 0;
    long openFiles_ = 0;
    unsigned long reuses_ = 0;
};

} // namespace Zan::detail
