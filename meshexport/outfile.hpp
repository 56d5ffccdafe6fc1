// The output file of an export, private to meshwriter: the STL is written under a new name
// beside the file the user named and takes that file's place only when complete, so a failed or
// cancelled export leaves whatever was there untouched and removes nothing but its own file.
#pragma once

#include <QFile>
#include <QString>

namespace meshexport {

class OutFile {
 public:
  // Closes and removes the new file if it was neither committed nor discarded.
  ~OutFile();

  // Checks what is at `path` and creates a new file beside it, exclusively (never an existing
  // one), opening `file` on it for writing. A link to a regular file is followed: the file it
  // points to is the one replaced. False, with why(), when a folder, device, pipe, socket or a
  // link to nothing is there, or the new file cannot be created.
  bool open(const QString& path, QFile& file);
  // Closes `file` and renames the new file over the target. False, with why(), when that fails;
  // the new file is removed then and the target is as it was.
  bool commit(QFile& file);
  // Closes `file` and removes the new file; the target is not touched.
  void discard(QFile& file);

  // The file the export replaces or creates (links resolved), once open() has named it.
  QString target() const { return target_; }
  // Why the last open() or commit() failed, for the user.
  QString why() const { return why_; }

 private:
  QString target_, temp_, why_;
  QFile* file_ = nullptr;
};

}  // namespace meshexport
