#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace zyl::testing {

// A cross build runs its programs under user-mode emulation, whose command
// the build names in ZYL_TEST_EMULATOR (words separated by spaces). A program
// that a test starts itself must go through the emulator too: the kernel may
// not know how to run it. A native build leaves ZYL_TEST_EMULATOR undefined.
inline std::vector<std::string> test_emulator() {
#ifdef ZYL_TEST_EMULATOR
  std::istringstream in(ZYL_TEST_EMULATOR);
#else
  std::istringstream in;
#endif
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

inline bool under_emulation() { return !test_emulator().empty(); }

// The path of a program of this build.
inline std::string built_program_path(const std::string& name) {
  return std::string(ZYL_BINARY_DIR) + "/bin/" + name;
}

// The words that start a program of this build: the emulator, if any, then
// the program. Start them with execvp or posix_spawnp, which find the
// emulator on PATH and take a path with a slash as it stands.
inline std::vector<std::string> built_program_command(const std::string& name) {
  std::vector<std::string> words = test_emulator();
  words.push_back(built_program_path(name));
  return words;
}

// The same as text for a shell (popen, system); the build folder has no
// spaces or quotes in it.
inline std::string built_program_shell_command(const std::string& name) {
  std::string text;
  for (const auto& word : built_program_command(name)) text += (text.empty() ? "" : " ") + word;
  return text;
}

// The death-test style for tests whose fixture may already run threads:
// "threadsafe" starts the test program again for each death test, which an
// emulated program cannot do unless the kernel hands foreign programs to the
// emulator by itself; there the child is forked only ("fast").
inline const char* death_test_style() { return under_emulation() ? "fast" : "threadsafe"; }

}  // namespace zyl::testing
