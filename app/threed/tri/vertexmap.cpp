/*
 * Sizes, searches and reallocates the open-addressing table. Capacity is a power of two, and
 * Rehash sets the mask and shift along with it, so the three always agree. Growth keeps the table
 * at most three-quarters full, which guarantees the empty slot that ends a probe.
 */
#include "app/threed/tri/vertexmap.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>

namespace tri {

void VertexMap::Reserve(size_t n) {
  // Up to half full at the announced size, so probes stay short for the usual case.
  const size_t want = std::bit_ceil(std::max<size_t>(n * 2, 16));
  if (want > capacity_) Rehash(want);
}

uint32_t VertexMap::Find(const Vertex& v) const {
  uint32_t x, y, z;
  // The capacity test comes first because an empty table has no slots to read.
  if (capacity_ == 0 || !KeyOf(v, x, y, z)) return kNotFound;
  for (size_t i = Hash(x, y, z) >> shift_;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.stored == 0) return kNotFound;
    if (s.x == x && s.y == y && s.z == z) return s.stored - 1;
  }
}

namespace {
constexpr size_t kHugePage = size_t(2) << 20;
}

void VertexMap::Free::operator()(Slot* p) const {
  // This must be the same threshold as in AllocateSlots, so that each block goes back to the
  // allocator it came from.
  if (bytes >= kHugePage) {
    munmap(p, bytes);
  } else {
    std::free(p);
  }
}

// Zeroed memory either way: fresh mappings and calloc both come back all zero (empty slots).
std::unique_ptr<VertexMap::Slot[], VertexMap::Free> VertexMap::AllocateSlots(size_t capacity) {
  const size_t bytes = capacity * sizeof(Slot);
  void* p = nullptr;
  if (bytes >= kHugePage) {
    p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) p = nullptr;
    if (p) madvise(p, bytes, MADV_HUGEPAGE);
  } else {
    p = std::calloc(capacity, sizeof(Slot));
  }
  if (!p) {
    std::fprintf(stderr, "tri: out of memory for %zu vertex slots\n", capacity);
    std::abort();
  }
  return std::unique_ptr<Slot[], Free>(static_cast<Slot*>(p), Free{bytes});
}

// Doubles until the load is at most 3/4: 13 entries in 16 slots give 52 > 48, so the capacity
// becomes 32.
void VertexMap::Grow(size_t entries) {
  size_t capacity = std::max<size_t>(capacity_, 16);
  while (entries * 4 > capacity * 3) capacity *= 2;
  Rehash(capacity);
}

void VertexMap::Rehash(size_t capacity) {
  std::unique_ptr<Slot[], Free> old = std::move(slots_);
  const size_t oldCapacity = capacity_;
  slots_ = AllocateSlots(capacity);
  capacity_ = capacity;
  mask_ = capacity - 1;
  // Leaves as many top hash bits as the index needs: 16 slots give a shift of 60 and a 4-bit
  // index.
  shift_ = 64 - std::countr_zero(capacity);
  for (size_t j = 0; j < oldCapacity; ++j) {
    const Slot& s = old[j];
    if (s.stored == 0) continue;
    // Positions depend on the capacity, so each entry is probed afresh. Stored keys are distinct,
    // so only an empty slot is sought.
    size_t i = Hash(s.x, s.y, s.z) >> shift_;
    while (slots_[i].stored != 0) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

}  // namespace tri
