#pragma once

#include <QString>
#include <QWidget>
#include <functional>

namespace zyl::gui {

class RFSignalGenerator;

// Shows the sweep page in both modes, the list editor and both file dialogs
// of a connected window, calling `save` for each view (for review images).
void save_sweep_screenshots(RFSignalGenerator& window, const std::function<void(const QString&, QWidget*)>& save);

}  // namespace zyl::gui
