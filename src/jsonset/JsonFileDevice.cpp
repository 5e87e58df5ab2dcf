/*
 * Gives JsonFileDevice its public behaviour by handing nearly everything to an Impl owned through
 * d_. Each constructor builds that implementation, and nearly every member forwards its arguments
 * and returns the implementation's result unchanged, so open mode, file name and pending changes
 * are kept only there. The two customMetadata overloads are the exception: they check read access
 * and answer themselves.
 */
#include <jsonset/JsonFileDevice.h>
#include <jsonset/detail/JsonFileDeviceImpl.h>

#include <io/StringConversions.h>
#include <io/detail/FileExtension.h>
#include <io/detail/FileNames.h>

namespace Zan {

using json = nlohmann::json;

JsonFileDevice::JsonFileDevice() : d_(std::make_unique<Impl>()) {}

// The narrow name is turned into a wide one before the implementation sees it, so both file-name
// constructors reach the same Impl constructor; the class name goes along with the name.
JsonFileDevice::JsonFileDevice(const std::string& fileName)
    : d_(std::make_unique<Impl>(detail::wideFileName(fileName, "JsonFileDevice"))) {}

JsonFileDevice::JsonFileDevice(const std::wstring& fileName) : d_(std::make_unique<Impl>(fileName)) {}

// Builds the implementation over size bytes at data instead of a named file.
JsonFileDevice::JsonFileDevice(unsigned long size, const void* data)
    : d_(std::make_unique<Impl>(size, data)) {}

// impl must not be null: every member below dereferences d_ without a check.
JsonFileDevice::JsonFileDevice(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}

// The implementation's destructor closes, writing pending changes.
JsonFileDevice::~JsonFileDevice() = default;

// Judges the name only by its ending, ".json", without opening anything, so a name that passes may
// still fail to open.
bool JsonFileDevice::isAcceptableFilename(const std::string& fileName) {
    return detail::hasExtension(fileName, {".json"});
}

bool JsonFileDevice::isAcceptableFilename(const std::wstring& fileName) {
    return detail::hasExtension(fileName, {".json"});
}

// Only mode reaches the implementation; the options and the int pointer are ignored here, so
// whatever the pointer addresses is left as the caller set it.
bool JsonFileDevice::open(IoDevice::OpenMode mode, OpenOptions, int*) {
    return d_->open(mode);
}

void JsonFileDevice::close() {
    d_->close();
}

IoDevice::OpenMode JsonFileDevice::openMode() const {
    return d_->openMode();
}

std::string JsonFileDevice::filename() const {
    return d_->filename();
}

unsigned JsonFileDevice::sequenceCount() {
    return d_->sequenceCount();
}

bool JsonFileDevice::sequenceIndex(const std::vector<unsigned>& loopIndexes, unsigned* sequenceIndex) {
    return d_->sequenceIndex(loopIndexes, sequenceIndex);
}

std::vector<unsigned> JsonFileDevice::loopIndexes(unsigned sequenceIndex) {
    return d_->loopIndexes(sequenceIndex);
}

std::vector<std::vector<unsigned>> JsonFileDevice::allLoopIndexes() {
    return d_->allLoopIndexes();
}

json JsonFileDevice::rawMetadata() {
    return d_->rawMetadata();
}

json JsonFileDevice::attributes() {
    return d_->attributes();
}

void JsonFileDevice::setAttributes(const json& attributes) {
    d_->setAttributes(attributes);
}

json JsonFileDevice::metadata() {
    return d_->metadata();
}

void JsonFileDevice::setMetadata(const json& metadata) {
    d_->setMetadata(metadata);
}

json JsonFileDevice::frameMetadata(unsigned sequenceIndex, const std::string& jsonPointer) {
    return d_->frameMetadata(sequenceIndex, jsonPointer);
}

void JsonFileDevice::setFrameMetadata(unsigned sequenceIndex, const json& frameMetadata) {
    d_->setFrameMetadata(sequenceIndex, frameMetadata);
}

json JsonFileDevice::experiment() {
    return d_->experiment();
}

void JsonFileDevice::setExperiment(const json& experiment) {
    d_->setExperiment(experiment);
}

json JsonFileDevice::textInfo() {
    return d_->textInfo();
}

void JsonFileDevice::setTextInfo(const json& textInfo) {
    d_->setTextInfo(textInfo);
}

std::unique_ptr<IoImageDataDevice> JsonFileDevice::imageData(unsigned sequenceIndex) {
    return d_->imageData(sequenceIndex);
}

// name is not used: once checkReadAccess lets the call through, the result is always a null json
// value.
json JsonFileDevice::customMetadata(const std::string& name) {
    d_->checkReadAccess();
    return json();
}

// Like the overload above: name and sequenceIndex are not used, and the result is always a null
// json value.
json JsonFileDevice::customMetadata(const std::string& name, unsigned sequenceIndex) {
    d_->checkReadAccess();
    return json();
}

// A const member can call non-const members of Impl because the constness of d_ does not carry
// over to the object it points to.
bool JsonFileDevice::copyFile(const std::string& from, const std::string& to, bool overwrite) const {
    return d_->copyFile(from, to, overwrite);
}

bool JsonFileDevice::moveFile(const std::string& from, const std::string& to) const {
    return d_->moveFile(from, to);
}

bool JsonFileDevice::deleteFile(const std::string& name) const {
    return d_->deleteFile(name);
}

json JsonFileDevice::contents() {
    return d_->contents();
}

void JsonFileDevice::flush() {
    d_->flush();
}

json JsonFileDevice::frameRef(unsigned sequenceIndex) {
    return d_->frameRef(sequenceIndex);
}

void JsonFileDevice::setFrameRef(unsigned sequenceIndex, const json& files) {
    d_->setFrameRef(sequenceIndex, files);
}

std::vector<std::string> JsonFileDevice::allFrameFilenames() {
    return d_->allFrameFilenames();
}

} // namespace Zan
