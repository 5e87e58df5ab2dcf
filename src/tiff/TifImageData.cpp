// The frame image-data device of the TIFF device: cursors over the parent's format and raw reads and writes
// through its slots.

#include <tiff/detail/TifFileDeviceImpl.h>

#include <stdexcept>

namespace Zan {

namespace {

// Message of the logic_error thrown when a tile or strip cursor, read or write is used on a frame
// not laid out that way.
constexpr const char* illegalCall = "Illegal call";

// Prefixes an operation with the class path, so "readCurrentTile" reads
// "TifFileDevice::ImageData::readCurrentTile" in error messages.
std::string name(const char* operation) {
    return std::string("TifFileDevice::ImageData::") + operation;
}

} // namespace

// The parent's format is held only weakly, so this device never keeps it alive past its close;
// seqIndex_ names this frame in every read and write, and the plane cost is chosen once, here.
TifFileDevice::ImageData::ImageData(std::weak_ptr<BaseFormat> format, unsigned seqIndex)
    : format_(std::move(format)), seqIndex_(seqIndex) {
    // Planes that are directories of their own are costly to switch between: each switch loads a directory.
    // A read of the planes decodes Deflate blocks on workers, which pays for interleaving whole planes from
    // memory once there are workers; uncompressed planes read band by band are interleaved while still in
    // the cache (measured: twice as fast as whole).
    if (const auto f = format_.lock(); f && f->readable()) {
        // Fields are consulted only while the format is readable: a format being written gets no
        // plane cost from this constructor.
        const Fields& tags = f->frameFields();
        // Tested first, so a frame whose planes are directories of their own is CostlySwitch even
        // when its blocks are Deflate.
        if (f->planes() > presentedPlanes(tags))
            setPlaneCost(PlaneCost::CostlySwitch);
        else if (tags.compression == COMPRESSION_ADOBE_DEFLATE || tags.compression == COMPRESSION_DEFLATE)
            setPlaneCost(PlaneCost::WholeOnWorkers);
    }
}

TifFileDevice::ImageData::~ImageData() = default;

// Every accessor, cursor and read below goes through this, so each throws logic_error after the
// parent's close instead of reaching a format that is gone.
std::shared_ptr<TifFileDevice::BaseFormat> TifFileDevice::ImageData::format() const {
    // The parent's format ends with its close; a frame device used after that must not reach it.
    auto format = format_.lock();
    if (!format)
        throw std::logic_error("TifFileDevice::ImageData: the file is closed");
    return format;
}

// The out-pointers may be null: the cursor checks pass null to ask only whether the frame is
// tiled.
bool TifFileDevice::ImageData::isTiled(long* tileWidth, long* tileHeight) const {
    return format()->isTiled(tileWidth, tileHeight);
}

bool TifFileDevice::ImageData::isStriped(long* rowsPerStrip) const {
    return format()->isStriped(rowsPerStrip);
}

IoImageDataDevice::Interpretation TifFileDevice::ImageData::interpretation() const {
    return format()->interpretation();
}

IoImageDataDevice::DataFormat TifFileDevice::ImageData::dataFormat() const {
    return format()->dataFormat();
}

long TifFileDevice::ImageData::width() const {
    return format()->width();
}

long TifFileDevice::ImageData::height() const {
    return format()->height();
}

long TifFileDevice::ImageData::bitsPerComponentUsed() const {
    return format()->bitsPerComponentUsed();
}

long TifFileDevice::ImageData::bitsPerComponentStored() const {
    return format()->bitsPerComponentStored();
}

long TifFileDevice::ImageData::componentsPerPixel() const {
    return format()->componentsPerPixel();
}

long TifFileDevice::ImageData::planes() const {
    return format()->planes();
}

// A cursor belongs to one layout only: asking a striped frame for its tile throws rather than
// returning the unused tileX_.
long TifFileDevice::ImageData::currentTileX() const {
    if (!isTiled(nullptr, nullptr))
        throw std::logic_error(illegalCall);
    return tileX_;
}

long TifFileDevice::ImageData::currentTileY() const {
    if (!isTiled(nullptr, nullptr))
        throw std::logic_error(illegalCall);
    return tileY_;
}

// Snaps the point to the top-left corner of the tile that holds it: with 256 x 256 tiles, (300,
// 700) becomes (256, 512). Nothing is checked against the frame here; reads and writes check the
// cursor.
void TifFileDevice::ImageData::setCurrentTile(long x, long y) {
    long tileWidth = 0, tileHeight = 0;
    if (!isTiled(&tileWidth, &tileHeight))
        throw std::logic_error(illegalCall);
    tileX_ = x / tileWidth * tileWidth;
    tileY_ = y / tileHeight * tileHeight;
}

long TifFileDevice::ImageData::currentStrip() const {
    if (!isStriped(nullptr))
        throw std::logic_error(illegalCall);
    return stripRow_;
}

// The same snapping for strips: with 16 rows per strip, row 37 becomes 32.
void TifFileDevice::ImageData::setCurrentStrip(long row) {
    long rowsPerStrip = 0;
    if (!isStriped(&rowsPerStrip))
        throw std::logic_error(illegalCall);
    stripRow_ = row / rowsPerStrip * rowsPerStrip;
}

// plane_ is signed; it must lie in [0, planes) before it becomes an unsigned argument, else
// invalid_argument names the plane and the count.
unsigned TifFileDevice::ImageData::checkedPlane(const BaseFormat& format) const {
    if (plane_ < 0 || plane_ >= format.planes())
        throw std::invalid_argument("TifFileDevice::ImageData: plane " + std::to_string(plane_) + " of " +
                                    std::to_string(format.planes()));
    return static_cast<unsigned>(plane_);
}

// Cursors and strides become unsigned slot arguments: what would wrap is refused here.
namespace {
// A negative value cast as it is would become a huge unsigned; the upper limit is exclusive, so
// column 512 of a 512-pixel-wide frame throws.
unsigned checkedPosition(long value, long limit, const char* what) {
    if (value < 0 || value >= limit)
        throw std::invalid_argument("TifFileDevice::ImageData: " + std::string(what) + " " +
                                    std::to_string(value) + " outside the frame's " + std::to_string(limit));
    return static_cast<unsigned>(value);
}

// Zero and negative strides throw before the cast; a stride of 1 passes.
unsigned long checkedStride(long stride) {
    if (stride < 1)
        throw std::invalid_argument("TifFileDevice::ImageData: line stride " + std::to_string(stride));
    return static_cast<unsigned long>(stride);
}
} // namespace

// The open mode is checked before the format is locked, so a device not opened for reading throws
// without needing the parent.
std::shared_ptr<TifFileDevice::BaseFormat>
TifFileDevice::ImageData::readingFormat(const char* operation) const {
    if ((openMode() & Read) == 0)
        throw std::logic_error(name(operation) + ": not radible");
    auto f = format();
    // A file being written has no stored pixels to decode yet: a read would hand out untouched bytes.
    if (!f->readable())
        throw std::logic_error(name(operation) + ": the file is not open for reading");
    return f;
}

// Each read gets a fresh context: with StopOnError the first block failure throws, otherwise
// failures are counted and only the first message lands in firstFailure_ while it is empty.
// Threads and bytesPerWorker_ bound the workers; the abort flag lets them stop between blocks.
TifReadContext TifFileDevice::ImageData::readContext(const char* operation) {
    TifReadContext ctx(propertyInt(StopOnError) != 0, &firstFailure_, operation);
    ctx.threads = propertyInt(Threads);
    ctx.bytesPerWorker = bytesPerWorker_;
    ctx.abortFlag = abortFlag();
    return ctx;
}

// Writing checks the mode alone; whether the format is readable plays no part.
std::shared_ptr<TifFileDevice::BaseFormat>
TifFileDevice::ImageData::writingFormat(const char* operation) const {
    if ((openMode() & Write) == 0)
        throw std::logic_error(name(operation) + ": not writable");
    return format();
}

// Decodes every block of the current plane of this frame into dst, rows stride bytes apart.
void TifFileDevice::ImageData::readCurrentPlane(void* dst, long stride) {
    auto f = readingFormat("readCurrentPlane");
    // The batches of blocks of a large plane share one set of workers.
    const detail::WorkerScope workers;
    TifReadContext ctx = readContext("TifFileDevice::ImageData::readCurrentPlane");
    // The plane and stride checks run before the call, so a bad cursor throws before any block is
    // decoded.
    f->readPlane(ctx, seqIndex_, checkedPlane(*f), dst, checkedStride(stride));
}

void TifFileDevice::ImageData::readPlaneRows(void* dst, long stride, long first, long count, long y,
                                             long rows) {
    auto f = readingFormat("readPlaneRows");
    const long planeCount = f->planes(), height = f->height();
    // Written as first > planeCount - count rather than first + count > planeCount so no sum can
    // overflow; with 3 planes, first 2 and count 2 give 2 > 1 and throw, and with 100 rows, y 90
    // and rows 20 give 90 > 80.
    if (first < 0 || count < 0 || first > planeCount - count || y < 0 || rows < 0 || y > height - rows)
        throw std::invalid_argument("TifFileDevice::ImageData: rows " + std::to_string(y) + " to " +
                                    std::to_string(y + rows) + " of planes " + std::to_string(first) +
                                    " to " + std::to_string(first + count) + " outside the frame's " +
                                    std::to_string(height) + " rows and " + std::to_string(planeCount) +
                                    " planes");
    // Every directory's blocks, and every batch of them, share one set of workers.
    const detail::WorkerScope workers;
    TifReadContext ctx = readContext("TifFileDevice::ImageData::readPlaneRows");
    f->readPlaneRows(ctx, seqIndex_, dst, checkedStride(stride), static_cast<unsigned>(first),
                     static_cast<unsigned>(count), static_cast<unsigned>(y), static_cast<unsigned>(rows));
}

// The tile cursor is checked against the frame's width and height, so a cursor snapped from a
// point outside the frame throws invalid_argument here.
void TifFileDevice::ImageData::readCurrentTile(void* dst, long stride) {
    auto f = readingFormat("readCurrentTile");
    if (!f->isTiled(nullptr, nullptr))
        throw std::logic_error(illegalCall);
    TifReadContext ctx = readContext("TifFileDevice::ImageData::readCurrentTile");
    f->readTile(ctx, seqIndex_, checkedPlane(*f), checkedPosition(tileX_, f->width(), "column"),
                checkedPosition(tileY_, f->height(), "row"), dst, checkedStride(stride));
}

// As for tiles: the strip row must lie inside the frame's height.
void TifFileDevice::ImageData::readCurrentStrip(void* dst, long stride) {
    auto f = readingFormat("readCurrentStrip");
    if (!f->isStriped(nullptr))
        throw std::logic_error(illegalCall);
    TifReadContext ctx = readContext("TifFileDevice::ImageData::readCurrentStrip");
    f->readStrip(ctx, seqIndex_, checkedPlane(*f), checkedPosition(stripRow_, f->height(), "row"), dst,
                 checkedStride(stride));
}

// Writes take no read context: no thread count, abort flag or collected failures reach the format.
void TifFileDevice::ImageData::writeCurrentPlane(const void* src, long stride) {
    auto f = writingFormat("writeCurrentPlane");
    f->writePlane(seqIndex_, checkedPlane(*f), src, checkedStride(stride));
}

// Same checks as readCurrentTile, against the writing format.
void TifFileDevice::ImageData::writeCurrentTile(const void* src, long stride) {
    auto f = writingFormat("writeCurrentTile");
    if (!f->isTiled(nullptr, nullptr))
        throw std::logic_error(illegalCall);
    f->writeTile(seqIndex_, checkedPlane(*f), checkedPosition(tileX_, f->width(), "column"),
                 checkedPosition(tileY_, f->height(), "row"), src, checkedStride(stride));
}

void TifFileDevice::ImageData::writeCurrentStrip(const void* src, long stride) {
    auto f = writingFormat("writeCurrentStrip");
    if (!f->isStriped(nullptr))
        throw std::logic_error(illegalCall);
    f->writeStrip(seqIndex_, checkedPlane(*f), checkedPosition(stripRow_, f->height(), "row"), src,
                  checkedStride(stride));
}

void TifFileDevice::ImageData::readCurrentPlaneRect(void*, long, const Rectangle&) {
    throw std::logic_error(name("readCurrentPlane") + ": not implemented");
}

void TifFileDevice::ImageData::writeCurrentPlaneRect(const void*, long, const Rectangle&) {
    throw std::logic_error(name("writeCurrentPlane") + ": not implemented");
}

} // namespace Zan
