#pragma once

// Position arithmetic shared by the two memory devices (internal).

#include <io/IoDevice.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace Zan {
namespace detail {

inline bool hasReadAccess(IoDevice::OpenMode mode) {
    return (mode & (IoDevice::Read | IoDevice::Update)) != 0;
}
inline bool hasWriteAccess(IoDevice::OpenMode mode) {
    return (mode & (IoDevice::Write | IoDevice::Append | IoDevice::Update)) != 0;
}

// Target of a seek; written so that no sum can overflow.
inline long memorySeekTarget(long position, long size, long offset, IoDevice::Origin origin) {
    long base;
    switch (origin) {
    case IoDevice::Begin:
        base = 0;
        break;
    case IoDevice::Current:
        base = position;
        break;
    case IoDevice::End:
        base = size;
        break;
    default:
        throw std::invalid_argument("origin is incorrect");
    }
    if (offset < -base)
        throw std::invalid_argument("pos points before origin");
    if (offset > std::numeric_limits<long>::max() - base)
        throw std::invalid_argument("IoMemoryDevice::seek: position overflows");
    return base + offset;
}

// Copies up to n bytes at position out of [data, data + size); sets atEnd when the end is hit.
inline unsigned long memoryRead(const char* data, long size, long& position, bool& atEnd, void* buffer,
                                unsigned long n) {
    if (position >= size) {
        atEnd = true;
        return 0;
    }
    const auto available = static_cast<unsigned long>(size - position);
    unsigned long count = n;
    if (n > available) {
        count = available;
        atEnd = true;
    }
    // memmove: the destination may be the device's own memory, handed out by map.
    if (count)
        std::memmove(buffer, data + position, count);
    position += static_cast<long>(count);
    return count;
}

// Positioned reads out of [data, data + size): no position of their own, so any number of threads may
// run them at once.
inline unsigned long memoryReadAt(const char* data, long size, long position, void* buffer, unsigned long n) {
    if (position < 0)
        throw std::invalid_argument("readAt: position " + std::to_string(position) + " before the start");
    if (position >= size)
        return 0;
    const unsigned long count = std::min(n, static_cast<unsigned long>(size - position));
    if (count)
        std::memmove(buffer, data + position, count);
    return count;
}

inline unsigned long memoryReadScattered(const char* data, long size, long position,
                                         const IoDevice::Part* parts, std::size_t count) {
    unsigned long total = 0;
    // Every part reads inside [position, size): the sum stays a position of the memory.
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned long n =
            memoryReadAt(data, size, position + static_cast<long>(total), parts[i].data, parts[i].size);
        total += n;
        if (n < parts[i].size)
            break;
    }
    return total;
}

inline void checkMemoryMap(long size, long position, unsigned long length) {
    if (position < 0 || position > size || length > static_cast<unsigned long>(size - position))
        throw std::logic_error("cannot map beyond end");
}

// Whether address lies in [data, data + size); any pointers may be compared.
inline bool liesWithin(const char* data, unsigned long size, const void* address) {
    const char* p = static_cast<const char*>(address);
    return data && size && std::less_equal<const char*>()(data, p) &&
           std::less<const char*>()(p, data + size);
}

inline void checkMemoryUnmap(const char* data, long size, const void* address) {
    if (size <= 0 || !liesWithin(data, static_cast<unsigned long>(size), address))
        throw std::logic_error("invalid address");
}

} // namespace detail
} // namespace Zan
