/*
 * Keeps the pending triangles of a layer reachable by id, by vertex and in the order added. The id
 * table turns sparse ids into dense numbers that index plain arrays, one for triangles and one for
 * vertex lists. Add appends to the pop order and to linked lists held in one array; Remove unlinks
 * and clears the pending flag; Pop skips entries no longer pending and removes the first that is.
 */
#include "app/threed/cache/cache.hpp"

#include <algorithm>
#include <bit>

namespace cache {
namespace {

// Keeps the top bits of the product: 256 slots give shift 56 and a result from 0 to 255. A shift
// of 64 is undefined, so the table must have slots first.
size_t Home(uint32_t id, int shift) { return (uint64_t(id) * 0x9E3779B97F4A7C15ull) >> shift; }

}  // namespace

uint32_t IdTable::Find(uint32_t id) const {
  if (slots_.empty()) return kNone;
  const size_t mask = slots_.size() - 1;
  for (size_t i = Home(id, shift_);; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.local == 0) return kNone;
    if (s.id == id) return s.local - 1;
  }
}

uint32_t IdTable::Intern(uint32_t id) {
  // At most half the slots are filled, so every probe meets an empty one and ends. With 256 slots,
  // the call made when 128 ids are stored grows the table to 512.
  if ((size_ + 1) * 2 > slots_.size()) Grow();
  const size_t mask = slots_.size() - 1;
  for (size_t i = Home(id, shift_);; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.local == 0) {
      s = {id, static_cast<uint32_t>(++size_)};
      return s.local - 1;
    }
    if (s.id == id) return s.local - 1;
  }
}

void IdTable::Reserve(size_t n) {
  const size_t capacity = std::bit_ceil(std::max<size_t>(n * 2, 256));
  if (capacity > slots_.size()) Rehash(capacity);
}

void IdTable::Grow() { Rehash(slots_.empty() ? 256 : slots_.size() * 2); }

void IdTable::Rehash(size_t capacity) {
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.assign(capacity, Slot{0, 0});
  shift_ = 64 - std::countr_zero(capacity);
  // Entries move with their local numbers unchanged, so arrays indexed by those numbers stay
  // valid.
  for (const Slot& s : old) {
    if (s.local == 0) continue;
    size_t i = Home(s.id, shift_);
    while (slots_[i].local != 0) i = (i + 1) & (capacity - 1);
    slots_[i] = s;
  }
}

void Layer::Reserve(size_t n) {
  sizes.Reserve(n);
  tris.reserve(n);
  sortedTri.reserve(n);
  // A closed surface has about half as many vertices as triangles; a layer's band, cut
  // from it, about as many.
  m.Reserve(n);
  lists.reserve(n);
  uses.reserve(3 * n);
}

void Layer::Add(uint32_t triID) {
  ++Length;
  sortedTri.push_back(triID);
  const uint32_t local = sizes.Intern(triID);
  // A new id gets the next number, which equals tris.size() because one entry is pushed per new
  // id.
  if (local == tris.size()) {
    TriState fresh{true, {}};
    for (int n = 0; n < 3; ++n) {
      const uint32_t v = m.Intern(t->GetVertexID(triID, n));
      if (v == lists.size()) lists.emplace_back();
      fresh.vertex[n] = v;
    }
    tris.push_back(fresh);
  }
  TriState& tri = tris[local];
  tri.pending = true;
  for (const uint32_t v : tri.vertex) {
    List& list = lists[v];
    const uint32_t use = static_cast<uint32_t>(uses.size());
    uses.push_back({triID, kEnd});
    if (list.tail == kEnd) {
      list.head = use;
    } else {
      uses[list.tail].next = use;
    }
    list.tail = use;
  }
}

void Layer::Remove(uint32_t triID) {
  --Length;
  const uint32_t local = sizes.Find(triID);
  if (local == IdTable::kNone) return;  // never added: listed nowhere
  TriState& tri = tris[local];
  tri.pending = false;
  for (const uint32_t v : tri.vertex) {
    List& list = lists[v];
    uint32_t prev = kEnd;
    for (uint32_t at = list.head; at != kEnd; prev = at, at = uses[at].next) {
      if (uses[at].tri != triID) continue;
      const uint32_t next = uses[at].next;
      if (prev == kEnd) {
        list.head = next;
      } else {
        uses[prev].next = next;
      }
      // If the only use goes, prev is kEnd, so head and tail both end up empty, as Add expects.
      if (list.tail == at) list.tail = prev;
      break;
    }
  }
}

uint32_t Layer::Pop() {
  size_t i = head;
  while (i < sortedTri.size() && !IsPending(sortedTri[i])) ++i;
  if (i == sortedTri.size()) return 0;
  // head stays on the popped entry; if that triangle is added again, it regains this early place.
  head = i;
  const uint32_t id = sortedTri[head];
  Remove(id);
  return id;
}

Layer::VertexTris Layer::ByVertex(uint32_t v) const {
  const uint32_t local = m.Find(v);
  return {uses.data(), local == IdTable::kNone ? kEnd : lists[local].head};
}

bool Layer::IsPending(uint32_t triID) const {
  const uint32_t local = sizes.Find(triID);
  return local != IdTable::kNone && tris[local].pending;
}

}  // namespace cache
