#include "app/compress/deflated.hpp"

#include <fcntl.h>
#include <isa-l/crc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "app/png/deflate.hpp"

namespace compress::detail {

status::Result<Deflated> Deflate(std::string_view data, int level) {
  Deflated out;
  out.size = data.size();
  out.crc = crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  STATUS_RETURN_IF_ERROR(
      png::Deflate({reinterpret_cast<const uint8_t*>(data.data()), data.size()}, level, out.bytes));
  const size_t out_pos = out.bytes.size();
  // An archive keeps every entry until it closes: the working room (64 KiB and more for a
  // layer of a few KiB) would make an archive of many layers hold many times its size.
  if (out.bytes.capacity() > out_pos + out_pos / 8 + 4096) out.bytes.shrink_to_fit();
  return out;
}

namespace {

struct SourceState {
  std::string path;  // empty for a buffer source
  int level = 0;
  bool ready = false;  // data.bytes holds the deflated entry
  bool known = false;  // data.size and data.crc are set
  Deflated data;
  size_t pos = 0;
  zip_error_t error;
};

bool ReadAll(SourceState& st, std::string& content) {
  const int fd = ::open(st.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    zip_error_set(&st.error, ZIP_ER_OPEN, errno);
    return false;
  }
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      zip_error_set(&st.error, ZIP_ER_READ, errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// libzip asks for the entry's size and checksum when the entry is added, long before it copies
// the bytes; answering them from a first read keeps the deflated bytes of only one entry in
// memory at a time. The compressed size is not needed: libzip measures what it copies.
bool Measure(SourceState& st) {
  if (st.known) return true;
  std::string content;
  if (!ReadAll(st, content)) return false;
  st.data.size = content.size();
  st.data.crc =
      crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(content.data()), content.size());
  st.known = true;
  return true;
}

bool Load(SourceState& st) {
  if (st.ready) return true;
  std::string content;
  if (!ReadAll(st, content)) return false;
  auto d = Deflate(content, st.level);
  if (!d) {
    zip_error_set(&st.error, ZIP_ER_INTERNAL, 0);
    return false;
  }
  if (st.known && (d->size != st.data.size || d->crc != st.data.crc)) {
    zip_error_set(&st.error, ZIP_ER_CHANGED, 0);  // the file changed after it was added
    return false;
  }
  st.data = std::move(*d);
  st.ready = st.known = true;
  return true;
}

zip_int64_t Callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* st = static_cast<SourceState*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      st->pos = 0;
      return Load(*st) ? 0 : -1;
    case ZIP_SOURCE_READ: {
      const size_t n = std::min<size_t>(len, st->data.bytes.size() - st->pos);
      std::memcpy(data, st->data.bytes.data() + st->pos, n);
      st->pos += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      if (!st->path.empty()) {  // a file is read again if libzip ever asks twice
        st->data.bytes = std::vector<uint8_t>();
        st->ready = false;
      }
      return 0;
    case ZIP_SOURCE_STAT: {
      if (!Measure(*st)) return -1;
      auto* zs = static_cast<zip_stat_t*>(data);
      zip_stat_init(zs);
      zs->size = st->data.size;
      zs->crc = st->data.crc;
      zs->comp_method = ZIP_CM_DEFLATE;
      zs->valid = ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
      if (st->ready) {
        zs->comp_size = st->data.bytes.size();
        zs->valid |= ZIP_STAT_COMP_SIZE;
      }
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&st->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&st->error);
      delete st;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&st->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

zip_source_t* Make(zip_t* archive, std::unique_ptr<SourceState> st) {
  zip_error_init(&st->error);
  zip_source_t* src = zip_source_function(archive, Callback, st.get());
  if (src == nullptr) {
    zip_error_fini(&st->error);
    return nullptr;
  }
  st.release();  // freed by ZIP_SOURCE_FREE
  return src;
}

}  // namespace

zip_source_t* DeflatedBufferSource(zip_t* archive, Deflated deflated) {
  auto st = std::make_unique<SourceState>();
  st->data = std::move(deflated);
  st->ready = st->known = true;
  return Make(archive, std::move(st));
}

zip_source_t* DeflatedFileSource(zip_t* archive, std::string path, int level) {
  auto st = std::make_unique<SourceState>();
  st->path = std::move(path);
  st->level = level;
  return Make(archive, std::move(st));
}

}  // namespace compress::detail
