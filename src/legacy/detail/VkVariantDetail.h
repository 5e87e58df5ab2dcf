#pragma once

#include <legacy/CVkStringW.h>
#include <legacy/CVkVariantRunType.h>

#include <cstddef>
#include <map>

namespace ZanLegacy {
class CVkVariant;
}

// Internal helpers shared by the variant sources.
namespace ZanLegacy::detail {

// Formats the diagnostic into a buffer of bufferChars wide characters (so at most bufferChars - 1 are
// kept) and prints it.
void VkPrintFormatted(std::size_t bufferChars, const wchar_t* format, ...);

// The run-type name as wide text.
CVkStringW VkWideName(const CVkStringA& name);

// Trees built from stored bytes (the XML load, the binary reader's tree) hold at most kTreeBaseNodes nodes
// and one more for every kTreeBytesPerNode bytes read: the fewest bytes a node takes in either stored form
// (an item without a name holding a bool; "<a/>" takes 4). Documents of any plain content are therefore
// never refused; short items that name record types, each standing for a whole copy of the type's
// sample, are refused once they would cost more than that.
constexpr std::size_t kTreeBaseNodes = std::size_t(1) << 16;
constexpr std::size_t kTreeBytesPerNode = 3;

// The nodes a tree built from that many bytes may hold.
std::size_t TreeNodeBudget(std::size_t bytes);

// Takes n nodes from left: false, with left unchanged, when fewer are left.
bool TakeTreeNodes(std::size_t& left, std::size_t n);

// Nodes of v's subtree, v included.
std::size_t CountTreeNodes(const CVkVariant& v);

// Nodes of a node made from the registered sample of rt (1 when there is none), counted once per run type
// into cache.
std::size_t SampleTreeNodes(std::map<CVkVariantRunType, std::size_t>& cache, const CVkVariantRunType& rt);

} // namespace ZanLegacy::detail
