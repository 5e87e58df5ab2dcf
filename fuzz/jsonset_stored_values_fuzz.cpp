// Values built from arbitrary bytes (strings and member names of any bytes, numbers of any bits, NaN and the
// infinities among them, nesting of any depth), stored in a new JSON set through its setters, at frames
// near and far past the set's end (no farther than a few frames beyond the margin, so that a set whose
// attributes declare millions of frames is not grown to them). Every call is taken or refused where the value
// enters: a refusal throws std::runtime_error (std::range_error for text) and leaves the document as it was;
// what is taken, close() writes back without failing, and the set reopened holds exactly the document as it
// stood after the last call. Anything else (another exception, a failed write-back, a document that reads
// back otherwise) is a finding.

#include <jsonset/JsonFileDevice.h>

#include <support/FuzzBytes.h>
#include <support/FuzzRequire.h>
#include <support/FuzzScratchDir.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

using json = nlohmann::json;
using ZanTest::fuzzRequire;

std::string bytesFrom(ZanTest::FuzzBytes& in) {
    std::string text(static_cast<std::size_t>(in.range(0, 8)), '\0');
    for (char& c : text)
        c = static_cast<char>(in.next());
    return text;
}

json valueFrom(ZanTest::FuzzBytes& in, int budget) {
    switch (in.next() % 10) {
    case 0:
        return nullptr;
    case 1:
        return in.next() % 2 == 0;
    case 2: {
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i)
            bits = bits << 8 | in.next();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    case 3:
        return static_cast<std::int64_t>(in.next()) - 128;
    case 4:
        return bytesFrom(in);
    case 5: {
        // A nest of many levels at once, to reach the bounds.
        const long levels = in.range(0, 255) + in.range(0, 63);
        json value = bytesFrom(in);
        for (long i = 0; i < levels; ++i)
            value = json::array({std::move(value)});
        return value;
    }
    case 6:
    case 7: {
        json array = json::array();
        for (long n = budget > 0 ? in.range(0, 3) : 0; n > 0; --n)
            array.push_back(valueFrom(in, budget - 1));
        return array;
    }
    default: {
        json object = json::object();
        for (long n = budget > 0 ? in.range(0, 3) : 0; n > 0; --n)
            object[bytesFrom(in)] = valueFrom(in, budget - 1);
        return object;
    }
    }
}

unsigned frameFrom(ZanTest::FuzzBytes& in) {
    switch (in.next() % 4) {
    case 0:
        return static_cast<unsigned>(in.range(0, 7));
    case 1:
    case 2:
        // About the margin past the end of a set of 3 frames.
        return 3 + 65'536 - 4 + static_cast<unsigned>(in.range(0, 7));
    default:
        return 0xFFFFFFFFu - static_cast<unsigned>(in.next());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096)
        return 0;
    ZanTest::FuzzBytes in(data, size);
    const std::string path = (ZanTest::fuzzScratchDirectory() / "set.json").string();
    json stored;
    {
        Zan::JsonFileDevice set(path);
        fuzzRequire(set.open(Zan::IoDevice::Write | Zan::IoDevice::Update, 3, nullptr));
        set.setAttributes({{"widthPx", 4},
                           {"heightPx", 2},
                           {"componentCount", 1},
                           {"bitsPerComponentInMemory", 8},
                           {"sequenceCount", 3}});
        for (long calls = in.range(1, 4); calls > 0; --calls) {
            const unsigned setter = in.next() % 6;
            const unsigned frame = setter >= 4 ? frameFrom(in) : 0;
            const json value = valueFrom(in, 4);
            const json before = set.contents();
            try {
                switch (setter) {
                case 0:
                    set.setTextInfo(value);
                    break;
                case 1:
                    set.setMetadata(value);
                    break;
                case 2:
                    set.setExperiment(value);
                    break;
                case 3:
                    set.setAttributes(value);
                    break;
                case 4:
                    set.setFrameMetadata(frame, value);
                    break;
                default:
                    set.setFrameRef(frame, value);
                    break;
                }
            } catch (const std::runtime_error&) {
                fuzzRequire(set.contents() == before);
            }
        }
        stored = set.contents();
        try {
            set.close();
        } catch (...) {
            fuzzRequire(false);
        }
    }
    Zan::JsonFileDevice set(path);
    fuzzRequire(set.open(Zan::IoDevice::Read, 3, nullptr));
    fuzzRequire(set.contents() == stored);
    return 0;
}
