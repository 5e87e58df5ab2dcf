#pragma once

#include <qpx/QpxChunkedDevice.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string_view>

namespace Zan {

// State and behaviour of the chunked device; the public class forwards every operation here.
class ZAN_HIDDEN QpxFileDevice::ChunkedDevice::Impl {
public:
    // The first 16 bytes of every chunk, little-endian in the file.
    struct ChunkHeader {
        std::uint32_t magic = 0;
        std::uint32_t nameLength = 0;
        std::uint64_t dataLength = 0;
    };
    struct SVkChunkMapItem {
        long position = 0;
        long dataSize = -1; // -1 while unknown
        // The chunk's header as last read and found valid, while sizeEpoch is still headerEpoch (0: none).
        std::uint64_t headerEpoch = 0;
        std::uint32_t headerNameLength = 0;
        std::uint64_t headerDataLength = 0;
    };

    static constexpr std::uint32_t chunkMagic = 0x0ABECEDA;
    static constexpr long chunkAlignment = 4096;
    static constexpr std::string_view fileSignature = "QPX FILE SIGNATURE CHUNK NAME01!";
    static constexpr std::string_view mapSignature = "QPX CHUNK MAP SIGNATURE 0000001!";
    static constexpr std::string_view fileMapSignature = "QPX FILEMAP SIGNATURE NAME 0001!";

    Impl() = default;
    explicit Impl(std::unique_ptr<IoDevice> device);
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    virtual ~Impl();

    bool isOpen() const;
    bool isReadible() const;
    bool isWritable() const;
    bool isTruncated() const;

    bool open(IoDevice::OpenMode mode, OpenOptions openOptions, int* err);
    void close();
    long newChunk();
    unsigned long writeChunk(long chunkStart, const std::string& name, const void* data, unsigned long size);
    unsigned long storeChunk(const std::string& name, const void* data, unsigned long size);
    bool nextChunk(long pos, long* next);
    unsigned long readChunk(long pos, std::string* name, void* buffer, unsigned long maxSize);
    ByteVector readChunk(long pos, std::string* name);
    ByteVector loadChunk(const std::string& name);
    bool loadChunk(const std::string& name, ByteVector& data);
    unsigned long readChunkData(const std::string& name, void* buffer, unsigned long maxSize);
    bool hasChunkInMap(const std::string& name, long* pos, long* size);
    long chunkDataOffset(const std::string& name, unsigned long* dataSize = nullptr);
    void* mapChunkData(const std::string& name, unsigned long* size);
    void unmapChunkData(void* address);
    unsigned long readChunkData(long pos, void* buffer, unsigned long count);
    unsigned long writeChunkData(long pos, const void* buffer, unsigned long count);
    bool setChunkIntoMap(const std::string& name, long pos, long size);
    bool removeChunkFromMap(const std::string& name);
    bool clearChunkMap();
    bool loadChunkMap();
    bool storeChunkMap();
    std::vector<std::string> chunkNames() const;
    std::vector<std::string> chunkNames(const std::string& prefix) const;
    bool changesSince(std::uint64_t since, std::vector<ChunkedDevice::MapChange>& changes) const;
    int chunkType(const std::string& name) const;

    std::unique_ptr<IoDevice> device;
    int options = 0;
    // Changed only through listChunk, unlistChunk, relistChunk and clearMap, which count each change in
    // generation.
    using ChunkMap = std::map<std::string, SVkChunkMapItem>;
    ChunkMap chunkMap;
    std::uint64_t generation = 0;
    // The chunk found last, while the map is still of generation lastFoundGeneration.
    ChunkMap::iterator lastFound;
    std::uint64_t lastFoundGeneration = ~std::uint64_t(0);
    // chunkMap.find, remembering what it found.
    ChunkMap::iterator findChunk(const std::string& name);
    // The last changes of the map with the generation each one made, oldest first; emptied by a clear.
    std::deque<std::pair<std::uint64_t, ChunkedDevice::MapChange>> recentChanges;
    bool chunkMapOk = true;
    bool chunkMapDirty = false;
    std::array<int, 2> version{3, 0};
    // The map in memory is the file's own: loaded from it, or begun empty with a file this device
    // created. Only such a map may be stored on close, or it would hide the chunks the file lists.
    bool chunkMapOwned = false;
    // The byte device's size as this device last saw it, -1 when unknown: every chunk lookup checks
    // against it, and only writes (this device's own, or any made through device()) change it.
    long knownSize = -1;
    // Counts the times knownSize was forgotten: a header checked against the device's size holds while the
    // count stays.
    std::uint64_t sizeEpoch = 1;
    void forgetSize() {
        knownSize = -1;
        ++sizeEpoch;
    }

private:
    enum class HeaderState { Invalid, PastEnd, Valid };
    // Adds name to the map unless it is listed already; true when it was added.
    bool listChunk(const std::string& name, const SVkChunkMapItem& item);
    bool unlistChunk(const std::string& name);
    // Points a listed name at another chunk or size.
    void relistChunk(const std::string& name, SVkChunkMapItem& listed, const SVkChunkMapItem& item);
    void clearMap();
    void noteChange(ChunkedDevice::MapChange::Kind kind, const std::string& name);
    long deviceSize();
    HeaderState readHeader(long pos, ChunkHeader& header);
    // Reads the name field of the chunk at pos into name, or skips it when name is null; the device then
    // stands at the data offset.
    void readName(long pos, const ChunkHeader& header, std::string* name);
    // Header and name of the chunk at pos, the device left at its data: false for an invalid header (name
    // cleared), "error reading chunk header" for one that runs past the end.
    bool enterChunk(long pos, std::string* name, ChunkHeader& header);
    bool readChunkInto(long pos, std::string* name, ByteVector& data);
    // Header and name of the chunk that the named map entry points at; throws when it is unreadable.
    ChunkHeader namedChunkHeader(SVkChunkMapItem& item);
    int checkSignature();
    void writeSignature();
    void write(const void* data, unsigned long n);
    void writeZeros(unsigned long n);
    void checkOpen() const;
    void checkReadable() const;
    void checkWritable() const;
};

} // namespace Zan
