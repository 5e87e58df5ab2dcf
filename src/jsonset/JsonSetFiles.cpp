// Copy, move and delete of whole JSON image sets: the description and the frame files it names.
//
// Every name is checked before any file is touched: a name from a description is trusted only to name a
// file inside the description's directory (or below it), so a damaged or hostile description can never
// make these operations copy over, move away or delete a file outside its set. No file is written through
// a symbolic link: a link at a target is refused, when the names are checked and again just before the
// copy. Every target is checked against every source before anything is written, and all targets are
// written beside their places and renamed over them together (a move removes its sources in the same
// step), so a copy or move either happens whole or leaves every file as it was.

#include <jsonset/detail/JsonFileDeviceImpl.h>
#include <jsonset/detail/JsonSetPaths.h>

#include <io/StringConversions.h>
#include <io/detail/StagedFiles.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

namespace Zan {

namespace {

namespace fs = std::filesystem;
using detail::FrameUse;
using detail::locateFrame;

// A frame file of the set and, for a copy or move, where it goes.
struct SetFile {
    fs::path source, target;
    fs::path folder; // the folder below the set's that the name puts the file in; empty for none
};

// The frame names that description stores; none when it does not open. What the device throws (a
// document that is not JSON) reaches the caller.
std::vector<std::string> storedFrameNames(const std::string& description) {
    JsonFileDevice::Impl device(StringConversions::utf8_to_wstring(description));
    return device.open(IoDevice::Read) ? device.allFrameFilenames() : std::vector<std::string>{};
}

// The frame files of the set, each once, in stored order, without the description itself; nullopt when a
// name may not be changed in the set's folder (or, given a target description, written in the target's)
// or the description is not a readable document. A description that does not open names no frames.
std::optional<std::vector<SetFile>> frameFiles(const std::string& description, const std::string* target) {
    std::vector<std::string> stored;
    try {
        stored = storedFrameNames(description);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const fs::path own = fs::path(description).filename();
    std::vector<SetFile> files;
    std::set<fs::path> seen;
    for (const std::string& text : stored) {
        const auto source = locateFrame(description, text, FrameUse::Change);
        if (!source.allowed())
            return std::nullopt;
        // The description goes with the set anyway, and after its frames.
        const fs::path name = fs::path(text).lexically_normal();
        if (name == own || !seen.insert(name).second)
            continue;
        SetFile file{source.path, {}, name.parent_path()};
        if (target) {
            const auto written = locateFrame(*target, text, FrameUse::Write);
            if (!written.allowed())
                return std::nullopt;
            file.target = written.path;
        }
        files.push_back(std::move(file));
    }
    return files;
}

bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code error;
    return fs::equivalent(a, b, error) && !error;
}

bool writable(const fs::path& target) {
    return detail::writeRefusal(target).empty();
}

// Where a name leads, for comparing names: links on the way followed, "." and ".." resolved.
fs::path placeOf(const fs::path& path) {
    std::error_code error;
    const fs::path place = fs::weakly_canonical(path, error);
    return error ? fs::absolute(path, error).lexically_normal() : place;
}

// True when no target of the files that go (nor the description's) is a source of the set (nor its
// description), and no two of them are one: a copy or move into the set's own subfolder, onto another
// frame or onto the description would replace a file before it is read, or leave the source set changed.
bool targetsApart(const std::vector<SetFile>& all, const std::vector<const SetFile*>& going,
                  const fs::path& from, const fs::path& to) {
    std::set<fs::path> sources{placeOf(from)}, targets;
    for (const SetFile& file : all)
        sources.insert(placeOf(file.source));
    const auto apart = [&](const fs::path& target) {
        const fs::path place = placeOf(target);
        return !sources.contains(place) && targets.insert(place).second;
    };
    for (const SetFile* file : going)
        if (!apart(file->target))
            return false;
    return apart(to);
}

// Where the frames of the set at description lie, which a copy or move onto that description replaces: none
// when it names none, is not there or cannot be read.
std::set<fs::path> replacedFrames(const std::string& description) {
    std::set<fs::path> places;
    try {
        for (const std::string& name : storedFrameNames(description))
            if (const auto frame = locateFrame(description, name, FrameUse::Read); frame.allowed())
                places.insert(placeOf(frame.path));
    } catch (const std::exception&) {
        // A description that does not read replaces no frame.
    }
    return places;
}

// True when every target of the files that go that exists is a frame of the set replaced at to. Sets name
// their frames alike ("seq001_c1.tif"), so a set copied or moved into a folder that holds another one would
// otherwise take that set's frames; false with errno EEXIST.
bool replacesOnlyItsOwn(const std::vector<const SetFile*>& going, const std::string& to) {
    std::optional<std::set<fs::path>> replaced;
    for (const SetFile* file : going) {
        std::error_code error;
        if (fs::symlink_status(file->target, error).type() == fs::file_type::not_found)
            continue;
        if (!replaced)
            replaced = replacedFrames(to);
        if (!replaced->contains(placeOf(file->target))) {
            errno = EEXIST;
            return false;
        }
    }
    return true;
}

// The folders below the target's folder that the frame names need, made before anything is written and
// removed again (those this made, innermost first) unless kept: a copy or move that fails leaves no folder
// behind. The target's own folder is never made.
class MadeFolders {
public:
    MadeFolders() = default;
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;
    ~MadeFolders() {
        for (auto folder = made_.rbegin(); folder != made_.rend(); ++folder) {
            std::error_code error;
            fs::remove(*folder, error);
        }
    }

    // False, with the system's reason in errno, when a folder cannot be made.
    bool make(const std::vector<const SetFile*>& going, const std::string& to) {
        const fs::path base = detail::setFolder(to);
        for (const SetFile* file : going) {
            fs::path folder = base;
            for (const fs::path& part : file->folder) {
                folder /= part;
                std::error_code error;
                if (fs::create_directory(folder, error))
                    made_.push_back(folder);
                else if (error) {
                    errno = error.value();
                    return false;
                }
            }
        }
        return true;
    }
    void keep() { made_.clear(); }

private:
    std::vector<fs::path> made_;
};

// The new file at target takes source's bytes: for a move the file source names itself (a symbolic link
// followed), under a second name where the file system allows it, so a move copies nothing and the file
// keeps its own mode; for a copy a new file, which takes the mode of the one it replaces.
bool stageFrom(detail::StagedFiles& staged, const fs::path& source, const fs::path& target, bool move) {
    // Looked at again just before the write: a link planted since the names were checked is not followed.
    if (!writable(target))
        return false;
    if (move) {
        staged.stageExisting(target.string(), source.string(), detail::StagedFiles::Links::Replace);
        return true;
    }
    staged.stageCopy(target.string(), source.string(), detail::StagedFiles::Links::Replace);
    return true;
}

// Writes every target beside its place and renames them all over their targets, or none: a failure
// leaves every target (and, for a move, every source) as it was.
bool writeTargets(const std::vector<const SetFile*>& going, const fs::path& from, const fs::path& to,
                  bool move) {
    try {
        detail::StagedFiles staged;
        for (const SetFile* file : going)
            if (!stageFrom(staged, file->source, file->target, move))
                return false;
        if (!stageFrom(staged, from, to, move))
            return false;
        if (move) {
            staged.remove(from.string());
            for (const SetFile* file : going)
                staged.remove(file->source.string());
        }
        return !staged.commit();
    } catch (const std::exception&) {
        return false;
    }
}

// Makes the folders the targets need, writes every target beside its place and renames them all over their
// targets, or none: a failure leaves every target (and, for a move, every source) as it was, and no folder
// made for it.
bool transfer(const std::vector<const SetFile*>& going, const fs::path& from, const fs::path& to, bool move) {
    MadeFolders folders;
    if (!folders.make(going, to.string()))
        return false;
    if (!writeTargets(going, from, to, move))
        return false;
    folders.keep();
    return true;
}

} // namespace

bool JsonFileDevice::Impl::copyFile(const std::string& from, const std::string& to, bool overwrite) const {
    const auto files = frameFiles(from, &to);
    if (!files || !writable(to))
        return false;
    // A file cannot be copied onto itself; that is found before anything is copied.
    if (sameFile(from, to))
        return false;
    std::vector<const SetFile*> going;
    for (const SetFile& file : *files) {
        if (sameFile(file.source, file.target))
            return false;
        going.push_back(&file);
    }
    if (!targetsApart(*files, going, from, to))
        return false;
    // Without overwrite, a set whose files are partly there already is not copied at all.
    if (!overwrite) {
        std::error_code error;
        for (const SetFile* file : going)
            if (fs::symlink_status(file->target, error).type() != fs::file_type::not_found) {
                errno = EEXIST;
                return false;
            }
        if (fs::symlink_status(to, error).type() != fs::file_type::not_found) {
            errno = EEXIST;
            return false;
        }
    }
    if (!replacesOnlyItsOwn(going, to))
        return false;
    return transfer(going, from, to, false);
}

bool JsonFileDevice::Impl::moveFile(const std::string& from, const std::string& to) const {
    const auto files = frameFiles(from, &to);
    if (!files)
        return false;
    if (sameFile(from, to))
        return true;
    if (!writable(to))
        return false;
    // Files that stay where they are (the set moves within its folder) are neither copied nor removed.
    std::vector<const SetFile*> going;
    for (const SetFile& file : *files)
        if (!sameFile(file.source, file.target))
            going.push_back(&file);
    if (!targetsApart(*files, going, from, to) || !replacesOnlyItsOwn(going, to))
        return false;
    return transfer(going, from, to, true);
}

bool JsonFileDevice::Impl::deleteFile(const std::string& name) const {
    const auto files = frameFiles(name, nullptr);
    if (!files)
        return false;
    std::error_code error;
    for (const SetFile& file : *files)
        if (fs::remove(file.source, error), error)
            return false;
    fs::remove(name, error);
    return !error;
}

} // namespace Zan
