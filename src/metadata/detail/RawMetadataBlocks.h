#pragma once

// The raw-metadata document as the four binary variant blocks of a native file, built for storing (not
// installed).

#include <metadata/JsonBridgeCore.h>

#include <string>

namespace ZanLegacy {
class CVkLiteVariantR;
class CVkLiteVariantW;
} // namespace ZanLegacy

namespace Zan {
namespace JsonMetadata {
namespace detail {

// Fills each reader with the block of its part of raw, as writeRawMetadataToLiteVariants does, except that
// every reader is given a block: a part that raw lacks or holds as null becomes an empty root level, which
// reads back as an absent part and, stored, replaces an older block of that part. All four are built
// before this returns, so a caller stores nothing of a document that fails. Raw metadata that are not an
// object, and a part that is neither an object nor null, raise std::invalid_argument naming what they are;
// the attributes reader is left empty (size 0) when the part would read back as no attributes (absent,
// null, or holding no item). The converter's errors pass on, naming the part and the key path inside it
// ("TextInfo_dic/TextInfoItem_1_str"); every message begins with operation.
void buildRawMetadataBlocks(const json& raw, ZanLegacy::CVkLiteVariantR& attributes,
                            ZanLegacy::CVkLiteVariantR& experiment, ZanLegacy::CVkLiteVariantR& metadata,
                            ZanLegacy::CVkLiteVariantR& textInfo, const char* operation = "setRawMetadata");

// Writes part as one level named wrapper, as makeCVkLiteVariantWFromJson writes {wrapper: part}, except that
// its refusals begin with operation and name the part by key, followed by the path inside it. A part
// nested deeper than a reader enters raises std::runtime_error "<operation>: <key>: nested deeper than 256
// levels" before anything is written.
void writePartLevel(ZanLegacy::CVkLiteVariantW& writer, const char* wrapper, const std::string& key,
                    const json& part, const char* operation);

} // namespace detail
} // namespace JsonMetadata
} // namespace Zan
