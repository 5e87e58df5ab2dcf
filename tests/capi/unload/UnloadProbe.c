/* A client that loads the C interface at run time, uses it and unloads it, then looks for what is left of
 * it in its own address space. test_capi links the library, so it cannot unload it there: it runs this
 * program instead.
 *
 *   capi_unload_probe <library> <native or TIFF file>
 *
 * Prints what it finds and exits 0 when the library was mapped while loaded and nothing of it is mapped
 * after dlclose; 1 when something of it stays; 2 when it could not load or use it. */

#define _GNU_SOURCE
#include <capi/QpxReadSdk.h>

#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The lines of /proc/self/maps that name path; -1 when the table cannot be read. */
static int mappingsOf(const char* path, int print) {
    FILE* maps = fopen("/proc/self/maps", "r");
    char line[PATH_MAX + 256];
    int found = 0;
    if (!maps)
        return -1;
    while (fgets(line, sizeof line, maps)) {
        const size_t length = strcspn(line, "\n");
        const size_t pathLength = strlen(path);
        line[length] = '\0';
        if (length >= pathLength && strcmp(line + length - pathLength, path) == 0) {
            ++found;
            if (print)
                printf("left mapped: %s\n", line);
        }
    }
    fclose(maps);
    return found;
}

/* A function of the library (POSIX lets an object pointer from dlsym hold a function's address). */
#define BIND(name)                                                                                           \
    name##_t name;                                                                                           \
    void* name##At = dlsym(library, #name);                                                                  \
    if (!name##At) {                                                                                         \
        printf("no %s in the library\n", #name);                                                             \
        return 2;                                                                                            \
    }                                                                                                        \
    memcpy(&name, &name##At, sizeof name);

typedef Zan_FileHandle (*Zan_FileOpenForReadUtf8_t)(const char*);
typedef void (*Zan_FileClose_t)(Zan_FileHandle);
typedef char* (*Zan_FileGetAttributes_t)(Zan_FileHandle);
typedef char* (*Zan_FileGetExperiment_t)(Zan_FileHandle);
typedef void (*Zan_FileFreeString_t)(char*);
typedef int (*Zan_FileGetImageData_t)(Zan_FileHandle, unsigned, Zan_Picture*);
typedef void (*Zan_DestroyPicture_t)(Zan_Picture*);

/* Everything a reader does: documents, a frame into a picture of its own, a name that fails. */
static int useLibrary(void* library, const char* file) {
    BIND(Zan_FileOpenForReadUtf8)
    BIND(Zan_FileClose)
    BIND(Zan_FileGetAttributes)
    BIND(Zan_FileGetExperiment)
    BIND(Zan_FileFreeString)
    BIND(Zan_FileGetImageData)
    BIND(Zan_DestroyPicture)
    Zan_FileHandle handle = Zan_FileOpenForReadUtf8(file);
    Zan_Picture picture;
    char* attributes;
    char* experiment;
    int read;
    if (!handle) {
        printf("cannot open %s\n", file);
        return 2;
    }
    attributes = Zan_FileGetAttributes(handle);
    experiment = Zan_FileGetExperiment(handle);
    memset(&picture, 0, sizeof picture);
    read = Zan_FileGetImageData(handle, 0, &picture);
    Zan_DestroyPicture(&picture);
    Zan_FileClose(handle);
    if (!attributes || read != 0) {
        printf("reading %s failed (frame: %d)\n", file, read);
        return 2;
    }
    Zan_FileFreeString(attributes);
    Zan_FileFreeString(experiment);
    /* A name no device takes, and a file that is not there: the failures throw inside the library. */
    if (Zan_FileOpenForReadUtf8("no-such-kind.json") || Zan_FileOpenForReadUtf8("/nonexistent/f.qpx")) {
        printf("a name that opens nothing opened\n");
        return 2;
    }
    return 0;
}

int main(int argc, char** argv) {
    char path[PATH_MAX];
    void* library;
    int used, before, after;
    if (argc != 3 || !realpath(argv[1], path)) {
        printf("usage: capi_unload_probe <library> <file>\n");
        return 2;
    }
    if (mappingsOf(path, 0) != 0) {
        printf("%s is mapped before it is loaded\n", path);
        return 2;
    }
    library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        printf("dlopen: %s\n", dlerror());
        return 2;
    }
    /* The class library it needs stays loaded, as it does anyway wherever it exports unique symbols (GCC
     * builds): the few objects it keeps for the life of the process stay its own, and a leak checker run at
     * exit sees them held. What the C library allocated must be gone with it. */
    if (!dlopen("libzanfile.so.1", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) {
        printf("libzanfile.so.1 is not loaded with the library\n");
        return 2;
    }
    used = useLibrary(library, argv[2]);
    before = mappingsOf(path, 0);
    if (dlclose(library) != 0) {
        printf("dlclose: %s\n", dlerror());
        return 2;
    }
    after = mappingsOf(path, 1);
    printf("mappings of %s: %d loaded, %d after dlclose\n", path, before, after);
    if (used != 0 || before <= 0)
        return 2;
    return after == 0 ? 0 : 1;
}
