#include "gui/shell/asset_path.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cstdlib>

// Set by the build from the install prefix: the share folder as seen from the
// program's folder, so a package installed under any prefix finds its images.
#ifndef ZYL_INSTALLED_ASSET_DIR
#define ZYL_INSTALLED_ASSET_DIR "../share/zyl-signal-generator/assets"
#endif

namespace zyl::gui {

namespace {

std::string file_in(const QString& dir, const std::string& filename) {
  return QDir(dir).filePath(QString::fromStdString(filename)).toStdString();
}

}  // namespace

std::string installed_asset_dir_from_program() { return ZYL_INSTALLED_ASSET_DIR; }

std::string asset_path_from(const std::string& program_dir, const std::string& filename) {
  if (const char* dir = std::getenv("ZYL_ASSET_DIR"); dir && *dir) {
    return file_in(QString::fromUtf8(dir), filename);
  }
  QString program = QString::fromStdString(program_dir);
  if (!program.isEmpty()) {
    QString beside = program + "/assets";
    if (QFileInfo(beside).isDir()) return file_in(beside, filename);
    QString installed = QDir::cleanPath(program + "/" + QStringLiteral(ZYL_INSTALLED_ASSET_DIR));
    if (QFileInfo(installed).isDir()) return file_in(installed, filename);
  }
#ifdef ZYL_SOURCE_ASSET_DIR
  return file_in(QStringLiteral(ZYL_SOURCE_ASSET_DIR), filename);
#else
  return file_in(program, filename);
#endif
}

std::string asset_path(const std::string& filename) {
  QString program_dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
  return asset_path_from(program_dir.toStdString(), filename);
}

}  // namespace zyl::gui
