/*
 * Gives the abstract device its default positioned reads, and a base class that keeps the open
 * mode in a replaceable implementation object. A positioned read locks the device's mutex, seeks,
 * reads through readData and restores the old position, even when the read throws. A scattered
 * read chains positioned reads part by part.
 */
#include <io/IoBaseDevice.h>

#include <mutex>
#include <stdexcept>

namespace Zan {

IoDevice::~IoDevice() = default;

bool IoDevice::mappingsCanMove() const {
    return false;
}

unsigned long IoDevice::readAt(long position, void* buffer, unsigned long n) {
    // A device that knows nothing of positioned reads shares its one position: its readers take turns.
    const std::lock_guard<std::mutex> lock(positionTurns_);
    const long before = pos();
    seek(position, Begin);
    unsigned long count = 0;
    try {
        count = readData(buffer, n);
    } catch (...) {
        seek(before, Begin);
        throw;
    }
    seek(before, Begin);
    return count;
}

unsigned long IoDevice::readScattered(long position, const Part* parts, std::size_t count) {
    unsigned long total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Each part starts where the last one ended: parts of 4 and 8 bytes at 100 read bytes
        // 100–103, then 104–111.
        const unsigned long n = readAt(position + static_cast<long>(total), parts[i].data, parts[i].size);
        total += n;
        // A short part means the device's end was reached.
        if (n < parts[i].size)
            break;
    }
    return total;
}

IoBaseDevice::Impl::~Impl() = default;

void IoBaseDevice::Impl::close() {
    mode = NotOpen;
}

bool IoBaseDevice::Impl::open(OpenMode m) {
    if (mode != NotOpen)
        throw std::logic_error("already open");
    mode = m;
    // Opening with NotOpen leaves the device closed and returns false.
    return m != NotOpen;
}

IoBaseDevice::IoBaseDevice() : d_(std::make_unique<Impl>()) {}
IoBaseDevice::IoBaseDevice(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {
    // A null impl is replaced, so d_ is never null.
    if (!d_)
        d_ = std::make_unique<Impl>();
}
IoBaseDevice::~IoBaseDevice() = default;

IoDevice::OpenMode IoBaseDevice::openMode() const {
    return d_->mode;
}
void IoBaseDevice::close() {
    d_->close();
}
bool IoBaseDevice::open(OpenMode m) {
    return d_->open(m);
}

bool IoBaseDevice::getChar(char* c) {
    char byte = 0;
    const bool ok = readData(&byte, 1) == 1;
    if (c)
        *c = ok ? byte : 0;
    return ok;
}

bool IoBaseDevice::putChar(char c) {
    return writeData(&c, 1) == 1;
}

void IoBaseDevice::setOpenMode(OpenMode m) {
    d_->mode = m;
}

} // namespace Zan
