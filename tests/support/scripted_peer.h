// A small TCP server on 127.0.0.1 that plays a script against the client
// under test: each accepted connection runs the script in the server's own
// thread, one connection after the other. The script reads the client's
// lines and sends whatever bytes it likes, so dialogue edge cases that real
// servers never produce can be staged. Every read is bounded; the
// destructor stops the server and joins its thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvin::testing {

class PeerSession {
 public:
  explicit PeerSession(int fd, std::function<void(std::string)> record) : fd_(fd), record_(std::move(record)) {}
  // Sends raw bytes; false when they could not all go (the client is gone),
  // which a script that sends without end takes as its cue to stop.
  bool Send(std::string_view raw);
  // The next line from the client without its CR LF, or nullopt on end of
  // stream or after `timeout`. Each line is recorded.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads a line, records it, and sends `reply` followed by CR LF. Returns
  // the line ("" when none came).
  std::string Reply(std::string_view reply);
  // Reads the DATA payload up to and including the CR LF "." CR LF line;
  // returns it raw (terminator included), or what came before the stream
  // ended. Recorded as one entry "<data:N bytes>".
  std::string ReadData(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads exactly n raw bytes (fewer when the stream ends or times out).
  std::string ReadRaw(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the client closes (or the timeout passes); true on close.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Close();
  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_;
  std::string buf_;
  std::function<void(std::string)> record_;
};

class ScriptedPeer {
 public:
  using Script = std::function<void(PeerSession&)>;
  explicit ScriptedPeer(Script script);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int port() const { return port_; }
  // Every line the clients sent so far, in order, over all sessions.
  std::vector<std::string> Received() const;
  // Number of sessions whose script has finished.
  int Finished() const { return finished_.load(); }
  // Waits until `n` scripts have finished (bounded); true when they have.
  bool WaitFinished(int n, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

 private:
  void serve();
  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> finished_{0};
  std::atomic<int> active_fd_{-1};
  mutable std::mutex mu_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// The server side of an SMTP session that takes everything: the greeting,
// 250 to every command, 354 to DATA and then the payload to `onData` (which
// answers "250 taken" unless set), 221 to QUIT, which ends the session.
// `onLine`, when set, sees each command line first; a reply it returns
// (CR LF included) is sent instead of the usual answer.
struct SmtpSink {
  std::string greeting = "220 ready\r\n";
  std::function<std::optional<std::string>(const std::string& line)> onLine;
  std::function<void(PeerSession& s, const std::string& data)> onData;
};
void ServeSmtp(PeerSession& s, const SmtpSink& sink = {});

// A free TCP port on 127.0.0.1 at the time of the call.
int FreeLoopbackPort();

}  // namespace quorvin::testing
