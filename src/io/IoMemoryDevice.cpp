/*
 * Implements a byte device over memory that the caller keeps owning, so the Impl holds only a
 * pointer, a size, a position and an end flag. Reads, seeks, mapping and positioned reads go
 * through the same shared memory routines as IoMemoryBuffer. Writes copy into the fixed range and
 * stop at its end. setData can point the device at other memory at any time, open or closed.
 */
#include <io/IoMemoryDevice.h>
#include <io/detail/MemoryDeviceCommon.h>

#include <algorithm>
#include <cstring>

namespace Zan {

class ZAN_HIDDEN IoMemoryDevice::Impl : public IoBaseDevice::Impl {
public:
    // Write modes clear nothing, since the memory is not the device's to shrink. Append modes
    // throw, and any other mode returns false.
    bool open(OpenMode m) override {
        if (mode != NotOpen)
            throw std::logic_error("already open");
        atEnd = false;
        switch (m) {
        case Read:
        case Read | Update:
        case Write:
        case Write | Update:
            position = 0;
            break;
        case Append:
        case Append | Update:
            throw std::logic_error("illegal mode");
        default:
            return false;
        }
        mode = m;
        return true;
    }

    void checkOpen() const {
        if (mode == NotOpen)
            throw std::logic_error("device is not open");
    }

    char* data = nullptr;
    bool atEnd = false;
    long size = 0;
    long position = 0;
};

IoMemoryDevice::IoMemoryDevice() : IoBaseDevice(std::make_unique<Impl>()) {}

IoMemoryDevice::IoMemoryDevice(void* data, unsigned long size) : IoMemoryDevice() {
    setData(data, size);
}

IoMemoryDevice::~IoMemoryDevice() = default;

IoMemoryDevice::Impl* IoMemoryDevice::d() const {
    return static_cast<Impl*>(baseImpl());
}

// A null pointer gives size 0 whatever size says. A size beyond what long holds is cut to the
// largest long, so size() never turns negative. The position is left as it was.
void IoMemoryDevice::setData(void* data, unsigned long size) {
    Impl* impl = d();
    impl->data = static_cast<char*>(data);
    impl->size =
        data ? static_cast<long>(std::min<unsigned long>(size, std::numeric_limits<long>::max())) : 0;
    impl->atEnd = false;
}

void* IoMemoryDevice::data() {
    return d()->data;
}
const void* IoMemoryDevice::data() const {
    return d()->data;
}
long IoMemoryDevice::size() {
    return d()->size;
}
long IoMemoryDevice::size() const {
    return d()->size;
}

bool IoMemoryDevice::atEnd() const {
    d()->checkOpen();
    return d()->atEnd;
}

long IoMemoryDevice::pos() const {
    d()->checkOpen();
    return d()->position;
}

void IoMemoryDevice::seek(long offset, Origin origin) {
    Impl* impl = d();
    impl->atEnd = false;
    impl->checkOpen();
    impl->position = detail::memorySeekTarget(impl->position, impl->size, offset, origin);
}

unsigned long IoMemoryDevice::readData(void* buffer, unsigned long n) {
    Impl* impl = d();
    impl->atEnd = false;
    if (!detail::hasReadAccess(impl->mode))
        throw std::logic_error("device is not open for read");
    return detail::memoryRead(impl->data, impl->size, impl->position, impl->atEnd, buffer, n);
}

unsigned long IoMemoryDevice::writeData(const void* buffer, unsigned long n) {
    Impl* impl = d();
    impl->atEnd = false;
    if (!detail::hasWriteAccess(impl->mode))
        throw std::logic_error("device is not open for write");
    // At or past the end nothing fits, and the 0 tells the caller that the memory is full.
    if (impl->position >= impl->size)
        return 0;
    // Example: size 10, position 7 and n 5 copy 3 bytes and leave the position at 10. The next
    // write then returns 0.
    const unsigned long count = std::min(n, static_cast<unsigned long>(impl->size - impl->position));
    // memmove: the source may be this memory itself (a chunk copied within the device).
    if (count)
        std::memmove(impl->data + impl->position, buffer, count);
    impl->position += static_cast<long>(count);
    return count;
}

void* IoMemoryDevice::map(long position, unsigned long length) {
    Impl* impl = d();
    if (!detail::hasReadAccess(impl->mode))
        throw std::logic_error("device is not open for read");
    detail::checkMemoryMap(impl->size, position, length);
    // The pointer returned lies in the caller's memory, not in a copy.
    return impl->data + position;
}

void IoMemoryDevice::unmap(void* address) {
    Impl* impl = d();
    if (!detail::hasReadAccess(impl->mode))
        throw std::logic_error("device is not open for read");
    detail::checkMemoryUnmap(impl->data, impl->size, address);
}

unsigned long IoMemoryDevice::readAt(long position, void* buffer, unsigned long n) {
    const Impl* impl = d();
    if (!detail::hasReadAccess(impl->mode))
        throw std::logic_error("device is not open for read");
    // Reads by position without touching the device's position or end flag.
    return detail::memoryReadAt(impl->data, impl->size, position, buffer, n);
}

unsigned long IoMemoryDevice::readScattered(long position, const Part* parts, std::size_t count) {
    const Impl* impl = d();
    if (!detail::hasReadAccess(impl->mode))
        throw std::logic_error("device is not open for read");
    return detail::memoryReadScattered(impl->data, impl->size, position, parts, count);
}

} // namespace Zan
