// Uploads and then downloads one large file through the FTP engine with curl as
// the client (passive mode, over loopback) and prints MB/s for each direction.
// The engine runs on this process's event loop while curl runs beside it.
//
//   bench_FtpTransferBench [megabytes]   (default 1024)

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ftp/FtpSrv.h"

extern char** environ;

namespace {

// Runs argv as a child and keeps the loop turning until it exits; its exit code.
int RunBeside(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    EventLoop::Instance().RunOnce(5);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t megabytes = argc > 1 ? std::atoll(argv[1]) : 1024;
  std::string dir = std::filesystem::temp_directory_path() / "dravik-ftp-bench";
  std::filesystem::create_directories(dir);
  std::string src = dir + "/source.bin", back = dir + "/back.bin";
  {
    std::ofstream out(src, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (std::int64_t i = 0; i < megabytes; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }

  TFtpServer server;
  server.Addr = "127.0.0.1";
  server.Port = "0";
  server.OnAuthenticate = [&](TFtpServer&, TFtpCtrlSocket& client, const std::string&,
                              const std::string&, bool&) {
    client.StartDirectory = "C:" + dir + "/";
    for (char& c : client.StartDirectory)
      if (c == '/') c = '\\';
  };
  server.Start();
  std::string url = "ftp://bench:bench@127.0.0.1:" + std::to_string(server.BoundPort()) + "/";

  auto t0 = std::chrono::steady_clock::now();
  int up = RunBeside({"curl", "-sS", "-T", src, url + "upload.bin"});
  double upSeconds = Seconds(t0);
  t0 = std::chrono::steady_clock::now();
  int down = RunBeside({"curl", "-sS", "-o", back, url + "upload.bin"});
  double downSeconds = Seconds(t0);

  bool same = std::filesystem::file_size(back) == std::filesystem::file_size(src);
  std::printf("upload   %lld MiB in %.2f s: %.1f MB/s%s\n", static_cast<long long>(megabytes),
              upSeconds, megabytes * 1.048576 / upSeconds, up == 0 ? "" : " (curl failed)");
  std::printf("download %lld MiB in %.2f s: %.1f MB/s%s\n", static_cast<long long>(megabytes),
              downSeconds, megabytes * 1.048576 / downSeconds,
              down == 0 && same ? "" : " (curl failed)");
  std::filesystem::remove_all(dir);
  return up == 0 && down == 0 && same ? 0 : 1;
}
