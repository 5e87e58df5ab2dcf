#include <qpx/detail/QpxImageDataImpl.h>

#include <io/detail/CheckedSize.h>
#include <io/detail/RowCopy.h>
#include <io/detail/Workers.h>
#include <qpx/QpxChunkedDevice.h>
#include <qpx/detail/QpxFrameChunks.h>
#include <qpx/detail/QpxFrameGeometry.h>

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace Zan {

using ImageData = QpxFileDevice::ImageData;
using Impl = ImageData::Impl;

namespace {

constexpr const char* className = "QpxFileDevice::ImageData";

std::string message(const char* operation, const std::string& text) {
    return std::string(className) + "::" + operation + ": " + text;
}

// No deflate stream inflates to more than 1032 bytes per byte of input: a plane larger than that cannot
// come out of the chunk and is refused before its buffer is allocated.
constexpr unsigned long maxInflateRatio = 1032;
// Streams up to this long are held in memory and decoded in one call: twice zlib's bound for the plane and
// 64 KiB, above what encoders write (a stream flushed after every row or every 16 bytes stays well below
// it). No length makes a stream invalid, since an encoder may add any number of empty blocks: a longer one
// is decoded from the file through a window, so that its length never sizes a buffer.
unsigned long oneCallStreamBytes(long planeSize) {
    return 2 * compressBound(static_cast<unsigned long>(planeSize)) + 65536;
}

// The handlers of std::visit over a frame's source, one for each kind: a kind without one does not compile.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// Positioned reads of contiguous rows take up to this much at a time, looking at the abort flag between.
constexpr long maxPlaneRunBytes = 64L << 20;
// Reads of a mapped frame at least this large go through positioned reads when their rows are contiguous.
constexpr long minPositionedRunBytes = 64L << 10;
// Reads into memory keep the page offset of their bytes in the file.
constexpr long pageBytes = 4096;

// The failure of a positioned read of plane rows that comes back short; made once, not by every read.
const std::string& shortPlaneRead() {
    static const std::string text = message("readCurrentPlane", "could not read all data");
    return text;
}

// True for a stream of stored blocks; one whose checksum fails cannot decode.
bool isStored(detail::StoredFrame::Parse parsed, const std::string& where) {
    if (parsed == detail::StoredFrame::Parse::BadChecksum)
        detail::throwInflateFailed(where);
    return parsed == detail::StoredFrame::Parse::Stored;
}

// Runs copy(i) for i in [0, count) on workers workers, each taking a run of consecutive indexes; rows
// written past the cache are fenced at the end of each run, by the thread that wrote them.
template <typename Copy>
void copyInRuns(long count, int workers, bool streaming, Copy&& copy) {
    const long runs = std::clamp<long>(workers, 1, std::max(count, 1L));
    detail::runTasks(static_cast<int>(runs), [&](int k) {
        const detail::StreamingFence fence{streaming};
        for (long i = count * k / runs, end = count * (k + 1) / runs; i < end; ++i)
            copy(i);
    });
}

// A rectangle's clipped ranges can be computed without overflow whatever the caller passed.
using Wide = __int128;

} // namespace

// The part of a rectangle that lies inside the plane: frame rows [firstRow, endRow), bytes bytes of each
// from byte frameOffset of the row; the caller's row of firstRow begins callerOffset bytes into its buffer.
struct Impl::Span {
    long firstRow = 0, endRow = 0;
    long frameOffset = 0;
    long callerOffset = 0;
    long bytes = 0;
};

Impl::Impl(ChunkedDevice& parent, std::string frameChunkName, long width, long height,
           long bitsPerComponentUsed, long bitsPerComponentStored, long componentsPerPixel,
           Interpretation interpretation, DataFormat dataFormat, Compression compression, int zlibLevel,
           std::shared_ptr<detail::FrameReuse> reuse)
    : parent(parent), frameChunkName(std::move(frameChunkName)), width(width), height(height),
      bitsUsed(bitsPerComponentUsed), bitsStored(bitsPerComponentStored), components(componentsPerPixel),
      dataFormat(dataFormat), interpretation(interpretation), compression(compression), zlibLevel(zlibLevel),
      reuse_(reuse ? std::move(reuse) : std::make_shared<detail::FrameReuse>()),
      spares_(reuse_, &reuse_->blocks), planeBuffer_(spares_, detail::PlaneBuffer::Pages::OnFirstWrite) {
    // Pixels must have bytes: no components, or samples wider than 64 bits, leave nothing to address.
    if (width < 0 || height < 0 || componentsPerPixel < 1 || bitsPerComponentStored < 0 ||
        bitsPerComponentStored > 64 || bitsPerComponentUsed < 0)
        throw std::runtime_error(std::string(className) + ": no frame has " + std::to_string(width) + " x " +
                                 std::to_string(height) + " pixels of " + std::to_string(componentsPerPixel) +
                                 " components of " + std::to_string(bitsPerComponentStored) + " bits");
    pixelBytes =
        detail::checkedProduct(detail::componentBytes(bitsPerComponentStored), componentsPerPixel, className);
    lineBytes =
        detail::frameRowBytes(width, bitsPerComponentStored, componentsPerPixel, lineAlignment, className);
    planeSize = detail::checkedProduct(lineBytes, height, className);
    // The chunk of a raw frame holds the prefix and the plane, and must still fit in a file.
    if (planeSize > std::numeric_limits<long>::max() / 2)
        throw std::runtime_error(std::string(className) + ": a plane of " + std::to_string(planeSize) +
                                 " bytes does not fit in a file");
}

void Impl::throwIfAborted() const {
    owner->throwIfAborted();
}

// ---- Open and close

bool Impl::open(OpenMode mode) {
    if (owner->openMode() != NotOpen)
        throw std::logic_error(message("open", "already open"));
    if ((mode & Write) != 0 && !parent.isWritable())
        throw std::logic_error(message("open", "write access denied"));
    if ((mode & Read) != 0 && !parent.isReadible())
        throw std::logic_error(message("open", "read access denied"));
    // A frame no sequence can reach would make the file unreadable as a sequence: it is never stored.
    if (const std::string refusal = (mode & Write) != 0 ? detail::unreachableFrame(frameChunkName) : "";
        !refusal.empty())
        throw std::out_of_range(message("open", refusal));
    if ((mode & (Read | Write)) == Read && !parent.hasChunk(frameChunkName, nullptr))
        return false;
    // Nothing to read or write: the device stays closed.
    if ((mode & (Read | Write)) == 0)
        return true;
    changed_ = false;
    Source source = compression == None ? openRaw(mode) : openCompressed(mode);
    const bool mapped = std::holds_alternative<MappedRaw>(source);
    source_ = std::move(source);
    return owner->IoImageDataDevice::open(mapped ? (mode | Mapped) : (mode & ~Mapped));
}

void Impl::requireChunkHolds(unsigned long dataBytes, bool wholePlane) const {
    const auto needed = static_cast<unsigned long>(prefixBytes + (wholePlane ? planeSize : 0));
    if (dataBytes >= needed)
        return;
    throw std::runtime_error(
        message("open", "chunk \"" + frameChunkName + "\" holds " + std::to_string(dataBytes) +
                            " data bytes, fewer than the " + std::to_string(needed) +
                            (wholePlane ? " of its prefix and plane" : " of its prefix")));
}

unsigned long Impl::heldBytes(unsigned long headerBytes) {
    long listed = -1;
    parent.hasChunk(frameChunkName, &listed);
    return listed < 0 ? headerBytes : std::min(headerBytes, static_cast<unsigned long>(listed));
}

IoMapping Impl::mapChunk(OpenMode mode, unsigned long& size) {
    if ((mode & Map) == 0 || (mode & NoMap) != 0)
        return {};
    // Asked through the const device, which leaves the chunked device's knowledge of the file as it is.
    const IoDevice* bytes = std::as_const(parent).device();
    // A mapping that can move would point at freed memory once a chunk is appended while the frame is open.
    if (!bytes || !parent.isReadible() || bytes->mappingsCanMove())
        return {};
    // A small chunk that is only read costs less to read than to map and unmap.
    if ((mode & Write) == 0 && minMappedBytes > 0) {
        unsigned long dataBytes = 0;
        parent.chunkDataOffset(frameChunkName, &dataBytes);
        if (dataBytes < minMappedBytes)
            return {};
    }
    // The mapping is released through the same device; nothing is written through it here.
    return IoMapping(const_cast<IoDevice&>(*bytes), parent.mapChunkData(frameChunkName, &size));
}

Impl::Source Impl::openRaw(OpenMode mode) {
    if ((mode & Write) != 0 && !parent.hasChunk(frameChunkName, nullptr))
        parent.storeChunk(frameChunkName, nullptr, static_cast<unsigned long>(planeSize + prefixBytes));
    unsigned long size = 0;
    if (IoMapping mapping = mapChunk(mode, size)) {
        requireChunkHolds(heldBytes(size), true);
        MappedRaw raw{std::move(mapping), nullptr, parent.chunkDataOffset(frameChunkName) + prefixBytes};
        raw.plane = static_cast<char*>(raw.mapping.get()) + prefixBytes;
        return raw;
    }
    const long dataOffset = parent.chunkDataOffset(frameChunkName, &size);
    requireChunkHolds(heldBytes(size), true);
    return PositionedRaw{dataOffset + prefixBytes};
}

Impl::Source Impl::openCompressed(OpenMode mode) {
    planeBuffer_.clear();
    if ((mode & Read) == 0 || !parent.hasChunk(frameChunkName, nullptr)) {
        // Nothing to read (a frame being written anew): a zero plane.
        planeBuffer_.assignZeros(static_cast<std::size_t>(planeSize));
        return DecodedPlane{};
    }
    // A frame that is only read and whose stream stores the plane as it is needs no decoded copy: its
    // checksum proves it here, as decoding would, and reads copy from the stream.
    // Without a mapping and without DecodeOnRead, a stream of stored blocks longer than a window is read
    // from the file: the first bytes its load reads anyway say whether it is one.
    const bool readOnly = (mode & Write) == 0, deferred = readOnly && (mode & DecodeOnRead) != 0;
    const bool mapped = (mode & Map) != 0 && (mode & NoMap) == 0;
    Stream stream = loadStream(mode, readOnly && !deferred && !mapped);
    if (stream.storedInFile) {
        if (std::optional<StoredBlocks> stored = storedBlocksOfFile(stream))
            return std::move(*stored);
        loadRest(stream);
    }
    if (deferred)
        return PendingStream{std::move(stream)};
    if (readOnly)
        if (std::optional<StoredBlocks> stored = storedBlocks(stream))
            return std::move(*stored);
    return decodePlane(stream);
}

std::string Impl::streamWhere(long streamOffset, unsigned long count) const {
    // Made for every stream read, though only a failure shows it: one allocation.
    char numbers[3][24];
    const auto text = [](char* at, auto value) {
        return std::string_view(at, static_cast<std::size_t>(std::to_chars(at, at + 24, value).ptr - at));
    };
    const std::string_view parts[] = {"chunk \"",
                                      frameChunkName,
                                      "\": ",
                                      text(numbers[0], count),
                                      " stream bytes at offset ",
                                      text(numbers[1], streamOffset),
                                      " for a plane of ",
                                      text(numbers[2], planeSize),
                                      " bytes"};
    std::size_t length = 0;
    for (const std::string_view part : parts)
        length += part.size();
    std::string where;
    where.reserve(length);
    for (const std::string_view part : parts)
        where.append(part);
    return where;
}

unsigned long Impl::streamBytesOf(unsigned long dataBytes, long streamOffset, std::string& where) const {
    requireChunkHolds(dataBytes, false);
    const unsigned long count = dataBytes - prefixBytes;
    where = streamWhere(streamOffset, count);
    // No deflate stream inflates to more than maxInflateRatio bytes per byte: a plane larger than that
    // cannot come out of the chunk.
    if (static_cast<unsigned long>(planeSize) / maxInflateRatio > count)
        detail::throwInflateFailed(where);
    return count;
}

Impl::Stream Impl::loadStream(OpenMode mode, bool storedFromFile) {
    Stream stream;
    unsigned long size = 0;
    // The chunk is checked before any of it is read: its header alone must not size a buffer.
    const long at = parent.chunkDataOffset(frameChunkName, &size);
    const unsigned long held = heldBytes(size);
    stream.count = streamBytesOf(held, at + prefixBytes, stream.where);
    if (stream.count > oneCallStreamBytes(planeSize)) {
        stream.fileOffset = at + prefixBytes;
        return stream;
    }
    stream.mapping = mapChunk(mode, size);
    if (stream.mapping) {
        stream.bytes = static_cast<const char*>(stream.mapping.get()) + prefixBytes;
        return stream;
    }
    // The chunk's data come into a buffer of the reader's blocks: a stored (level 0) frame is as large as its
    // plane, and faulting in a fresh buffer page by page costs many times the read. They land at the page
    // offset they have in the file: the system copies a read whose source and destination share it several
    // times faster.
    const auto skew = static_cast<std::size_t>(at % pageBytes);
    stream.copy = detail::PlaneBuffer(spares_);
    stream.copy.resize(skew + held);
    stream.chunkOffset = at;
    stream.held = held;
    stream.skew = skew;
    if (storedFromFile) {
        // The first window first: a stored stream longer than it goes on in the file.
        stream.asked = std::min<unsigned long>(held, prefixBytes + detail::StoredFrame::windowBytes);
        stream.loaded = parent.readChunkData(at, stream.copy.data() + skew, stream.asked);
        if (stream.loaded < held && stream.loaded > prefixBytes &&
            detail::StoredFrame::startsStored(stream.copy.data() + skew + prefixBytes,
                                              stream.loaded - prefixBytes)) {
            stream.storedInFile = true;
            return stream;
        }
    }
    loadRest(stream);
    return stream;
}

void Impl::loadRest(Stream& stream) {
    stream.storedInFile = false;
    char* data = stream.copy.data() + stream.skew;
    // The rest follows bytes that came whole; a short read leaves only the bytes that came, which then do
    // not decode.
    if (stream.loaded == stream.asked && stream.loaded < stream.held)
        stream.loaded += parent.readChunkData(stream.chunkOffset + static_cast<long>(stream.loaded),
                                              data + stream.loaded, stream.held - stream.loaded);
    if (stream.loaded != stream.held)
        stream.count = streamBytesOf(stream.loaded, stream.chunkOffset + prefixBytes, stream.where);
    stream.bytes = data + prefixBytes;
}

void Impl::inflate(const Stream& stream, char* out) const {
    const auto plane = static_cast<std::size_t>(planeSize);
    if (stream.bytes) {
        detail::inflateFrame(
            stream.bytes, stream.count, out, plane, [this] { throwIfAborted(); }, detail::FrameInflate::Auto,
            stream.where, &reuse_->decompressor);
        return;
    }
    ChunkedDevice& chunked = parent;
    const long at = stream.fileOffset;
    detail::inflateFrameFrom(
        [&chunked, at](std::size_t offset, char* to, std::size_t n) {
            return static_cast<std::size_t>(chunked.readChunkData(at + static_cast<long>(offset), to, n));
        },
        stream.count, out, plane, [this] { throwIfAborted(); }, stream.where);
}

Impl::Source Impl::decodePlane(const Stream& stream) {
    // Every byte is inflated into, so the buffer is not cleared first.
    planeBuffer_.resize(static_cast<std::size_t>(planeSize));
    try {
        inflate(stream, planeBuffer_.data());
    } catch (...) {
        // The pages that the failed decoding committed go at once, not with the device.
        planeBuffer_.release(true);
        throw;
    }
    return DecodedPlane{};
}

std::optional<Impl::StoredBlocks> Impl::storedBlocks(Stream& stream) {
    if (!stream.bytes)
        return std::nullopt;
    detail::StoredFrame frame;
    if (!isStored(frame.parse(stream.bytes, stream.count, static_cast<std::size_t>(planeSize),
                              [this] { throwIfAborted(); }),
                  stream.where))
        return std::nullopt;
    // The stream's bytes stay where they are when it moves: the frame's view of them holds.
    return StoredBlocks{std::move(stream), std::move(frame)};
}

std::optional<Impl::StoredBlocks> Impl::storedBlocksOfFile(Stream& head) {
    const long streamAt = head.chunkOffset + prefixBytes;
    ChunkedDevice& chunked = parent;
    const auto readAt = [&chunked, streamAt](std::size_t offset, char* out, std::size_t n) {
        return static_cast<std::size_t>(chunked.readChunkData(streamAt + static_cast<long>(offset), out, n));
    };
    detail::StoredFrame frame;
    if (!isStored(frame.parse(
                      readAt, head.count, static_cast<std::size_t>(planeSize), [this] { throwIfAborted(); },
                      head.where, head.copy.data() + head.skew + prefixBytes, head.loaded - prefixBytes),
                  head.where))
        return std::nullopt;
    // Read from the file: the window's bytes are not kept.
    Stream stream;
    stream.where = std::move(head.where);
    stream.count = head.count;
    return StoredBlocks{std::move(stream), std::move(frame)};
}

void Impl::resolvePending() {
    Stream& stream = std::get<PendingStream>(source_).stream;
    if (std::optional<StoredBlocks> stored = storedBlocks(stream)) {
        source_ = std::move(*stored);
        return;
    }
    // A failure leaves the stream pending: the next read that needs it fails alike.
    Source plane = decodePlane(stream);
    source_ = std::move(plane);
}

void Impl::close() {
    if (owner->openMode() == NotOpen)
        throw std::logic_error(message("close", "already closed"));
    if (compression != None) {
        if (changed_ && std::holds_alternative<DecodedPlane>(source_))
            storeCompressed();
        planeBuffer_.clear();
    }
    // Mappings are released here, where a failure can be reported.
    Source done = std::exchange(source_, Closed{});
    std::exception_ptr failure;
    const auto unmap = [&failure](IoMapping& mapping) {
        try {
            mapping.reset();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    };
    std::visit(Overloaded{[&](MappedRaw& raw) { unmap(raw.mapping); },
                          [&](StoredBlocks& stored) { unmap(stored.stream.mapping); },
                          [&](PendingStream& pending) { unmap(pending.stream.mapping); }, [](Closed&) {},
                          [](PositionedRaw&) {}, [](DecodedPlane&) {}},
               done);
    done = Closed{};
    owner->IoImageDataDevice::close();
    if (failure)
        std::rethrow_exception(failure);
}

void Impl::storeCompressed() {
    const uLong bound = compressBound(static_cast<uLong>(planeBuffer_.size()));
    ByteVector chunk(static_cast<std::size_t>(bound) + prefixBytes);
    uLongf length = bound;
    if (compress2(reinterpret_cast<Bytef*>(chunk.data() + prefixBytes), &length,
                  reinterpret_cast<const Bytef*>(planeBuffer_.data()),
                  static_cast<uLong>(planeBuffer_.size()), zlibLevel) != Z_OK)
        throw std::runtime_error("zlib compress2 failed");
    std::memset(chunk.data(), 0, prefixBytes);
    parent.storeChunk(frameChunkName, chunk.data(), static_cast<unsigned long>(prefixBytes + length));
}

const void* Impl::memoryMappedPlane() const {
    if (owner->openMode() == NotOpen)
        throw std::logic_error(message("memoryMappedPlane", "not open"));
    const auto* raw = std::get_if<MappedRaw>(&source_);
    return raw ? raw->plane : nullptr;
}

long Impl::checkedStrip(const char* operation) const {
    if (strip < 0 || strip >= height)
        throw std::out_of_range(message(operation, "row " + std::to_string(strip) + " outside the " +
                                                       std::to_string(height) + " rows of the frame"));
    return strip;
}

// ---- Pixel copies

unsigned short Impl::sampleMask() const {
    // Only 2-byte samples are masked; masking pairs of other samples would mix neighbours.
    unsigned short mask = 0;
    if (detail::componentBytes(bitsStored) != 2 || !owner->shouldFix16bitDataOverflow(&mask))
        return 0;
    return mask;
}

int Impl::copyWorkers(long bytes, long units) const {
    return detail::workersFor(owner->propertyInt(Threads), static_cast<std::uint64_t>(std::max(bytes, 0L)),
                              static_cast<std::uint64_t>(std::max(units, 0L)));
}

Impl::Span Impl::clip(long stride, const Rectangle& r) const {
    Span s;
    const Wide x0 = std::max<Wide>(r.x, 0), y0 = std::max<Wide>(r.y, 0);
    const Wide x1 = std::min<Wide>(Wide(r.x) + r.width, width);
    const Wide y1 = std::min<Wide>(Wide(r.y) + r.height, height);
    if (stride <= 0 || x1 <= x0 || y1 <= y0)
        return s;
    const Wide callerOffset = (x0 - r.x) * pixelBytes;
    if (callerOffset >= stride)
        return s;
    // A caller's first row that no buffer can reach is the caller's error, not a wrap-around.
    const Wide firstRowAt = (y0 - r.y) * stride + callerOffset;
    if (firstRowAt > std::numeric_limits<long>::max())
        throw std::invalid_argument(std::string(className) + ": rectangle rows lie beyond any buffer");
    const Wide bytes = (x1 - x0) * pixelBytes;
    s.firstRow = static_cast<long>(y0);
    s.endRow = static_cast<long>(y1);
    s.frameOffset = static_cast<long>(x0 * pixelBytes);
    s.callerOffset = static_cast<long>(firstRowAt);
    s.bytes = static_cast<long>(std::min<Wide>(bytes, stride - callerOffset));
    return s;
}

void Impl::copyPlaneRows(char* plane, char* caller, long stride, const Span& s, bool toFile) {
    const long rows = s.endRow - s.firstRow;
    const unsigned short mask = sampleMask();
    char* frame = plane + s.firstRow * lineBytes + s.frameOffset;
    const bool streaming = !toFile && rows * s.bytes >= detail::streamingCopyBytes;
    copyInRuns(rows, copyWorkers(rows * s.bytes, rows), streaming, [&, this](long i) {
        throwIfAborted();
        char* f = frame + i * lineBytes;
        char* c = caller + i * stride;
        if (toFile)
            detail::copyRowMasked(f, c, s.bytes, mask);
        else
            detail::copyRow(c, f, s.bytes, mask, streaming);
    });
}

void Impl::readStoredRows(const StoredBlocks& stored, char* caller, long stride, const Span& s) {
    const long rows = s.endRow - s.firstRow;
    const unsigned short mask = sampleMask();
    // Rows that follow each other in the plane and in the caller's buffer are copied together; a stream
    // read from the file is read in the calling thread, which alone may move the file's position.
    const bool contiguous = s.bytes == lineBytes && stride == lineBytes;
    const long rowsPerCopy = contiguous ? std::max(1L, maxPlaneRunBytes / lineBytes) : 1;
    const long copies = (rows + rowsPerCopy - 1) / rowsPerCopy;
    const int workers = stored.frame.fromFile() ? 1 : copyWorkers(rows * s.bytes, copies);
    const bool streaming = mask == 0 && rows * s.bytes >= detail::streamingCopyBytes;
    copyInRuns(copies, workers, streaming, [&, this](long k) {
        throwIfAborted();
        const long first = k * rowsPerCopy, n = std::min(rowsPerCopy, rows - first);
        char* c = caller + first * stride;
        const long bytes = contiguous ? n * lineBytes : s.bytes;
        stored.frame.copy(static_cast<std::size_t>((s.firstRow + first) * lineBytes + s.frameOffset), c,
                          static_cast<std::size_t>(bytes), streaming);
        if (mask != 0)
            detail::copyRowMasked(c, c, bytes, mask);
    });
}

void Impl::readRect(char* dst, long stride, const Rectangle& r) {
    const Span s = clip(stride, r);
    if (s.bytes <= 0)
        return;
    char* caller = dst + s.callerOffset;
    const long rows = s.endRow - s.firstRow;
    const bool wholeRows = s.bytes == lineBytes && stride == lineBytes;
    if (auto* pending = std::get_if<PendingStream>(&source_)) {
        if (!pending->decodedIntoCaller && wholeRows && s.firstRow == 0 && s.endRow == height) {
            // The caller's rows are the plane: the stream decodes into them, with no copy of its own.
            inflate(pending->stream, caller);
            pending->decodedIntoCaller = true;
            if (const unsigned short mask = sampleMask())
                detail::copyRowMasked(caller, caller, planeSize, mask);
            return;
        }
        resolvePending();
    }
    const auto readRuns = [&](long fileOffset) {
        owner->readRowRuns(
            [this](long at, void* data, unsigned long n) { return parent.readChunkData(at, data, n); },
            fileOffset + s.firstRow * lineBytes + s.frameOffset, lineBytes, caller, stride, s.bytes, rows,
            shortPlaneRead(), maxPlaneRunBytes);
        // Positioned reads bring the file's bytes as they are.
        if (const unsigned short mask = sampleMask())
            for (long i = 0; i < rows; ++i)
                detail::copyRowMasked(caller + i * stride, caller + i * stride, s.bytes, mask);
    };
    std::visit(
        Overloaded{[&](MappedRaw& raw) {
                       // Rows that follow each other in the file and in the caller's buffer are read
                       // from a mapped frame by positioned reads: the system copies them out of the
                       // page cache without the TLB misses that a copy out of the mapping's 4 KiB pages
                       // pays, which made such copies two to four times slower than pread.
                       if (!wholeRows || rows * s.bytes < minPositionedRunBytes)
                           copyPlaneRows(raw.plane, caller, stride, s, false);
                       else
                           readRuns(raw.fileOffset);
                   },
                   [&](PositionedRaw& positioned) { readRuns(positioned.fileOffset); },
                   [&](DecodedPlane&) { copyPlaneRows(planeBuffer_.data(), caller, stride, s, false); },
                   [&](StoredBlocks& stored) { readStoredRows(stored, caller, stride, s); },
                   [](PendingStream&) { throw std::logic_error("a pending stream was not resolved"); },
                   [](Closed&) { throw std::logic_error(message("readCurrentPlane", "not readible")); }},
        source_);
}

void Impl::writeRect(const char* src, long stride, const Rectangle& r) {
    changed_ = true;
    const Span s = clip(stride, r);
    if (s.bytes <= 0)
        return;
    char* caller = const_cast<char*>(src) + s.callerOffset;
    std::visit(
        Overloaded{
            [&](MappedRaw& raw) { copyPlaneRows(raw.plane, caller, stride, s, true); },
            [&](DecodedPlane&) { copyPlaneRows(planeBuffer_.data(), caller, stride, s, true); },
            [&](PositionedRaw& positioned) {
                // Contiguous rows go to the file in runs, one call each. Positioned writes store
                // the caller's bytes as they are.
                owner->readRowRuns([this](long at, void* data,
                                          unsigned long n) { return parent.writeChunkData(at, data, n); },
                                   positioned.fileOffset + s.firstRow * lineBytes + s.frameOffset, lineBytes,
                                   caller, stride, s.bytes, s.endRow - s.firstRow,
                                   message("writeCurrentPlane", "could not write all data"));
            },
            // Streams are read from frames opened without Write.
            [](StoredBlocks&) { throw std::logic_error(message("writeCurrentPlane", "not writable")); },
            [](PendingStream&) { throw std::logic_error(message("writeCurrentPlane", "not writable")); },
            [](Closed&) { throw std::logic_error(message("writeCurrentPlane", "not writable")); }},
        source_);
}

void Impl::readStrip(char* out, long count) {
    const long row = checkedStrip("readCurrentStrip");
    const long n = std::min(count, lineBytes);
    if (n <= 0)
        return;
    const unsigned short mask = sampleMask();
    if (std::holds_alternative<PendingStream>(source_))
        resolvePending();
    const auto at = static_cast<std::size_t>(row * lineBytes);
    std::visit(
        Overloaded{[&](MappedRaw& raw) { detail::copyRowMasked(out, raw.plane + at, n, mask); },
                   [&](DecodedPlane&) { detail::copyRowMasked(out, planeBuffer_.data() + at, n, mask); },
                   [&](StoredBlocks& stored) {
                       stored.frame.copy(at, out, static_cast<std::size_t>(n));
                       detail::copyRowMasked(out, out, mask != 0 ? n : 0, mask);
                   },
                   [&](PositionedRaw& positioned) {
                       if (parent.readChunkData(positioned.fileOffset + row * lineBytes, out,
                                                static_cast<unsigned long>(n)) !=
                           static_cast<unsigned long>(n))
                           throw std::runtime_error(message("readCurrentStrip", "could not read all data"));
                       detail::copyRowMasked(out, out, mask != 0 ? n : 0, mask);
                   },
                   [](PendingStream&) { throw std::logic_error("a pending stream was not resolved"); },
                   [](Closed&) { throw std::logic_error(message("readCurrentStrip", "not readible")); }},
        source_);
}

void Impl::writeStrip(const char* in, long count) {
    changed_ = true;
    const long row = checkedStrip("writeCurrentStrip");
    const long n = std::min(count, lineBytes);
    if (n <= 0)
        return;
    const long at = row * lineBytes;
    std::visit(
        Overloaded{
            [&](MappedRaw& raw) { detail::copyRowMasked(raw.plane + at, in, n, sampleMask()); },
            [&](DecodedPlane&) { detail::copyRowMasked(planeBuffer_.data() + at, in, n, sampleMask()); },
            [&](PositionedRaw& positioned) {
                if (parent.writeChunkData(positioned.fileOffset + at, in, static_cast<unsigned long>(n)) !=
                    static_cast<unsigned long>(n))
                    throw std::runtime_error(message("writeCurrentStrip", "could not write all data"));
            },
            // Streams are read from frames opened without Write.
            [](StoredBlocks&) { throw std::logic_error(message("writeCurrentStrip", "not writable")); },
            [](PendingStream&) { throw std::logic_error(message("writeCurrentStrip", "not writable")); },
            [](Closed&) { throw std::logic_error(message("writeCurrentStrip", "not writable")); }},
        source_);
}

// ---- The public device: every operation forwards to the implementation object.

ImageData::ImageData(ChunkedDevice& parent, const std::string& frameChunkName, long width, long height,
                     long bitsPerComponentUsed, long bitsPerComponentStored, long componentsPerPixel,
                     Interpretation interpretation, DataFormat dataFormat, Compression compression,
                     int zlibLevel)
    : ImageData(std::make_unique<Impl>(parent, frameChunkName, width, height, bitsPerComponentUsed,
                                       bitsPerComponentStored, componentsPerPixel, interpretation, dataFormat,
                                       compression, zlibLevel, nullptr)) {}

ImageData::ImageData(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {
    if (!d_)
        throw std::invalid_argument(std::string(className) + ": no implementation object");
    d_->owner = this;
}

ImageData::~ImageData() {
    if (openMode() == NotOpen)
        return;
    try {
        close();
    } catch (...) {
        // A destructor cannot report; an explicit close does.
    }
}

bool ImageData::open(OpenMode mode) {
    return d_->open(mode);
}

void ImageData::close() {
    d_->close();
}

const void* ImageData::memoryMappedPlane() const {
    return d_->memoryMappedPlane();
}

bool ImageData::isTiled(long*, long*) const {
    return false;
}

bool ImageData::isStriped(long* rowsPerStrip) const {
    if (rowsPerStrip)
        *rowsPerStrip = 1;
    return true;
}

IoImageDataDevice::Interpretation ImageData::interpretation() const {
    return d_->interpretation;
}
IoImageDataDevice::DataFormat ImageData::dataFormat() const {
    return d_->dataFormat;
}
long ImageData::width() const {
    return d_->width;
}
long ImageData::height() const {
    return d_->height;
}
long ImageData::bitsPerComponentUsed() const {
    return d_->bitsUsed;
}
long ImageData::bitsPerComponentStored() const {
    return d_->bitsStored;
}
long ImageData::componentsPerPixel() const {
    return d_->components;
}
long ImageData::lineAlignment() const {
    return d_->lineAlignment;
}
long ImageData::planes() const {
    return 1;
}
long ImageData::currentPlane() const {
    return 0;
}
void ImageData::setCurrentPlane(long plane) {
    if (plane != 0)
        throw std::out_of_range(
            message("setCurrentPlane", "plane " + std::to_string(plane) + " of a frame that has one plane"));
}

long ImageData::currentTileX() const {
    throw std::logic_error("Illegal call");
}
long ImageData::currentTileY() const {
    throw std::logic_error("Illegal call");
}
void ImageData::setCurrentTile(long, long) {
    throw std::logic_error("Illegal call");
}
void ImageData::readCurrentTile(void*, long) {
    throw std::logic_error("Illegal call");
}
void ImageData::writeCurrentTile(const void*, long) {
    throw std::logic_error("Illegal call");
}

long ImageData::currentStrip() const {
    return d_->strip;
}
void ImageData::setCurrentStrip(long row) {
    d_->strip = row;
}

void ImageData::readCurrentPlane(void* dst, long stride) {
    readCurrentPlaneRect(dst, stride, {0, 0, d_->width, d_->height});
}

void ImageData::writeCurrentPlane(const void* src, long stride) {
    writeCurrentPlaneRect(src, stride, {0, 0, d_->width, d_->height});
}

void ImageData::readCurrentPlaneRect(void* dst, long stride, const Rectangle& r) {
    if ((openMode() & Read) == 0)
        throw std::logic_error(message("readCurrentPlane", "not readible"));
    d_->readRect(static_cast<char*>(dst), stride, r);
}

void ImageData::writeCurrentPlaneRect(const void* src, long stride, const Rectangle& r) {
    if ((openMode() & Write) == 0)
        throw std::logic_error(message("writeCurrentPlane", "not writable"));
    d_->writeRect(static_cast<const char*>(src), stride, r);
}

void ImageData::readCurrentStrip(void* dst, long count) {
    if ((openMode() & Read) == 0)
        throw std::logic_error(message("readCurrentStrip", "not readible"));
    d_->readStrip(static_cast<char*>(dst), count);
}

void ImageData::writeCurrentStrip(const void* src, long count) {
    if ((openMode() & Write) == 0)
        throw std::logic_error(message("writeCurrentStrip", "not writable"));
    d_->writeStrip(static_cast<const char*>(src), count);
}

long ImageData::lineBytes() const {
    return d_->lineBytes;
}
long ImageData::planeSize() const {
    return d_->planeSize;
}
ImageData::Compression ImageData::compression() const {
    return d_->compression;
}
int ImageData::zlibLevel() const {
    return d_->zlibLevel;
}
const std::string& ImageData::frameChunkName() const {
    return d_->frameChunkName;
}

} // namespace Zan
