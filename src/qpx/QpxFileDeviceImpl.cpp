/*
 * Opens QPX files of format versions 2 and 3 through a chunked device and serves their metadata as
 * JSON documents, along with frame counts, loop coordinates, per-frame metadata, image-data
 * devices and custom-data chunks. Documents are built lazily in a chain: raw metadata first, then
 * attributes, text info and experiment, then global metadata, then channel metadata with component
 * ranges. Each document is cached behind its own valid flag. Frame addressing combines the
 * experiment's loops with a tally of frame chunks that follows the chunked device's map while
 * frames are written. setRawMetadata stores new metadata chunks, and forgetRawMetadata drops every
 * document derived from the old ones.
 */
#include <qpx/detail/QpxFileDeviceImpl.h>

#include <io/IoFileDevice.h>
#include <io/detail/LittleEndian.h>
#include <legacy/CVkLiteVariantR.h>
#include <metadata/JsonBridge.h>
#include <metadata/detail/ExperimentLoops.h>
#include <metadata/detail/RawMetadataBlocks.h>
#include <qpx/detail/QpxFrameChunks.h>
#include <qpx/detail/QpxFrameGeometry.h>
#include <qpx/detail/QpxImageDataImpl.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace Zan {

namespace {

using Impl = QpxFileDevice::Impl;
using json = nlohmann::json;

// The metadata chunks of each format version, in the order they are loaded: attributes, experiment, text
// info, picture metadata of frame 0.
struct MetadataChunks {
    const char* attributes;
    const char* experiment;
    const char* textInfo;
    // Passed to JsonMetadata::chunkName with frame index 0 to name the chunk holding frame 0's
    // picture metadata.
    const char* pictureMetadataPrefix;
};
// Chunk names for major version 2; liteChunks holds those of major version 3, and rawDocument
// picks between them by the version.
constexpr MetadataChunks xmlChunks{"ImageAttributes!", "ImageMetadata!", "ImageTextInfo!",
                                   "ImageMetadataSeq|"};
constexpr MetadataChunks liteChunks{"ImageAttributesLV!", "ImageMetadataLV!", "ImageTextInfoLV!",
                                    "ImageMetadataSeqLV|"};

// Component ranges are kept for at most this many components; a file claiming more gets none, rather than
// vectors sized by a number nothing bounds.
constexpr std::int64_t maxRangeComponents = 1 << 16;

std::int64_t integerOf(const json& document, const char* key) {
    return detail::integerMember(document, key);
}

// Reads a little-endian float at a byte offset; the caller keeps offset + 4 within bytes, since
// nothing here checks it.
float floatAt(const ByteVector& bytes, std::size_t offset) {
    return std::bit_cast<float>(
        detail::loadLE32(reinterpret_cast<const unsigned char*>(bytes.data()) + offset));
}

} // namespace

// frameBlocks is one shared object, handed to every ImageData::Impl that frameDevice creates.
Impl::Impl(std::unique_ptr<IoDevice> device)
    : chunked(std::move(device)), frameBlocks(std::make_shared<detail::FrameReuse>()) {}

Impl::~Impl() = default;

void Impl::checkOpen() const {
    if (!chunked.isOpen())
        throw std::logic_error("device is not open");
}

void Impl::checkWritable() const {
    if (!chunked.isWritable())
        throw std::logic_error("device is not writable");
}

// ---- Open and close

bool Impl::open(IoDevice::OpenMode mode, OpenOptions options, int* err) {
    if (!chunked.open(mode, options, err))
        return false;
    // Element 0 of version() is the major version; it alone decides whether the file is accepted.
    const int major = chunked.version()[0];
    if (major == 2 || major == 3)
        return true;
    // The byte device is closed directly: the chunked device's close would append a chunk map to a file
    // that this device does not read.
    try {
        chunked.device()->close();
    } catch (...) {
        // The open has failed already; its code says why.
    }
    // err may be null, in which case only the false return reports the failure.
    if (err)
        *err = QpxFileDevice::UnsupportedVersion;
    return false;
}

void Impl::close() {
    chunked.close();
}

IoDevice::OpenMode Impl::openMode() const {
    const IoDevice* device = std::as_const(chunked).device();
    // NotOpen when the chunked device holds no byte device at all.
    return device ? device->openMode() : IoDevice::NotOpen;
}

std::string Impl::filename() const {
    const auto* file = dynamic_cast<const IoFileDevice*>(std::as_const(chunked).device());
    // Devices that are not files have no name, so the result is an empty string.
    return file ? file->fileNameUtf8() : std::string();
}

// ---- Documents

const json& Impl::rawDocument() {
    if (rawMetadataValid)
        return rawMetadataDocument;
    const int major = chunked.version()[0];
    // For any other major version the document stays as it was (null unless set before), and it is
    // still marked valid, so the load is not retried.
    if (major == 2 || major == 3) {
        const MetadataChunks& names = major == 2 ? xmlChunks : liteChunks;
        const ByteVector attributes = chunked.loadChunk(names.attributes);
        const ByteVector experiment = chunked.loadChunk(names.experiment);
        const ByteVector textInfo = chunked.loadChunk(names.textInfo);
        // Only frame 0's picture metadata feeds the raw document.
        const ByteVector picture =
            chunked.loadChunk(JsonMetadata::chunkName(names.pictureMetadataPrefix, 0u));
        rawMetadataDocument =
            major == 2
                ? JsonMetadata::readRawMetadataFromVariants(attributes, experiment, picture, textInfo)
                : JsonMetadata::readRawMetadataFromLiteVariants(attributes, experiment, picture, textInfo);
    }
    rawMetadataValid = true;
    return rawMetadataDocument;
}

const json& Impl::attributesDoc() {
    if (!attributesValid) {
        // Each derived document is built once from rawDocument and kept until forgetRawMetadata
        // clears its flag.
        attributesDocument = JsonMetadata::attributes(rawDocument());
        attributesValid = true;
    }
    return attributesDocument;
}

const json& Impl::textInfoDoc() {
    if (!textInfoValid) {
        textInfoDocument = JsonMetadata::textInfo(rawDocument());
        textInfoValid = true;
    }
    return textInfoDocument;
}

const json& Impl::experimentDoc() {
    if (!experimentValid) {
        const json& raw = rawDocument();
        experimentDocument = JsonMetadata::experimentDocument(raw);
        experimentValid = true;
    }
    return experimentDocument;
}

const json& Impl::globalMetadataDoc() {
    if (!globalMetadataValid) {
        double day = 0.0;
        // The creation time comes only from file devices; any other device passes 0.0.
        if (const auto* file = dynamic_cast<const IoFileDevice*>(std::as_const(chunked).device()))
            day = file->fileCreationTime();
        const json& text = textInfoDoc();
        const json& loops = experimentDoc();
        globalMetadataDocument = JsonMetadata::globalMetadata(rawDocument(), loops, text, day);
        globalMetadataValid = true;
    }
    return globalMetadataDocument;
}

const json& Impl::metadataDoc() {
    if (!metadataValid) {
        // Fills componentMinima and componentMaxima before JsonMetadata::metadata reads them.
        loadComponentRanges();
        const json& global = globalMetadataDoc();
        metadataDocument = JsonMetadata::metadata(rawDocument(), global, componentMinima, componentMaxima);
        metadataValid = true;
    }
    return metadataDocument;
}

void Impl::loadComponentRanges() {
    if (componentRangesValid)
        return;
    const json attributes = attributesDoc();
    std::int64_t frames = integerOf(attributes, "sequenceCount");
    const std::int64_t components = integerOf(attributes, "componentCount");
    // A sequenceCount of 0 is read as one frame, so a single-frame file needs one pair per cache.
    if (frames == 0)
        frames = 1;
    // Out-of-range counts leave both vectors empty but still mark the ranges valid, so they are
    // not read again.
    if (components <= 0 || components > maxRangeComponents || frames < 0) {
        componentRangesValid = true;
        return;
    }
    componentMinima.resize(static_cast<std::size_t>(components), 0.0f);
    componentMaxima.resize(static_cast<std::size_t>(components), 0.0f);
    const auto holdsEveryFrame = [frames](const ByteVector& bytes) {
        // Integer division lets a trailing partial pair through: with 10 frames, an 83-byte chunk
        // passes, and fold reads only its first 80 bytes.
        return !bytes.empty() && static_cast<std::int64_t>(bytes.size() / 8) == frames;
    };
    // Folds one (minimum, maximum) pair per frame into component c. The fold starts from the widest range
    // a float holds, so that any frame's values replace it; a NaN replaces nothing.
    const auto fold = [&](std::size_t c, const ByteVector& bytes) {
        float lo = std::numeric_limits<float>::max(), hi = std::numeric_limits<float>::lowest();
        for (std::size_t f = 0; f < static_cast<std::size_t>(frames); ++f) {
            // Each frame's pair is laid out as its minimum at byte 8f and its maximum at byte 8f +
            // 4.
            const float frameMin = floatAt(bytes, 8 * f), frameMax = floatAt(bytes, 8 * f + 4);
            if (frameMin < lo)
                lo = frameMin;
            if (frameMax > hi)
                hi = frameMax;
        }
        componentMinima[c] = lo;
        componentMaxima[c] = hi;
    };
    bool perComponent = true;
    // Stops at the first component whose FloatCompRangeCache chunk is missing or of the wrong
    // size; for example, with 3 components and 10 frames each chunk needs 80 bytes.
    for (std::int64_t c = 0; c < components && perComponent; ++c) {
        const ByteVector bytes = customData("FloatCompRangeCache" + std::to_string(c));
        perComponent = holdsEveryFrame(bytes);
        if (perComponent)
            fold(static_cast<std::size_t>(c), bytes);
    }
    // If FloatRangeCache does not fit either, components folded before the stop keep their ranges
    // and the rest stay 0.0.
    if (!perComponent) {
        const ByteVector bytes = customData("FloatRangeCache");
        // One pair per frame stands for every component: folded once, whatever count the file declares.
        if (holdsEveryFrame(bytes)) {
            fold(0, bytes);
            std::fill(componentMinima.begin(), componentMinima.end(), componentMinima[0]);
            std::fill(componentMaxima.begin(), componentMaxima.end(), componentMaxima[0]);
        }
    }
    componentRangesValid = true;
}

void Impl::loadFrameTimes() {
    if (frameTimesValid)
        return;
    // Acquisition times are stored as little-endian doubles, one per frame. A final group shorter
    // than 8 bytes is ignored, and a missing chunk gives no times.
    const ByteVector bytes = customData("AcqTimesCache");
    const std::size_t stored = bytes.size() / 8;
    frameTimes.clear();
    frameTimes.reserve(stored);
    for (std::size_t i = 0; i < stored; ++i)
        frameTimes.push_back(std::bit_cast<double>(
            detail::loadLE64(reinterpret_cast<const unsigned char*>(bytes.data()) + 8 * i)));
    frameTimesValid = true;
}

json Impl::rawMatadata() {
    checkOpen();
    // Returned by value, so the caller gets a copy and cannot change the cached document.
    return rawDocument();
}

json Impl::attributes() {
    checkOpen();
    return attributesDoc();
}

json Impl::textInfo() {
    checkOpen();
    return textInfoDoc();
}

json Impl::experiment() {
    checkOpen();
    return experimentDoc();
}

json Impl::metadata() {
    checkOpen();
    return metadataDoc();
}

// ---- Frame addressing

std::uint64_t Impl::storedFrameCount() {
    // end is one past the highest frame index stored. For example, chunks up to index 4 with a
    // declared sequenceCount of 3 give 3; with none declared they give 5; with no chunks at all
    // the result is 1.
    std::uint64_t frames = frameChunks.of(chunked).end;
    const std::int64_t declared = integerOf(attributesDoc(), "sequenceCount");
    if (declared > 0)
        frames = std::min(frames, static_cast<std::uint64_t>(declared));
    return std::max<std::uint64_t>(frames, 1);
}

const JsonMetadata::FrameCoordinates& Impl::frames() {
    if (!frameCoordinatesValid) {
        const json& loops = experimentDoc();
        frameCoordinates = JsonMetadata::FrameCoordinates::ofExperiment(loops);
        frameCoordinatesValid = true;
        // Clearing countedFrameEnd makes the loop-less branch below recount against the new
        // coordinates.
        countedFrameEnd.reset();
    }
    // A file that stores several frames without describing loops has each of them reachable; a frame
    // written since the last call counts at once.
    if (!frameCoordinates.hasLoops() && countedFrameEnd != frameChunks.of(chunked).end) {
        frameCoordinates = JsonMetadata::FrameCoordinates(storedFrameCount());
        countedFrameEnd = frameChunks.of(chunked).end;
    }
    return frameCoordinates;
}

std::uint32_t Impl::frameCount() {
    checkOpen();
    // The count is narrowed to 32 bits.
    return static_cast<std::uint32_t>(frames().frameCount());
}

Impl::FrameTable Impl::allLoopIndexes() {
    checkOpen();
    // Loops a file declares cost what its frames store; loops the caller declared are its own.
    if (rawMetadataFromCaller)
        return frames().callersTable("QpxFileDevice::allLoopIndexes");
    // Passes the bytes the frame chunks occupy, capped at the file size, along with the operation
    // name for errors.
    return frames().wholeTable(detail::frameChunkBytes(chunked), "QpxFileDevice::allLoopIndexes");
}

void Impl::checkFrame(std::uint32_t seq, const char* operation) {
    const std::uint64_t count = frames().frameCount();
    // For example, seq 5 in a sequence of 5 throws with the message "frame 5 of a sequence of 5".
    if (seq >= count)
        throw std::out_of_range(std::string("QpxFileDevice::") + operation + ": frame " +
                                std::to_string(seq) + " of a sequence of " + std::to_string(count));
}

std::vector<std::uint32_t> Impl::loopIndexes(std::uint32_t seq) {
    checkOpen();
    checkFrame(seq, "loopIndexes");
    return frames().coordinates(seq);
}

bool Impl::sequenceIndex(const std::vector<std::uint32_t>& indexes, std::uint32_t* seq) {
    checkOpen();
    std::uint64_t frame = 0;
    // Returns false, leaving *seq untouched, when frameOf rejects the indexes; seq may be null.
    if (!frames().frameOf(indexes, &frame))
        return false;
    if (seq)
        *seq = static_cast<std::uint32_t>(frame);
    return true;
}

json Impl::frameMetadata(std::uint32_t seq, const std::string& jsonPointer) {
    checkOpen();
    const json& loops = experimentDoc();
    checkFrame(seq, "frameMetadata");
    const std::vector<std::uint32_t> coordinates = frames().coordinates(seq);
    loadFrameTimes();
    // When AcqTimesCache holds fewer than seq + 1 times, the frame's time is NaN.
    const double time = seq < frameTimes.size() ? frameTimes[seq] : std::numeric_limits<double>::quiet_NaN();
    const json& global = globalMetadataDoc();
    const json& channels = metadataDoc();
    return JsonMetadata::frameMetadata(global, channels, loops, time, coordinates, jsonPointer);
}

// ---- Frames

std::unique_ptr<IoImageDataDevice> Impl::imageData(std::uint32_t seq) {
    return frameDevice(seq);
}

const Impl::FrameShape& Impl::frameShape() {
    if (frameShapeValid)
        return frameShapeValue;
    // The cached documents, not copies. Read before metadataDoc().
    const json& attributes = attributesDoc();
    FrameShape shape;
    shape.width = integerOf(attributes, "widthPx");
    shape.height = integerOf(attributes, "heightPx");
    shape.components = integerOf(attributes, "componentCount");
    shape.bitsStored = integerOf(attributes, "bitsPerComponentInMemory");
    shape.bitsUsed = integerOf(attributes, "bitsPerComponentSignificant");
    // A compressionType other than "lossless" or "lossy" leaves the compression fields of
    // FrameShape as they are.
    if (attributes.contains("compressionType")) {
        const std::string& type = attributes["compressionType"].get_ref<const std::string&>();
        if (type == "lossless")
            shape.compression = ImageData::Lossless;
        else if (type == "lossy")
            shape.lossy = true;
    }

    // Three components of one channel are a colour image.
    const json& document = metadataDoc();
    const json::json_pointer channelCount("/contents/channelCount");
    const bool three = shape.components == 3;
    // A metadata document that is not an object is read as colour exactly when there are 3
    // components.
    if (!document.is_object()) {
        shape.interpretation = three ? IoImageDataDevice::Colour : IoImageDataDevice::Plain;
    } else if (document.contains(channelCount)) {
        try {
            const auto channels = document.at(channelCount).get<std::int64_t>();
            shape.interpretation =
                three && channels == 1 ? IoImageDataDevice::Colour : IoImageDataDevice::Plain;
        } catch (const json::exception&) {
            shape.interpretation = three ? IoImageDataDevice::Colour : IoImageDataDevice::Plain;
        }
    }
    // Only a bitsUsed of 32 is read as floating point; 16, for example, gives unsigned integer.
    shape.format =
        shape.bitsUsed == 32 ? IoImageDataDevice::FloatingPoint : IoImageDataDevice::UnsignedInteger;
    frameShapeValue = shape;
    frameShapeValid = true;
    return frameShapeValue;
}

std::unique_ptr<QpxFileDevice::ImageData> Impl::frameDevice(std::uint32_t seq) {
    checkOpen();
    // Derived once from the cached documents: every frame fetch comes through here.
    const FrameShape& shape = frameShape();
    if (shape.lossy)
        // Such frames are no zlib streams; read as raw bytes they would be garbage.
        throw std::runtime_error("QpxFileDevice::imageData: frame " + std::to_string(seq) +
                                 " is lossy compressed, which this device cannot decode");
    // The frame's chunk name is "ImageDataSeq|" with seq; every device made here shares
    // frameBlocks.
    return std::make_unique<ImageData>(std::make_unique<ImageData::Impl>(
        chunked, JsonMetadata::chunkName("ImageDataSeq|", seq), shape.width, shape.height, shape.bitsUsed,
        shape.bitsStored, shape.components, shape.interpretation, shape.format, shape.compression, 0,
        frameBlocks));
}

// ---- Chunks and custom data

ByteVector Impl::customData(const std::string& name) {
    // The name is checked before the open state, so an empty name throws invalid_argument even on
    // a closed device.
    if (name.empty())
        throw std::invalid_argument("name is empty");
    checkOpen();
    return chunked.loadChunk(JsonMetadata::chunkName("CustomData|", name));
}

ByteVector Impl::customData(const std::string& name, std::uint32_t seq) {
    if (name.empty())
        throw std::invalid_argument("name is empty");
    checkOpen();
    return chunked.loadChunk(JsonMetadata::chunkName("CustomDataSeq|", name, seq));
}

json Impl::customMetadata(const std::string& name) {
    if (name.empty())
        throw std::invalid_argument("name is empty");
    checkOpen();
    const ByteVector bytes = chunked.loadChunk(JsonMetadata::chunkName("CustomDataVar|", name));
    // An empty or missing chunk gives null JSON instead of being parsed as a variant.
    return bytes.empty() ? json() : JsonMetadata::jsonFromSerializedVariant(bytes);
}

json Impl::customMetadata(const std::string& name, std::uint32_t seq) {
    if (name.empty())
        throw std::invalid_argument("name is empty");
    checkOpen();
    const ByteVector bytes = chunked.loadChunk(JsonMetadata::chunkName("CustomDataVarSeq|", name, seq));
    return bytes.empty() ? json() : JsonMetadata::jsonFromSerializedVariant(bytes);
}

ByteVector Impl::chunkedData(const std::string& name) {
    checkOpen();
    // Loads any chunk by its full name, with no prefix added.
    return chunked.loadChunk(name);
}

void Impl::setChunkedData(const std::string& name, const ByteVector& data) {
    checkOpen();
    checkWritable();
    // A frame stored under its chunk's name is held to the same bound as one written as a frame.
    if (const std::string refusal = detail::unreachableFrame(name); !refusal.empty())
        throw std::out_of_range("QpxFileDevice::setChunkedData: " + refusal);
    chunked.storeChunk(name, data.data(), data.size());
}

bool Impl::setRawMetadata(const json& raw) {
    checkOpen();
    checkWritable();
    // Only major version 3 can store raw metadata; for others the call returns false and stores
    // nothing.
    if (chunked.version()[0] != 3)
        return false;
    // Every block is built and checked before the first is stored, so that a document that cannot be
    // stored leaves the file as it was. An absent part is stored as an empty level, which replaces an
    // older chunk of that part and reads back as absent.
    ZanLegacy::CVkLiteVariantR attributes, experiment, picture, text;
    JsonMetadata::detail::buildRawMetadataBlocks(raw, attributes, experiment, picture, text);
    const struct {
        const char* chunk;
        const char* part;
        ZanLegacy::CVkLiteVariantR& block;
    } blocks[] = {{liteChunks.attributes, "the attributes part \"Attributes_dic\"", attributes},
                  {liteChunks.experiment, "the experiment part \"Experiment_dic\"", experiment},
                  {liteChunks.textInfo, "the text-info part \"TextInfo_dic\"", text},
                  {"ImageMetadataSeqLV|0!", "the picture-metadata part \"Metadata_dic\"", picture}};
    for (const auto& b : blocks)
        if (b.block.GetSize() == 0)
            throw std::invalid_argument(std::string("size is zero: ") + b.part +
                                        " of the raw metadata holds nothing to store as " + b.chunk);
    // From the first chunk stored on, the file declares other metadata: what was derived from the old goes,
    // even when a later chunk fails.
    forgetRawMetadata();
    // From now on allLoopIndexes uses the caller's table rather than costing it by the frame
    // chunks.
    rawMetadataFromCaller = true;
    for (const auto& b : blocks)
        chunked.storeChunk(b.chunk, b.block.GetData(0), b.block.GetSize());
    return true;
}

void Impl::forgetRawMetadata() {
    rawMetadataValid = attributesValid = textInfoValid = experimentValid = false;
    // Clearing frameCoordinatesValid also makes the next frames() call rebuild coordinates from
    // the new experiment and reset countedFrameEnd.
    globalMetadataValid = metadataValid = componentRangesValid = frameCoordinatesValid = false;
    frameShapeValid = false;
    rawMetadataDocument = attributesDocument = textInfoDocument = experimentDocument = json();
    globalMetadataDocument = metadataDocument = json();
    componentMinima.clear();
    componentMaxima.clear();
}

} // namespace Zan
