#pragma once

#include <io/IoBaseDevice.h>

#include <string>

namespace Zan {

// Byte device over a named file: buffered stdio with 64-bit positions, and memory mapping. This is the
// library's only door to the file system for byte data. Only regular files open: a FIFO, a socket, a device
// or a folder is refused at once, never waited on. A regular file that another process holds under a lease
// (a file server's oplock or delegation) opens once the system has broken the lease and its holder has let
// go, as open(2) waits for that.
//
// While a mapping of a file that can be written is live, the stream and the mappings see each other's
// bytes: reads do not serve bytes the stream read ahead before a mapping wrote them, and writes reach the
// file at once. A mapping faults when the file is cut short under it, by this process or another.
//
// Thread safety: one thread at a time. Memory handed out by map() may be read from several threads while
// the device is not used otherwise, and so may the positioned reads run.
class ZAN_EXPORT IoFileDevice : public IoBaseDevice {
public:
    class Impl;

    IoFileDevice();
    explicit IoFileDevice(const std::wstring& name);
    // The name is UTF-8; invalid UTF-8 throws std::range_error quoting the name.
    explicit IoFileDevice(const std::string& name);
    explicit IoFileDevice(const char* name) : IoFileDevice(std::string(name)) {}
    explicit IoFileDevice(const wchar_t* name) : IoFileDevice(std::wstring(name)) {}
    // Closes the stream (silently) and releases the mappings still listed.
    ~IoFileDevice() override;

    std::wstring fileName() const;
    std::string fileNameUtf8() const;
    void setFileName(const std::wstring& name);
    void setFileName(const std::string& name);
    // The stream's file descriptor.
    int handle() const;
    // Flushes the stream; std::system_error on failure.
    int flush();
    // Status-change time of the open file as a Julian day.
    double fileCreationTime() const;

    OpenMode openMode() const override;
    bool atEnd() const override;
    // Flushes and closes the stream; a failure of either throws std::system_error (the device is closed
    // all the same).
    void close() override;
    // False when the mode is not accepted or the file does not open, with the reason in errno: the system's,
    // or EISDIR for a folder, ENXIO for a FIFO, a socket or a device, which are not opened as files, and
    // EINVAL for a name holding a zero character (the system would open the file named by its first part).
    // A name without a UTF-8 form (a surrogate) throws std::range_error quoting it.
    bool open(OpenMode m) override;
    long pos() const override;
    void seek(long offset, Origin origin) override;
    long size() override;
    unsigned long readData(void* buffer, unsigned long n) override;
    unsigned long writeData(const void* buffer, unsigned long n) override;
    // Null when the system refuses the mapping or [position, position + length) is not inside the file. A
    // device that can write maps the range writable, and only once its blocks are allocated: where they
    // cannot be (a full disk), null, so that the caller writes through the stream and sees the error.
    void* map(long position, unsigned long length) override;
    void unmap(void* address) override;
    // pread and preadv on the descriptor: no lock, the stream's position untouched. Bytes written through
    // the stream are flushed to the file first.
    unsigned long readAt(long position, void* buffer, unsigned long n) override;
    unsigned long readScattered(long position, const Part* parts, std::size_t count) override;

private:
    Impl* d() const;
};

} // namespace Zan
