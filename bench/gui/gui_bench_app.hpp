#pragma once

#include <QApplication>
#include <cstdlib>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace zyl::bench {

// What every window benchmark sets up first: loopback traffic only, the
// offscreen platform unless another is asked for, warnings and worse in the
// log, and the application object.
class GuiBenchApp {
 public:
  explicit GuiBenchApp(std::string name) : name_(std::move(name)) {
    setenv("ZYL_LOOPBACK_ONLY", "1", 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    argv_[0] = name_.data();
    app_ = std::make_unique<QApplication>(argc_, argv_);
    spdlog::set_level(spdlog::level::warn);
  }

 private:
  std::string name_;
  int argc_ = 1;
  char* argv_[2] = {nullptr, nullptr};
  std::unique_ptr<QApplication> app_;
};

}  // namespace zyl::bench
