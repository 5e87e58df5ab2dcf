#pragma once

#include <qpx/QpxChunkedDevice.h>
#include <qpx/QpxFileDevice.h>
#include <qpx/QpxImageData.h>

#include <io/Rectangle.h>
#include <io/detail/PlaneBuffer.h>
#include <qpx/detail/QpxFrameChunks.h>
#include <metadata/detail/FrameCoordinates.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Zan {

namespace detail {
struct FrameReuse;
}

// State and behaviour of the native image-file device; the public class forwards every operation here.
// Documents and tables are derived on first demand and kept for the object's life, across close and a later
// open; only setRawMetadata clears those derived from the parts it replaces, so that what follows it (a
// frame write above all) uses what the file now declares.
class ZAN_HIDDEN QpxFileDevice::Impl {
public:
    using json = nlohmann::json;
    using FrameTable = std::vector<std::vector<std::uint32_t>>;

    // Without a byte device the chunked device is unbound.
    explicit Impl(std::unique_ptr<IoDevice> device = nullptr);
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // The order of these operations is the implementation's layout; keep it.
    virtual ~Impl();
    virtual bool open(IoDevice::OpenMode mode, OpenOptions options, int* err);
    virtual void close();
    virtual IoDevice::OpenMode openMode() const;
    virtual std::string filename() const;
    virtual bool sequenceIndex(const std::vector<std::uint32_t>& indexes, std::uint32_t* seq);
    virtual std::vector<std::uint32_t> loopIndexes(std::uint32_t seq);
    virtual FrameTable allLoopIndexes();
    virtual json rawMatadata();
    virtual json attributes();
    virtual ByteVector customData(const std::string& name);
    virtual ByteVector customData(const std::string& name, std::uint32_t seq);
    virtual json customMetadata(const std::string& name);
    virtual json customMetadata(const std::string& name, std::uint32_t seq);
    virtual json experiment();
    virtual json frameMetadata(std::uint32_t seq, const std::string& jsonPointer);
    virtual std::unique_ptr<IoImageDataDevice> imageData(std::uint32_t seq);
    virtual json metadata();
    virtual json textInfo();
    virtual ByteVector chunkedData(const std::string& name);
    virtual void setChunkedData(const std::string& name, const ByteVector& data);
    virtual bool setRawMetadata(const json& raw);
    // Whole frames and rectangles written or summed from byte vectors (QpxFrameWrites.cpp); see the
    // public operations of the same names.
    virtual bool setImageData(const ByteVector& data, std::uint32_t seq);
    virtual bool addImageData(const ByteVector& data, std::uint32_t seq);
    virtual bool setImageDataRect(const ByteVector& data, std::uint32_t seq, const Rectangle& rect);
    virtual bool addImageDataRect(const ByteVector& data, std::uint32_t seq, const Rectangle& rect);

    // The frame device that imageData hands out, as what it is: the frame writes reach its compression, row
    // size and chunk name through it.
    std::unique_ptr<ImageData> frameDevice(std::uint32_t seq);

    // The number of frames, derived if need be (no table is built).
    std::uint32_t frameCount();

    ChunkedDevice chunked;
    bool attributesValid = false;
    bool globalMetadataValid = false;
    bool metadataValid = false;
    bool experimentValid = false;
    bool rawMetadataValid = false;
    bool textInfoValid = false;
    bool componentRangesValid = false;
    json attributesDocument;
    json globalMetadataDocument;
    json metadataDocument;
    json experimentDocument;
    json rawMetadataDocument;
    json textInfoDocument;
    // The frames and their coordinates: from the experiment's loop counts, or without loops one frame up
    // to the highest frame chunk the file stores (at least one), counted again at each use.
    JsonMetadata::FrameCoordinates frameCoordinates;
    bool frameCoordinatesValid = false;
    // The raw metadata the documents derive from were set by the caller (setRawMetadata): the loops are its
    // own declaration, and their whole table is bounded as any container the caller fills.
    bool rawMetadataFromCaller = false;
    // Without loops: the end of the frame chunks frameCoordinates were counted from.
    std::optional<std::uint64_t> countedFrameEnd;
    // The frame chunks the file stores, counted again whenever its chunk map has changed.
    detail::FrameChunkTally frameChunks;
    // The stored acquisition times, as many as the file holds; frames beyond them have none.
    std::vector<double> frameTimes;
    bool frameTimesValid = false;
    // The geometry every frame device is made with, derived from the attributes and metadata documents.
    struct FrameShape {
        std::int64_t width = 0, height = 0, components = 0, bitsStored = 0, bitsUsed = 0;
        ImageData::Compression compression = ImageData::None;
        bool lossy = false;
        IoImageDataDevice::Interpretation interpretation = IoImageDataDevice::Plain;
        IoImageDataDevice::DataFormat format = IoImageDataDevice::UnsignedInteger;
    };
    FrameShape frameShapeValue;
    bool frameShapeValid = false;
    std::vector<float> componentMinima;
    std::vector<float> componentMaxima;
    // Freed plane and stream blocks, and a decompressor, that the frame devices made here take for the next
    // frames; they go with this object and the last of those frame devices.
    std::shared_ptr<detail::FrameReuse> frameBlocks;

private:
    void checkOpen() const;
    void checkWritable() const;
    const json& rawDocument();
    const json& attributesDoc();
    const json& textInfoDoc();
    const json& experimentDoc();
    const json& globalMetadataDoc();
    const json& metadataDoc();
    const FrameShape& frameShape();
    void loadFrameTimes();
    void loadComponentRanges();
    const JsonMetadata::FrameCoordinates& frames();
    // Frames of a file whose experiment has no loop: up to the highest frame chunk it stores, within its
    // attributes' sequence count when that is set.
    std::uint64_t storedFrameCount();
    void checkFrame(std::uint32_t seq, const char* operation);
    // Clears every document and table derived from the raw metadata, which the next demand derives again
    // from the chunks.
    void forgetRawMetadata();
    // The path of the four frame writes: the whole frame (rect null) or a rectangle, from rows rounded up
    // to the frame's line alignment or not, set or summed into what the frame holds.
    bool writeFrame(const ByteVector& data, std::uint32_t seq, const Rectangle* rect, bool alignedRows,
                    bool add, const char* operation);
};

} // namespace Zan
