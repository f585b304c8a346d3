// IPC benchmark: the shared-memory channel against a Unix socket pair.
//
//   bench_ipc [round_trips] [messages_per_sender]
//
// 1. Round trip of an install-state packet (message 80001 as the installer
//    sends it) between two processes over open connections: ping on one
//    channel, echo on another; the same exchange over a socket pair in the
//    same run.  Prints p50 and p99 of both and their ratio (goal: the
//    channel's p50 below the socket pair's; the packet is a chunk message,
//    so the receiver's copy of the chunk counts).
// 2. Throughput one way, and with 4 sender processes into one receiver:
//    messages per second and how many were lost (goal: none).
// 3. ipc::SendPacket to a listening receiver, which opens its connection
//    per packet: p50 and p99, without a goal.
//
// Runs in a fresh prefix under /tmp unless PELORIS_PREFIX is set.  The
// channel layer's own lines on standard output are sent to /dev/null.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/ipc/ipc_manager.h"

namespace {

using Clock = std::chrono::steady_clock;
FILE* g_out = stdout;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Stats {
  double p50, p99;
};
Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

std::string InstallStatePacket() {
  ipc::IpcPacket p;
  p.from = ipc::kClientInstaller;
  p.to = ipc::kClientZevudUda;
  p.msg_id = ipc::kMsgInstallState;
  p.data = {{"app_id", "com.example.game"},  {"channel_id", 2000},     {"status", 3},
            {"status_text", "downloading"},    {"progress", 42.5},       {"speed", 10485760},
            {"downloaded", 123456789},         {"total", 987654321},     {"error_code", 0},
            {"component", "engine"},           {"version", "5.12.0.1001"}, {"source", "pc_store"}};
  p.uac = true;
  p.handle_self_ipc = false;
  p.unique_id = "0123ABCD-89AB-CDEF-0123-456789ABCDEF";
  p.from_process_id = 4242;
  p.to_process_id = 0;
  return p.Dump();
}

ipc::channel_handle Open(const std::string& name, unsigned mode) {
  ipc::channel_handle h = nullptr;
  if (!ipc::connect(h, name, true, mode)) {
    std::fprintf(stderr, "bench: cannot connect %s\n", name.c_str());
    _exit(2);
  }
  return h;
}

// Echoes `count` messages from `in` to `out`.
void EchoChannel(int count, int ready_fd) {
  ipc::channel_handle in = Open("BenchPing", ipc::kReceiver);
  ipc::channel_handle out = Open("BenchPong", ipc::kSender);
  char c = 1;
  if (write(ready_fd, &c, 1) != 1) _exit(2);
  for (int i = 0; i < count;) {
    ipc::recv_buffer b = ipc::recv(in, 2000);
    if (b.empty()) continue;
    while (!ipc::send(out, b.data(), b.size(), 0)) {
    }
    ++i;
  }
  _exit(0);
}

Stats ChannelRoundTrips(const std::string& packet, int count) {
  ipc::channel_handle pong = Open("BenchPong", ipc::kReceiver);
  int ready[2];
  if (pipe(ready) != 0) _exit(2);
  pid_t child = fork();
  if (child == 0) EchoChannel(count, ready[1]);
  char c;
  if (read(ready[0], &c, 1) != 1) _exit(2);
  ipc::channel_handle ping = Open("BenchPing", ipc::kSender);
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!ipc::send(ping, packet.c_str(), packet.size() + 1, 0)) {
      --i;
      continue;
    }
    ipc::recv_buffer b;
    while (b.empty()) b = ipc::recv(pong, 2000);
    times.push_back(Micros(Clock::now() - start));
  }
  waitpid(child, nullptr, 0);
  ipc::destroy(ping);
  ipc::destroy(pong);
  return Summarise(times);
}

Stats SocketRoundTrips(const std::string& packet, int count) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) _exit(2);
  std::vector<char> buf(65536);
  pid_t child = fork();
  if (child == 0) {
    close(sv[0]);
    for (int i = 0; i < count; ++i) {
      const ssize_t n = read(sv[1], buf.data(), buf.size());
      if (n <= 0 || write(sv[1], buf.data(), static_cast<size_t>(n)) != n) _exit(2);
    }
    _exit(0);
  }
  close(sv[1]);
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (write(sv[0], packet.c_str(), packet.size() + 1) < 0 || read(sv[0], buf.data(), buf.size()) <= 0) _exit(2);
    times.push_back(Micros(Clock::now() - start));
  }
  waitpid(child, nullptr, 0);
  close(sv[0]);
  return Summarise(times);
}

// `senders` processes send `each` packets to one receiver; messages/s and
// how many did not arrive.
void ChannelThroughput(const std::string& packet, int senders, int each) {
  ipc::channel_handle rx = Open("BenchFlood", ipc::kReceiver);
  const auto start = Clock::now();
  std::vector<pid_t> children;
  for (int s = 0; s < senders; ++s) {
    pid_t child = fork();
    if (child == 0) {
      ipc::channel_handle tx = Open("BenchFlood", ipc::kSender);
      int failed = 0;
      for (int i = 0; i < each; ++i) failed += ipc::send(tx, packet.c_str(), packet.size() + 1, 0) ? 0 : 1;
      _exit(std::min(failed, 255));
    }
    children.push_back(child);
  }
  const int total = senders * each;
  int received = 0;
  while (received < total) {
    ipc::recv_buffer b = ipc::recv(rx, 1000);
    if (b.empty()) break;  // a second without a message: the rest is lost
    ++received;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  int failed = 0;
  for (pid_t c : children) {
    int status = 0;
    waitpid(c, &status, 0);
    failed += WIFEXITED(status) ? WEXITSTATUS(status) : each;
  }
  std::fprintf(g_out, "channel, %d sender(s): %.0f messages/s, %d of %d received, %d lost, %d sends failed\n", senders,
               received / seconds, received, total, total - failed - received, failed);
  ipc::destroy(rx);
}

void SocketThroughput(const std::string& packet, int each) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) _exit(2);
  const auto start = Clock::now();
  pid_t child = fork();
  if (child == 0) {
    close(sv[0]);
    for (int i = 0; i < each; ++i)
      if (write(sv[1], packet.c_str(), packet.size() + 1) < 0) _exit(2);
    _exit(0);
  }
  close(sv[1]);
  std::vector<char> buf(65536);
  int received = 0;
  while (received < each && read(sv[0], buf.data(), buf.size()) > 0) ++received;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  waitpid(child, nullptr, 0);
  close(sv[0]);
  std::fprintf(g_out, "socket pair, 1 sender: %.0f messages/s\n", received / seconds);
}

Stats SendPacketTimes(int count) {
  ipc::channel_handle rx = Open(ipc::ClientTypeName(ipc::kClientZevudUda), ipc::kReceiver);
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    auto p = std::make_shared<ipc::IpcPacket>(ipc::kClientZevudUda, ipc::kMsgInstallState,
                                              nlohmann::json{{"status", 3}, {"progress", i}}, false);
    const auto start = Clock::now();
    if (ipc::SendPacket(p, true)) times.push_back(Micros(Clock::now() - start));
    ipc::recv_buffer b = ipc::recv(rx, 100);
  }
  ipc::destroy(rx);
  return Summarise(times);
}

}  // namespace

int main(int argc, char** argv) {
  const int round_trips = argc > 1 ? std::max(10, atoi(argv[1])) : 20000;
  const int per_sender = argc > 2 ? std::max(10, atoi(argv[2])) : 20000;
  if (!getenv("PELORIS_PREFIX")) {
    char tmpl[] = "/tmp/peloris-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    setenv("PELORIS_PREFIX", (std::string(tmpl) + "/prefix").c_str(), 1);
  }
  const int out_fd = dup(STDOUT_FILENO);
  g_out = fdopen(out_fd, "w");
  const int null_fd = open("/dev/null", O_WRONLY);
  if (!g_out || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) return 2;
  setvbuf(g_out, nullptr, _IOLBF, 0);

  const std::string packet = InstallStatePacket();
  std::fprintf(g_out, "packet 80001: %zu bytes with its NUL\n", packet.size() + 1);

  const Stats channel = ChannelRoundTrips(packet, round_trips);
  const Stats socket = SocketRoundTrips(packet, round_trips);
  std::fprintf(g_out, "round trip, channel:     p50 %.1f us, p99 %.1f us\n", channel.p50, channel.p99);
  std::fprintf(g_out, "round trip, socket pair: p50 %.1f us, p99 %.1f us\n", socket.p50, socket.p99);
  std::fprintf(g_out, "ratio channel/socket p50: %.2f (goal < 1)\n", channel.p50 / socket.p50);

  ChannelThroughput(packet, 1, per_sender);
  SocketThroughput(packet, per_sender);
  ChannelThroughput(packet, 4, per_sender / 4);

  const Stats send_packet = SendPacketTimes(std::min(round_trips, 2000));
  std::fprintf(g_out, "ipc::SendPacket (connection per packet): p50 %.1f us, p99 %.1f us\n", send_packet.p50,
               send_packet.p99);
  return 0;
}
