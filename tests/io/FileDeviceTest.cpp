// What only the file device does: names, creation, what it refuses to open, stream failures, page-aligned
// mappings and their blocks, file times.

#include <io/IoFileDevice.h>
#include <support/ChildProcess.h>
#include <support/Expect.h>
#include <support/TempDir.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using Zan::IoDevice;
using Zan::IoFileDevice;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(FileDevice, NamesInBothWidths) {
    IoFileDevice device(std::string("caf\xC3\xA9.qpx"));
    EXPECT_EQ(device.fileName(), L"caf\u00e9.qpx");
    EXPECT_EQ(device.fileNameUtf8(), "caf\xC3\xA9.qpx");
    device.setFileName(std::wstring(L"\U0001F600"));
    EXPECT_EQ(device.fileNameUtf8(), "\xF0\x9F\x98\x80");
    EXPECT_EQ(IoFileDevice().fileName(), L"");

    // A name without a form in the other encoding is refused, quoted so that the caller sees which it was.
    ZAN_EXPECT_THROW_MSG(IoFileDevice(std::string("caf\xE9.qpx")), std::range_error,
                         "IoFileDevice: the file name \"caf\\xE9.qpx\" is not valid UTF-8");
    ZAN_EXPECT_THROW_MSG(device.setFileName(std::string("a\xFF\n")), std::range_error,
                         "IoFileDevice::setFileName: the file name \"a\\xFF\\x0A\" is not valid UTF-8");
    EXPECT_EQ(device.fileNameUtf8(), "\xF0\x9F\x98\x80") << "a refused name leaves the name";
    device.setFileName(L"x" + std::wstring(1, wchar_t(0xD800)) + L"\u202e.qpx");
    ZAN_EXPECT_THROW_MSG(
        device.fileNameUtf8(), std::range_error,
        "IoFileDevice::fileNameUtf8: the file name \"x\\u{D800}\\u{202E}.qpx\" has no UTF-8 form");
    ZAN_EXPECT_THROW_MSG(device.open(IoDevice::Read), std::range_error,
                         "IoFileDevice::open: the file name \"x\\u{D800}\\u{202E}.qpx\" has no UTF-8 form");
    EXPECT_FALSE(device.isOpen());
}

TEST(FileDevice, MissingFilesAndCreation) {
    ZanTest::TempDir dir;
    const std::string path = dir.file("new \xC3\xA9.bin");
    IoFileDevice device(path);
    EXPECT_FALSE(device.open(IoDevice::Read));
    EXPECT_FALSE(device.open(IoDevice::Read | IoDevice::Update));
    EXPECT_FALSE(device.isOpen());
    ASSERT_TRUE(device.open(IoDevice::Write));
    EXPECT_EQ(device.writeData("hello", 5), 5u);
    device.close();
    EXPECT_EQ(slurp(path), "hello");
    EXPECT_FALSE(IoFileDevice(dir.file("no/such/dir/x")).open(IoDevice::Write));
}

TEST(FileDevice, OperationsOfAClosedDevice) {
    IoFileDevice device;
    ZAN_EXPECT_THROW_MSG(device.size(), std::logic_error, "device is not open");
    ZAN_EXPECT_THROW_MSG(device.flush(), std::logic_error, "device is not open");
    ZAN_EXPECT_THROW_MSG(device.handle(), std::logic_error, "device is not open");
    ZAN_EXPECT_THROW_MSG(device.fileCreationTime(), std::logic_error, "device is not open");
    // A mode set without a stream must not reach a null stream.
    device.setOpenMode(IoDevice::Read | IoDevice::Update);
    char c;
    ZAN_EXPECT_THROW_MSG(device.readData(&c, 1), std::logic_error, "device is not open for read");
    ZAN_EXPECT_THROW_MSG(device.writeData(&c, 1), std::logic_error, "device is not open for write");
    ZAN_EXPECT_THROW_MSG(device.pos(), std::logic_error, "device is not open");
    ZAN_EXPECT_THROW_MSG(device.map(0, 1), std::logic_error, "device is not open for read");
}

// Only regular files open, at once: a FIFO without a writer would otherwise block the open (a regression
// ends the child that runs the table, not the test), and a device or a folder is no image file.
TEST(FileDevice, OnlyRegularFilesOpen) {
    ZanTest::TempDir dir;
    const std::string fifo = dir.file("f.tif"), folder = dir.file("sub");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(folder);
    const struct {
        std::string what, path;
        IoDevice::OpenMode mode;
        int error;
    } cases[] = {
        {"a FIFO read", fifo, IoDevice::Read, ENXIO},
        {"a FIFO read and written", fifo, IoDevice::Read | IoDevice::Update, ENXIO},
        {"a FIFO written", fifo, IoDevice::Write, ENXIO},
        {"a FIFO appended to", fifo, IoDevice::Append | IoDevice::Update, ENXIO},
        {"a character device read", "/dev/null", IoDevice::Read, ENXIO},
        {"a character device written", "/dev/null", IoDevice::Write, ENXIO},
        {"a folder read", folder, IoDevice::Read, EISDIR},
        {"a folder written", folder, IoDevice::Write | IoDevice::Update, EISDIR},
    };
    const ZanTest::ChildOutcome run = ZanTest::runInChild([&] {
        std::string seen;
        for (const auto& c : cases) {
            IoFileDevice device(c.path);
            errno = 0;
            const bool opened = device.open(c.mode);
            const int error = errno;
            seen += c.what + ": " + (opened ? "opened" : std::strerror(error)) +
                    (device.isOpen() ? ", left open" : "") + "\n";
        }
        return seen;
    });
    EXPECT_EQ(run.signal, 0) << "the child hung or crashed";
    std::string expected;
    for (const auto& c : cases)
        expected += c.what + ": " + std::strerror(c.error) + "\n";
    EXPECT_EQ(run.text, expected);
    // The FIFO was never written to, and a regular file beside it still opens in every mode.
    const std::string file = dir.file("r.bin");
    for (const IoDevice::OpenMode mode : {IoDevice::Write, IoDevice::Read, IoDevice::Read | IoDevice::Update,
                                          IoDevice::Append, IoDevice::Write | IoDevice::Update}) {
        IoFileDevice device(file);
        EXPECT_TRUE(device.open(mode)) << mode;
    }
}

// A file-size limit while it lives: writes beyond limit bytes fail with EFBIG (SIGXFSZ ignored meanwhile).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit lower{limit, old_.rlim_max};
        set_ = ::setrlimit(RLIMIT_FSIZE, &lower) == 0;
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    bool set() const { return set_; }

private:
    rlimit old_{};
    void (*oldHandler_)(int) = SIG_DFL;
    bool set_ = false;
};

// A device open for writing under a file-size limit, its position beyond it: the next byte that reaches
// the file fails with EFBIG.
class FileDeviceBeyondALimit : public ::testing::Test {
protected:
    static constexpr rlim_t limitBytes = 1024;
    static constexpr long position = 4 * static_cast<long>(limitBytes);

    void SetUp() override {
        ASSERT_TRUE(limit_.set());
        ASSERT_TRUE(device->open(IoDevice::Write));
        device->seek(position, IoDevice::Begin);
    }

    ZanTest::TempDir dir;
    const std::string path = dir.file("big.bin");
    std::unique_ptr<IoFileDevice> device = std::make_unique<IoFileDevice>(path);

private:
    const FileSizeLimit limit_{limitBytes};
};

TEST_F(FileDeviceBeyondALimit, CloseReportsAFailedFlush) {
    EXPECT_EQ(device->writeData("x", 1), 1u) << "the byte waits in the stream's buffer";
    try {
        device->close();
        ADD_FAILURE() << "close must report that the data never reached the file";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EFBIG);
    }
    EXPECT_FALSE(device->isOpen()) << "closed all the same";
}

// A write that failed inside another call (the flush of a size query, whose failure a caller such as
// libtiff's client procedures may swallow) leaves only the stream's error flag: close still reports it.
TEST_F(FileDeviceBeyondALimit, CloseReportsAWriteThatFailedInAnotherCall) {
    EXPECT_EQ(device->writeData("x", 1), 1u) << "the byte waits in the stream's buffer";
    EXPECT_THROW(device->size(), std::system_error);
    EXPECT_THROW(device->close(), std::system_error);
    EXPECT_FALSE(device->isOpen()) << "closed all the same";
}

TEST_F(FileDeviceBeyondALimit, DestructorStaysSilentOnAFailedFlush) {
    device->writeData("x", 1);
    EXPECT_NO_THROW(device.reset());
}

TEST_F(FileDeviceBeyondALimit, FailedTransfersNameTheFileTheOffsetAndTheByteCount) {
    const auto messageOf = ZanTest::messageOf<std::system_error, std::function<void()>>;
    const std::string block(1 << 20, 'b'); // larger than the stream's buffer: written at once
    EXPECT_EQ(messageOf([&] { device->writeData(block.data(), block.size()); }),
              "IoFileDevice::writeData: 1048576 bytes at offset 4096 of \"" + path +
                  "\" (0 done): " + std::generic_category().message(EFBIG));
    device->writeData("x", 1);
    EXPECT_EQ(
        messageOf([&] { device->close(); }).find("IoFileDevice::close: flush failed for \"" + path + "\""),
        0u);

    // A read that the system refuses: the stream's descriptor is made a folder's under it.
    const std::string small = dir.file("r.bin");
    spit(small, "some bytes");
    IoFileDevice reader(small);
    ASSERT_TRUE(reader.open(IoDevice::Read));
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(::dup2(folder, reader.handle()), reader.handle());
    ::close(folder);
    char byte[16];
    EXPECT_EQ(messageOf([&] { reader.readData(byte, sizeof byte); }),
              "IoFileDevice::readData: 16 bytes at offset 0 of \"" + small +
                  "\" (0 done): " + std::generic_category().message(EISDIR));
}

TEST(FileDevice, MappingIsPageAligned) {
    ZanTest::TempDir dir;
    const std::string path = dir.file("map.bin");
    std::string bytes(10000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    spit(path, bytes);
    IoFileDevice device(path);
    ASSERT_TRUE(device.open(IoDevice::Read));
    const long page = sysconf(_SC_PAGESIZE);
    const long positions[] = {0, 100, page - 1, page, page + 5, 9990};
    for (long position : positions) {
        char* p = static_cast<char*>(device.map(position, 10));
        ASSERT_NE(p, nullptr) << position;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % page, static_cast<std::uintptr_t>(position % page));
        EXPECT_EQ(std::string(p, 10), bytes.substr(position, 10));
        ZAN_EXPECT_THROW_MSG(device.unmap(p + 1), std::logic_error, "invalid address");
        device.unmap(p);
        ZAN_EXPECT_THROW_MSG(device.unmap(p), std::logic_error, "invalid address"); // released once only
    }
    EXPECT_EQ(device.map(9991, 10), nullptr) << "would reach past the end of the file";
    EXPECT_EQ(device.map(0, 0), nullptr) << "the system maps no empty range";
}

TEST(FileDevice, MappingSeesPendingWritesAndWritesThrough) {
    ZanTest::TempDir dir;
    const std::string path = dir.file("rw.bin");
    IoFileDevice device(path);
    ASSERT_TRUE(device.open(IoDevice::Write | IoDevice::Update));
    const std::string bytes(5000, 'q');
    ASSERT_EQ(device.writeData(bytes.data(), bytes.size()), bytes.size());
    char* p = static_cast<char*>(device.map(4096, 10));
    ASSERT_NE(p, nullptr) << "writes still in the stream's buffer are flushed before mapping";
    EXPECT_EQ(std::string(p, 10), std::string(10, 'q'));
    std::memcpy(p, "0123456789", 10);
    device.close();
    device.unmap(p); // mappings outlive the stream
    EXPECT_EQ(slurp(path).substr(4096, 10), "0123456789");

    ASSERT_TRUE(device.open(IoDevice::Append));
    ZAN_EXPECT_THROW_MSG(device.map(0, 1), std::logic_error, "device is not open for read");
}

// A range mapped writable has its blocks before anything is written through it (a write into a hole on a
// full disk would raise SIGBUS); a mapping of a device that only reads leaves the holes alone.
TEST(FileDevice, WritableMappingsHaveTheirBlocks) {
    ZanTest::TempDir dir;
    const std::string path = dir.file("sparse.bin");
    const long length = 1L << 20;
    const auto blockBytes = [&] {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0);
        return static_cast<long>(status.st_blocks) * 512;
    };
    {
        IoFileDevice device(path);
        ASSERT_TRUE(device.open(IoDevice::Write));
        device.seek(4 * length - 1, IoDevice::Begin);
        ASSERT_EQ(device.writeData("", 1), 1u);
    }
    if (blockBytes() >= length)
        GTEST_SKIP() << "the file system stores no holes";
    for (const IoDevice::OpenMode mode : {IoDevice::Read, IoDevice::Read | IoDevice::Update}) {
        SCOPED_TRACE(mode);
        IoFileDevice device(path);
        ASSERT_TRUE(device.open(mode));
        const long before = blockBytes();
        void* p = device.map(length + 100, static_cast<unsigned long>(length));
        ASSERT_NE(p, nullptr);
        if (mode == IoDevice::Read)
            EXPECT_EQ(blockBytes(), before);
        else
            EXPECT_GE(blockBytes(), before + length);
        device.unmap(p);
    }
    EXPECT_EQ(slurp(path), std::string(static_cast<std::size_t>(4 * length), '\0'));
}

// While a mapping of a writable file is live, the stream's reads and writes and the mapping see each
// other's bytes, whatever the stream had read ahead or not yet written; a mapping never moves.
TEST(FileDevice, TransfersAndLiveMappingsSeeEachOther) {
    ZanTest::TempDir dir;
    const std::string path = dir.file("coherent.bin");
    spit(path, std::string(3 * 4096, 'a'));
    IoFileDevice device(path);
    ASSERT_TRUE(device.open(IoDevice::Read | IoDevice::Update));
    EXPECT_FALSE(device.mappingsCanMove());
    char* mapped = static_cast<char*>(device.map(4096, 4096));
    ASSERT_NE(mapped, nullptr);
    char byte = 0;
    // The stream reads ahead past this byte; the mapping then changes bytes it read ahead.
    device.seek(4000, IoDevice::Begin);
    ASSERT_EQ(device.readData(&byte, 1), 1u);
    std::memset(mapped, 'm', 100);
    device.seek(4096, IoDevice::Begin);
    std::string read(100, '\0');
    ASSERT_EQ(device.readData(read.data(), 100), 100u);
    EXPECT_EQ(read, std::string(100, 'm'));
    // A write reaches the mapping at once.
    device.seek(4200, IoDevice::Begin);
    ASSERT_EQ(device.writeData("written", 7), 7u);
    EXPECT_EQ(std::string(mapped + 104, 7), "written");
    device.unmap(mapped);
    device.close();
    EXPECT_EQ(slurp(path).substr(4096, 111), std::string(100, 'm') + "aaaa" + "written");
}

TEST(FileDevice, StatusChangeTimeAsJulianDay) {
    ZanTest::TempDir dir;
    const std::string path = dir.file("t.bin");
    spit(path, "t");
    IoFileDevice device(path);
    ASSERT_TRUE(device.open(IoDevice::Read));
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_DOUBLE_EQ(device.fileCreationTime(), status.st_ctim.tv_sec / 86400.0 + 2440587.5);
    const double now = static_cast<double>(std::time(nullptr)) / 86400.0 + 2440587.5;
    EXPECT_NEAR(device.fileCreationTime(), now, 60.0 / 86400.0);
    EXPECT_GE(device.handle(), 0);
    EXPECT_EQ(device.flush(), 0);
}

TEST(FileDevice, AlternatingReadsAndWritesOnOneStream) {
    ZanTest::TempDir dir;
    const std::string path = dir.file("alt.bin");
    spit(path, "0123456789");
    IoFileDevice device(path);
    ASSERT_TRUE(device.open(IoDevice::Read | IoDevice::Update));
    char buffer[3] = {};
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(device.readData(buffer, 2), 2u);
        ASSERT_EQ(device.writeData("ab", 2), 2u);
    }
    device.close();
    EXPECT_EQ(slurp(path), "01ab45ab89ab");
}

} // namespace
