/*
 * Converts DNS messages between their wire bytes and the Message structure. Decode moves one
 * Reader through the header, the questions and the three record sections in wire order, and the
 * first error ends the decoding. Encode mirrors this with a Writer that appends to a growing
 * buffer and writes every name in full. Names are label lists on both sides, so a dot inside a
 * label survives the round trip; ParseName and Text convert them from and to dotted text.
 */
#include "app/dns/dns.hpp"

#include <algorithm>

namespace dns {
namespace {

// Counts the wire form: one length byte for each label, the label bytes and the closing zero.
constexpr size_t kMaxName = 255;
constexpr size_t kMaxLabel = 63;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A cursor over a borrowed buffer, which must outlive the Reader. The position at_ must never pass
// the end of the buffer, because Has subtracts it from the size and the unsigned result would
// wrap.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t offset() const { return at_; }
  bool Has(size_t n) const { return bytes_.size() - at_ >= n; }

  status::Result<uint16_t> U16() {
    if (!Has(2)) return status::Fail("DNS message truncated");
    uint16_t v = static_cast<uint16_t>(bytes_[at_] << 8 | bytes_[at_ + 1]);
    at_ += 2;
    return v;
  }

  status::Result<uint32_t> U32() {
    auto hi = U16();
    if (!hi) return std::unexpected(hi.error());
    auto lo = U16();
    if (!lo) return std::unexpected(lo.error());
    return static_cast<uint32_t>(*hi) << 16 | *lo;
  }

  // Names may jump back to an earlier copy of their tail. Each jump must go strictly below
  // the start of the labels that led to it, so a chain of pointers cannot loop.
  status::Result<Name> ReadName() {
    Name name;
    size_t length = 0;
    size_t pos = at_;
    size_t limit = at_;  // a pointer must aim below this
    bool jumped = false;
    for (;;) {
      if (pos >= bytes_.size()) return status::Fail("DNS name truncated");
      uint8_t first = bytes_[pos];
      if (first == 0) {
        // The cursor must end up behind the name as it stands in the record. After a jump the zero
        // belongs to the earlier copy, so at_ keeps the place just behind the first pointer.
        if (!jumped) at_ = pos + 1;
        return name;
      }
      if ((first & 0xC0) == 0xC0) {
        if (pos + 1 >= bytes_.size()) return status::Fail("DNS name truncated");
        // A pointer holds a 14-bit offset from the start of the message: 0xC0 0x2C gives 0x002C,
        // which is 44.
        size_t target = static_cast<size_t>(first & 0x3F) << 8 | bytes_[pos + 1];
        if (target >= limit) return status::Fail("DNS name pointer does not point back");
        if (!jumped) at_ = pos + 2;
        jumped = true;
        pos = target;
        limit = target;
        continue;
      }
      // Top bits 01 and 10 are refused here. What remains is at most 63, so the label size needs
      // no check of its own.
      if ((first & 0xC0) != 0) return status::Fail("DNS label type unknown");
      if (pos + 1 + first > bytes_.size()) return status::Fail("DNS label truncated");
      length += first + 1;
      // The length runs on across jumps, so a name assembled from several places is still held to
      // the limit. The 1 added is the closing zero: a length of 254 passes, 255 fails.
      if (length + 1 > kMaxName) return status::Fail("DNS name too long");
      name.emplace_back(reinterpret_cast<const char*>(&bytes_[pos + 1]), first);
      pos += 1 + first;
    }
  }

  status::Result<std::span<const uint8_t>> Bytes(size_t n) {
    if (!Has(n)) return status::Fail("DNS record truncated");
    auto out = bytes_.subspan(at_, n);
    at_ += n;
    return out;
  }

  void Seek(size_t to) { at_ = to; }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

// Declares var from a successful result or returns the error from the enclosing function, which
// must itself return a status::Result. It expands to several statements, so it cannot be the
// unbraced body of an if or loop, and var must be new in its scope.
#define DNS_ASSIGN(var, expr)                                        \
  auto var##_result_ = (expr);                                       \
  if (!var##_result_) return std::unexpected(var##_result_.error()); \
  auto var = *var##_result_

// Reads the fixed fields, then the data according to its type, and leaves the cursor exactly at
// the end of the record's data. Type-specific reads may run past that end while staying inside the
// message; the check after the switch catches this.
status::Result<Record> ReadRecord(Reader& in) {
  Record r;
  DNS_ASSIGN(name, in.ReadName());
  DNS_ASSIGN(type, in.U16());
  DNS_ASSIGN(klass, in.U16());
  DNS_ASSIGN(ttl, in.U32());
  DNS_ASSIGN(length, in.U16());
  r.name = std::move(name);
  r.type = type;
  r.klass = klass;
  r.ttl = ttl;
  size_t start = in.offset();
  // Makes sure that end lies within the message, which the final Seek relies on.
  if (!in.Has(length)) return status::Fail("DNS record truncated");
  size_t end = start + length;
  switch (type) {
    case kA: {
      if (length != 4) return status::Fail("DNS A record of wrong size");
      DNS_ASSIGN(raw, in.Bytes(4));
      std::copy(raw.begin(), raw.end(), r.address.begin());
      break;
    }
    case kPTR: {
      // Reads from the whole message, not from a slice of the record, because a compressed target
      // may point back to names before this record.
      DNS_ASSIGN(target, in.ReadName());
      r.target = std::move(target);
      break;
    }
    case kSRV: {
      DNS_ASSIGN(priority, in.U16());
      DNS_ASSIGN(weight, in.U16());
      DNS_ASSIGN(port, in.U16());
      DNS_ASSIGN(target, in.ReadName());
      r.priority = priority;
      r.weight = weight;
      r.port = port;
      r.target = std::move(target);
      break;
    }
    case kTXT: {
      while (in.offset() < end) {
        DNS_ASSIGN(size, in.Bytes(1));
        // Tested before the string is read, so it cannot take bytes from the next record. With 2
        // bytes of data and a size byte of 5, 1 + 5 exceeds 2 and the record is refused.
        if (in.offset() + size[0] > end) return status::Fail("DNS TXT string overruns its record");
        DNS_ASSIGN(text, in.Bytes(size[0]));
        r.text.emplace_back(text.begin(), text.end());
      }
      break;
    }
    default: {
      DNS_ASSIGN(raw, in.Bytes(length));
      r.data.assign(raw.begin(), raw.end());
      break;
    }
  }
  if (in.offset() > end) return status::Fail("DNS record data overruns its length");
  // Skips data bytes the type did not use, such as those behind a PTR target, so that the next
  // record starts at the right place.
  in.Seek(end);
  return r;
}

// Appends big-endian values to a buffer it owns. A failed WriteName leaves a partial name behind,
// so the buffer must be discarded after an error, as Encode does by returning.
class Writer {
 public:
  void U16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  status::Result<void> WriteName(const Name& name) {
    // Starts at 1 for the closing zero. Four labels of 60 bytes make 1 + 4 * 61 = 245 and fit; a
    // fifth makes 306 and fails.
    size_t length = 1;
    for (const std::string& label : name) {
      // An empty label would write a zero and end the name early; a size above 63 would set the
      // top bits that mark pointers and reserved types.
      if (label.empty() || label.size() > kMaxLabel)
        return status::Fail("DNS label of bad length: " + label);
      length += label.size() + 1;
      out_.push_back(static_cast<uint8_t>(label.size()));
      out_.insert(out_.end(), label.begin(), label.end());
    }
    if (length > kMaxName) return status::Fail("DNS name too long: " + Text(name));
    out_.push_back(0);
    return {};
  }
  size_t size() const { return out_.size(); }
  void Patch16(size_t at, uint16_t v) {
    out_[at] = static_cast<uint8_t>(v >> 8);
    out_[at + 1] = static_cast<uint8_t>(v);
  }
  void Append(std::span<const uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
  void Byte(uint8_t b) { out_.push_back(b); }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

status::Result<void> WriteRecord(Writer& out, const Record& r) {
  STATUS_RETURN_IF_ERROR(out.WriteName(r.name));
  out.U16(r.type);
  out.U16(r.klass);
  out.U32(r.ttl);
  // The data length is not known yet, so two zero bytes hold its place and are patched once the
  // data is written.
  size_t length_at = out.size();
  out.U16(0);
  size_t start = out.size();
  switch (r.type) {
    case kA:
      out.Append(r.address);
      break;
    case kPTR:
      STATUS_RETURN_IF_ERROR(out.WriteName(r.target));
      break;
    case kSRV:
      out.U16(r.priority);
      out.U16(r.weight);
      out.U16(r.port);
      STATUS_RETURN_IF_ERROR(out.WriteName(r.target));
      break;
    case kTXT:
      // An empty TXT record still holds one empty string.
      if (r.text.empty()) out.Byte(0);
      for (const std::string& s : r.text) {
        if (s.size() > 255) return status::Fail("DNS TXT string too long");
        out.Byte(static_cast<uint8_t>(s.size()));
        out.Append(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
      }
      break;
    default:
      out.Append(r.data);
      break;
  }
  size_t length = out.size() - start;
  if (length > 0xFFFF) return status::Fail("DNS record too long");
  out.Patch16(length_at, static_cast<uint16_t>(length));
  return {};
}

}  // namespace

Name ParseName(std::string_view dotted) {
  Name name;
  while (!dotted.empty()) {
    size_t dot = dotted.find('.');
    name.emplace_back(dotted.substr(0, dot));
    // A trailing dot leaves nothing to split and adds no label, but "a..b" yields an empty label
    // in the middle, which Encode refuses.
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return name;
}

std::string Text(const Name& name) {
  std::string out;
  for (const std::string& label : name) {
    if (!out.empty()) out += '.';
    out += label;
  }
  return out;
}

bool SameName(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!std::ranges::equal(a[i], b[i], [](char x, char y) { return Lower(x) == Lower(y); }))
      return false;
  }
  return true;
}

// The header's counts are not used to reserve memory, so a count larger than the data fails at the
// first missing field. Bytes behind the last counted record are ignored.
status::Result<Message> Decode(std::span<const uint8_t> bytes) {
  Reader in(bytes);
  Message m;
  DNS_ASSIGN(id, in.U16());
  DNS_ASSIGN(flags, in.U16());
  DNS_ASSIGN(qd, in.U16());
  DNS_ASSIGN(an, in.U16());
  DNS_ASSIGN(ns, in.U16());
  DNS_ASSIGN(ar, in.U16());
  m.id = id;
  m.flags = flags;
  for (uint16_t i = 0; i < qd; ++i) {
    Question q;
    DNS_ASSIGN(name, in.ReadName());
    DNS_ASSIGN(type, in.U16());
    DNS_ASSIGN(klass, in.U16());
    q.name = std::move(name);
    q.type = type;
    q.klass = klass;
    m.questions.push_back(std::move(q));
  }
  // The sections follow one another without separators, so this order decides which list a record
  // lands in.
  for (auto [count, section] :
       {std::pair{an, &m.answers}, {ns, &m.authorities}, {ar, &m.additionals}}) {
    for (uint16_t i = 0; i < count; ++i) {
      DNS_ASSIGN(record, ReadRecord(in));
      section->push_back(std::move(record));
    }
  }
  return m;
}

status::Result<std::vector<uint8_t>> Encode(const Message& m) {
  Writer out;
  out.U16(m.id);
  out.U16(m.flags);
  out.U16(static_cast<uint16_t>(m.questions.size()));
  out.U16(static_cast<uint16_t>(m.answers.size()));
  out.U16(static_cast<uint16_t>(m.authorities.size()));
  out.U16(static_cast<uint16_t>(m.additionals.size()));
  for (const Question& q : m.questions) {
    STATUS_RETURN_IF_ERROR(out.WriteName(q.name));
    out.U16(q.type);
    out.U16(q.klass);
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const Record& r : *section) STATUS_RETURN_IF_ERROR(WriteRecord(out, r));
  }
  return out.Take();
}

}  // namespace dns
