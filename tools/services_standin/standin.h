// The services stand-in: answers the installer's five remote services and
// serves component files, on 127.0.0.1, from a fixture folder.
//
// Fixture folder (read at every request, so a test may change it between
// requests):
//   downloader_policy.json   answer of POST /pc_plr/pcplr_get_downloader_policy
//   client_update.json       answer of POST /v3/pcplr_client_update
//   app_detail.json          answer of POST /pc_plr_client/pcplr_get_app_detail
//   recall.json              answer of POST /pcplropen/pcplr_recall
//   upload.json              answer of POST /upload/callback_log (default {"code":0});
//                            the form's file parts are saved in uploads/
//   files/<path>             GET or HEAD /files/<path>, with Range, If-Range,
//                            ETag and Last-Modified: one range "bytes=a-b",
//                            "a-" or "-n" gives 206 (416 beyond the end);
//                            several ranges, or an If-Range that names another
//                            version, give the whole file; a Range header the
//                            HTTP library cannot parse gets its own 416
//   faults.json              optional failure rules (below)
// A missing answer file is a 404.  "{{base_url}}" in an answer becomes the
// stand-in's own "scheme://127.0.0.1:port", so answers can point at files/.
//
// Request log: every request, the ones that end in an error too, is appended
// to the log as one JSON line before it is answered:
//   {"seq":1,"method":"POST","path":"/v3/pcplr_client_update","query":"",
//    "version":"HTTP/1.1","headers":[["Host","127.0.0.1:4711"],...],
//    "body":"...","body_size":12,"body_md5":"...",
//    "files":[{"name":"file","filename":"data","content_type":"...","size":3,"md5":"..."}]}
// Header names keep the client's spelling; "body" is the body as text
// (bytes that are not UTF-8 replaced).  A header sent with an empty value is
// not seen (the HTTP library drops it).
//
// faults.json: a JSON array of rules; the first rule that applies to a
// request decides its answer.  A rule applies when its "method" (optional,
// case-insensitive) and "path" (optional; a trailing "*" matches a prefix)
// match, after "skip" matching requests (default 0) and for "times" matching
// requests (default: all).  Counters start again whenever the file changes.
//   {"action":"answer", "status":500, "body":"...", "headers":{"Name":"value"}}
//        status defaults to 200, body to the normal answer's; "headers" may
//        also be a list of [name, value] pairs (repeated names allowed)
//   {"action":"malformed_json"}            200 with the normal answer cut short
//   {"action":"stall", "ms":60000}         nothing at all for ms, then close
//   {"action":"stall", "after_bytes":N, "ms":M}   headers and N body bytes,
//                                          then nothing for M ms, then close
//   {"action":"drop", "after_bytes":N}     headers (full Content-Length) and
//                                          N body bytes, then close
// Stalls end early when the stand-in stops.
#pragma once
#include <memory>
#include <string>

struct StandinOptions {
  std::string fixtures;     // the fixture folder
  std::string request_log;  // default <fixtures>/requests.jsonl
  std::string faults;       // default <fixtures>/faults.json
  std::string port_file;    // written with the port once listening
  std::string cert_file;    // https: the certificate's PEM (default <fixtures>/cert.pem)
  std::string cert_host = "127.0.0.1";  // https: the certificate's name
  bool https = false;
  int port = 0;  // 0: an ephemeral port
};

class Standin {
 public:
  explicit Standin(StandinOptions options);
  ~Standin();
  // Binds 127.0.0.1, writes the port file and the certificate.  False with
  // a message on stderr when that fails.
  bool Start();
  // Serves until Stop; blocks.
  void Run();
  // Ends Run and every stall.  Any thread.
  void Stop();
  int port() const;
  std::string base_url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
