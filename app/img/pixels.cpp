#include "app/img/pixels.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <mutex>

namespace img {

namespace {

constexpr size_t kHugePage = 2 << 20;
// Enough for the buffers of about four layers in flight; more is returned to the system.
constexpr size_t kMaxIdleBytes = 320u << 20;

struct Block {
  void* p;
  size_t bytes;  // rounded size
};

std::mutex poolLock;
std::vector<Block>& idle() {
  static auto* blocks = new std::vector<Block>();  // never destroyed: used until exit
  return *blocks;
}
size_t idleBytes = 0;

size_t rounded(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void* PoolAllocate(size_t bytes) {
  const size_t size = rounded(bytes);
  {
    std::lock_guard l(poolLock);
    auto& blocks = idle();
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i].bytes == size) {
        void* p = blocks[i].p;
        blocks[i] = blocks.back();
        blocks.pop_back();
        idleBytes -= size;
        return p;
      }
    }
  }
  void* p = std::aligned_alloc(kHugePage, size);
  if (p == nullptr) throw std::bad_alloc();
  ::madvise(p, size, MADV_HUGEPAGE);  // advisory: without huge pages it only costs more faults
  return p;
}

void PoolFree(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  const size_t size = rounded(bytes);
  {
    std::lock_guard l(poolLock);
    if (idleBytes + size <= kMaxIdleBytes) {
      try {
        idle().push_back({p, size});
        idleBytes += size;
        return;
      } catch (...) {
      }
    }
  }
  std::free(p);
}

void PoolRelease() noexcept {
  std::vector<Block> blocks;
  {
    std::lock_guard l(poolLock);
    blocks.swap(idle());
    idleBytes = 0;
  }
  for (const auto& b : blocks) std::free(b.p);
}

size_t PoolIdleBytes() noexcept {
  std::lock_guard l(poolLock);
  return idleBytes;
}

}  // namespace img
