#pragma once

#include <io/IoImageDataDevice.h>
#include <qpx/QpxFileDevice.h>

#include <memory>
#include <string>

namespace Zan {

// Pixel device of one frame of a native image file. The frame chunk ("ImageDataSeq|" index "!") holds an
// 8-byte prefix (zeros), then either the plane itself, height rows of lineBytes() bytes (a raw frame), or
// one zlib stream that inflates to exactly that plane (a compressed frame). Rows are padded to 4 bytes.
//
// Open decides where the frame's bytes come from, once: a raw frame is read and written in place, through a
// mapping of the file (open mode Map without NoMap; the mode then reports Mapped) or by positioned reads
// and writes of the chunk. A frame opened to be read alone maps its chunk only from 2 MiB of it on: a
// smaller one costs less to read than to map and unmap. A compressed frame is inflated into a plane buffer on
// open and, when written, deflated into a new chunk on close; a frame opened only to be read whose stream
// holds its plane in stored blocks (what level 0, the level this library writes, makes) has its stream
// checked on open and is read straight out of it, without a decoded copy. With Map the stream is read from a
// mapping of the chunk; without, a stored one longer than 256 KiB by positioned reads of the chunk and any
// other into memory (its first 256 KiB, read first, tell which; no byte is read twice). Nothing is mapped
// from a byte device whose mappings can move (a memory buffer that can be written): the frame then reads by
// positioned reads or from a copy of its stream, so that chunks appended while it is open cannot pull its
// bytes away. A file maps a frame that can be written only once the chunk's blocks are allocated: on a
// full disk the frame is read and written by positioned transfers instead, whose writes report the file
// system's error (a write into a mapped hole would raise SIGBUS).
//
// The file must not be changed by another writer while a frame is open: a frame that reads through a
// mapping then faults or reads the other writer's bytes, and one that reads by positioned reads reads them.
//
// Plane and stream buffers of 2 MiB and more are taken from, and given back to, the blocks that the file
// device which made the frame keeps for its next frames (a frame device constructed directly keeps its
// own); they are freed with the last of them.
//
// Nothing from the file is trusted: open checks the chunk against the plane it must hold, rectangles,
// strips and columns are clipped to the plane, and a stream that does not inflate to exactly the plane is
// an error. Destruction closes an open device; a failure there is dropped, so call close() to see it.
//
// Thread safety: one thread at a time uses a device. Rectangle copies of a plane in memory run on worker
// threads of their own (property Threads). The frame device reads and writes through the chunked device
// of its file, which must stay open and alive while the frame device is used; two frame devices of one
// file share its file position, so they must not be used from two threads at once.
class ZAN_EXPORT QpxFileDevice::ImageData : public IoImageDataDevice {
public:
    class Impl;

    // Open-mode bits of this device besides Read and Write.
    static constexpr OpenMode Map = 0x4;     // map a raw frame into memory...
    static constexpr OpenMode NoMap = 0x8;   // ...unless this bit is set too
    static constexpr OpenMode Mapped = 0x10; // reported while the plane is a mapping of the file
    // With Read and without Write, a compressed frame's stream is decoded by the first read rather than by
    // open. When that read takes the whole plane into rows of lineBytes() bytes, the stream decodes straight
    // into the caller's buffer; any other read decodes it into the device's plane (or finds it stored),
    // which then serves that read and every later one, so that a frame read many times is decoded at most
    // twice. A stream that cannot decode fails each read that needs it (with the message open would give),
    // and the caller's buffer then holds no defined bytes. Without this bit such a stream fails the open.
    static constexpr OpenMode DecodeOnRead = 0x20;

    enum Compression : int { None = 0, Lossless = 1 };

    // Bytes before the plane (or the zlib stream) in a frame chunk.
    static constexpr long prefixBytes = 8;

    // Touches neither the file nor the chunk. A geometry whose rows or plane do not fit in 64 bits, a
    // negative size, no components or samples of more than 64 bits throw std::runtime_error.
    ImageData(ChunkedDevice& parent, const std::string& frameChunkName, long width, long height,
              long bitsPerComponentUsed, long bitsPerComponentStored, long componentsPerPixel,
              Interpretation interpretation, DataFormat dataFormat, Compression compression, int zlibLevel);
    // Takes over a built implementation object (a null one throws std::invalid_argument).
    explicit ImageData(std::unique_ptr<Impl> impl);
    ~ImageData() override;

    // Read, Write (a raw frame without a chunk gets one reserved, reading as zeros; a compressed frame
    // opened without Read starts from a zero plane), Map, NoMap and DecodeOnRead. A read-only open of a frame
    // without a chunk returns false. A chunk too small for the prefix (and, raw, the plane) or a compressed
    // stream that does not inflate to exactly the plane, fails its checksum or does not end with the chunk
    // throws std::runtime_error. A stream up to twice zlib's compressBound of the plane and 64 KiB is held in
    // memory and decoded in one call; a longer one, valid all the same (an encoder may add any number of
    // empty blocks), is decoded from the file through a window of 256 KiB, so that memory is the plane and
    // the window whatever the stream's length; the file is read no further than the window that holds the
    // stream's end (a longer chunk is refused there, not read to its end). Write to the frame chunk of
    // a frame at or beyond the 100,000,000 a sequence may hold throws std::out_of_range before anything is
    // stored. A mode with neither Read nor Write opens nothing and returns true.
    bool open(OpenMode mode) override;
    // A written compressed frame is stored as a new chunk here; a failure to do so throws and leaves the
    // device open.
    void close() override;
    // The plane while it is a mapping of the file, else null.
    const void* memoryMappedPlane() const override;
    bool isTiled(long* tileWidth, long* tileHeight) const override;
    // One row per strip.
    bool isStriped(long* rowsPerStrip) const override;
    Interpretation interpretation() const override;
    DataFormat dataFormat() const override;
    long width() const override;
    long height() const override;
    long bitsPerComponentUsed() const override;
    long bitsPerComponentStored() const override;
    long componentsPerPixel() const override;
    long lineAlignment() const override;
    long planes() const override;
    long currentPlane() const override;
    void setCurrentPlane(long plane) override;
    // Tiles: std::logic_error "Illegal call".
    long currentTileX() const override;
    long currentTileY() const override;
    void setCurrentTile(long x, long y) override;
    long currentStrip() const override;
    // Stored as given; reads and writes refuse a row outside the frame.
    void setCurrentStrip(long row) override;
    void readCurrentPlane(void* dst, long stride) override;
    void readCurrentTile(void* dst, long stride) override;
    // min(count, lineBytes()) bytes of the current row.
    void readCurrentStrip(void* dst, long count) override;
    void writeCurrentPlane(const void* src, long stride) override;
    void writeCurrentTile(const void* src, long stride) override;
    void writeCurrentStrip(const void* src, long count) override;
    // The part of r that lies inside the plane, row i of r at dst + i * stride and column j of r at byte
    // j * pixel bytes of that row; at most stride bytes a row. Row padding is neither read nor written.
    void readCurrentPlaneRect(void* dst, long stride, const Rectangle& r) override;
    void writeCurrentPlaneRect(const void* src, long stride, const Rectangle& r) override;

    // Bytes of one stored row and of the plane.
    long lineBytes() const;
    long planeSize() const;
    Compression compression() const;
    int zlibLevel() const;
    const std::string& frameChunkName() const;

private:
    friend class Impl;
    std::unique_ptr<Impl> d_;
};

} // namespace Zan
