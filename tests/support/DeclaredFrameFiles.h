#pragma once

// Small files of each kind whose loops declare many more frames than they store, written by our own
// devices: a native file, a private-tag TIFF and a JSON set description, each of a few kilobytes.
//
//   const std::string path = ZanTest::declaredNativeFile(dir, "a.qpx", ZanTest::nestedLoops({1000, 100},
//   true), 1, 1);

#include <support/ExperimentDocs.h>
#include <support/FileText.h>
#include <support/JsonSets.h>
#include <support/NativeFiles.h>
#include <support/RawMetadataFixtures.h>
#include <support/TempDir.h>
#include <support/TiffPrivateTagFiles.h>

#include <io/IoDevice.h>
#include <io/IoImageDataDevice.h>
#include <jsonset/JsonFileDevice.h>
#include <qpx/QpxFileDevice.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace ZanTest {

inline const NativeGeometry declaredGray8{"gray8", 8, 4, 8, 8, 1};

// One legacy experiment level per count, outermost first: time loops, with a Z stack innermost where asked.
inline nlohmann::json nestedLoops(const std::vector<std::uint32_t>& counts, bool zInnermost) {
    nlohmann::json inner;
    for (std::size_t i = counts.size(); i-- > 0;) {
        const bool z = zInnermost && i + 1 == counts.size();
        const nlohmann::json pars = z ? zPars(counts[i], 0, 10, 0, 5, 2) : timePars(counts[i], 250.0);
        inner = inner.is_null() ? level(z ? ZStackLevel : TimeLevel, pars) : level(TimeLevel, pars, {inner});
    }
    return inner;
}

// A native file of the given experiment level (no loops when null), whose attributes declare declared
// frames, storing frames 0 .. stored - 1.
inline std::string declaredNativeFile(const TempDir& dir, const std::string& name,
                                      const nlohmann::json& experimentDic, std::uint32_t declared,
                                      std::uint32_t stored) {
    const std::string path = dir.file(name);
    Zan::QpxFileDevice file(path);
    EXPECT_TRUE(file.open(Zan::IoDevice::Write | Zan::IoDevice::Update, 3, nullptr));
    nlohmann::json raw = nativeRaw(declaredGray8, declared);
    // Without loops: a time level of no iterations, which describes none.
    raw["Experiment_dic"] = experimentDic.is_null() ? level(TimeLevel, timePars(0)) : experimentDic;
    file.setRawMetadata(raw);
    for (std::uint32_t f = 0; f < stored; ++f) {
        const auto frame = file.imageData(f);
        EXPECT_TRUE(frame->open(Zan::IoImageDataDevice::Write));
        writeNativeFrame(*frame, declaredGray8, f);
        frame->close();
    }
    file.close();
    return path;
}

// A private-tag TIFF of the given directories (one plane per frame) whose blob holds the experiment level
// (no experiment when null).
inline std::string declaredPrivateTiff(const TempDir& dir, const std::string& name,
                                       const nlohmann::json& experimentDic, unsigned directories) {
    PrivateTiff file;
    file.page.width = 8;
    file.page.height = 4;
    file.directories = directories;
    file.compPlanes = 1.0;
    if (experimentDic.is_null())
        file.data = namedBlob({{u"Custom", textBytes("x")}});
    else
        file.data = namedBlob({{u"ExperimentTiffV1_0", liteVariantBytes(experimentDic, kExperimentRoot)}});
    const std::vector<char> bytes = writePrivateTiff(file);
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// A JSON set of stored one-file frames whose description then declares time loops of the given counts,
// outermost first, and as many frames as they give.
inline std::string declaredJsonSet(const TempDir& dir, const std::string& name,
                                   const std::vector<std::uint32_t>& counts, long stored) {
    const std::string path = dir.file(name);
    {
        Zan::JsonFileDevice writer(path);
        writeSet(writer, SetGeometry{8, 4, 8, 1, stored}, FileLayout::PerFrame);
    }
    nlohmann::json doc = nlohmann::json::parse(readFileText(path));
    std::uint64_t declared = 1;
    doc["experiment"] = nlohmann::json::array();
    for (std::uint32_t count : counts) {
        declared *= count;
        doc["experiment"].push_back({{"type", "TimeLoop"}, {"count", count}});
    }
    doc["attributes"]["sequenceCount"] = declared;
    doc.erase("metadata");
    writeFileText(path, doc.dump());
    return path;
}


} // namespace ZanTest
