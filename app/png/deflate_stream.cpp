#include <sys/mman.h>

#include <cstring>
#include <mutex>

#include "app/png/deflate_stream.hpp"

namespace png {

namespace {

// Where the fixed stream states lie: far from where the system puts programs, heaps, libraries
// and stacks, so the range is free in practice; when it is not, streams keep their state in
// themselves.
constexpr uintptr_t kSlotBase = 0x5f0000000000;
constexpr size_t kSlotBytes = (sizeof(isal_zstream) + 4095) / 4096 * 4096;

struct Slots {
  uint8_t* base = nullptr;  // null when the range could not be had
  std::mutex locks[kDeflateSlots];
};

Slots& slots() {
  static Slots* s = [] {
    auto* made = new Slots();  // never destroyed: used until exit
    const size_t bytes = kSlotBytes * kDeflateSlots;
    void* p = ::mmap(reinterpret_cast<void*>(kSlotBase), bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == reinterpret_cast<void*>(kSlotBase)) {
      made->base = static_cast<uint8_t*>(p);
    } else if (p != MAP_FAILED) {
      ::munmap(p, bytes);  // a kernel that took the address as a hint only
    }
    return made;
  }();
  return *s;
}

}  // namespace

DeflateStream::DeflateStream(int level, std::optional<uint32_t> slot) {
  switch (level) {
    case 1:
      levelBuf_.resize(ISAL_DEF_LVL1_DEFAULT);
      break;
    case 2:
      levelBuf_.resize(ISAL_DEF_LVL2_DEFAULT);
      break;
    case 3:
      levelBuf_.resize(ISAL_DEF_LVL3_DEFAULT);
      break;
    default:
      break;
  }
  Slots& s = slots();
  if (slot && s.base != nullptr) {
    slot_ = int(*slot % kDeflateSlots);
    s.locks[slot_].lock();
    z_ = reinterpret_cast<isal_zstream*>(s.base + size_t(slot_) * kSlotBytes);
  } else {
    z_ = &own_;
  }
  std::memset(static_cast<void*>(z_), 0, sizeof(isal_zstream));
  isal_deflate_init(z_);
  z_->level = uint32_t(level);
  z_->level_buf = levelBuf_.empty() ? nullptr : levelBuf_.data();
  z_->level_buf_size = uint32_t(levelBuf_.size());
  z_->flush = NO_FLUSH;
}

DeflateStream::~DeflateStream() {
  if (slot_ >= 0) slots().locks[slot_].unlock();
}

}  // namespace png
