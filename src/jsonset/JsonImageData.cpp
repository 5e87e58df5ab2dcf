// Frames of a JSON image set: choosing and naming a frame's TIFF files, and the frame devices over one
// file (ImageData) and over one file per component (ImageDataN).

#include <jsonset/detail/JsonFileDeviceImpl.h>
#include <jsonset/detail/JsonSetPaths.h>
#include <tiff/detail/TifFileDeviceImpl.h>

#include <imagefile/IoImageFile.h>
#include <io/IoFileDevice.h>
#include <io/detail/DescriptorFileDevice.h>
#include <io/detail/QuotedText.h>
#include <io/detail/StagedFiles.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace Zan {

using json = nlohmann::json;

std::unique_ptr<IoImageDataDevice> JsonFileDevice::Impl::imageData(unsigned seqIndex) {
    checkOpen();
    // The frame's file names; reading a frame changes no entry.
    json files;
    if (const json* frame = storedFrame(seqIndex); frame && frame->is_object())
        if (const auto stored = frame->find("files"); stored != frame->end() && stored->is_array())
            files = *stored;
    IoImageFile::Attributes attributes = countedAttributes(cachedAttributes(), maxFrames);
    // Writing a frame truncates its file: a set open for reading only keeps its frames as they are.
    const bool writable = (mode_ & (IoDevice::Write | IoDevice::Append | IoDevice::Update)) != 0;
    // Pixels are read with the attributes and the frame's entry alone; the metadata a frame file is written
    // with is built only for a set that may write, and a failure to build it is the failure of a write,
    // reported by the calls that return metadata otherwise.
    IoImageFile::Metadata metadata;
    std::exception_ptr metadataFailure;
    if (writable) {
        try {
            metadata = cachedGlobalMetadata().get<IoImageFile::Metadata>();
        } catch (const std::exception&) {
            metadataFailure = std::current_exception();
        }
    }

    // A frame without files gets names made up here; they enter the set when a write opens the frame, so
    // that asking for a frame's device adds nothing to the set.
    detail::FrameEntry entry;
    if (files.is_null()) {
        if (!(mode_ & (IoDevice::Write | IoDevice::Append)))
            throw std::runtime_error("JsonFileDevice: files missing for frame #" + std::to_string(seqIndex));
        checkFrameIndex(seqIndex, "JsonFileDevice::imageData");
        json names = json::array();
        for (std::int64_t c = 0; c < attributes.componentCount; ++c)
            names.push_back(frameFileName(seqIndex, c, attributes.sequenceCount, attributes.componentCount));
        files = names;
        entry = {link_, seqIndex, std::move(names)};
    }

    const std::size_t n = files.size();
    if (n == 0)
        throw std::runtime_error("JsonFileDevice: no files for frame #" + std::to_string(seqIndex));
    attributes.sequenceCount = 1;
    attributes.widthBytes = 0;
    metadata.frameCount = 1;
    const std::string description = filename();
    // A new document's frames are renamed with it at write-back; other sets' frames when their devices close.
    const detail::FrameDestination destination{newSet_ != nullptr, newSet_};
    const auto frameFile = [&](const json& name, const json& attributesDocument, const json& metadataDocument,
                               bool component) {
        auto file = std::make_unique<ImageData>(
            ImageData::SetFile{description, name.get<std::string>(), component, destination}, attributesDocument,
            writable ? metadataDocument : json(), writable);
        file->failWritesWith(metadataFailure);
        return file;
    };
    if (n == 1) {
        auto frame = frameFile(files[0], attributes, metadata, false);
        frame->enterOnWrite(std::move(entry));
        return frame;
    }
    if (n != static_cast<std::size_t>(attributes.componentCount))
        throw std::runtime_error("JsonFileDevice: unexpected number of files for frame #" +
                                 std::to_string(seqIndex));
    // Each file holds one component: one channel of one component.
    attributes.componentCount = 1;
    if (metadata.channels.size() > 1)
        metadata.channels.resize(1);
    const json attributesDocument = attributes, metadataDocument = metadata;
    std::vector<std::shared_ptr<ImageData>> parts;
    parts.reserve(n);
    for (const json& name : files)
        parts.push_back(frameFile(name, attributesDocument, metadataDocument, true));
    auto frame = std::make_unique<ImageDataN>(std::move(parts), destination);
    frame->enterOnWrite(std::move(entry));
    return frame;
}

// ---- Frame writes

namespace detail {

void WrittenPlanes::reset(long planes) {
    blocks_.assign(static_cast<std::size_t>(std::max(planes, 0L)), {});
    reached_.assign(blocks_.size(), false);
}

void WrittenPlanes::block(long plane, long index, long blocks) {
    if (plane < 0 || plane >= planes())
        return;
    auto& written = blocks_[static_cast<std::size_t>(plane)];
    written.insert(index);
    if (static_cast<long>(written.size()) >= blocks) {
        reached_[static_cast<std::size_t>(plane)] = true;
        written.clear();
    }
}

long WrittenPlanes::reached() const {
    return static_cast<long>(std::count(reached_.begin(), reached_.end(), true));
}

void FrameWrite::finish(long reached, long planes, const std::string& operation, const std::string& what) {
    if (reached != planes)
        throw std::runtime_error(operation + ": " + what + ": the write reached " + std::to_string(reached) +
                                 " of " + std::to_string(planes) + " planes; nothing is replaced");
    if (destination_.withSet) {
        const auto set = destination_.set.lock();
        if (!set)
            throw std::runtime_error(operation + ": " + what +
                                     ": the set was closed before the frame; nothing is replaced");
        // The frames waiting for the set's description hold few descriptors, however many there are. A file
        // that cannot be finished now stays unfinished, and the set's write-back says why.
        set->adopt(staging_);
        (void)set->finish(StagedFiles::unfinishedKept);
        return;
    }
    if (const StagingFailure failure = staging_.commit())
        failure.raise(operation + ": ");
}

} // namespace detail

// ---- One file

JsonFileDevice::ImageData::ImageData(const std::string& path, const json& attributes, const json& metadata,
                                     bool writable)
    : path_(path), attributes_(attributes), metadata_(metadata), writable_(writable) {}

JsonFileDevice::ImageData::ImageData(const SetFile& file, const json& attributes, const json& metadata,
                                     bool writable)
    : ImageData(detail::locateFrame(file.description, file.name, detail::FrameUse::Read).path.string(),
                attributes, metadata, writable) {
    if (const auto location = detail::locateFrame(file.description, file.name, detail::FrameUse::Read);
        !location.allowed())
        throw std::runtime_error("JsonFileDevice: frame file " + detail::quotedText(file.name) + " " +
                                 location.refusal);
    setFile_ = file;
    destination_ = file.destination;
}

JsonFileDevice::ImageData::~ImageData() {
    closeFile();
}

void JsonFileDevice::ImageData::closeFile() noexcept {
    inner_.reset();
    try {
        if (file_ && file_->openMode() != IoDevice::NotOpen)
            file_->close();
    } catch (...) {
        // Only after another failure, which is the one reported.
    }
    // What was written goes with its temporary; the file it was to replace keeps its bytes, and the set
    // names no file for a frame it named for this write.
    write_.reset();
    entry_.withdraw();
    IoImageDataDevice::open(NotOpen);
}

void JsonFileDevice::ImageData::checkWritable() const {
    if (!writable_)
        throw std::logic_error("JsonFileDevice::ImageData::open: write access denied");
    if (writeFailure_)
        std::rethrow_exception(writeFailure_);
    if (!setFile_)
        return;
    const auto location = detail::locateFrame(setFile_->description, setFile_->name, detail::FrameUse::Write);
    if (!location.allowed())
        throw std::runtime_error("JsonFileDevice::ImageData::open: frame file " +
                                 detail::quotedText(setFile_->name) + " " + location.refusal +
                                 "; it is not written");
}

namespace {

std::string pixels(std::int64_t width, std::int64_t height) {
    return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

std::string sampleType(bool isFloat) {
    return isFloat ? "floating-point samples" : "unsigned samples";
}

} // namespace

void JsonFileDevice::ImageData::checkAgainstAttributes() const {
    const auto a = attributes_.get<IoImageFile::Attributes>();
    const IoImageDataDevice& frame = *inner_;
    const auto refuse = [&](const std::string& holds, const std::string& says) {
        throw std::runtime_error("JsonFileDevice::ImageData::open: " + detail::quotedText(path_) + " holds " +
                                 holds + ", the set's attributes say " + says);
    };
    if (frame.width() != a.widthPx || frame.height() != a.heightPx)
        refuse(pixels(frame.width(), frame.height()), pixels(a.widthPx, a.heightPx));
    if (frame.bitsPerComponentStored() != a.bitsPerComponentInMemory)
        refuse(std::to_string(frame.bitsPerComponentStored()) + " bits per sample",
               std::to_string(a.bitsPerComponentInMemory));
    const bool isFloat = frame.dataFormat() == FloatingPoint;
    if (isFloat != (a.pixelDataType == IoImageFile::Float))
        refuse(sampleType(isFloat), sampleType(!isFloat));
    const long planes = frame.planes(), channels = frame.channels();
    if (channels != a.componentCount)
        refuse(std::to_string(channels) + " components" +
                   (planes > 1 ? " in " + std::to_string(planes) + " planes" : std::string()),
               std::to_string(a.componentCount) +
                   (setFile_ && setFile_->component ? " (one component per file)" : std::string()));
}

bool JsonFileDevice::ImageData::open(OpenMode mode) {
    std::unique_ptr<detail::FrameWrite> write;
    if (mode & Write) {
        checkWritable();
        entry_.check();
        write = std::make_unique<detail::FrameWrite>(destination_);
    }
    if (!openFile(mode, write ? &write->staging() : nullptr))
        return false;
    write_ = std::move(write);
    if (mode & Write)
        try {
            entry_.enter();
        } catch (...) {
            closeFile();
            throw;
        }
    return true;
}

bool JsonFileDevice::ImageData::openStaged(OpenMode mode, detail::StagedFiles& staging) {
    if (mode & Write)
        checkWritable();
    return openFile(mode, &staging);
}

bool JsonFileDevice::ImageData::openFile(OpenMode mode, detail::StagedFiles* staging) {
    if (!IoImageDataDevice::open(mode))
        return false;
    // A failed open leaves neither this device nor a file open.
    try {
        // A frame is written beside its file and renamed over it once complete: a write that fails leaves
        // the file as it was, and a file that is a hard link to one outside the set is not written through.
        // The new file is written through the descriptor it was made with, never opened by its name. A
        // frame written for a new document and not yet renamed is read where it waits.
        detail::FileDescriptor staged;
        if (mode & Write) {
            try {
                staged = staging->create(path_, detail::StagedFiles::Links::Replace);
            } catch (const std::system_error& e) {
                // As the file's own open would fail: not a file that may be replaced (a FIFO, a device,
                // another user's file), or a folder that takes no new file.
                closeFile();
                errno = e.code().value();
                return false;
            }
        } else if (const auto set = destination_.set.lock()) {
            staged = set->openStaged(path_);
        }
        // Its messages name the frame's file, whichever file is written or read.
        std::unique_ptr<IoDevice> bytes;
        if (staged.valid())
            bytes = std::make_unique<detail::DescriptorFileDevice>(std::move(staged), path_);
        else
            bytes = std::make_unique<IoFileDevice>(path_);
        file_ =
            std::make_unique<TifFileDevice>(std::make_unique<TifFileDevice::Impl>(std::move(bytes), path_));
        if (!file_->open(toFileOpenMode(mode),
                         IoImageFileDevice::LoadChunkMap | IoImageFileDevice::StoreChunkMap, nullptr)) {
            closeFile();
            return false;
        }
        if (mode & Write) {
            if (!attributes_.is_null())
                file_->setAttributes(attributes_);
            if (!metadata_.is_null())
                file_->setMetadata(metadata_);
        }
        inner_ = file_->imageData(0);
        passPropertiesTo(*inner_);
        if (!inner_->open(mode)) {
            closeFile();
            return false;
        }
        if (!attributes_.is_null())
            checkAgainstAttributes();
        written_.reset((mode & Write) ? inner_->planes() : 0);
        writeFailed_ = false;
    } catch (...) {
        closeFile();
        throw;
    }
    return IoImageDataDevice::open(inner_->openMode());
}

bool JsonFileDevice::ImageData::writeComplete() const {
    return !writeFailed_ && written_.reached() == written_.planes();
}

void JsonFileDevice::ImageData::close() {
    IoImageDataDevice::close();
    const std::unique_ptr<detail::FrameWrite> write = std::move(write_);
    const long reached = writeFailed_ ? 0 : written_.reached();
    try {
        if (inner_ && inner_->openMode() != NotOpen)
            inner_->close();
        // Writes what the file holds; a failure throws, and the temporary goes with the staging.
        file_->close();
    } catch (...) {
        closeFile();
        throw;
    }
    if (write) {
        try {
            write->finish(reached, written_.planes(), "JsonFileDevice::ImageData::close",
                          detail::quotedText(path_));
        } catch (...) {
            entry_.withdraw();
            throw;
        }
        entry_.keep();
    }
}

template <typename Call, typename BlockOf>
void JsonFileDevice::ImageData::recordWrite(Call write, BlockOf block) {
    try {
        write();
    } catch (...) {
        // Whatever the failed call left in the new file is never renamed over the frame's file.
        writeFailed_ = true;
        throw;
    }
    const auto [index, blocks] = block(*inner_);
    written_.block(inner_->currentPlane(), index, blocks);
}

namespace {

long blocksOf(long size, long block) {
    block = std::max(block, 1L);
    return size / block + (size % block != 0);
}

} // namespace

void JsonFileDevice::ImageData::writeCurrentPlane(const void* src, long stride) {
    recordWrite([&] { ForwardingImageData::writeCurrentPlane(src, stride); },
                [](const IoImageDataDevice&) { return std::pair(0L, 1L); });
}

void JsonFileDevice::ImageData::writeCurrentTile(const void* src, long stride) {
    recordWrite([&] { ForwardingImageData::writeCurrentTile(src, stride); },
                [](const IoImageDataDevice& frame) {
                    long w = 0, h = 0;
                    frame.isTiled(&w, &h);
                    const long across = blocksOf(frame.width(), w);
                    return std::pair(frame.currentTileY() / std::max(h, 1L) * across +
                                         frame.currentTileX() / std::max(w, 1L),
                                     across * blocksOf(frame.height(), h));
                });
}

void JsonFileDevice::ImageData::writeCurrentStrip(const void* src, long stride) {
    recordWrite([&] { ForwardingImageData::writeCurrentStrip(src, stride); },
                [](const IoImageDataDevice& frame) {
                    long rows = 0;
                    frame.isStriped(&rows);
                    return std::pair(frame.currentStrip() / std::max(rows, 1L), blocksOf(frame.height(), rows));
                });
}

IoImageDataDevice& JsonFileDevice::ImageData::target() const {
    if (!inner_)
        throw std::logic_error("JsonFileDevice::ImageData::idd imageDataDevice not available");
    return *inner_;
}

void JsonFileDevice::ImageData::readCurrentPlaneRect(void*, long, const Rectangle&) {
    throw std::logic_error("JsonFileDevice::ImageData::readCurrentPlane: not implemented");
}

void JsonFileDevice::ImageData::writeCurrentPlaneRect(const void*, long, const Rectangle&) {
    throw std::logic_error("JsonFileDevice::ImageData::writeCurrentPlane: not implemented");
}

// ---- One file per component

JsonFileDevice::ImageDataN::ImageDataN(std::vector<std::shared_ptr<ImageData>> parts,
                                       detail::FrameDestination destination)
    : destination_(std::move(destination)), parts_(std::move(parts)) {
    if (parts_.empty())
        throw std::invalid_argument("JsonFileDevice::ImageDataN: a frame needs at least one file");
}

JsonFileDevice::ImageDataN::~ImageDataN() {
    // A write not closed: the parts drop their new files, and the set names none for the frame.
    entry_.withdraw();
}

bool JsonFileDevice::ImageDataN::open(OpenMode mode) {
    // No file is cut before every file is known to be writable, and once: two parts writing one file
    // would leave neither.
    if (mode & Write) {
        entry_.check();
        std::set<std::filesystem::path> files;
        for (const auto& p : parts_) {
            p->checkWritable();
            std::error_code error;
            std::filesystem::path file = std::filesystem::weakly_canonical(p->path(), error);
            if (error)
                file = p->path();
            if (!files.insert(file).second)
                throw std::runtime_error(
                    "JsonFileDevice::ImageDataN::open: " + detail::quotedText(p->path()) +
                    " holds two components of the frame; it is not written");
        }
    }
    if (!IoImageDataDevice::open(mode))
        return false;
    auto write = (mode & Write) ? std::make_unique<detail::FrameWrite>(destination_) : nullptr;
    // A failed open leaves none of the files open, and drops the new ones.
    std::size_t opened = 0;
    const auto closeOpened = [&] {
        for (std::size_t i = 0; i < opened; ++i)
            try {
                parts_[i]->close();
            } catch (...) {
                // Only after another failure, which is the one reported.
            }
        IoImageDataDevice::open(NotOpen);
    };
    try {
        for (; opened < parts_.size(); ++opened) {
            passPropertiesTo(*parts_[opened]);
            const bool done =
                write ? parts_[opened]->openStaged(mode, write->staging()) : parts_[opened]->open(mode);
            if (!done) {
                closeOpened();
                return false;
            }
        }
        if (write)
            entry_.enter();
    } catch (...) {
        closeOpened();
        throw;
    }
    write_ = std::move(write);
    return IoImageDataDevice::open(parts_.front()->openMode());
}

void JsonFileDevice::ImageDataN::close() {
    IoImageDataDevice::close();
    const std::unique_ptr<detail::FrameWrite> write = std::move(write_);
    const auto reached = std::count_if(parts_.begin(), parts_.end(),
                                       [](const std::shared_ptr<ImageData>& p) { return p->writeComplete(); });
    // Every file is closed, so that each writes what it holds; the first failure is reported, and the new
    // files go with the write.
    std::exception_ptr failure;
    for (const auto& p : parts_)
        try {
            if (p->openMode() != NotOpen)
                p->close();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    try {
        if (failure)
            std::rethrow_exception(failure);
        if (write)
            write->finish(static_cast<long>(reached), static_cast<long>(parts_.size()),
                          "JsonFileDevice::ImageDataN::close", "the frame's files");
    } catch (...) {
        entry_.withdraw();
        throw;
    }
    entry_.keep();
}

IoImageDataDevice& JsonFileDevice::ImageDataN::target() const {
    if (plane_ < 0 || static_cast<std::size_t>(plane_) >= parts_.size())
        throw std::out_of_range("JsonFileDevice::ImageDataN: plane " + std::to_string(plane_) +
                                " of a frame of " + std::to_string(parts_.size()) + " planes");
    return *parts_[static_cast<std::size_t>(plane_)];
}

long JsonFileDevice::ImageDataN::planes() const {
    return static_cast<long>(parts_.size());
}

long JsonFileDevice::ImageDataN::currentPlane() const {
    return plane_;
}

void JsonFileDevice::ImageDataN::setCurrentPlane(long plane) {
    plane_ = plane;
}

// ---- Forwarding

namespace detail {

void ForwardingImageData::passPropertiesTo(IoImageDataDevice& device) const {
    // What the caller set on this device governs the reads of the presented one.
    device.setPropertyInt(StopOnError, propertyInt(StopOnError));
    device.setPropertyInt(Threads, propertyInt(Threads));
    device.setAbortFlag(abortFlag());
}

IoImageDataDevice& ForwardingImageData::transferTarget() {
    // The setters are not virtual: what the caller set after open is passed on here.
    IoImageDataDevice& device = target();
    passPropertiesTo(device);
    return device;
}

const void* ForwardingImageData::memoryMappedPlane() const {
    return target().memoryMappedPlane();
}
bool ForwardingImageData::isTiled(long* w, long* h) const {
    return target().isTiled(w, h);
}
bool ForwardingImageData::isStriped(long* rows) const {
    return target().isStriped(rows);
}
IoImageDataDevice::Interpretation ForwardingImageData::interpretation() const {
    return target().interpretation();
}
IoImageDataDevice::DataFormat ForwardingImageData::dataFormat() const {
    return target().dataFormat();
}
long ForwardingImageData::width() const {
    return target().width();
}
long ForwardingImageData::height() const {
    return target().height();
}
long ForwardingImageData::bitsPerComponentUsed() const {
    return target().bitsPerComponentUsed();
}
long ForwardingImageData::bitsPerComponentStored() const {
    return target().bitsPerComponentStored();
}
long ForwardingImageData::componentsPerPixel() const {
    return target().componentsPerPixel();
}
long ForwardingImageData::lineAlignment() const {
    return target().lineAlignment();
}
long ForwardingImageData::planes() const {
    return target().planes();
}
long ForwardingImageData::currentPlane() const {
    return target().currentPlane();
}
void ForwardingImageData::setCurrentPlane(long plane) {
    target().setCurrentPlane(plane);
}
long ForwardingImageData::currentTileX() const {
    return target().currentTileX();
}
long ForwardingImageData::currentTileY() const {
    return target().currentTileY();
}
void ForwardingImageData::setCurrentTile(long x, long y) {
    target().setCurrentTile(x, y);
}
long ForwardingImageData::currentStrip() const {
    return target().currentStrip();
}
void ForwardingImageData::setCurrentStrip(long y) {
    target().setCurrentStrip(y);
}
void ForwardingImageData::readCurrentPlane(void* dst, long stride) {
    transferTarget().readCurrentPlane(dst, stride);
}
void ForwardingImageData::readCurrentTile(void* dst, long stride) {
    transferTarget().readCurrentTile(dst, stride);
}
void ForwardingImageData::readCurrentStrip(void* dst, long stride) {
    transferTarget().readCurrentStrip(dst, stride);
}
void ForwardingImageData::writeCurrentPlane(const void* src, long stride) {
    transferTarget().writeCurrentPlane(src, stride);
}
void ForwardingImageData::writeCurrentTile(const void* src, long stride) {
    transferTarget().writeCurrentTile(src, stride);
}
void ForwardingImageData::writeCurrentStrip(const void* src, long stride) {
    transferTarget().writeCurrentStrip(src, stride);
}
void ForwardingImageData::readCurrentPlaneRect(void* dst, long stride, const Rectangle& r) {
    transferTarget().readCurrentPlaneRect(dst, stride, r);
}
void ForwardingImageData::writeCurrentPlaneRect(const void* src, long stride, const Rectangle& r) {
    transferTarget().writeCurrentPlaneRect(src, stride, r);
}

} // namespace detail

} // namespace Zan
