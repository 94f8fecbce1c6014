// The POP3 client against a server whose every byte comes from the fuzzer:
// greeting, STLS (the handshake then reads fuzz bytes too), USER, PASS,
// CAPA, STAT, UIDL (when the CAPA reply offers it), RETR and DELE of the
// messages (pipelined when the CAPA reply offers it) and QUIT. Checks what
// RETR hands back: CR LF line ends only, and never much more than the size
// limit; and that UIDL gives only numbered ids without blanks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/pop3.h"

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
  std::string RemoteAddr() const override { return "127.0.0.1:110"; }

 private:
  std::string_view in_;
  bool closed_ = false;
};

void checkMessage(const net::Pop3Message& m) {
  const std::string& t = m.text;
  if (t.size() > net::Pop3MaxMsgBytes + net::Pop3MaxMsgBytes) std::abort();
  if (!t.empty() && (t.size() < 2 || t.compare(t.size() - 2, 2, "\r\n") != 0)) std::abort();
  for (std::size_t i = 0; i < t.size(); i++)
    if (t[i] == '\n' && (i == 0 || t[i - 1] != '\r')) std::abort();
  if (!m.cut && m.size != t.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  net::ServerSpec spec{"pop.example", 110, size % 2 ? net::TLSStart : net::TLSOff};
  // Plain text allowed, so that the log-on is played too.
  auto c = net::openPOP3(std::make_unique<MemConn>(in), spec, true, size % 3 ? "user" : "", "pass", {}, true);
  if (!c) return 0;
  if (c->Logon()) {
    if (auto st = c->Stat()) {
      if (c->uidl()) {
        if (auto l = c->Uidl()) {
          for (const auto& u : *l) {
            if (u.nr <= 0 || u.uid.empty()) std::abort();
            for (char ch : u.uid)
              if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') std::abort();
          }
        }
      }
      for (std::int64_t i = 1; i <= std::min<std::int64_t>(st->n, 4); i++) {
        auto m = c->Retr(i);
        if (!m) continue;
        checkMessage(*m);
        c->Dele(i);
      }
    }
  }
  (void)c->Quit();
  return 0;
}
