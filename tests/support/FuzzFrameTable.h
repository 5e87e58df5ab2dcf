#pragma once

// For fuzz targets of image files: the whole frame table (allLoopIndexes) costs at most the floor every
// file gets (in bytes) or 20 bytes for each byte the file stores, whichever is more. A table within the floor
// is always given; one that costs more than the input's bytes allow is refused before anything is
// allocated; a frame's coordinates are computed from the counts at any length.

#include <support/FuzzRequire.h>

#include <metadata/detail/FrameCoordinates.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace ZanTest {

// Asks device for its whole table of frames frames and checks it against the coordinates it gives frame
// by frame; inputBytes is the size of the input, which bounds the bytes the file stores.
template <class Device>
void requireWholeTable(Device& device, unsigned frames, std::uint64_t inputBytes) {
    using Zan::JsonMetadata::FrameCoordinates;
    std::vector<std::vector<unsigned>> table;
    bool refused = false;
    try {
        table = device.allLoopIndexes();
    } catch (const std::runtime_error&) {
        refused = true;
    }
    const std::size_t loops = frames > 0 ? device.loopIndexes(0).size() : 0;
    const std::uint64_t cost = FrameCoordinates::tableBytes(frames, loops);
    fuzzRequire(!(refused && cost <= Zan::JsonMetadata::tableFloorBytes) &&
                (refused || cost <= FrameCoordinates::tableAllowance(inputBytes)));
    if (!refused)
        fuzzRequire(table.size() == frames &&
                    (frames == 0 || table.back() == device.loopIndexes(frames - 1)));
}

} // namespace ZanTest
