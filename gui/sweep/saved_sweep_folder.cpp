#include "gui/sweep/saved_sweep_folder.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QSysInfo>
#include <cstdlib>
#include <stdexcept>

namespace zyl::gui {

namespace {

// The folder `name` inside `parent`, made when missing; empty when it
// cannot be made or written.
QString usable_folder(const QString& parent, bool make_parents) {
  if (parent.isEmpty()) return {};
  QDir base(parent);
  QString path = base.filePath("saved_sweeps");
  if (!QFileInfo(path).isDir()) {
    bool made = make_parents ? QDir().mkpath(path) : (base.exists() && base.mkdir("saved_sweeps"));
    if (!made) return {};
  }
  QFileInfo info(path);
  return info.isDir() && info.isWritable() ? info.absoluteFilePath() : QString();
}

}  // namespace

bool is_system_program_folder(const QString& program_dir) {
  static const QStringList SYSTEM_FOLDERS = {"/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/local/bin",
                                             "/usr/local/sbin", "/usr/games"};
  QString path = QDir::cleanPath(QFileInfo(program_dir).absoluteFilePath());
  QString canonical = QFileInfo(program_dir).canonicalFilePath();
  if (SYSTEM_FOLDERS.contains(path) || (!canonical.isEmpty() && SYSTEM_FOLDERS.contains(canonical))) return true;
  // Windows' program folders, named by its environment, and every folder in
  // them: an installer puts the laptop there, writable by administrators only.
  for (const char* name : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    const QString folder = QDir::cleanPath(QDir::fromNativeSeparators(QString::fromLocal8Bit(value)));
    for (const QString& candidate : {path, canonical}) {
      if (candidate.isEmpty()) continue;
      if (candidate.compare(folder, Qt::CaseInsensitive) == 0 ||
          candidate.startsWith(folder + "/", Qt::CaseInsensitive)) {
        return true;
      }
    }
  }
  return false;
}

std::string choose_saved_sweep_dir(const QString& program_dir, const QString& user_data_dir) {
  // A program installed in a system folder never writes there, even when
  // it could (run by root).
  QString beside = is_system_program_folder(program_dir) ? QString() : usable_folder(program_dir, false);
  if (!beside.isEmpty()) return beside.toStdString();
  QString per_user = usable_folder(user_data_dir, true);
  if (!per_user.isEmpty()) return per_user.toStdString();
  throw std::runtime_error("Could not create the saved sweeps folder beside the program (" +
                           QDir(program_dir).filePath("saved_sweeps").toStdString() + ") or in " +
                           user_data_dir.toStdString());
}

std::string default_saved_sweep_dir() {
  QString program = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
  // Windows users keep their files in Documents, where the sweeps are found
  // again; elsewhere the per-user data folder.
  const QString per_user =
      QSysInfo::productType() == "windows"
          ? QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)).filePath("Maroth Series GUI")
          : QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  return choose_saved_sweep_dir(program, per_user);
}

}  // namespace zyl::gui
