// ipc_peer: a process of the family as tests and the demo need one.
//
//   ipc_peer [--as ID] [--ns global|local|both] [--listen] [--answer QID=JSON]...
//            [--to ID --msg ID --data JSON [--self] [--to-pid N]]
//            [--ask ID --query QID [--request JSON] [--query-timeout MS]]
//            [--count N] [--timeout MS] [--ready FILE]
//
// --listen joins the channel of identity --as (default 20001) in the chosen
// name spaces (default both) and prints every message as one JSON line on
// standard output: {"global":true,"packet":{...}}, or {"error":"...",
// "global":true} for bytes that are no JSON.  Queries whose query id has an
// --answer are answered with that JSON on their reply channel.  --ready
// creates FILE once every listener is connected.
// --to/--msg/--data sends one packet from --as (to_process_id --to-pid,
// default 0; handle_self_ipc true with --self) in each chosen name space and
// prints {"global":G,"sent":B}.  --ask sends a query and prints
// {"answer":...} (null when none came; {"answer_error":...} for an answer
// that is no JSON); it uses the Global name space unless --ns local.
// The run ends after --count printed packets, or after --timeout ms, or at
// once when not listening.
// Exit codes: 0 done, 1 a send failed, 2 bad usage, 3 time-out before --count.
//
// The channel layer prints diagnostics on standard output; this program
// moves them to standard error so its standard output holds JSON lines only.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/utils.h"
#include "platform/thread.h"
#include "common/ipc/ipc_manager.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Options {
  int32_t as = ipc::kClientZevudUda;
  std::vector<bool> spaces{true, false};
  bool listen = false;
  std::map<int32_t, json> answers;
  bool send = false;
  int32_t to = 0;
  int32_t msg = 0;
  json data;
  bool self = false;
  uint64_t to_pid = 0;
  bool ask = false;
  int32_t ask_target = 0;
  int32_t query = 0;
  json request;
  uint64_t query_timeout = 5000;
  long count = -1;
  long timeout_ms = -1;
  std::string ready_file;
};

std::mutex g_out_mutex;
FILE* g_out = nullptr;

void PrintLine(const json& j) {
  std::lock_guard<std::mutex> lock(g_out_mutex);
  std::fprintf(g_out, "%s\n", ipc::DumpCompact(j).c_str());
  std::fflush(g_out);
}

bool ParseInt(const std::string& text, long long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  *out = std::strtoll(text.c_str(), &end, 10);
  return *end == '\0';
}

bool ParseJson(const std::string& text, json* out) {
  try {
    *out = json::parse(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string* v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    std::string v;
    long long n = 0;
    if (a == "--listen") {
      o->listen = true;
    } else if (a == "--self") {
      o->self = true;
    } else if (a == "--as" && value(&v) && ParseInt(v, &n)) {
      o->as = static_cast<int32_t>(n);
    } else if (a == "--ns" && value(&v)) {
      if (v == "global") o->spaces = {true};
      else if (v == "local") o->spaces = {false};
      else if (v == "both") o->spaces = {true, false};
      else return false;
    } else if (a == "--answer" && value(&v)) {
      const size_t eq = v.find('=');
      json answer;
      if (eq == std::string::npos || !ParseInt(v.substr(0, eq), &n) || !ParseJson(v.substr(eq + 1), &answer))
        return false;
      o->answers[static_cast<int32_t>(n)] = answer;
    } else if (a == "--to" && value(&v) && ParseInt(v, &n)) {
      o->send = true;
      o->to = static_cast<int32_t>(n);
    } else if (a == "--msg" && value(&v) && ParseInt(v, &n)) {
      o->msg = static_cast<int32_t>(n);
    } else if (a == "--data" && value(&v) && ParseJson(v, &o->data)) {
    } else if (a == "--to-pid" && value(&v) && ParseInt(v, &n)) {
      o->to_pid = static_cast<uint64_t>(n);
    } else if (a == "--ask" && value(&v) && ParseInt(v, &n)) {
      o->ask = true;
      o->ask_target = static_cast<int32_t>(n);
    } else if (a == "--query" && value(&v) && ParseInt(v, &n)) {
      o->query = static_cast<int32_t>(n);
    } else if (a == "--request" && value(&v) && ParseJson(v, &o->request)) {
    } else if (a == "--query-timeout" && value(&v) && ParseInt(v, &n)) {
      o->query_timeout = static_cast<uint64_t>(n);
    } else if (a == "--count" && value(&v) && ParseInt(v, &n)) {
      o->count = static_cast<long>(n);
    } else if (a == "--timeout" && value(&v) && ParseInt(v, &n)) {
      o->timeout_ms = static_cast<long>(n);
    } else if (a == "--ready" && value(&v)) {
      o->ready_file = v;
    } else {
      std::fprintf(stderr, "ipc_peer: bad argument %s\n", a.c_str());
      return false;
    }
  }
  return true;
}

// Answers a query packet when an answer is configured for its query id.
void MaybeAnswer(const Options& o, const json& packet) {
  if (!packet.is_object() || !packet.contains("response_channel") || !packet["response_channel"].is_string())
    return;
  const json& envelope = packet.value("data", json());
  if (!envelope.is_object() || !envelope.contains("query_id") || !envelope["query_id"].is_number_integer()) return;
  auto it = o.answers.find(envelope["query_id"].get<int32_t>());
  if (it == o.answers.end()) return;
  const std::string channel = packet["response_channel"].get<std::string>();
  if (!ipc::IsValidResponseChannel(channel)) return;
  const bool global = packet.contains("uac") && packet["uac"].is_boolean() ? packet["uac"].get<bool>() : true;
  ipc::ChannelEnd reply(channel, global, ipc::kSender);
  reply.SendText(ipc::DumpCompact(it->second));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    std::fprintf(stderr, "usage: see the head of tools/ipc_peer/main.cpp\n");
    return 2;
  }
  // JSON lines go to the original standard output; everything else printed
  // on standard output goes to standard error.
  int out_fd = dup(STDOUT_FILENO);
  g_out = out_fd >= 0 ? fdopen(out_fd, "w") : nullptr;
  if (!g_out || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 2;

  std::atomic<bool> done{false};
  std::atomic<long> printed{0};
  std::atomic<int> listening{0};
  std::vector<std::thread> listeners;
  if (o.listen) {
    const std::string name = ipc::ClientTypeName(o.as);
    for (bool global : o.spaces) {
      listeners.emplace_back([&, global] {
        ipc::ChannelEnd end(name, global, ipc::kReceiver);
        if (!end.connected()) std::fprintf(stderr, "ipc_peer: cannot listen on %s\n", name.c_str());
        ++listening;
        while (!done.load()) {
          ipc::recv_buffer message = ipc::recv(end.handle(), 200);
          if (message.empty()) continue;
          std::string error;
          auto packet = ipc::ParseMessage(message.data(), message.size(), &error);
          message.reset();
          if (!packet) {
            PrintLine({{"error", error}, {"global", global}});
            continue;
          }
          PrintLine({{"global", global}, {"packet", *packet}});
          MaybeAnswer(o, *packet);
          ++printed;
        }
      });
    }
    while (listening.load() < static_cast<int>(o.spaces.size())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!o.ready_file.empty()) std::ofstream(o.ready_file) << "ready\n";
  }

  int result = 0;
  if (o.send) {
    for (bool global : o.spaces) {
      auto packet = std::make_shared<ipc::IpcPacket>();
      packet->from = o.as;
      packet->to = o.to;
      packet->msg_id = o.msg;
      packet->data = o.data;
      packet->uac = ipc::ProcessIsElevated();
      packet->handle_self_ipc = o.self;
      packet->unique_id = utils::NewGuidString();
      packet->from_process_id = platform::CurrentProcessId();
      packet->to_process_id = o.to_pid;
      const bool sent = ipc::SendPacket(packet, global);
      PrintLine({{"global", global}, {"sent", sent}});
      if (!sent) result = 1;
    }
  }
  if (o.ask) {
    const bool global = o.spaces.front();
    auto answer = ipc::IpcQuerier::Query(o.ask_target, static_cast<ipc::QueryId>(o.query), o.request,
                                         o.query_timeout, global)
                      .get();
    if (answer) PrintLine({{"answer", *answer}});
    else PrintLine({{"answer_error", "the answer is no JSON"}});
  }

  if (o.listen) {
    const auto start = Clock::now();
    for (;;) {
      if (o.count >= 0 && printed.load() >= o.count) break;
      if (o.timeout_ms >= 0 && Clock::now() - start > std::chrono::milliseconds(o.timeout_ms)) {
        if (o.count >= 0) result = result ? result : 3;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    done = true;
    for (auto& t : listeners) t.join();
  }
  std::fflush(g_out);
  return result;
}
