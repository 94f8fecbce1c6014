/*
 * Starts one shared set of mail servers per test process through a shell script, guarded by a
 * mutex, and keeps them in g_servers until exit. At exit, stopServers asks the script to stop the
 * servers and deletes their directory. Delivered mail is read straight from maildir files.
 * WaitForMessage polls the inbox's new/ directory, and MaildirMessages repeats its listing until
 * two looks agree. PutMaildirMessage drops messages into a maildir the way a delivery agent does,
 * and Pop3Box hands out mailbox names from a process-wide counter.
 */
#include "support/mail_servers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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

// g_mu serializes Start; g_servers and g_script hold what stopServers needs, since it runs from
// atexit with no arguments.
std::mutex g_mu;
MailServers* g_servers = nullptr;
std::string g_script;

// Does nothing when no servers were set up; failures of the stop command and of the removal are
// ignored.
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

// A missing new/ directory gives an empty list through the error code; files are read in path
// order.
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
  // Later calls get the first instance whatever script they pass; a failed start leaves g_servers
  // null, so the next call tries again.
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
  // Duplicate ports are skipped until there are ten distinct ones, one for each listener, passed
  // to the script in this order.
  while (ports.size() < 10) {
    int p = FreeLoopbackPort();
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  }
  s->plain = ports[0], s->sub = ports[1], s->smtps = ports[2], s->smtpsWrong = ports[3], s->smtpsSelf = ports[4],
  s->auth = ports[5], s->bare = ports[6];
  s->pop3 = ports[7], s->pop3s = ports[8], s->pop3Bare = ports[9];
  s->caFile = s->dir + "/tls/ca.pem";
  s->maildir = s->dir + "/mail/inbox";
  std::string log = s->dir + "/start.log";
  // WATCH_PID lets the script's watcher notice this process ending, and timeout limits a start
  // that hangs to 120 seconds.
  std::string cmd = "WATCH_PID=" + std::to_string(::getpid()) + " timeout 120 bash '" + script + "' start '" +
                    s->dir + "'";
  for (int p : ports) cmd += " " + std::to_string(p);
  cmd += " >'" + log + "' 2>&1";
  int rc = std::system(cmd.c_str());
  if (rc != 0) {
    *why = "mail servers did not start (" + std::to_string(rc) + "): " + readFile(log);
    // stopServers works from the globals, so they are set just long enough to stop whatever the
    // script did start, then cleared before s is freed.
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
  // Registered only after a successful start; the instance is never freed, so the returned pointer
  // stays valid for the whole program.
  std::atexit(stopServers);
  return s;
}

std::optional<std::string> MailServers::WaitForMessage(std::string_view marker,
                                                       std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The inbox is checked before the deadline is tested, so even a zero timeout looks once; later
  // looks come every 50 ms.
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

MailServers::Pop3Mailbox MailServers::Pop3Box() const {
  // Shared by every call in the process, so each box is handed out once; from the 101st call on,
  // user and maildir are empty.
  static std::atomic<int> next{0};
  int n = ++next;
  if (n > 100) return {};
  std::string user = "box" + std::to_string(n);
  return {user, dir + "/mail/boxes/" + user};
}

void PutMaildirMessage(const std::string& maildir, std::string_view text, int order) {
  // Dovecot numbers new mail in the order of the names.
  char name[64];
  // The ten-digit leading number makes name order follow order, e.g. order 3 gives 1000000003.M3P
  // followed by the pid and .quorvin.
  std::snprintf(name, sizeof name, "%010d.M%dP%d.quorvin", 1000000000 + order, order, static_cast<int>(::getpid()));
  std::string tmp = maildir + "/tmp/" + name;
  {
    std::ofstream out(tmp, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  // The rename comes after the stream is closed, so the server never finds a partly written file
  // in new/.
  std::filesystem::rename(tmp, maildir + "/new/" + name);
}

namespace {

// One look at a maildir: its messages in name order, false when a file went
// away between the listing and its reading.
bool takeMaildir(const std::string& maildir, std::vector<std::string>* names, std::vector<std::string>* out) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // A missing directory adds no entries; files from new/ and cur/ are merged and sorted by file
  // name alone, not by directory.
  for (const char* sub : {"/new", "/cur"})
    for (const auto& e : std::filesystem::directory_iterator(maildir + sub, ec))
      if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
  names->clear();
  out->clear();
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    names->push_back(f.filename().string());
    out->push_back(ss.str());
  }
  return true;
}

}  // namespace

std::vector<std::string> MaildirMessages(const std::string& maildir) {
  // A server that has just lost its client may still move or rename the
  // box's files (new/ to cur/, sizes added to the names); a listing taken
  // meanwhile can miss one. Two looks that agree, with every file read, are
  // the box as it stands (for at most about two seconds of looking).
  std::vector<std::string> names, out, names2, out2;
  // Up to 100 tries with 20 ms pauses; when no two looks agree, the last second look is returned
  // as it stands.
  for (int attempt = 0; attempt < 100; ++attempt) {
    bool first = takeMaildir(maildir, &names, &out);
    bool second = takeMaildir(maildir, &names2, &out2);
    if (first && second && names == names2 && out == out2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return out2;
}

// Matches only at line starts, that is position 0 and just after each LF; e.g. "Received: x\nFrom:
// a\n" with "From:" gives "From: a\n", and no match gives "".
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
