// Defaults that stand in for what a set's description leaves out. They go into the device's caches only,
// never into the description file.

#include <jsonset/detail/JsonFileDeviceImpl.h>

#include <metadata/JsonBridge.h>
#include <metadata/detail/CheckedReads.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace Zan {

namespace {

using json = nlohmann::json;

// Loop type names by ExperimentLoop type code.
constexpr std::array<const char*, 5> _loopName{"unknown", "XYPosLoop", "TimeLoop", "NETimeLoop",
                                               "ZStackLoop"};

// Channel colours, red in the lowest byte.
constexpr std::array<std::uint32_t, 6> _rgbColor{0xFF0000, 0x00FF00, 0x0000FF, 0x00FFFF, 0xFF00FF, 0xFFFF00};

// Bytes of one stored component, as the TIFF frame device counts them.
std::int64_t storedComponentBytes(std::int64_t bits) {
    // A count below one bit stores nothing, so the line size built from it becomes 0.
    if (bits < 1)
        return 0;
    // Each component takes the smallest of 1, 2, 4 or 8 bytes that holds it: 12 bits take 2 bytes
    // and 24 bits take 4. Above 64 bits it gives 0.
    return bits <= 8 ? 1 : bits <= 16 ? 2 : bits <= 32 ? 4 : bits <= 64 ? 8 : 0;
}

// A stored row size may pad lines by this much at most: callers size buffers of widthBytes x heightPx.
constexpr std::int64_t maxRowPadding = 64 * 1024;

// The stored row size value when it is a whole number from row to row + maxRowPadding.
std::optional<std::int64_t> paddedRow(const json& value, std::int64_t row) {
    // The upper bound is clamped so that adding the padding cannot overflow. For a row of 6000 the
    // accepted range is 6000 to 71536.
    const std::int64_t most = row > INT64_MAX - maxRowPadding ? INT64_MAX : row + maxRowPadding;
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        // Here row is never negative, because the caller builds it from non-negative factors.
        // Casting it to unsigned therefore keeps the comparison exact.
        if (v >= static_cast<std::uint64_t>(row) && v <= static_cast<std::uint64_t>(most))
            return static_cast<std::int64_t>(v);
    } else if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v >= row && v <= most)
            return v;
    } else if (value.is_number_float()) {
        const double v = value.get<double>();
        // A floating value must be whole and below 2^63, so the cast to int64 is defined. For
        // example, 6144.0 passes and 6144.5 does not.
        if (v >= static_cast<double>(row) && v <= static_cast<double>(most) && v < 0x1p63 &&
            v == std::trunc(v))
            return static_cast<std::int64_t>(v);
    }
    // Strings, booleans, null and out-of-range numbers all end here. The caller then writes the
    // computed row in their place.
    return std::nullopt;
}

// Gives null when object is not an object or lacks key, so callers can probe untrusted JSON with a
// pointer test.
const json* member(const json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string typeOf(const json& loop) {
    const json* type = member(loop, "type");
    // A missing or non-string type reads as an empty string, which matches no loop type name that
    // callers test for.
    return type && type->is_string() ? type->get<std::string>() : std::string();
}

// Pads with leading zeros up to width and never truncates. For width 3, 7 gives "007" and 1234
// stays "1234".
std::string zeroFilled(std::uint64_t value, int width) {
    std::string digits = std::to_string(value);
    if (static_cast<int>(digits.size()) < width)
        digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
    return digits;
}

} // namespace

IoImageFile::Attributes JsonFileDevice::Impl::countedAttributes(const json& attributes,
                                                                std::uint64_t maxFrames) {
    // The conversion goes through the library's JSON reading of Attributes. Whatever that throws
    // reaches the caller before any range check.
    const auto a = attributes.get<IoImageFile::Attributes>();
    if (a.componentCount < 0 || a.componentCount > maxComponents)
        throw std::runtime_error("JsonFileDevice: componentCount " + std::to_string(a.componentCount) +
                                 " outside [0, " + std::to_string(maxComponents) + "]");
    // The negative check comes first, so the unsigned cast that follows cannot wrap a negative
    // count into a large one.
    if (a.sequenceCount < 0 || static_cast<std::uint64_t>(a.sequenceCount) > maxFrames)
        throw std::runtime_error("JsonFileDevice: sequenceCount " + std::to_string(a.sequenceCount) +
                                 " outside [0, " + std::to_string(maxFrames) + "]");
    return a;
}

void JsonFileDevice::Impl::fixMissingAttributes(json& attributes) {
    // Only absent keys are filled. A present value is kept even when its type is wrong.
    const auto fill = [&](const char* key, json value) {
        if (!attributes.contains(key))
            attributes[key] = std::move(value);
    };
    fill("compressionType", "none");
    fill("compressionLevel", 0.0);
    fill("pixelDataType", "unsigned");
    fill("tileWidthPx", 0);
    fill("tileHeightPx", 0);
    // The row a frame delivers, which is what a caller sizes its buffer from. A stored row size is kept only
    // when it holds that row and pads it by at most maxRowPadding; any other, 0 among them, is replaced.
    const bool stored = attributes.contains("widthBytes");
    const char* const sizes[] = {"bitsPerComponentInMemory", "componentCount", "widthPx"};
    // If a stored row size exists but any size is missing or not a number, the stored value is
    // left untouched.
    if (stored)
        for (const char* key : sizes)
            if (!attributes.contains(key) || !attributes[key].is_number())
                return; // no row to compare with, and no frame opens without the sizes
    // A missing source key reads as null, which the checked reads refuse with the library's type error.
    const std::int64_t bits = JsonMetadata::jsonToInt64(attributes[sizes[0]]);
    const std::int64_t components = JsonMetadata::jsonToInt64(attributes[sizes[1]]);
    const std::int64_t width = JsonMetadata::jsonToInt64(attributes[sizes[2]]);
    // The frames' device aligns its lines to single bytes, so the line is the plain product.
    std::int64_t pixelBytes = 0, lineBytes = 0;
    // For 16 bits, 3 components and 1000 pixels, pixelBytes is 2×3 = 6 and lineBytes is 6×1000 =
    // 6000. Negative counts and overflowing products take the branch below.
    if (components < 0 || width < 0 ||
        __builtin_mul_overflow(storedComponentBytes(bits), components, &pixelBytes) ||
        __builtin_mul_overflow(pixelBytes, width, &lineBytes)) {
        // A stored row size survives unchanged when no valid line can be computed. Without a
        // stored one, the set is refused.
        if (stored)
            return; // sizes no frame has
        throw std::runtime_error("JsonFileDevice: no line size for " + std::to_string(width) + " pixels of " +
                                 std::to_string(components) + " components of " + std::to_string(bits) +
                                 " bits");
    }
    // With a line of 6000, a stored 6144 is kept, while 5000 or 80000 is replaced by 6000.
    if (stored)
        if (const std::optional<std::int64_t> row = paddedRow(attributes["widthBytes"], lineBytes)) {
            // Written back as an integer, so a stored 6144.0 becomes 6144.
            attributes["widthBytes"] = *row;
            return;
        }
    attributes["widthBytes"] = lineBytes;
}

json JsonFileDevice::Impl::defaultExperiment(const json& attributes, std::uint64_t maxFrames) {
    const IoImageFile::Attributes a = countedAttributes(attributes, maxFrames);
    IoImageFile::ExperimentLoop loop;
    loop.type = IoImageFile::TimeLoop;
    // One time loop whose count is the sequence count, so that loop alone spans every frame.
    loop.count = static_cast<std::int32_t>(a.sequenceCount);
    loop.nestingLevel = 0;
    // The period is 1000 ms, so for 50 frames durationMs comes to 50000.
    loop.parameters = defaultTimeLapseLoopParameters(loop.count, 1000.0);
    return std::vector<IoImageFile::ExperimentLoop>{loop};
}

void JsonFileDevice::Impl::fixMissingExperiment(json& experiment, std::uint64_t maxFrames, bool pointLists) {
    // The counter advances only for loops that lack a level. With three such loops and the middle
    // one already levelled, the other two get 0 and 1.
    int counter = 0;
    for (std::size_t k = 0; k < experiment.size(); ++k) {
        json& loop = experiment[k];
        if (!loop.contains("nestingLevel"))
            loop["nestingLevel"] = counter++;
        // A loop that already has jsonParameters is left as it is, apart from a possibly added
        // nesting level.
        if (loop.contains("jsonParameters"))
            continue;
        const std::string type = typeOf(loop);
        if (type != "TimeLoop" && type != "NETimeLoop" && type != "ZStackLoop" && type != "XYPosLoop")
            continue;
        // A missing count reads as null and raises the library's type error.
        const auto count = loop.find("count");
        const std::int32_t n = JsonMetadata::jsonToInt32(count == loop.end() ? json() : *count);
        if (type == "ZStackLoop") {
            // The home index is half the count, rounded down: 11 planes give home 5.
            loop["jsonParameters"] = defaultZStackLoopParameters(n / 2, 1.0);
        } else if (type == "XYPosLoop") {
            // One point per iteration up to a fixed number: the rest follow from their index.
            if (n < 0 || static_cast<std::uint64_t>(n) > maxFrames)
                throw std::runtime_error("JsonFileDevice: experiment loop " + std::to_string(k) + " counts " +
                                         std::to_string(n) + " positions, outside [0, " +
                                         std::to_string(maxFrames) + "]");
            // When pointLists is false, XY loops get no jsonParameters at all. Otherwise at most
            // maxDefaultPoints points are built.
            if (pointLists)
                loop["jsonParameters"] = defaultMPointLoopParameters(std::min(n, maxDefaultPoints));
        } else {
            // TimeLoop and NETimeLoop both land here, each with a 1 ms period.
            loop["jsonParameters"] = defaultTimeLapseLoopParameters(n, 1.0);
        }
    }
}

json JsonFileDevice::Impl::defaultTimeLapseLoopParameters(int count, double periodMs) {
    return {{"startMs", 0},
            {"periodMs", periodMs},
            {"durationMs", count * periodMs},
            {"periodDiff", {periodMs, periodMs, periodMs}}};
}

json JsonFileDevice::Impl::defaultZStackLoopParameters(int homeIndex, double stepUm) {
    return {{"bottomToTop", true}, {"deviceName", "ZDrive"}, {"homeIndex", homeIndex}, {"stepUm", stepUm}};
}

json JsonFileDevice::Impl::defaultMPointLoopParameters(int count) {
    json points = json::array();
    // A zero or negative count leaves the points list empty.
    if (count > 0)
        points.get_ref<json::array_t&>().reserve(static_cast<std::size_t>(count));
    // Each point built in place: a list of initialisers would copy every member again.
    for (int i = 0; i < count; ++i) {
        json& point = points.emplace_back(json::object());
        // Point i is named "#" plus i+1 and placed at 10·i µm in x and y. So i = 2 gives "#3" at
        // (20, 20, 0).
        point["name"] = "#" + std::to_string(i + 1);
        point["pfsOffset"] = 0;
        json& stage = point["stagePositionUm"] = json::array();
        auto& xyz = stage.get_ref<json::array_t&>();
        xyz.reserve(3);
        xyz.emplace_back(10.0 * i);
        xyz.emplace_back(10.0 * i);
        xyz.emplace_back(0.0);
    }
    return {{"isSettingZ", false}, {"points", std::move(points)}};
}

json JsonFileDevice::Impl::defaultGlobalMetadata(const json& attributes, const json& experiment,
                                                 std::uint64_t maxFrames) {
    const IoImageFile::Attributes a = countedAttributes(attributes, maxFrames);

    const auto loops = experiment.get<std::vector<IoImageFile::ExperimentLoop>>();
    std::map<std::string, std::int32_t> loopPositions;
    std::vector<std::int64_t> counts;
    for (std::size_t k = 0; k < loops.size(); ++k) {
        // The map is keyed by type name. If two loops share a type, the later loop's position
        // replaces the earlier one.
        loopPositions[_loopName[loops[k].type]] = static_cast<std::int32_t>(k);
        counts.push_back(loops[k].count);
    }
    JsonMetadata::FrameCoordinates::declaredFrames(counts, a.sequenceCount, maxFrames);

    IoImageFile::Metadata m;
    m.frameCount = a.sequenceCount;
    // Three components count as one RGB channel. Any other count gives one single-component
    // channel per component.
    const bool colour = a.componentCount == 3;
    m.channels.resize(colour ? 1 : static_cast<std::size_t>(a.componentCount));
    // With componentCount 0 the metadata holds only the frame count and no channels.
    if (m.channels.empty())
        return m;
    IoImageFile::ChannelMetadata& first = m.channels.front();
    first.loops = loopPositions;
    first.volume.voxelCount = {a.widthPx, a.heightPx, 1};
    first.volume.bitsPerComponentInMemory = a.bitsPerComponentInMemory;
    first.volume.bitsPerComponentSignificant = a.bitsPerComponentSignificant;
    first.volume.componentCount = colour ? 3 : 1;
    if (colour) {
        first.channel.name = "rgb";
        first.channel.colorRGB = 0xFFFFFF;
        return m;
    }
    for (std::size_t i = 0; i < m.channels.size(); ++i) {
        // Every later channel starts as a copy of the first one, including its loops and volume,
        // and only its name and colour change. The colours cycle, so channel 6 reuses the first
        // colour.
        if (i > 0)
            m.channels[i] = first;
        m.channels[i].channel.name = "ch" + std::to_string(i);
        m.channels[i].channel.colorRGB = _rgbColor[i % _rgbColor.size()];
    }
    return m;
}

json JsonFileDevice::Impl::defaultFrameValues(const json& experiment,
                                              const std::vector<unsigned>& loopIndexes) {
    double timeMs = 0.0;
    std::array<double, 3> position{0.0, 0.0, 0.0};
    // Only loops present in both the experiment and loopIndexes are walked. Extra entries on
    // either side are ignored.
    const std::size_t loops =
        std::min<std::size_t>(experiment.is_array() ? experiment.size() : 0, loopIndexes.size());
    for (std::size_t k = 0; k < loops; ++k) {
        const json& loop = experiment[k];
        const std::string type = typeOf(loop);
        const json* parameters = member(loop, "parameters");
        const unsigned index = loopIndexes[k];
        double period = 1.0;
        if (type == "TimeLoop") {
            // Only TimeLoop reads a stored period, from parameters.periodMs. The other types use
            // fixed periods.
            const json* stored = parameters ? member(*parameters, "periodMs") : nullptr;
            if (stored && stored->is_number())
                period = stored->get<double>();
        } else if (type == "NETimeLoop") {
            period = 1000.0;
        } else if (type == "ZStackLoop") {
            period = 10.0;
        } else if (type == "XYPosLoop") {
            period = 100.0;
            const json* points = parameters ? member(*parameters, "points") : nullptr;
            // An index past the points list, or a missing list, leaves the position as earlier
            // loops set it, or at zeros.
            if (points && points->is_array() && points->size() > index) {
                const json* stage = member((*points)[index], "stagePositionUm");
                if (stage && stage->is_array())
                    for (std::size_t i = 0; i < std::min<std::size_t>(3, stage->size()); ++i)
                        if ((*stage)[i].is_number())
                            position[i] = (*stage)[i].get<double>();
            }
        }
        // Each loop adds index×period to the time. A TimeLoop at 500 ms with index 3, plus a
        // ZStackLoop with index 2, gives 1500 + 20 = 1520 ms.
        timeMs += index * period;
    }
    return {{"position", {{"stagePositionUm", position}}}, {"time", {{"relativeTimeMs", timeMs}}}};
}

std::string JsonFileDevice::Impl::frameFileName(unsigned seqIndex, std::int64_t component,
                                                std::int64_t sequenceCount, std::int64_t componentCount) {
    // Minimum widths; longer numbers are written in full. The counts are range-checked by the caller.
    const int sequenceWidth =
        std::max(3, static_cast<int>(std::log10(static_cast<double>(sequenceCount) + 1.0)));
    // There is no minimum here: 3 components give width 0 (no padding), and 10 components give
    // width 1.
    const int componentWidth = static_cast<int>(std::log10(static_cast<double>(componentCount) + 1.0));
    // Both indexes are zero-based and written one-based. With seqIndex 0, component 0 and counts
    // 100 and 3, the name is "seq001_c1.tif".
    return "seq" + zeroFilled(std::uint64_t(seqIndex) + 1, sequenceWidth) + "_c" +
           zeroFilled(static_cast<std::uint64_t>(component) + 1, componentWidth) + ".tif";
}

} // namespace Zan
