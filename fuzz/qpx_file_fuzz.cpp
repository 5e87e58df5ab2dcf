// Opens arbitrary bytes as a native image file from memory, asks for every document and reads every frame
// whose chunk the file holds, every way there is: raw and compressed (decoded on open or by the first read),
// mapped and by positioned reads, whole, by rectangle and by strip, each into a destination of exactly the
// rows it reaches; then sums and sets the first frame, whole and by rectangle, on a writable copy, while
// frames of it opened with Map (decoded on open and by the first read) stay open and are read after the
// writes, which grow the memory and move its bytes. Only a
// false open, the library's documented exceptions and the JSON library's errors may come out; a crash, a
// hang, any other exception or an allocation beyond what the file allows is a finding. Coordinates are
// computed from the loop counts and checked to lead back to their frame; the whole frame table is given up
// to the floor every file gets and refused beyond it, since no input stores more frames than that.

#include <support/FuzzFrameTable.h>
#include <support/FuzzRequire.h>

#include <legacy/VkDiagnostics.h>
#include <metadata/JsonBridge.h>
#include <qpx/QpxChunkedDevice.h>
#include <qpx/QpxFileDevice.h>
#include <qpx/QpxImageData.h>

#include <support/FuzzNative.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using Zan::IoImageDataDevice;

using ZanTest::fuzzGuarded;

// Rows, counted from the rectangle's top row, that a read of r into a destination reaches in a frame of
// height rows: none when r misses the frame.
long rowsReached(const Zan::Rectangle& r, long height) {
    const long end = std::min(r.y + r.height, height), start = std::max(r.y, 0L);
    return end > start ? end - r.y : 0;
}

// A destination of exactly the rows a read reaches, at least one byte: a frame of very wide rows but none
// of them costs nothing, and a read that writes beyond its rows is caught by the sanitizer.
std::vector<char> destination(long stride, long rows) {
    return std::vector<char>(static_cast<std::size_t>(std::max(stride * rows, 1L)));
}

void readFrame(Zan::QpxFileDevice& file, unsigned seq) {
    constexpr IoImageDataDevice::OpenMode decodeOnRead = Zan::QpxFileDevice::ImageData::DecodeOnRead;
    for (const IoImageDataDevice::OpenMode mode : {0x1u, 0x5u, 0x1u | decodeOnRead, 0x5u | decodeOnRead}) {
        fuzzGuarded([&] {
            const auto frame = file.imageData(seq);
            if (!frame->open(mode))
                return;
            // The frame opened, so its plane lies in the chunk (raw) or was inflated from it: line * h bytes
            // bound every destination below. A stream decoded by the first read only promises at most 1032
            // bytes a byte: such planes are read up to a size the fuzzer's memory allows.
            const long line = frame->packedLineSize(4);
            const long w = frame->width(), h = frame->height();
            if ((mode & decodeOnRead) != 0 && line * h > (64L << 20))
                return;
            std::vector<char> plane = destination(line, h);
            frame->packedImage(plane.data(), line);
            const Zan::Rectangle middle{w / 3, h / 3, w / 2, h / 2};
            std::vector<char> part = destination(line, rowsReached(middle, h));
            frame->packedImageRect(part.data(), line, middle);
            const Zan::Rectangle around{-1, h - 2, w + 5, 9};
            std::vector<char> edge = destination(line, rowsReached(around, h));
            frame->readCurrentPlaneRect(edge.data(), line, around);
            if (h > 0) {
                frame->setCurrentStrip(h - 1);
                frame->readCurrentStrip(plane.data(), line);
                const long dw = std::max(w / 4, 1L), dh = std::max(h / 4, 1L);
                const long dline = (dw * (line / std::max(w, 1L)) + 3) / 4 * 4;
                std::vector<char> small = destination(std::max(dline, 4L), dh);
                frame->packedDownsampledRect(dw, dh, 0, 0, dw, dh, small.data(), std::max(dline, 4L));
            }
            frame->close();
        });
    }
}

// Sums into and sets frame 0 of a writable copy of the bytes, with data of the sizes the frame asks for.
// Only a frame that opened for reading is written: its plane is bounded by the file's bytes. Frames opened
// with Map before the writes are read after them.
void writeFrame(const std::uint8_t* data, std::size_t size) {
    Zan::QpxFileDevice file(size, data);
    std::unique_ptr<IoImageDataDevice> kept[2];
    long line = 0, w = 0, h = 0;
    fuzzGuarded([&] {
        if (!file.open(Zan::IoDevice::Read | Zan::IoDevice::Update, 3, nullptr))
            return;
        long pixel = 0;
        {
            const auto frame = file.imageData(0);
            if (!frame->open(IoImageDataDevice::Read))
                return;
            line = frame->packedLineSize(4);
            w = frame->width();
            h = frame->height();
            pixel = frame->packedLineSize(1) / std::max(w, 1L);
        }
        constexpr IoImageDataDevice::OpenMode map = Zan::QpxFileDevice::ImageData::Map;
        const IoImageDataDevice::OpenMode modes[2] = {IoImageDataDevice::Read | map,
                                                      IoImageDataDevice::Read | map |
                                                          Zan::QpxFileDevice::ImageData::DecodeOnRead};
        for (int k = 0; k < 2; ++k)
            fuzzGuarded([&] {
                auto frame = file.imageData(0);
                if (frame->open(modes[k]))
                    kept[k] = std::move(frame);
            });
        const Zan::ByteVector plane(static_cast<std::size_t>(line * h), 3);
        fuzzGuarded([&] { file.addImageData(plane, 0); });
        const Zan::Rectangle r{w / 3, h / 3, w / 2, h / 2};
        fuzzGuarded([&] { file.addImageDataRect(Zan::ByteVector(r.width * pixel * r.height, 5), 0, r); });
        fuzzGuarded([&] {
            file.setImageDataRect(Zan::ByteVector((r.width * pixel + 3) / 4 * 4 * r.height, 7), 0, r);
        });
        fuzzGuarded([&] { file.setImageData(plane, 0); });
    });
    // The planes the frames read are the ones they opened with: a frame decoded by its first read took a
    // stream that decodes to at most 1032 bytes a byte, read only up to what the fuzzer's memory allows.
    for (auto& frame : kept) {
        if (!frame || line * h > (64L << 20))
            continue;
        fuzzGuarded([&] {
            std::vector<char> plane = destination(line, h);
            frame->packedImage(plane.data(), line);
            if (h > 0) {
                frame->setCurrentStrip(h / 2);
                frame->readCurrentStrip(plane.data(), line);
            }
        });
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The legacy readers' complaints about damaged metadata are expected here.
    const ZanLegacy::CVkDiagnosticCapture quiet;
    Zan::QpxFileDevice file(size, data);
    int err = 0;
    fuzzGuarded([&] { file.open(Zan::IoDevice::Read, 3, &err); });
    if (file.openMode() == 0)
        return 0;
    json raw;
    fuzzGuarded([&] { raw = file.rawMetadata(); });
    fuzzGuarded([&] { file.attributes(); });
    fuzzGuarded([&] { file.textInfo(); });
    fuzzGuarded([&] { file.customMetadata("camera"); });
    fuzzGuarded([&] { file.customMetadata("camera", 0); });
    unsigned frames = 0;
    fuzzGuarded([&] { file.experiment(); });
    fuzzGuarded([&] { frames = file.sequenceCount(); });
    fuzzGuarded([&] { file.metadata(); });
    fuzzGuarded([&] {
        if (frames == 0)
            return;
        const std::vector<unsigned> last = file.loopIndexes(frames - 1);
        unsigned seq = 0;
        // Frames without loop indexes all answer to the empty tuple, which names the first.
        ZanTest::fuzzRequire(file.sequenceIndex(last, &seq) && seq == (last.empty() ? 0 : frames - 1));
        ZanTest::requireWholeTable(file, frames, size);
    });
    fuzzGuarded([&] { file.frameMetadata(0, ""); });
    fuzzGuarded([&] { file.frameMetadata(frames - 1, "/channels/0/time"); });
    // Every frame the file holds a chunk for: a frame without one only makes a read-only open return false.
    const std::string prefix = "ImageDataSeq|";
    std::vector<std::string> names;
    fuzzGuarded([&] { names = file.chunkedDevice().chunkNames(); });
    for (const std::string& name : names) {
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 || name.back() != '!')
            continue;
        const char* const end = name.data() + name.size() - 1;
        unsigned seq = 0;
        const auto [stop, error] = std::from_chars(name.data() + prefix.size(), end, seq);
        if (error == std::errc() && stop == end && seq < frames)
            readFrame(file, seq);
    }
    writeFrame(data, size);
    return 0;
}
