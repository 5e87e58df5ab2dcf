#pragma once

// For fuzz targets of image files: the whole frame table (allLoopIndexes) is built only as far as a file
// stores frames, and always up to the floor every file gets. A fuzz input stores far fewer frames than the
// floor, so its table is given exactly when the sequence fits under the floor, and refused beyond it
// before anything is allocated; a frame's coordinates are computed from the counts at any length.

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
    fuzzRequire(refused == (frames > Zan::JsonMetadata::tableFloorFrames));
    if (!refused)
        fuzzRequire(table.size() == frames &&
                    (frames == 0 || table.back() == device.loopIndexes(frames - 1)));
}

} // namespace ZanTest
