#pragma once

#include <QString>
#include <QStringList>
#include <string>

namespace zyl::gui {

// The folder of saved sweeps: "saved_sweeps" beside the program when it
// exists or can be made there and can be written, and the program is not
// in a system folder; otherwise (an installed program) "saved_sweeps" in the per-user data folder,
// made when missing. Throws std::runtime_error when neither can be had.
// True for the system's program folders (/usr/bin and the like, and on
// Windows every folder under its Program Files folders), where an installed
// program keeps no data of its own.
bool is_system_program_folder(const QString& program_dir);

// When the per-user "saved_sweeps" is made there for the first time, the
// .csv files of each earlier per-user folder's "saved_sweeps" are copied in
// (none replaced; the earlier folders stay as they are), so sweeps saved
// before the windows shared one folder are still found.
std::string choose_saved_sweep_dir(const QString& program_dir, const QString& user_data_dir,
                                   const QStringList& earlier_user_data_dirs = {});

// The per-user data folder both windows (touch screen and laptop) share (on
// Windows "Maroth Series GUI" in the user's Documents), and the ones each
// used on its own before.
QString shared_user_data_dir();
QStringList earlier_user_data_dirs();

// The same for this program: its own folder and the shared per-user folder.
std::string default_saved_sweep_dir();

}  // namespace zyl::gui
