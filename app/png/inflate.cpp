// Deflate (RFC 1951) after the reference decoder's structure: canonical Huffman codes, decoded
// through a 10-bit table with a bit-by-bit fallback for longer codes. What differs is the
// output: a ring of a few hundred KiB (history and the row being written), matches filled with
// memset / 16-byte copies, and a per-row flag that is set only where a non-zero literal landed or
// a match copied from a flagged row, so all-zero rows never leave the ring.
#include "app/png/inflate.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace png {

namespace {

constexpr int kFastBits = 10;
constexpr int kMaxBits = 15;

struct Huffman {
  std::array<uint16_t, 1 << kFastBits> fast;  // (symbol << 4) | length; 0: longer code or none
  std::array<uint16_t, kMaxBits + 1> count;
  std::array<uint16_t, 320> symbol;  // in canonical order

  // False when the lengths over-subscribe the code space.
  bool Build(const uint8_t* lengths, int n) {
    count.fill(0);
    for (int i = 0; i < n; ++i) ++count[lengths[i]];
    count[0] = 0;
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
      left = (left << 1) - count[len];
      if (left < 0) return false;
    }
    std::array<uint16_t, kMaxBits + 2> offs{};
    for (int len = 1; len <= kMaxBits; ++len) offs[len + 1] = uint16_t(offs[len] + count[len]);
    for (int i = 0; i < n; ++i)
      if (lengths[i]) symbol[offs[lengths[i]]++] = uint16_t(i);
    fast.fill(0);
    std::array<uint32_t, kMaxBits + 1> next{};
    uint32_t code = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
      code = (code + count[len - 1]) << 1;
      next[len] = code;
    }
    for (int i = 0; i < n; ++i) {
      const int len = lengths[i];
      if (len == 0 || len > kFastBits) continue;
      const uint32_t c = next[len]++;
      uint32_t r = 0;  // the code as it arrives: least significant bit first
      for (int b = 0; b < len; ++b) r |= ((c >> b) & 1) << (len - 1 - b);
      for (uint32_t k = r; k < (1u << kFastBits); k += 1u << len) fast[k] = uint16_t(i << 4 | len);
    }
    return true;
  }
};

class Bits {
 public:
  Bits(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}

  // At least 56 bits in the buffer; past the input's end zeros come in, counted as overrun.
  void Refill() {
    if (end_ - p_ >= 8) {
      uint64_t v;
      std::memcpy(&v, p_, 8);
      buf_ |= v << cnt_;
      p_ += (63 - cnt_) >> 3;
      cnt_ |= 56;
      return;
    }
    while (cnt_ <= 56) {
      if (p_ < end_) {
        buf_ |= uint64_t(*p_++) << cnt_;
      } else {
        ++overrun_;
      }
      cnt_ += 8;
    }
  }
  uint64_t Peek() const { return buf_; }
  void Drop(int n) {
    buf_ >>= n;
    cnt_ -= n;
  }
  // n <= 32 bits; Refill first.
  uint32_t Take(int n) {
    const uint32_t v = uint32_t(buf_ & ((uint64_t(1) << n) - 1));
    Drop(n);
    return v;
  }
  void AlignToByte() { Drop(cnt_ & 7); }
  // Zeros read beyond the input (a few bytes of look-ahead are normal).
  bool Overrun() const { return overrun_ * 8 > cnt_; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  uint64_t buf_ = 0;
  int cnt_ = 0;
  int overrun_ = 0;
};

// Decodes one symbol; -1 when the bits are no code. Needs a Refill before.
int decode(Bits& in, const Huffman& h) {
  const uint64_t bits = in.Peek();
  if (const uint16_t e = h.fast[bits & ((1u << kFastBits) - 1)]) {
    in.Drop(e & 15);
    return e >> 4;
  }
  int code = 0, first = 0, index = 0;
  uint64_t b = bits;
  for (int len = 1; len <= kMaxBits; ++len) {
    code |= int(b & 1);
    b >>= 1;
    const int count = h.count[len];
    if (code - count < first) {
      in.Drop(len);
      return h.symbol[size_t(index + (code - first))];
    }
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return -1;
}

constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

class Output {
 public:
  Output(size_t stride, size_t rows, const std::function<void(size_t, const uint8_t*)>& row)
      : stride_(stride), rows_(rows), total_(stride * rows), row_(row) {
    size_t size = 1 << 16;
    while (size < 2 * (stride + 32768 + 1024)) size <<= 1;
    thread_local std::vector<uint8_t> ring, dirty, line;
    ring.resize(size);
    dirty.assign(rows, 0);
    line.resize(stride);
    ring_ = ring.data();
    dirty_ = dirty.data();
    line_ = line.data();
    mask_ = size - 1;
    rowEnd_ = stride;
  }

  bool Literal(uint8_t b) {
    if (pos_ >= total_) return false;
    ring_[pos_ & mask_] = b;
    if (b) dirty_[rowOf(pos_)] = 1;
    ++pos_;
    if (pos_ >= rowEnd_) emit();
    return true;
  }

  bool Match(size_t len, size_t dist) {
    if (dist > pos_ || dist > 32768 || len > total_ - pos_) return false;
    const size_t from = pos_ - dist;
    const size_t srcEnd = std::min(pos_, from + len);  // the bytes the copy repeats
    bool flagged = false;
    for (size_t r = rowOf(from); r <= rowOf(srcEnd - 1); ++r) flagged |= dirty_[r] != 0;
    if (flagged)
      for (size_t r = rowOf(pos_); r <= rowOf(pos_ + len - 1); ++r) dirty_[r] = 1;
    const size_t s = from & mask_, d = pos_ & mask_;
    uint8_t* out = ring_ + d;
    const uint8_t* src = ring_ + s;
    if (s + len + 32 > mask_ + 1 || d + len + 32 > mask_ + 1) {
      for (size_t i = 0; i < len; ++i) ring_[(pos_ + i) & mask_] = ring_[(from + i) & mask_];
    } else if (dist == 1) {
      std::memset(out, *src, len);
    } else if (dist >= 16 || dist >= len) {
      // Chunks may run up to 15 bytes past the match: positions not yet written.
      for (size_t i = 0; i < len; i += 16) std::memcpy(out + i, src + i, 16);
    } else {
      // A short period: repeat it bytewise up to a multiple of it of at least 16 bytes, then
      // copy 16 bytes at a time from that far back.
      const size_t period = dist * ((16 + dist - 1) / dist);
      size_t i = 0;
      for (; i < std::min(len, period); ++i) out[i] = src[i];
      for (; i < len; i += 16) std::memcpy(out + i, out + i - period, 16);
    }
    pos_ += len;
    if (pos_ >= rowEnd_) emit();
    return true;
  }

  bool Complete() const { return pos_ == total_; }

 private:
  // p / stride_ by a multiplication (a division per match was a tenth of the decoding time):
  // exact while p × stride_ < 2^64, which screen-sized layers are far below.
  size_t rowOf(size_t p) const {
    return stride_ == 1 ? p : size_t((unsigned __int128)p * reciprocal_ >> 64);
  }

  // Hands out every row completed so far that may hold a non-zero byte.
  void emit() {
    while (next_ < rows_ && pos_ >= rowEnd_) {
      if (dirty_[next_]) {
        const size_t start = (rowEnd_ - stride_) & mask_;
        const size_t first = std::min(stride_, mask_ + 1 - start);
        std::memcpy(line_, ring_ + start, first);
        std::memcpy(line_ + first, ring_, stride_ - first);
        row_(next_, line_);
      }
      ++next_;
      rowEnd_ += stride_;
    }
  }

  const size_t stride_, rows_, total_;
  const uint64_t reciprocal_ = UINT64_MAX / stride_ + 1;  // ceil(2^64 / stride_), stride_ > 1
  const std::function<void(size_t, const uint8_t*)>& row_;
  uint8_t* ring_;
  uint8_t* dirty_;
  uint8_t* line_;
  size_t mask_;
  size_t pos_ = 0, next_ = 0, rowEnd_;
};

bool fixedTables(Huffman& lit, Huffman& dist) {
  uint8_t l[288];
  std::fill(l, l + 144, 8);
  std::fill(l + 144, l + 256, 9);
  std::fill(l + 256, l + 280, 7);
  std::fill(l + 280, l + 288, 8);
  uint8_t d[30];
  std::fill(d, d + 30, 5);
  return lit.Build(l, 288) && dist.Build(d, 30);
}

bool dynamicTables(Bits& in, Huffman& lit, Huffman& dist) {
  static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                         11, 4,  12, 3, 13, 2, 14, 1, 15};
  in.Refill();
  const int nlen = int(in.Take(5)) + 257, ndist = int(in.Take(5)) + 1, ncode = int(in.Take(4)) + 4;
  if (nlen > 286 || ndist > 30) return false;
  uint8_t lengths[286 + 30] = {};
  for (int i = 0; i < ncode; ++i) {
    in.Refill();  // 19 lengths of 3 bits are more than one refill holds
    lengths[kOrder[i]] = uint8_t(in.Take(3));
  }
  Huffman code;
  if (!code.Build(lengths, 19)) return false;
  std::fill(lengths, lengths + 19, 0);
  for (int i = 0; i < nlen + ndist;) {
    in.Refill();
    const int sym = decode(in, code);
    if (sym < 0) return false;
    if (sym < 16) {
      lengths[i++] = uint8_t(sym);
      continue;
    }
    int repeat = 0;
    uint8_t value = 0;
    if (sym == 16) {
      if (i == 0) return false;
      value = lengths[i - 1];
      repeat = 3 + int(in.Take(2));
    } else if (sym == 17) {
      repeat = 3 + int(in.Take(3));
    } else {
      repeat = 11 + int(in.Take(7));
    }
    if (i + repeat > nlen + ndist) return false;
    while (repeat--) lengths[i++] = value;
  }
  if (lengths[256] == 0) return false;
  return lit.Build(lengths, nlen) && dist.Build(lengths + nlen, ndist);
}

bool codes(Bits& in, Output& out, const Huffman& lit, const Huffman& dist) {
  for (;;) {
    in.Refill();
    const int sym = decode(in, lit);
    if (sym < 0) return false;
    if (sym < 256) {
      if (!out.Literal(uint8_t(sym))) return false;
      continue;
    }
    if (sym == 256) return true;
    const int l = sym - 257;
    if (l >= 29) return false;
    const size_t len = kLenBase[l] + in.Take(kLenExtra[l]);
    const int d = decode(in, dist);
    if (d < 0 || d >= 30) return false;
    const size_t distance = kDistBase[d] + in.Take(kDistExtra[d]);
    if (!out.Match(len, distance)) return false;
    if (in.Overrun()) return false;
  }
}

}  // namespace

bool InflateRows(std::span<const uint8_t> in, size_t stride, size_t rows,
                 const std::function<void(size_t, const uint8_t*)>& row) {
  // Bounds that keep every output position times the stride below 2^64 (see rowOf).
  if (stride == 0 || rows == 0 || stride > (size_t(1) << 24) || rows > (size_t(1) << 38) / stride)
    return false;
  Output out(stride, rows, row);
  Bits bits(in.data(), in.data() + in.size());
  Huffman lit, dist;
  for (bool last = false; !last;) {
    bits.Refill();
    last = bits.Take(1) != 0;
    const uint32_t type = bits.Take(2);
    bool ok = false;
    if (type == 0) {
      bits.AlignToByte();
      bits.Refill();
      const uint32_t len = bits.Take(16), nlen = bits.Take(16);
      ok = len == (~nlen & 0xffff);
      for (uint32_t i = 0; ok && i < len; ++i) {
        bits.Refill();
        ok = out.Literal(uint8_t(bits.Take(8)));
      }
    } else if (type == 1) {
      static Huffman fixedLit, fixedDist;
      static const bool built = fixedTables(fixedLit, fixedDist);
      ok = built && codes(bits, out, fixedLit, fixedDist);
    } else if (type == 2) {
      ok = dynamicTables(bits, lit, dist) && codes(bits, out, lit, dist);
    }
    if (!ok || bits.Overrun()) return false;
  }
  return out.Complete();
}

}  // namespace png
