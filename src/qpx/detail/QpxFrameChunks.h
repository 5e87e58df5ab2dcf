#pragma once

// Which chunks of a native file are its frames (internal): the native device's reading of the names in the
// generic chunk map, and the bound on the frames a file presents.

#include <qpx/QpxChunkedDevice.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Zan::detail {

// The frame index of a frame chunk's name, "ImageDataSeq|" index "!" with the index in decimal without
// leading zeros; false for any other name.
bool frameChunkIndex(const std::string& name, std::uint32_t& index);

// Why no frame is written under that chunk name, or "": the frame it names lies at or beyond the frames a
// sequence may hold, where no sequence index reaches it.
std::string unreachableFrame(const std::string& name);

// The frame chunks a chunk map lists, those beyond what a sequence may hold left out (whoever stored them):
// how many, and one past the highest index (0 without any).
struct FrameChunks {
    std::uint64_t count = 0;
    std::uint64_t end = 0;
};
FrameChunks countFrameChunks(const QpxFileDevice::ChunkedDevice& chunked);

// The bytes the frame chunks within that bound store, which the cost of a whole frame table follows: the
// sizes the chunk map gives them (a chunk whose size the map leaves open is asked for its header), never
// more than the file holds.
std::uint64_t frameChunkBytes(QpxFileDevice::ChunkedDevice& chunked);

// The frame chunks of one chunked device, counted again only when its map has changed since the last count
// (the map's generation tells).
class FrameChunkTally {
public:
    const FrameChunks& of(const QpxFileDevice::ChunkedDevice& chunked);

private:
    // Applies the changes to the count; false when they leave it unknown.
    bool follow(const std::vector<QpxFileDevice::ChunkedDevice::MapChange>& changes);

    std::optional<std::uint64_t> generation_;
    FrameChunks counted_;
    std::vector<QpxFileDevice::ChunkedDevice::MapChange> changes_;
};

} // namespace Zan::detail
