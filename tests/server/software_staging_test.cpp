// Where uploaded software packages wait, and how the installer program is run:
// other users of the machine must not reach a package, the server must not
// write through their links, and an installer that outstays its time-out is
// ended with everything it started.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "server/software_installer.hpp"
#include "server/software_update_service.hpp"
#include "tests/sim/update_test_support.hpp"
#include "tests/support/built_program.hpp"
#include "update/digest.hpp"

using namespace zyl::server;

namespace zyl::sim {
namespace {

namespace fs = std::filesystem;
using link::Json;
using testing::TempFolder;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

std::string refusal(const fs::path& configured) {
  try {
    StagingFolder folder(configured);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "accepted";
}

// Points the system's temporary folder (and so the default staging folder)
// somewhere the test owns, for the life of the object.
class TemporaryFolderOverride {
 public:
  explicit TemporaryFolderOverride(const fs::path& path) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", path.c_str(), 1);
  }
  ~TemporaryFolderOverride() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(StagingFolder, RefusesAFolderOthersCouldReachOrSwap) {
  TempFolder root;
  const auto good = root.path() / "good";
  fs::create_directory(good);
  ::chmod(good.c_str(), 0700);
  const auto link = root.path() / "link";
  fs::create_directory_symlink(good, link);
  const auto file = root.path() / "file";
  testing::write_file(file, "x");
  const auto open_to_all = root.path() / "open";
  fs::create_directory(open_to_all);
  ::chmod(open_to_all.c_str(), 01777);
  const auto group_writable = root.path() / "group";
  fs::create_directory(group_writable);
  ::chmod(group_writable.c_str(), 0770);
  const auto readable = root.path() / "readable";
  fs::create_directory(readable);
  ::chmod(readable.c_str(), 0755);

  struct Case {
    fs::path configured;
    std::string expected;
  };
  const std::string prefix = "Software staging folder ";
  std::vector<Case> cases = {
      {good, "accepted"},
      {readable, "accepted"},  // a configured folder may be readable; its files are 0600
      {link, prefix + link.string() + " is a symbolic link"},
      {file, prefix + file.string() + " is not a folder"},
      {open_to_all, prefix + open_to_all.string() + " can be written by other users (mode 1777)"},
      {group_writable, prefix + group_writable.string() + " can be written by other users (mode 0770)"},
      {root.path() / "missing" / "staging",
       prefix + (root.path() / "missing" / "staging").string() + " cannot be created: No such file or directory"},
  };
  if (::geteuid() == 0) {
    const auto foreign = root.path() / "foreign";
    fs::create_directory(foreign);
    ::chmod(foreign.c_str(), 0700);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    cases.push_back({foreign, prefix + foreign.string() + " is owned by another user"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured.string());
    EXPECT_EQ(refusal(c.configured), c.expected);
  }

  // The default folder is made by this server alone: one that already
  // exists open to others, or as a link, was planted by someone else.
  TemporaryFolderOverride temporary(root.path());
  const auto planted = StagingFolder::default_path();
  EXPECT_EQ(planted.parent_path(), root.path());
  fs::create_directory(planted);
  ::chmod(planted.c_str(), 0755);
  EXPECT_EQ(refusal({}), prefix + planted.string() + " is open to other users (mode 0755)");
  fs::remove(planted);
  fs::create_directory_symlink(good, planted);
  EXPECT_EQ(refusal({}), prefix + planted.string() + " is a symbolic link");
}

TEST(StagingFolder, FolderIsMade0700AndFiles0600WhateverTheUmask) {
  TempFolder root;
  TemporaryFolderOverride temporary(root.path());
  const mode_t old_umask = ::umask(0);
  {
    StagingFolder configured(root.path() / "configured");
    StagingFolder by_default({});
    for (const StagingFolder* folder : {&configured, &by_default}) {
      SCOPED_TRACE(folder->path().string());
      EXPECT_EQ(mode_of(folder->path()), 0700u);
      const int fd = folder->create(std::string(32, 'a') + ".part");
      ASSERT_GE(fd, 0);
      EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      ::close(fd);
      EXPECT_EQ(mode_of(folder->path() / (std::string(32, 'a') + ".part")), 0600u);
    }
    EXPECT_EQ(by_default.path(), StagingFolder::default_path());
  }
  ::umask(old_umask);
}

TEST(StagingFolder, AStagedNameThatExistsIsNeverOpened) {
  TempFolder root;
  const auto target = root.path() / "victim";
  testing::write_file(target, "keep me");
  StagingFolder folder(root.path() / "staging");
  const auto planted = [&](const std::string& name) { return folder.path() / name; };
  fs::create_symlink(target, planted("link.part"));
  fs::create_symlink(root.path() / "would-be-created", planted("dangling.part"));
  testing::write_file(planted("existing.part"), "staged before");
  for (const char* name : {"link.part", "dangling.part", "existing.part"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(folder.create(name), std::runtime_error);
  }
  EXPECT_EQ(read_text(target), "keep me");
  EXPECT_FALSE(fs::exists(root.path() / "would-be-created"));
  EXPECT_EQ(read_text(planted("existing.part")), "staged before");
}

// An installer that records the package it was handed and whether it was
// still there and private while it ran.
class RecordingInstaller final : public SoftwareInstaller {
 public:
  InstallOutcome install(const fs::path& package) override {
    std::lock_guard guard(mutex_);
    path_ = package;
    mode_ = mode_of(package);
    bytes_ = read_text(package);
    return {true, "Software update installed"};
  }
  fs::path path() const {
    std::lock_guard guard(mutex_);
    return path_;
  }
  unsigned mode() const {
    std::lock_guard guard(mutex_);
    return mode_;
  }
  std::string bytes() const {
    std::lock_guard guard(mutex_);
    return bytes_;
  }

 private:
  mutable std::mutex mutex_;
  fs::path path_;
  unsigned mode_ = 0;
  std::string bytes_;
};

struct StagingService : ::testing::Test {
  std::unique_ptr<SoftwareUpdateService> make_service(const fs::path& staging) {
    UpdateHost host;
    host.publish = [](const std::string&, const Json&) {};
    host.shared_reply = [] { return Json::object(); };
    auto logger = std::make_shared<spdlog::logger>("staging_test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    return std::make_unique<SoftwareUpdateService>(
        host, SoftwareUpdateOptions{staging, installer, {}, nullptr, logger});
  }
  // Prepare and begin an upload of `package`; returns its upload id.
  std::string begin(SoftwareUpdateService& service, const std::string& package) {
    const Json prepared = *service.handle(1, "software_update_prepare", Json{{"client_id", "laptop"}});
    const Json begun = *service.handle(
        1, "software_update_begin",
        Json{{"client_id", "laptop"},
             {"request_token", prepared["software_update"]["request_token"]},
             {"filename", "release.zylupdate"},
             {"package_size", package.size()},
             {"package_sha256", update::sha256_hex(package)}});
    return begun["upload_id"];
  }
  std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  }

  TempFolder root;
  std::ostringstream log;
  std::shared_ptr<RecordingInstaller> installer = std::make_shared<RecordingInstaller>();
};

TEST_F(StagingService, LeftoversOfAnEarlierRunAreRemovedAtStartAndNothingElse) {
  const auto staging = root.path() / "staging";
  fs::create_directory(staging);
  ::chmod(staging.c_str(), 0700);
  const std::string leftover = update::random_upload_id() + ".part";
  const std::string leftover_link = update::random_upload_id() + ".part";
  testing::write_file(staging / leftover, "half a package");
  testing::write_file(root.path() / "victim", "keep me");
  fs::create_symlink(root.path() / "victim", staging / leftover_link);
  testing::write_file(staging / "operator-notes.txt", "not ours");
  testing::write_file(staging / "short.part", "not a name the server gives");

  const auto everything = entries(staging);
  {
    // Another server on the same folder may be receiving these right now.
    StagingFolder in_use(staging);
    make_service(staging);
    EXPECT_EQ(entries(staging), everything);
  }
  auto service = make_service(staging);
  EXPECT_EQ(entries(staging), (std::vector<fs::path>{"operator-notes.txt", "short.part"}));
  EXPECT_EQ(read_text(root.path() / "victim"), "keep me");
  EXPECT_NE(log.str().find("Removed 2 staged software package(s) left by an earlier run"), std::string::npos)
      << log.str();
}

TEST_F(StagingService, APackageIsPrivateWhileItArrivesAndGoneOnceInstalled) {
  const auto staging = root.path() / "staging";
  auto service = make_service(staging);
  EXPECT_EQ(mode_of(staging), 0700u);
  const std::string package = testing::make_package(3000);
  const std::string upload_id = begin(*service, package);
  ASSERT_EQ(entries(staging).size(), 1u);
  const fs::path staged = staging / entries(staging)[0];
  EXPECT_EQ(mode_of(staged), 0600u);
  // A chunk, then its retry (the acknowledgement was lost), then the rest.
  const auto send = [&](std::size_t offset, std::size_t length) {
    return (*service->handle(1, "software_update_chunk",
                             Json{{"client_id", "laptop"},
                                  {"upload_id", upload_id},
                                  {"offset", offset},
                                  {"data", update::encode_base64(package.substr(offset, length))}}))["received"];
  };
  EXPECT_EQ(send(0, 1000), 1000);
  EXPECT_EQ(send(0, 1000), 1000);
  EXPECT_EQ(send(1000, package.size() - 1000), package.size());
  service->handle(1, "software_update_commit", Json{{"client_id", "laptop"}, {"upload_id", upload_id}});
  service->stop();
  EXPECT_EQ(installer->path(), staged);
  EXPECT_EQ(installer->mode(), 0600u);
  EXPECT_EQ(installer->bytes(), package);
  EXPECT_TRUE(entries(staging).empty());
}

TEST_F(StagingService, AnUnsafeFolderRefusesUpdatesUntilItIsPutRight) {
  const auto staging = root.path() / "staging";
  fs::create_directory(staging);
  ::chmod(staging.c_str(), 0777);
  auto service = make_service(staging);
  EXPECT_NE(log.str().find("Software staging folder " + staging.string() + " can be written by other users"),
            std::string::npos)
      << log.str();
  try {
    service->handle(1, "software_update_prepare", Json{{"client_id", "laptop"}});
    ADD_FAILURE() << "prepared over an unsafe folder";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "The unit cannot stage software updates: its staging folder is not safe");
  }
  EXPECT_FALSE(service->busy());
  ::chmod(staging.c_str(), 0700);
  begin(*service, testing::make_package(100));
  EXPECT_EQ(entries(staging).size(), 1u);

  // The folder removed under a running server (a cleaner of the temporary
  // folder) is made again for the next upload.
  service->session_ended(1);
  fs::remove_all(staging);
  begin(*service, testing::make_package(100));
  EXPECT_EQ(mode_of(staging), 0700u);
  EXPECT_EQ(entries(staging).size(), 1u);
}

// --- The installer program ---

// "R", "S", "Z"...: the process's state, or nothing once it is gone.
std::string process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return {};
  return text.substr(close + 2, 1);
}

// Gone, or a zombie waiting for a parent that no longer runs anything.
bool ended(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    const std::string state = process_state(pid);
    if (state.empty() || state == "Z" || state == "X") return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(RunProgram, ATimeOutEndsTheProgramWithEverythingItStarted) {
  TempFolder folder;
  const auto helper_pid_file = folder.path() / "helper";
  struct Case {
    const char* name;
    std::string script;
  };
  // Each starts a helper that would sleep far past the test and that keeps
  // the output pipe open; the program then waits for it.
  const Case cases[] = {
      {"plain", "sleep 30 & echo $! > \"$0\"; wait"},
      {"program ignores SIGTERM", "trap '' TERM; sleep 30 & echo $! > \"$0\"; wait"},
      {"helper ignores SIGTERM", "(trap '' TERM; exec sleep 30) & echo $! > \"$0\"; wait"},
      {"helper started its own shell", "sh -c 'sleep 30 & echo $! > \"$0\"; wait' \"$0\"; wait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(helper_pid_file);
    const auto start = std::chrono::steady_clock::now();
    const ProgramResult result = run_program({"/bin/sh", "-c", c.script, helper_pid_file.string()}, 0.5, 0.2);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.status, -1);
    EXPECT_LT(took, 2.0);
    const std::string helper = read_text(helper_pid_file);
    ASSERT_FALSE(helper.empty()) << "the helper was not started in time";
    const pid_t helper_pid = std::stoi(helper);
    EXPECT_TRUE(ended(helper_pid)) << "helper " << helper_pid << " is still " << process_state(helper_pid);
  }
}

TEST(RunProgram, TheProgramsOwnExitEndsTheRunEvenWithAHelperHoldingItsOutput) {
  const auto start = std::chrono::steady_clock::now();
  const ProgramResult result = run_program({"/bin/sh", "-c", "sleep 30 & echo helper $!; echo Installed; exit 0"}, 20.0);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 0);
  EXPECT_LT(took, 5.0);
  EXPECT_NE(result.output.find("Installed"), std::string::npos) << result.output;
  // The helper is ours to end.
  const auto at = result.output.find("helper ");
  ASSERT_NE(at, std::string::npos) << result.output;
  const pid_t helper_pid = std::stoi(result.output.substr(at + 7));
  ASSERT_GT(helper_pid, 1);
  ::kill(helper_pid, SIGKILL);
  EXPECT_TRUE(ended(helper_pid));
}

TEST(RunProgram, TheProgramStartsWithDefaultSignalsItsOwnGroupAndNoInheritedDescriptors) {
  // As on the server: this thread blocks SIGINT and SIGTERM, and the
  // process ignores a signal, and holds a descriptor open across exec.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigset_t previous_mask;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous_hangup {};
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &previous_hangup), 0);
  const int inherited = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(inherited, 3);

  // The program reads its own status: a shell in between would show its own
  // mask while it waits for a command.
  const ProgramResult status = run_program({"grep", "-E", "^(Sig(Blk|Ign)|NSpid|NSpgid):", "/proc/self/status"}, 10.0);
  const ProgramResult descriptor = run_program(
      {"/bin/sh", "-c", "if [ -e /proc/$$/fd/" + std::to_string(inherited) + " ]; then echo inherited; else echo closed; fi"},
      10.0);
  ::close(inherited);
  sigaction(SIGHUP, &previous_hangup, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);

  ASSERT_EQ(status.status, 0) << status.output;
  const auto field = [&](const std::string& name) {
    const auto at = status.output.find(name + ":\t");
    return at == std::string::npos ? std::string("?")
                                   : status.output.substr(at + name.size() + 2,
                                                          status.output.find('\n', at) - at - name.size() - 2);
  };
  EXPECT_EQ(field("SigBlk"), "0000000000000000") << status.output;
  // The C library keeps the two signals below SIGRTMIN for itself and leaves
  // them ignored across posix_spawn; every signal a program can use is at
  // its default. A user-mode emulator moves the real-time signals of the
  // program it runs to other numbers of the host, whose programs (grep here)
  // then see them elsewhere: there only the standard signals are compared.
  const int last = zyl::testing::under_emulation() ? 31 : 64;
  std::uint64_t usable = 0;
  for (int signal = 1; signal <= last; ++signal) {
    if (signal < 32 || signal >= SIGRTMIN) usable |= std::uint64_t{1} << (signal - 1);
  }
  EXPECT_EQ(std::stoull(field("SigIgn"), nullptr, 16) & usable, 0u) << status.output;
  EXPECT_EQ(field("NSpgid"), field("NSpid")) << "the program leads a process group of its own";
  EXPECT_EQ(descriptor.output, "closed\n");
}

}  // namespace
}  // namespace zyl::sim
