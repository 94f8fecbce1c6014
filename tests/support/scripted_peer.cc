/*
 * Serves a script over loopback TCP and gives the script a buffered session to talk through. The
 * constructor binds a port the kernel picks and starts serve() on its own thread. serve() accepts
 * one connection at a time, wraps it in a PeerSession that records lines into received_ under mu_,
 * runs the script, then closes the socket and counts it in finished_. Reads go through buf_:
 * fill() appends what arrived, and ReadLine, ReadData and ReadRaw cut their piece off the front,
 * so later bytes stay for the next call. The destructor sets stop_ and shuts down the active
 * socket before the join.
 */
#include "support/scripted_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvin::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds until the deadline, clamped at 0 so poll never gets a negative (endless) wait once
// the deadline has passed.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

bool PeerSession::Send(std::string_view raw) {
  while (!raw.empty() && fd_ >= 0) {
    // MSG_NOSIGNAL makes a send to a vanished client fail here instead of raising SIGPIPE in the
    // test process.
    ssize_t n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    raw.remove_prefix(static_cast<std::size_t>(n));
  }
  return raw.empty();
}

// One poll and at most one recv, so a call adds whatever arrived, not necessarily a whole line;
// false on timeout, error or end of stream.
bool PeerSession::fill(Clock::time_point deadline) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, msLeft(deadline));
  if (r <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> PeerSession::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    std::size_t lf = buf_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buf_.substr(0, lf);
      buf_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      record_(line);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

std::string PeerSession::Reply(std::string_view reply) {
  auto line = ReadLine();
  Send(std::string(reply) + "\r\n");
  return line.value_or("");
}

std::string PeerSession::ReadData(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  const std::string end = "\r\n.\r\n";
  for (;;) {
    std::size_t at = buf_.find(end);
    if (at != std::string::npos) {
      // The payload keeps its terminator: for a buffer "a\r\n.\r\n", at is 1 and data is all 6
      // bytes.
      std::string data = buf_.substr(0, at + end.size());
      buf_.erase(0, at + end.size());
      record_("<data:" + std::to_string(data.size()) + " bytes>");
      return data;
    }
    // With no terminator before the timeout or close, everything buffered is handed over as cut
    // data and buf_ is left empty.
    if (!fill(deadline)) {
      std::string data;
      data.swap(buf_);
      record_("<data:" + std::to_string(data.size()) + " bytes, cut>");
      return data;
    }
  }
}

std::string PeerSession::ReadRaw(std::size_t n, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // The empty loop keeps filling until n bytes are buffered or fill fails; the substr then takes
  // at most what came.
  while (buf_.size() < n && fill(deadline)) {
  }
  std::string out = buf_.substr(0, std::min(n, buf_.size()));
  buf_.erase(0, out.size());
  return out;
}

bool PeerSession::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, msLeft(deadline));
    if (r <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // End of stream and a receive error both count as closed; data still arriving is kept in buf_.
    if (n <= 0) return true;
    buf_.append(tmp, static_cast<std::size_t>(n));
  }
  return true;
}

void PeerSession::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ScriptedPeer::ScriptedPeer(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedPeer::~ScriptedPeer() {
  stop_ = true;
  int fd = active_fd_.load();
  // Wakes a script blocked on the client socket, so the join below does not wait out its read
  // timeout.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
}

void ScriptedPeer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms poll bounds how long serve takes to notice stop_.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    active_fd_ = fd;
    PeerSession s(fd, [this](std::string line) {
      std::lock_guard<std::mutex> lock(mu_);
      received_.push_back(std::move(line));
    });
    // A connection accepted after stop_ is closed without running the script.
    if (!stop_) script_(s);
    active_fd_ = -1;
    s.Close();
    finished_++;
  }
}

std::vector<std::string> ScriptedPeer::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

bool ScriptedPeer::WaitFinished(int n, std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  while (finished_.load() < n) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void ServeSmtp(PeerSession& s, const SmtpSink& sink) {
  s.Send(sink.greeting);
  while (auto line = s.ReadLine()) {
    if (sink.onLine) {
      // A reply from onLine replaces the built-in answer, for DATA and QUIT too.
      if (auto reply = sink.onLine(*line)) {
        s.Send(*reply);
        continue;
      }
    }
    if (*line == "DATA") {
      s.Send("354 go\r\n");
      std::string data = s.ReadData();
      if (sink.onData) {
        sink.onData(s, data);
      } else {
        s.Send("250 taken\r\n");
      }
    } else if (*line == "QUIT") {
      s.Send("221 bye\r\n");
      return;
    } else {
      s.Send("250 ok\r\n");
    }
  }
}

// The port is free only after the socket closes, so another process may take it before the caller
// binds it.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace quorvin::testing
