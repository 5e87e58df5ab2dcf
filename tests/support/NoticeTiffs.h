#pragma once

// 8-bit grey TIFFs in strips about which libtiff or libjpeg say something while they decode them: files
// whose data decode whole (libtiff cuts a last JPEG strip stored at a whole strip's height to its rows,
// libjpeg skips bytes a writer left before the stream's end marker, the old LZW and JPEG schemes), each with
// the notice it raises, and files whose data are damaged (a JPEG strip cut short, one without its end
// marker). libtiffFrame decodes a file as libtiff does, strip by strip, and lists what libtiff said.

#include <support/TempDir.h>
#include <support/TiffFixtures.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace ZanTest {

// What libtiff says, "module: text" each.
struct LibtiffDecode {
    std::vector<unsigned char> frame; // the strips' decoded rows, one after another
    std::vector<std::string> said;
    std::vector<std::uint32_t> failedStrips; // TIFFReadEncodedStrip gave nothing
};

inline int keepMessage(TIFF*, void* said, const char* module, const char* format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    static_cast<std::vector<std::string>*>(said)->push_back(std::string(module ? module : "") + ": " + text);
    return 1;
}

// Every strip of the file decoded by libtiff into one frame of packed rows.
inline LibtiffDecode libtiffFrame(const std::vector<char>& bytes) {
    TempDir dir;
    const std::string path = dir.file("decode.tif");
    writeBytes(path, bytes);
    LibtiffDecode out;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, keepMessage, &out.said);
    TIFFOpenOptionsSetWarningHandlerExtR(options, keepMessage, &out.said);
    TIFF* tif = TIFFOpenExt(path.c_str(), "r", options);
    TIFFOpenOptionsFree(options);
    if (!tif)
        throw std::runtime_error("libtiffFrame: libtiff cannot open the file");
    std::uint32_t height = 0, rowsPerStrip = 0;
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    const auto row = static_cast<std::size_t>(TIFFScanlineSize64(tif));
    out.frame.assign(row * height, 0);
    for (std::uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
        const std::uint64_t first = std::uint64_t(s) * rowsPerStrip;
        const auto size = static_cast<tmsize_t>(row * std::min<std::uint64_t>(rowsPerStrip, height - first));
        if (TIFFReadEncodedStrip(tif, s, out.frame.data() + first * row, size) != size)
            out.failedStrips.push_back(s);
    }
    TIFFClose(tif);
    return out;
}

// The strips of a file as stored.
inline std::vector<std::vector<char>> rawStrips(const std::string& path) {
    TIFF* tif = openTiff(path, "r");
    if (!tif)
        throw std::runtime_error("rawStrips: libtiff cannot open " + path);
    std::vector<std::vector<char>> strips(TIFFNumberOfStrips(tif));
    for (std::uint32_t s = 0; s < strips.size(); ++s) {
        strips[s].resize(static_cast<std::size_t>(TIFFGetStrileByteCount(tif, s)));
        TIFFReadRawStrip(tif, s, strips[s].data(), static_cast<tmsize_t>(strips[s].size()));
    }
    TIFFClose(tif);
    return strips;
}

inline std::vector<std::vector<char>> rawStrips(const TiffSpec& spec) {
    TempDir dir;
    writeTiff(dir.file("strips.tif"), spec);
    return rawStrips(dir.file("strips.tif"));
}

// A file of spec's grey 8-bit geometry whose strips are `strips` as they are, under compression.
inline std::vector<char> withRawStrips(const TiffSpec& spec, const std::vector<std::vector<char>>& strips,
                                       std::uint16_t compression) {
    TempDir dir;
    const std::string path = dir.file("raw.tif");
    TIFF* out = createTiff(path);
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, spec.width);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, spec.height);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, spec.bits);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, spec.samples);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, spec.photometric);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, spec.rowsPerStrip == 0 ? spec.height : spec.rowsPerStrip);
    TIFFSetField(out, TIFFTAG_COMPRESSION, compression);
    for (std::uint32_t s = 0; s < strips.size(); ++s)
        TIFFWriteRawStrip(out, s, const_cast<char*>(strips[s].data()),
                          static_cast<tmsize_t>(strips[s].size()));
    TIFFClose(out);
    return readBytes(path);
}

// JPEG strips that each carry their own tables, so that a strip of one file may stand in another.
inline TiffSpec jpegGrey(std::uint32_t width, std::uint32_t height, std::uint32_t rowsPerStrip) {
    TiffSpec spec;
    spec.width = width;
    spec.height = height;
    spec.rowsPerStrip = rowsPerStrip;
    spec.compression = COMPRESSION_JPEG;
    spec.codecTags = [](TIFF* tif) { TIFFSetField(tif, TIFFTAG_JPEGTABLESMODE, 0); };
    // Smooth content, as a photograph would be.
    spec.sample = [](unsigned, std::uint32_t x, std::uint32_t y) -> std::uint64_t {
        return (x * 2 + y * 3 + ((x * y) >> 6)) & 0xFF;
    };
    return spec;
}

// The old JPEG scheme, which libtiff reads but does not write: the one strip a whole JPEG stream (tables
// included), as libtiff's JPEG codec makes it, stored raw under the old scheme's code.
inline std::vector<char> oldStyleJpeg(const TiffSpec& spec) {
    TiffSpec jpeg = spec;
    jpeg.compression = COMPRESSION_JPEG;
    jpeg.codecTags = [](TIFF* tif) { TIFFSetField(tif, TIFFTAG_JPEGTABLESMODE, 0); };
    return withRawStrips(spec, rawStrips(jpeg), COMPRESSION_OJPEG);
}

// LZW codes of the old scheme (9 bits each, least significant bit first) for bytes: each byte a code of
// its own, a clear code before every 250 of them, so that the codes never grow wider.
inline std::vector<char> oldStyleLzw(const std::vector<unsigned char>& bytes) {
    std::vector<char> out;
    std::uint32_t bits = 0;
    int count = 0;
    const auto put = [&](unsigned code) {
        bits |= code << count;
        for (count += 9; count >= 8; count -= 8, bits >>= 8)
            out.push_back(static_cast<char>(bits & 0xFF));
    };
    constexpr unsigned clear = 256, end = 257;
    put(clear);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0 && i % 250 == 0)
            put(clear);
        put(bytes[i]);
    }
    put(end);
    if (count != 0)
        out.push_back(static_cast<char>(bits & 0xFF));
    return out;
}

// A file, the strips a quiet read hands out as zeros (none for whole data), and for whole data the notice
// libtiff or libjpeg gives while decoding it: its module and a pattern of its text.
struct NoticeTiff {
    std::string name;
    std::vector<char> bytes;
    std::vector<std::uint32_t> damagedStrips;
    std::string module;
    std::string text;

    bool raises(const std::vector<std::string>& said) const {
        const std::regex pattern(text);
        for (const std::string& s : said)
            if (s.rfind(module + ": ", 0) == 0 && std::regex_match(s.substr(module.size() + 2), pattern))
                return true;
        return false;
    }
};

// Data libtiff and libjpeg decode whole, though they say something about it.
inline std::vector<NoticeTiff> wholeDataWithNotices() {
    std::vector<NoticeTiff> out;
    // A 1024 x 1500 frame in strips of 16 rows whose last strip holds the 16 rows of a 1504-row frame's.
    {
        std::vector<std::vector<char>> strips = rawStrips(jpegGrey(1024, 1500, 16));
        strips.back() = rawStrips(jpegGrey(1024, 1504, 16)).back();
        out.push_back({"jpeg_last_strip_at_full_height",
                       withRawStrips(jpegGrey(1024, 1500, 16), strips, COMPRESSION_JPEG),
                       {},
                       "JPEGPreDecode",
                       R"(JPEG strip size exceeds expected dimensions, expected 1024x12, got 1024x16)"});
    }
    // Three bytes a writer left before the end marker of strip 3 of 4.
    {
        const TiffSpec spec = jpegGrey(64, 64, 16);
        std::vector<std::vector<char>> strips = rawStrips(spec);
        strips[3].insert(strips[3].end() - 2, {1, 2, 3});
        out.push_back({"jpeg_bytes_before_the_end_marker",
                       withRawStrips(spec, strips, COMPRESSION_JPEG),
                       {},
                       "JPEGLib",
                       R"(Corrupt JPEG data: \d+ extraneous bytes before marker 0xd9)"});
    }
    // The old LZW codes.
    {
        TiffSpec spec;
        spec.width = spec.height = 64;
        spec.rowsPerStrip = 16;
        std::vector<std::vector<char>> strips;
        for (std::uint32_t y = 0; y < spec.height; y += spec.rowsPerStrip) {
            std::vector<unsigned char> rows;
            for (std::uint32_t r = y; r < y + spec.rowsPerStrip; ++r)
                for (std::uint32_t x = 0; x < spec.width; ++x)
                    rows.push_back(static_cast<unsigned char>(storedSample(spec, 0, x, r)));
            strips.push_back(oldStyleLzw(rows));
        }
        out.push_back({"old_style_lzw",
                       withRawStrips(spec, strips, COMPRESSION_LZW),
                       {},
                       "LZWPreDecode",
                       "Old-style LZW codes, convert file"});
    }
    // The old JPEG scheme (a grey image, which takes no colour subsampling).
    {
        TiffSpec spec = jpegGrey(64, 64, 0);
        const std::vector<char> bytes = oldStyleJpeg(spec);
        out.push_back({"old_style_jpeg",
                       bytes,
                       {},
                       "OJPEGSetupDecode",
                       "Deprecated and troublesome old-style JPEG compression mode, please convert to "
                       "new-style JPEG compression and notify vendor of writing software"});
        out.push_back({"old_style_jpeg_grey_subsampling",
                       bytes,
                       {},
                       "OJPEGSubsamplingCorrect",
                       "Subsampling tag not appropriate for this Photometric and/or SamplesPerPixel"});
    }
    return out;
}

// Damaged data libtiff or libjpeg warn about while they fill what is missing: a JPEG strip cut to half its
// bytes, and one whose end marker is missing (its entropy-coded data whole).
inline std::vector<NoticeTiff> damagedDataWithWarnings() {
    const TiffSpec spec = jpegGrey(64, 64, 16);
    std::vector<NoticeTiff> out;
    std::vector<std::vector<char>> cut = rawStrips(spec);
    cut[1].resize(cut[1].size() / 2);
    out.push_back({"jpeg_cut_strip",
                   withRawStrips(spec, cut, COMPRESSION_JPEG),
                   {1},
                   "JPEGLib",
                   "Premature end of JPEG file"});
    std::vector<std::vector<char>> noEnd = rawStrips(spec);
    noEnd[2].resize(noEnd[2].size() - 2);
    out.push_back({"jpeg_without_end_marker",
                   withRawStrips(spec, noEnd, COMPRESSION_JPEG),
                   {2},
                   "JPEGLib",
                   "Premature end of JPEG file"});
    return out;
}

} // namespace ZanTest
