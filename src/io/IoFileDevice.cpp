#include <io/IoFileDevice.h>
#include <io/StringConversions.h>
#include <io/detail/DescriptorFileDevice.h>
#include <io/detail/FileNames.h>
#include <io/detail/QuotedText.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Zan {

namespace {

[[noreturn]] void throwErrno(const std::string& what, int error = errno) {
    throw std::system_error(error != 0 ? error : EIO, std::generic_category(), what);
}

// The file a message speaks of, quoted.
std::string quoted(const std::wstring& name) {
    return detail::quotedText(std::wstring_view(name));
}

// The flags of open(2) that match the stream mode of m.
int openFlags(IoDevice::OpenMode m) {
    const int access = (m & IoDevice::Update) != 0 ? O_RDWR : (m & IoDevice::Read) != 0 ? O_RDONLY : O_WRONLY;
    const int creation = (m & IoDevice::Write) != 0    ? O_CREAT | O_TRUNC
                         : (m & IoDevice::Append) != 0 ? O_CREAT | O_APPEND
                                                       : 0;
    return access | creation | O_CLOEXEC | O_NOCTTY;
}

// A stream over path when it names a regular file. The name is opened without blocking, as a FIFO would
// block until a writer came, and refused after a look at what was opened: a FIFO, a socket or a device
// (errno ENXIO, as open(2) says of those it cannot open) or a folder (EISDIR). The truncation that comes
// before the look touches no FIFO or terminal (the system ignores it there), and no folder opens for writing.
// A regular file that another process holds under a lease (a file server's oplock or delegation) refuses an
// open without blocking with EWOULDBLOCK: it is opened again waiting, so that the system breaks the lease and
// lets its holder finish first.
FILE* openRegularFile(const char* path, IoDevice::OpenMode m, const char* streamMode) {
    int fd = ::open(path, openFlags(m) | O_NONBLOCK, 0666);
    if (fd < 0 && errno == EWOULDBLOCK)
        fd = ::open(path, openFlags(m), 0666);
    if (fd < 0)
        return nullptr;
    const auto refuse = [fd](int error) -> FILE* {
        ::close(fd);
        errno = error;
        return nullptr;
    };
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return refuse(errno);
    if (!S_ISREG(status.st_mode))
        return refuse(S_ISDIR(status.st_mode) ? EISDIR : ENXIO);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return refuse(errno);
    FILE* s = ::fdopen(fd, streamMode);
    if (!s)
        return refuse(errno);
    return s;
}

// A stream over the file of fd, which it takes over on success. Write truncates, as it does a named file.
FILE* openDescriptor(int fd, IoDevice::OpenMode m, const char* streamMode) {
    if ((m & IoDevice::Write) != 0 && ::ftruncate(fd, 0) != 0)
        return nullptr;
    if ((m & IoDevice::Append) == 0 && ::lseek(fd, 0, SEEK_SET) < 0)
        return nullptr;
    return ::fdopen(fd, streamMode);
}

} // namespace

class ZAN_HIDDEN IoFileDevice::Impl : public IoBaseDevice::Impl {
public:
    // Direction of the last transfer: stdio needs a positioning call between a write and a read.
    enum class Last { None, Read, Write };

    ~Impl() override {
        if (stream)
            std::fclose(stream);
        if (descriptor >= 0)
            ::close(descriptor);
        for (const auto& [address, mapping] : mappings)
            ::munmap(static_cast<char*>(address) - mapping.first, mapping.second);
    }

    void close() override {
        if (!stream) {
            mode = NotOpen;
            return;
        }
        FILE* s = std::exchange(stream, nullptr);
        mode = NotOpen;
        last = Last::None;
        errno = 0;
        // A write that failed inside stdio (a flush on a seek, say) leaves only the stream's error flag:
        // the bytes it held are gone even when the last flush succeeds.
        const bool failedBefore = std::ferror(s) != 0;
        const bool flushed = std::fflush(s) == 0 && !failedBefore;
        const int flushError = failedBefore ? EIO : errno;
        const bool closed = std::fclose(s) == 0;
        if (!flushed)
            throwErrno("IoFileDevice::close: flush failed for " + quoted(name), flushError);
        if (!closed)
            throwErrno("IoFileDevice::close: close failed for " + quoted(name));
    }

    bool open(OpenMode m) override {
        if (stream)
            throw std::logic_error("already open");
        const char* streamMode = nullptr;
        switch (m) {
        case Read:
            streamMode = "rb";
            break;
        case Write:
            streamMode = "wb";
            break;
        case Append:
            streamMode = "ab";
            break;
        case Read | Update:
            streamMode = "r+b";
            break;
        case Write | Update:
            streamMode = "w+b";
            break;
        case Append | Update:
            streamMode = "a+b";
            break;
        default:
            return false;
        }
        if (mode != NotOpen)
            throw std::logic_error("already open");
        FILE* s = nullptr;
        if (overDescriptor) {
            // The file given is the one opened, once; the name is never opened instead.
            if (descriptor < 0) {
                errno = EBADF;
                return false;
            }
            s = openDescriptor(descriptor, m, streamMode);
            if (s)
                descriptor = -1;
        } else {
            // The system would end the name at a zero character and open, create or truncate another file.
            if (detail::holdsZero(name)) {
                errno = EINVAL;
                return false;
            }
            const std::string path = detail::utf8FileName(name, "IoFileDevice::open");
            s = openRegularFile(path.c_str(), m, streamMode);
        }
        if (!s)
            return false;
        stream = s;
        mode = m;
        last = Last::None;
        return true;
    }

    // While the file is mapped and can be written, the stream's buffer and the mappings are kept in step: a
    // read first drops what the buffer read ahead (a mapping may have written those bytes since), and a
    // write leaves the buffer at once, so that the mappings see it.
    bool inStepWithMappings() const { return !mappings.empty() && (mode & (Write | Append | Update)) != 0; }
    void flushForMappings() {
        if (std::fflush(stream) != 0)
            throwErrno("IoFileDevice: flush failed for " + quoted(name));
    }

    FILE* openStream(const char* message) const {
        if (!stream)
            throw std::logic_error(message);
        return stream;
    }

    // Inserts the positioning call that stdio requires when the transfer direction changes.
    void turn(Last next) {
        if (last != Last::None && last != next && ::fseeko(stream, 0, SEEK_CUR) != 0)
            throwErrno("IoFileDevice: seek failed in " + quoted(name));
        last = next;
    }

    // Throws the error of a transfer of n bytes that stopped after count of them.
    [[noreturn]] void throwTransferError(const char* operation, unsigned long n, std::size_t count) const {
        const int error = errno;
        const off_t after = ::ftello(stream);
        const std::string at = after >= 0 ? "at offset " + std::to_string(after - static_cast<off_t>(count))
                                          : "at an unknown offset";
        throwErrno(std::string("IoFileDevice::") + operation + ": " + std::to_string(n) + " bytes " + at +
                       " of " + quoted(name) + " (" + std::to_string(count) + " done)",
                   error);
    }

    // The descriptor for a positioned read at position, with what the stream holds of writes in the file.
    int positionedReads(const char* operation, long position) const {
        if ((mode & (Read | Update)) == 0 || !stream)
            throw std::logic_error("device is not open for read");
        if (position < 0)
            throw std::invalid_argument(std::string("IoFileDevice::") + operation + ": position " +
                                        std::to_string(position) + " before the start");
        if ((mode & (Write | Append | Update)) != 0 && std::fflush(stream) != 0)
            throwErrno(std::string("IoFileDevice::") + operation + ": flush failed for " + quoted(name));
        const int fd = ::fileno(stream);
        if (fd < 0)
            throwErrno(std::string("IoFileDevice::") + operation);
        return fd;
    }

    [[noreturn]] void throwPositionedError(const char* operation, unsigned long n, long position) const {
        throwErrno(std::string("IoFileDevice::") + operation + ": " + std::to_string(n) +
                   " bytes at offset " + std::to_string(position) + " of " + quoted(name));
    }

    std::wstring name;
    // Over a descriptor given (detail::DescriptorFileDevice): open uses it, until it is taken.
    bool overDescriptor = false;
    int descriptor = -1;
    FILE* stream = nullptr;
    Last last = Last::None;
    // Address handed out -> (distance past the page-aligned start, length of the whole mapping).
    std::map<void*, std::pair<int, unsigned long>> mappings;
};

IoFileDevice::IoFileDevice() : IoBaseDevice(std::make_unique<Impl>()) {}

IoFileDevice::IoFileDevice(const std::wstring& name) : IoFileDevice() {
    d()->name = name;
}

IoFileDevice::IoFileDevice(const std::string& name) : IoFileDevice() {
    d()->name = detail::wideFileName(name, "IoFileDevice");
}

IoFileDevice::~IoFileDevice() = default;

detail::DescriptorFileDevice::DescriptorFileDevice(FileDescriptor fd, const std::string& name) {
    setFileName(StringConversions::utf8_to_wstring(
        detail::invalidUtf8At(name) == std::string::npos ? name : detail::escapedText(name)));
    auto* impl = static_cast<IoFileDevice::Impl*>(baseImpl());
    impl->overDescriptor = true;
    impl->descriptor = fd.release();
}

IoFileDevice::Impl* IoFileDevice::d() const {
    return static_cast<Impl*>(baseImpl());
}

std::wstring IoFileDevice::fileName() const {
    return d()->name;
}

std::string IoFileDevice::fileNameUtf8() const {
    return detail::utf8FileName(d()->name, "IoFileDevice::fileNameUtf8");
}

void IoFileDevice::setFileName(const std::wstring& name) {
    d()->name = name;
}

void IoFileDevice::setFileName(const std::string& name) {
    d()->name = detail::wideFileName(name, "IoFileDevice::setFileName");
}

int IoFileDevice::handle() const {
    const int fd = ::fileno(d()->openStream("device is not open"));
    if (fd < 0)
        throwErrno("IoFileDevice::handle");
    return fd;
}

int IoFileDevice::flush() {
    FILE* s = d()->openStream("device is not open");
    if (std::fflush(s) != 0 && std::ferror(s))
        throwErrno("IoFileDevice::flush");
    return 0;
}

double IoFileDevice::fileCreationTime() const {
    struct stat status {};
    if (::fstat(handle(), &status) != 0)
        throwErrno("IoFileDevice::fileCreationTime");
    return static_cast<double>(status.st_ctim.tv_sec) / 86400.0 + 2440587.5;
}

IoDevice::OpenMode IoFileDevice::openMode() const {
    return d()->mode;
}

bool IoFileDevice::atEnd() const {
    return std::feof(d()->openStream("device is not open")) != 0;
}

void IoFileDevice::close() {
    d()->close();
}

bool IoFileDevice::open(OpenMode m) {
    return d()->open(m);
}

long IoFileDevice::pos() const {
    const off_t position = ::ftello(d()->openStream("device is not open"));
    if (position < 0)
        throwErrno("IoFileDevice::pos");
    return position;
}

void IoFileDevice::seek(long offset, Origin origin) {
    FILE* s = d()->openStream("device is not open");
    if (::fseeko(s, offset, origin) != 0)
        throwErrno("IoFileDevice::seek: to offset " + std::to_string(offset) + " from " +
                   (origin == Begin     ? "the beginning"
                    : origin == Current ? "the position"
                                        : "the end") +
                   " of " + quoted(d()->name));
    d()->last = Impl::Last::None;
}

long IoFileDevice::size() {
    FILE* s = d()->openStream("device is not open");
    const off_t here = ::ftello(s);
    if (here < 0 || ::fseeko(s, 0, SEEK_END) != 0)
        throwErrno("IoFileDevice::size");
    const off_t end = ::ftello(s);
    if (end < 0 || ::fseeko(s, here, SEEK_SET) != 0)
        throwErrno("IoFileDevice::size");
    d()->last = Impl::Last::None;
    return end;
}

unsigned long IoFileDevice::readData(void* buffer, unsigned long n) {
    Impl* impl = d();
    if ((impl->mode & (Read | Update)) == 0 || !impl->stream)
        throw std::logic_error("device is not open for read");
    impl->turn(Impl::Last::Read);
    if (impl->inStepWithMappings())
        impl->flushForMappings();
    const std::size_t count = std::fread(buffer, 1, n, impl->stream);
    if (count < n && std::ferror(impl->stream))
        impl->throwTransferError("readData", n, count);
    return count;
}

unsigned long IoFileDevice::writeData(const void* buffer, unsigned long n) {
    Impl* impl = d();
    if ((impl->mode & (Write | Append | Update)) == 0 || !impl->stream)
        throw std::logic_error("device is not open for write");
    impl->turn(Impl::Last::Write);
    const std::size_t count = std::fwrite(buffer, 1, n, impl->stream);
    if (count < n && std::ferror(impl->stream))
        impl->throwTransferError("writeData", n, count);
    if (impl->inStepWithMappings())
        impl->flushForMappings();
    return count;
}

void* IoFileDevice::map(long position, unsigned long length) {
    Impl* impl = d();
    if ((impl->mode & (Read | Update)) == 0 || position < 0 || !impl->stream)
        throw std::logic_error("device is not open for read");
    // Pending writes must reach the file before it is mapped, and a mapping beyond the file's end would
    // fault on access instead of failing here.
    if (std::fflush(impl->stream) != 0)
        return nullptr;
    struct stat status {};
    const int fd = ::fileno(impl->stream);
    if (fd < 0 || ::fstat(fd, &status) != 0)
        return nullptr;
    const auto fileSize = static_cast<unsigned long>(status.st_size);
    if (static_cast<unsigned long>(position) > fileSize || length > fileSize - position)
        return nullptr;
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const int offset = static_cast<int>(position % pageSize);
    const unsigned long mappedLength = length + static_cast<unsigned long>(offset);
    int protection = PROT_READ;
    if (impl->mode & (Write | Append | Update)) {
        protection |= PROT_WRITE;
        // A page written into a hole needs a block, and a file system that has none left raises SIGBUS in
        // the writer instead of an error: the range gets its blocks now, or is not mapped, and the caller
        // then writes through the stream, which reports the file system's error.
        if (::posix_fallocate(fd, position, static_cast<off_t>(length)) != 0)
            return nullptr;
    }
    void* start = ::mmap(nullptr, mappedLength, protection, MAP_SHARED, fd, position - offset);
    if (start == MAP_FAILED)
        return nullptr;
    void* address = static_cast<char*>(start) + offset;
    auto [it, inserted] = impl->mappings.insert_or_assign(address, std::make_pair(offset, mappedLength));
    (void)it;
    (void)inserted;
    return address;
}

void IoFileDevice::unmap(void* address) {
    Impl* impl = d();
    const auto it = impl->mappings.find(address);
    if (it == impl->mappings.end())
        throw std::logic_error("invalid address");
    if (::munmap(static_cast<char*>(address) - it->second.first, it->second.second) != 0)
        throw std::logic_error("invalid address");
    impl->mappings.erase(it);
}

unsigned long IoFileDevice::readAt(long position, void* buffer, unsigned long n) {
    const Impl* impl = d();
    const int fd = impl->positionedReads("readAt", position);
    auto* out = static_cast<char*>(buffer);
    unsigned long total = 0;
    while (total < n) {
        // A single call moves at most about 2 GiB.
        const std::size_t ask = std::min<unsigned long>(n - total, 1UL << 30);
        const ssize_t got = ::pread(fd, out + total, ask, static_cast<off_t>(position + total));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            impl->throwPositionedError("readAt", n, position);
        }
        if (got == 0)
            break;
        total += static_cast<unsigned long>(got);
    }
    return total;
}

unsigned long IoFileDevice::readScattered(long position, const Part* parts, std::size_t count) {
    const Impl* impl = d();
    const int fd = impl->positionedReads("readScattered", position);
    // Parts [part, count) remain, the first of them from byte `done` on.
    constexpr std::size_t batch = IOV_MAX < 1024 ? IOV_MAX : 1024;
    iovec vectors[batch];
    std::size_t part = 0;
    unsigned long done = 0, total = 0;
    while (part < count) {
        std::size_t n = 0;
        unsigned long asked = 0;
        for (std::size_t i = part; i < count && n < batch && asked < (1UL << 30); ++i, ++n) {
            const unsigned long skip = i == part ? done : 0;
            vectors[n].iov_base = static_cast<char*>(parts[i].data) + skip;
            vectors[n].iov_len = parts[i].size - skip;
            asked += parts[i].size - skip;
        }
        const ssize_t got = ::preadv(fd, vectors, static_cast<int>(n), static_cast<off_t>(position + total));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            impl->throwPositionedError("readScattered", asked, position + static_cast<long>(total));
        }
        if (got == 0 && asked != 0)
            break;
        total += static_cast<unsigned long>(got);
        // Past the parts the call filled; a part it filled partly is taken up again.
        auto left = static_cast<unsigned long>(got);
        while (part < count && left >= parts[part].size - done) {
            left -= parts[part].size - done;
            ++part;
            done = 0;
        }
        done += left;
    }
    return total;
}

} // namespace Zan
