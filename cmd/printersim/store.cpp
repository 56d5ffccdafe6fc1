/*
 * Stores uploads as directories, with the disk as the single record of what has been received.
 * Begin hands out a writer with its own .incoming-N directory; the caller then uses BeginPart and
 * Write for each part and finishes with Commit. Committing writes the record into that directory
 * and renames it to the next number, so a numbered directory appears with its contents complete.
 * The mutex guards the counters, the rename and the listing, while upload data is written without
 * it.
 */
#include "cmd/printersim/store.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <system_error>

#include "app/syserror/syserror.hpp"

namespace printersim {
namespace fs = std::filesystem;
namespace {

// The limit applies to each text field by itself: 1 << 20 is 1,048,576 bytes.
constexpr size_t kMaxText = 1 << 20;
constexpr const char* kRecord = "upload.json";

// Accepts a name that is a positive number from end to end: "12" gives 12, while "12a", "0", "-3",
// ".incoming-1" and numbers too large for int64_t give nullopt.
std::optional<int64_t> Number(const std::string& text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

std::optional<Upload> ReadRecord(const fs::path& dir, int64_t id) {
  std::ifstream in(dir / kRecord);
  if (!in) return std::nullopt;
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  Upload upload;
  upload.id = id;
  // value() throws when a member has another type than its default, such as a size given as text.
  // The whole record is then dropped instead of being listed in part.
  try {
    upload.fields = doc.value("fields", std::map<std::string, std::string>{});
    for (const auto& f : doc.value("files", nlohmann::json::array())) {
      UploadedFile file;
      file.field = f.value("field", "");
      file.filename = f.value("filename", "");
      file.content_type = f.value("content_type", "");
      file.size = f.value("size", uint64_t{0});
      std::string stored = f.value("stored", "");
      // The name is joined to the directory below, so it must be a plain file name such as
      // "file-1"; a slash could lead elsewhere.
      if (!stored.starts_with("file-") || stored.find('/') != std::string::npos)
        return std::nullopt;
      file.path = dir / stored;
      upload.files.push_back(std::move(file));
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // a record edited by hand into another shape is not listed
  }
  return upload;
}

}  // namespace

// Closes a file left open by an abandoned part, then removes the working directory unless Commit
// succeeded. The error_code overload keeps a failed removal from throwing out of the destructor.
UploadWriter::~UploadWriter() {
  if (file_ != nullptr) std::fclose(file_);
  if (!committed_) {
    std::error_code ignored;
    fs::remove_all(incoming_, ignored);
  }
}

// Nothing signals the end of a part, so BeginPart and Commit both call this to finish the one
// before.
status::Result<void> UploadWriter::EndPart() {
  if (!in_part_) return {};
  in_part_ = false;
  if (part_is_file_) {
    bool ok = std::fflush(file_) == 0;
    // fclose stands before ok so that it runs even when the flush failed; the other way round the
    // file would stay open.
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    if (!ok) return status::Fail("cannot write upload file");
  } else {
    // A field sent twice keeps its last value. The clear() is needed because a moved-from string
    // has unspecified contents.
    upload_.fields[part_field_] = std::move(text_);
    text_.clear();
  }
  return {};
}

status::Result<void> UploadWriter::BeginPart(const std::string& field, const std::string& filename,
                                             const std::string& content_type) {
  STATUS_RETURN_IF_ERROR(EndPart());
  in_part_ = true;
  part_field_ = field;
  // An empty file name makes the part a text field, whatever its content type says.
  part_is_file_ = !filename.empty();
  if (!part_is_file_) return {};
  UploadedFile file;
  file.field = field;
  file.filename = filename;
  file.content_type = content_type;
  // The sender's file name is only recorded: stored names are ours, so no upload can name a
  // path outside its directory.
  file.path = "file-" + std::to_string(upload_.files.size() + 1);
  // file.path stays a bare name such as "file-1" until the store commits, because the directory
  // around it is renamed then.
  file_ = std::fopen((incoming_ / file.path).c_str(), "wb");
  if (file_ == nullptr)
    return status::Fail("cannot create upload file: " + syserror::Explain(errno));
  upload_.files.push_back(std::move(file));
  return {};
}

status::Result<void> UploadWriter::Write(const char* data, size_t size) {
  if (!in_part_) return status::Fail("upload data outside a part");
  if (part_is_file_) {
    if (std::fwrite(data, 1, size, file_) != size) return status::Fail("cannot write upload file");
    upload_.files.back().size += size;
    return {};
  }
  // Tested before appending, so a field may reach exactly 1,048,576 bytes, however it is split
  // into chunks, and one byte more is refused.
  if (text_.size() + size > kMaxText)
    return status::Fail("form field " + part_field_ + " too long");
  text_.append(data, size);
  return {};
}

status::Result<Upload> UploadWriter::Commit() {
  STATUS_RETURN_IF_ERROR(EndPart());
  // Moves the collected upload out, so a writer can be committed once.
  auto upload = store_->Commit(incoming_, std::move(upload_));
  if (upload) committed_ = true;
  return upload;
}

status::Result<UploadStore> UploadStore::Open(const fs::path& data) {
  std::error_code ec;
  // Made absolute so that listed paths do not depend on the working directory.
  fs::path root = fs::absolute(data, ec) / "uploads";
  if (ec) return status::Fail("bad data directory " + data.string() + ": " + syserror::Explain(ec));
  fs::create_directories(root, ec);
  if (ec) return status::Fail("cannot create " + root.string() + ": " + syserror::Explain(ec));
  UploadStore store(root);
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".incoming-")) {
      fs::remove_all(entry.path(), ec);  // left by an earlier run that was stopped mid-upload
    } else if (auto id = Number(name)) {
      // Numbering follows the highest directory found: with 1 and 7 present the next upload is 8,
      // and gaps are not filled.
      store.next_id_ = std::max(store.next_id_, *id + 1);
    }
  }
  // Writers keep a pointer to their store, so it must reach its final place before Begin is first
  // called.
  return store;
}

status::Result<std::unique_ptr<UploadWriter>> UploadStore::Begin() {
  fs::path incoming;
  {
    // The lock covers just the counter. Each upload then has a directory to itself and can be
    // written alongside others.
    std::lock_guard lock(mutex_);
    incoming = root_ / (".incoming-" + std::to_string(next_incoming_++));
  }
  std::error_code ec;
  fs::remove_all(incoming, ec);
  if (!fs::create_directory(incoming, ec))
    return status::Fail("cannot create " + incoming.string());
  return std::unique_ptr<UploadWriter>(new UploadWriter(this, incoming));
}

status::Result<Upload> UploadStore::Commit(const fs::path& incoming, Upload upload) {
  nlohmann::json files = nlohmann::json::array();
  for (const UploadedFile& f : upload.files) {
    // Records the bare stored name, not a full path, so the records stay valid if the data
    // directory is moved.
    files.push_back({{"field", f.field},
                     {"filename", f.filename},
                     {"content_type", f.content_type},
                     {"size", f.size},
                     {"stored", f.path.string()}});
  }
  nlohmann::json record = {{"fields", upload.fields}, {"files", files}};
  {
    std::ofstream out(incoming / kRecord);
    out << record.dump(1, '\t', false, nlohmann::json::error_handler_t::replace);
    if (!out.flush()) return status::Fail("cannot write " + (incoming / kRecord).string());
  }
  std::lock_guard lock(mutex_);
  upload.id = next_id_;
  fs::path final_dir = root_ / std::to_string(upload.id);
  std::error_code ec;
  // Both names lie under root_, so this is a rename within one directory and readers see the
  // upload whole or not at all. next_id_ goes up afterwards, so a failed rename uses up no number.
  fs::rename(incoming, final_dir, ec);
  if (ec) return status::Fail("cannot store upload: " + syserror::Explain(ec));
  ++next_id_;
  for (UploadedFile& f : upload.files) f.path = final_dir / f.path;
  return upload;
}

std::vector<Upload> UploadStore::List() const {
  std::lock_guard lock(mutex_);
  std::vector<Upload> out;
  std::error_code ec;
  // Reads the disk on each call. Directories without a usable record are left out, and the sort is
  // needed because directory order is unspecified.
  for (const auto& entry : fs::directory_iterator(root_, ec)) {
    if (auto id = Number(entry.path().filename().string())) {
      if (auto upload = ReadRecord(entry.path(), *id)) out.push_back(std::move(*upload));
    }
  }
  std::ranges::sort(out, {}, &Upload::id);
  return out;
}

}  // namespace printersim
