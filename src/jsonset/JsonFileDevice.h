#pragma once

#include <io/IoFile.h>
#include <io/IoImageFileDevice.h>
#include <io/ZanExport.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace Zan {

// Image-file device of an image set described by one JSON document (the description file, ".json") whose
// frames are TIFF files: one file per frame holding every component, or one file per frame and component.
//
// The description is one object; every member is optional and members it does not know are written back
// unchanged:
//   "attributes"  the attributes document (required for every question about frames);
//   "experiment"  a non-empty array of loops; "metadata" the global metadata; "textInfo"; "rawMetadata";
//   "frames"      one object per frame: "files" (array of TIFF names, relative to the description's
//                 directory unless absolute) and "metadata" (the frame's "channels" with "time" and
//                 "position").
// What the description leaves out is answered from defaults (a time loop over all frames, one channel per
// component or one colour channel, the points of an XY loop: one per frame entry the description stores
// or, for loops a caller set, per frame the attributes declare up to 65,536); the defaults are never
// written into the file. Loop indexes are
// computed from the loop counts, whatever they declare; loops that give no frame (a sequence count of 0)
// leave each frame entry up to the last that names files a frame without loop indexes.
//
// What a caller stores passes one door, on every setter and frame write, before anything changes: text
// (strings and member names) that is not UTF-8 throws std::range_error, numbers that are not finite and
// values nested deeper than the description holds (256 levels in all) throw std::runtime_error, each naming
// the operation and the value's place ("JsonFileDevice::setTextInfo: "textInfo/note" holds text that is not
// UTF-8 (byte 0xB5 at offset 2)"); a frame more than 65,536 frames past the set's end (the larger of the
// frames its attributes declare and the entries it holds) throws std::runtime_error "...: seqIndex out of
// range: ...". A refused call leaves the set as it was, and writable, so what was accepted is what the
// write-back stores.
//
// The document is read on the first request after open, kept for the device's life, and written whole,
// only when it holds changes, by flush, close and destruction: into a new file beside the description,
// renamed over it once complete, so a write that fails leaves the description as it was (and the changes
// pending). A set opened to write a new document (Write) writes its frames beside their files too, and
// renames them together with the description: after a failure the old set is whole (old description, old
// frames), after success the new one is; such a set destroyed while an exception leaves its writer is not
// written back, so the old set stays whole. Opening discards what an earlier opening had cached. Writing it
// back reports failures from flush and close; the destructor stays silent.
//
// Modes of open: Read, Write (a new document; an unnamed device opens without a file), Read | Update,
// Write | Update (a new document) and Update (appends); any other throws std::logic_error. A new document
// opened over an existing file replaces it when written back (by an empty file when nothing was set); the
// old file stays until then. A new document under a name that holds no file is made by that write-back
// too, not by open: until then the name stays free, and a set whose write-back fails, or that is not
// written back, leaves no file there. Open fails as for a file that cannot be created when the folder is
// missing or takes no new file. Read access is given by Read and Update, write access by Write, Append and
// Update.
//
// A frame device opens only when every file of the frame agrees with the attributes (size, bits in
// memory, components, sample type; each file of a frame stored one component per file holds one
// component), and the row size the attributes give ("widthBytes") is never below the frames' packed row
// nor more than 64 KiB above it: what a caller sizes from attributes() is what a frame delivers. Frames
// are read with the attributes and their entry alone. A frame written gets new files beside the old ones.
// Only close after a write that reached every plane of the frame (setPackedImage reaches them all) uses
// them: they replace the old ones together at once (a set open for update) or with the description (a new
// document, whose frame devices close before the set does). A frame device destroyed while open, a write
// call that failed and close after a partial write (which throws) leave every file of the frame as it was.
// A file hard-linked from outside the set keeps its bytes. The new files are made by this process alone,
// readable by it alone until they take the owner, group, mode, user attributes and access control list of
// the files they replace. Only what the caller could have opened for writing is replaced: a frame device
// over a FIFO, a device or a file the caller may not write does not open for writing, and a copy or move
// onto one returns false.
//
// Reads follow the frame names wherever they lead. Writes stay inside the description's folder: a frame
// file is opened for writing, and copied or moved onto, only when its name is relative, has no "..",
// leads out of the folder through no symbolic link and is no link itself; the description is not opened
// for writing, nor written back, through a symbolic link. The IoFile operations copy, move and delete a
// set with the frame files its description names; a name they may not touch is refused before anything
// is touched, so a damaged description can never make them touch a file outside its set. Copy and move
// refuse, before anything is touched, a target that is one of the set's own files (the set copied into its
// own subfolder, say) or the target of another file, and a frame's target that exists and is not a frame of
// the description they replace (sets name their frames alike: another set in the target folder keeps its
// frames); they make the subfolders the frame names need, write every target beside its place and rename
// them all over their places together (a move links where it can, and removes its sources in the same
// step), so either the whole set arrives or every file stays as it was, without a folder made for it. A
// move moves what a name means: a frame or description that is a symbolic link arrives as the file it
// names (a link that names nothing is refused), and a moved file keeps its own mode.
//
// Thread safety: a device and the frame devices it hands out are used by one thread at a time; the IoFile
// operations share nothing and may run on any thread.
class ZAN_EXPORT JsonFileDevice : public IoImageFileDevice, public IoFile {
public:
    class Impl;
    class ImageData;
    class ImageDataN;

    // Unnamed: only Write opens it, without a file.
    JsonFileDevice();
    // The name is UTF-8; invalid UTF-8 throws std::range_error.
    explicit JsonFileDevice(const std::string& fileName);
    explicit JsonFileDevice(const char* fileName) : JsonFileDevice(std::string(fileName)) {}
    explicit JsonFileDevice(const std::wstring& fileName);
    // Not supported: std::logic_error.
    JsonFileDevice(unsigned long size, const void* data);
    explicit JsonFileDevice(std::unique_ptr<Impl> impl);
    // Closes, writing pending changes; failures are not reported here.
    ~JsonFileDevice() override;

    // True when the text from the name's last "." on is ".json" in any case; false without a ".".
    static bool isAcceptableFilename(const std::string& fileName);
    static bool isAcceptableFilename(const std::wstring& fileName);

    // ---- IoImageFileDevice. Operations that need access throw std::logic_error "JsonFileDevice: not
    // open", "... not open for reading" or "... not open for writing".

    // false when the file does not open, with the reason in errno (ELOOP when the description is a
    // symbolic link, EISDIR when it is a folder, for a mode that writes); options and errorCode are not
    // used. Opening an open device closes it first (writing its pending changes). A new document (Write)
    // reads nothing of the file it replaces: write access to it is enough (a file of mode 0200); Read and
    // Update read it, once.
    bool open(IoDevice::OpenMode mode, OpenOptions options, int* errorCode) override;
    // Writes pending changes and closes; a failed write throws std::runtime_error after closing, and the
    // description keeps what it held.
    void close() override;
    IoDevice::OpenMode openMode() const override;
    std::string filename() const override;
    unsigned sequenceCount() override;
    bool sequenceIndex(const std::vector<unsigned>& loopIndexes, unsigned* sequenceIndex) override;
    // An index at or beyond sequenceCount() throws std::out_of_range.
    std::vector<unsigned> loopIndexes(unsigned sequenceIndex) override;
    // The whole table. Of a description read from a file it costs at most some 3.5 MiB or 20 bytes for each
    // byte the description stores (as read, and what was stored in it since), and is refused beyond that
    // with std::runtime_error before anything is allocated; of a new document (Write) it is the caller's
    // own, bounded by the most frames a table holds.
    std::vector<std::vector<unsigned>> allLoopIndexes() override;
    nlohmann::json rawMetadata() override;
    nlohmann::json attributes() override;
    void setAttributes(const nlohmann::json& attributes) override;
    nlohmann::json metadata() override;
    void setMetadata(const nlohmann::json& metadata) override;
    // The global metadata with the frame's stored "time" and "position" in each channel; a frame without
    // stored metadata gets times and positions derived from its loop indexes. The pointer is not used.
    nlohmann::json frameMetadata(unsigned sequenceIndex, const std::string& jsonPointer) override;
    void setFrameMetadata(unsigned sequenceIndex, const nlohmann::json& frameMetadata) override;
    nlohmann::json experiment() override;
    void setExperiment(const nlohmann::json& experiment) override;
    nlohmann::json textInfo() override;
    void setTextInfo(const nlohmann::json& textInfo) override;
    // An unopened device over the frame's file (ImageData) or its per-component files (ImageDataN). A set
    // open with Write or Append names a frame without files "seq<frame>_c<component>.tif"; the names enter
    // the description when a write opens the frame (not when its device is handed out), and go again when
    // that write does not finish. It names frames beyond the declared count too, a bounded way past the
    // set's end (see above), for a writer that learns its count at the end; a device whose set has closed
    // since does not open for writing.
    std::unique_ptr<IoImageDataDevice> imageData(unsigned sequenceIndex) override;
    // Sets hold no custom metadata: null.
    nlohmann::json customMetadata(const std::string& name) override;
    nlohmann::json customMetadata(const std::string& name, unsigned sequenceIndex) override;

    // ---- IoFile. False on failure; a target that exists and is not the set's to replace (any that exists,
    // for a copy without overwrite) leaves errno EEXIST.
    bool copyFile(const std::string& from, const std::string& to, bool overwrite) const override;
    bool moveFile(const std::string& from, const std::string& to) const override;
    bool deleteFile(const std::string& name) const override;

    // ---- Beyond the interfaces.
    // The whole description document; needs read access.
    nlohmann::json contents();
    // Writes pending changes now; a failed write throws std::runtime_error, leaves the description as it
    // was and keeps the changes pending.
    void flush();
    // The frame's "files", or null; needs read access. Adds nothing; an index beyond the entries of a set
    // that cannot add them throws std::runtime_error "JsonFileDevice: seqIndex out of range".
    nlohmann::json frameRef(unsigned sequenceIndex);
    // Stores files as the frame's "files"; needs write access.
    void setFrameRef(unsigned sequenceIndex, const nlohmann::json& files);
    // Every stored frame file name, frame after frame, as stored.
    std::vector<std::string> allFrameFilenames();

private:
    std::unique_ptr<Impl> d_;
};

} // namespace Zan
