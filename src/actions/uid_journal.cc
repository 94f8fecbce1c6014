#include "actions/uid_journal.h"

#include <fmt/format.h>

namespace quorvin::actions {

namespace {

bool printable(char ch) { return ch >= 0x21 && ch <= 0x7E; }

// A field of the journal: printable characters, no blank.
bool fieldOk(std::string_view f) {
  if (f.empty()) return false;
  for (char ch : f)
    if (!printable(ch)) return false;
  return true;
}

// A text as one field: '%', blanks, control characters and bytes above
// 0x7E as %XX.
std::string encodeField(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (printable(ch) && ch != '%')
      out += ch;
    else
      out += fmt::format("%{:02X}", static_cast<unsigned char>(ch));
  }
  return out;
}

}  // namespace

std::string uidJournalPath(std::string_view queuePath) {
  // The queue's name replaced, so the path keeps the queue's form.
  std::string dir(queuePath.substr(0, queuePath.size() - platform::BaseName(queuePath).size()));
  return dir + "email_in.uid";
}

bool uidStorable(std::string_view uid) { return uid.size() <= 70 && fieldOk(uid); }

Result<uidJournal> uidJournal::Load(std::string path, std::string_view host, int port, std::string_view user) {
  auto raw = platform::ReadFile(path);
  if (!raw && !raw.error().is_not_found()) return Fail(raw.error());
  return Parse(std::move(path), host, port, user, raw ? std::string_view(*raw) : std::string_view());
}

uidJournal uidJournal::Parse(std::string path, std::string_view host, int port, std::string_view user,
                             std::string_view raw) {
  uidJournal j;
  j.path_ = std::move(path);
  std::string h(host);
  for (char& ch : h)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  j.account_ = fmt::format("{}:{} {}", encodeField(h), port, encodeField(user));

  std::string_view rest = raw;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      j.torn_ = true;  // what a cut append left: ignored
      break;
    }
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    // Exactly three fields, one blank between them.
    std::size_t a = line.find(' ');
    std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    if (b == std::string_view::npos || !fieldOk(line.substr(0, a)) || !fieldOk(line.substr(a + 1, b - a - 1)) ||
        !uidStorable(line.substr(b + 1))) {
      j.damaged_ = true;
      j.mine_.clear();
      j.others_.clear();
      return j;
    }
    if (line.substr(0, b) == j.account_)
      j.mine_.insert(std::string(line.substr(b + 1)));
    else
      j.others_.emplace_back(line);
  }
  return j;
}

Status uidJournal::rewrite(const std::set<std::string>& ids) {
  // The file holds just that (unless a failed append left something).
  if (ids == mine_ && !damaged_ && !torn_ && !stopped_) return Ok();
  // The appending handle would still name the file being replaced.
  if (out_.is_open()) (void)out_.Close();
  out_ = platform::File();
  std::string data;
  for (const std::string& l : others_) data += l + "\n";
  for (const std::string& id : ids) data += account_ + " " + id + "\n";
  Status s = Ok();
  if (data.empty()) {
    s = platform::Remove(path_);
    if (!s && s.error().is_not_found()) s = Ok();
    if (s) s = platform::SyncDir(platform::DirName(path_));
  } else {
    s = platform::WriteFileAtomic(path_, data);
  }
  if (!s) return s;
  mine_ = ids;
  damaged_ = torn_ = false;
  return Ok();
}

Status uidJournal::Keep(const std::set<std::string>& keep) { return rewrite(keep); }

Status uidJournal::Clear() { return rewrite({}); }

Status uidJournal::Add(std::string_view uid) {
  if (stopped_) return Fail("UID journal " + path_ + ": an earlier write failed");
  // A torn or damaged file must not get whole lines glued to it.
  if (damaged_ || torn_) {
    if (Status s = rewrite(mine_); !s) {
      stopped_ = true;
      return s;
    }
  }
  if (!out_.is_open()) {
    auto f = platform::File::Open(path_, platform::File::kWrite | platform::File::kCreate | platform::File::kAppend);
    if (!f) {
      stopped_ = true;
      return Fail(f.error());
    }
    out_ = std::move(*f);
  }
  auto size = out_.Size();
  if (!size) {
    stopped_ = true;
    return Fail(size.error());
  }
  if (Status s = out_.Write(account_ + " " + std::string(uid) + "\n"); !s) {
    stopped_ = true;
    (void)out_.Truncate(*size);
    return s;
  }
  mine_.insert(std::string(uid));
  return Ok();
}

}  // namespace quorvin::actions
