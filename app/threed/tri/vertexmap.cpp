#include <algorithm>
#include <bit>

#include "app/threed/tri/vertexmap.hpp"

namespace tri {

void VertexMap::Reserve(size_t n) {
  // Up to half full at the announced size, so probes stay short for the usual case.
  const size_t want = std::bit_ceil(std::max<size_t>(n * 2, 16));
  if (want > capacity_) Rehash(want);
}

uint32_t VertexMap::Find(const Vertex& v) const {
  uint32_t x, y, z;
  if (capacity_ == 0 || !KeyOf(v, x, y, z)) return kNotFound;
  for (size_t i = Hash(x, y, z) >> shift_;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.value == kEmpty) return kNotFound;
    if (s.x == x && s.y == y && s.z == z) return s.value;
  }
}

void VertexMap::Grow() { Rehash(capacity_ == 0 ? 16 : capacity_ * 2); }

void VertexMap::Rehash(size_t capacity) {
  std::unique_ptr<Slot[]> old = std::move(slots_);
  const size_t oldCapacity = capacity_;
  // for_overwrite: the memset below is the only initialisation the slots need.
  slots_ = std::make_unique_for_overwrite<Slot[]>(capacity);
  std::memset(static_cast<void*>(slots_.get()), 0xFF, capacity * sizeof(Slot));
  capacity_ = capacity;
  mask_ = capacity - 1;
  shift_ = 64 - std::countr_zero(capacity);
  for (size_t j = 0; j < oldCapacity; ++j) {
    const Slot& s = old[j];
    if (s.value == kEmpty) continue;
    size_t i = Hash(s.x, s.y, s.z) >> shift_;
    while (slots_[i].value != kEmpty) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

}  // namespace tri
