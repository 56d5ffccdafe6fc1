// The simulated host's received plates: each upload is a directory under <data>/uploads named
// by its number, holding upload.json (form fields and file parts) and the file parts' bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/status/status.hpp"

namespace printersim {

struct UploadedFile {
  std::string field;     // the form field's name
  std::string filename;  // as the sender named it; never used as a path
  std::string content_type;
  uint64_t size = 0;
  std::filesystem::path path;  // where its bytes are stored
};

struct Upload {
  int64_t id = 0;
  std::map<std::string, std::string> fields;  // text fields by name
  std::vector<UploadedFile> files;
};

// One upload being received. Commit makes it visible at once and whole; an upload that is
// dropped before Commit leaves nothing behind.
class UploadWriter {
 public:
  UploadWriter(const UploadWriter&) = delete;
  UploadWriter& operator=(const UploadWriter&) = delete;
  ~UploadWriter();

  // Starts a new part; text parts (no file name) are kept in memory up to 1 MiB.
  [[nodiscard]] status::Result<void> BeginPart(const std::string& field,
                                               const std::string& filename,
                                               const std::string& content_type);
  [[nodiscard]] status::Result<void> Write(const char* data, size_t size);
  [[nodiscard]] status::Result<Upload> Commit();

 private:
  friend class UploadStore;
  UploadWriter(class UploadStore* store, std::filesystem::path incoming)
      : store_(store), incoming_(std::move(incoming)) {}
  [[nodiscard]] status::Result<void> EndPart();

  UploadStore* store_;
  std::filesystem::path incoming_;
  Upload upload_;
  bool in_part_ = false, part_is_file_ = false, committed_ = false;
  std::string part_field_, text_;
  std::FILE* file_ = nullptr;
};

class UploadStore {
 public:
  // Uses <data>/uploads, creating it; numbering goes on after the uploads already there.
  [[nodiscard]] static status::Result<UploadStore> Open(const std::filesystem::path& data);
  UploadStore(UploadStore&& other) noexcept
      : root_(std::move(other.root_)), next_id_(other.next_id_) {}

  [[nodiscard]] status::Result<std::unique_ptr<UploadWriter>> Begin();
  // Every committed upload, oldest first. Thread-safe.
  std::vector<Upload> List() const;
  const std::filesystem::path& root() const { return root_; }

 private:
  friend class UploadWriter;
  explicit UploadStore(std::filesystem::path root) : root_(std::move(root)) {}
  [[nodiscard]] status::Result<Upload> Commit(const std::filesystem::path& incoming, Upload upload);

  std::filesystem::path root_;
  mutable std::mutex mutex_;
  int64_t next_id_ = 1;
  int64_t next_incoming_ = 1;
};

}  // namespace printersim
