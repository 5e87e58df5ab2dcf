// The bound on the trees that readers of stored bytes build.
#include <legacy/CVkVariant.h>
#include <legacy/detail/VkVariantDetail.h>

#include <limits>
#include <mutex>
#include <vector>

namespace ZanLegacy::detail {

std::size_t TreeNodeBudget(std::size_t bytes) {
    return kTreeBaseNodes + bytes / kTreeBytesPerNode;
}

bool TakeTreeNodes(std::size_t& left, std::size_t n) {
    if (n > left)
        return false;
    left -= n;
    return true;
}

std::size_t CountTreeNodes(const CVkVariant& v) {
    // A work list instead of recursion: trees built in code may be deeper than the stack allows.
    std::lock_guard<std::recursive_mutex> lock(CVkListVariant::recursiveMutex());
    std::size_t nodes = 0;
    std::vector<const CVkVariant*> pending{&v};
    while (!pending.empty()) {
        const CVkVariant* node = pending.back();
        pending.pop_back();
        ++nodes;
        const int count = node->GetCount();
        for (int i = 0; i < count; ++i)
            pending.push_back(node->IndexPtr(i));
    }
    return nodes;
}

std::size_t SampleTreeNodes(std::map<CVkVariantRunType, std::size_t>& cache, const CVkVariantRunType& rt) {
    if (const auto it = cache.find(rt); it != cache.end())
        return it->second;
    std::size_t nodes = 1;
    if (CVkVariant::GetRunTypeIndex(rt, false) != std::numeric_limits<unsigned int>::max())
        nodes = CountTreeNodes(CVkVariant::GetRunTypeSample(rt));
    cache.emplace(rt, nodes);
    return nodes;
}

} // namespace ZanLegacy::detail
