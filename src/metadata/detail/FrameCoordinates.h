#pragma once

// The frames of a sequence and their coordinates in the experiment loops (not installed).
//
// Coordinates follow from the loop counts by mixed radix, the outermost loop most significant and the last
// loop fastest, so no device stores a table whose size the file declares: a frame's coordinates, and the
// frame of a coordinate tuple, cost time in proportion to the number of loops. Only callers that ask for
// the whole table build one: the experiment's table argument under its cap, a device's allLoopIndexes
// (wholeTable) only as far as its cost in bytes follows the bytes the file stores, or, for loops its caller
// declared on a file it writes (callersTable), under the cap.

#include <metadata/JsonExperiment.h>

#include <cstdint>
#include <vector>

namespace Zan {
namespace JsonMetadata {

// What a whole table costs in memory, as the allocator gives it: each frame a std::vector (its own
// sizeof, held in the table's array) and, for frames of at least one loop, the block that holds its
// coordinates, 4 bytes each, which the allocator rounds up with its own 8-byte header to a multiple of 16
// bytes, and to no less than 32. So a frame of one to six loops costs 56 bytes, of seven to ten 72, and a
// frame without loops 24. Every whole table is measured in these bytes.
constexpr std::uint64_t tableBytesPerFrame = sizeof(std::vector<std::uint32_t>);
constexpr std::uint64_t tableBytesPerCoordinate = sizeof(std::uint32_t);
constexpr std::uint64_t allocationHeaderBytes = 8;
constexpr std::uint64_t allocationGrainBytes = 16;
constexpr std::uint64_t allocationLeastBytes = 32;
// The floor: a table of tableFloorFrames frames of tableCoordinatesPerFrame loops, some 3.5 MiB, is built
// whatever a file stores, so that ordinary files are untouched; a table of more loops gets the same bytes
// and so fewer frames.
constexpr std::uint64_t tableFloorFrames = 65'536;
constexpr std::uint64_t tableCoordinatesPerFrame = 4;
// Above the floor a table may cost this many bytes for each byte the file stores (a set's description, a
// native file's frame chunks, a TIFF's strips and tiles): a small file never costs gigabytes, whatever its
// loops declare. Twenty keeps a frame of one loop for every entry of three bytes ("{}," of a description)
// within it, as it always was.
constexpr std::uint64_t tableBytesPerStoredByte = 20;

class FrameCoordinates {
public:
    // A sequence of frames with no coordinates (no loops): one frame unless the file stores more.
    explicit FrameCoordinates(std::uint64_t frames = 1) : frames_(frames) {}

    // The loops of an experiment document (an array of loops with "count", or null / empty for none).
    // Throws std::runtime_error when a count is 0 or the counts give more than maxFrames frames.
    static FrameCoordinates ofExperiment(const json& experiment,
                                         std::uint64_t maxFrames = maxFrameTableFrames);
    // Loops of the given counts, outermost first; the same refusals.
    static FrameCoordinates ofCounts(const std::vector<std::uint32_t>& counts,
                                     std::uint64_t maxFrames = maxFrameTableFrames);

    // The one check of loop counts against the sequence count a file declares: each count must lie in
    // [0, maxFrames] and their product (checked as it grows, so that it never wraps) must equal
    // sequenceCount; a loop of count 0 gives no frame. Returns that number of frames; otherwise throws
    // std::runtime_error with loopCountMismatch.
    static std::uint64_t declaredFrames(const std::vector<std::int64_t>& counts, std::int64_t sequenceCount,
                                        std::uint64_t maxFrames = maxFrameTableFrames);
    static constexpr const char* loopCountMismatch =
        "JsonFileDevice: LoopIndex count differs from SequenceCount";

    bool hasLoops() const { return !counts_.empty(); }
    const std::vector<std::uint32_t>& counts() const { return counts_; }
    std::uint64_t frameCount() const { return frames_; }

    // Coordinates of a frame below frameCount() (std::out_of_range otherwise): one index per loop, empty
    // without loops.
    std::vector<std::uint32_t> coordinates(std::uint64_t frame) const;
    // The frame whose coordinates are exactly these (one index per loop, each inside its loop); without
    // loops the empty tuple is the first frame. False when no frame has them.
    bool frameOf(const std::vector<std::uint32_t>& coordinates, std::uint64_t* frame) const;
    // What the allocator takes for a block of request bytes (0 for none; saturating).
    static constexpr std::uint64_t allocationBytes(std::uint64_t request) {
        if (request == 0)
            return 0;
        if (request > UINT64_MAX - allocationHeaderBytes - allocationGrainBytes)
            return UINT64_MAX;
        const std::uint64_t rounded = (request + allocationHeaderBytes + allocationGrainBytes - 1) /
                                      allocationGrainBytes * allocationGrainBytes;
        return rounded < allocationLeastBytes ? allocationLeastBytes : rounded;
    }
    // The bytes a table of frames frames of loops loops costs (saturating, never wrapping).
    static constexpr std::uint64_t tableBytes(std::uint64_t frames, std::size_t loops) {
        const std::uint64_t coordinates = std::uint64_t(loops) > UINT64_MAX / tableBytesPerCoordinate
                                              ? UINT64_MAX
                                              : std::uint64_t(loops) * tableBytesPerCoordinate;
        const std::uint64_t block = allocationBytes(coordinates);
        if (block > UINT64_MAX - tableBytesPerFrame)
            return UINT64_MAX;
        const std::uint64_t perFrame = tableBytesPerFrame + block;
        return frames > 0 && perFrame > UINT64_MAX / frames ? UINT64_MAX : frames * perFrame;
    }
    // The one budget of every whole table: frames frames of loops loops fit an allowance of maxFrames
    // frames when there are at most maxFrames of them and they cost no more bytes than maxFrames frames of
    // tableCoordinatesPerFrame loops.
    static bool tableFits(std::uint64_t frames, std::size_t loops, std::uint64_t maxFrames);
    // The bytes a whole table may cost for a file that stores storedBytes bytes: tableFloorBytes, or
    // tableBytesPerStoredByte for each stored byte when that is more.
    static std::uint64_t tableAllowance(std::uint64_t storedBytes);
    // Replaces table with the coordinates of every frame, in frame order. Throws std::runtime_error before
    // anything is allocated when the table does not fit an allowance of maxFrames frames.
    void fillTable(FrameTable& table, std::uint64_t maxFrames = maxFrameTableFrames) const;
    // The whole table a device's allLoopIndexes returns, for a file that stores storedBytes bytes: built when
    // it costs at most tableAllowance(storedBytes) (and fits the cap); otherwise refused with
    // std::runtime_error "<operation>: ..." naming both before anything is allocated. loopIndexes answers for
    // one frame at any length.
    FrameTable wholeTable(std::uint64_t storedBytes, const char* operation) const;
    // The whole table of loops that the caller declared itself (on a file or set it is writing), which is
    // the caller's container as any other it fills: bounded by the cap alone (as fillTable), and refused
    // with std::runtime_error "<operation>: ..." before anything is allocated beyond it.
    FrameTable callersTable(const char* operation) const;

private:
    std::vector<std::uint32_t> counts_;
    std::uint64_t frames_ = 1;
};

// The bytes of the floor's table.
constexpr std::uint64_t tableFloorBytes =
    FrameCoordinates::tableBytes(tableFloorFrames, tableCoordinatesPerFrame);

} // namespace JsonMetadata
} // namespace Zan
