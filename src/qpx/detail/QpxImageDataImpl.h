#pragma once

// State and behaviour of the native frame device (internal); the public class forwards every operation here.

#include <qpx/QpxImageData.h>

#include <io/IoMapping.h>
#include <io/detail/PlaneBuffer.h>
#include <qpx/detail/QpxFrameInflate.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace Zan {

namespace detail {
// What the frame devices of one file hand on to each other: freed plane and stream blocks, and a
// decompressor. The file device holds it, and so does every frame device it made, so that it goes with the
// last of them.
struct FrameReuse {
    SpareBlocks blocks;
    KeptDecompressor decompressor;
};
} // namespace detail

class ZAN_HIDDEN QpxFileDevice::ImageData::Impl {
public:
    // reuse: what the reader that made this frame (its file device) keeps for its frames; null for a frame
    // device of its own, which then keeps its own.
    Impl(ChunkedDevice& parent, std::string frameChunkName, long width, long height,
         long bitsPerComponentUsed, long bitsPerComponentStored, long componentsPerPixel,
         Interpretation interpretation, DataFormat dataFormat, Compression compression, int zlibLevel,
         std::shared_ptr<detail::FrameReuse> reuse);
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    bool open(OpenMode mode);
    void close();
    const void* memoryMappedPlane() const;
    void readRect(char* dst, long stride, const Rectangle& r);
    void writeRect(const char* src, long stride, const Rectangle& r);
    void readStrip(char* dst, long count);
    void writeStrip(const char* src, long count);
    long checkedStrip(const char* operation) const;

    // Set by the ImageData that holds this: its mode, properties and abort flag.
    ImageData* owner = nullptr;

    // A frame opened to be read alone maps its chunk (asked to) only from this many data bytes on: below,
    // the mapping, its page faults and its release cost more than reading the bytes. Measured
    // (qpx_frame_bench, BM_SmallRawFrame, a frame device per read): a mapped read of a whole plane takes 7
    // times a positioned one at 8 KiB, 1.5 times at 128 KiB, 1.17 at 512 KiB and 1.04 at 2 MiB; ten
    // scattered points take 1.4 to 5.7 times at every size (a mapping pays off only for a frame read many
    // times while open).
    static constexpr unsigned long defaultMinMappedBytes = 2UL << 20;
    unsigned long minMappedBytes = defaultMinMappedBytes; // tests and benchmarks set 0: map whatever the size

    ChunkedDevice& parent;
    const std::string frameChunkName;
    const long width, height, bitsUsed, bitsStored, components;
    long strip = 0;
    const long lineAlignment = 4;
    const DataFormat dataFormat;
    const Interpretation interpretation;
    const Compression compression;
    const int zlibLevel;
    long pixelBytes = 0, lineBytes = 0, planeSize = 0;

private:
    // A compressed frame's zlib stream: in memory, as a mapping of its chunk (where the byte device's
    // mappings stay put) or a copy of its bytes; or, longer than any stream decoded from memory, left in the
    // file at fileOffset (bytes null) and decoded from there through a window.
    struct Stream {
        IoMapping mapping;
        detail::PlaneBuffer copy;
        const char* bytes = nullptr;
        long fileOffset = -1;
        unsigned long count = 0;
        std::string where; // the chunk and the stream's offset in the file, for messages
        // A copy being loaded: the chunk's data offset, its data bytes (held), the copy's first data byte at
        // copy.data() + skew, the data bytes asked for so far and those loaded. storedInFile: only its first
        // window is loaded, and it begins as a stream of stored blocks, which is read from the file.
        long chunkOffset = 0;
        unsigned long held = 0, asked = 0, loaded = 0;
        std::size_t skew = 0;
        bool storedInFile = false;
    };

    // Where the pixels of an open frame come from, decided when it opens; every read and write dispatches on
    // this one choice.
    struct Closed {};
    // A raw frame mapped into memory: copies go to and from plane; large reads of whole rows take
    // positioned reads at fileOffset, which cost less than copying out of the mapping's pages.
    struct MappedRaw {
        IoMapping mapping;
        char* plane = nullptr;
        long fileOffset = 0;
    };
    // A raw frame read and written by positioned transfers at fileOffset.
    struct PositionedRaw {
        long fileOffset = 0;
    };
    // The plane in planeBuffer_: decoded from the stream, or zeros for a frame written anew.
    struct DecodedPlane {};
    // A stream of stored blocks whose checksum held, read by copying out of it: in memory (stream) or by
    // positioned reads of the chunk (stream empty).
    struct StoredBlocks {
        Stream stream;
        detail::StoredFrame frame;
    };
    // DecodeOnRead: a stream that no read has needed decoded yet. The first whole-plane read into rows of
    // lineBytes decodes straight into the caller's rows; every other read, and any read after that one,
    // makes it the decoded plane (or the stored blocks).
    struct PendingStream {
        Stream stream;
        bool decodedIntoCaller = false;
    };
    using Source = std::variant<Closed, MappedRaw, PositionedRaw, DecodedPlane, StoredBlocks, PendingStream>;

    struct Span;
    Span clip(long stride, const Rectangle& r) const;
    // Data bytes of the frame chunk: the smaller of its header's size and the chunk map's.
    unsigned long heldBytes(unsigned long headerBytes);
    void requireChunkHolds(unsigned long dataBytes, bool wholePlane) const;
    // With Map and without NoMap, the frame chunk's data mapped (size receives their count); empty when the
    // mode does not ask for it, the byte device's mappings can move, or the device refuses.
    IoMapping mapChunk(OpenMode mode, unsigned long& size);
    Source openRaw(OpenMode mode);
    Source openCompressed(OpenMode mode);
    // The frame's zlib stream: in memory, or left in the file when it is long. With storedFromFile and a
    // stream copied into memory, only its first window is loaded when it begins as stored blocks and goes
    // on beyond the window (storedInFile).
    Stream loadStream(OpenMode mode, bool storedFromFile = false);
    // The rest of a stream whose first window is loaded; it is then in memory.
    void loadRest(Stream& stream);
    // The stream's bytes in a chunk of dataBytes data bytes whose stream begins at file offset streamOffset;
    // where receives the stream's description for messages. A chunk that cannot hold the plane's stream
    // throws.
    unsigned long streamBytesOf(unsigned long dataBytes, long streamOffset, std::string& where) const;
    std::string streamWhere(long streamOffset, unsigned long count) const;
    void inflate(const Stream& stream, char* out) const;
    // Decodes the stream into the plane buffer, which then serves reads and writes.
    Source decodePlane(const Stream& stream);
    // The stored blocks of a stream in memory, or of the chunk read by positioned reads; nothing for a
    // stream of other blocks or one left in the file. A stored stream whose checksum fails throws.
    std::optional<StoredBlocks> storedBlocks(Stream& stream);
    // The stored blocks of a stream whose first window head holds (storedInFile), read from the file.
    std::optional<StoredBlocks> storedBlocksOfFile(Stream& head);
    // The pending stream made readable by any read: stored blocks or the decoded plane.
    void resolvePending();
    void readStoredRows(const StoredBlocks& stored, char* caller, long stride, const Span& s);
    void storeCompressed();
    unsigned short sampleMask() const;
    // The workers of a copy of bytes bytes in units runs of rows (the Threads property's count at most).
    int copyWorkers(long bytes, long units) const;
    void copyPlaneRows(char* plane, char* caller, long stride, const Span& s, bool toFile);
    void throwIfAborted() const;

    std::shared_ptr<detail::FrameReuse> reuse_;
    std::shared_ptr<detail::SpareBlocks> spares_; // reuse_'s blocks
    Source source_;
    detail::PlaneBuffer planeBuffer_; // the decoded plane; its block stays across close and reopen
    bool changed_ = false;
};

} // namespace Zan
