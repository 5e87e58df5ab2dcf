/*
 * Implements a byte device whose bytes live in a vector it owns, kept in a private Impl that
 * IoBaseDevice holds and d() casts back. Open sets the mode and the offset before which writes may
 * not land. Reads, seeks, mapping and positioned reads go to the shared memory routines, which get
 * the vector's pointer and current size on each call. Writes grow the vector, zero any gap and may
 * take their bytes from the vector itself, so such sources are found again by offset after a
 * resize. data(), size() and setData work while the device is closed.
 */
#include <io/IoMemoryBuffer.h>
#include <io/detail/MemoryDeviceCommon.h>

#include <cstring>
#include <new>

namespace Zan {

class ZAN_HIDDEN IoMemoryBuffer::Impl : public IoBaseDevice::Impl {
public:
    // Read modes keep the bytes and start at 0. Write modes empty the vector. Append modes record
    // the current size as origin. Any mode not listed returns false and leaves the device closed.
    bool open(OpenMode m) override {
        if (mode != NotOpen)
            throw std::logic_error("already open");
        atEnd = false;
        switch (m) {
        case Read:
        case Read | Update:
            position = 0, origin = 0;
            break;
        case Write:
        case Write | Update:
            data.clear();
            position = 0, origin = 0;
            break;
        case Append:
        case Append | Update:
            origin = static_cast<long>(data.size());
            position = 0;
            break;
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

    Vector data;
    bool atEnd = false;
    // This is the vector's size when the device was opened in an append mode, and 0 otherwise. A
    // write in a non-append mode never starts before it.
    long origin = 0;
    long position = 0;
};

IoMemoryBuffer::IoMemoryBuffer() : IoBaseDevice(std::make_unique<Impl>()) {}

// Delegates first so that the Impl exists before setData reaches it through d().
IoMemoryBuffer::IoMemoryBuffer(unsigned long size, const void* data) : IoMemoryBuffer() {
    setData(size, data);
}

IoMemoryBuffer::IoMemoryBuffer(Vector&& data) : IoMemoryBuffer() {
    setData(data);
}

IoMemoryBuffer::~IoMemoryBuffer() = default;

// The cast holds because every constructor hands IoBaseDevice an Impl of this class.
IoMemoryBuffer::Impl* IoMemoryBuffer::d() const {
    return static_cast<Impl*>(baseImpl());
}

void IoMemoryBuffer::setData(unsigned long size, const void* data) {
    Impl* impl = d();
    const char* source = static_cast<const char*>(data);
    const char* const oldData = impl->data.data();
    const unsigned long oldSize = impl->data.size();
    // This is checked against the old pointer and size before any resize, since a reallocation
    // would leave source pointing at released bytes. Example: with 10 bytes held, a source at
    // offset 4 with size 6 keeps bytes 4 to 9, while size 7 throws.
    if (size && detail::liesWithin(oldData, oldSize, source)) {
        // A part of the buffer's own bytes: move it to the front before the buffer shrinks to it.
        const auto offset = static_cast<unsigned long>(source - oldData);
        if (size > oldSize - offset)
            throw std::invalid_argument("IoMemoryBuffer::setData: source runs past the buffer's end");
        std::memmove(impl->data.data(), source, size);
        impl->data.resize(size);
        impl->atEnd = false;
        return;
    }
    // For an outside source, size 0 empties the vector. A null source keeps the first bytes up to
    // size.
    impl->data.resize(size);
    if (source && size)
        std::memcpy(impl->data.data(), source, size);
    else if (size > oldSize)
        // Without data the bytes kept stay and new ones read as zeros, never as what the heap held before.
        std::memset(impl->data.data() + oldSize, 0, size - oldSize);
    impl->atEnd = false;
}

void IoMemoryBuffer::setData(const Vector& data) {
    d()->data = data;
    d()->atEnd = false;
}

void IoMemoryBuffer::setData(Vector&& data) {
    // Copies, as the lvalue overload does: the caller's vector keeps its bytes.
    setData(static_cast<const Vector&>(data));
}

char* IoMemoryBuffer::data() {
    return d()->data.data();
}
const char* IoMemoryBuffer::data() const {
    return d()->data.data();
}
long IoMemoryBuffer::size() {
    return static_cast<long>(d()->data.size());
}
long IoMemoryBuffer::size() const {
    return static_cast<long>(d()->data.size());
}

bool IoMemoryBuffer::atEnd() const {
    d()->checkOpen();
    return d()->atEnd;
}

long IoMemoryBuffer::pos() const {
    d()->checkOpen();
    return d()->position;
}

void IoMemoryBuffer::seek(long offset, Origin origin) {
    Impl* impl = d();
    impl->atEnd = false;
    impl->checkOpen();
    impl->position = detail::memorySeekTarget(impl->position, size(), offset, origin);
}

unsigned long IoMemoryBuffer::readData(void* buffer, unsigned long n) {
    Impl* impl = d();
    impl->atEnd = false;
    if (!detail::hasReadAccess(impl->mode))
        throw std::logic_error("device is not open for read");
    // Hands the position and end flag to the routine shared with IoMemoryDevice, with the vector's
    // current size as the limit.
    return detail::memoryRead(impl->data.data(), size(), impl->position, impl->atEnd, buffer, n);
}

unsigned long IoMemoryBuffer::writeData(const void* buffer, unsigned long n) {
    Impl* impl = d();
    impl->atEnd = false;
    if (!detail::hasWriteAccess(impl->mode))
        throw std::logic_error("device is not open for write");
    // Nothing written changes nothing: neither the size (a file does not grow either) nor the position.
    if (n == 0)
        return 0;
    // Appending writes land at the end, as a file opened for appending does: the bytes appended
    // earlier in the same session are never overwritten.
    if (impl->mode & Append)
        impl->position = static_cast<long>(impl->data.size());
    else if (impl->position < impl->origin)
        impl->position = impl->origin;
    // Rejects a write whose end would pass what the vector can hold. Testing n first keeps
    // max_size() - n from wrapping.
    const auto position = static_cast<unsigned long>(impl->position);
    if (n > impl->data.max_size() || position > impl->data.max_size() - n)
        throw std::bad_alloc();
    const unsigned long end = position + n;
    const unsigned long oldSize = impl->data.size();
    // The source may be the buffer's own bytes (from map or data()), which growing moves.
    const char* source = static_cast<const char*>(buffer);
    const char* const oldData = impl->data.data();
    // Example: a 100-byte buffer writes 10 of its own bytes, from offset 20, to position 95. It
    // grows to 105, and the source is found again at offset 20 of the moved storage.
    const bool own = detail::liesWithin(oldData, oldSize, source);
    const unsigned long sourceOffset = own ? static_cast<unsigned long>(source - oldData) : 0;
    if (end > oldSize) {
        impl->data.resize(end);
        // The gap between the old end and the position reads as zeros.
        if (position > oldSize)
            std::memset(impl->data.data() + oldSize, 0, position - oldSize);
        if (own)
            source = impl->data.data() + sourceOffset;
    }
    // memmove is used because source and destination may overlap within the buffer.
    std::memmove(impl->data.data() + position, source, n);
    // The position ends just after the written bytes, and the count returned is always n.
    impl->position = static_cast<long>(end);
    return n;
}

void* IoMemoryBuffer::map(long position, unsigned long length) {
    Impl* impl = d();
    if (!detail::hasReadAccess(impl->mode))
        throw std::logic_error("device is not open for read");
    // Which ranges may be mapped is decided by the shared check against the vector's current size.
    detail::checkMemoryMap(size(), position, length);
    return impl->data.data() + position;
}

bool IoMemoryBuffer::mappingsCanMove() const {
    return detail::hasWriteAccess(d()->mode);
}

void IoMemoryBuffer::unmap(void* address) {
    Impl* impl = d();
    if (!detail::hasReadAccess(impl->mode))
        throw std::logic_error("device is not open for read");
    detail::checkMemoryUnmap(impl->data.data(), size(), address);
}

unsigned long IoMemoryBuffer::readAt(long position, void* buffer, unsigned long n) {
    const Impl* impl = d();
    if (!detail::hasReadAccess(impl->mode))
        throw std::logic_error("device is not open for read");
    // Positioned reads leave the position and the end flag untouched; the Impl is const here.
    return detail::memoryReadAt(impl->data.data(), static_cast<long>(impl->data.size()), position, buffer, n);
}

unsigned long IoMemoryBuffer::readScattered(long position, const Part* parts, std::size_t count) {
    const Impl* impl = d();
    if (!detail::hasReadAccess(impl->mode))
        throw std::logic_error("device is not open for read");
    return detail::memoryReadScattered(impl->data.data(), static_cast<long>(impl->data.size()), position,
                                       parts, count);
}

} // namespace Zan
