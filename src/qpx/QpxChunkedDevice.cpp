/*
 * ChunkedDevice forwards every call to the Impl held in d_, which owns the byte device, the cached
 * device size, the chunk map and its change counter. The constructors make sure d_ is never null,
 * so each forwarder can dereference it without a check. All checks, such as whether the device is
 * open, readable or writable, and all failures, such as exceptions or false and zero results, come
 * from Impl. The only logic added at this level is in device(), isSequential() and hasChunk().
 */
#include <qpx/QpxChunkedDevice.h>
#include <qpx/detail/QpxChunkedDeviceImpl.h>

namespace Zan {

using ChunkedDevice = QpxFileDevice::ChunkedDevice;

ChunkedDevice::ChunkedDevice(std::unique_ptr<IoDevice> device)
    : d_(std::make_unique<Impl>(std::move(device))) {}
ChunkedDevice::ChunkedDevice() : d_(std::make_unique<Impl>()) {}
// A null impl is replaced by a default one with no byte device, so d_ stays non-null. Calls then
// fail the way the no-argument constructor's do.
ChunkedDevice::ChunkedDevice(std::unique_ptr<Impl> impl)
    : d_(impl ? std::move(impl) : std::make_unique<Impl>()) {}
// Defined here, where Impl is complete. Impl's destructor closes the device and drops any failure.
ChunkedDevice::~ChunkedDevice() = default;

bool ChunkedDevice::isOpen() const {
    return d_->isOpen();
}
bool ChunkedDevice::isReadible() const {
    return d_->isReadible();
}
bool ChunkedDevice::isWritable() const {
    return d_->isWritable();
}
bool ChunkedDevice::isTruncated() const {
    return d_->isTruncated();
}
bool ChunkedDevice::isSequential() const {
    // Always false: chunks are reached through explicit positions, seeks and positioned reads.
    return false;
}
bool ChunkedDevice::isChunkMapOk() const {
    return d_->chunkMapOk;
}
IoDevice* ChunkedDevice::device() {
    // The caller may write through the returned pointer, so the cached size is dropped and Impl
    // asks the byte device for its size again. The const overload hands out no writable pointer
    // and keeps the cache.
    d_->forgetSize();
    return d_->device.get();
}
const IoDevice* ChunkedDevice::device() const {
    return d_->device.get();
}
std::array<int, 2> ChunkedDevice::version() const {
    return d_->version;
}
void ChunkedDevice::setVersion(const std::array<int, 2>& version) {
    d_->version = version;
}

bool ChunkedDevice::open(IoDevice::OpenMode mode, OpenOptions options, int* err) {
    return d_->open(mode, options, err);
}
void ChunkedDevice::close() {
    d_->close();
}
long ChunkedDevice::newChunk() {
    return d_->newChunk();
}
unsigned long ChunkedDevice::writeChunk(long chunkStart, const std::string& name, const void* data,
                                        unsigned long size) {
    return d_->writeChunk(chunkStart, name, data, size);
}
unsigned long ChunkedDevice::storeChunk(const std::string& name, const void* data, unsigned long size) {
    return d_->storeChunk(name, data, size);
}
bool ChunkedDevice::nextChunk(long pos, long* next) {
    return d_->nextChunk(pos, next);
}
unsigned long ChunkedDevice::readChunk(long pos, std::string* name, void* buffer, unsigned long maxSize) {
    return d_->readChunk(pos, name, buffer, maxSize);
}
ByteVector ChunkedDevice::readChunk(long pos, std::string* name) {
    return d_->readChunk(pos, name);
}
ByteVector ChunkedDevice::loadChunk(const std::string& name) {
    return d_->loadChunk(name);
}
bool ChunkedDevice::loadChunk(const std::string& name, ByteVector& data) {
    return d_->loadChunk(name, data);
}
unsigned long ChunkedDevice::readChunkData(const std::string& name, void* buffer, unsigned long maxSize) {
    return d_->readChunkData(name, buffer, maxSize);
}
bool ChunkedDevice::hasChunk(const std::string& name, long* size) const {
    // Passing no position pointer asks only for the size. The call is still non-const underneath:
    // an unknown size of -1 may be read from the chunk's header and stored in the map item.
    return d_->hasChunkInMap(name, nullptr, size);
}
bool ChunkedDevice::hasChunkInMap(const std::string& name, long* pos, long* size) {
    return d_->hasChunkInMap(name, pos, size);
}
long ChunkedDevice::chunkDataOffset(const std::string& name) {
    return d_->chunkDataOffset(name);
}
long ChunkedDevice::chunkDataOffset(const std::string& name, unsigned long* dataSize) {
    return d_->chunkDataOffset(name, dataSize);
}
void* ChunkedDevice::mapChunkData(const std::string& name, unsigned long* size) {
    return d_->mapChunkData(name, size);
}
void ChunkedDevice::unmapChunkData(void* address) {
    d_->unmapChunkData(address);
}
unsigned long ChunkedDevice::readChunkData(long pos, void* buffer, unsigned long count) {
    return d_->readChunkData(pos, buffer, count);
}
unsigned long ChunkedDevice::writeChunkData(long pos, const void* buffer, unsigned long count) {
    return d_->writeChunkData(pos, buffer, count);
}
bool ChunkedDevice::setChunkIntoMap(const std::string& name, long pos, long size) {
    return d_->setChunkIntoMap(name, pos, size);
}
bool ChunkedDevice::removeChunkFromMap(const std::string& name) {
    return d_->removeChunkFromMap(name);
}
bool ChunkedDevice::clearChunkMap() {
    return d_->clearChunkMap();
}
bool ChunkedDevice::loadChunkMap() {
    return d_->loadChunkMap();
}
bool ChunkedDevice::storeChunkMap() {
    return d_->storeChunkMap();
}
std::vector<std::string> ChunkedDevice::chunkNames() const {
    return d_->chunkNames();
}
std::vector<std::string> ChunkedDevice::chunkNames(const std::string& prefix) const {
    return d_->chunkNames(prefix);
}
std::uint64_t ChunkedDevice::generation() const {
    return d_->generation;
}
bool ChunkedDevice::changesSince(std::uint64_t since, std::vector<MapChange>& changes) const {
    // Impl empties changes first. It returns false when since is newer than the counter, or when
    // the last 16 kept changes no longer reach back to since + 1.
    return d_->changesSince(since, changes);
}
int ChunkedDevice::chunkType(const std::string& name) const {
    // Touches no device, so it also works on a device that is not open.
    return d_->chunkType(name);
}

} // namespace Zan
