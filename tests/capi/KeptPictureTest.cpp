// The rule for the block the C interface keeps for the next picture, on an instance of its own: which
// pictures' blocks are kept, which next pictures get them, and when they go. Reuses are counted by the type
// itself, never told from addresses (a fresh block may be given the address of one just freed).

#include <capi/detail/KeptPicture.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Zan::detail::KeptPicture;

constexpr std::size_t MiB = std::size_t{1} << 20;
constexpr std::size_t KiB = std::size_t{1} << 10;

// A picture of destroyed bytes is given back while a file is open, then a picture of next bytes taken, and
// every byte of it written (a block too small for it would be written past here).
unsigned long reusesFor(std::size_t destroyed, std::size_t next) {
    KeptPicture kept;
    kept.fileOpened();
    kept.giveBack(kept.take(destroyed), destroyed);
    void* const block = kept.take(next);
    if (!block)
        return ~0ul;
    std::memset(block, 0xA5, next);
    kept.giveBack(block, next);
    kept.fileClosed();
    return kept.reuses();
}

TEST(KeptPicture, PicturesUpToTheCapAreKeptForPicturesOfAboutTheirSize) {
    constexpr std::size_t cap = KeptPicture::maxBytes;
    static_assert(cap == 64 * MiB);
    const struct {
        std::size_t destroyed, next;
        bool reused;
    } cases[] = {
        // At the cap, measured in the pictures' own bytes whatever the allocator rounds the block up to.
        {cap - 1, cap - 1, true},
        {cap, cap, true},
        {cap + 1, cap + 1, false},
        // A next picture gets a block that holds it and whose picture was at most twice its size.
        {cap, cap / 2, true},
        {cap, cap / 2 - 1, false},
        {2 * MiB, 2 * MiB, true},
        {2 * MiB, 5 * MiB / 4, true},
        {2 * MiB, MiB, true},
        {2 * MiB, MiB - 1, false},
        {2 * MiB, 2 * MiB + 1, false},
        {2 * MiB, 3 * MiB, false},
        {4096, 4096, true},
        {12, 12, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.destroyed) + " then " + std::to_string(c.next));
        EXPECT_EQ(reusesFor(c.destroyed, c.next), c.reused ? 1u : 0u);
    }
}

// A block is kept only while a file is open, and the last file closed frees it.
TEST(KeptPicture, KeptOnlyWhileAFileIsOpen) {
    KeptPicture kept;
    kept.giveBack(kept.take(MiB), MiB);
    std::free(kept.take(MiB));
    EXPECT_EQ(kept.reuses(), 0u) << "kept with no file open";

    kept.fileOpened();
    kept.fileOpened();
    kept.giveBack(kept.take(MiB), MiB);
    kept.fileClosed();
    void* const block = kept.take(MiB);
    EXPECT_EQ(kept.reuses(), 1u) << "freed while a file was still open";
    kept.giveBack(block, MiB);
    kept.fileClosed();
    std::free(kept.take(MiB));
    EXPECT_EQ(kept.reuses(), 1u) << "kept after the last file closed";

    // A close without an open (a handle closed twice) does not make the next open count for nothing.
    kept.fileClosed();
    kept.fileOpened();
    kept.giveBack(kept.take(MiB), MiB);
    std::free(kept.take(MiB));
    EXPECT_EQ(kept.reuses(), 2u);
    kept.fileClosed();
}

// A block from malloc that does not start on a 4096-byte boundary, as most do not. Some allocators (the
// sanitizers') put every large block on a page of its own, so the rows that need one ask for a few KiB.
void* unalignedBlock(std::size_t bytes) {
    std::vector<void*> aligned;
    void* block = nullptr;
    while (aligned.size() < 64) {
        block = std::malloc(bytes);
        if (!block || reinterpret_cast<std::uintptr_t>(block) % KeptPicture::alignment != 0)
            break;
        aligned.push_back(block);
        block = nullptr;
    }
    for (void* other : aligned)
        std::free(other);
    return block;
}

// Blocks whose record does not state them are freed, never handed out again: one not on a 4096-byte
// boundary (a caller's own or resized one), one smaller than its picture says, and one far larger than any
// picture that may be kept. A block of a smaller picture is not handed out for a larger one.
TEST(KeptPicture, BlocksTheirRecordsDoNotStateAreNotKept) {
    const struct {
        const char* name;
        std::size_t blockBytes, pictureBytes;
        bool aligned;
    } cases[] = {
        {"unaligned", 8 * KiB + 16, 8 * KiB, false},
        {"smaller_than_its_picture", MiB, 2 * MiB, true},
        {"beyond_the_cap", 80 * MiB, MiB, true},
        {"no_bytes", 4096, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeptPicture kept;
        kept.fileOpened();
        void* const block = c.aligned ? std::aligned_alloc(KeptPicture::alignment, c.blockBytes)
                                      : unalignedBlock(c.blockBytes);
        ASSERT_NE(block, nullptr);
        kept.giveBack(block, c.pictureBytes);
        std::free(kept.take(c.pictureBytes == 0 ? c.blockBytes : c.pictureBytes));
        EXPECT_EQ(kept.reuses(), 0u);
        kept.fileClosed();
    }
    // The same blocks with records that state them are kept.
    KeptPicture kept;
    kept.fileOpened();
    kept.giveBack(std::aligned_alloc(KeptPicture::alignment, 2 * MiB), 2 * MiB);
    std::free(kept.take(2 * MiB));
    EXPECT_EQ(kept.reuses(), 1u);
    kept.fileClosed();
}

// What take hands out, fresh or kept, starts on the boundary, and nothing is made for no bytes.
TEST(KeptPicture, BlocksAreAlignedAndNoneIsMadeForNoBytes) {
    KeptPicture kept;
    kept.fileOpened();
    EXPECT_EQ(kept.take(0), nullptr);
    EXPECT_EQ(kept.take(SIZE_MAX), nullptr);
    for (const std::size_t bytes : {std::size_t{1}, std::size_t{4097}, 3 * MiB + 12}) {
        void* const block = kept.take(bytes);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % KeptPicture::alignment, 0u);
        kept.giveBack(block, bytes);
        void* const again = kept.take(bytes);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(again) % KeptPicture::alignment, 0u);
        std::free(again);
    }
    EXPECT_EQ(kept.reuses(), 3u);
    kept.fileClosed();
}

} // namespace
