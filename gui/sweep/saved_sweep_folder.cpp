/*
 * Picks the folder where sweeps are saved, trying the program's own folder first and the per-user
 * data folder second. Each candidate is created if missing and tested for writing; an empty string
 * means "try the next", and only when both fail is an exception thrown.
 */
#include "gui/sweep/saved_sweep_folder.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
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

}  // namespace

bool is_system_program_folder(const QString& program_dir) {
  static const QStringList SYSTEM_FOLDERS = {"/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/local/bin",
                                             "/usr/local/sbin", "/usr/games"};
  QString path = QDir::cleanPath(QFileInfo(program_dir).absoluteFilePath());
  // Resolves symbolic links, so a link to /usr/bin matches as well; empty for a missing folder,
  // when the cleaned path alone decides. Matching is exact: /usr/bin/tools does not count.
  QString canonical = QFileInfo(program_dir).canonicalFilePath();
  return SYSTEM_FOLDERS.contains(path) || (!canonical.isEmpty() && SYSTEM_FOLDERS.contains(canonical));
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
  // Qt knows the program's folder only once an application object exists; before that the current
  // directory stands in.
  QString program = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
  return choose_saved_sweep_dir(program, QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
}

}  // namespace zyl::gui
