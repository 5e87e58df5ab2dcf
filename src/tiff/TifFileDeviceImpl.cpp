#include <tiff/detail/TifFileDeviceImpl.h>
#include <tiff/detail/TifZanFormat.h>

#include <io/IoBaseDevice.h>
#include <io/IoFileDevice.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <regex>
#include <stdexcept>

namespace Zan {

namespace {

// Client procedures: libtiff reaches the byte device only through these. They run inside libtiff's C
// frames, so no exception may leave them: a failure becomes the result libtiff tests for.
IoDevice* deviceOf(thandle_t handle) {
    return static_cast<IoDevice*>(handle);
}

tmsize_t readProc(thandle_t handle, void* buffer, tmsize_t size) {
    if (size <= 0)
        return 0;
    try {
        return static_cast<tmsize_t>(deviceOf(handle)->readData(buffer, static_cast<unsigned long>(size)));
    } catch (...) {
        return -1;
    }
}

tmsize_t writeProc(thandle_t handle, void* buffer, tmsize_t size) {
    if (size <= 0)
        return 0;
    try {
        return static_cast<tmsize_t>(deviceOf(handle)->writeData(buffer, static_cast<unsigned long>(size)));
    } catch (...) {
        return -1;
    }
}

toff_t seekProc(thandle_t handle, toff_t offset, int whence) {
    // Offsets come from the file: one that does not fit a signed position is refused, not wrapped.
    if (offset > static_cast<toff_t>(LONG_MAX) || whence < 0 || whence > 2)
        return static_cast<toff_t>(-1);
    try {
        IoDevice* device = deviceOf(handle);
        device->seek(static_cast<long>(offset), static_cast<IoDevice::Origin>(whence));
        const long pos = device->pos();
        return pos < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(pos);
    } catch (...) {
        return static_cast<toff_t>(-1);
    }
}

// The owner closes the byte device after TIFFClose, where its failures can be reported.
int closeProc(thandle_t) {
    return 0;
}

toff_t sizeProc(thandle_t handle) {
    try {
        const long size = deviceOf(handle)->size();
        return size < 0 ? 0 : static_cast<toff_t>(size);
    } catch (...) {
        return 0;
    }
}

// The mode string asks libtiff not to map; should it ask anyway, there is no mapping.
int mapProc(thandle_t, void**, toff_t*) {
    return 0;
}

void unmapProc(thandle_t, void*, toff_t) {}

// libtiff's messages for our handles go to the capture of the decode that raised them, if any, and are
// dropped otherwise; returning non-zero keeps them from the process-wide handlers too.
int onError(TIFF* tif, void*, const char* module, const char* format, va_list args) {
    TifMessageCapture::record(tif, false, module, format, args);
    return 1;
}

int onWarning(TIFF* tif, void*, const char* module, const char* format, va_list args) {
    TifMessageCapture::record(tif, true, module, format, args);
    return 1;
}

thread_local TifMessageCapture* innermostCapture = nullptr;

// Opens a libtiff handle over the byte device with message handlers of its own.
TIFF* openHandle(IoDevice* device, const char* mode) {
    std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                         TIFFOpenOptionsFree);
    if (!options)
        return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), onError, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), onWarning, nullptr);
    // No count a file declares (of a tag's values, of strips) makes libtiff allocate more than one strip or
    // tile may take.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(),
                                        static_cast<tmsize_t>(TifFileDevice::BaseFormat::maxBlockBytes));
    return TIFFClientOpenExt("", mode, device, readProc, writeProc, seekProc, closeProc, sizeProc, mapProc,
                             unmapProc, options.get());
}

void closeQuietly(IoDevice& device) {
    try {
        device.close();
    } catch (...) {
    }
}

} // namespace

TifMessageCapture::TifMessageCapture(TIFF* tif) : tif_(tif), previous_(innermostCapture) {
    innermostCapture = this;
}

TifMessageCapture::~TifMessageCapture() {
    innermostCapture = previous_;
}

namespace {

// What libtiff and libjpeg say about data they decode whole, by module and text: libtiff cuts a last JPEG
// strip stored at a whole strip's height to its rows, libjpeg skips bytes a writer left before the end of
// the stream, and the old LZW and JPEG schemes are read as they are (with the colour subsampling of the
// data). Each has a file that reads whole and as libtiff decodes it; any other warning fails the block.
struct Notice {
    const char* module;
    std::regex text;
};

const std::vector<Notice>& notices() {
    static const std::vector<Notice> table = {
        {"JPEGPreDecode",
         std::regex(R"(JPEG strip size exceeds expected dimensions, expected \d+x\d+, got \d+x\d+)")},
        {"JPEGLib", std::regex(R"(Corrupt JPEG data: \d+ extraneous bytes before marker 0xd9)")},
        {"LZWPreDecode", std::regex("Old-style LZW codes, convert file")},
        {"OJPEGSetupDecode",
         std::regex("Deprecated and troublesome old-style JPEG compression mode, please convert to new-style "
                    "JPEG compression and notify vendor of writing software")},
        {"OJPEGSubsamplingCorrect",
         std::regex("Subsampling tag not appropriate for this Photometric and/or SamplesPerPixel")},
    };
    return table;
}

bool isNotice(const std::string& module, const char* text) {
    return std::any_of(notices().begin(), notices().end(),
                       [&](const Notice& n) { return module == n.module && std::regex_match(text, n.text); });
}

} // namespace

void TifMessageCapture::record(TIFF* tif, bool warning, const char* module, const char* format,
                               va_list args) {
    TifMessageCapture* capture = innermostCapture;
    while (capture && capture->tif_ != tif)
        capture = capture->previous_;
    if (!capture || !format)
        return;
    const std::string from = module ? module : "";
    char formatted[512];
    std::vsnprintf(formatted, sizeof formatted, format, args);
    if (warning && isNotice(from, formatted))
        return;
    if (warning)
        capture->warned_ = true;
    if (!capture->first_.empty())
        return;
    // libtiff's codecs often name themselves in their texts already.
    const std::string_view said(formatted);
    const bool named =
        from.empty() || (said.substr(0, from.size()) == from && said.substr(from.size(), 1) == ":");
    capture->first_ = named ? std::string(said) : from + ": " + formatted;
}

bool isDeviceHandle(TIFF* tif) {
    return TIFFGetReadProc(tif) == readProc;
}

TifFileDevice::Impl::Impl(std::unique_ptr<IoDevice> d) : device(std::move(d)) {}

TifFileDevice::Impl::~Impl() {
    formatObject.reset();
    tif.reset();
    if (device && device->openMode() != IoDevice::NotOpen)
        closeQuietly(*device);
}

bool TifFileDevice::Impl::open(IoDevice::OpenMode mode) {
    if (!device)
        return false;
    if (formatObject)
        throw std::logic_error("already open");
    // libtiff reads back what it writes (a second directory is linked to the first through the file), and
    // appending means reading the directories already there: both need a byte device open for reading too.
    // Append itself must not be the byte device's mode, or every write would land at the end of the file.
    const char* tiffMode = nullptr;
    IoDevice::OpenMode byteMode = mode;
    switch (mode) {
    case IoDevice::Read:
        tiffMode = "rm";
        break;
    case IoDevice::Write:
        tiffMode = "wm";
        byteMode = IoDevice::Write | IoDevice::Update;
        break;
    case IoDevice::Append:
        tiffMode = "am";
        byteMode = IoDevice::Read | IoDevice::Update;
        break;
    default:
        return false;
    }
    if (!device->open(byteMode))
        return false;
    ZanFormat::RegisterCustomTags();
    TiffHandle handle(openHandle(device.get(), tiffMode));
    if (!handle) {
        closeQuietly(*device);
        return false;
    }
    // A format that cannot be made leaves nothing open behind it.
    try {
        // A file with the private blobs is read as their frames; any other as a plain TIFF.
        formatObject = ZanFormat::create(handle.get());
        if (!formatObject)
            formatObject = BaseFormat::create(handle.get());
    } catch (...) {
        handle.reset();
        closeQuietly(*device);
        throw;
    }
    tif = std::move(handle);
    openedMode = mode;
    return true;
}

void TifFileDevice::Impl::close() {
    format();
    const auto* base = dynamic_cast<const IoBaseDevice*>(device.get());
    const bool writable = base && base->isWritable();
    // TIFFClose writes the directory being written but cannot report a failure; a flush first can.
    const bool flushed = !writable || TIFFFlush(tif.get()) == 1;
    formatObject.reset();
    tif.reset();
    openedMode = IoDevice::NotOpen;
    device->close();
    if (!flushed)
        throw std::runtime_error("TifFileDevice::close: the directory could not be written");
}

IoDevice::OpenMode TifFileDevice::Impl::openMode() const {
    return formatObject ? openedMode : IoDevice::NotOpen;
}

std::string TifFileDevice::Impl::filename() const {
    if (const auto* file = dynamic_cast<const IoFileDevice*>(device.get()))
        return file->fileNameUtf8();
    return {};
}

TifFileDevice::BaseFormat& TifFileDevice::Impl::format() const {
    if (!formatObject)
        throw std::logic_error("device is not open");
    return *formatObject;
}

unsigned TifFileDevice::Impl::sequenceCount() {
    return static_cast<unsigned>(format().frameCoordinates().frameCount());
}

bool TifFileDevice::Impl::sequenceIndex(const std::vector<unsigned>& coords, unsigned* seqIndex) {
    std::uint64_t frame = 0;
    if (!format().frameCoordinates().frameOf(coords, &frame))
        return false;
    if (seqIndex)
        *seqIndex = static_cast<unsigned>(frame);
    return true;
}

std::vector<unsigned> TifFileDevice::Impl::loopIndexes(unsigned seqIndex) {
    const JsonMetadata::FrameCoordinates& frames = format().frameCoordinates();
    if (seqIndex >= frames.frameCount())
        throw std::out_of_range("TifFileDevice::loopIndexes: sequence index " + std::to_string(seqIndex) +
                                " of " + std::to_string(frames.frameCount()) + " frames");
    return frames.coordinates(seqIndex);
}

std::vector<std::vector<unsigned>> TifFileDevice::Impl::allLoopIndexes() {
    // The frames the file stores: one per group of component-plane directories of a private-tag file.
    const auto* tagged = dynamic_cast<const ZanFormat*>(&format());
    return format().frameCoordinates().wholeTable(tagged ? tagged->frameCount() : 1,
                                                  "TifFileDevice::allLoopIndexes");
}

std::unique_ptr<IoImageDataDevice> TifFileDevice::Impl::imageData(unsigned seqIndex) {
    format().applyPendingTags();
    return std::make_unique<ImageData>(formatObject, seqIndex);
}

ByteVector TifFileDevice::Impl::customData(const std::string& name) {
    return format().customData(name);
}

ByteVector TifFileDevice::Impl::customData(const std::string& name, unsigned seqIndex) {
    return format().customData(name, seqIndex);
}

} // namespace Zan
