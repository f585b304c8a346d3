// report_host: a stand-in for the analytics report host, for tests.
//
//   report_host --events=FILE --port-file=FILE --public-key-out=FILE
//               [--port=N] [--private-key=PEM] [--mode=M] [--mode-file=FILE]
//               [--die-with-parent]
//
// Listens on 127.0.0.1 (an ephemeral port unless --port is given), writes
// the port to --port-file once it listens (written whole, then renamed) and
// its RSA public key (1024-bit, made at start unless --private-key names
// one) to --public-key-out.  One connection carries one request frame, read
// until the client shuts its sending side.  Each request is opened with the
// host's own decoder (tools/report_host/wire.cpp): the frame, the outer
// package, the session key unwrapped with the private key, AES-128-CBC,
// PKCS #7, gunzip, the request package and its events.  Each event becomes
// one JSON line in --events:
//   {"mode":"accept","app_key":...,"event_code":...,"event_time":...,
//    "params":{...},"headers":{...},"header_order":[...],"sdk_version":...,
//    "platform":...,"version":2}
// A request that cannot be opened becomes {"mode":...,"error":"..."}.
//
// Modes (--mode, or the first word of --mode-file when it exists, read per
// connection):
//   accept   answer with the verdict 0            refuse  answer with -1
//   stall    answer nothing and hold the connection for 60 s
//   close    close without an answer (an empty answer)
//   reset    close with a reset (the client's receive fails)
//   garbage  answer bytes that are no frame
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "wire.h"

namespace report_host {
namespace {

struct Options {
  std::string events_path, port_file, public_key_out, private_key, mode = "accept", mode_file;
  int port = 0;
};

EVP_PKEY* g_key = nullptr;
std::mutex g_events_mutex;
Options g_options;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteFileAtomic(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

std::string CurrentMode() {
  if (!g_options.mode_file.empty()) {
    std::istringstream in(ReadFile(g_options.mode_file));
    std::string word;
    if (in >> word) return word;
  }
  return g_options.mode;
}

void AppendEvent(const nlohmann::json& line) {
  std::lock_guard<std::mutex> lock(g_events_mutex);
  std::ofstream out(g_options.events_path, std::ios::app);
  out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

std::optional<std::string> RsaDecrypt(const std::string& cipher) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(g_key, nullptr);
  std::string out(512, '\0');
  size_t n = out.size();
  const bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                                   reinterpret_cast<const unsigned char*>(cipher.data()),
                                   cipher.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return std::nullopt;
  out.resize(n);
  return out;
}

nlohmann::json StringMap(const Field& map) {
  nlohmann::json out = nlohmann::json::object();
  for (size_t i = 0; i + 1 < map.children.size(); i += 2)
    out[map.children[i].bytes] = map.children[i + 1].bytes;
  return out;
}

struct Opened {
  std::string session_key;
  std::vector<nlohmann::json> events;
  std::string error;
};

// Opens one request frame down to its events.
Opened OpenRequest(const std::string& frame) {
  Opened r;
  auto fail = [&](const std::string& why) {
    r.error = why;
    return r;
  };
  if (frame.size() < 4) return fail("frame shorter than 4 bytes");
  const size_t framed = static_cast<uint8_t>(frame[0]) << 8 | static_cast<uint8_t>(frame[1]);
  if (framed != frame.size()) return fail("frame length " + std::to_string(framed) + " but " +
                                          std::to_string(frame.size()) + " bytes came");
  if (frame.compare(frame.size() - 2, 2, "\r\n") != 0) return fail("frame without CR LF");
  std::string error;
  auto outer = ParseFields(frame.substr(2, frame.size() - 4), &error);
  if (!outer) return fail("outer package: " + error);
  const Field* headers = FindTag(*outer, 0);
  const Field* body = FindTag(*outer, 1);
  if (!headers || headers->type != 8 || !body || body->type != 13)
    return fail("outer package without header map and body");
  const nlohmann::json header_json = StringMap(*headers);
  nlohmann::json header_order = nlohmann::json::array();
  for (size_t i = 0; i < headers->children.size(); i += 2) header_order.push_back(headers->children[i].bytes);
  const std::string wrapped = header_json.value("vyr_key", "");
  auto raw = Base64Decode(wrapped);
  auto key = raw ? RsaDecrypt(*raw) : std::nullopt;
  if (!key || key->size() != 16) return fail("vyr_key does not unwrap to a 16-byte key");
  r.session_key = *key;
  auto padded = AesCbc(false, body->bytes, *key);
  auto compressed = padded ? Pkcs7Unpad(*padded) : std::nullopt;
  if (!compressed) return fail("body does not decrypt to PKCS #7 padded bytes");
  auto plain = Gunzip(*compressed, 1 << 20);
  if (!plain) return fail("body is not one whole gzip member");
  auto request = ParseFields(*plain, &error);
  if (!request) return fail("request package: " + error);
  const Field* version = FindTag(*request, 0);
  const Field* app_key = FindTag(*request, 1);
  const Field* sdk_version = FindTag(*request, 3);
  const Field* list = FindTag(*request, 4);
  const Field* platform = FindTag(*request, 10);
  if (!version || !app_key || !sdk_version || !list || list->type != 9)
    return fail("request package misses a required field");
  for (const Field& element : list->children) {
    if (element.type != 10) return fail("event element is not a struct");
    const Field* code = FindTag(element.children, 3);
    const Field* params = FindTag(element.children, 5);
    const Field* time = FindTag(element.children, 7);
    if (!code || !time) return fail("event without code or time");
    nlohmann::json line;
    line["app_key"] = app_key->bytes;
    line["event_code"] = code->bytes;
    line["event_time"] = time->number;
    line["params"] = params ? StringMap(*params) : nlohmann::json::object();
    line["headers"] = header_json;
    line["header_order"] = header_order;
    line["sdk_version"] = sdk_version->bytes;
    line["platform"] = platform ? platform->bytes : "";
    line["version"] = version->number;
    r.events.push_back(std::move(line));
  }
  return r;
}

// The answer frame carrying `result` under `key`.
std::string BuildAnswer(int result, const std::string& key) {
  std::string verdict, detail, body_map, body, outer;
  PutInt(verdict, 0, result);
  PutString(verdict, 1, "");
  PutInt(verdict, 2, 0);
  PutString(verdict, 3, "");
  PutStruct(detail, 0, verdict);
  PutBytesMap(body_map, 0, {{"detail", detail}});
  body = std::string(4, '\0');
  PutInt(body, 1, 2);
  PutInt(body, 4, 0);
  PutString(body, 5, "");
  PutString(body, 6, "");
  PutBytes(body, 7, body_map);
  const uint32_t n = static_cast<uint32_t>(body.size() - 4);
  for (int i = 0; i < 4; ++i) body[i] = static_cast<char>(n >> (24 - 8 * i));
  auto cipher = AesCbc(true, Pkcs7Pad(Gzip(body)), key);
  PutInt(outer, 0, 0);
  PutStringMap(outer, 1, {});
  PutBytes(outer, 2, cipher ? *cipher : std::string());
  const size_t total = outer.size() + 4;
  std::string frame;
  frame += static_cast<char>(total >> 8);
  frame += static_cast<char>(total & 0xFF);
  return frame + outer + "\r\n";
}

// Reads until the client shuts its sending side; gives up after 10 s of
// silence or beyond 1 MiB.
bool ReadRequest(int fd, std::string* out) {
  char buffer[4096];
  while (out->size() < (1u << 20)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buffer, static_cast<size_t>(n));
  }
  return false;
}

void SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

void Serve(int fd) {
  const std::string mode = CurrentMode();
  std::string request;
  const bool complete = ReadRequest(fd, &request);
  Opened opened = complete ? OpenRequest(request) : Opened{{}, {}, "request not complete"};
  if (!opened.error.empty()) {
    AppendEvent({{"mode", mode}, {"error", opened.error}});
  } else {
    for (nlohmann::json& line : opened.events) {
      line["mode"] = mode;
      AppendEvent(line);
    }
  }
  if (mode == "accept" || mode == "refuse") {
    if (!opened.session_key.empty()) SendAll(fd, BuildAnswer(mode == "accept" ? 0 : -1, opened.session_key));
  } else if (mode == "stall") {
    // The client has shut its sending side already, so nothing tells when it
    // gives up: hold the connection long past any client time-out.
    std::this_thread::sleep_for(std::chrono::seconds(60));
  } else if (mode == "reset") {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  } else if (mode == "garbage") {
    SendAll(fd, std::string("\x00\x09garbage!\r\n", 11));
  }
  close(fd);
}

bool ParseArgs(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (name == "--events") g_options.events_path = value;
    else if (name == "--port-file") g_options.port_file = value;
    else if (name == "--public-key-out") g_options.public_key_out = value;
    else if (name == "--private-key") g_options.private_key = value;
    else if (name == "--mode") g_options.mode = value;
    else if (name == "--mode-file") g_options.mode_file = value;
    else if (name == "--port") g_options.port = std::atoi(value.c_str());
    else if (name == "--die-with-parent") prctl(PR_SET_PDEATHSIG, SIGKILL);
    else return false;
  }
  return !g_options.events_path.empty() && !g_options.port_file.empty() &&
         !g_options.public_key_out.empty();
}

bool LoadOrMakeKey() {
  if (!g_options.private_key.empty()) {
    const std::string pem = ReadFile(g_options.private_key);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    g_key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  } else {
    g_key = EVP_RSA_gen(1024);
  }
  if (!g_key) return false;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, g_key);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  const std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return WriteFileAtomic(g_options.public_key_out, pem);
}

}  // namespace
}  // namespace report_host

int main(int argc, char** argv) {
  using namespace report_host;
  signal(SIGPIPE, SIG_IGN);
  if (!ParseArgs(argc, argv)) {
    std::cerr << "usage: report_host --events=FILE --port-file=FILE --public-key-out=FILE "
                 "[--port=N] [--private-key=PEM] [--mode=accept|refuse|stall|close|reset|garbage] "
                 "[--mode-file=FILE] [--die-with-parent]\n";
    return 2;
  }
  if (!LoadOrMakeKey()) {
    std::cerr << "report_host: no RSA key\n";
    return 1;
  }
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(g_options.port));
  socklen_t len = sizeof(addr);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("report_host: listen on 127.0.0.1");
    return 1;
  }
  const int port = ntohs(addr.sin_port);
  if (!WriteFileAtomic(g_options.port_file, std::to_string(port) + "\n")) {
    std::perror("report_host: port file");
    return 1;
  }
  std::cout << "report_host listening on 127.0.0.1:" << port << std::endl;
  while (true) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(Serve, fd).detach();
  }
}
