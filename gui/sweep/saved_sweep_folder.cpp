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
    bool made = make_parents ? QDir().mkpath(path) : (base.exists() && base.mkdir("saved_sweeps"));
    if (!made) return {};
  }
  QFileInfo info(path);
  return info.isDir() && info.isWritable() ? info.absoluteFilePath() : QString();
}

}  // namespace

std::string choose_saved_sweep_dir(const QString& program_dir, const QString& user_data_dir) {
  QString beside = usable_folder(program_dir, false);
  if (!beside.isEmpty()) return beside.toStdString();
  QString per_user = usable_folder(user_data_dir, true);
  if (!per_user.isEmpty()) return per_user.toStdString();
  throw std::runtime_error("Could not create the saved sweeps folder beside the program (" +
                           QDir(program_dir).filePath("saved_sweeps").toStdString() + ") or in " +
                           user_data_dir.toStdString());
}

std::string default_saved_sweep_dir() {
  QString program = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
  return choose_saved_sweep_dir(program, QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
}

}  // namespace zyl::gui
