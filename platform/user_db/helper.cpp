/*
 * Runs the host side of a framed request-reply channel. Serve checks its command line, routes
 * platform log lines into a shared buffer, applies the prefix and the SQLite bounds, and sends a
 * hello carrying the protocol version. It then loops: read a length header and payload, decode it,
 * let Respond run the handler registered through Handle, and write the reply. Lines logged
 * meanwhile, through the log sink or AddSdkLine, collect under a mutex, and each reply drains them
 * through TakeLines.
 */
#include "platform/user_db/helper.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/lock_wait_budget.h"
#include "platform/log_sink.h"
#include "platform/prefix.h"
#include "platform/user_db/sqlite_defensive.h"

namespace platform::userdb {
namespace {

std::map<Op, Handler>& Handlers() {
  static auto* handlers = new std::map<Op, Handler>;
  return *handlers;
}

// The lines logged since the last answer went, for the next one.
std::mutex g_lines_mutex;
std::vector<Line>* g_lines = new std::vector<Line>;
size_t g_lines_dropped = 0;

void Keep(Line line) {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  // Stops one short of kMaxLines, so that with the dropped-count note TakeLines may add, a reply
  // carries at most kMaxLines lines. Lines past that are only counted.
  if (g_lines->size() + 1 >= kMaxLines) {
    ++g_lines_dropped;
    return;
  }
  line.function.resize(std::min(line.function.size(), kMaxFunctionBytes));
  line.message.resize(std::min(line.message.size(), kMaxLineBytes));
  g_lines->push_back(std::move(line));
}

std::vector<Line> TakeLines() {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  std::vector<Line> lines;
  // Swapping hands over the buffer and leaves the shared one empty for the next request.
  lines.swap(*g_lines);
  if (g_lines_dropped != 0) {
    lines.push_back(Line{Line::Channel::kPlatform, 0, "Serve",
                         std::to_string(g_lines_dropped) + " more lines of the host were dropped"});
    g_lines_dropped = 0;
  }
  return lines;
}

void KeepPlatformLine(const char* function, std::string_view message) {
  Keep(Line{Line::Channel::kPlatform, 0, function ? function : "", std::string(message)});
}

bool ReadExactly(int fd, char* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, out + done, size - done);
    // Short reads accumulate. End of stream (0) or any error other than EINTR returns false.
    if (n > 0) done += static_cast<size_t>(n);
    else if (n < 0 && errno == EINTR) continue;
    else return false;
  }
  return true;
}

bool WriteFrame(int fd, const std::string& payload) {
  const std::string frame = Framed(payload);
  size_t done = 0;
  while (done < frame.size()) {
    const ssize_t n = write(fd, frame.data() + done, frame.size() - done);
    if (n > 0) done += static_cast<size_t>(n);
    else if (n < 0 && errno == EINTR) continue;
    else return false;
  }
  return true;
}

}  // namespace

void Handle(Op op, Handler handler) { Handlers()[op] = std::move(handler); }

void ExpectDone(const FieldReader& args) {
  if (!args.Done()) throw std::runtime_error("bad request");
}

void AddSdkLine(uint8_t level, std::string_view function, std::string_view message) {
  Keep(Line{Line::Channel::kSdk, level, std::string(function), std::string(message)});
}

namespace {

// Runs `request` with its handler: the reply, with the lines logged
// meanwhile.
Reply Respond(const Request& request) {
  Reply reply;
  reply.sequence = request.sequence;
  // The budget is clamped before the signed conversion; a budget_us of UINT64_MAX would otherwise
  // wrap to -1.
  HandLockWaitBudget(std::chrono::microseconds(
      static_cast<int64_t>(std::min<uint64_t>(request.budget_us, uint64_t{INT64_MAX}))));
  Answer answer;
  const auto handler = Handlers().find(request.op);
  if (handler == Handlers().end()) {
    answer.code = -1;
    answer.error = "no such request";
  } else {
    try {
      FieldReader args(request.fields);
      handler->second(args, &answer);
    } catch (const std::exception& e) {
      // Starts over from an empty answer, so fields a handler wrote before throwing are not sent.
      answer = Answer();
      answer.code = -1;
      answer.error = e.what();
    }
  }
  reply.code = answer.code;
  reply.error = std::move(answer.error);
  reply.error.resize(std::min(reply.error.size(), kMaxLineBytes));
  reply.fields = FieldBytes{answer.fields.bytes(), answer.fields.count()};
  // Taken after the handler has run, so the handler's own lines go with this reply.
  reply.lines = TakeLines();
  return reply;
}

}  // namespace

int Serve(int argc, char** argv) {
  if (argc != 3 || geteuid() == 0) return 2;
  char* end = nullptr;
  const long long limit_ms = std::strtoll(argv[2], &end, 10);
  // The bound must be all digits. An empty argument, 12x, or a negative value ends the process
  // with status 2.
  if (end == argv[2] || *end != '\0' || limit_ms < 0) return 2;
  // With SIGPIPE ignored, writing to a closed channel makes write fail, and Serve returns 2
  // instead of the signal ending the process.
  signal(SIGPIPE, SIG_IGN);
  SetLogSink(&KeepPlatformLine);
  AdoptAdministratorRunPrefix(kPrefixFd, argv[1]);
  LimitUserStatementTime(std::chrono::milliseconds(limit_ms));
  BoundUserDatabaseHeap();

  Reply hello;
  FieldWriter version;
  version.Integer(kProtocolVersion);
  hello.fields = FieldBytes{version.bytes(), version.count()};
  // Lines logged during setup travel with the hello.
  hello.lines = TakeLines();
  if (!WriteFrame(kChannelFd, EncodeReply(hello))) return 2;
  for (;;) {
    char head[4];
    // Any failure to read a header exits 0, including an error; a close inside a payload exits 2
    // below.
    if (!ReadExactly(kChannelFd, head, sizeof(head))) return 0;  // root's end closed
    const uint32_t size = FrameLength(head);
    // Checked before the allocation, so a header cannot size the buffer beyond kMaxRequestBytes.
    if (size > kMaxRequestBytes) return 2;
    std::string payload(size, '\0');
    if (!ReadExactly(kChannelFd, payload.data(), size)) return 2;
    const std::optional<Request> request = DecodeRequest(payload);
    if (!request) return 2;
    Reply reply = Respond(*request);
    std::string encoded = EncodeReply(reply);
    if (encoded.size() > kMaxReplyBytes) {
      Reply short_reply;
      short_reply.sequence = reply.sequence;
      short_reply.code = -1;
      short_reply.error = "answer too large for a reply";
      // The lines are kept, so what was logged still reaches root.
      short_reply.lines = std::move(reply.lines);
      encoded = EncodeReply(short_reply);
    }
    if (!WriteFrame(kChannelFd, encoded)) return 2;
  }
}

}  // namespace platform::userdb
