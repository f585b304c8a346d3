// A user-database host of the user's making, for the tests of root's side
// (platform/user_db/host.h): it speaks the protocol as the real one does,
// then misbehaves as the file "fake_host.mode" in the prefix folder (its
// descriptor 4) says:
//   honest   answers every request with code 0, no fields and one line
//   stall    says hello, then never answers
//   exit     says hello, then ends at the first request
//   order    answers with another request's sequence
//   length   answers with a length of 4 GiB - 1, then nothing
//   form     answers with a frame that is no reply
//   silent   never says hello
// It also writes its ids, limits and environment into the file
// "fake_host.seen" there, when it may.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/user_db/protocol.h"

namespace userdb = platform::userdb;

namespace {

constexpr int kChannel = userdb::kChannelFd;

bool ReadExactly(char* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(kChannel, out + done, size - done);
    if (n > 0) done += static_cast<size_t>(n);
    else if (n < 0 && errno == EINTR) continue;
    else return false;
  }
  return true;
}

void WriteBytes(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(kChannel, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void Reply(uint64_t sequence, bool hello) {
  userdb::Reply reply;
  reply.sequence = sequence;
  userdb::FieldWriter fields;
  if (hello) fields.Integer(userdb::kProtocolVersion);
  reply.fields = userdb::FieldBytes{fields.bytes(), fields.count()};
  if (!hello) reply.lines.push_back({userdb::Line::Channel::kPlatform, 0, "Fake", "fake host answered"});
  WriteBytes(userdb::Framed(userdb::EncodeReply(reply)));
}

std::optional<userdb::Request> NextRequest() {
  char head[4];
  if (!ReadExactly(head, 4)) return std::nullopt;
  const uint32_t size = userdb::FrameLength(head);
  std::string payload(size, '\0');
  if (!ReadExactly(payload.data(), size)) return std::nullopt;
  return userdb::DecodeRequest(payload);
}

// What the process is: its ids, groups, limits, descriptors, environment.
void WriteSeen(char** envp) {
  std::ostringstream seen;
  uid_t r, e, s;
  getresuid(&r, &e, &s);
  seen << "uid " << r << " " << e << " " << s << "\n";
  gid_t gr, ge, gs;
  getresgid(&gr, &ge, &gs);
  seen << "gid " << gr << " " << ge << " " << gs << "\n";
  struct rlimit as {}, cpu {};
  getrlimit(RLIMIT_AS, &as);
  getrlimit(RLIMIT_CPU, &cpu);
  seen << "as " << as.rlim_cur << "\ncpu " << cpu.rlim_cur << "\n";
  for (char** var = envp; *var; ++var) seen << "env " << *var << "\n";
  const int fd = openat(4, "fake_host.seen", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const std::string text = seen.str();
    (void)!write(fd, text.data(), text.size());
    close(fd);
  }
}

}  // namespace

int main(int, char**, char** envp) {
  std::string mode;
  std::ifstream("/proc/self/fd/4/fake_host.mode") >> mode;
  WriteSeen(envp);
  if (mode == "silent") {
    for (;;) pause();
  }
  Reply(0, true);
  while (const auto request = NextRequest()) {
    if (mode == "stall") {
      for (;;) pause();
    } else if (mode == "exit") {
      return 0;
    } else if (mode == "order") {
      Reply(request->sequence + 7, false);
    } else if (mode == "length") {
      WriteBytes(std::string("\xff\xff\xff\xff", 4));
      for (;;) pause();
    } else if (mode == "form") {
      WriteBytes(userdb::Framed("\x01\x02\x03\x04\x05"));
    } else {
      Reply(request->sequence, false);
    }
  }
  return 0;
}
