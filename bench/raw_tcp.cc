// SPDX-License-Identifier: Apache-2.0
// The anchor for stream throughput: plain loopback TCP moving the same bytes in 1 MiB writes.
//
//   raw_tcp -mode=sink -port=P          accepts one connection, reads everything, then exits
//   raw_tcp -mode=send -port=P [-total_mb=2048] [-msg_bytes=1048576]
//       connects, writes total_mb MiB and waits for the sink's one-byte acknowledgement;
//       prints "raw_tcp_bytes_per_s <value>"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int flagInt(int argc, char** argv, const char* name, int def) {
  std::string prefix = std::string("-") + name + "=";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-" + prefix, 0) == 0) a = a.substr(1);
    if (a.rfind(prefix, 0) == 0) return std::stoi(a.substr(prefix.size()));
  }
  return def;
}

std::string flagStr(int argc, char** argv, const char* name) {
  std::string prefix = std::string("-") + name + "=";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-" + prefix, 0) == 0) a = a.substr(1);
    if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = flagStr(argc, argv, "mode");
  const int port = flagInt(argc, argv, "port", 0);
  struct sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (mode == "sink") {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(l, 4) != 0) {
      std::perror("listen");
      return 1;
    }
    std::vector<char> buf(1 << 20);
    // A connection that sends nothing (a readiness probe) is not the transfer: take the next.
    for (;;) {
      int c = accept(l, nullptr, nullptr);
      if (c < 0) return 1;
      long long total = 0;
      for (;;) {
        ssize_t r = read(c, buf.data(), buf.size());
        if (r <= 0) break;
        total += r;
      }
      if (total == 0) {
        close(c);
        continue;
      }
      // The sender half-closed after its last byte; acknowledge what arrived.
      char ack = 1;
      writeAll(c, &ack, 1);
      close(c);
      close(l);
      return 0;
    }
  }
  if (mode == "send") {
    const long long total = static_cast<long long>(flagInt(argc, argv, "total_mb", 2048)) << 20;
    const int msg = flagInt(argc, argv, "msg_bytes", 1 << 20);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      std::perror("connect");
      return 1;
    }
    std::vector<char> buf(static_cast<size_t>(msg), 0);
    auto start = std::chrono::steady_clock::now();
    for (long long sent = 0; sent < total; sent += msg) {
      if (!writeAll(c, buf.data(), buf.size())) return 1;
    }
    shutdown(c, SHUT_WR);
    char ack;
    if (read(c, &ack, 1) != 1) return 1;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("raw_tcp_bytes_per_s %.0f\n", static_cast<double>(total) / secs);
    close(c);
    return 0;
  }
  std::fprintf(stderr, "usage: raw_tcp -mode=sink|send -port=P [-total_mb=N]\n");
  return 2;
}
