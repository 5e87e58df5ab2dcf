#pragma once

// Internals of the JSON image-set device: the implementation object with its caches and defaults, and the
// two frame image-data devices over TIFF files.

#include <jsonset/JsonFileDevice.h>

#include <imagefile/IoImageFile.h>
#include <io/DefaultInitAllocator.h>
#include <io/IoDevice.h>
#include <io/IoImageDataDevice.h>
#include <io/detail/StagedFiles.h>
#include <metadata/JsonExperiment.h>
#include <metadata/detail/FrameCoordinates.h>
#include <tiff/TifFileDevice.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Zan {

// The byte-device mode a frame's TIFF file is opened with: Write (create or truncate) for a frame device
// opened with its write bit, else Read.
IoDevice::OpenMode toFileOpenMode(IoImageDataDevice::OpenMode mode);

namespace detail {

// The set that hands out frame devices, while it is open: a frame device whose names the set made up
// enters them into the set's description through it when a write opens the frame. Closing or reopening
// the set ends it (set becomes null).
struct SetLink {
    JsonFileDevice::Impl* set = nullptr;
};

// A frame the set names itself: its generated names enter the description when a write opens the frame,
// not when its device is handed out, so that a frame asked for and never written adds nothing to the set;
// and they go again when that write does not finish, so that the set never names files it has not got.
struct FrameEntry {
    std::shared_ptr<SetLink> link; // null: the frame's names are in the description already
    unsigned seqIndex = 0;
    nlohmann::json files;
    bool entered = false;            // enter() named the frame and the write has not finished since
    std::uint64_t entriesBefore = 0; // the set's frame entries before enter()

    // Throws what the set would refuse for a write of this frame: the set closed since the device was
    // handed out (std::logic_error), an index beyond the set's end (std::runtime_error).
    void check() const;
    // Records the names as the frame's "files" in the set's description.
    void enter();
    // The write finished: the names stay.
    void keep() { entered = false; }
    // The write did not finish: the names go again, unless the frame has been named otherwise since.
    void withdraw() noexcept;
};

} // namespace detail

class ZAN_HIDDEN JsonFileDevice::Impl {
public:
    using json = nlohmann::json;
    using LoopIndexTable = std::vector<std::vector<unsigned>>;

    // The most components a set's frame may have: a TIFF holds at most 65535 samples per pixel, and the
    // components of a frame stored one per file name as many files.
    static constexpr std::int64_t maxComponents = 0xFFFF;
    // How far past its end a set takes a frame from its setters and frame writes: the end is the larger of
    // the frames its attributes declare and the entries its description holds, so frames written one after
    // another are never refused, however many, while a stray index never appends millions of entries.
    static constexpr std::uint64_t frameIndexMargin = 65'536;

    Impl() = default;
    explicit Impl(std::wstring fileName);
    Impl(unsigned long size, const void* data);
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    // Closes; a failure to write the document back is not reported here, and nothing is thrown.
    ~Impl();

    bool open(IoDevice::OpenMode mode);
    void close();
    void flush();
    IoDevice::OpenMode openMode() const { return mode_; }
    std::string filename() const;

    unsigned sequenceCount();
    bool sequenceIndex(const std::vector<unsigned>& loopIndexes, unsigned* seqIndex);
    std::vector<unsigned> loopIndexes(unsigned seqIndex);
    LoopIndexTable allLoopIndexes();
    json rawMetadata();
    json attributes();
    void setAttributes(const json& value);
    json metadata();
    void setMetadata(const json& value);
    json frameMetadata(unsigned seqIndex, const std::string& jsonPointer);
    void setFrameMetadata(unsigned seqIndex, const json& value);
    json experiment();
    void setExperiment(const json& value);
    json textInfo();
    void setTextInfo(const json& value);
    std::unique_ptr<IoImageDataDevice> imageData(unsigned seqIndex);
    ByteVector customData(const std::string& name);
    ByteVector customData(const std::string& name, unsigned seqIndex);

    json contents();
    json frameRef(unsigned seqIndex);
    void setFrameRef(unsigned seqIndex, const json& files);
    std::vector<std::string> allFrameFilenames();

    bool copyFile(const std::string& from, const std::string& to, bool overwrite) const;
    bool moveFile(const std::string& from, const std::string& to) const;
    bool deleteFile(const std::string& name) const;

    // ---- Access checks: std::logic_error unless the open mode has one of the bits.
    void checkOpen() const;        // Read, Write, Append, Update
    void checkReadAccess() const;  // Read, Update
    void checkWriteAccess() const; // Write, Append, Update

    // ---- Caches. Each part is built once from the document (and defaults) and then returned from here.
    // The document: parsed on first use when a file is open for reading, else an empty object.
    json& cachedJson();
    // The "attributes" object with its missing keys filled; std::runtime_error when there is none.
    const json& cachedAttributes();
    // The stored "metadata" object, else the default built from the experiment and the attributes.
    const json& cachedGlobalMetadata();
    // The stored non-empty "experiment" array with its missing members filled, else the default.
    const json& cachedExperiment();
    // The same loops for counting frames and for the defaults built from them: default point lists are
    // left out until cachedExperiment is asked, so that counting a set's frames builds none.
    const json& cachedLoops();
    // The stored "textInfo" object, else null.
    const json& cachedTextInfo();
    // The frames and their loop indexes, from the attributes and the experiment: computed from the loop
    // counts, never stored. An experiment that gives no frame (a loop of count 0, a sequence count of 0)
    // leaves one frame, without coordinates, for each entry up to the last that names files, counted again
    // as entries name files (a frame whose write opens counts at once).
    const JsonMetadata::FrameCoordinates& cachedFrames();
    // The frame's entry inside the document, for setters and frame writes: a writable device creates
    // missing entries (as empty objects) up to seqIndex, whatever the declared sequence count, as far as
    // checkFrameIndex allows (an allocation that fails adds none); otherwise an index beyond the entries
    // throws std::runtime_error "JsonFileDevice: seqIndex out of range".
    json& cachedFrame(unsigned seqIndex);
    // Refuses, for operation, a frame more than frameIndexMargin past the set's end (the frames its
    // attributes declare and the entries it holds) or at or beyond maxFrames, with std::runtime_error
    // "<operation>: seqIndex out of range: ...".
    void checkFrameIndex(unsigned seqIndex, const char* operation);
    // A frame written with the names the set made up: files become its "files", through the same door as
    // setFrameRef (returns the number of entries before); and, when that write does not finish, go again
    // while they are still its "files", with the empty entries added for it past entriesBefore.
    std::uint64_t enterFrame(unsigned seqIndex, const json& files, const char* operation);
    void withdrawFrame(unsigned seqIndex, const json& files, std::uint64_t entriesBefore) noexcept;
    // The frame's entry for reading, or null when the description stores none: nothing is added. An index
    // beyond the entries throws as cachedFrame does on a device that could not create it.
    const json* storedFrame(unsigned seqIndex);
    // A frame file's path: unrooted paths relative to the description file's directory.
    std::string absoluteFramePath(const std::string& path) const;

    // ---- Defaults for what a description leaves out (they read nothing but their arguments).
    // The attributes as a record, refused with std::runtime_error when the component count lies outside
    // [0, maxComponents] or the sequence count outside [0, maxFrames]: both size what the defaults build.
    static IoImageFile::Attributes countedAttributes(const json& attributes, std::uint64_t maxFrames);
    // Fills the attribute keys that are absent. The line size ("widthBytes") is the frames' packed row,
    // from the depth, components and width; a stored one is kept only when it is a whole number from that
    // row up to the row + 64 KiB, and anything else (0, a string, 1e300) is replaced by it.
    static void fixMissingAttributes(json& attributes);
    // One time loop over every frame.
    static json defaultExperiment(const json& attributes, std::uint64_t maxFrames);
    // Gives each stored loop a nesting level and default "jsonParameters" when it has none. Loop counts
    // must lie in [0, maxFrames]. A default point list holds the loop's first maxDefaultPoints points at
    // most, whatever the set stores or declares: default point i lies at [10 i, 10 i, 0], so a frame's
    // default position follows from its index, and a count alone never sizes a document.
    // Without pointLists, XY loops get no default parameters (their counts are checked all the same).
    static void fixMissingExperiment(json& experiment, std::uint64_t maxFrames, bool pointLists = true);
    static constexpr int maxDefaultPoints = 1024;
    static json defaultTimeLapseLoopParameters(int count, double periodMs);
    static json defaultZStackLoopParameters(int homeIndex, double stepUm);
    static json defaultMPointLoopParameters(int count);
    // One channel per component, or one colour channel for three components.
    static json defaultGlobalMetadata(const json& attributes, const json& experiment,
                                      std::uint64_t maxFrames);
    // The frame's time and position derived from its loop indexes: {"position": {"stagePositionUm"},
    // "time": {"relativeTimeMs"}}.
    static json defaultFrameValues(const json& experiment, const std::vector<unsigned>& loopIndexes);
    // The generated name of component component of frame seqIndex in a set of sequenceCount frames of
    // componentCount components.
    static std::string frameFileName(unsigned seqIndex, std::int64_t component, std::int64_t sequenceCount,
                                     std::int64_t componentCount);

    // The most frames a set may describe; lowered by the fuzz target to keep its runs small.
    std::uint64_t maxFrames = JsonMetadata::maxFrameTableFrames;

private:
    struct Cached {
        bool loaded = false;
        json value;
    };

    void resetCaches();
    // The experiment part: the stored loops with their missing members filled, or the default.
    json loadExperiment(bool pointLists);
    // The setters: check write access, pass the value through the door of stored values (operation names
    // the refusal) and store a copy under key of the document (or of the frame's entry), marking the
    // document changed. A value refused, or a copy that cannot be made, leaves the set as it was.
    void storePart(const char* key, const json& value, Cached& cache, const char* operation);
    void storeFrameMember(unsigned seqIndex, const char* key, const json& value, const char* operation);
    // value made an object, when it is none.
    void makeObject(json& value);
    // Stores value, whose compact text takes at least valueBytes, under key of container (made an object
    // first); what the description's length gains or loses goes into addedBytes_.
    void putMember(json& container, const char* key, json&& value, std::uint64_t valueBytes);
    // The number of entries of the description's "frames" array.
    std::uint64_t storedFrameEntries();
    // One past the last entry of "frames" that names files (a non-empty "files" array): the frames of a set
    // whose loops give none.
    std::uint64_t namedFrameEnd();
    // The frames the attributes of the description declare (0 when they declare none), at most maxFrames.
    std::uint64_t declaredFrameCount();
    // The bytes of the description a table read from a file may cost: the file's as read, and what the
    // setters and frame writes added since (measured as they enter, never by printing the document).
    std::uint64_t storedBytes() const;
    // Ends the links of frame devices handed out so far.
    void unlinkFrames() noexcept;

    std::uint32_t dirty_ = 0;
    // Opened to start a new document: the file is replaced (or made, when there was none) at write-back, by
    // an empty one when nothing was set.
    bool replacePending_ = false;
    // Opened to start a new document (Write) under a name: the files of the frames written for it, renamed
    // with the description at write-back, so that the old set stays whole until the new one is.
    std::shared_ptr<detail::StagedFiles> newSet_;
    // Exceptions in flight when the device opened: more at destruction means its writer was left by one.
    int exceptionsAtOpen_ = 0;
    IoDevice::OpenMode mode_ = IoDevice::NotOpen;
    std::wstring fileName_;
    std::fstream stream_;
    Cached document_;
    Cached attributes_;
    Cached metadata_;
    Cached experiment_;
    Cached loops_;
    Cached textInfo_;
    // The bytes of the description file the document was read from; 0 for a new document.
    std::uint64_t documentFileBytes_ = 0;
    // What the setters and frame writes changed in the description's length since, at the least.
    std::int64_t addedBytes_ = 0;
    // namedFrameEnd, once counted; kept current by the writes of "files".
    std::optional<std::uint64_t> namedFrames_;
    // The link of the frame devices handed out while open.
    std::shared_ptr<detail::SetLink> link_;
    bool framesLoaded_ = false;
    // The loops give no frame: the frames are the stored entries.
    bool framesFollowEntries_ = false;
    JsonMetadata::FrameCoordinates frames_;
};

namespace detail {

// A frame device that presents another: every geometry, cursor and pixel operation goes to the device
// that target() names. What the caller sets on this device (stop-on-error, thread count, abort flag) is
// passed on when the presented device is opened and before each pixel transfer; the getters change
// nothing.
class ZAN_HIDDEN ForwardingImageData : public IoImageDataDevice {
public:
    const void* memoryMappedPlane() const override;
    bool isTiled(long* tileWidth, long* tileHeight) const override;
    bool isStriped(long* rowsPerStrip) const override;
    Interpretation interpretation() const override;
    DataFormat dataFormat() const override;
    long width() const override;
    long height() const override;
    long bitsPerComponentUsed() const override;
    long bitsPerComponentStored() const override;
    long componentsPerPixel() const override;
    long lineAlignment() const override;
    long planes() const override;
    long currentPlane() const override;
    void setCurrentPlane(long plane) override;
    long currentTileX() const override;
    long currentTileY() const override;
    void setCurrentTile(long x, long y) override;
    long currentStrip() const override;
    void setCurrentStrip(long y) override;
    void readCurrentPlane(void* dst, long stride) override;
    void readCurrentTile(void* dst, long stride) override;
    void readCurrentStrip(void* dst, long stride) override;
    void writeCurrentPlane(const void* src, long stride) override;
    void writeCurrentTile(const void* src, long stride) override;
    void writeCurrentStrip(const void* src, long stride) override;
    void readCurrentPlaneRect(void* dst, long stride, const Rectangle& r) override;
    void writeCurrentPlaneRect(const void* src, long stride, const Rectangle& r) override;

protected:
    // The presented device; throws when there is none to present.
    virtual IoImageDataDevice& target() const = 0;
    // Gives device this device's stop-on-error, thread count and abort flag.
    void passPropertiesTo(IoImageDataDevice& device) const;

private:
    // The presented device, with this device's properties, for a pixel transfer.
    IoImageDataDevice& transferTarget();
};

} // namespace detail

namespace detail {

// Where the files of a frame go once written completely: renamed over the frame's files when its device
// closes, or, for a set writing a new document, staged with the set's description and renamed together
// with it when the set writes it back.
struct FrameDestination {
    bool withSet = false;
    std::weak_ptr<StagedFiles> set; // the new document's staging; expired once the set is closed
};

// The planes of a frame that a write reached, each by a whole-plane write or by every strip or tile of it.
class ZAN_HIDDEN WrittenPlanes {
public:
    void reset(long planes);
    // Block index of blocks (a strip or a tile) of plane written; a whole plane is its one block of one.
    void block(long plane, long index, long blocks);
    long reached() const;
    long planes() const { return static_cast<long>(reached_.size()); }

private:
    std::vector<std::set<long>> blocks_;
    std::vector<bool> reached_;
};

// A frame being written: its new files, and the one decision about them. finish replaces the frame's
// files (now, or with the set's description) when the write reached every plane, and throws
// std::runtime_error otherwise; a write destroyed without finish drops its new files, so a destructor, an
// exception or a write left partial leaves every file as it was.
class ZAN_HIDDEN FrameWrite {
public:
    explicit FrameWrite(FrameDestination destination) : destination_(std::move(destination)) {}
    StagedFiles& staging() { return staging_; }
    // reached of planes were written; operation (the caller's public operation) and what (the frame's
    // files) open each message.
    void finish(long reached, long planes, const std::string& operation, const std::string& what);

private:
    FrameDestination destination_;
    StagedFiles staging_;
};

} // namespace detail

// The frame of one TIFF file: the TIFF device's frame 0, written with the set's attributes and metadata.
//
// Written frames: open(Write) makes a new file beside the frame's file, and only close after a write that
// reached every plane (a whole-plane write, or every strip or tile of it; setPackedImage reaches them all)
// replaces the frame's file with it, at once or, in a set writing a new document, with the description.
// Everything else drops the new file and leaves the frame's file as it was: destroying the device while
// open (an exception unwinding, say), a write call that failed, and close after a partial write (which
// throws).
class ZAN_HIDDEN JsonFileDevice::ImageData : public detail::ForwardingImageData {
public:
    using json = nlohmann::json;

    // A file that a set's description names: name as stored, read where it leads and written only inside
    // the set's folder (detail::locateFrame). component: the file holds one component of its frame.
    // destination: where the file goes once written.
    struct SetFile {
        std::string description;
        std::string name;
        bool component = false;
        detail::FrameDestination destination;
    };

    // Touches no file. A frame of a set that is not open for writing does not open for writing either.
    // The file at path is read and written as named, and replaced at close.
    ImageData(const std::string& path, const json& attributes, const json& metadata, bool writable = true);
    ImageData(const SetFile& file, const json& attributes, const json& metadata, bool writable);
    // Closes what is open without replacing anything: a write not closed leaves the frame's file as it was.
    ~ImageData() override;

    // Opens the TIFF file and its frame device. Write makes a new file beside the frame's file, with the
    // attributes and metadata. A failure returns false or throws, and leaves this device closed and the
    // file as it was. Write throws std::logic_error when the set is not writable and std::runtime_error
    // when the set's folder does not take the file. A file whose size, depth, components or sample type
    // differ from the attributes throws std::runtime_error naming the file and both values. Read of a frame
    // the set has written but not yet written back reads the new file.
    bool open(OpenMode mode) override;
    // As open, but a new file is staged in staging, and close replaces nothing: the caller decides (with
    // the other files of the frame) after close, asking writeComplete.
    bool openStaged(OpenMode mode, detail::StagedFiles& staging);
    // Throws as open(Write) would for a file that may not be written; touches no file.
    void checkWritable() const;
    // Writing this file needs what could not be built (the set's metadata): open(Write) throws failure.
    // Reads are not affected; a null failure changes nothing.
    void failWritesWith(std::exception_ptr failure) { writeFailure_ = std::move(failure); }
    // A frame the set named itself: open(Write) enters it into the set once the file is open, and throws,
    // opening nothing, what the set refuses.
    void enterOnWrite(detail::FrameEntry entry) { entry_ = std::move(entry); }
    // Where the file is read from.
    const std::string& path() const { return path_; }
    // The write since open reached every plane, and no write call failed.
    bool writeComplete() const;
    // Closes. After a write opened with open, the frame's file is replaced (or staged with the set's
    // description) when the write was complete; otherwise, or when writing the file fails, it keeps its
    // bytes and std::runtime_error says why.
    void close() override;
    // Writes, recording the planes they reach; a write that throws spoils the frame.
    void writeCurrentPlane(const void* src, long stride) override;
    void writeCurrentTile(const void* src, long stride) override;
    void writeCurrentStrip(const void* src, long stride) override;
    // Not supported: std::logic_error.
    void readCurrentPlaneRect(void* dst, long stride, const Rectangle& r) override;
    void writeCurrentPlaneRect(const void* src, long stride, const Rectangle& r) override;

protected:
    // The frame device of the open file; std::logic_error before a successful open.
    IoImageDataDevice& target() const override;

private:
    bool openFile(OpenMode mode, detail::StagedFiles* staging);
    // Closes what is open without reporting, and drops what was written.
    void closeFile() noexcept;
    void checkAgainstAttributes() const;
    // Runs write; on success the block that block(frame) names, (index, blocks), of the current plane is
    // written.
    template <typename Call, typename BlockOf>
    void recordWrite(Call write, BlockOf block);

    std::string path_;
    std::optional<SetFile> setFile_;
    detail::FrameDestination destination_;
    // The write, when this device writes on its own.
    std::unique_ptr<detail::FrameWrite> write_;
    detail::WrittenPlanes written_;
    bool writeFailed_ = false;
    // Over the file while open (over the new file while writing).
    std::unique_ptr<TifFileDevice> file_;
    json attributes_;
    json metadata_;
    bool writable_;
    std::exception_ptr writeFailure_;
    detail::FrameEntry entry_;
    // Declared after the file: it is destroyed first, ending its use of the file.
    std::unique_ptr<IoImageDataDevice> inner_;
};

// The frame of one TIFF file per component: plane p is part p. Written frames are replaced as a whole, as
// for one file: only close after a write that reached every part replaces the frame's files, together;
// anything else leaves every one of them as it was.
class ZAN_HIDDEN JsonFileDevice::ImageDataN : public detail::ForwardingImageData {
public:
    // parts must not be empty.
    explicit ImageDataN(std::vector<std::shared_ptr<ImageData>> parts,
                        detail::FrameDestination destination = {});
    // Closes the parts without replacing anything.
    ~ImageDataN() override;

    // Opens every part; when one fails the parts opened before it are closed again. A write checks that
    // every part may be written before any file is opened, and makes every file new beside the old.
    bool open(OpenMode mode) override;
    // As ImageData::enterOnWrite, for the whole frame.
    void enterOnWrite(detail::FrameEntry entry) { entry_ = std::move(entry); }
    // Closes every part (the first failure is thrown after all are closed) and this device. After a write
    // the new files replace the frame's files together, and only when every one was written completely;
    // otherwise std::runtime_error says why.
    void close() override;
    long planes() const override;
    long currentPlane() const override;
    // Stored as it is; operations on a plane outside the parts throw std::out_of_range.
    void setCurrentPlane(long plane) override;

protected:
    // The part of the current plane.
    IoImageDataDevice& target() const override;

private:
    long plane_ = 0;
    detail::FrameDestination destination_;
    detail::FrameEntry entry_;
    // The new files of a write, until close; destroyed after the parts have closed their files.
    std::unique_ptr<detail::FrameWrite> write_;
    std::vector<std::shared_ptr<ImageData>> parts_;
};

} // namespace Zan
