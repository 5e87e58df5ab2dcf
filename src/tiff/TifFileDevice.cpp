/*
 * Forwards each public operation of the TIFF image-file device to the Impl held in d_, which is
 * chosen at construction as a file device by name, a memory-buffer copy, a given Impl, or none.
 * Open and close manage the libtiff handle. Metadata calls reach the Impl's format object, which
 * throws std::logic_error while the device is closed. Pixels are read or written through the frame
 * devices that imageData hands out. Three setters throw instead of writing.
 */
#include <tiff/TifFileDevice.h>

#include <tiff/detail/TifFileDeviceImpl.h>

#include <io/IoFileDevice.h>
#include <io/IoMemoryBuffer.h>
#include <io/detail/FileExtension.h>

#include <stdexcept>

namespace Zan {

TifFileDevice::TifFileDevice() : d_(std::make_unique<Impl>()) {}

TifFileDevice::TifFileDevice(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}

TifFileDevice::TifFileDevice(const std::wstring& fileName)
    : d_(std::make_unique<Impl>(std::make_unique<IoFileDevice>(fileName))) {}

TifFileDevice::TifFileDevice(const std::string& fileName)
    : d_(std::make_unique<Impl>(std::make_unique<IoFileDevice>(fileName))) {}

TifFileDevice::TifFileDevice(unsigned long size, const void* data)
    : d_(std::make_unique<Impl>(std::make_unique<IoMemoryBuffer>(size, data))) {}

TifFileDevice::~TifFileDevice() = default;

bool TifFileDevice::isAcceptableFilename(const std::string& fileName) {
    return detail::hasExtension(fileName, {".tiff", ".tif", ".stk"});
}

bool TifFileDevice::isAcceptableFilename(const std::wstring& fileName) {
    return detail::hasExtension(fileName, {".tiff", ".tif", ".stk"});
}

// Only the mode reaches Impl::open, which can also throw std::runtime_error when the format cannot
// be built; in that case it has already closed the byte device.
bool TifFileDevice::open(IoDevice::OpenMode mode, OpenOptions, int*) {
    return d_->open(mode);
}

void TifFileDevice::close() {
    // Impl::close asks for the format first, so closing a device that is not open throws
    // std::logic_error rather than doing nothing.
    d_->close();
}

IoDevice::OpenMode TifFileDevice::openMode() const {
    // Reports NotOpen until a format object exists, even if the byte device itself opened.
    return d_->openMode();
}

std::string TifFileDevice::filename() const {
    return d_->filename();
}

unsigned TifFileDevice::sequenceCount() {
    // The format's frame count is narrowed to unsigned.
    return d_->sequenceCount();
}

bool TifFileDevice::sequenceIndex(const std::vector<unsigned>& loopIndexes, unsigned* sequenceIndex) {
    return d_->sequenceIndex(loopIndexes, sequenceIndex);
}

std::vector<unsigned> TifFileDevice::loopIndexes(unsigned sequenceIndex) {
    return d_->loopIndexes(sequenceIndex);
}

std::vector<std::vector<unsigned>> TifFileDevice::allLoopIndexes() {
    return d_->allLoopIndexes();
}

nlohmann::json TifFileDevice::rawMetadata() {
    return d_->format().rawMetadata();
}

nlohmann::json TifFileDevice::attributes() {
    return d_->format().attributes();
}

void TifFileDevice::setAttributes(const nlohmann::json& attributes) {
    d_->format().setAttributes(attributes);
}

nlohmann::json TifFileDevice::metadata() {
    return d_->format().metadata();
}

void TifFileDevice::setMetadata(const nlohmann::json& metadata) {
    d_->format().setMetadata(metadata);
}

nlohmann::json TifFileDevice::frameMetadata(unsigned sequenceIndex, const std::string& jsonPointer) {
    return d_->format().frameMetadata(sequenceIndex, jsonPointer);
}

void TifFileDevice::setFrameMetadata(unsigned, const nlohmann::json&) {
    throw std::logic_error("TifFileDevice::setFrameMetadata not implemented");
}

nlohmann::json TifFileDevice::experiment() {
    return d_->format().experiment();
}

void TifFileDevice::setExperiment(const nlohmann::json&) {
    throw std::logic_error("TifFileDevice::setExperiment not implemented");
}

nlohmann::json TifFileDevice::textInfo() {
    return d_->format().textInfo();
}

void TifFileDevice::setTextInfo(const nlohmann::json&) {
    throw std::logic_error("TifFileDevice::setTextInfo not implemented");
}

std::unique_ptr<IoImageDataDevice> TifFileDevice::imageData(unsigned sequenceIndex) {
    // Impl applies tags left pending by setAttributes or setMetadata before creating a frame
    // device that shares the format object.
    return d_->imageData(sequenceIndex);
}

std::string TifFileDevice::firstReadFailure(const IoImageDataDevice& frame) {
    // The cast yields null for any other kind of frame device, so those get an empty string.
    const auto* tiffFrame = dynamic_cast<const ImageData*>(&frame);
    return tiffFrame ? tiffFrame->firstReadFailure() : std::string();
}

nlohmann::json TifFileDevice::customMetadata(const std::string& name) {
    return d_->format().customMetadata(name);
}

nlohmann::json TifFileDevice::customMetadata(const std::string& name, unsigned sequenceIndex) {
    return d_->format().customMetadata(name, sequenceIndex);
}

} // namespace Zan
