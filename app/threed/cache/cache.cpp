#include "app/threed/cache/cache.hpp"

#include <algorithm>

namespace cache {

void Layer::Add(uint32_t triID) {
  ++Length;
  sortedTri.push_back(triID);
  sizes.insert(triID);
  for (int n = 0; n < 3; ++n) m[t->GetVertexID(triID, n)].push_back(triID);
}

void Layer::Remove(uint32_t triID) {
  --Length;
  sizes.erase(triID);
  for (int n = 0; n < 3; ++n) {
    auto it = m.find(t->GetVertexID(triID, n));
    if (it == m.end()) continue;
    auto& list = it->second;
    auto pos = std::find(list.begin(), list.end(), triID);
    if (pos != list.end()) list.erase(pos);
  }
}

uint32_t Layer::Pop() {
  size_t i = head;
  while (i < sortedTri.size() && !sizes.contains(sortedTri[i])) ++i;
  if (i == sortedTri.size()) return 0;
  head = i;
  const uint32_t id = sortedTri[head];
  Remove(id);
  return id;
}

std::span<const uint32_t> Layer::ByVertex(uint32_t v) const {
  auto it = m.find(v);
  if (it == m.end()) return {};
  return it->second;
}

}  // namespace cache
