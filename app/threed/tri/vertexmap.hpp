// The de-duplication index of the triangle table: exact vertex position -> vertex index, as a
// flat open-addressing hash table. Included through tri.hpp.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "app/threed/tri/vertex.hpp"

namespace tri {

// GCC 12 deletes __builtin_prefetch whose address needs a few multiplies when nothing else
// uses it (the look-ahead loop of Tris::AddTris compiled to nothing); an asm statement stays.
inline void PrefetchLine(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

// Keys are the three coordinates' bit patterns with -0 folded into +0, so equality is exact
// float equality except that NaN never matches; NaN positions are simply never stored.
// Linear probing over a power-of-two array of 16-byte slots keeps a lookup to one or two cache
// lines; std::unordered_map costs a node allocation and a pointer chase per vertex.
class VertexMap {
 public:
  static constexpr uint32_t kNotFound = 0xFFFFFFFFu;  // so indices stop one short of it

  VertexMap() = default;
  VertexMap(VertexMap&&) noexcept = default;
  VertexMap& operator=(VertexMap&&) noexcept = default;

  // Sizes the table so that n entries fit without growing.
  void Reserve(size_t n);

  // Starts loading v's home slot, so that a lookup of v a little later finds it in cache.
  // Only a hint: it changes nothing, and a growth in between merely wastes it.
  void Prefetch(const Vertex& v) const {
    if (capacity_ == 0) return;
    uint32_t x, y, z;
    KeyOf(v, x, y, z);
    PrefetchLine(&slots_[Hash(x, y, z) >> shift_]);
  }

  // Returns the index stored for v, or stores candidate and returns kNotFound. A v with a NaN
  // coordinate is not stored and returns kNotFound.
  uint32_t FindOrInsert(const Vertex& v, uint32_t candidate) {
    uint32_t x, y, z;
    if (!KeyOf(v, x, y, z)) return kNotFound;
    if ((size_ + 1) * 4 > capacity_ * 3) Grow(size_ + 1);
    for (size_t i = Hash(x, y, z) >> shift_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.stored == 0) {
        s = Slot{x, y, z, candidate + 1};
        ++size_;
        return kNotFound;
      }
      if (s.x == x && s.y == y && s.z == z) return s.stored - 1;
    }
  }

  // The index stored for v, or kNotFound.
  uint32_t Find(const Vertex& v) const;

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  // Bytes held by the slot array.
  size_t MemoryBytes() const { return capacity_ * sizeof(Slot); }

 private:
  // stored is the index + 1, so that an all-zero slot is empty and a fresh table can come
  // straight from calloc (zero pages from the system) without a pass over it.
  struct Slot {
    uint32_t x, y, z, stored;
  };
  // Large tables are mapped directly with transparent huge pages requested: a lookup touches
  // one random slot, and 4 KiB pages add a TLB miss and a page fault per new page (see the
  // load benchmark in bench/tri_bench.cpp).
  struct Free {
    size_t bytes;  // value-initialised to 0 for an empty table
    void operator()(Slot* p) const;
  };
  static std::unique_ptr<Slot[], Free> AllocateSlots(size_t capacity);

  // False for NaN coordinates. Folding -0 to +0 makes the two zeros one key.
  static bool KeyOf(const Vertex& v, uint32_t& x, uint32_t& y, uint32_t& z) {
    x = std::bit_cast<uint32_t>(v.X);
    y = std::bit_cast<uint32_t>(v.Y);
    z = std::bit_cast<uint32_t>(v.Z);
    if (((x & 0x7FFFFFFFu) > 0x7F800000u) | ((y & 0x7FFFFFFFu) > 0x7F800000u) |
        ((z & 0x7FFFFFFFu) > 0x7F800000u)) {
      return false;
    }
    if (x == 0x80000000u) x = 0;
    if (y == 0x80000000u) y = 0;
    if (z == 0x80000000u) z = 0;
    return true;
  }

  // Multiply-xorshift mix; the table index is taken from the top bits, where the multiplies
  // have spread every input bit.
  static uint64_t Hash(uint32_t x, uint32_t y, uint32_t z) {
    uint64_t h = ((uint64_t(y) << 32) | x) * 0x9E3779B97F4A7C15ull;
    h ^= (uint64_t(z) + (h >> 29)) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 32;
    return h * 0xD6E8FEB86659FD93ull;
  }

  void Grow(size_t entries);
  void Rehash(size_t capacity);

  std::unique_ptr<Slot[], Free> slots_;
  size_t capacity_ = 0;
  size_t mask_ = 0;
  int shift_ = 64;
  size_t size_ = 0;
};

}  // namespace tri
