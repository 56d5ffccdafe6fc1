// What the printer-file writers and readers share below the job: little-endian byte packing and
// bounded reading, fixed binary records described once as field tables that both walk, output
// files that appear only whole, and ZIP archives written straight into them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/status/status.hpp"

namespace binary {

// Little-endian packing into a byte string.
class Bytes {
 public:
  void U8(uint8_t v) { s_.push_back(char(v)); }
  void U16(uint16_t v);
  void U32(uint32_t v);
  void F32(float v);
  void Raw(std::string_view v) { s_.append(v); }
  void Zeros(size_t n) { s_.append(n, '\0'); }
  // Overwrites 4 bytes at `at`.
  void SetU32(size_t at, uint32_t v);
  size_t Size() const { return s_.size(); }
  std::string& Str() { return s_; }

 private:
  std::string s_;
};

// Bounded little-endian reading: every read past the end marks the view bad and gives 0.
class View {
 public:
  explicit View(std::span<const uint8_t> b) : b_(b) {}
  explicit View(std::string_view b) : b_(reinterpret_cast<const uint8_t*>(b.data()), b.size()) {}
  uint8_t U8(uint64_t at);
  uint16_t U16(uint64_t at);
  uint32_t U32(uint64_t at);
  float F32(uint64_t at);
  std::string_view Str(uint64_t at, uint64_t n);
  bool Has(uint64_t at, uint64_t n) const { return at <= b_.size() && n <= b_.size() - at; }
  bool Ok() const { return ok_; }
  uint64_t Size() const { return b_.size(); }

 private:
  std::span<const uint8_t> b_;
  bool ok_ = true;
};

// One field of a fixed-layout record R as a file stores it: its name, its size in bytes, and how
// it is packed from and read into R's member. Fields lie one after the other, so a table of them
// is the whole layout, and the writer and the reader of a format walk the same table. Reserved
// fields (no member) are written as zeros and skipped on reading.
template <typename R>
struct Field {
  std::string_view Name;
  uint32_t Size = 0;
  void (*Put)(Bytes&, const R&) = nullptr;
  void (*Get)(View&, uint64_t at, R&) = nullptr;
};

template <typename R>
using Table = std::span<const Field<R>>;

namespace detail {
template <typename M>
struct MemberOf;
template <typename R, typename T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};
template <auto M>
using RecordOf = typename MemberOf<decltype(M)>::Record;
}  // namespace detail

// Fields of members: u16, u32 and f32, and text of n bytes (written cut or padded with NUL
// bytes to n, read as the n bytes stored).
template <auto M>
constexpr Field<detail::RecordOf<M>> U16(std::string_view name) {
  using R = detail::RecordOf<M>;
  return {name, 2, [](Bytes& b, const R& r) { b.U16(r.*M); },
          [](View& v, uint64_t at, R& r) { r.*M = v.U16(at); }};
}
template <auto M>
constexpr Field<detail::RecordOf<M>> U32(std::string_view name) {
  using R = detail::RecordOf<M>;
  return {name, 4, [](Bytes& b, const R& r) { b.U32(r.*M); },
          [](View& v, uint64_t at, R& r) { r.*M = v.U32(at); }};
}
template <auto M>
constexpr Field<detail::RecordOf<M>> F32(std::string_view name) {
  using R = detail::RecordOf<M>;
  return {name, 4, [](Bytes& b, const R& r) { b.F32(r.*M); },
          [](View& v, uint64_t at, R& r) { r.*M = v.F32(at); }};
}
template <auto M, uint32_t N>
constexpr Field<detail::RecordOf<M>> Text(std::string_view name) {
  using R = detail::RecordOf<M>;
  return {name, N,
          [](Bytes& b, const R& r) {
            const std::string& s = r.*M;
            b.Raw(std::string_view(s).substr(0, N));
            if (s.size() < N) b.Zeros(N - s.size());
          },
          [](View& v, uint64_t at, R& r) { r.*M = std::string(v.Str(at, N)); }};
}
// n reserved bytes.
template <typename R>
constexpr Field<R> Zeros(uint32_t n) {
  return {"", n, nullptr, nullptr};
}

// The bytes the table's record takes.
template <typename R>
constexpr uint32_t SizeOf(Table<R> table) {
  uint32_t n = 0;
  for (const Field<R>& f : table) n += f.Size;
  return n;
}

// Where the named field lies from the record's start; the record's size when there is none.
template <typename R>
constexpr uint32_t OffsetOf(Table<R> table, std::string_view name) {
  uint32_t at = 0;
  for (const Field<R>& f : table) {
    if (!f.Name.empty() && f.Name == name) return at;
    at += f.Size;
  }
  return at;
}

// Appends the record as the table lays it out.
template <typename R>
void Put(Table<R> table, const R& r, Bytes& b) {
  for (const Field<R>& f : table) {
    if (f.Put) {
      f.Put(b, r);
    } else {
      b.Zeros(f.Size);
    }
  }
}

// Reads the record that starts at `at` into r, field by field as View reads them (a field past
// the end reads as 0 or empty and marks the view bad).
template <typename R>
void Get(Table<R> table, View& v, uint64_t at, R& r) {
  for (const Field<R>& f : table) {
    if (f.Get) f.Get(v, at, r);
    at += f.Size;
  }
}

// A file written under a new name beside `path` (`path`, a dot, random characters and ".tmp",
// created exclusively, so it is never anyone else's file) and renamed to `path` by Commit;
// dropped without Commit (after any failure) the temporary file is removed, so the path never
// holds half a file. `created` (when set) is told the temporary name just before the file is
// made under it, so whatever it does with the name covers the file from its first moment.
// Messages name `path`, never the temporary name. Not outfile::Replacing: that seam keeps its
// temporary name to itself, and the agent must be told it to mark it unfinished.
class OutFile {
 public:
  [[nodiscard]] static status::Result<std::unique_ptr<OutFile>> Create(
      const std::string& path, const std::function<void(const std::string&)>& created = {});
  ~OutFile();
  [[nodiscard]] status::Result<> Write(std::string_view bytes);
  [[nodiscard]] status::Result<> WriteAt(uint64_t at, std::string_view bytes);
  uint64_t Offset() const { return offset_; }
  [[nodiscard]] status::Result<> Commit();

 private:
  OutFile(std::string path, std::string tmp, std::FILE* f)
      : path_(std::move(path)), tmp_(std::move(tmp)), f_(f) {}
  std::string path_;
  std::string tmp_;
  std::FILE* f_;
  uint64_t offset_ = 0;
};

// A ZIP archive written entry by entry straight into an output file. Each entry is whole in
// memory when added, so its local header carries its CRC and sizes (no data descriptors) and
// only the central directory is held until the end. Entries are Deflate-compressed (ISA-L, fast
// level) unless that would not make them smaller, then stored; archives past 4 GiB or 65535
// entries get the ZIP64 records. Entries are dated `time` (s since 1970, UTC).
class ZipOut {
 public:
  ZipOut(OutFile& out, uint64_t time);
  [[nodiscard]] status::Result<> Add(std::string_view name, std::string_view content);
  // Writes the central directory; the caller then commits the file.
  [[nodiscard]] status::Result<> Finish();

 private:
  OutFile& out_;
  uint16_t dosTime_ = 0, dosDate_ = 0;
  uint64_t entries_ = 0;
  Bytes central_;
  std::string deflated_;  // kept from entry to entry
};

// A file mapped read-only, so readers of large files touch only the layers they decode. Its
// messages ("cannot open <path>: ...") are the ones vatconvert prints, which outfile::Mapped words
// otherwise.
class Mapped {
 public:
  [[nodiscard]] static status::Result<std::unique_ptr<Mapped>> Open(const std::string& path);
  ~Mapped();
  std::span<const uint8_t> Bytes() const { return {data_, size_}; }

 private:
  Mapped(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  const uint8_t* data_;
  size_t size_;
};

}  // namespace binary
