// The image file facade: device choice by name, typed records over each kind, open state, the facade
// without a device, and the whole-file operations.

#include <imagefile/IoImageFile.h>
#include <io/detail/QuotedText.h>
#include <jsonset/JsonFileDevice.h>
#include <qpx/QpxFileDevice.h>
#include <tiff/TifFileDevice.h>

#include <support/Expect.h>
#include <support/FileText.h>
#include <support/JsonSets.h>
#include <support/NativeFiles.h>
#include <support/TempDir.h>
#include <support/TiffFixtures.h>
#include <support/WriteFailures.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using Zan::IoDevice;
using Zan::IoImageDataDevice;
using Zan::IoImageFile;

// True only when the factory's device is of type Device, found by dynamic_cast on the raw pointer.
// An empty pointer casts to null and gives false, so a test expecting one kind fails instead of
// crashing when no device was made.
template <typename Device>
bool holds(const std::unique_ptr<Zan::IoImageFileDevice>& device) {
    return dynamic_cast<Device*>(device.get()) != nullptr;
}

// The extension is matched without regard to case, from narrow and wide names alike: ".QPX" gives
// a native device, ".tiff" and ".stk" give TIFF, and ".json" or ".Json" give a set.
TEST(IoImageFileFacade, DeviceChoiceByName) {
    EXPECT_TRUE(holds<Zan::QpxFileDevice>(IoImageFile::createIoImageFileDevice(std::string("a.QPX"))));
    EXPECT_TRUE(holds<Zan::TifFileDevice>(IoImageFile::createIoImageFileDevice(std::string("a.tiff"))));
    EXPECT_TRUE(holds<Zan::TifFileDevice>(IoImageFile::createIoImageFileDevice(std::wstring(L"a.stk"))));
    EXPECT_TRUE(holds<Zan::JsonFileDevice>(IoImageFile::createIoImageFileDevice(std::string("a.json"))));
    EXPECT_TRUE(
        holds<Zan::JsonFileDevice>(IoImageFile::createIoImageFileDevice(std::wstring(L"\u00e9.Json"))));
    // The last "." decides: a native name never reaches the other tests.
    EXPECT_TRUE(holds<Zan::QpxFileDevice>(IoImageFile::createIoImageFileDevice(std::string("a.json.qpx"))));
    // An unknown extension, a name with no dot, or an empty name each yield a null device rather
    // than an exception.
    for (const char* name : {"a.png", "noextension", ""})
        EXPECT_EQ(IoImageFile::createIoImageFileDevice(std::string(name)), nullptr) << name;

    // A facade built from a name it can serve is valid before any open, reports open mode 0, and
    // keeps the name exactly as given.
    IoImageFile file(std::string("x.tif"));
    EXPECT_TRUE(file.isValid());
    EXPECT_FALSE(file.isNull());
    EXPECT_EQ(file.openMode(), 0u);
    EXPECT_EQ(file.filename(), "x.tif");
}

// A facade whose name matches no kind has no device: open reports failure, and every other member
// listed below throws.
TEST(IoImageFileFacade, WithoutADeviceOpenFailsAndEveryOtherMemberIsRefused) {
    IoImageFile none(std::string("image.png"));
    EXPECT_TRUE(none.isNull());
    EXPECT_FALSE(none.isValid());
    // The sentinel 1234 shows that a failed open without a device leaves the caller's error
    // variable untouched.
    int error = 1234;
    EXPECT_FALSE(none.open(IoDevice::Read, 3, &error));
    EXPECT_EQ(error, 1234);
    // Passing an empty device pointer straight to the constructor also gives a null facade.
    EXPECT_TRUE(IoImageFile(std::unique_ptr<Zan::IoImageFileDevice>()).isNull());

    // Each entry calls one member on the null facade, setters with empty records. Each must throw
    // std::logic_error with the one shared message, so a member added to the facade needs its own
    // entry here to be covered.
    const std::vector<std::function<void()>> members{
        [&] { none.close(); },
        [&] { none.openMode(); },
        [&] { none.filename(); },
        [&] { none.sequenceCount(); },
        [&] { none.sequenceIndex({0}, nullptr); },
        [&] { none.loopIndexes(0); },
        [&] { none.allLoopIndexes(); },
        [&] { none.imageData(0); },
        [&] { none.isOpen(); },
        [&] { none.isOpenForRead(); },
        [&] { none.isOpenForWrite(); },
        [&] { none.attributes(); },
        [&] { none.metadata(); },
        [&] { none.frameMetadata(0); },
        [&] { none.experiment(); },
        [&] { none.textInfo(); },
        [&] { none.setAttributes({}); },
        [&] { none.setMetadata({}); },
        [&] { none.setFrameMetadata(0, {}); },
        [&] { none.setExperiment({}); },
        [&] { none.setTextInfo({}); },
    };
    // The index streamed with a failure identifies which entry in the list did not throw the
    // expected message.
    for (std::size_t i = 0; i < members.size(); ++i)
        EXPECT_EQ(ZanTest::messageOf<std::logic_error>(members[i]), "IoImageFile: no device")
            << "member " << i;
}

// What a file of each kind answers through the facade.
struct Expected {
    // Geometry as attributes() and the first frame's pixel device must both report it; frames is
    // also the frame count the facade gives.
    long width, height, components, frames;
    // Number of loops experiment() returns; expectRecords checks that each is a time loop whose
    // count equals frames.
    std::size_t loops; // each a time loop over every frame
    std::size_t channels;
    // The last frame's record may differ from the file record: the default TIFF has one file
    // channel but none per frame.
    std::size_t frameChannels; // channels of the last frame's record
    std::string author;
};

// Opens read-only and checks every record, then the loop table against the single-frame queries:
// frame 0's coordinates must equal the table's first row, and the table's last row must map back
// to the last frame index.
void expectRecords(IoImageFile& file, const Expected& e) {
    SCOPED_TRACE(file.filename());
    ASSERT_TRUE(file.open(IoDevice::Read, 3, nullptr)) << file.filename();
    EXPECT_TRUE(file.isOpen());
    EXPECT_TRUE(file.isOpenForRead());
    EXPECT_FALSE(file.isOpenForWrite());
    const IoImageFile::Attributes a = file.attributes();
    EXPECT_EQ(a.widthPx, e.width);
    EXPECT_EQ(a.heightPx, e.height);
    EXPECT_EQ(a.componentCount, e.components);
    EXPECT_EQ(a.sequenceCount, e.frames);
    ASSERT_EQ(file.sequenceCount(), static_cast<unsigned>(e.frames));
    const auto loops = file.experiment();
    ASSERT_EQ(loops.size(), e.loops);
    for (const auto& loop : loops) {
        EXPECT_EQ(loop.type, IoImageFile::TimeLoop);
        EXPECT_EQ(loop.count, e.frames);
    }
    EXPECT_EQ(file.metadata().channels.size(), e.channels);
    EXPECT_EQ(file.frameMetadata(e.frames - 1).channels.size(), e.frameChannels);
    EXPECT_EQ(file.textInfo().author, e.author);
    EXPECT_EQ(file.loopIndexes(0), file.allLoopIndexes().front());
    // Starting at 99, not a real frame index here, reveals a sequenceIndex that returns true
    // without writing its result.
    unsigned index = 99;
    EXPECT_TRUE(file.sequenceIndex(file.allLoopIndexes().back(), &index));
    EXPECT_EQ(index, static_cast<unsigned>(e.frames - 1));

    // Only frame 0's pixel device is opened, and it is closed before the file is.
    const auto frame = file.imageData(0);
    ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
    EXPECT_EQ(frame->width(), e.width);
    EXPECT_EQ(frame->channels(), e.components);
    frame->close();
    file.close();
    // After close() all three open queries turn false again, not only isOpen().
    EXPECT_FALSE(file.isOpen());
    EXPECT_FALSE(file.isOpenForRead());
    EXPECT_FALSE(file.isOpenForWrite());
}

TEST(IoImageFileFacade, OpensEachKindByNameAndReturnsItsRecords) {
    ZanTest::TempDir dir;
    const ZanTest::NativeGeometry native{"gray16", 16, 8, 16, 16, 1};
    {
        // Each kind is written by its own device inside a scope, so every file is finished before
        // the facade reads it by name.
        Zan::QpxFileDevice file(dir.file("image.qpx"));
        ZanTest::writeNativeFile(file, native, 3);
    }
    ZanTest::writeTiff(dir.file("image.tif"), ZanTest::TiffSpec{});
    {
        Zan::JsonFileDevice set(dir.file("set.json"));
        ZanTest::writeSet(set, {6, 4, 8, 2, 5}, ZanTest::FileLayout::PerComponent);
    }

    IoImageFile qpx(dir.file("image.qpx"));
    // Native: 3 frames in one time loop, one channel, and the author the writer helper stores.
    expectRecords(qpx, {16, 8, 1, 3, 1, 1, 1, "Ann"});
    // Opened through a wide name, so the wide-name constructor is exercised as well.
    IoImageFile tif(std::wstring(fs::path(dir.file("image.tif")).wstring()));
    // The default TIFF fixture: 37 by 23, one frame, no loops, and no per-frame channels.
    expectRecords(tif, {37, 23, 1, 1, 0, 1, 0, ""});
    IoImageFile json(dir.file("set.json"));
    // The set: 6 by 4 with two components over five frames, which appear as two channels in both
    // records.
    expectRecords(json, {6, 4, 2, 5, 1, 2, 2, ""});
}

TEST(IoImageFileFacade, RecordsAreWrittenThroughTheDevice) {
    ZanTest::TempDir dir;
    const std::string path = dir.file("set.json");
    {
        IoImageFile file(path);
        // Write together with Update opens for write only; isOpenForRead stays false until the
        // reopen below.
        ASSERT_TRUE(file.open(IoDevice::Write | IoDevice::Update, 3, nullptr));
        EXPECT_FALSE(file.isOpenForRead());
        EXPECT_TRUE(file.isOpenForWrite());
        IoImageFile::Attributes a;
        a.widthPx = 3;
        a.heightPx = 2;
        a.componentCount = 1;
        a.bitsPerComponentInMemory = 8;
        a.bitsPerComponentSignificant = 8;
        a.sequenceCount = 6;
        file.setAttributes(a);
        IoImageFile::ExperimentLoop z, t;
        z.type = IoImageFile::ZStackLoop;
        z.count = 3;
        t.type = IoImageFile::TimeLoop;
        t.count = 2;
        t.nestingLevel = 1;
        // The loops are given time first (count 2, nesting level 1) and z-stack second (count 3);
        // read back, index 1 is still the z-stack, so their order is kept.
        file.setExperiment({t, z});
        IoImageFile::TextInfo info;
        info.author = "Dee";
        file.setTextInfo(info);
        IoImageFile::Metadata m;
        m.frameCount = 6;
        m.channels.resize(1);
        m.channels[0].channel.name = "only";
        file.setMetadata(m);
        IoImageFile::FrameMetadata frame;
        frame.channels.resize(1);
        frame.channels[0].time.relativeTimeMs = 42.0;
        // The facade goes out of scope without close(); the reopen below still reads every record
        // written here.
        file.setFrameMetadata(4, frame);
    }
    IoImageFile file(path);
    ASSERT_TRUE(file.open(IoDevice::Read | IoDevice::Update, 3, nullptr));
    EXPECT_TRUE(file.isOpenForRead());
    EXPECT_TRUE(file.isOpenForWrite());
    EXPECT_EQ(file.attributes().widthPx, 3);
    EXPECT_EQ(file.experiment()[1].type, IoImageFile::ZStackLoop);
    // With time (2) outer and z-stack (3) inner, frame 4 is 1 * 3 + 1, giving coordinates {1, 1}.
    EXPECT_EQ(file.loopIndexes(4), (std::vector<unsigned>{1, 1}));
    EXPECT_EQ(file.textInfo().author, "Dee");
    EXPECT_EQ(file.metadata().channels[0].channel.name, "only");
    EXPECT_EQ(file.frameMetadata(4).channels[0].time.relativeTimeMs, 42.0);
}

// A record's row size left at its default (0) reads back as the row the frames hold, from a set as from a
// TIFF: what a caller sizes from attributes() is what packedImage delivers.
TEST(IoImageFileFacade, TheRowSizeReadBackIsTheFramesRow) {
    ZanTest::TempDir dir;
    IoImageFile::Attributes a;
    a.widthPx = 100;
    a.heightPx = 3;
    a.componentCount = 1;
    a.bitsPerComponentInMemory = 16;
    a.bitsPerComponentSignificant = 16;
    a.sequenceCount = 1;
    // Three rows of 100 sixteen-bit pixels: 3 * 100 * 2 = 600 bytes.
    const std::vector<char> pixels(600, 7);
    for (const char* name : {"image.tif", "set.json"}) {
        SCOPED_TRACE(name);
        {
            IoImageFile file(dir.file(name));
            ASSERT_TRUE(file.open(IoDevice::Write, 3, nullptr));
            file.setAttributes(a);
            const auto frame = file.imageData(0);
            ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
            // The row stride of 200 bytes is given only here; the attributes written above leave
            // widthBytes at its default of 0.
            frame->setPackedImage(pixels.data(), 200);
            frame->close();
            file.close();
        }
        IoImageFile file(dir.file(name));
        ASSERT_TRUE(file.open(IoDevice::Read, 3, nullptr));
        // Both kinds must report the 200-byte row the frames were written with, not the default 0.
        EXPECT_EQ(file.attributes().widthBytes, 200);
    }
}

// A file of a single-file kind is copied beside its target and renamed over it: a target hard-linked from
// elsewhere is not written through, and a copy cut short by a full disk leaves the target as it was.
TEST(IoImageFileFacade, ACopyReplacesItsTargetWhole) {
    ZanTest::TempDir dir;
    const std::string from = dir.file("a.tif"), linked = dir.file("b.tif"),
                      snapshot = dir.file("snapshot.tif");
    const std::string bytes(3000, 'a');
    ZanTest::writeFileText(from, bytes);
    ZanTest::writeFileText(snapshot, "snapshot");
    // snapshot and b.tif are one file under two names. Because the copy replaces the name b.tif,
    // the shared content must still read "snapshot".
    fs::create_hard_link(snapshot, linked);
    ASSERT_TRUE(IoImageFile::copyFile(from, linked, true));
    EXPECT_EQ(ZanTest::readFileText(linked), bytes);
    EXPECT_EQ(ZanTest::readFileText(snapshot), "snapshot");

    const std::string target = dir.file("c.tif");
    ZanTest::writeFileText(target, "old");
    const auto before = ZanTest::snapshot(dir.path());
    // The overwriting copy runs under a file-size limit and must report failure; the comparison
    // below then requires that no file in the directory is reported changed.
    EXPECT_EQ(ZanTest::runUnder(ZanTest::WriteFailure::FileSizeLimit, dir.path(),
                                [&] { return !IoImageFile::copyFile(from, target, true); }),
              0);
    EXPECT_EQ(ZanTest::changedFiles(before, ZanTest::snapshot(dir.path())), std::vector<std::string>{});
}

TEST(IoImageFileFacade, WholeFileOperationsPickTheKindByName) {
    // Whole-file operations choose the kind from the name: an unknown extension, or source and
    // target of different kinds, throw instead of returning false.
    ZAN_EXPECT_THROW_MSG(IoImageFile::deleteFile("a.png"), std::runtime_error, "Unsupported format!");
    ZAN_EXPECT_THROW_MSG(IoImageFile::deleteFile("noextension"), std::runtime_error, "Unsupported format!");
    ZAN_EXPECT_THROW_MSG(IoImageFile::copyFile("a.qpx", "a.tif", true), std::runtime_error,
                         "Unsupported format or from/to differ!");
    ZAN_EXPECT_THROW_MSG(IoImageFile::moveFile("a.json", "a.qpx"), std::runtime_error,
                         "Unsupported format or from/to differ!");

    ZanTest::TempDir dir;
    const std::string a = dir.file("a.qpx"), b = dir.file("b.qpx");
    // A file that does not exist counts as already deleted, so deleteFile returns true.
    EXPECT_TRUE(IoImageFile::deleteFile(a)); // not there: deleted already
    std::ofstream(a) << "first";
    std::ofstream(b) << "second";
    // With overwrite false an existing target is refused and keeps its content.
    EXPECT_FALSE(IoImageFile::copyFile(a, b, false));
    EXPECT_EQ(ZanTest::readFileText(b), "second");
    EXPECT_TRUE(IoImageFile::copyFile(a, b, true));
    EXPECT_EQ(ZanTest::readFileText(b), "first");
    // The target's upper-case extension still matches the source's kind, so the move succeeds.
    EXPECT_TRUE(IoImageFile::moveFile(a, dir.file("c.QPX")));
    EXPECT_FALSE(fs::exists(a));
    // The source has moved away, so a second move finds nothing and returns false.
    EXPECT_FALSE(IoImageFile::moveFile(a, b));
    EXPECT_TRUE(IoImageFile::deleteFile(b));
    EXPECT_FALSE(fs::exists(b));

    // Sets go to the set device's own operations: their frame files travel with them.
    fs::create_directory(dir.path() / "copy");
    {
        Zan::JsonFileDevice set(dir.file("set.json"));
        // Two frames stored as per-component files; the checks below find them as seq001_c1.tif
        // and seq002_c1.tif.
        ZanTest::writeSet(set, {4, 2, 8, 1, 2}, ZanTest::FileLayout::PerComponent);
    }
    const std::string copy = (dir.path() / "copy" / "set.json").string();
    // Copying the set carries its frame files into the target directory; deleting the copy removes
    // those but leaves the originals beside set.json.
    ASSERT_TRUE(IoImageFile::copyFile(dir.file("set.json"), copy, false));
    EXPECT_TRUE(fs::exists(dir.path() / "copy" / "seq002_c1.tif"));
    ASSERT_TRUE(IoImageFile::deleteFile(copy));
    EXPECT_FALSE(fs::exists(dir.path() / "copy" / "seq001_c1.tif"));
    EXPECT_TRUE(fs::exists(dir.file("seq001_c1.tif")));
}

// The system ends a file name at a zero character, so a name holding one would reach the file its first
// part names: no name test accepts it (whatever extension follows the zero), the facade picks no device, and
// no device opens, creates or replaces anything under it, in either width.
TEST(IoImageFileFacade, NamesHoldingAZeroCharacterOpenNothing) {
    ZanTest::TempDir dir;
    for (const char* kept : {"keep.qpx", "keep.tif", "keep.json"})
        std::ofstream(dir.file(kept)) << kept;
    // Builds the directory path plus the "before" part, then a NUL, then "after"; the system would
    // see only the part before the NUL.
    const auto zero = [&](const char* before, const char* after) {
        return dir.file(before) + std::string(1, '\0') + after;
    };
    // Each first part names an existing kept file, apart from new.tif, which must never be
    // created.
    const std::string names[] = {zero("keep.qpx", ".tif"),  zero("keep.tif", ".qpx"),
                                 zero("keep.json", ".qpx"), zero("keep.qpx", ".json"),
                                 zero("keep.qpx", ""),      zero("new.tif", ".tif")};
    using Open = std::function<bool(const std::string&)>;
    // Copies each byte into a wchar_t unchanged, so the NUL survives into the wide form.
    const auto wide = [](const std::string& name) { return std::wstring(name.begin(), name.end()); };
    // Each route opens the name through the facade or a device, narrow or wide, in write, update,
    // append or read mode; every one must return false.
    const std::pair<const char*, Open> routes[] = {
        {"facade", [](const std::string& n) { return IoImageFile(n).open(IoDevice::Write, 3, nullptr); }},
        {"facade wide",
         [&](const std::string& n) { return IoImageFile(wide(n)).open(IoDevice::Write, 3, nullptr); }},
        {"native",
         [](const std::string& n) {
             return Zan::QpxFileDevice(n).open(IoDevice::Write | IoDevice::Update, 3, nullptr);
         }},
        {"native read",
         [](const std::string& n) { return Zan::QpxFileDevice(n).open(IoDevice::Read, 3, nullptr); }},
        {"native wide",
         [&](const std::string& n) {
             return Zan::QpxFileDevice(wide(n)).open(IoDevice::Write | IoDevice::Update, 3, nullptr);
         }},
        {"tiff",
         [](const std::string& n) { return Zan::TifFileDevice(n).open(IoDevice::Write, 3, nullptr); }},
        {"tiff append",
         [](const std::string& n) { return Zan::TifFileDevice(n).open(IoDevice::Append, 3, nullptr); }},
        {"tiff wide",
         [&](const std::string& n) { return Zan::TifFileDevice(wide(n)).open(IoDevice::Read, 3, nullptr); }},
        {"set",
         [](const std::string& n) { return Zan::JsonFileDevice(n).open(IoDevice::Write, 3, nullptr); }},
        {"set update",
         [](const std::string& n) {
             return Zan::JsonFileDevice(n).open(IoDevice::Read | IoDevice::Update, 3, nullptr);
         }},
        {"set wide",
         [&](const std::string& n) { return Zan::JsonFileDevice(wide(n)).open(IoDevice::Read, 3, nullptr); }},
    };
    for (const std::string& name : names) {
        // quotedText makes the embedded NUL readable in the failure trace.
        SCOPED_TRACE(Zan::detail::quotedText(name));
        EXPECT_FALSE(Zan::QpxFileDevice::isAcceptableFilename(name) ||
                     Zan::QpxFileDevice::isAcceptableFilename(wide(name)));
        EXPECT_FALSE(Zan::TifFileDevice::isAcceptableFilename(name) ||
                     Zan::TifFileDevice::isAcceptableFilename(wide(name)));
        EXPECT_FALSE(Zan::JsonFileDevice::isAcceptableFilename(name) ||
                     Zan::JsonFileDevice::isAcceptableFilename(wide(name)));
        EXPECT_EQ(IoImageFile::createIoImageFileDevice(name), nullptr);
        EXPECT_EQ(IoImageFile::createIoImageFileDevice(wide(name)), nullptr);
        for (const auto& [route, open] : routes)
            EXPECT_FALSE(open(name)) << route;
        for (const char* kept : {"keep.qpx", "keep.tif", "keep.json"})
            EXPECT_EQ(ZanTest::readFileText(dir.file(kept)), kept);
        // Exactly the three kept files remain, so no route created new.tif or any other file.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 3);
    }
}

// A name that has no form in the other encoding (a Latin-1 name given as UTF-8, a lone surrogate given wide)
// is refused with a message that quotes it, through every constructor and the facade.
TEST(IoImageFileFacade, NamesWithoutAFormInTheOtherEncodingAreRefusedByName) {
    // 0xE9 on its own is not valid UTF-8, so this name has no wide form; the message must show
    // that byte escaped as \xE9.
    const std::string latin1 = "caf\xE9.";
    for (const char* extension : {"qpx", "tif", "json"}) {
        const std::string name = latin1 + extension;
        const std::string quoted =
            "the file name \"caf\\xE9." + std::string(extension) + "\" is not valid UTF-8";
        // The facade constructor, the factory and the matching device constructor must each throw
        // std::range_error while the object is being built.
        const std::function<void()> makes[] = {
            [&] { IoImageFile file(name); },
            [&] { (void)IoImageFile::createIoImageFileDevice(name); },
            [&] {
                if (std::string(extension) == "qpx")
                    Zan::QpxFileDevice device(name);
                else if (std::string(extension) == "tif")
                    Zan::TifFileDevice device(name);
                else
                    Zan::JsonFileDevice device(name);
            },
        };
        for (const auto& make : makes) {
            const std::string message = ZanTest::messageOf<std::range_error>(make);
            EXPECT_NE(message.find(quoted), std::string::npos) << message;
        }
    }
    // A wide name is converted where the file is opened: a native or TIFF device says which name failed.
    const std::wstring surrogate = L"x" + std::wstring(1, wchar_t(0xDC80)) + L".";
    for (const wchar_t* extension : {L"qpx", L"tif"}) {
        IoImageFile file(surrogate + extension);
        const std::string message =
            ZanTest::messageOf<std::range_error>([&] { file.open(IoDevice::Read, 3, nullptr); });
        EXPECT_NE(message.find("the file name \"x\\u{DC80}."), std::string::npos) << message;
    }
    // A set refuses to open it.
    EXPECT_FALSE(IoImageFile(surrogate + L"json").open(IoDevice::Read, 3, nullptr));
}

} // namespace
