// The image file facade: device choice by name, forwards, typed records and whole-file operations.

#include <imagefile/IoImageFile.h>

#include <io/IoFile.h>
#include <io/detail/StagedFiles.h>
#include <jsonset/JsonFileDevice.h>
#include <qpx/QpxFileDevice.h>
#include <tiff/TifFileDevice.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace Zan {

namespace {

// The device kinds in the order their name tests are tried.
enum class Kind { None, Native, Tiff, JsonSet };

// Asks the native test first, then TIFF, then the JSON set, and returns the first kind that
// accepts; a name that several tests accept gets the earliest. The template lets narrow and wide
// names reach each device's test unchanged.
template <typename Name>
Kind kindOf(const Name& name) {
    if (QpxFileDevice::isAcceptableFilename(name))
        return Kind::Native;
    if (TifFileDevice::isAcceptableFilename(name))
        return Kind::Tiff;
    if (JsonFileDevice::isAcceptableFilename(name))
        return Kind::JsonSet;
    return Kind::None;
}

// The first kind that accepts both names; a kind accepting only one of them is not tried further.
Kind kindOf(const std::string& from, const std::string& to) {
    // Both names must pass the same device's test. A name only the native test accepts, paired
    // with one only the TIFF test accepts, gives None, and the whole-file operations then throw
    // instead of converting between formats.
    if (QpxFileDevice::isAcceptableFilename(from) && QpxFileDevice::isAcceptableFilename(to))
        return Kind::Native;
    if (TifFileDevice::isAcceptableFilename(from) && TifFileDevice::isAcceptableFilename(to))
        return Kind::Tiff;
    if (JsonFileDevice::isAcceptableFilename(from) && JsonFileDevice::isAcceptableFilename(to))
        return Kind::JsonSet;
    return Kind::None;
}

// A device of the kind over the name; with no name, one bound to no file.
template <typename... Name>
std::unique_ptr<IoImageFileDevice> makeDevice(Kind kind, const Name&... name) {
    // With an empty name pack each device is made by its default constructor, bound to no file;
    // wholeFileOperation relies on this to probe a kind without touching any file.
    switch (kind) {
    case Kind::Native:
        return std::make_unique<QpxFileDevice>(name...);
    case Kind::Tiff:
        return std::make_unique<TifFileDevice>(name...);
    case Kind::JsonSet:
        return std::make_unique<JsonFileDevice>(name...);
    case Kind::None:
        break;
    }
    // Reached only for None; createIoImageFileDevice passes this null on, leaving an IoImageFile
    // with no device.
    return nullptr;
}

// The work of a whole-file operation: the kind's own when its images span several files, else the file
// system's. onFiles(IoFile&) and onFileSystem() return the result.
template <typename OnFiles, typename OnFileSystem>
bool wholeFileOperation(Kind kind, OnFiles onFiles, OnFileSystem onFileSystem) {
    // The device lives only for this call and opens nothing; it exists only so its dynamic type
    // can be tested for IoFile.
    const std::unique_ptr<IoImageFileDevice> device = makeDevice(kind);
    // A device type that is also an IoFile does the operation itself, so that every file its
    // images span is handled together; other kinds get the single-file filesystem path.
    if (const auto* files = dynamic_cast<const IoFile*>(device.get()))
        return onFiles(*files);
    return onFileSystem();
}

} // namespace

// Null when no device kind accepts the name.
std::unique_ptr<IoImageFileDevice> IoImageFile::createIoImageFileDevice(const std::string& name) {
    return makeDevice(kindOf(name), name);
}

std::unique_ptr<IoImageFileDevice> IoImageFile::createIoImageFileDevice(const std::wstring& name) {
    return makeDevice(kindOf(name), name);
}

// The device may be null; open then fails and the other members throw.
IoImageFile::IoImageFile(std::unique_ptr<IoImageFileDevice>&& device) : device_(std::move(device)) {}

IoImageFile::IoImageFile(const std::string& name) : device_(createIoImageFileDevice(name)) {}

IoImageFile::IoImageFile(const std::wstring& name) : device_(createIoImageFileDevice(name)) {}

IoImageFile::~IoImageFile() = default;

// Every forwarding member except open goes through here, so calling one without a device throws
// logic_error instead of dereferencing null.
IoImageFileDevice& IoImageFile::device() const {
    if (!device_)
        throw std::logic_error("IoImageFile: no device");
    return *device_;
}

bool IoImageFile::open(IoDevice::OpenMode mode, IoImageFileDevice::OpenOptions options, int* errorCode) {
    // Returns false rather than throwing without a device, so an unsupported name given to the
    // constructors shows up as a failed open.
    return device_ && device_->open(mode, options, errorCode);
}

void IoImageFile::close() {
    device().close();
}

IoDevice::OpenMode IoImageFile::openMode() const {
    return device().openMode();
}

std::string IoImageFile::filename() const {
    return device().filename();
}

unsigned IoImageFile::sequenceCount() {
    return device().sequenceCount();
}

bool IoImageFile::sequenceIndex(const std::vector<unsigned>& loopIndexes, unsigned* sequenceIndex) {
    return device().sequenceIndex(loopIndexes, sequenceIndex);
}

std::vector<unsigned> IoImageFile::loopIndexes(unsigned sequenceIndex) {
    return device().loopIndexes(sequenceIndex);
}

std::vector<std::vector<unsigned>> IoImageFile::allLoopIndexes() {
    return device().allLoopIndexes();
}

std::unique_ptr<IoImageDataDevice> IoImageFile::imageData(unsigned sequenceIndex) {
    return device().imageData(sequenceIndex);
}

bool IoImageFile::isOpen() const {
    // Throws logic_error without a device, because openMode goes through device().
    return openMode() != IoDevice::NotOpen;
}

bool IoImageFile::isOpenForRead() const {
    return (openMode() & IoDevice::Read) != 0;
}

bool IoImageFile::isOpenForWrite() const {
    // Write, append and update each count as writing; a mode with read and write flags satisfies
    // both this and isOpenForRead.
    return (openMode() & (IoDevice::Write | IoDevice::Append | IoDevice::Update)) != 0;
}

IoImageFile::Attributes IoImageFile::attributes() {
    Attributes record;
    // The record starts default-constructed and is filled from the device's JSON by its
    // serializer, so any field the serializer leaves alone keeps its default.
    nlohmann::adl_serializer<Attributes>::from_json(device().attributes(), record);
    return record;
}

IoImageFile::Metadata IoImageFile::metadata() {
    Metadata record;
    nlohmann::adl_serializer<Metadata>::from_json(device().metadata(), record);
    return record;
}

IoImageFile::FrameMetadata IoImageFile::frameMetadata(unsigned sequenceIndex) {
    FrameMetadata record;
    nlohmann::adl_serializer<FrameMetadata>::from_json(device().frameMetadata(sequenceIndex, std::string()),
                                                       record);
    return record;
}

std::vector<IoImageFile::ExperimentLoop> IoImageFile::experiment() {
    std::vector<ExperimentLoop> loops;
    nlohmann::adl_serializer<std::vector<ExperimentLoop>>::from_json(device().experiment(), loops);
    return loops;
}

IoImageFile::TextInfo IoImageFile::textInfo() {
    TextInfo record;
    nlohmann::adl_serializer<TextInfo>::from_json(device().textInfo(), record);
    return record;
}

void IoImageFile::setAttributes(const Attributes& attributes) {
    // The setters encode through the same adl_serializer specialisations that the getters decode
    // with.
    device().setAttributes(nlohmann::json(attributes));
}

void IoImageFile::setMetadata(const Metadata& metadata) {
    device().setMetadata(nlohmann::json(metadata));
}

void IoImageFile::setFrameMetadata(unsigned sequenceIndex, const FrameMetadata& frameMetadata) {
    device().setFrameMetadata(sequenceIndex, nlohmann::json(frameMetadata));
}

void IoImageFile::setExperiment(const std::vector<ExperimentLoop>& experiment) {
    device().setExperiment(nlohmann::json(experiment));
}

void IoImageFile::setTextInfo(const TextInfo& textInfo) {
    device().setTextInfo(nlohmann::json(textInfo));
}

bool IoImageFile::deleteFile(const std::string& name) {
    const Kind kind = kindOf(name);
    // An unsupported name throws; false is kept for an operation that was tried and failed.
    if (kind == Kind::None)
        throw std::runtime_error("Unsupported format!");
    return wholeFileOperation(
        kind, [&](const IoFile& files) { return files.deleteFile(name); },
        [&] {
            // A file that is not there counts as deleted.
            std::error_code error;
            // The error_code overload reports no error when the file is absent, so a missing file
            // counts as deleted; any other failure gives false.
            std::filesystem::remove(name, error);
            return !error;
        });
}

bool IoImageFile::copyFile(const std::string& from, const std::string& to, bool overwrite) {
    // The two names must share a kind; see kindOf above.
    const Kind kind = kindOf(from, to);
    if (kind == Kind::None)
        throw std::runtime_error("Unsupported format or from/to differ!");
    return wholeFileOperation(
        kind, [&](const IoFile& files) { return files.copyFile(from, to, overwrite); },
        [&] {
            namespace fs = std::filesystem;
            std::error_code error;
            // Without overwrite an existing target is left alone; a file is not copied onto itself.
            if ((!overwrite && fs::exists(to, error)) || fs::equivalent(from, to, error))
                return false;
            // Written beside the target and renamed over it once whole: a copy that fails leaves the target
            // as it was, and a target hard-linked from elsewhere is not written through.
            try {
                detail::StagedFiles staged;
                staged.stageCopy(to, from, detail::StagedFiles::Links::Follow);
                // commit's result is negated: a false result from commit is what yields true here.
                return !staged.commit();
            } catch (const std::system_error&) {
                // Only system_error becomes false; any other exception from staging or commit
                // still reaches the caller.
                return false;
            }
        });
}

bool IoImageFile::moveFile(const std::string& from, const std::string& to) {
    const Kind kind = kindOf(from, to);
    if (kind == Kind::None)
        throw std::runtime_error("Unsupported format or from/to differ!");
    return wholeFileOperation(
        kind, [&](const IoFile& files) { return files.moveFile(from, to); },
        [&] {
            std::error_code error;
            // Any failure becomes false instead of an exception.
            std::filesystem::rename(from, to, error);
            return !error;
        });
}

} // namespace Zan
