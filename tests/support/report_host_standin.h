// Runs the built analytics report host stand-in (tools/report_host) for a
// test and reads back the events it received.
//
// Strictness: a request the stand-in could not open (a bad frame, a key that
// does not unwrap, a body that does not decrypt or decompress) is a line
// with "error"; when the helper is destroyed, any such line fails the test.
//
//   testing_support::ReportHostStandin host(scratch() + "/host");
//   host.UseAsReportHost();          // PELORIS_REPORT_HOST, _PORT, _PUBLIC_KEY
//   ... report events ...
//   ASSERT_TRUE(host.WaitForEvents(3));
//   auto events = host.Events();
#pragma once
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace testing_support {

class ReportHostStandin {
 public:
  // Starts the stand-in in `dir` (created when missing) with `mode` (accept,
  // refuse, stall, close, reset, garbage); `port` 0 picks an ephemeral one.
  // A `private_key` PEM file makes it keep an earlier key pair.
  explicit ReportHostStandin(std::string dir, std::string mode = "accept", int port = 0,
                             std::string private_key = "");
  ~ReportHostStandin();
  ReportHostStandin(const ReportHostStandin&) = delete;
  ReportHostStandin& operator=(const ReportHostStandin&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string public_key_file() const { return dir_ + "/host_public.pem"; }

  // Sets the deployment settings of this process (and its children) so that
  // the SDK reports to this stand-in.
  void UseAsReportHost() const;
  // Changes the mode for the next connections.
  void SetMode(const std::string& mode) const;

  // Every line received so far, errors included.
  std::vector<nlohmann::json> Lines() const;
  // The events received so far (lines without "error"), optionally only
  // those answered in `mode`.
  std::vector<nlohmann::json> Events(const std::string& mode = "") const;
  // Polls until at least `count` events (in `mode`, when given) arrived, at
  // most `timeout_ms` (a minute unless told, as kConditionWait).
  bool WaitForEvents(size_t count, const std::string& mode = "", int timeout_ms = 60000) const;

  // Stops the stand-in now: the next uploads find nobody listening.
  void Stop();

 private:
  std::string dir_;
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

}  // namespace testing_support
