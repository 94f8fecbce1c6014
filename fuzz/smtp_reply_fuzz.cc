// The SMTP client against a server whose every byte comes from the fuzzer:
// greeting, EHLO/HELO, STARTTLS (the handshake then reads fuzz bytes too),
// AUTH, two transactions (pipelined when the server offers it) and QUIT. Also checks the DATA payload's framing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/smtp.h"

namespace {

using namespace quorvin;

// A connection that reads the given bytes and swallows what is written.
class MemConn : public net::Conn {
 public:
  explicit MemConn(std::string_view in) : in_(in) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (closed_) return Fail("closed");
    // Small, uneven chunks exercise lines split across reads.
    std::size_t take = std::min({n, in_.size(), std::size_t{1} + (in_.size() % 7) * 13});
    std::copy(in_.data(), in_.data() + take, buf);
    in_.remove_prefix(take);
    return take;
  }
  Status Write(std::string_view) override { return closed_ ? Status(Fail("closed")) : Ok(); }
  void Close() override { closed_ = true; }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:25"; }

 private:
  std::string_view in_;
  bool closed_ = false;
};

void checkPayload(std::string_view body) {
  std::string p = net::smtpPayload(body, "");
  // Ends with the terminator, and no line inside it is a lone dot.
  if (p.size() < 5 || p.compare(p.size() - 5, 5, "\r\n.\r\n") != 0) std::abort();
  std::string_view inner(p.data(), p.size() - 3);
  if (inner.substr(0, 3) == ".\r\n" || inner.find("\r\n.\r\n") != std::string_view::npos) std::abort();
  // Every LF is preceded by CR and every CR followed by LF.
  for (std::size_t i = 0; i < p.size(); i++) {
    if (p[i] == '\n' && (i == 0 || p[i - 1] != '\r')) std::abort();
    if (p[i] == '\r' && (i + 1 == p.size() || p[i + 1] != '\n')) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkPayload(in);
  net::ServerSpec spec{"mail.example", 25, size % 2 ? net::TLSStart : net::TLSOff};
  // Plain text allowed, so that AUTH is played too.
  auto c = net::openSMTP(std::make_unique<MemConn>(in), spec, true, "bbs.example", size % 3 ? "user" : "",
                         "pass", {}, true);
  if (!c) return 0;
  // Two transactions: the second starts after whatever the first left (a
  // reset owed or a refusal to clear).
  for (int i = 0; i < 2; ++i)
    if (c->MailFrom("a@b.example") && c->RcptTo("c@d.example"))
      (void)c->Data("Subject: x\r\n\r\nbody\r\n", "a@b.example");
  c->Close();
  return 0;
}
