#include "support/mail_servers.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "support/scripted_peer.h"

namespace quorvin::testing {

namespace {

std::mutex g_mu;
MailServers* g_servers = nullptr;
std::string g_script;

void stopServers() {
  if (!g_servers) return;
  std::string cmd = "bash '" + g_script + "' stop '" + g_servers->dir + "' >/dev/null 2>&1";
  (void)std::system(cmd.c_str());
  std::error_code ec;
  std::filesystem::remove_all(g_servers->dir, ec);
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> delivered(const std::string& maildir) {
  std::vector<std::string> out;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(maildir + "/new", ec)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) out.push_back(readFile(f));
  return out;
}

}  // namespace

const MailServers* MailServers::Start(const std::string& script, std::string* why) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_servers) return g_servers;
  char tmpl[] = "/tmp/quorvin-mail-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    *why = "mkdtemp failed";
    return nullptr;
  }
  auto* s = new MailServers;
  s->dir = tmpl;
  // Distinct free ports.
  std::vector<int> ports;
  while (ports.size() < 7) {
    int p = FreeLoopbackPort();
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  }
  s->plain = ports[0], s->sub = ports[1], s->smtps = ports[2], s->smtpsWrong = ports[3], s->smtpsSelf = ports[4],
  s->auth = ports[5], s->bare = ports[6];
  s->caFile = s->dir + "/tls/ca.pem";
  s->maildir = s->dir + "/mail/inbox";
  std::string log = s->dir + "/start.log";
  std::string cmd = "WATCH_PID=" + std::to_string(::getpid()) + " timeout 120 bash '" + script + "' start '" +
                    s->dir + "'";
  for (int p : ports) cmd += " " + std::to_string(p);
  cmd += " >'" + log + "' 2>&1";
  int rc = std::system(cmd.c_str());
  if (rc != 0) {
    *why = "mail servers did not start (" + std::to_string(rc) + "): " + readFile(log);
    g_script = script;
    g_servers = s;
    stopServers();
    g_servers = nullptr;
    delete s;
    return nullptr;
  }
  ::setenv("SSL_CERT_FILE", s->caFile.c_str(), 1);
  g_script = script;
  g_servers = s;
  std::atexit(stopServers);
  return s;
}

std::optional<std::string> MailServers::WaitForMessage(std::string_view marker,
                                                       std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const std::string& m : delivered(maildir))
      if (m.find(marker) != std::string::npos) return m;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int MailServers::CountMessages(std::string_view marker) const {
  int n = 0;
  for (const std::string& m : delivered(maildir))
    if (m.find(marker) != std::string::npos) n++;
  return n;
}

std::string StripServerHeaders(const std::string& delivered, std::string_view firstOwnLine) {
  std::size_t at = 0;
  while (at < delivered.size()) {
    if (delivered.compare(at, firstOwnLine.size(), firstOwnLine) == 0) return delivered.substr(at);
    std::size_t lf = delivered.find('\n', at);
    if (lf == std::string::npos) break;
    at = lf + 1;
  }
  return "";
}

}  // namespace quorvin::testing
