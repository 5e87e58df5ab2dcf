#include <metadata/JsonBridge.h>
#include <metadata/detail/CheckedReads.h>
#include <metadata/detail/ExperimentLoops.h>
#include <metadata/detail/FrameCoordinates.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace Zan {
namespace JsonMetadata {

namespace {

[[noreturn]] void throwTooManyFrames(std::uint64_t maxFrames) {
    throw std::runtime_error("Frame table: the experiment loops give more than " + std::to_string(maxFrames) +
                             " frames");
}

// The product of loop counts that come from a file, checked before it can wrap: nullopt when a count is
// negative or above maxFrames, or the product exceeds maxFrames; 0 when a count is 0.
template <typename Count>
std::optional<std::uint64_t> loopProduct(const std::vector<Count>& counts, std::uint64_t maxFrames) {
    std::uint64_t product = 1;
    for (const Count count : counts) {
        if constexpr (std::is_signed_v<Count>)
            if (count < 0)
                return std::nullopt;
        const auto n = static_cast<std::uint64_t>(count);
        if (n > maxFrames || (product > 0 && n > maxFrames / product))
            return std::nullopt;
        product *= n;
    }
    return product;
}

// The coordinates a table allowed maxFrames frames holds.
std::uint64_t maxCoordinates(std::uint64_t maxFrames) {
    return maxFrames > UINT64_MAX / tableCoordinatesPerFrame ? UINT64_MAX
                                                             : maxFrames * tableCoordinatesPerFrame;
}

} // namespace

std::uint64_t FrameCoordinates::declaredFrames(const std::vector<std::int64_t>& counts,
                                               std::int64_t sequenceCount, std::uint64_t maxFrames) {
    const auto product = loopProduct(counts, maxFrames);
    if (!product || sequenceCount < 0 || *product != static_cast<std::uint64_t>(sequenceCount))
        throw std::runtime_error(loopCountMismatch);
    return *product;
}

FrameCoordinates FrameCoordinates::ofCounts(const std::vector<std::uint32_t>& counts,
                                            std::uint64_t maxFrames) {
    for (std::size_t i = 0; i < counts.size(); ++i)
        if (counts[i] == 0)
            throw std::runtime_error("Frame table: experiment loop " + std::to_string(i) +
                                     " has no iterations");
    const auto product = loopProduct(counts, maxFrames);
    if (!product)
        throwTooManyFrames(maxFrames);
    FrameCoordinates frames(*product);
    frames.counts_ = counts;
    return frames;
}

FrameCoordinates FrameCoordinates::ofExperiment(const json& experiment, std::uint64_t maxFrames) {
    if (!experiment.is_array() || experiment.empty())
        return FrameCoordinates();
    std::vector<std::uint32_t> counts;
    counts.reserve(experiment.size());
    for (const json& loop : experiment)
        counts.push_back(detail::u32Member(loop, "count", 0));
    return ofCounts(counts, maxFrames);
}

std::vector<std::uint32_t> FrameCoordinates::coordinates(std::uint64_t frame) const {
    if (frame >= frames_)
        throw std::out_of_range("FrameCoordinates: frame " + std::to_string(frame) + " of a sequence of " +
                                std::to_string(frames_));
    // Mixed radix, the last loop the lowest digit.
    std::vector<std::uint32_t> coordinates(counts_.size(), 0);
    for (std::size_t i = counts_.size(); i-- > 0;) {
        coordinates[i] = static_cast<std::uint32_t>(frame % counts_[i]);
        frame /= counts_[i];
    }
    return coordinates;
}

bool FrameCoordinates::frameOf(const std::vector<std::uint32_t>& coordinates, std::uint64_t* frame) const {
    if (coordinates.size() != counts_.size() || frames_ == 0)
        return false;
    std::uint64_t index = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        if (coordinates[i] >= counts_[i])
            return false;
        index = index * counts_[i] + coordinates[i];
    }
    if (frame)
        *frame = index;
    return true;
}

bool FrameCoordinates::tableFits(std::uint64_t frames, std::size_t loops, std::uint64_t maxFrames) {
    return frames <= maxFrames && frames <= maxCoordinates(maxFrames) / std::max<std::uint64_t>(loops, 1);
}

void FrameCoordinates::fillTable(FrameTable& table, std::uint64_t maxFrames) const {
    if (frames_ > maxFrames)
        throwTooManyFrames(maxFrames);
    const std::size_t loops = counts_.size();
    if (!tableFits(frames_, loops, maxFrames)) {
        const std::uint64_t most = maxCoordinates(maxFrames) / loops; // more than four loops here
        throw std::runtime_error("Frame table: the experiment's " + std::to_string(loops) + " loops give " +
                                 std::to_string(frames_) + " frames, more than the " + std::to_string(most) +
                                 " a table of " + std::to_string(loops) + " loops holds");
    }
    FrameTable frames;
    frames.reserve(static_cast<std::size_t>(frames_));
    // An odometer, the last loop fastest: each frame is a copy of the running coordinates.
    std::vector<std::uint32_t> running(counts_.size(), 0);
    for (std::uint64_t frame = 0; frame < frames_; ++frame) {
        frames.push_back(running);
        for (std::size_t i = counts_.size(); i-- > 0;) {
            if (++running[i] < counts_[i])
                break;
            running[i] = 0;
        }
    }
    table.swap(frames);
}

void buildFrameTable(const json& experiment, const json& attributes, FrameTable& table,
                     std::uint64_t maxFrames) {
    const FrameCoordinates frames = FrameCoordinates::ofExperiment(experiment, maxFrames);
    if (frames.hasLoops()) {
        // The sequence count was once a reservation hint; the loops decide the size, but a document of the
        // wrong kind is still refused as before.
        if (!attributes.is_object())
            (void)attributes.value("sequenceCount", 0); // the library's type error 306
        const auto hint = attributes.find("sequenceCount");
        if (hint != attributes.end())
            (void)jsonToUint64(*hint);
    }
    frames.fillTable(table, maxFrames);
}

FrameTable FrameCoordinates::wholeTable(std::uint64_t storedFrames, const char* operation) const {
    // Within the floor whatever the file stores; beyond it only as far as the frames it stores, under the
    // cap (which fillTable checks).
    const bool floor = tableFits(frames_, counts_.size(), tableFloorFrames);
    if (!floor && frames_ > storedFrames)
        throw std::runtime_error(std::string(operation) + ": the sequence declares " +
                                 std::to_string(frames_) + " frames and the file stores " +
                                 std::to_string(storedFrames) + "; a table of more than " +
                                 std::to_string(tableFloorFrames) + " frames or " +
                                 std::to_string(tableFloorFrames * tableCoordinatesPerFrame) +
                                 " coordinates (frames x loops) is built only for frames the file stores "
                                 "(loopIndexes gives the coordinates of one frame)");
    FrameTable table;
    fillTable(table, floor ? tableFloorFrames : maxFrameTableFrames);
    return table;
}

} // namespace JsonMetadata
} // namespace Zan
