#include "gui/sweep/saved_sweep_folder.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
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
    // Beside the program a single level is made, and only if that folder exists; the per-user path
    // may lack parents, so mkpath makes them all.
    bool made = make_parents ? QDir().mkpath(path) : (base.exists() && base.mkdir("saved_sweeps"));
    if (!made) return {};
  }
  QFileInfo info(path);
  // A folder that already existed may be read-only, so it is tested too.
  return info.isDir() && info.isWritable() ? info.absoluteFilePath() : QString();
}

// Copies what an earlier folder holds, first folder first; a file that
// cannot be copied stays where it is, where it can still be fetched.
void copy_earlier_sweeps(const QStringList& earlier_dirs, const QString& into) {
  for (const QString& earlier : earlier_dirs) {
    const QDir folder(QDir(earlier).filePath("saved_sweeps"));
    if (!folder.exists()) continue;
    for (const QString& name : folder.entryList({"*.csv"}, QDir::Files)) {
      const QString target = QDir(into).filePath(name);
      if (!QFileInfo::exists(target)) QFile::copy(folder.filePath(name), target);
    }
  }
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

std::string choose_saved_sweep_dir(const QString& program_dir, const QString& user_data_dir,
                                   const QStringList& earlier_user_data_dirs) {
  // A program installed in a system folder never writes there, even when
  // it could (run by root).
  QString beside = is_system_program_folder(program_dir) ? QString() : usable_folder(program_dir, false);
  if (!beside.isEmpty()) return beside.toStdString();
  const bool first_time = !user_data_dir.isEmpty() && !QFileInfo(QDir(user_data_dir).filePath("saved_sweeps")).exists();
  QString per_user = usable_folder(user_data_dir, true);
  if (!per_user.isEmpty()) {
    if (first_time) copy_earlier_sweeps(earlier_user_data_dirs, per_user);
    return per_user.toStdString();
  }
  throw std::runtime_error("Could not create the saved sweeps folder beside the program (" +
                           QDir(program_dir).filePath("saved_sweeps").toStdString() + ") or in " +
                           user_data_dir.toStdString());
}

// Named after the package both windows come in, not after either program
// (the application's own data location is named after its program).
// Windows users keep their files in Documents, where the sweeps are found
// again; elsewhere the per-user data folder.
QString shared_user_data_dir() {
  if (QSysInfo::productType() == "windows")
    return QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)).filePath("Maroth Series GUI");
  return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).filePath("zyl-signal-generator");
}

QStringList earlier_user_data_dirs() {
  // The Windows laptop has only ever used the one folder.
  if (QSysInfo::productType() == "windows") return {};
  const QDir data(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
  return {data.filePath("zyl-laptop"), data.filePath("zyl-gui")};
}

std::string default_saved_sweep_dir() {
  QString program = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
  return choose_saved_sweep_dir(program, shared_user_data_dir(), earlier_user_data_dirs());
}

}  // namespace zyl::gui
