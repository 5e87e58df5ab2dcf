#pragma once

// Internals of the TIFF device: the implementation object, the format object of one opened TIFF with its
// pixel conversion, and the frame image-data device.

#include <tiff/TifFileDevice.h>

#include <io/DefaultInitAllocator.h>
#include <io/IoDevice.h>
#include <io/IoImageDataDevice.h>
#include <io/detail/Workers.h>
#include <metadata/detail/FrameCoordinates.h>

#include <nlohmann/json.hpp>

#include <tiffio.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

struct libdeflate_decompressor;

namespace Zan {

// Closes a libtiff handle; the byte device under it is closed by its owner.
struct TiffHandleCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffHandleCloser>;

// Tag values of one directory. Tags that libtiff delivers as 16-bit numbers are fetched into 16-bit
// variables and widened into these members.
struct ZAN_HIDDEN TifFileDevice::Fields {
    bool tagsPending = false; // the tags of a write are not yet applied to the handle
    bool isRgb = false;       // photometric above 1: presented as three colour components
    bool useRgba = false;     // photometric above 3: decoded through libtiff's RGBA interface
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bitsPerSample = 0;  // 32 for every floating-point file (16-bit ones are widened)
    std::uint32_t maxSampleValue = 0; // 0 when absent
    std::uint32_t sampleFormat = 0;   // 1 unsigned integer, 3 IEEE float
    std::uint32_t samplesPerPixel = 0;
    std::uint32_t planarConfig = 0; // 1 contiguous, 2 separate
    std::uint32_t photometric = 0;
    std::uint32_t tileWidth = 0;    // 0 when striped
    std::uint32_t tileLength = 0;   // 0 when striped
    std::uint32_t rowsPerStrip = 0; // 0 when tiled; never above height
    std::uint32_t compression = 0;
};

// How the strips or tiles of a directory are decoded: chosen from the directory's configuration when libtiff
// loads it, never from what a decode left in its output.
enum class TifBlockDecoder : std::uint8_t {
    // libtiff's codec, its Deflate through zlib, which fills the block or fails. (Its libdeflate path takes
    // a stream longer than the block for a whole block although it may have stopped short of the block's
    // end, and the predictor and byte swap that libtiff runs after the codec would hide what it left.)
    Libtiff,
    // Deflate blocks of a predictor this code undoes (none, horizontal of 8, 16 or 32 bits, floating point of
    // 16 or 32 bits), in either bit order and not through the RGBA interface: libdeflate on the raw block
    // (its bits reversed first when stored least significant first), taken only when it reports that it
    // filled the block exactly; then the predictor and the byte swap are undone as libtiff undoes them. Any
    // other outcome decodes the block through libtiff's zlib path. So a stream that zlib refuses and
    // libdeflate decodes whole (the reserved length codes 286 and 287, say, which libdeflate reads as 258)
    // reads, as in native frames, whatever the bit order; one that only zlib decodes whole reads too.
    Libdeflate,
    // Uncompressed blocks in bit order most significant first, not through the RGBA interface: their bytes
    // read from the byte device, straight into the caller's rows where the samples need no conversion, and
    // byte-swapped as libtiff swaps them. A block that does not read whole is read by libtiff.
    Uncompressed,
};

// The layout a directory stores its pixels in: its tags and what decoding needs beyond them. A frame reports
// its geometry from TifFileDevice::Fields; its pixels are decoded with this record of the directory libtiff
// has loaded, which every decoder is handed explicitly.
struct ZAN_HIDDEN TifStoredLayout {
    TifFileDevice::Fields tags;
    std::uint16_t directory = 0; // the directory's number in the file
    bool halfFloat = false;      // 16-bit float samples, widened to 32 bits after decoding
    bool byteSwapped = false;    // stored in the other byte order than the machine's
    std::uint16_t predictor = PREDICTOR_NONE;
    std::uint16_t fillOrder = FILLORDER_MSB2LSB;
    TifBlockDecoder decoder = TifBlockDecoder::Libtiff;
    // Entries the directory itself stores in its table of block offsets and in that of byte counts (libtiff
    // pads a table shorter than the blocks with zeros as it loads it: a block beyond it is damaged, not left
    // out); anyTableLength where the directory has no such table.
    static constexpr std::uint64_t anyTableLength = ~std::uint64_t(0);
    std::uint64_t offsetEntries = anyTableLength;
    std::uint64_t countEntries = anyTableLength;
    // Bits of a sample as the file stores it (16 for 16-bit floats, which the tags report as 32).
    std::uint32_t storedBits() const { return halfFloat ? 16 : tags.bitsPerSample; }
};

// Geometry as the device presents it for the tags of a directory (TifFileDevice::BaseFormat's rules).
long presentedBitsStored(const TifFileDevice::Fields& f);
long presentedComponents(const TifFileDevice::Fields& f);
long presentedPlanes(const TifFileDevice::Fields& f);

// One read through a frame device, handed down to every decoder: whether a failure throws, whether whole
// rows go past the cache, where the frame device keeps the text of its first failure, how many workers may
// decode its blocks and the flag that aborts it.
class ZAN_HIDDEN TifReadContext {
public:
    // Decoded bytes below which a frame's blocks are not worth another worker: threads cost tens of
    // microseconds to start, and a megabyte of decoding takes a millisecond or more.
    static constexpr std::uint64_t defaultBytesPerWorker = detail::defaultBytesPerWorker;

    // firstFailure (may be null) receives the first failure's text when it is empty. operation is what the
    // caller called (a literal): failures begin with it.
    TifReadContext(bool stopOnError, std::string* firstFailure, const char* operation = "TifFileDevice: read")
        : operation(operation), stopOnError_(stopOnError), firstFailure_(firstFailure) {}
    // A context that keeps the failures reported to it in *collected, for a caller that reports them later
    // through its own context (a worker's failures go to the calling thread so).
    TifReadContext(std::vector<std::string>* collected, const char* operation)
        : operation(operation), collected_(collected) {}
    // Reports a pixel failure: thrown as std::runtime_error under stop-on-error, otherwise the read goes on
    // (and writes zeros for what it could not produce).
    void fail(const std::string& message);
    // Failures reported during this read.
    unsigned failures() const { return failures_; }
    // Throws Exception::Aborted while the abort flag is set.
    void checkAbort() const;
    // The workers for blocks of bytes decoded bytes in all, count of them (detail::workersFor with this
    // read's threads and bytes per worker).
    int workersFor(std::uint64_t bytes, std::size_t count) const;

    // The caller's operation ("TifFileDevice::ImageData::readCurrentStrip"), which failures name.
    const char* operation;
    // Whole-sample rows are written with stores that bypass the cache (during a read of a large image).
    bool streamingRows = false;
    // The frame device's thread property: -1 the hardware's cores, 0 and 1 the calling thread only.
    int threads = 1;
    std::uint64_t bytesPerWorker = defaultBytesPerWorker;
    // The caller's abort flag, or null.
    bool* abortFlag = nullptr;

private:
    bool stopOnError_ = false;
    std::string* firstFailure_ = nullptr;
    std::vector<std::string>* collected_ = nullptr;
    unsigned failures_ = 0;
};

// What libtiff says about one handle on this thread while an object of this class lives there. A block's
// decode is judged by libtiff's result and by whether it raised a warning: libtiff passes libjpeg's and the
// CCITT decoder's complaints about short or damaged data on as warnings, and fills the rest of the block.
// The few notices about data decoded whole (a table of module and text) are no warning here. Captures nest
// per thread; create and destroy them on one thread, last in first out.
class ZAN_HIDDEN TifMessageCapture {
public:
    explicit TifMessageCapture(TIFF* tif);
    ~TifMessageCapture();
    TifMessageCapture(const TifMessageCapture&) = delete;
    TifMessageCapture& operator=(const TifMessageCapture&) = delete;

    // A warning that concerns the pixels came.
    bool warned() const { return warned_; }
    // The first message other than a notice, "module: text"; empty when libtiff said nothing else.
    const std::string& first() const { return first_; }
    // Called by the handle's message handlers: records the message in this thread's innermost capture of
    // the handle, if any.
    static void record(TIFF* tif, bool warning, const char* module, const char* format, va_list args);

private:
    TIFF* tif_;
    TifMessageCapture* previous_;
    bool warned_ = false;
    std::string first_;
};

// What libtiff's client procedures are handed for a handle of this system: the byte device, the name its
// messages give the file, and the system's reason (an errno value) for the first failure the device reported
// to them, which they cannot pass on through libtiff: under a file-size limit libtiff says only that its
// write failed.
struct ZAN_HIDDEN TifClient {
    IoDevice* device = nullptr;
    // The file as the caller knows it (a frame of a set is written to a temporary that the caller never
    // sees); empty for a TIFF in memory.
    std::string name;
    // The handle writes: once one of its calls has failed, every later call fails as well, so that nothing
    // libtiff does after the loss reaches the file, passes for success or takes a failed seek for an offset.
    bool writing = false;
    std::atomic<bool> broken{false};
    std::atomic<int> failure{0};
    // Makes the byte device readable as well: libtiff links each directory after the first by reading the
    // one before it back. Throws when the file does not open for reading.
    std::function<void()> readBack;
};

// The byte device under a handle this system opened.
IoDevice* clientDevice(TIFF* tif);
// The client of a handle this system opened.
TifClient& tifClient(TIFF* tif);

// A failure of a TIFF's file with the system's reason, which std::system_error carries, and a text that gives
// that reason before libtiff's: "TIFFWriteEncodedStrip failed for "a.tif": File too large (libtiff:
// TIFFAppendToStrip: Write error at scanline 0)".
class ZAN_HIDDEN TifFileFailure : public std::system_error {
public:
    TifFileFailure(int error, const std::string& text);
    const char* what() const noexcept override;

private:
    std::runtime_error text_; // copied without throwing, as an exception must be
};

// The text of a failure of what on the file name (quoted; none for memory): the system's reason when error is
// not 0, then libtiff's text (said) marked as libtiff's.
std::string tifFailureText(const std::string& what, const std::string& name, int error,
                           const std::string& said);

// Throws the failure of what, a write through client's byte device: TifFileFailure with the system's reason
// where the device gave one, std::runtime_error without.
[[noreturn]] void throwWriteFailure(const std::string& what, const TifClient& client,
                                    const std::string& said);
[[noreturn]] void throwWriteFailure(TIFF* tif, const std::string& what, const std::string& said);

// libdeflate's decompressor, freed with its owner.
struct ZAN_HIDDEN TifDeflateCloser {
    void operator()(libdeflate_decompressor* d) const;
};

// What one thread that decodes blocks keeps of its own, reused from block to block.
struct ZAN_HIDDEN TifBlockScratch {
    ByteVector raw;     // a block's stored bytes
    ByteVector block;   // a decoded block that is converted into the caller's rows
    ByteVector widened; // 16-bit floats widened
    ByteVector line;    // unpacked colour samples; a row undone by the floating-point predictor
    ByteVector skipped; // the bytes of uncompressed rows beyond the caller's columns
    std::vector<IoDevice::Part> parts;
    std::unique_ptr<libdeflate_decompressor, TifDeflateCloser> inflater;
};

// The format object of one opened TIFF: the tags of its directory, the directory cursor, the strip or tile
// buffer, the palette and the loop-index table. Its virtual operations are the seam a format with more
// frames than directories overrides; readCurrentStrip, readCurrentTile and readCurrentImage are the pixel
// conversion such a format reuses after it has chosen its directory. Reads take the frame device's read
// context and the stored layout of the directory they decode.
class ZAN_HIDDEN TifFileDevice::BaseFormat {
public:
    using json = nlohmann::json;
    // The most bytes one strip, tile or RGBA raster may decode into: larger blocks are reported, not
    // allocated. A legitimate block is a fraction of the frame that holds it.
    static constexpr std::uint64_t maxBlockBytes = std::uint64_t(1) << 30;

    // For a writable byte device an empty format awaiting setAttributes; otherwise the current directory's
    // tags, or std::runtime_error naming the tag or value that cannot be used.
    static std::unique_ptr<BaseFormat> create(TIFF* tif);
    explicit BaseFormat(TIFF* tif);
    BaseFormat(const BaseFormat&) = delete;
    BaseFormat& operator=(const BaseFormat&) = delete;
    virtual ~BaseFormat();

    // ---- Virtual operations; their order is the seam's layout.
    virtual bool isTiled(long* tileWidth, long* tileHeight) const;
    virtual bool isStriped(long* rowsPerStrip) const;
    virtual IoImageDataDevice::DataFormat dataFormat() const;
    virtual IoImageDataDevice::Interpretation interpretation() const;
    virtual long width() const;
    virtual long height() const;
    virtual long bitsPerComponentUsed() const;
    virtual long bitsPerComponentStored() const;
    virtual long componentsPerPixel() const;
    virtual long planes() const;
    virtual void readPlane(TifReadContext& ctx, unsigned seqIndex, unsigned plane, void* dst,
                           unsigned long stride);
    // Rows [y, y + rows) of planes [first, first + count) of frame seqIndex, row y + r of plane first + k at
    // dst + (k * rows + r) * stride.
    virtual void readPlaneRows(TifReadContext& ctx, unsigned seqIndex, void* dst, unsigned long stride,
                               unsigned first, unsigned count, unsigned y, unsigned rows);
    virtual void readTile(TifReadContext& ctx, unsigned seqIndex, unsigned plane, unsigned x, unsigned y,
                          void* dst, unsigned long stride);
    virtual void readStrip(TifReadContext& ctx, unsigned seqIndex, unsigned plane, unsigned row, void* dst,
                           unsigned long stride);
    virtual void writePlane(unsigned seqIndex, unsigned plane, const void* src, unsigned long stride);
    virtual void writeTile(unsigned seqIndex, unsigned plane, unsigned x, unsigned y, const void* src,
                           unsigned long stride);
    virtual void writeStrip(unsigned seqIndex, unsigned plane, unsigned row, const void* src,
                            unsigned long stride);
    // The frames and their coordinates: one frame without coordinates for a plain TIFF.
    virtual const JsonMetadata::FrameCoordinates& frameCoordinates();
    virtual json attributes();
    virtual void setAttributes(const json& attributes);
    virtual ByteVector customData(const std::string& name);
    virtual ByteVector customData(const std::string& name, unsigned seqIndex);
    virtual json customMetadata(const std::string& name);
    virtual json customMetadata(const std::string& name, unsigned seqIndex);
    virtual json experiment();
    virtual json frameMetadata(unsigned seqIndex, const std::string& jsonPointer);
    virtual json metadata();
    virtual void setMetadata(const json& metadata);
    virtual json rawMetadata();
    virtual json textInfo();

    // ---- Shared with other formats.
    // Selects directory seqIndex before a read or write: reads may select any directory the format knows,
    // writes also the next one (which finishes the directory being written and starts a new one with the
    // same tags). Anything else throws std::logic_error; an index above 65535 never wraps.
    void setCurrentDirectory(unsigned seqIndex);
    // The legacy attributes object of the geometry operations.
    json makeAttributes(unsigned sequenceCount) const;
    // Applies tags made pending by setAttributes or setMetadata to the handle's current directory.
    void applyPendingTags();
    // False for a format made for writing: it has no stored pixels to decode.
    bool readable() const { return !writable; }
    // The tags the frames are reported in.
    const Fields& frameFields() const { return fields; }
    // What the file stores of its frames (storedBytes).
    std::uint64_t storedFrameBytes() const { return storedBytes; }
    // The byte device libtiff works on.
    IoDevice* byteDevice() const;
    // True when a format over the handle is made for writing: its byte device was opened to write.
    static bool isWritableHandle(TIFF* tif);
    // The bytes of the strips or tiles of the directory libtiff has loaded that lie inside a file of
    // fileBytes bytes, at most fileBytes.
    static std::uint64_t blockBytes(TIFF* tif, std::uint64_t fileBytes);

    // ---- Pixel conversion (reads of the directory `layout` describes, which libtiff has loaded, with its
    // own strips or tiles). dst receives the strip's first row or the tile's top-left pixel; rows are stride
    // bytes apart, components as componentsPerPixel() and bitsPerComponentStored() say, colour pixels blue,
    // green, red. Every pixel byte of the strip, tile, region or plane is written: a pixel that cannot be
    // decoded is reported through ctx (thrown under stop-on-error) and, when the read goes on, written as
    // zero. A strip or tile the directory leaves out (offset and byte count 0) is zeros, and read.
    void readCurrentStrip(TifReadContext& ctx, const TifStoredLayout& layout, void* dst, unsigned long stride,
                          unsigned row, unsigned short plane);
    void readCurrentTile(TifReadContext& ctx, const TifStoredLayout& layout, void* dst, unsigned long stride,
                         unsigned x, unsigned y, unsigned short plane);
    void readCurrentImage(TifReadContext& ctx, const TifStoredLayout& layout, void* dst, unsigned long stride,
                          unsigned short plane);
    // Rows [y, y + rows) of sample planes [first, first + count) of the directory, row y + r of plane
    // first + k at dst + (k * rows + r) * stride: where the rows begin and end on the directory's blocks,
    // their blocks decoded as one set of jobs where the layout has its own decoder, else block by block;
    // otherwise region by region.
    void readCurrentImages(TifReadContext& ctx, const TifStoredLayout& layout, void* dst,
                           unsigned long stride, unsigned short first, unsigned short count, unsigned y,
                           unsigned rows);
    // Pixels [x, x + columns) of rows [y, y + rows), read through whichever strips or tiles hold them; dst
    // receives pixel (x, y).
    void readCurrentRegion(TifReadContext& ctx, const TifStoredLayout& layout, void* dst,
                           unsigned long stride, unsigned x, unsigned y, unsigned columns, unsigned rows,
                           unsigned short plane);
    // Converts rows x width pixels of decoded data of srcSize bytes, rows srcStride bytes apart, with the
    // scratch lines of s; false after a reported failure, when no row is converted. A palette image needs
    // its palette loaded (checkPaletteLoaded) first. Several threads may convert at once, each with its own
    // context and scratch.
    bool currentData(TifReadContext& ctx, const TifStoredLayout& layout, TifBlockScratch& s, void* dst,
                     unsigned long dstStride, void* src, unsigned long srcSize, unsigned long srcStride,
                     unsigned width, unsigned rows, unsigned short plane) const;
    // RGBA raster rows, bottom-up as libtiff fills them (raster row rows - 1 is the top row), to blue,
    // green, red rows.
    void currentDataRGB(void* dst, unsigned long dstStride, const void* src, unsigned long srcStride,
                        unsigned width, unsigned rows);
    void checkPaletteLoaded(TifReadContext& ctx, const TifStoredLayout& layout);
    // Loads the colour map of a palette image once; null when it is loaded (or the image has none to
    // load), else why it cannot be.
    const char* loadPalette(const TifStoredLayout& layout);

    // ---- Writing of the selected directory.
    void writeCurrentImage(const void* src, unsigned long stride, unsigned short plane);
    void writeCurrentStrip(const void* src, unsigned long stride, unsigned row, unsigned short plane);
    void writeCurrentTile(const void* src, unsigned long stride, unsigned x, unsigned y,
                          unsigned short plane);

protected:
    // One strip or tile of the loaded directory and the bytes it decodes to (a short last strip's rows, a
    // whole tile); where its stored bytes lie once storedBlock has looked.
    struct Block {
        bool tile = false;
        std::uint32_t index = 0;
        std::uint64_t decodedBytes = 0;
        std::uint64_t offset = 0, count = 0;
    };
    // A block and where its pixels go: rows rows of columns pixels to dst, rows stride bytes apart. The
    // block decodes into rows of rowBytes bytes, bufferBytes in all as libtiff sizes its buffer; wholeRows
    // says its rows are the caller's (all of a strip, a tile as wide and as tall as the frame's tiles).
    struct BlockRead {
        Block block;
        char* dst = nullptr;
        unsigned long stride = 0;
        std::uint64_t rowBytes = 0, bufferBytes = 0;
        unsigned columns = 0, rows = 0;
        bool wholeRows = false;
        unsigned short plane = 0;
    };
    // Where a block's stored bytes are: inside the file (and, uncompressed, all of them); left out by the
    // writer (offset and byte count 0), which reads as zeros; or anything else, which was reported.
    enum class Stored { InFile, LeftOut, Failed };
    // A block of a plane decoded beside others: its read, the row of blocks it lies in, where its bytes
    // are, and what became of it (rows produced; whether libtiff must decode it; failures, reported later
    // in block order by the calling thread).
    struct BlockJob {
        BlockRead read;
        std::uint64_t band = 0;
        Stored stored = Stored::Failed;
        bool retry = false;
        unsigned produced = 0;
        std::vector<std::string> failures;
    };
    // Blocks that follow each other in the file, read with one positioned read: strips straight into the
    // caller's rows (direct), or the tiles of a row of tiles into scratch first.
    struct BlockRun {
        std::size_t begin = 0, end = 0;
        bool direct = false;
        std::uint64_t bytes = 0;
    };

    // Reads the tags of the directory libtiff has just loaded, as directory `index`, chooses how its blocks
    // are decoded and sets the handle up for that; std::runtime_error naming the tag or value that cannot be
    // used.
    TifStoredLayout loadStoredLayout(std::uint16_t index);
    // Has libtiff load directory `index` afresh from the offset the open noted for it (so any directory is
    // reached in the same time), listening to what it says meanwhile, and returns its stored layout; none
    // when libtiff cannot read it (*why then holds what libtiff said, if anything), std::runtime_error when
    // its tags cannot be used.
    std::optional<TifStoredLayout> readDirectory(std::uint16_t index, std::string* why);
    // Sets the table lengths of layout to the value counts the entries of the directory at directoryOffset
    // store for its block offsets and byte counts (read with positioned reads of the byte device, in the
    // file's byte order, classic or BigTIFF); what went wrong, or empty.
    std::string readTableLengths(std::uint64_t directoryOffset, TifStoredLayout& layout) const;
    // The public attributes document of a raw-metadata document of this format.
    json attributesOf(const json& rawMetadata) const;
    // The stored layout to read frame seqIndex with, the plain format's one directory selected.
    const TifStoredLayout& selectForReading(unsigned seqIndex);
    // Looks up where block's bytes are (its offset and count) and whether they can be decoded.
    Stored storedBlock(TifReadContext& ctx, const TifStoredLayout& layout, Block& block) const;
    // Decodes a block into dst (size bytes, at least its decodedBytes) with libtiff's codec; true when every
    // byte of it decoded without complaint, otherwise the failure is reported and dst holds anything.
    bool decodeBlock(TifReadContext& ctx, const TifStoredLayout& layout, const Block& block, void* dst,
                     std::uint64_t size);
    // decodeBlock into buffer, sized to size bytes (a whole strip or tile).
    bool loadBlock(TifReadContext& ctx, const TifStoredLayout& layout, const Block& block,
                   std::uint64_t size);
    // The RGBA raster of the tile at (x, y), or of the strip that begins at row y, into buffer.
    Stored loadRGBA(TifReadContext& ctx, const TifStoredLayout& layout, bool tile, unsigned x, unsigned y);
    // Sizes bytes bytes of buffer, or returns false when that is 0 or above maxBlockBytes.
    bool sizeBuffer(std::uint64_t bytes);
    // The failure text of a block: operation, block, directory and file, then why.
    std::string blockFailure(const char* operation, const TifStoredLayout& layout, const std::string& block,
                             const std::string& why) const;
    // Reports that strip or tile `block` could not be read, and why: by libtiff's operation that failed, or
    // (null) by the read the caller called (the context's operation).
    void failBlock(TifReadContext& ctx, const TifStoredLayout& layout, const Block& block,
                   const std::string& why, const char* operation = nullptr) const;
    // True when a block of rows of rowBytes bytes decodes straight into a destination with rows stride
    // bytes apart.
    bool decodesInPlace(const TifStoredLayout& layout, unsigned long stride, std::uint64_t rowBytes) const;
    // The TIFF sample plane whose strips or tiles hold plane; palette planes share the one index plane.
    unsigned short samplePlane(const TifStoredLayout& layout, unsigned short plane) const;
    void requireInside(const Fields& f, long planeCount, unsigned x, unsigned y, unsigned short plane,
                       const char* operation) const;
    // Zeroes rows lines of columns pixels of bytes bytes: what a quiet failure leaves of a read.
    static void clearPixels(void* dst, unsigned long stride, std::uint64_t pixelBytes, unsigned columns,
                            unsigned rows);
    // Forgets the block readCurrentRegion keeps: the selected directory changes.
    void forgetRegionBlock() { regionBlockValid = false; }
    // Writes the rows of a block in buffer that the caller prepared; failures always throw.
    void encodeBlock(bool tile, unsigned block, unsigned long bytes, const char* operation);

    TIFF* tif;
    // The geometry the frame is reported in (and, for writing, the tags written).
    Fields fields;
    // The stored layout of the directory libtiff has loaded for reading; none for a format made for
    // writing. A plain TIFF's is its one directory's; a private-tag frame's directories have the frame's
    // geometry but may store their pixels otherwise.
    std::optional<TifStoredLayout> stored;
    // Bytes of the file being read (0 for writing): strips and tiles are checked against it.
    std::uint64_t fileBytes = 0;
    // What the file stores of its frames: the bytes of the strips and tiles of the directories the format
    // reads (blockBytes of each), never more than fileBytes; 0 for writing. A whole table's cost follows it,
    // not the file's apparent size, which a hole makes as large as anyone likes.
    std::uint64_t storedBytes = 0;
    // The file's name as failures name it.
    std::string fileName;
    std::uint16_t directoryCount = 0;
    std::uint16_t currentDirectory = 0xFFFF;
    // Where each directory the format reads lies in the file, as the open found them.
    std::vector<std::uint64_t> directoryOffsets;
    bool writable = false;
    ByteVector buffer;
    ByteVector palette;
    // The calling thread's decoding scratch, and that of the workers beside it.
    TifBlockScratch scratch;
    std::vector<TifBlockScratch> workerScratch;
    JsonMetadata::FrameCoordinates coordinates;

private:
    void updateColourFlags();
    // The read of the strip at row (rows rows of it), or of the tile at (x, y) (columns x rows pixels of it),
    // into dst.
    BlockRead stripRead(const TifStoredLayout& layout, char* dst, unsigned long stride, unsigned row,
                        unsigned rows, unsigned short plane) const;
    BlockRead tileRead(const TifStoredLayout& layout, char* dst, unsigned long stride, unsigned x, unsigned y,
                       unsigned columns, unsigned rows, unsigned short plane) const;
    // Rows of the strip at row, or of the tile at (x, y), converted into dst; the number of whole rows
    // produced (the rest are the caller's to clear).
    unsigned convertStrip(TifReadContext& ctx, const TifStoredLayout& layout, char* dst, unsigned long stride,
                          unsigned row, unsigned rows, unsigned short plane);
    unsigned convertTile(TifReadContext& ctx, const TifStoredLayout& layout, char* dst, unsigned long stride,
                         unsigned x, unsigned y, unsigned columns, unsigned rows, unsigned short plane);
    // Decodes a block and converts it into its rows; with own, through the layout's own decoder first. The
    // rows produced: all of them, or none after a reported failure (or for a block left out).
    unsigned convertBlock(TifReadContext& ctx, const TifStoredLayout& layout, BlockRead& read, bool own);
    // The layout's own decoder on a block that lies in the file: false when the decoder does not report
    // the whole block (libtiff then decodes it; nothing was reported), else *produced rows converted into
    // the caller's rows and the failures of the conversion reported through ctx. Reads the block's bytes
    // with positioned reads and keeps to s, ctx and its own rows: several threads may decode at once.
    bool decodeOwn(TifReadContext& ctx, const TifStoredLayout& layout, TifBlockScratch& s,
                   const BlockRead& read, unsigned* produced) const;
    // Whether uncompressed rows of a block that the caller pads, used bytes of each, are read scattered
    // straight into the caller's rows rather than read whole and copied (detail::PaddedRows): measured on
    // the block's rows when this process has not yet for rows of their size.
    bool scattersPaddedRows(TifBlockScratch& s, const BlockRead& read, std::uint64_t used) const;
    // A Deflate block's stored bytes read and inflated by libdeflate into out (its decodedBytes); false
    // when any step does not report the whole block.
    bool inflateStored(TifBlockScratch& s, const TifStoredLayout& layout, const Block& block,
                       char* out) const;
    // inflateStored, then the block's predictor and byte swap undone.
    bool inflateBlock(TifBlockScratch& s, const TifStoredLayout& layout, const BlockRead& read,
                      char* out) const;
    // Rows [y, y + rows) of sample planes [first, first + count) of a layout with its own decoder, laid out
    // as readCurrentImages says, y and y + rows on block boundaries (or the bottom): all their blocks
    // decoded on workers (as many as the context and the blocks' bytes call for) and reported in their
    // order on the calling thread. False when the planes are left to readCurrentImages' own loop.
    bool readOwnBlocks(TifReadContext& ctx, const TifStoredLayout& layout, char* dst, unsigned long stride,
                       unsigned short first, unsigned short count, unsigned y, unsigned rows);
    // Decodes jobs, blocks of planes in their order, and reports them.
    void decodeJobs(TifReadContext& ctx, const TifStoredLayout& layout, std::vector<BlockJob>& jobs,
                    unsigned long stride);
    // The blocks of a run: uncompressed ones in one read, false (nothing reported, nothing produced) when
    // the device does not give them all; Deflate ones each on its own, those that do not decode whole
    // marked for libtiff.
    bool readRun(TifBlockScratch& s, const TifStoredLayout& layout, BlockJob* jobs, const BlockRun& run,
                 bool streaming) const;
    // The strips or tiles holding a strip's rows or a tile, for the RGBA interface (into *blocks): in the
    // file, all left out, or a failure (reported for the block called name).
    Stored rgbaBlocks(TifReadContext& ctx, const TifStoredLayout& layout, bool tile, unsigned x, unsigned y,
                      unsigned rows, const std::string& name, std::vector<Block>* blocks) const;
    // The pixels of the strip or tile at (x, y) of sample plane `plane`, converted (or zero where they could
    // not be) and, when they read without failure, kept for the next region read that needs them; rows
    // *blockStride bytes apart.
    const char* regionBlockAt(TifReadContext& ctx, const TifStoredLayout& layout, unsigned x, unsigned y,
                              unsigned short plane, std::uint64_t* blockStride);

    // The block readCurrentRegion read last.
    ByteVector regionBlock;
    bool regionBlockValid = false;
    unsigned regionX = 0, regionY = 0;
    unsigned short regionPlane = 0;
};

// State of the device; the public class forwards every operation here.
class ZAN_HIDDEN TifFileDevice::Impl {
public:
    using json = nlohmann::json;

    Impl() = default;
    // shownName is the file as messages name it; by default the byte device's file name (none for memory).
    explicit Impl(std::unique_ptr<IoDevice> device);
    Impl(std::unique_ptr<IoDevice> device, std::string shownName);
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    virtual ~Impl();

    bool open(IoDevice::OpenMode mode);
    void close();
    // The mode given to open while open, else 0.
    IoDevice::OpenMode openMode() const;
    std::string filename() const;
    // The format; std::logic_error "device is not open" while closed.
    BaseFormat& format() const;
    unsigned sequenceCount();
    bool sequenceIndex(const std::vector<unsigned>& coords, unsigned* seqIndex);
    std::vector<unsigned> loopIndexes(unsigned seqIndex);
    std::vector<std::vector<unsigned>> allLoopIndexes();
    std::unique_ptr<IoImageDataDevice> imageData(unsigned seqIndex);
    ByteVector customData(const std::string& name);
    ByteVector customData(const std::string& name, unsigned seqIndex);

    // For the client: opens the file written for reading too, through the descriptor it is written with.
    void readBack();

    std::unique_ptr<IoDevice> device;
    // Handed to libtiff for the handle; lives as long as the device.
    TifClient client;
    TiffHandle tif;
    // Shared with the frame devices, which hold it weakly: a frame device outliving the file finds it gone.
    std::shared_ptr<BaseFormat> formatObject;
    // The mode open was given (the byte device may have been opened with Update added).
    IoDevice::OpenMode openedMode = IoDevice::NotOpen;
};

// The frame image-data device: geometry from the parent's format, the plane, strip and tile cursors, and
// raw reads and writes through the format's slots.
class ZAN_HIDDEN TifFileDevice::ImageData : public IoImageDataDevice {
public:
    ImageData(std::weak_ptr<BaseFormat> format, unsigned seqIndex);
    ~ImageData() override;

    const void* memoryMappedPlane() const override { return nullptr; }
    bool isTiled(long* tileWidth, long* tileHeight) const override;
    bool isStriped(long* rowsPerStrip) const override;
    Interpretation interpretation() const override;
    DataFormat dataFormat() const override;
    long width() const override;
    long height() const override;
    long bitsPerComponentUsed() const override;
    long bitsPerComponentStored() const override;
    long componentsPerPixel() const override;
    long lineAlignment() const override { return 1; }
    long planes() const override;
    long currentPlane() const override { return plane_; }
    void setCurrentPlane(long plane) override { plane_ = plane; }
    long currentTileX() const override;
    long currentTileY() const override;
    void setCurrentTile(long x, long y) override;
    long currentStrip() const override;
    void setCurrentStrip(long row) override;
    void readCurrentPlane(void* dst, long stride) override;
    void readCurrentTile(void* dst, long stride) override;
    void readCurrentStrip(void* dst, long stride) override;
    void writeCurrentPlane(const void* src, long stride) override;
    void writeCurrentTile(const void* src, long stride) override;
    void writeCurrentStrip(const void* src, long stride) override;
    void readCurrentPlaneRect(void* dst, long stride, const Rectangle& r) override;
    void writeCurrentPlaneRect(const void* src, long stride, const Rectangle& r) override;
    // Rows of planes of the frame: the blocks of those a directory holds as one set of jobs.
    void readPlaneRows(void* dst, long stride, long first, long count, long y, long rows) override;

    // The text of the first failure a read of this device met, thrown or not; empty when none did.
    const std::string& firstReadFailure() const { return firstFailure_; }
    // Decoded bytes of a plane for each worker beside the first (TifReadContext::defaultBytesPerWorker);
    // tests lower it to decode small frames on several workers.
    void setBytesPerWorker(std::uint64_t bytes) { bytesPerWorker_ = bytes == 0 ? 1 : bytes; }

private:
    std::shared_ptr<BaseFormat> format() const;
    // The format after the mode checks of a read: this device open for reading, its file too.
    std::shared_ptr<BaseFormat> readingFormat(const char* operation) const;
    // The context of one read of operation (the caller's): stop-on-error from the property map, failures kept
    // here.
    TifReadContext readContext(const char* operation);
    std::shared_ptr<BaseFormat> writingFormat(const char* operation) const;
    // The cursor values handed to the format's slots, checked against the frame.
    unsigned checkedPlane(const BaseFormat& format) const;

    std::weak_ptr<BaseFormat> format_;
    unsigned seqIndex_;
    long plane_ = 0;
    long stripRow_ = 0;
    long tileX_ = 0;
    long tileY_ = 0;
    std::string firstFailure_;
    std::uint64_t bytesPerWorker_ = TifReadContext::defaultBytesPerWorker;
};

// Pixel conversion helpers.
// Converts count packed samples of line `line` (src + line * srcStride, most significant bit first) into
// elements at dst + line * dstStride: bytes up to 8 bits, 16-bit words for 9 to 16, four bytes for 17 to
// 32; expand scales depths below 8 bits to the full byte. Reads no byte beyond the line's last sample byte.
// Depths without a conversion write nothing, are reported through report (when set) and return false.
bool unpackLine(void* dst, unsigned long dstStride, const void* src, unsigned long srcStride,
                unsigned long line, unsigned bitsPerSample, unsigned count, bool expand,
                const std::function<void(const char*)>& report);
// count RGBA pixels (red, green, blue, alpha) to blue, green, red; alpha is dropped.
template <typename T>
void RGBAtoBGR(T* dst, const T* src, unsigned long count) {
    for (unsigned long i = 0; i < count; ++i, dst += 3, src += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
    }
}
// IEEE half to single precision, exactly (subnormals, infinities and NaN included).
float halfToFloat(std::uint16_t half);

} // namespace Zan
