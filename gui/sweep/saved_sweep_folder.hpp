#pragma once

#include <QString>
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

std::string choose_saved_sweep_dir(const QString& program_dir, const QString& user_data_dir);

// The same for this program: its own folder and the application's per-user
// data location (on Windows "Maroth Series GUI" in the user's Documents).
std::string default_saved_sweep_dir();

}  // namespace zyl::gui
