// The pending-triangle index of one layer: the triangles the plane cuts that are not chained
// yet, in window order, and for each vertex the pending triangles that use it, so the chaining
// finds a triangle's neighbours through shared vertex indices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "app/threed/tri/tri.hpp"

namespace cache {

// An open-addressing map from a 32-bit id to a dense local number; entries are never deleted
// (a layer's index lives for one layer only).
class IdTable {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  // The local number of id, or kNone.
  uint32_t Find(uint32_t id) const;
  // The local number of id, giving it the next one (size()) if it has none yet.
  uint32_t Intern(uint32_t id);
  size_t size() const { return size_; }
  // Makes room for n ids without growing.
  void Reserve(size_t n);

 private:
  struct Slot {
    uint32_t id;
    uint32_t local;  // local number + 1; 0 marks an empty slot
  };
  void Grow();
  void Rehash(size_t capacity);
  std::vector<Slot> slots_;
  size_t size_ = 0;
  int shift_ = 64;
};

// Belongs to one layer worker; no locking. Reads the triangle table, which must outlive it
// and stay unchanged.
class Layer {
  struct Use {
    uint32_t tri;
    uint32_t next;  // next use of the same vertex, or kEnd
  };
  static constexpr uint32_t kEnd = 0xFFFFFFFFu;

 public:
  // The pending triangles that use one vertex, in the order they were added. Valid until the
  // index next changes.
  class VertexTris {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = uint32_t;
      using difference_type = std::ptrdiff_t;
      using pointer = const uint32_t*;
      using reference = const uint32_t&;
      iterator() = default;
      iterator(const Use* uses, uint32_t at) : uses_(uses), at_(at) {}
      const uint32_t& operator*() const { return uses_[at_].tri; }
      iterator& operator++() {
        at_ = uses_[at_].next;
        return *this;
      }
      iterator operator++(int) {
        iterator old = *this;
        ++*this;
        return old;
      }
      bool operator==(const iterator& o) const { return at_ == o.at_; }

     private:
      const Use* uses_ = nullptr;
      uint32_t at_ = kEnd;
    };
    VertexTris(const Use* uses, uint32_t head) : uses_(uses), head_(head) {}
    iterator begin() const { return {uses_, head_}; }
    iterator end() const { return {uses_, kEnd}; }
    bool empty() const { return head_ == kEnd; }
    size_t size() const { return static_cast<size_t>(std::distance(begin(), end())); }

   private:
    const Use* uses_;
    uint32_t head_;
  };

  Layer(const tri::Tris& t, int layerID) : LayerID(layerID), t(&t) {}

  // Sizes the index for about n triangles (a hint: the index grows past it as needed).
  void Reserve(size_t n);

  // Makes triangle triID pending and lists it under each of its three vertices (twice under a
  // vertex it repeats). Adding a pending triangle again lists it again.
  void Add(uint32_t triID);
  // Makes triID no longer pending and deletes its first listing under each of its vertices.
  // Length drops by one even for an id that was not pending.
  void Remove(uint32_t triID);
  // Removes and returns the earliest added triangle still pending; 0 when none is (and then
  // nothing changes).
  uint32_t Pop();

  // The pending triangles that use vertex index v, in the order they were added.
  VertexTris ByVertex(uint32_t v) const;
  bool IsPending(uint32_t triID) const;

  int Length = 0;  // number of pending triangles
  int LayerID = 0;

 private:
  struct List {
    uint32_t head = kEnd;
    uint32_t tail = kEnd;
  };

  const tri::Tris* t;
  // vertex index -> pending triangles: m gives each vertex a local number, lists[local] is
  // its chain of uses, kept in insertion order.
  IdTable m;
  std::vector<List> lists;
  std::vector<Use> uses;
  std::vector<uint32_t> sortedTri;  // pop order; the front up to head is trimmed
  size_t head = 0;
  // Triangles by local number: pending or not, and their vertices' local numbers, so that
  // Remove need not look the vertices up again.
  struct TriState {
    bool pending;
    uint32_t vertex[3];
  };
  IdTable sizes;  // triangle id -> local number
  std::vector<TriState> tris;
};

}  // namespace cache
