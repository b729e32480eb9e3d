#include "gui/shell/asset_path.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cstdlib>

namespace zyl::gui {

std::string asset_path(const std::string& filename) {
  if (const char* dir = std::getenv("ZYL_ASSET_DIR"); dir && *dir) {
    return QDir(QString::fromUtf8(dir)).filePath(QString::fromStdString(filename)).toStdString();
  }
  QString program_dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
  if (!program_dir.isEmpty()) {
    QDir beside(program_dir + "/assets");
    if (beside.exists()) return beside.filePath(QString::fromStdString(filename)).toStdString();
  }
#ifdef ZYL_SOURCE_ASSET_DIR
  return QDir(QStringLiteral(ZYL_SOURCE_ASSET_DIR)).filePath(QString::fromStdString(filename)).toStdString();
#else
  return QDir(program_dir).filePath(QString::fromStdString(filename)).toStdString();
#endif
}

}  // namespace zyl::gui
