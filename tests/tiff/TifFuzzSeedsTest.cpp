// Writes the seed corpus of the TIFF fuzz target when ZAN_WRITE_FUZZ_SEEDS names a directory:
//   ZAN_WRITE_FUZZ_SEEDS=fuzz/corpus/tiff_open_fuzz build/rel/tests/test_tiff --gtest_filter='TifFuzzSeeds.*'
// The seeds are small fixtures written with libtiff, one per kind of the fixture table, files with
// predictors and in big-endian byte order, short block tables, whole data libtiff warns about, a file
// written by the device itself, and files with the private
// tags: frames of two directories with their documents as
// binary or XML variants, times and custom data.

#include "TifTestSupport.h"
#include <support/TiffPrivateTagFiles.h>

#include <support/DamagedTiffs.h>
#include <support/ExperimentDocs.h>
#include <support/NoticeTiffs.h>
#include <support/RawMetadataFixtures.h>

#include <support/FuzzSeeds.h>
#include <support/TempDir.h>

#include <io/IoMemoryBuffer.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace ZanTest;

// Writes nothing and skips unless ZAN_WRITE_FUZZ_SEEDS is set, so ordinary runs leave the corpus
// alone; the directory is created first if it is missing.
TEST(TifFuzzSeeds, Write) {
    const char* target = std::getenv("ZAN_WRITE_FUZZ_SEEDS");
    if (!target)
        GTEST_SKIP() << "set ZAN_WRITE_FUZZ_SEEDS to a directory to write the seeds";
    const std::filesystem::path dir(target);
    std::filesystem::create_directories(dir);
    // Every seed is 9 by 7 pixels with 3 rows per strip, so strips hold rows 0–2, 3–5 and 6, the
    // last one short. A 16 by 16 tile covers the whole plane and reaches past both its right and
    // bottom edges. Unsigned samples are the default.
    auto spec = [](std::uint16_t photometric, std::uint16_t bits, std::uint16_t samples, std::uint16_t planar,
                   std::uint16_t compression, bool tiles, std::uint16_t format = SAMPLEFORMAT_UINT) {
        TiffSpec s;
        s.width = 9;
        s.height = 7;
        s.rowsPerStrip = 3;
        s.photometric = photometric;
        s.bits = bits;
        s.samples = samples;
        s.planar = planar;
        s.compression = compression;
        s.sampleFormat = format;
        if (tiles)
            s.tileWidth = s.tileLength = 16;
        return s;
    };
    // Ten small fixtures over grey, white-is-zero, float, RGB, palette and separated images, in
    // contiguous and separate planes and in none, LZW and Deflate. The separated 8-bit,
    // four-sample kind appears both in strips and in tiles.
    const TiffSpec seeds[] = {
        spec(PHOTOMETRIC_MINISBLACK, 8, 1, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false),
        spec(PHOTOMETRIC_MINISBLACK, 12, 1, PLANARCONFIG_CONTIG, COMPRESSION_LZW, true),
        spec(PHOTOMETRIC_MINISWHITE, 1, 1, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false),
        spec(PHOTOMETRIC_MINISBLACK, 16, 1, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false,
             SAMPLEFORMAT_IEEEFP),
        spec(PHOTOMETRIC_RGB, 8, 3, PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE, false),
        spec(PHOTOMETRIC_RGB, 16, 3, PLANARCONFIG_SEPARATE, COMPRESSION_NONE, true),
        spec(PHOTOMETRIC_PALETTE, 4, 1, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false),
        spec(PHOTOMETRIC_PALETTE, 8, 1, PLANARCONFIG_SEPARATE, COMPRESSION_LZW, true),
        spec(PHOTOMETRIC_SEPARATED, 8, 4, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false),
        spec(PHOTOMETRIC_SEPARATED, 8, 4, PLANARCONFIG_CONTIG, COMPRESSION_NONE, true),
    };
    // Each seed's file name comes from fixtureName of its spec.
    for (const TiffSpec& s : seeds)
        writeTiff((dir / fixtureName(s)).string(), s);
    // Predictors and the big-endian byte order, which libtiff undoes after the codec.
    const auto stored = [&](TiffSpec s, std::uint16_t predictor, bool bigEndian) {
        s.predictor = predictor;
        s.bigEndian = bigEndian;
        writeTiff((dir / fixtureName(s)).string(), s);
    };
    stored(spec(PHOTOMETRIC_MINISBLACK, 16, 1, PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE, false),
           PREDICTOR_HORIZONTAL, true);
    stored(spec(PHOTOMETRIC_MINISBLACK, 8, 1, PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE, true),
           PREDICTOR_HORIZONTAL, false);
    // The floating-point predictor applies to 32-bit float samples here, in LZW tiles stored
    // big-endian.
    stored(
        spec(PHOTOMETRIC_MINISBLACK, 32, 1, PLANARCONFIG_CONTIG, COMPRESSION_LZW, true, SAMPLEFORMAT_IEEEFP),
        PREDICTOR_FLOATINGPOINT, true);
    // No predictor and no compression, so only the big-endian byte order of the 16-bit RGB samples
    // differs from a plain file.
    stored(spec(PHOTOMETRIC_RGB, 16, 3, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false), PREDICTOR_NONE, true);

    // Tables of strip offsets and byte counts shorter than the strips, beside tags libtiff does not know and
    // in a BigTIFF; whole data libtiff and libjpeg say something about.
    TiffSpec shortTables = spec(PHOTOMETRIC_MINISBLACK, 8, 1, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false);
    writeBytes((dir / "short-tables-40-unknown-tags").string(),
               shortTableTiff("short", shortTables, 1, true, true, 40).bytes);
    // The BigTIFF copy is made 16 rows tall, which at 3 rows per strip gives six strips.
    shortTables.bigTiff = true;
    shortTables.height = 16;
    writeBytes((dir / "short-tables-bigtiff").string(), shortTablesAsWritten("short", shortTables, 5).bytes);
    // A notice file is written only if it is under 16384 bytes and differs from the entry just
    // before it. previous is updated even for skipped entries, so only neighbouring duplicates are
    // dropped.
    std::vector<char> previous;
    for (const NoticeTiff& notice : wholeDataWithNotices()) {
        if (notice.bytes.size() < 16384 && notice.bytes != previous)
            writeBytes((dir / ("notice-" + notice.name)).string(), notice.bytes);
        previous = notice.bytes;
    }

    // The buffer moves into the device's Impl, so a pointer to it is taken first to read the
    // written file back afterwards.
    auto buffer = std::make_unique<Zan::IoMemoryBuffer>();
    Zan::IoMemoryBuffer* bytes = buffer.get();
    Zan::TifFileDevice writer(std::make_unique<Zan::TifFileDevice::Impl>(std::move(buffer)));
    ASSERT_TRUE(writer.open(Zan::IoDevice::Write, 0, nullptr));
    // Three components holding 12 significant bits in 16, lossless, in 4 by 4 tiles. On a 9 by 7
    // frame that is 3 by 2 tiles, with the right column and bottom row of tiles reaching past the
    // frame.
    writer.setAttributes({{"widthPx", 9},
                          {"heightPx", 7},
                          {"componentCount", 3},
                          {"bitsPerComponentInMemory", 16},
                          {"bitsPerComponentSignificant", 12},
                          {"compressionType", "lossless"},
                          {"tileWidthPx", 4},
                          {"tileHeightPx", 4}});
    auto data = writer.imageData(0);
    data->open(Zan::IoImageDataDevice::Write);
    // 9 × 7 pixels × 3 components × 2 bytes = 378 bytes, all set to 3. Rows are 9 × 6 = 54 bytes
    // apart.
    std::vector<char> frame(9 * 7 * 6, 3);
    data->writeCurrentPlane(frame.data(), 9 * 6);
    // The frame is released and the device closed before the buffer is copied, so the seed holds
    // the file as the device leaves it after closing.
    data.reset();
    writer.close();
    writeBytes((dir / "device-rgb-12in16-tiles-lzw").string(),
               std::vector<char>(bytes->data(), bytes->data() + bytes->size()));

    // The frame times below, 0.0 and 100.0, are stored as doubles beside these documents.
    const nlohmann::json experiment = level(TimeLevel, timePars(2, 100.0));
    const nlohmann::json text = {{"TextInfoItem_4_str", "Ann"}};
    const nlohmann::json metadata = {
        {"sPicturePlanes_dic",
         {{"uiCount_u32", 1},
          {"sPlaneNew_dic", {{positionKey(0), {{"uiCompCount_u32", 2}, {"sDescription_str", "c0"}}}}}}}};
    const nlohmann::json note = {{"sNote_str", "n"}};
    // One pass encodes the documents as binary variants, the other as XML. They go into an 8-bit
    // uncompressed tiled page and a 16-bit LZW striped page respectively, as the file names state.
    for (bool xml : {false, true}) {
        PrivateTiff file;
        file.page = spec(PHOTOMETRIC_MINISBLACK, xml ? 8 : 16, 1, PLANARCONFIG_CONTIG,
                         xml ? COMPRESSION_NONE : COMPRESSION_LZW, xml);
        file.directories = 4;
        file.compPlanes = 2.0;
        // Chooses the document encoding for this pass; the Notes and Stage documents below are XML
        // in both passes.
        const auto document = [xml](const nlohmann::json& part, const char* root) {
            return xml ? xmlVariantBytes(part, root) : liteVariantBytes(part, root);
        };
        const Zan::ByteVector frameDocuments =
            sequenceBlob({{u"MetadataTiffV1_0", {{0, document(metadata, kMetadataRoot)}}}});
        const Zan::ByteVector times = doubleBytes({0.0, 100.0});
        // Both passes fill all four private tags. The XML file keeps the experiment and text
        // documents in the variant tag and the frame documents in its per-sequence tag. The binary
        // file keeps them in the data tags instead and puts the notes in the variant tags.
        if (xml) {
            file.variant = namedBlob({{u"ExperimentTiffV1_0", document(experiment, kExperimentRoot)},
                                      {u"TextInfoTiffV1_0", document(text, kTextInfoRoot)}});
            file.variantSeq = frameDocuments;
            file.data = namedBlob({{u"AcqTimesCache", times}});
            file.dataSeq = sequenceBlob({{u"Tiles", {{1, textBytes("t")}}}});
        } else {
            file.data = namedBlob({{u"ExperimentTiffV1_0", document(experiment, kExperimentRoot)},
                                   {u"TextInfoTiffV1_0", document(text, kTextInfoRoot)},
                                   {u"AcqTimesCache", times}});
            file.dataSeq = frameDocuments;
            file.variant = namedBlob({{u"Notes", xmlVariantBytes(note, "Notes")}});
            file.variantSeq = sequenceBlob({{u"Stage", {{1, xmlVariantBytes(note, "Stage")}}}});
        }
        writeBytes(
            (dir / (xml ? "private-xml-2x2-gray8-tiles" : "private-lite-2x2-gray16-strips-lzw")).string(),
            writePrivateTiff(file));
    }
}

// Seeds of the writer's fuzz target, documents the image set hands the device for a frame file:
//   ZAN_WRITE_FUZZ_SEEDS=fuzz/corpus/tiff_write_fuzz build/rel/tests/test_tiff
//   --gtest_filter='TifWriteFuzzSeeds.*'
TEST(TifWriteFuzzSeeds, Write) {
    ZAN_SEED_DIRECTORY_OR_SKIP(dir);
    // A tile of 0 leaves both tile keys out. Otherwise the chained assignment gives width and
    // height the same value.
    const auto attributes = [](long width, long height, long components, long bits, long significant,
                               const char* type, const char* compression, long tile) {
        nlohmann::json a = {{"widthPx", width},
                            {"heightPx", height},
                            {"componentCount", components},
                            {"bitsPerComponentInMemory", bits},
                            {"bitsPerComponentSignificant", significant},
                            {"pixelDataType", type},
                            {"compressionType", compression}};
        if (tile)
            a["tileWidthPx"] = a["tileHeightPx"] = tile;
        return a;
    };
    // One channel of three components, and two channels of three components each. The second is
    // paired with attributes that give three components in all.
    const nlohmann::json oneColourChannel = {{"channels", {{{"volume", {{"componentCount", 3}}}}}}};
    const nlohmann::json twoChannels = {
        {"channels", {{{"volume", {{"componentCount", 3}}}}, {{"volume", {{"componentCount", 3}}}}}}};
    // Each seed is a name and a JSON document, with attributes and optionally metadata. Edge cases
    // include 33 by 17 pixels in 16-pixel tiles (3 by 2 tiles, partly outside) and 10 significant
    // bits in 16.
    const struct {
        const char* name;
        nlohmann::json document;
    } seeds[] = {
        {"gray8-strips", {{"attributes", attributes(37, 23, 1, 8, 8, "unsigned", "none", 0)}}},
        {"gray12in16-tiles-lzw", {{"attributes", attributes(37, 23, 1, 16, 12, "unsigned", "lossless", 16)}}},
        {"rgb8-strips-lossy", {{"attributes", attributes(9, 7, 3, 8, 8, "unsigned", "lossy", 0)}}},
        {"rgb16-tiles-one-channel",
         {{"attributes", attributes(40, 20, 3, 16, 16, "unsigned", "none", 16)},
          {"metadata", oneColourChannel}}},
        {"three-components8-two-channels",
         {{"attributes", attributes(9, 7, 3, 8, 8, "unsigned", "none", 0)}, {"metadata", twoChannels}}},
        {"uint32-tiles", {{"attributes", attributes(33, 17, 1, 32, 32, "unsigned", "lossless", 16)}}},
        {"float32-strips", {{"attributes", attributes(9, 7, 1, 32, 32, "float", "none", 0)}}},
        {"four-components16-strips", {{"attributes", attributes(9, 7, 4, 16, 10, "unsigned", "none", 0)}}},
    };
    // Each document is saved as its serialised JSON text under its name.
    for (const auto& seed : seeds)
        saveSeed(dir, seed.name, seed.document.dump());
}
