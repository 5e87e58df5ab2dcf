/*
 * Tracks the frame chunks of a chunked device, named "ImageDataSeq|" plus an index plus "!", as a
 * count and one past the highest index. frameChunkIndex parses a name, and the tally, byte sum and
 * write check all ignore indexes at or beyond JsonMetadata::maxFrameTableFrames. FrameChunkTally
 * caches its tally per map generation, updating it from the map's list of changes when it can and
 * recounting every name otherwise.
 */
#include <qpx/detail/QpxFrameChunks.h>

#include <io/IoDevice.h>
#include <metadata/JsonExperiment.h>

#include <algorithm>
#include <charconv>
#include <string_view>

namespace Zan::detail {

namespace {
constexpr std::string_view framePrefix = "ImageDataSeq|";
} // namespace

// For example, "ImageDataSeq|12!" gives 12 and "ImageDataSeq|0!" gives 0, while
// "ImageDataSeq|012!" is refused for its leading zero. from_chars refuses non-digits and values
// past 32 bits.
bool frameChunkIndex(const std::string& name, std::uint32_t& index) {
    if (name.size() < framePrefix.size() + 2 || name.compare(0, framePrefix.size(), framePrefix) != 0 ||
        name.back() != '!')
        return false;
    const char* first = name.data() + framePrefix.size();
    const char* last = name.data() + name.size() - 1;
    if (*first == '0' && last - first > 1)
        return false;
    const auto [end, error] = std::from_chars(first, last, index);
    return error == std::errc() && end == last;
}

std::string unreachableFrame(const std::string& name) {
    std::uint32_t index = 0;
    // An empty result means the name is no frame chunk, or names a frame that may be written.
    if (!frameChunkIndex(name, index) || index < JsonMetadata::maxFrameTableFrames)
        return {};
    return "frame " + std::to_string(index) + " lies beyond the " +
           std::to_string(JsonMetadata::maxFrameTableFrames) +
           " frames a sequence may hold; nothing is written";
}

FrameChunks countFrameChunks(const QpxFileDevice::ChunkedDevice& chunked) {
    FrameChunks frames;
    for (const std::string& name : chunked.chunkNames(std::string(framePrefix)))
        if (std::uint32_t index = 0;
            frameChunkIndex(name, index) && index < JsonMetadata::maxFrameTableFrames) {
            ++frames.count;
            // For example, indexes 0, 1 and 4 give a count of 3 and an end of 5.
            frames.end = std::max<std::uint64_t>(frames.end, index + 1ULL);
        }
    return frames;
}

std::uint64_t frameChunkBytes(QpxFileDevice::ChunkedDevice& chunked) {
    std::uint64_t bytes = 0;
    for (const std::string& name : chunked.chunkNames(std::string(framePrefix)))
        if (std::uint32_t index = 0; frameChunkIndex(name, index) && index < JsonMetadata::maxFrameTableFrames)
            if (long size = 0; chunked.hasChunk(name, &size) && size > 0)
                bytes += static_cast<std::uint64_t>(size);
    IoDevice* device = chunked.device();
    const long fileBytes = device ? device->size() : 0;
    // The sum of frame-chunk sizes is capped at the device's size, and is 0 without a device.
    return std::min<std::uint64_t>(bytes, fileBytes > 0 ? static_cast<std::uint64_t>(fileBytes) : 0);
}

const FrameChunks& FrameChunkTally::of(const QpxFileDevice::ChunkedDevice& chunked) {
    if (generation_ == chunked.generation())
        return counted_;
    // A writer that asks between frames changed the map by a few names: follow them rather than read every
    // name again, which would cost a file of n frames written so n^2 / 2 names.
    if (!generation_ || !chunked.changesSince(*generation_, changes_) || !follow(changes_))
        counted_ = countFrameChunks(chunked);
    generation_ = chunked.generation();
    return counted_;
}

bool FrameChunkTally::follow(const std::vector<QpxFileDevice::ChunkedDevice::MapChange>& changes) {
    using Change = QpxFileDevice::ChunkedDevice::MapChange;
    for (const Change& change : changes) {
        std::uint32_t index = 0;
        // Repointed changes move a chunk without changing which names exist, so they leave the
        // tally as it is.
        if (change.kind == Change::Repointed || !frameChunkIndex(change.name, index) ||
            index >= JsonMetadata::maxFrameTableFrames)
            continue;
        if (change.kind == Change::Listed) {
            ++counted_.count;
            counted_.end = std::max<std::uint64_t>(counted_.end, index + 1ULL);
        } else if (index + 1ULL == counted_.end || counted_.count == 0) {
            return false; // the last frame went: which one is last now takes every name
        } else {
            // Removing a frame below the highest index leaves end unchanged.
            --counted_.count;
        }
    }
    return true;
}

} // namespace Zan::detail
