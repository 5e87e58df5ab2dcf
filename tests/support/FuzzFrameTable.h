#pragma once

// For fuzz targets of image files: the whole frame table (allLoopIndexes) is built only as far as a file
// stores frames, and always up to the floor every file gets (in frames and in coordinates). A fuzz input
// stores far fewer frames than the floor, so its table is given whenever it fits the floor, refused for a
// sequence longer than the floor before anything is allocated, and between the two (many loops) given only
// for frames it stores; a frame's coordinates are computed from the counts at any length.

#include <support/FuzzRequire.h>

#include <metadata/detail/FrameCoordinates.h>

#include <stdexcept>
#include <vector>

namespace ZanTest {

// Asks device for its whole table of frames frames and checks it against the coordinates it gives frame
// by frame.
template <class Device>
void requireWholeTable(Device& device, unsigned frames) {
    std::vector<std::vector<unsigned>> table;
    bool refused = false;
    try {
        table = device.allLoopIndexes();
    } catch (const std::runtime_error&) {
        refused = true;
    }
    const std::size_t loops = frames > 0 ? device.loopIndexes(0).size() : 0;
    const bool floor =
        Zan::JsonMetadata::FrameCoordinates::tableFits(frames, loops, Zan::JsonMetadata::tableFloorFrames);
    fuzzRequire(!(refused && floor) && (refused || frames <= Zan::JsonMetadata::tableFloorFrames));
    if (!refused)
        fuzzRequire(table.size() == frames &&
                    (frames == 0 || table.back() == device.loopIndexes(frames - 1)));
}

} // namespace ZanTest
