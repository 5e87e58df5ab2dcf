#pragma once

#include <io/ZanExport.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace Zan {

// Abstract random-access byte device: files and memory blocks are interchangeable below the image-file
// devices. One thread uses a device at a time, except for its positioned reads (below).
class ZAN_EXPORT IoDevice {
public:
    // Bit set. The accepted modes are Read, Write, Append and each of them with Update.
    using OpenMode = std::uint32_t;
    static constexpr OpenMode NotOpen = 0x0;
    static constexpr OpenMode Read = 0x1;
    static constexpr OpenMode Write = 0x2; // truncates what was there
    static constexpr OpenMode Append = 0x4;
    static constexpr OpenMode Text = 0x10; // accepted by no device
    static constexpr OpenMode Update = 0x100;

    // Values equal SEEK_SET, SEEK_CUR and SEEK_END.
    enum Origin : int { Begin = 0, Current = 1, End = 2 };

    virtual ~IoDevice();
    virtual OpenMode openMode() const = 0;
    virtual bool atEnd() const = 0;
    virtual void close() = 0;
    virtual bool open(OpenMode mode) = 0;
    virtual long pos() const = 0;
    virtual void seek(long offset, Origin origin) = 0;
    virtual long size() = 0;
    virtual unsigned long readData(void* buffer, unsigned long n) = 0;
    virtual unsigned long writeData(const void* buffer, unsigned long n) = 0;
    virtual void* map(long position, unsigned long length) = 0;
    virtual void unmap(void* address) = 0;
    // True while an address that map() hands out may move before it is unmapped: then it is good only until
    // the device is next written (a growable buffer that can be written moves its bytes as it grows).
    // Whoever keeps a mapping across writes asks this first. False unless a device says otherwise.
    virtual bool mappingsCanMove() const;

    // ---- Positioned reads, which leave the position alone. Unlike every other operation, several threads
    // may run them at once, while no other operation runs on the device. Each returns the bytes read, fewer
    // than asked only at the device's end; failures throw as readData does.
    // One part of a scattered read: size bytes to data.
    struct Part {
        void* data;
        unsigned long size;
    };
    // n bytes from position to buffer. The base implementation seeks and reads under a lock of this device
    // and puts the position back; the file and memory devices read without either.
    virtual unsigned long readAt(long position, void* buffer, unsigned long n);
    // The bytes from position on to the parts in turn: the first part's size bytes to its data, the next
    // ones to the next part. The file device makes one system call for up to IOV_MAX parts; the base
    // implementation is readAt part by part.
    virtual unsigned long readScattered(long position, const Part* parts, std::size_t count);

private:
    // Positioned reads of the base implementation take turns over this device's one position; readers of
    // other devices never wait for them.
    std::mutex positionTurns_;
};

} // namespace Zan
