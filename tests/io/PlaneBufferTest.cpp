// The plane buffer: blocks small and large (below, at and above the sizes where it changes how it
// allocates) hold all their bytes and keep them when the buffer grows across those sizes; freed blocks go
// back to the spares of their reader, which hands them out again for planes of about their size and keeps
// at most two, the larger; without spares a block goes back to the system (the sanitizer build sees a
// mismatched or repeated release).

#include <io/detail/PlaneBuffer.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace {

using Zan::detail::PlaneBuffer;
using Zan::detail::SpareBlocks;

constexpr std::size_t MiB = std::size_t(1) << 20;

void fill(PlaneBuffer& buffer, std::size_t from) {
    for (std::size_t i = from; i < buffer.size(); ++i)
        buffer[i] = static_cast<char>(i * 13 % 251);
}

bool holds(const PlaneBuffer& buffer) {
    for (std::size_t i = 0; i < buffer.size(); ++i)
        if (buffer[i] != static_cast<char>(i * 13 % 251))
            return false;
    return true;
}

bool zeros(const PlaneBuffer& buffer) {
    for (std::size_t i = 0; i < buffer.size(); ++i)
        if (buffer[i] != 0)
            return false;
    return true;
}

TEST(PlaneBuffer, BlocksOfEverySizeHoldTheirBytes) {
    const auto spares = std::make_shared<SpareBlocks>();
    for (const std::size_t size : {std::size_t(0), std::size_t(1), 2 * MiB - 1, 2 * MiB, 2 * MiB + 4097,
                                   32 * MiB - 1, 32 * MiB, 64 * MiB + 5}) {
        SCOPED_TRACE(size);
        for (const auto pages : {PlaneBuffer::Pages::Committed, PlaneBuffer::Pages::OnFirstWrite}) {
            PlaneBuffer zeroed(spares, pages);
            zeroed.assignZeros(size);
            EXPECT_EQ(zeroed.size(), size);
            EXPECT_TRUE(zeros(zeroed));
            PlaneBuffer buffer(size % 2 ? spares : nullptr, pages);
            buffer.resize(size);
            fill(buffer, 0);
            EXPECT_TRUE(holds(buffer));
        }
    }
}

TEST(PlaneBuffer, GrowingAcrossTheSizesKeepsTheBytes) {
    PlaneBuffer buffer(std::make_shared<SpareBlocks>());
    std::size_t filled = 0;
    for (const std::size_t size : {MiB, 3 * MiB, 40 * MiB, 70 * MiB}) {
        buffer.resize(size);
        fill(buffer, filled);
        filled = size;
        EXPECT_TRUE(holds(buffer));
    }
    // Shrinking and clearing keep the block: growing back within it keeps the bytes.
    buffer.resize(MiB);
    buffer.clear();
    EXPECT_TRUE(buffer.empty());
    const char* block = buffer.data();
    buffer.resize(70 * MiB);
    EXPECT_EQ(buffer.data(), block);
    EXPECT_TRUE(holds(buffer));
    PlaneBuffer moved = std::move(buffer);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(moved.data(), block);
    EXPECT_TRUE(holds(moved));
}

// A plane freed by one frame comes back, pages and all, for the next plane of about its size taken from the
// same spares: its bytes are still in it (a fresh block would read zeros).
TEST(PlaneBuffer, FreedBlocksComeBackFromTheirSpares) {
    const auto spares = std::make_shared<SpareBlocks>();
    const char* first = nullptr;
    {
        PlaneBuffer plane(spares);
        plane.resize(40 * MiB);
        fill(plane, 0);
        first = plane.data();
    }
    PlaneBuffer next(spares);
    next.resize(36 * MiB);
    EXPECT_EQ(next.data(), first);
    EXPECT_TRUE(holds(next));
    // Nothing kept for a second one; another reader's spares hold nothing of it.
    PlaneBuffer other(spares);
    other.assignZeros(36 * MiB);
    EXPECT_NE(other.data(), first);
    EXPECT_TRUE(zeros(other));
    PlaneBuffer elsewhere(std::make_shared<SpareBlocks>());
    elsewhere.resize(36 * MiB);
    EXPECT_NE(elsewhere.data(), first);
    // A block that would waste more than half of itself is not taken; nor is one released to the system.
    next.release();
    PlaneBuffer small(spares);
    small.resize(10 * MiB);
    EXPECT_NE(small.data(), first);
    other.release(true);
}

TEST(SpareBlocks, KeepTheTwoLargestOfTheSizesTheyTake) {
    SpareBlocks spares;
    std::size_t bytes = 0;
    const auto block = [](std::size_t n) { return std::malloc(n); };
    EXPECT_FALSE(spares.keep(nullptr, MiB)) << "below 2 MiB the heap serves";
    EXPECT_FALSE(spares.keep(nullptr, 65 * MiB)) << "above 64 MiB nothing is kept";
    void* a = block(4 * MiB);
    void* b = block(8 * MiB);
    void* c = block(16 * MiB);
    void* d = block(3 * MiB);
    ASSERT_TRUE(spares.keep(a, 4 * MiB));
    ASSERT_TRUE(spares.keep(b, 8 * MiB));
    ASSERT_TRUE(spares.keep(c, 16 * MiB)); // frees a, the smaller
    EXPECT_FALSE(spares.keep(d, 3 * MiB));
    std::free(d);
    EXPECT_EQ(spares.take(3 * MiB, &bytes), nullptr) << "8 MiB would waste more than half";
    EXPECT_EQ(spares.take(6 * MiB, &bytes), b);
    EXPECT_EQ(bytes, 8 * MiB);
    std::free(b);
    EXPECT_EQ(spares.take(6 * MiB, &bytes), nullptr);
    // c goes with the spares.
}

} // namespace
