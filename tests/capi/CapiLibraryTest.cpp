// The C interface as a shared library: what it exports, and that a client that loads it at run time can
// unload it again.

#include <support/NativeFiles.h>
#include <support/TempDir.h>
#include <support/TiffFixtures.h>

#include <qpx/QpxFileDevice.h>

#include <gtest/gtest.h>

#include <cxxabi.h>
#include <elf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace {

// The names a shared library exports (defined, global, weak or unique symbols of its dynamic symbol table),
// demangled; throws when the file is no 64-bit ELF file or its tables lie outside it.
std::set<std::string> exportedSymbols(const std::string& path) {
    const std::vector<char> bytes = ZanTest::readBytes(path);
    const auto at = [&](std::uint64_t offset, std::uint64_t size) -> const char* {
        if (offset > bytes.size() || size > bytes.size() - offset)
            throw std::runtime_error(path + ": a table lies outside the file");
        return bytes.data() + offset;
    };
    Elf64_Ehdr header;
    std::memcpy(&header, at(0, sizeof header), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_shentsize != sizeof(Elf64_Shdr))
        throw std::runtime_error(path + ": not a 64-bit ELF file");
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), at(header.e_shoff, sections.size() * sizeof(Elf64_Shdr)),
                sections.size() * sizeof(Elf64_Shdr));
    std::set<std::string> names;
    for (const Elf64_Shdr& table : sections) {
        if (table.sh_type != SHT_DYNSYM || table.sh_link >= sections.size() ||
            table.sh_entsize != sizeof(Elf64_Sym))
            continue;
        const Elf64_Shdr& strings = sections[table.sh_link];
        const char* const text = at(strings.sh_offset, strings.sh_size);
        const std::size_t count = table.sh_size / sizeof(Elf64_Sym);
        const char* const symbols = at(table.sh_offset, count * sizeof(Elf64_Sym));
        for (std::size_t i = 1; i < count; ++i) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, symbols + i * sizeof symbol, sizeof symbol);
            const unsigned binding = ELF64_ST_BIND(symbol.st_info);
            if (symbol.st_shndx == SHN_UNDEF || binding == STB_LOCAL || symbol.st_name >= strings.sh_size)
                continue;
            const std::string name(text + symbol.st_name,
                                   strnlen(text + symbol.st_name, strings.sh_size - symbol.st_name));
            int status = 0;
            const std::unique_ptr<char, decltype(&std::free)> demangled(
                abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
            names.insert(status == 0 && demangled ? demangled.get() : name);
        }
    }
    return names;
}

// The seventeen C functions and calcWidthBytes, nothing of the standard library or of ours beside them: a
// weak or unique symbol of the standard library would be bound by other objects and keep the library loaded.
TEST(CapiLibrary, ExportsTheCInterfaceAndNothingElse) {
    const std::set<std::string> expected = {
        "Zan_DestroyPicture",
        "Zan_FileClose",
        "Zan_FileFreeString",
        "Zan_FileGetAttributes",
        "Zan_FileGetCoordInfo",
        "Zan_FileGetCoordSize",
        "Zan_FileGetCoordsFromSeqIndex",
        "Zan_FileGetExperiment",
        "Zan_FileGetFrameMetadata",
        "Zan_FileGetImageData",
        "Zan_FileGetMetadata",
        "Zan_FileGetSeqCount",
        "Zan_FileGetSeqIndexFromCoords",
        "Zan_FileGetTextinfo",
        "Zan_FileOpenForRead",
        "Zan_FileOpenForReadUtf8",
        "Zan_InitPicture",
        "calcWidthBytes(unsigned int, unsigned int, unsigned int, unsigned int)",
    };
    EXPECT_EQ(exportedSymbols(ZAN_CAPI_LIBRARY), expected);
    // The reader itself, on a library that exports more: the class library's devices are among its names.
    const std::set<std::string> classLibrary = exportedSymbols(ZAN_ZANFILE_LIBRARY);
    EXPECT_GT(classLibrary.size(), 100u);
    EXPECT_EQ(classLibrary.count("Zan::QpxFileDevice::isAcceptableFilename(std::__cxx11::basic_string<char, "
                                 "std::char_traits<char>, std::allocator<char> > const&)"),
              1u);
}

struct ProbeRun {
    int exitCode = -1;
    std::string output;
};

// The probe program run over the library and a file: it loads the library, reads the file through it,
// unloads it and reports what of it stays mapped.
ProbeRun runProbe(const std::string& file) {
    const std::string command =
        std::string("'") + ZAN_CAPI_UNLOAD_PROBE + "' '" + ZAN_CAPI_LIBRARY + "' '" + file + "' 2>&1";
    ProbeRun run;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        run.output.append(buffer, n);
    const int status = ::pclose(pipe);
    if (WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    return run;
}

// A client that loads the library with dlopen, reads a native and a TIFF file through it (documents, a frame,
// names that fail inside it) and closes it with dlclose finds none of its mappings left.
TEST(CapiLibrary, UnloadsWhenTheLastClientClosesIt) {
    ZanTest::TempDir dir;
    const std::string native = dir.file("frames.qpx"), tiff = dir.file("frame.tif");
    {
        Zan::QpxFileDevice writer(native);
        ZanTest::writeNativeFile(writer, ZanTest::NativeGeometry{"gray16", 64, 48, 16, 16, 1}, 2);
    }
    ZanTest::writeTiff(tiff, ZanTest::TiffSpec{});
    for (const std::string& file : {native, tiff}) {
        SCOPED_TRACE(file);
        const ProbeRun run = runProbe(file);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_NE(run.output.find(" loaded, 0 after dlclose"), std::string::npos) << run.output;
    }
}

} // namespace
