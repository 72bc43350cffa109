// Unix sockets listening in a private temporary directory, removed with it.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

struct SocketDirectory {
  std::string dir;
  std::vector<int> listeners;

  // `mode` is the directory's: a sandbox whose user is not the owner needs 0777.
  explicit SocketDirectory(const char* prefix, mode_t mode) {
    std::string templ = std::string("/tmp/") + prefix + "-XXXXXX";
    dir = mkdtemp(templ.data());
    chmod(dir.c_str(), mode);
  }
  ~SocketDirectory() {
    for (int fd : listeners) close(fd);
    std::filesystem::remove_all(dir);
  }
  SocketDirectory(const SocketDirectory&) = delete;
  SocketDirectory& operator=(const SocketDirectory&) = delete;

  std::string listen(const std::string& name) {
    const std::string path = dir + "/" + name;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 4096), 0);
    chmod(path.c_str(), 0777);
    listeners.push_back(fd);
    return path;
  }
};
