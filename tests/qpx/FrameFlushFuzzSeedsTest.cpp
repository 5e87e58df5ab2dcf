// Writes the seed corpus of the flush-pattern fuzz target when ZAN_WRITE_FUZZ_SEEDS names a directory:
//   ZAN_WRITE_FUZZ_SEEDS=fuzz/corpus/frame_flush_fuzz build/rel/tests/test_qpx
//   --gtest_filter='FrameFlushFuzzSeeds.*'
// Each seed is the target's choices, a byte each: width - 1, height - 1, sample kind, level, strategy,
// content, random seed, piece count, then per piece its size (two bytes: size = 16 a + 1 + b % 16), flush
// kind and empty blocks, and the tail's empty blocks in 64s.

#include <support/FuzzSeeds.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Cut {
    unsigned char sizeHigh, sizeLow, flush, emptyBlocks;
};

std::string seedOf(unsigned width, unsigned height, unsigned char kind, unsigned char level,
                   unsigned char strategy, unsigned char content, const std::vector<Cut>& cuts,
                   unsigned char tail) {
    std::string seed{char(width - 1), char(height - 1), char(kind), char(level),
                     char(strategy),  char(content),    char(7),    char(cuts.size())};
    for (const Cut& c : cuts)
        seed += std::string{char(c.sizeHigh), char(c.sizeLow), char(c.flush), char(c.emptyBlocks)};
    return seed + char(tail);
}

} // namespace

TEST(FrameFlushFuzzSeeds, Write) {
    ZAN_SEED_DIRECTORY_OR_SKIP(dir);
    // Flush kinds by index: none, partial, sync, full, block.
    // 64 x 20 16-bit pixels: rows of 128 bytes, each flushed.
    saveSeed(dir, "per_row_sync_level6", seedOf(64, 20, 1, 6, 0, 0, std::vector<Cut>(19, {7, 15, 2, 0}), 0));
    // 64 x 8 8-bit pixels at level 0, a full flush every 16 bytes with an empty block after it.
    saveSeed(dir, "per_16_bytes_full_level0",
             seedOf(64, 8, 0, 0, 0, 1, std::vector<Cut>(31, {0, 15, 3, 1}), 0));
    // A 64-byte plane and 16,320 empty blocks: a stream far beyond what is decoded from memory.
    saveSeed(dir, "empty_blocks_beyond_one_call",
             seedOf(16, 4, 0, 6, 0, 0, {{0, 15, 2, 3}, {0, 15, 2, 3}}, 255));
    // RLE at level 9 over runs, partial flushes and block boundaries.
    std::vector<Cut> mixed(5, {6, 3, 1, 0});
    mixed.insert(mixed.end(), 5, {3, 1, 4, 0});
    saveSeed(dir, "partial_and_block_rle", seedOf(100, 10, 2, 9, 3, 2, mixed, 0));
    saveSeed(dir, "one_call_rgb8_level1", seedOf(256, 40, 4, 1, 0, 0, {}, 0));
    saveSeed(dir, "float32_fixed_codes", seedOf(33, 9, 3, 5, 4, 1, std::vector<Cut>(4, {2, 0, 2, 2}), 1));
}
