// Runs a real program for end-to-end tests: arguments, environment, captured
// standard output and error, signals and exit status.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korvel::e2e {

inline std::string BuildDir() {
  const char* d = std::getenv("KORVEL_BUILD_DIR");
  return d ? d : "build";
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A TCP (or UDP) port free on every address at the moment of asking.
// Ports the kernel hands out for port 0 lie in the ephemeral range, which
// every outgoing connection of the parallel test run also draws from: a port
// found free there is often taken by someone's connection before the program
// under test binds it. So the port is drawn at random below that range, where
// only tests that choose their ports explicitly can meet, and checked on the
// wildcard address (a wildcard bind conflicts with any holder of the port).
//
// A port found free is still free for every other test process until the
// program it was picked for binds it, seconds later; two tests running side
// by side could pick the same one and one server would die with "address
// already in use". So a picked port is also claimed for the life of this
// process: a lock on the port's byte of one shared file. Record locks belong
// to the process and vanish with it, however it ends, so nothing stale
// remains; within the process a set does the same job.
inline bool ClaimPort(int port) {
  static std::mutex mu;
  static std::set<int> mine;
  static const int fd = [] {
    const std::string path = (std::filesystem::temp_directory_path() / "korvel-test-ports.lock").string();
    int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (f >= 0) ::fchmod(f, 0666);  // shared by every user's test runs
    return f;
  }();
  std::lock_guard lock(mu);
  if (mine.count(port)) return false;
  if (fd >= 0) {
    struct flock l{};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = port;
    l.l_len = 1;
    if (::fcntl(fd, F_SETLK, &l) != 0) return false;
  }
  mine.insert(port);
  return true;
}

inline int FreePort(int type = SOCK_STREAM) {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  const int first = 10000, last = std::max(first + 1000, low) - 1;
  static thread_local unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u ^
                                      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 200; ++attempt) {
    seed = seed * 1103515245u + 12345u;
    const int port = first + static_cast<int>((seed >> 8) % static_cast<unsigned>(last - first + 1));
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free && ClaimPort(port)) return port;
  }
  // Everything tried was busy: fall back to what the kernel offers.
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

inline bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

class Process {
 public:
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env, std::string dir)
      : dir_(std::move(dir)) {
    static int counter = 0;
    std::string tag = std::to_string(getpid()) + "-" + std::to_string(counter++);
    outPath_ = std::filesystem::temp_directory_path() / ("korvel-out-" + tag);
    errPath_ = std::filesystem::temp_directory_path() / ("korvel-err-" + tag);
    pid_ = fork();
    if (pid_ == 0) {
      int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(err, 2);
      if (!dir_.empty() && chdir(dir_.c_str()) != 0) _exit(127);
      for (const auto& [k, v] : env) {
        if (v == "\x01unset")
          unsetenv(k.c_str());
        else
          setenv(k.c_str(), v.c_str(), 1);
      }
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Process() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    std::filesystem::remove(outPath_);
    std::filesystem::remove(errPath_);
  }
  pid_t pid() const { return pid_; }
  std::string Stdout() const { return ReadFile(outPath_); }
  std::string Stderr() const { return ReadFile(errPath_); }
  void Signal(int sig) { kill(pid_, sig); }

  // Exit status, or nullopt when still running after `wait`.
  std::optional<int> Wait(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    if (exited_) return status_;
    auto end = std::chrono::steady_clock::now() + wait;
    while (true) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Waits until standard error holds `text` (or the process ends).
  bool WaitForLog(const std::string& text, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      if (Stderr().find(text) != std::string::npos) return true;
      int st;
      if (!exited_ && waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (exited_) return Stderr().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  std::string dir_;
  std::filesystem::path outPath_, errPath_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace korvel::e2e
