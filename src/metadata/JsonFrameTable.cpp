/*
 * Turns the loop counts of an experiment document into frame coordinates and frame tables.
 * FrameCoordinates keeps the counts and the frame total; it maps a frame index to per-loop
 * coordinates and back with mixed-radix arithmetic, and builds whole tables with an odometer.
 * Before anything is allocated, each table builder bounds the loop product by a frame cap and the
 * table's byte cost by an allowance, and throws std::runtime_error when either is exceeded.
 * buildFrameTable is the experiment path: ofExperiment reads each loop's "count", ofCounts refuses
 * zero counts and oversize products, and fillTable builds the table. wholeTable and callersTable
 * apply caps based on the stored bytes or the fixed maximum.
 */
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
        // The division tests the product before multiplying, so it cannot wrap: with maxFrames 100
        // and product 30, a count of 4 is refused because 4 > 100 / 30 = 3, just as 30 × 4 = 120
        // would exceed the cap. The product > 0 guard avoids dividing by zero after a zero count,
        // and later counts are then only checked against maxFrames.
        if (n > maxFrames || (product > 0 && n > maxFrames / product))
            return std::nullopt;
        product *= n;
    }
    return product;
}

// The bytes a table allowed maxFrames frames may cost.
std::uint64_t bytesAllowed(std::uint64_t maxFrames) {
    return FrameCoordinates::tableBytes(maxFrames, tableCoordinatesPerFrame);
}

// The coordinates of every frame, in frame order: an odometer, the last loop fastest, each frame a copy of
// the running coordinates. The caller has checked the table's cost.
FrameTable odometerTable(const std::vector<std::uint32_t>& counts, std::uint64_t frames) {
    FrameTable table;
    table.reserve(static_cast<std::size_t>(frames));
    std::vector<std::uint32_t> running(counts.size(), 0);
    for (std::uint64_t frame = 0; frame < frames; ++frame) {
        table.push_back(running);
        // Increments the last loop and carries leftwards when a loop wraps. With counts {2, 3} the
        // frames are {0,0}, {0,1}, {0,2}, {1,0}, {1,1}, {1,2}. After the last frame, running wraps
        // back to all zeros, which is never stored.
        for (std::size_t i = counts.size(); i-- > 0;) {
            if (++running[i] < counts[i])
                break;
            running[i] = 0;
        }
    }
    return table;
}

} // namespace

std::uint64_t FrameCoordinates::declaredFrames(const std::vector<std::int64_t>& counts,
                                               std::int64_t sequenceCount, std::uint64_t maxFrames) {
    const auto product = loopProduct(counts, maxFrames);
    // The declared sequence count must equal the product exactly; a negative count, or a product
    // over the cap, counts as a mismatch as well.
    if (!product || sequenceCount < 0 || *product != static_cast<std::uint64_t>(sequenceCount))
        throw std::runtime_error(loopCountMismatch);
    return *product;
}

FrameCoordinates FrameCoordinates::ofCounts(const std::vector<std::uint32_t>& counts,
                                            std::uint64_t maxFrames) {
    // A zero count would give a sequence of no frames, and coordinates() would divide by it, so it
    // is refused by loop index first.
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
    // A loop without a readable "count" reads as 0, which ofCounts then refuses.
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
    // Takes the lowest digit first. With counts {2, 3}, frame 4 gives 4 % 3 = 1 with 1 left over,
    // then 1 % 2 = 1, so {1, 1}, matching the odometer's fifth row.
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
        // This inverts coordinates(): {1, 1} with counts {2, 3} gives (0 × 2 + 1) × 3 + 1 = 4.
        index = index * counts_[i] + coordinates[i];
    }
    // frame may be null when the caller only needs to know whether the coordinates are valid.
    if (frame)
        *frame = index;
    return true;
}

bool FrameCoordinates::tableFits(std::uint64_t frames, std::size_t loops, std::uint64_t maxFrames) {
    // Compares the bytes of these frames at this many loops with the bytes the cap's frames would
    // take at tableCoordinatesPerFrame loops, so many loops with fewer frames can still be
    // refused.
    return frames <= maxFrames && tableBytes(frames, loops) <= bytesAllowed(maxFrames);
}

std::uint64_t FrameCoordinates::tableAllowance(std::uint64_t storedBytes) {
    // Saturates at UINT64_MAX instead of wrapping, so a huge stored size can never come out as a
    // small allowance.
    const std::uint64_t perStored = storedBytes > UINT64_MAX / tableBytesPerStoredByte
                                        ? UINT64_MAX
                                        : storedBytes * tableBytesPerStoredByte;
    return std::max(tableFloorBytes, perStored);
}

void FrameCoordinates::fillTable(FrameTable& table, std::uint64_t maxFrames) const {
    if (frames_ > maxFrames)
        throwTooManyFrames(maxFrames);
    const std::size_t loops = counts_.size();
    if (!tableFits(frames_, loops, maxFrames)) {
        // More than four loops here: the frames cost more than the cap's frames of four loops.
        const std::uint64_t most = bytesAllowed(maxFrames) / tableBytes(1, loops);
        throw std::runtime_error("Frame table: the experiment's " + std::to_string(loops) + " loops give " +
                                 std::to_string(frames_) + " frames, more than the " + std::to_string(most) +
                                 " a table of " + std::to_string(loops) + " loops holds");
    }
    // The table is built aside and then swapped in, so the caller's table keeps its old content if
    // building throws.
    FrameTable frames = odometerTable(counts_, frames_);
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
        // The hint is read only so that a value of the wrong kind still raises the library's
        // error; the number itself is discarded.
        const auto hint = attributes.find("sequenceCount");
        if (hint != attributes.end())
            (void)jsonToUint64(*hint);
    }
    frames.fillTable(table, maxFrames);
}

namespace {

[[noreturn]] void refuseTable(const char* operation, std::uint64_t frames, std::size_t loops,
                              std::uint64_t bytes, std::uint64_t allowed, const std::string& why) {
    throw std::runtime_error(std::string(operation) + ": a table of " + std::to_string(frames) +
                             " frames of " + std::to_string(loops) + " loops takes " + std::to_string(bytes) +
                             " bytes, more than the " + std::to_string(allowed) + " allowed " + why +
                             "; loopIndexes gives the coordinates of one frame");
}

} // namespace

FrameTable FrameCoordinates::wholeTable(std::uint64_t storedBytes, const char* operation) const {
    // The floor whatever the file stores; beyond it a multiple of what the file stores, under the cap.
    const std::uint64_t allowed = std::min(tableAllowance(storedBytes), bytesAllowed(maxFrameTableFrames));
    const std::uint64_t bytes = tableBytes(frames_, counts_.size());
    if (frames_ > maxFrameTableFrames || bytes > allowed)
        refuseTable(operation, frames_, counts_.size(), bytes, allowed,
                    "for a file that stores " + std::to_string(storedBytes) + " bytes (" +
                        std::to_string(tableFloorBytes) + " whatever it stores, " +
                        std::to_string(tableBytesPerStoredByte) + " for each byte it stores)");
    return odometerTable(counts_, frames_);
}

FrameTable FrameCoordinates::callersTable(const char* operation) const {
    // Unlike wholeTable, the allowance does not depend on what the file stores; only the fixed cap
    // applies.
    const std::uint64_t allowed = bytesAllowed(maxFrameTableFrames);
    const std::uint64_t bytes = tableBytes(frames_, counts_.size());
    if (frames_ > maxFrameTableFrames || bytes > allowed)
        refuseTable(operation, frames_, counts_.size(), bytes, allowed,
                    "for any table (" + std::to_string(maxFrameTableFrames) + " frames of " +
                        std::to_string(tableCoordinatesPerFrame) + " loops)");
    return odometerTable(counts_, frames_);
}

} // namespace JsonMetadata
} // namespace Zan
