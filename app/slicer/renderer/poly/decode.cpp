/*
 * Parses a layer entry, a run of length-prefixed messages in a self-describing binary format, into
 * polygons. Reader turns bytes into numbers and strings and remembers failure; Decoder stores type
 * definitions in types_ until the first value message, which it decodes through them and returns.
 * Structs are read as field-number deltas ended by a zero, with callbacks picking fields by name
 * and skipping the rest. Definitions must therefore precede the value that uses them, and ok() has
 * to be checked before a zero is taken at face value.
 */
#include <bit>
#include <functional>
#include <map>
#include <string>

#include "app/slicer/renderer/poly/poly.hpp"

namespace poly {

namespace {

// Ids that need no definition in the entry; skip handles them directly and looks up other ids in
// types_.
constexpr int64_t kBool = 1, kInt = 2, kUint = 3, kFloat = 4, kBytes = 5, kString = 6;
constexpr int kMaxDepth = 16;

struct Type {
  bool isStruct = false;
  std::string name;
  std::vector<std::pair<std::string, int64_t>> fields;  // struct: name, type id by field number
  int64_t elem = 0;                                     // list: element type id
};

class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool ok() const { return ok_; }
  bool done() const { return at_ >= b_.size(); }
  size_t left() const { return b_.size() - at_; }
  size_t at() const { return at_; }

  // A byte below 128 is the value itself. Otherwise the byte, negated as a signed one, counts the
  // big-endian bytes that follow: fe 24 40 means two bytes, 0x2440. Counts above 8 fail, as they
  // would not fit in 64 bits.
  uint64_t Uint() {
    if (!need(1)) return 0;
    const uint8_t first = uint8_t(b_[at_++]);
    if (first < 128) return first;
    const int n = -int8_t(first);
    if (n < 1 || n > 8 || !need(size_t(n))) return fail();
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | uint8_t(b_[at_++]);
    return v;
  }
  int64_t Int() {
    const uint64_t u = Uint();
    // The low bit selects the sign: 130 (ff 82) gives 65, and 129 (ff 81) gives ~64, which is -65.
    return (u & 1) ? ~int64_t(u >> 1) : int64_t(u >> 1);
  }
  // The double's bits are stored byte-reversed, so trailing zero bytes cost nothing: 0x2440 swaps
  // to 0x4024000000000000, which is 10.0.
  double Float() { return std::bit_cast<double>(std::byteswap(Uint())); }
  std::string Text() {
    const uint64_t n = Uint();
    if (!need(n)) {
      fail();
      return {};
    }
    std::string s(b_.substr(at_, size_t(n)));
    at_ += size_t(n);
    return s;
  }
  // A count of elements that each take at least one byte.
  uint64_t Count() {
    const uint64_t n = Uint();
    // Bounding the count by the bytes left keeps a damaged count from driving a huge loop.
    return n <= left() ? n : fail();
  }
  void Skip(size_t n) { at_ = need(n) ? at_ + n : at_; }
  // Failure is sticky: moving to the end makes later reads fail too, and the returned 0 ends the
  // delta loops.
  uint64_t fail() {
    ok_ = false;
    at_ = b_.size();
    return 0;
  }

 private:
  bool need(uint64_t n) {
    // Comparing with left() rather than adding n to at_ avoids overflow when n is a huge decoded
    // length.
    if (n > left()) fail();
    return ok_;
  }
  std::string_view b_;
  size_t at_ = 0;
  bool ok_ = true;
};

class Decoder {
 public:
  explicit Decoder(std::string_view data) : in_(data) {}

  status::Result<Area> Run() {
    while (!in_.done()) {
      const uint64_t len = in_.Uint();
      if (!in_.ok() || len == 0 || len > in_.left()) return bad("truncated message");
      const size_t end = in_.at() + size_t(len);
      const int64_t id = in_.Int();
      // A negative id announces a definition of the type with the positive id: -65 defines type
      // 65. A non-negative id starts a value.
      if (id < 0) {
        if (!defineType(-id, 0)) return bad("bad type definition");
      } else {
        auto it = types_.find(id);
        if (it == types_.end() || !it->second.isStruct || it->second.name != "Area") {
          return bad("value of an unknown type");
        }
        Area a;
        if (!value(id, 0, [&](const std::string& field, int64_t type) {
              return areaField(a, field, type);
            })) {
          return bad("bad value");
        }
        if (in_.at() != end) return bad("message length mismatch");
        return a;
      }
      if (in_.at() != end) return bad("message length mismatch");
    }
    return bad("no value");
  }

 private:
  using FieldFn = std::function<bool(const std::string& field, int64_t type)>;

  std::unexpected<status::Error> bad(const std::string& why) {
    return status::Fail("layer entry: " + why);
  }

  // Reads a wireType record: field 1 a list type, field 2 a struct type.
  bool defineType(int64_t id, int) {
    Type t;
    int field = -1;
    for (;;) {
      const uint64_t delta = in_.Uint();
      if (!in_.ok()) return false;
      if (delta == 0) break;
      // Field numbers start at -1 and advance by the delta, so a delta of 3 lands on field 2, a
      // struct definition.
      field += int(delta);
      if (field == 1 || field == 2) {
        t.isStruct = field == 2;
        if (!typeBody(t)) return false;
      } else {
        return false;  // arrays and maps never appear in layer entries
      }
    }
    types_[id] = std::move(t);
    return true;
  }

  // CommonType {Name, Id} then, for a list, Elem; for a struct, Field [] {Name, Id}.
  bool typeBody(Type& t) {
    int field = -1;
    for (;;) {
      const uint64_t delta = in_.Uint();
      if (!in_.ok()) return false;
      if (delta == 0) return true;
      field += int(delta);
      if (field == 0) {
        int f = -1;
        for (uint64_t d; (d = in_.Uint()) != 0 && in_.ok();) {
          f += int(d);
          if (f == 0)
            t.name = in_.Text();
          else if (f == 1)
            in_.Int();
          else
            return false;
        }
      } else if (field == 1 && !t.isStruct) {
        t.elem = in_.Int();
      } else if (field == 1 && t.isStruct) {
        const uint64_t n = in_.Count();
        for (uint64_t i = 0; i < n && in_.ok(); ++i) {
          std::pair<std::string, int64_t> fd;
          int f = -1;
          for (uint64_t d; (d = in_.Uint()) != 0 && in_.ok();) {
            f += int(d);
            if (f == 0)
              fd.first = in_.Text();
            else if (f == 1)
              fd.second = in_.Int();
            else
              return false;
          }
          t.fields.push_back(std::move(fd));
        }
      } else {
        return false;
      }
      // A failed read returns 0, which the inner loops take for the end marker; this check tells
      // the two apart.
      if (!in_.ok()) return false;
    }
  }

  // Reads a struct value of type `id`, handing each present field to `fn`.
  bool value(int64_t id, int depth, const FieldFn& fn) {
    auto it = types_.find(id);
    if (depth > kMaxDepth || it == types_.end() || !it->second.isStruct) return false;
    const Type& t = it->second;
    int64_t field = -1;
    for (;;) {
      const uint64_t delta = in_.Uint();
      if (!in_.ok()) return false;
      if (delta == 0) return true;
      // Limiting the delta before the signed cast keeps the addition below from overflowing. The
      // callback must consume the field's value completely, since the next delta is read from
      // wherever it stops.
      if (delta > t.fields.size()) return false;
      field += int64_t(delta);
      if (field >= int64_t(t.fields.size())) return false;
      if (!fn(t.fields[size_t(field)].first, t.fields[size_t(field)].second)) return false;
    }
  }

  // Skips any value of type `id`.
  bool skip(int64_t id, int depth) {
    // The limit stops endless recursion when a damaged definition refers to itself.
    if (depth > kMaxDepth) return false;
    switch (id) {
      case kBool:
      case kInt:
      case kUint:
      case kFloat:
        in_.Uint();
        return in_.ok();
      case kBytes:
      case kString:
        in_.Text();
        return in_.ok();
      default:
        break;
    }
    auto it = types_.find(id);
    if (it == types_.end()) return false;
    if (it->second.isStruct) {
      return value(id, depth + 1,
                   [&](const std::string&, int64_t type) { return skip(type, depth + 1); });
    }
    const int64_t elem = it->second.elem;
    const uint64_t n = in_.Count();
    for (uint64_t i = 0; i < n && in_.ok(); ++i) {
      if (!skip(elem, depth + 1)) return false;
    }
    return in_.ok();
  }

  // A list of struct values, each handed to `each` as a new element.
  template <typename T, typename F>
  bool list(int64_t id, std::vector<T>& out, F each) {
    auto it = types_.find(id);
    if (it == types_.end() || it->second.isStruct) return false;
    const uint64_t n = in_.Count();
    for (uint64_t i = 0; i < n && in_.ok(); ++i) {
      // The reference stays valid while the element is read, because nested lists grow the
      // element's own vector and not `out`. Fields omitted from the entry keep their zero
      // defaults.
      T& item = out.emplace_back();
      if (!value(it->second.elem, 1,
                 [&](const std::string& f, int64_t type) { return each(item, f, type); })) {
        return false;
      }
    }
    return in_.ok();
  }

  bool areaField(Area& a, const std::string& field, int64_t type) {
    if (field != "Polygon") return skip(type, 1);
    return list(type, a.Polygon, [&](poly::Polygon& p, const std::string& f, int64_t t) {
      if (f == "Points") {
        return list(t, p.Points, [&](Point& pt, const std::string& g, int64_t u) {
          if (u != kFloat || (g != "X" && g != "Y")) return skip(u, 2);
          (g == "X" ? pt.X : pt.Y) = float(in_.Float());
          return in_.ok();
        });
      }
      if (f == "Filled" && t == kBool) {
        p.Filled = in_.Uint() != 0;
        return in_.ok();
      }
      if (f == "Area" && t == kFloat) {
        p.Area = float(in_.Float());
        return in_.ok();
      }
      return skip(t, 1);
    });
  }

  Reader in_;
  std::map<int64_t, Type> types_;
};

}  // namespace

status::Result<Area> DecodeArea(std::string_view data) { return Decoder(data).Run(); }

}  // namespace poly
