#include <tiff/detail/TifFileDeviceImpl.h>
#include <tiff/detail/TifZanFormat.h>

#include <io/IoBaseDevice.h>
#include <io/IoFileDevice.h>
#include <io/detail/QuotedText.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace Zan {

namespace {

// Client procedures: libtiff reaches the byte device only through these. They run inside libtiff's C
// frames, so no exception may leave them: a failure becomes the result libtiff tests for, and the system's
// reason is kept for the message of the call that sees libtiff fail.
TifClient* clientOf(thandle_t handle) {
    return static_cast<TifClient*>(handle);
}

template <typename Result, typename Call>
Result guarded(thandle_t handle, Result failed, Call&& call) {
    TifClient& client = *clientOf(handle);
    if (client.broken.load())
        return failed;
    try {
        return call(*client.device);
    } catch (const std::system_error& e) {
        int none = 0;
        client.failure.compare_exchange_strong(none, e.code().value());
    } catch (...) {
    }
    if (client.writing)
        client.broken.store(true);
    return failed;
}

tmsize_t readProc(thandle_t handle, void* buffer, tmsize_t size) {
    if (size <= 0)
        return 0;
    return guarded(handle, tmsize_t(-1), [&](IoDevice& device) {
        return static_cast<tmsize_t>(device.readData(buffer, static_cast<unsigned long>(size)));
    });
}

tmsize_t writeProc(thandle_t handle, void* buffer, tmsize_t size) {
    if (size <= 0)
        return 0;
    const tmsize_t written = guarded(handle, tmsize_t(-1), [&](IoDevice& device) {
        return static_cast<tmsize_t>(device.writeData(buffer, static_cast<unsigned long>(size)));
    });
    // A short write is a failed one: libtiff writes whole blocks or fails.
    if (written != size && clientOf(handle)->writing)
        clientOf(handle)->broken.store(true);
    return written;
}

toff_t seekProc(thandle_t handle, toff_t offset, int whence) {
    // A handle that writes and has failed reports offset 0: libtiff takes what a seek returns for the end of
    // the file, and grows it by the bytes it appends, so -1 would read as a file too large for TIFF (and the
    // failure would be blamed on the format). Its next write fails and says so.
    const toff_t failed = clientOf(handle)->writing ? 0 : static_cast<toff_t>(-1);
    // Offsets come from the file: one that does not fit a signed position is refused, not wrapped.
    if (offset > static_cast<toff_t>(LONG_MAX) || whence < 0 || whence > 2)
        return static_cast<toff_t>(-1);
    return guarded(handle, failed, [&](IoDevice& device) {
        // A seek writes out what the stream held: a full disk or a file-size limit shows here first.
        device.seek(static_cast<long>(offset), static_cast<IoDevice::Origin>(whence));
        const long pos = device.pos();
        if (pos < 0)
            throw std::runtime_error("no position");
        return static_cast<toff_t>(pos);
    });
}

// The owner closes the byte device after TIFFClose, where its failures can be reported.
int closeProc(thandle_t) {
    return 0;
}

toff_t sizeProc(thandle_t handle) {
    return guarded(handle, toff_t(0), [](IoDevice& device) {
        const long size = device.size();
        return size < 0 ? toff_t(0) : static_cast<toff_t>(size);
    });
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

// Opens a libtiff handle over the client's byte device with message handlers of its own.
TIFF* openHandle(TifClient* client, const char* mode) {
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
    return TIFFClientOpenExt("", mode, client, readProc, writeProc, seekProc, closeProc, sizeProc, mapProc,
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

IoDevice* clientDevice(TIFF* tif) {
    const TifClient* client = clientOf(TIFFClientdata(tif));
    return client ? client->device : nullptr;
}

TifClient& tifClient(TIFF* tif) {
    return *clientOf(TIFFClientdata(tif));
}

TifFileFailure::TifFileFailure(int error, const std::string& text)
    : std::system_error(error, std::generic_category()), text_(text) {}

const char* TifFileFailure::what() const noexcept {
    return text_.what();
}

std::string tifFailureText(const std::string& what, const std::string& name, int error,
                           const std::string& said) {
    std::string text = what;
    if (!name.empty())
        text += " for " + detail::quotedText(name);
    if (error != 0)
        text += ": " + std::generic_category().message(error);
    if (!said.empty())
        text += error != 0 ? " (libtiff: " + said + ")" : ": libtiff: " + said;
    return text;
}

void throwWriteFailure(const std::string& what, const TifClient& client, const std::string& said) {
    const int error = client.failure.load();
    const std::string text = tifFailureText(what, client.name, error, said);
    if (error != 0)
        throw TifFileFailure(error, text);
    throw std::runtime_error(text);
}

void throwWriteFailure(TIFF* tif, const std::string& what, const std::string& said) {
    throwWriteFailure(what, *clientOf(TIFFClientdata(tif)), said);
}

TifFileDevice::Impl::Impl(std::unique_ptr<IoDevice> d) : device(std::move(d)) {
    client.device = device.get();
    if (const auto* file = dynamic_cast<const IoFileDevice*>(device.get())) {
        try {
            client.name = file->fileNameUtf8();
        } catch (const std::range_error&) {
            // A name without a UTF-8 form: open refuses it, naming it, so no message ever needs it here.
        }
    }
    client.readBack = [this] { readBack(); };
}

TifFileDevice::Impl::Impl(std::unique_ptr<IoDevice> d, std::string shownName) : Impl(std::move(d)) {
    client.name = std::move(shownName);
}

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
    // A new file is opened to write only: all one directory needs, and all its owner may have (a file of
    // mode 0200). Should a second directory follow, libtiff links it by reading the first back, and the file
    // is opened for reading too then (readBack); memory is read and written alike from the start. Appending
    // means reading the directories already there; Append itself must not be the byte device's mode, or
    // every write would land at the end of the file.
    const char* tiffMode = nullptr;
    IoDevice::OpenMode byteMode = mode;
    switch (mode) {
    case IoDevice::Read:
        tiffMode = "rm";
        break;
    case IoDevice::Write:
        tiffMode = "wm";
        if (!dynamic_cast<const IoFileDevice*>(device.get()))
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
    client.failure.store(0);
    client.broken.store(false);
    client.writing = mode != IoDevice::Read;
    TiffHandle handle(openHandle(&client, tiffMode));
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
    // TIFFClose writes the directory being written but cannot report a failure; a flush first can, and what
    // libtiff says of it is kept for the message.
    bool flushed = true;
    std::string said;
    {
        const TifMessageCapture messages(tif.get());
        flushed = !writable || TIFFFlush(tif.get()) == 1;
        formatObject.reset();
        tif.reset();
        said = messages.first();
    }
    openedMode = IoDevice::NotOpen;
    // The byte device's close can fail too; where a write failed before, its stream knows only that it did,
    // and the reason the system gave then is the one told.
    const bool failedBefore = client.failure.load() != 0;
    std::exception_ptr closeFailure;
    try {
        device->close();
    } catch (const std::system_error& e) {
        int none = 0;
        client.failure.compare_exchange_strong(none, e.code().value());
        closeFailure = std::current_exception();
    }
    if (!flushed)
        throwWriteFailure("TifFileDevice::close: the directory could not be written", client, said);
    // A write failed before, which the caller may have let pass: the file is not whole.
    if ((closeFailure && failedBefore) || (writable && client.broken.load()))
        throwWriteFailure("TifFileDevice::close: the file could not be written", client, said);
    if (closeFailure)
        std::rethrow_exception(closeFailure);
}

void TifFileDevice::Impl::readBack() {
    const auto* base = dynamic_cast<const IoBaseDevice*>(device.get());
    if (!base || base->isReadible())
        return;
    auto* file = dynamic_cast<IoFileDevice*>(device.get());
    if (!file)
        throw std::logic_error("TifFileDevice: the byte device does not read");
    // The file written, whatever its name has come to mean since: opened again through its descriptor (a
    // name nobody else can point elsewhere), for reading and writing, at the same place. The system checks
    // the file's mode as for any open: a file its owner may only write is refused.
    file->flush();
    const long at = file->pos();
    auto again = std::make_unique<IoFileDevice>("/proc/self/fd/" + std::to_string(file->handle()));
    if (!again->open(IoDevice::Read | IoDevice::Update)) {
        const int error = errno;
        throw TifFileFailure(error,
                             tifFailureText("TifFileDevice: opening the file to read back its directories "
                                            "(as a second directory needs) failed",
                                            client.name, error, {}));
    }
    again->setFileName(file->fileName());
    again->seek(at, IoDevice::Begin);
    std::unique_ptr<IoDevice> written = std::exchange(device, std::move(again));
    client.device = device.get();
    written->close();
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
    // Its cost follows the bytes the file stores of its frames: the strips and tiles of its directories.
    return format().frameCoordinates().wholeTable(format().storedFrameBytes(),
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
