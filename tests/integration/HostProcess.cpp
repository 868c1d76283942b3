/*
 * Starts the headless host with fork and execv in an environment pointing at a given home, then
 * reads the handshake it writes to stdout. A "secret-file <path>" line comes first, and the first
 * line of that file becomes the session secret; a "ports ws=N http=M" line follows. stdout comes
 * through a pipe read one byte at a time into whole lines, which later outputLine calls search
 * again. stderr goes to host-stderr.log in the home, which errorOutput reads back whole. stop and
 * kill both reap the child and reset pid_, so the destructor's stop does nothing for a host that
 * has already ended.
 */
#include "tests/integration/HostProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/TimeFactor.h"

namespace kestrom::test {

TemporaryHome::TemporaryHome() {
  // mkdtemp replaces the six X with a unique name and creates the folder with mode 0700.
  auto pattern = (std::filesystem::temp_directory_path() / "kestrom-home-XXXXXX").string();
  path = mkdtemp(pattern.data());
}

TemporaryHome::~TemporaryHome() {
  std::error_code error;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path, error);
}

HostProcess::HostProcess(const std::filesystem::path& home, std::chrono::milliseconds timeout)
    : HostProcess(home, HostOptions{}, timeout) {}

HostProcess::HostProcess(const std::filesystem::path& home, const HostOptions& options,
                         std::chrono::milliseconds timeout) {
  // argv points into `arguments`, so that vector must outlive execv; the binary path becomes
  // argv[0] and the list ends with a null pointer.
  std::vector<std::string> arguments = options.arguments;
  arguments.insert(arguments.begin(), KESTROM_HOST_BINARY);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::filesystem::create_directories(home);
  // The secret file goes to the home's own runtime folder, so a killed host leaves nothing elsewhere.
  const auto runtime = home / "run";
  std::filesystem::create_directories(runtime);
  // 0700, as the XDG base directory rules require of a runtime folder.
  chmod(runtime.c_str(), 0700);
  errFile_ = home / "host-stderr.log";
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the exec'd host, except the dup2 copy on stdout, which
  // does not inherit the flag; if pipe2 fails, pid_ stays -1 and running() is false.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  startedAt_ = std::chrono::steady_clock::now();
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    // Opened in append mode, so a second host started in the same home adds to the first one's log
    // instead of replacing it.
    int err = open(errFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (err >= 0) dup2(err, STDERR_FILENO);
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CACHE_HOME");
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("KESTROM_BUNDLE_DIR", options.bundle.empty() ? KESTROM_SOURCE_DIR "/bundle" : options.bundle.c_str(), 1);
    for (const auto& [name, value] : options.environment) setenv(name.c_str(), value.c_str(), 1);
    // 127 from the child stands for a failed chdir or execv; the parent sees it only as a ports
    // line that never comes.
    if (!options.workingFolder.empty() && chdir(options.workingFolder.c_str()) != 0) _exit(127);
    if (options.descriptorLimit) {
      rlimit limit{options.descriptorLimit->first, options.descriptorLimit->second};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (options.fileSizeLimit) {
      signal(SIGXFSZ, SIG_IGN);  // kept across exec: writes past the limit fail with EFBIG
      rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execv(KESTROM_HOST_BINARY, argv.data());
    _exit(127);
  }
  // Closing the write end here lets read return 0 once the host exits, which ends lineStartingWith
  // early instead of waiting out the deadline.
  close(out[1]);
  output_ = out[0];
  const auto deadline = std::chrono::steady_clock::now() + scaledWait(timeout);
  // "secret-file <path>" comes first, then "ports ws=… http=…".
  if (auto line = lineStartingWith("secret-file ", deadline)) {
    // 12 is the length of "secret-file ".
    secretFile_ = line->substr(12);
    std::ifstream in(secretFile_);
    std::getline(in, secret_);
  }
  auto ports = lineStartingWith("ports ", deadline);
  // A missing secret, a missing ports line or a line that does not yield both numbers leaves both
  // ports 0, and running() then reports false even if the child lives; the destructor still stops
  // it.
  if (secret_.empty() || !ports || std::sscanf(ports->c_str(), "ports ws=%u http=%u", &wsPort_, &httpPort_) != 2)
    wsPort_ = httpPort_ = 0;
}

std::optional<std::string> HostProcess::outputLine(std::string_view prefix, std::chrono::milliseconds timeout) {
  return lineStartingWith(prefix, std::chrono::steady_clock::now() + scaledWait(timeout));
}

// Searches the lines already read first, so a line consumed while waiting for another prefix can
// still be found. It then reads one byte at a time until a line ending in '\n' matches, leaving
// later bytes in the pipe. For example, with outputLines_ holding {"secret-file /x"}, a call for
// "ports " reads "ports ws=5 http=6\n" and returns it. A line still partial at the deadline stays
// in partialLine_, and the next call continues it.
std::optional<std::string> HostProcess::lineStartingWith(std::string_view prefix,
                                                         std::chrono::steady_clock::time_point deadline) {
  for (const auto& line : outputLines_)
    if (line.starts_with(prefix)) return line;
  while (output_ >= 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{output_, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait with no limit, so at least 1 ms is used; a timeout
    // or an error just rechecks the deadline.
    if (poll(&fd, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
    char c;
    // EOF or a read error ends the search, even with time left.
    if (read(output_, &c, 1) != 1) break;
    if (c != '\n') {
      partialLine_ += c;
      continue;
    }
    outputLines_.push_back(std::move(partialLine_));
    partialLine_.clear();
    if (outputLines_.back().starts_with(prefix)) return outputLines_.back();
  }
  return std::nullopt;
}

HostProcess::~HostProcess() {
  stop();
  if (output_ >= 0) close(output_);
}

void HostProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Waiting reaps the killed child so no zombie process remains.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Polls waitpid with WNOHANG every 10 ms, and this timeout is not scaled. A normal exit yields its
// code. Death by a signal is reported on stderr and yields none, and so does a host that outlives
// the timeout, which is then killed and reaped.
std::optional<int> HostProcess::stop(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      if (WIFSIGNALED(status)) std::fprintf(stderr, "the host died of signal %d\n", WTERMSIG(status));
      return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "the host did not stop in time\n");
  ::kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return std::nullopt;
}

std::string HostProcess::errorOutput() const {
  std::ifstream in(errFile_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool HostProcess::waitUntilPageShown(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole log is read again every 10 ms, and because it is appended across restarts in the
  // same home, this message from an earlier host in that home also counts.
  while (errorOutput().find("Showing the web view") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kestrom::test
