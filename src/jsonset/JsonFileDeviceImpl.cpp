// The JSON image-set device's implementation: opening, the description document with its cached parts,
// writing it back, frame entries and the loop-index table.

#include <jsonset/detail/JsonFileDeviceImpl.h>
#include <jsonset/detail/JsonSetPaths.h>
#include <jsonset/detail/StoredJson.h>

#include <io/StringConversions.h>
#include <io/detail/FileNames.h>
#include <io/detail/QuotedText.h>
#include <io/detail/StagedFiles.h>
#include <metadata/JsonBridge.h>
#include <metadata/detail/CheckedReads.h>
#include <metadata/detail/ExperimentLoops.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace Zan {

namespace {

using json = nlohmann::json;

constexpr IoDevice::OpenMode anyAccess =
    IoDevice::Read | IoDevice::Write | IoDevice::Append | IoDevice::Update;
constexpr IoDevice::OpenMode readAccess = IoDevice::Read | IoDevice::Update;
constexpr IoDevice::OpenMode writeAccess = IoDevice::Write | IoDevice::Append | IoDevice::Update;

// How deep a description may nest: deeper ones would overflow the stack in the JSON library's recursive
// copies and prints. A part stored in it lies one level down, a frame's member three ("frames", the entry).
constexpr std::size_t descriptionLevels = JsonMetadata::detail::maxJsonNesting;
constexpr std::size_t partLevels = descriptionLevels - 1;
constexpr std::size_t frameMemberLevels = descriptionLevels - 3;

// The bytes a member key: value adds to an object's compact text (its quotes, colon and comma).
std::int64_t memberBytes(const std::string& key, std::uint64_t valueBytes) {
    return static_cast<std::int64_t>(key.size() + 4 + valueBytes);
}

// An entry that names its frame's files: a non-empty "files" array.
bool namesFiles(const json& entry) {
    const json* files = JsonMetadata::detail::member(entry, "files");
    return files && files->is_array() && !files->empty();
}

} // namespace

namespace detail {

void FrameEntry::check() const {
    if (!link)
        return;
    if (!link->set)
        throw std::logic_error("JsonFileDevice::ImageData::open: the set was closed after it handed out the "
                               "frame, which it names; the frame is not written");
    link->set->checkFrameIndex(seqIndex, "JsonFileDevice::ImageData::open");
}

void FrameEntry::enter() {
    if (link && link->set) {
        entriesBefore = link->set->enterFrame(seqIndex, files, "JsonFileDevice::ImageData::open");
        entered = true;
    }
}

void FrameEntry::withdraw() noexcept {
    if (entered && link && link->set)
        link->set->withdrawFrame(seqIndex, files, entriesBefore);
    entered = false;
}

} // namespace detail

IoDevice::OpenMode toFileOpenMode(IoImageDataDevice::OpenMode mode) {
    return (mode & IoImageDataDevice::Write) ? IoDevice::Write : IoDevice::Read;
}

JsonFileDevice::Impl::Impl(std::wstring fileName) : fileName_(std::move(fileName)) {}

JsonFileDevice::Impl::Impl(unsigned long, const void*) {
    throw std::logic_error("JsonFileDevice::Impl::Impl construction from memory not supported");
}

JsonFileDevice::Impl::~Impl() {
    // A new document whose writer leaves by an exception goes with its frames: written back, it would
    // replace only part of the old set, which stays whole instead.
    if (newSet_ && std::uncaught_exceptions() > exceptionsAtOpen_) {
        dirty_ = 0;
        replacePending_ = false;
        newSet_.reset();
    }
    try {
        close();
    } catch (...) {
        // A destructor reports nothing; flush and close report a failed write to whoever calls them.
    }
    unlinkFrames();
    // However large the document, letting it go allocates nothing, so nothing can be thrown from here.
    for (Cached* cached : {&document_, &attributes_, &metadata_, &experiment_, &loops_, &textInfo_})
        detail::releaseJson(cached->value);
}

void JsonFileDevice::Impl::unlinkFrames() noexcept {
    if (link_) {
        link_->set = nullptr;
        link_.reset();
    }
}

std::string JsonFileDevice::Impl::filename() const {
    return StringConversions::wstring_to_utf8(fileName_);
}

void JsonFileDevice::Impl::resetCaches() {
    for (Cached* cached : {&document_, &attributes_, &metadata_, &experiment_, &loops_, &textInfo_}) {
        detail::releaseJson(cached->value);
        *cached = {};
    }
    documentFileBytes_ = 0;
    addedBytes_ = 0;
    namedFrames_.reset();
    framesLoaded_ = false;
    framesFollowEntries_ = false;
    frames_ = JsonMetadata::FrameCoordinates();
}

bool JsonFileDevice::Impl::open(IoDevice::OpenMode mode) {
    // Reopening an open device must not drop its pending changes.
    if (mode_ != IoDevice::NotOpen)
        close();
    unlinkFrames();
    mode_ = IoDevice::NotOpen;
    // The link of the frame devices this opening hands out, made before anything changes.
    auto link = std::make_shared<detail::SetLink>(detail::SetLink{this});
    // The modes that start a new document do not cut the file they open: it is replaced by the new one, and
    // the frames written for it replace theirs, all together when the document is written back; until then,
    // and when that fails, the old set (description and frames) is as it was.
    std::ios::openmode streamMode{};
    switch (mode) {
    case IoDevice::Read:
        streamMode = std::ios::in | std::ios::binary;
        break;
    case IoDevice::Write:
        if (fileName_.empty()) {
            // A set built in memory only: there is nothing to open and nothing to write back.
            resetCaches();
            dirty_ = 0;
            replacePending_ = false;
            newSet_.reset();
            link_ = std::move(link);
            mode_ = mode;
            return true;
        }
        [[fallthrough]];
    case IoDevice::Write | IoDevice::Update:
        // A new document reads nothing of the file it replaces: no stream is opened over it.
        break;
    case IoDevice::Read | IoDevice::Update:
        streamMode = std::ios::in | std::ios::out | std::ios::binary;
        break;
    case IoDevice::Update:
        streamMode = std::ios::in | std::ios::out | std::ios::app | std::ios::ate | std::ios::binary;
        break;
    default:
        throw std::logic_error("JsonFileDevice: Unrecognized open mode");
    }
    bool replaces = false;
    std::shared_ptr<detail::StagedFiles> staging;
    try {
        const std::string name = filename();
        // The system would end the name at a zero character and open or replace another file.
        if (detail::holdsZero(name)) {
            errno = EINVAL;
            return false;
        }
        // Only a regular file holds a description: opening a FIFO would block for good, and a device has no
        // document to give. The refusal leaves in errno what open(2) gives for such names.
        std::error_code statusError;
        const auto named = std::filesystem::status(name, statusError).type();
        if (named == std::filesystem::file_type::directory) {
            errno = EISDIR;
            return false;
        }
        if (named != std::filesystem::file_type::regular && named != std::filesystem::file_type::not_found &&
            !statusError) {
            errno = ENXIO;
            return false;
        }
        if (mode & writeAccess) {
            // The description is written where it is named, never through a symbolic link. As open(2) with
            // O_NOFOLLOW does, the refusal leaves its reason in errno.
            std::error_code error;
            const auto type = std::filesystem::symlink_status(name, error).type();
            if (type == std::filesystem::file_type::symlink ||
                type == std::filesystem::file_type::directory) {
                errno = type == std::filesystem::file_type::symlink ? ELOOP : EISDIR;
                return false;
            }
            if (mode & IoDevice::Write) {
                // A new description replaces the file at write-back; one that is missing is made by that
                // write-back too, so that a set whose writing fails leaves no file at its name. Until then
                // an empty file staged beside it stands for it: its folder takes new files.
                replaces = true;
                staging = std::make_shared<detail::StagedFiles>();
                if (type == std::filesystem::file_type::not_found) {
                    if (const auto failure =
                            staging->stage(name, std::string_view(), detail::StagedFiles::Links::Replace)) {
                        errno = failure.code.value();
                        return false;
                    }
                } else if (::faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) != 0) {
                    // Replaced only by whoever may write it, as open(2) would decide; reading it is not
                    // needed (a file of mode 0200 is written).
                    return false;
                }
            }
        }
        std::fstream stream;
        if (!(mode & IoDevice::Write)) {
            stream.open(name, streamMode);
            if (!stream.is_open())
                return false;
        }
        if (stream_.is_open())
            stream_.close();
        stream_ = std::move(stream);
    } catch (const std::runtime_error&) {
        return false;
    }
    // What an earlier opening cached belongs to the file as it was then: a truncating open must not
    // write the old document back, and a reopened file is read afresh.
    resetCaches();
    dirty_ = 0;
    replacePending_ = replaces;
    newSet_ = std::move(staging);
    exceptionsAtOpen_ = std::uncaught_exceptions();
    link_ = std::move(link);
    mode_ = mode;
    return true;
}

void JsonFileDevice::Impl::close() {
    // The device is closed whatever the write-back does; its failure is reported afterwards. Frames staged
    // for a new document that was not written go with it.
    struct Closer {
        Impl& impl;
        ~Closer() {
            impl.mode_ = IoDevice::NotOpen;
            impl.unlinkFrames();
            impl.newSet_.reset();
            if (impl.stream_.is_open())
                impl.stream_.close();
        }
    } closer{*this};
    flush();
}

void JsonFileDevice::Impl::flush() {
    const bool document = dirty_ || replacePending_, frames = newSet_ && !newSet_->empty();
    if (!(document || frames) || fileName_.empty() || !(stream_.is_open() || newSet_) ||
        !(mode_ & writeAccess)) {
        dirty_ = 0;
        replacePending_ = false;
        return;
    }
    if (const std::string refusal = detail::writeRefusal(filename()); !refusal.empty())
        throw std::runtime_error("JsonFileDevice::flush: " + detail::quotedText(filename()) + " " + refusal +
                                 "; the description is not written through it");
    // Written beside the file and renamed over it, with the frames written for a new document: a failure
    // leaves the set as it was, and the changes stay pending for another try.
    detail::StagedFiles own;
    detail::StagedFiles& staged = newSet_ ? *newSet_ : own;
    // A new document opened over an old file and left empty replaces it with an empty file.
    if (document)
        if (const auto failure =
                staged.stage(filename(), dirty_ ? document_.value.dump(2, ' ', false) : std::string(),
                             detail::StagedFiles::Links::Replace))
            failure.raise("JsonFileDevice::flush: ");
    if (const auto failure = staged.commit())
        failure.raise("JsonFileDevice::flush: ");
    dirty_ = 0;
    replacePending_ = false;
}

void JsonFileDevice::Impl::checkOpen() const {
    if (!(mode_ & anyAccess))
        throw std::logic_error("JsonFileDevice: not open");
}

void JsonFileDevice::Impl::checkReadAccess() const {
    if (!(mode_ & readAccess))
        throw std::logic_error("JsonFileDevice: not open for reading");
}

void JsonFileDevice::Impl::checkWriteAccess() const {
    if (!(mode_ & writeAccess))
        throw std::logic_error("JsonFileDevice: not open for writing");
}

// ---- Document and cached parts

json& JsonFileDevice::Impl::cachedJson() {
    if (document_.loaded)
        return document_.value;
    json document = json::object();
    if (stream_.is_open() && !(mode_ & IoDevice::Write)) {
        stream_.clear();
        stream_.seekg(0, std::ios::end);
        const std::streamoff bytes = stream_.tellg();
        stream_.seekg(0);
        // Nesting is refused as it is read, before what would be refused is built.
        document = detail::parseWithinNesting(stream_, descriptionLevels, "JsonFileDevice: description");
        documentFileBytes_ = bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
        // Parsing reads to the end of the file; the stream must stay usable for writing back.
        stream_.clear();
    }
    document_.value = std::move(document);
    document_.loaded = true;
    return document_.value;
}

const json& JsonFileDevice::Impl::cachedAttributes() {
    if (attributes_.loaded)
        return attributes_.value;
    const json& document = cachedJson();
    const auto stored = document.find("attributes");
    if (stored == document.end() || !stored->is_object())
        throw std::runtime_error("JsonFileDevice: object attributes missing");
    json attributes = *stored;
    fixMissingAttributes(attributes);
    attributes_.value = std::move(attributes);
    attributes_.loaded = true;
    return attributes_.value;
}

json JsonFileDevice::Impl::loadExperiment(bool pointLists) {
    const json& document = cachedJson();
    const auto stored = document.find("experiment");
    if (stored == document.end() || !stored->is_array() || stored->empty())
        return defaultExperiment(cachedAttributes(), maxFrames);
    json experiment = *stored;
    fixMissingExperiment(experiment, maxFrames, pointLists);
    return experiment;
}

const json& JsonFileDevice::Impl::cachedExperiment() {
    if (!experiment_.loaded)
        experiment_ = {true, loadExperiment(true)};
    return experiment_.value;
}

const json& JsonFileDevice::Impl::cachedLoops() {
    if (experiment_.loaded)
        return experiment_.value;
    if (!loops_.loaded)
        loops_ = {true, loadExperiment(false)};
    return loops_.value;
}

const json& JsonFileDevice::Impl::cachedGlobalMetadata() {
    if (metadata_.loaded)
        return metadata_.value;
    const json& document = cachedJson();
    const auto stored = document.find("metadata");
    json metadata;
    if (stored != document.end() && stored->is_object()) {
        metadata = *stored;
    } else {
        const json& experiment = cachedLoops();
        metadata = defaultGlobalMetadata(cachedAttributes(), experiment, maxFrames);
    }
    metadata_.value = std::move(metadata);
    metadata_.loaded = true;
    return metadata_.value;
}

const json& JsonFileDevice::Impl::cachedTextInfo() {
    if (textInfo_.loaded)
        return textInfo_.value;
    const json& document = cachedJson();
    const auto stored = document.find("textInfo");
    textInfo_.value = stored != document.end() && stored->is_object() ? *stored : json();
    textInfo_.loaded = true;
    return textInfo_.value;
}

const JsonMetadata::FrameCoordinates& JsonFileDevice::Impl::cachedFrames() {
    if (framesLoaded_) {
        // A frame entry that names files since (a frame written) counts at once.
        if (framesFollowEntries_ && frames_.frameCount() != namedFrameEnd())
            frames_ = JsonMetadata::FrameCoordinates(namedFrameEnd());
        return frames_;
    }
    const json& attributes = cachedAttributes();
    const json& experiment = cachedLoops();
    const IoImageFile::Attributes a = countedAttributes(attributes, maxFrames);
    const auto loops = experiment.get<std::vector<IoImageFile::ExperimentLoop>>();

    std::vector<std::int64_t> declared;
    declared.reserve(loops.size());
    for (const IoImageFile::ExperimentLoop& loop : loops)
        declared.push_back(loop.count);
    const std::uint64_t product =
        JsonMetadata::FrameCoordinates::declaredFrames(declared, a.sequenceCount, maxFrames);

    // A set whose loops give no frame still has each frame entry that names files reachable.
    if (product > 0) {
        const std::vector<std::uint32_t> counts(declared.begin(), declared.end());
        frames_ = JsonMetadata::FrameCoordinates::ofCounts(counts, maxFrames);
    } else {
        frames_ = JsonMetadata::FrameCoordinates(namedFrameEnd());
    }
    framesFollowEntries_ = product == 0;
    framesLoaded_ = true;
    return frames_;
}

std::uint64_t JsonFileDevice::Impl::storedBytes() const {
    if (addedBytes_ >= 0)
        return documentFileBytes_ + static_cast<std::uint64_t>(addedBytes_);
    const auto removed = static_cast<std::uint64_t>(-addedBytes_);
    return removed < documentFileBytes_ ? documentFileBytes_ - removed : 0;
}

std::uint64_t JsonFileDevice::Impl::namedFrameEnd() {
    if (!namedFrames_) {
        const json& document = cachedJson();
        const json* frames = JsonMetadata::detail::member(document, "frames");
        std::uint64_t end = frames && frames->is_array() ? frames->size() : 0;
        while (end > 0 && !namesFiles((*frames)[end - 1]))
            --end;
        namedFrames_ = end;
    }
    return *namedFrames_;
}

std::uint64_t JsonFileDevice::Impl::declaredFrameCount() {
    const json& document = cachedJson();
    const json* attributes = JsonMetadata::detail::member(document, "attributes");
    const json* count = attributes ? JsonMetadata::detail::member(*attributes, "sequenceCount") : nullptr;
    if (!count || !count->is_number())
        return 0;
    const std::int64_t declared = JsonMetadata::jsonToInt64(*count);
    return declared <= 0 ? 0 : std::min(static_cast<std::uint64_t>(declared), maxFrames);
}

void JsonFileDevice::Impl::checkFrameIndex(unsigned seqIndex, const char* operation) {
    const std::uint64_t entries = storedFrameEntries();
    // Within the margin past the entries whatever the set declares: the attributes need not be read.
    if (seqIndex < maxFrames && seqIndex < entries + frameIndexMargin)
        return;
    const std::uint64_t declared = declaredFrameCount();
    const std::uint64_t end = std::max(declared, entries);
    if (seqIndex >= maxFrames)
        throw std::runtime_error(std::string(operation) + ": seqIndex out of range: frame " +
                                 std::to_string(seqIndex) + " lies beyond the most frames a set holds (" +
                                 std::to_string(maxFrames) + ")");
    if (seqIndex >= end + frameIndexMargin)
        throw std::runtime_error(
            std::string(operation) + ": seqIndex out of range: frame " + std::to_string(seqIndex) +
            " lies more than " + std::to_string(frameIndexMargin) + " frames past the set's end (" +
            std::to_string(declared) + " frames declared, " + std::to_string(entries) + " entries stored)");
}

std::uint64_t JsonFileDevice::Impl::storedFrameEntries() {
    const json& document = cachedJson();
    const auto frames = document.is_object() ? document.find("frames") : document.end();
    return frames != document.end() && frames->is_array() ? frames->size() : 0;
}

const json* JsonFileDevice::Impl::storedFrame(unsigned seqIndex) {
    json& document = cachedJson();
    const auto frames = document.is_object() ? document.find("frames") : document.end();
    if (frames != document.end() && frames->is_array() && frames->size() > seqIndex)
        return &(*frames)[seqIndex];
    // An entry a writable device could create reads as none; any other index is out of range.
    if (!(mode_ & writeAccess) || seqIndex >= maxFrames)
        throw std::runtime_error("JsonFileDevice: seqIndex out of range");
    return nullptr;
}

json& JsonFileDevice::Impl::cachedFrame(unsigned seqIndex) {
    // A writer may learn its frame count only at the end, so entries grow past the declared count; the
    // margin past the set's end bounds them, so a stray index never appends millions of entries.
    json& document = cachedJson();
    if (storedFrame(seqIndex))
        return document["frames"][seqIndex];
    checkFrameIndex(seqIndex, "JsonFileDevice");
    makeObject(document);
    const bool made = !document.contains("frames");
    json& entries = document["frames"];
    if (!entries.is_array()) {
        addedBytes_ -= made ? 0 : memberBytes("frames", detail::jsonTextBytes(entries));
        detail::releaseJson(entries);
        entries = json::array();
        addedBytes_ += memberBytes("frames", 2);
    }
    auto& array = entries.get_ref<json::array_t&>();
    const std::size_t before = array.size();
    try {
        // All or none: an allocation that fails leaves the entries as they were.
        array.resize(std::size_t{seqIndex} + 1, json::object());
    } catch (...) {
        if (made) {
            document.erase("frames");
            addedBytes_ -= memberBytes("frames", 2);
        }
        throw;
    }
    // Each "{}" and its comma.
    addedBytes_ += static_cast<std::int64_t>(3 * (array.size() - before));
    dirty_ = 1;
    return array[seqIndex];
}

void JsonFileDevice::Impl::makeObject(json& value) {
    if (value.is_object())
        return;
    json object = json::object();
    addedBytes_ += 2 - static_cast<std::int64_t>(detail::jsonTextBytes(value));
    detail::releaseJson(value);
    value = std::move(object);
}

void JsonFileDevice::Impl::putMember(json& container, const char* key, json&& value,
                                     std::uint64_t valueBytes) {
    makeObject(container);
    const auto stored = container.find(key);
    if (stored != container.end()) {
        addedBytes_ -= memberBytes(key, detail::jsonTextBytes(*stored));
        detail::releaseJson(*stored);
        *stored = std::move(value);
    } else {
        container.emplace(key, std::move(value));
    }
    addedBytes_ += memberBytes(key, valueBytes);
}

std::uint64_t JsonFileDevice::Impl::enterFrame(unsigned seqIndex, const json& files, const char* operation) {
    const std::uint64_t entries = storedFrameEntries();
    storeFrameMember(seqIndex, "files", files, operation);
    return entries;
}

void JsonFileDevice::Impl::withdrawFrame(unsigned seqIndex, const json& files,
                                         std::uint64_t entriesBefore) noexcept {
    json& document = document_.value;
    const auto entries = document.is_object() ? document.find("frames") : document.end();
    if (!document_.loaded || entries == document.end() || !entries->is_array() || entries->size() <= seqIndex)
        return;
    json& entry = (*entries)[seqIndex];
    const auto named = entry.is_object() ? entry.find("files") : entry.end();
    if (!entry.is_object() || named == entry.end() || *named != files)
        return;
    addedBytes_ -= memberBytes("files", detail::jsonTextBytes(*named));
    detail::releaseJson(*named);
    entry.erase(named);
    // The entries added for the frame go with it, as long as nothing was stored in them since.
    auto& array = entries->get_ref<json::array_t&>();
    while (array.size() > entriesBefore && array.back().is_object() && array.back().empty()) {
        array.pop_back();
        addedBytes_ -= 3;
    }
    if (namedFrames_ && std::uint64_t{seqIndex} + 1 == *namedFrames_)
        namedFrames_.reset();
    dirty_ = 1;
}

std::string JsonFileDevice::Impl::absoluteFramePath(const std::string& path) const {
    return detail::locateFrame(filename(), path, detail::FrameUse::Read).path.string();
}

// ---- Operations of the interface

unsigned JsonFileDevice::Impl::sequenceCount() {
    checkReadAccess();
    return static_cast<unsigned>(cachedFrames().frameCount());
}

bool JsonFileDevice::Impl::sequenceIndex(const std::vector<unsigned>& coordinates, unsigned* seqIndex) {
    checkReadAccess();
    std::uint64_t frame = 0;
    if (!cachedFrames().frameOf(coordinates, &frame))
        return false;
    if (seqIndex)
        *seqIndex = static_cast<unsigned>(frame);
    return true;
}

std::vector<unsigned> JsonFileDevice::Impl::loopIndexes(unsigned seqIndex) {
    checkReadAccess();
    const JsonMetadata::FrameCoordinates& frames = cachedFrames();
    if (seqIndex >= frames.frameCount())
        throw std::out_of_range("JsonFileDevice::loopIndexes: frame " + std::to_string(seqIndex) +
                                " of a set of " + std::to_string(frames.frameCount()) + " frames");
    return frames.coordinates(seqIndex);
}

JsonFileDevice::Impl::LoopIndexTable JsonFileDevice::Impl::allLoopIndexes() {
    checkReadAccess();
    const JsonMetadata::FrameCoordinates& frames = cachedFrames();
    // A new document holds what its caller declared: its table is the caller's own container. A
    // description read from a file costs what it stores.
    if (mode_ & IoDevice::Write)
        return frames.callersTable("JsonFileDevice::allLoopIndexes");
    return frames.wholeTable(storedBytes(), "JsonFileDevice::allLoopIndexes");
}

json JsonFileDevice::Impl::rawMetadata() {
    checkReadAccess();
    const json& document = cachedJson();
    if (!document.is_object())
        return json();
    const auto raw = document.find("rawMetadata");
    return raw == document.end() ? json() : *raw;
}

json JsonFileDevice::Impl::attributes() {
    checkReadAccess();
    return cachedAttributes();
}

json JsonFileDevice::Impl::metadata() {
    checkReadAccess();
    return cachedGlobalMetadata();
}

json JsonFileDevice::Impl::experiment() {
    checkReadAccess();
    return cachedExperiment();
}

json JsonFileDevice::Impl::textInfo() {
    checkReadAccess();
    return cachedTextInfo();
}

void JsonFileDevice::Impl::storePart(const char* key, const json& value, Cached& cache,
                                     const char* operation) {
    checkWriteAccess();
    const std::uint64_t bytes = detail::storableJson(value, operation, {key}, partLevels);
    // The copy comes before the first change: the set stays as it was when it cannot be made.
    putMember(cachedJson(), key, json(value), bytes);
    // Only this part is built again; what was derived from it before stays as it was.
    detail::releaseJson(cache.value);
    cache = {};
    dirty_ = 1;
}

void JsonFileDevice::Impl::setAttributes(const json& value) {
    storePart("attributes", value, attributes_, "JsonFileDevice::setAttributes");
}

void JsonFileDevice::Impl::setMetadata(const json& value) {
    storePart("metadata", value, metadata_, "JsonFileDevice::setMetadata");
}

void JsonFileDevice::Impl::setExperiment(const json& value) {
    storePart("experiment", value, experiment_, "JsonFileDevice::setExperiment");
    detail::releaseJson(loops_.value);
    loops_ = {};
}

void JsonFileDevice::Impl::setTextInfo(const json& value) {
    storePart("textInfo", value, textInfo_, "JsonFileDevice::setTextInfo");
}

void JsonFileDevice::Impl::storeFrameMember(unsigned seqIndex, const char* key, const json& value,
                                            const char* operation) {
    checkWriteAccess();
    checkFrameIndex(seqIndex, operation);
    const std::uint64_t bytes = detail::storableJson(value, operation, {key, seqIndex}, frameMemberLevels);
    // The copy comes before the first change; entries added up to the frame go again when the member
    // cannot be stored.
    json copy = value;
    const std::uint64_t entriesBefore = storedFrameEntries();
    const std::uint32_t dirtyBefore = dirty_;
    const std::int64_t addedBefore = addedBytes_;
    json& entry = cachedFrame(seqIndex);
    try {
        putMember(entry, key, std::move(copy), bytes);
    } catch (...) {
        auto& entries = cachedJson()["frames"].get_ref<json::array_t&>();
        while (entries.size() > entriesBefore)
            entries.pop_back();
        dirty_ = dirtyBefore;
        addedBytes_ = addedBefore;
        throw;
    }
    // The frames of a set without loops follow the entries that name files.
    if (namedFrames_ && std::string_view(key) == "files") {
        if (namesFiles(entry))
            namedFrames_ = std::max<std::uint64_t>(*namedFrames_, std::uint64_t{seqIndex} + 1);
        else if (std::uint64_t{seqIndex} + 1 == *namedFrames_)
            namedFrames_.reset();
    }
    dirty_ = 1;
}

json JsonFileDevice::Impl::frameMetadata(unsigned seqIndex, const std::string&) {
    checkReadAccess();
    // A frame without an entry reads as one without stored metadata; nothing is added for it.
    const json* entry = storedFrame(seqIndex);
    const json* stored = nullptr;
    if (entry && entry->is_object()) {
        const auto it = entry->find("metadata");
        if (it != entry->end() && it->is_object())
            stored = &*it;
    }
    // Times and positions of a frame without stored metadata follow from its place in the loops.
    const json values = stored ? json() : defaultFrameValues(cachedLoops(), loopIndexes(seqIndex));
    json result = cachedGlobalMetadata();
    const auto channels = result.is_object() ? result.find("channels") : result.end();
    if (!stored) {
        // Every channel shares them.
        if (result.is_object() && channels != result.end() && channels->is_array())
            for (json& channel : *channels)
                if (channel.is_object()) {
                    channel["time"] = values["time"];
                    channel["position"] = values["position"];
                }
        return result;
    }
    const auto storedChannels = stored->find("channels");
    if (channels == result.end() || !channels->is_array() || storedChannels == stored->end() ||
        !storedChannels->is_array() || storedChannels->size() != channels->size())
        return result;
    for (std::size_t i = 0; i < channels->size(); ++i) {
        const json& from = (*storedChannels)[i];
        json& to = (*channels)[i];
        if (!from.is_object() || !to.is_object())
            continue;
        for (const char* key : {"time", "position"})
            if (const auto it = from.find(key); it != from.end())
                to[key] = *it;
    }
    return result;
}

void JsonFileDevice::Impl::setFrameMetadata(unsigned seqIndex, const json& value) {
    storeFrameMember(seqIndex, "metadata", value, "JsonFileDevice::setFrameMetadata");
}

json JsonFileDevice::Impl::contents() {
    checkReadAccess();
    return cachedJson();
}

json JsonFileDevice::Impl::frameRef(unsigned seqIndex) {
    checkReadAccess();
    const json* entry = storedFrame(seqIndex);
    if (!entry || !entry->is_object())
        return json();
    const auto files = entry->find("files");
    return files == entry->end() ? json() : *files;
}

void JsonFileDevice::Impl::setFrameRef(unsigned seqIndex, const json& files) {
    storeFrameMember(seqIndex, "files", files, "JsonFileDevice::setFrameRef");
}

std::vector<std::string> JsonFileDevice::Impl::allFrameFilenames() {
    std::vector<std::string> names;
    const json& document = cachedJson();
    const auto frames = document.find("frames");
    if (frames == document.end() || !frames->is_array())
        return names;
    for (const json& entry : *frames) {
        if (!entry.is_object())
            continue;
        const auto files = entry.find("files");
        if (files == entry.end() || !files->is_array())
            continue;
        for (const json& name : *files)
            if (name.is_string())
                names.push_back(name.get<std::string>());
    }
    return names;
}

ByteVector JsonFileDevice::Impl::customData(const std::string&) {
    checkReadAccess();
    return {};
}

ByteVector JsonFileDevice::Impl::customData(const std::string&, unsigned) {
    checkReadAccess();
    return {};
}

} // namespace Zan
