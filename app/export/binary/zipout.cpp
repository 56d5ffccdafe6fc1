/*
 * Writes a ZIP archive in one forward pass through an OutFile. Add writes a local header and the
 * data, and appends the matching directory record to central_ in memory; Finish, called after the
 * last Add, writes that directory and the end records. Checksum and sizes are worked out before
 * the header goes out, so nothing is patched afterwards. ZIP64 fields appear only where an offset,
 * size or count outgrows the plain ones.
 */
#include "app/export/binary/binary.hpp"

#include <isa-l/crc.h>

#include <ctime>

#include "app/png/deflate.hpp"

namespace binary {

namespace {

constexpr uint32_t kLocal = 0x04034b50, kCentral = 0x02014b50, kEnd = 0x06054b50;
constexpr uint32_t kEnd64 = 0x06064b50, kLocator64 = 0x07064b50;
constexpr uint16_t kVersion = 45;  // ZIP64 and Deflate
constexpr uint16_t kStored = 0, kDeflated = 8;

void u64(Bytes& b, uint64_t v) {
  b.U32(uint32_t(v));
  b.U32(uint32_t(v >> 32));
}

// A raw Deflate stream of `in` into `out` (its storage reused); false when it fails.
bool deflate(std::string_view in, std::string& out) {
  return bool(png::Deflate({reinterpret_cast<const uint8_t*>(in.data()), in.size()}, 1, out));
}

}  // namespace

ZipOut::ZipOut(OutFile& out, uint64_t time) : out_(out) {
  const std::time_t t = std::time_t(time);
  std::tm utc{};
  gmtime_r(&t, &utc);
  if (utc.tm_year >= 80) {
    // tm_year counts from 1900, so 80 is 1980. For 2023-11-14 22:13:20 the date is 43 << 9 | 11 <<
    // 5 | 14 = 0x576E and the time 22 << 11 | 13 << 5 | 10 = 0xB1AA, the seconds being halved.
    dosDate_ = uint16_t((utc.tm_year - 80) << 9 | (utc.tm_mon + 1) << 5 | utc.tm_mday);
    dosTime_ = uint16_t(utc.tm_hour << 11 | utc.tm_min << 5 | utc.tm_sec / 2);
  } else {
    dosDate_ = 1 << 5 | 1;  // 1980-01-01, the format's first day
  }
}

status::Result<> ZipOut::Add(std::string_view name, std::string_view content) {
  // 0xFFFFFFFF in a 32-bit size field means that ZIP64 holds the value, so the largest content is
  // one byte less.
  if (content.size() >= 0xFFFFFFFFu)
    return status::Fail("the entry " + std::string(name) + " is too large");
  const uint32_t crc =
      crc32_gzip_refl(0, reinterpret_cast<const uint8_t*>(content.data()), content.size());
  // Entries of a few bytes are stored: compressing them gains nothing worth a compressor's set-up.
  const bool smaller =
      content.size() >= 256 && deflate(content, deflated_) && deflated_.size() < content.size();
  const std::string_view data = smaller ? std::string_view(deflated_) : content;
  const uint16_t method = smaller ? kDeflated : kStored;
  // Taken before the header is written, since the directory must point at the header and not at
  // the data.
  const uint64_t at = out_.Offset();

  Bytes local;
  local.U32(kLocal);
  local.U16(kVersion);
  local.U16(0);
  local.U16(method);
  local.U16(dosTime_);
  local.U16(dosDate_);
  local.U32(crc);
  local.U32(uint32_t(data.size()));
  local.U32(uint32_t(content.size()));
  local.U16(uint16_t(name.size()));
  local.U16(0);
  local.Raw(name);
  STATUS_RETURN_IF_ERROR(out_.Write(local.Str()));
  STATUS_RETURN_IF_ERROR(out_.Write(data));

  const bool far = at >= 0xFFFFFFFFu;
  central_.U32(kCentral);
  central_.U16(3 << 8 | kVersion);  // made on Unix
  central_.U16(kVersion);
  central_.U16(0);
  central_.U16(method);
  central_.U16(dosTime_);
  central_.U16(dosDate_);
  central_.U32(crc);
  central_.U32(uint32_t(data.size()));
  central_.U32(uint32_t(content.size()));
  central_.U16(uint16_t(name.size()));
  central_.U16(far ? 12 : 0);
  central_.U16(0);
  central_.U16(0);
  central_.U16(0);
  central_.U32(0100644u << 16);  // a regular file, rw-r--r--
  central_.U32(far ? 0xFFFFFFFFu : uint32_t(at));
  central_.Raw(name);
  // The 12 extra bytes announced above: a 2-byte id, a 2-byte length of 8 and the 8-byte offset.
  // They must follow the name.
  if (far) {
    central_.U16(1);
    central_.U16(8);
    u64(central_, at);
  }
  ++entries_;
  return {};
}

status::Result<> ZipOut::Finish() {
  const uint64_t at = out_.Offset(), size = central_.Size();
  STATUS_RETURN_IF_ERROR(out_.Write(central_.Str()));
  // The limits themselves count as too large, because the plain record uses those values as
  // markers: 65534 entries stay plain, 65535 do not.
  const bool wide = entries_ >= 0xFFFF || at >= 0xFFFFFFFFu || size >= 0xFFFFFFFFu;
  Bytes end;
  if (wide) {
    // The ZIP64 end record starts right after the directory, and the locator below carries this
    // position so that a reader can find it.
    const uint64_t end64 = at + size;
    end.U32(kEnd64);
    // The bytes of this record after the length field itself: 2 + 2 + 4 + 4, then four 8-byte
    // values.
    u64(end, 44);
    end.U16(3 << 8 | kVersion);
    end.U16(kVersion);
    end.U32(0);
    end.U32(0);
    u64(end, entries_);
    u64(end, entries_);
    u64(end, size);
    u64(end, at);
    end.U32(kLocator64);
    end.U32(0);
    u64(end, end64);
    end.U32(1);
  }
  end.U32(kEnd);
  end.U16(0);
  end.U16(0);
  end.U16(wide ? 0xFFFF : uint16_t(entries_));
  end.U16(wide ? 0xFFFF : uint16_t(entries_));
  end.U32(wide ? 0xFFFFFFFFu : uint32_t(size));
  end.U32(wide ? 0xFFFFFFFFu : uint32_t(at));
  end.U16(0);
  return out_.Write(end.Str());
}

}  // namespace binary
