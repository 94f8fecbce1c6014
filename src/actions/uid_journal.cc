#include "actions/uid_journal.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "platform/present.h"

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

// The last two fields of a line: "<offset> <crc>" or "- -".
std::string recordFields(const uidRecord& r) {
  if (!r) return "- -";
  return fmt::format("{} {:08x}", r->offset, r->crc);
}

// Reads recordFields' form back, only as it writes it (no leading zeros,
// lower-case hex), so that a line is read one way only.
bool parseRecord(std::string_view offset, std::string_view crc, uidRecord& out) {
  if (offset == "-" && crc == "-") {
    out.reset();
    return true;
  }
  if (offset.empty() || offset.size() > 20 || (offset[0] == '0' && offset.size() > 1)) return false;
  if (crc.size() != 8) return false;
  for (char ch : crc)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  queue::StoredRecord r;
  auto [p1, e1] = std::from_chars(offset.data(), offset.data() + offset.size(), r.offset);
  if (e1 != std::errc() || p1 != offset.data() + offset.size()) return false;
  auto [p2, e2] = std::from_chars(crc.data(), crc.data() + crc.size(), r.crc, 16);
  if (e2 != std::errc() || p2 != crc.data() + crc.size()) return false;
  out = r;
  return true;
}

// Splits a line at single blanks into exactly n fields, none empty.
bool splitFields(std::string_view line, std::size_t n, std::vector<std::string_view>& out) {
  out.clear();
  while (out.size() + 1 < n) {
    std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return false;
    out.push_back(line.substr(0, sp));
    line.remove_prefix(sp + 1);
  }
  out.push_back(line);
  for (std::string_view f : out)
    if (f.empty() || f.find(' ') != std::string_view::npos) return false;
  return true;
}

// A file beside the inbound queue: the queue's name replaced, so the path
// keeps the queue's form.
std::string besideQueue(std::string_view queuePath, std::string_view name) {
  std::string dir(queuePath.substr(0, queuePath.size() - platform::BaseName(queuePath).size()));
  return dir + std::string(name);
}

// The first fields of an account's lines: host (lower case) and port, and
// the user.
std::string accountKey(std::string_view host, int port, std::string_view user) {
  std::string h(host);
  for (char& ch : h)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return fmt::format("{}:{} {}", encodeField(h), port, encodeField(user));
}

// The file's text; empty when there is none.
Result<std::string> readOrEmpty(const std::string& path) {
  auto raw = platform::ReadIfPresent(path);
  if (!raw) return Fail(raw.error());
  return raw->value_or(std::string());
}

}  // namespace

std::string uidJournalPath(std::string_view queuePath) { return besideQueue(queuePath, "email_in.uid"); }

bool uidStorable(std::string_view uid) { return uid.size() <= 70 && fieldOk(uid); }

Result<uidJournal> uidJournal::Load(std::string path, std::string_view host, int port, std::string_view user) {
  auto raw = readOrEmpty(path);
  if (!raw) return Fail(raw.error());
  return Parse(std::move(path), host, port, user, *raw);
}

uidJournal uidJournal::Parse(std::string path, std::string_view host, int port, std::string_view user,
                             std::string_view raw) {
  uidJournal j;
  j.path_ = std::move(path);
  j.account_ = accountKey(host, port, user);

  std::string_view rest = raw;
  std::vector<std::string_view> f;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      j.torn_ = true;  // what a cut append left: ignored
      break;
    }
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    // Exactly five fields, one blank between them.
    uidRecord rec;
    if (!splitFields(line, 5, f) || !fieldOk(f[0]) || !fieldOk(f[1]) || !uidStorable(f[2]) ||
        !parseRecord(f[3], f[4], rec)) {
      j.damaged_ = true;
      j.mine_.clear();
      j.others_.clear();
      return j;
    }
    std::string_view account = line.substr(0, f[0].size() + 1 + f[1].size());
    if (account == j.account_)
      j.mine_[std::string(f[2])] = rec;  // a later line of the same id wins
    else
      j.others_.emplace_back(line);
  }
  return j;
}

std::size_t uidJournal::Verify(std::string_view queuePath) {
  bool any = std::any_of(mine_.begin(), mine_.end(), [](const auto& e) { return e.second.has_value(); });
  if (!any) return 0;
  // The queue's framing says where records start and how long they are; a
  // queue that cannot be read holds nothing for sure. Each record at an
  // offset the journal names is read once, for its CRC.
  std::map<std::uint64_t, std::uint32_t> crcAt;
  for (const auto& e : mine_)
    if (e.second) crcAt.emplace(e.second->offset, 0);
  std::set<std::uint64_t> found;  // offsets where a complete record lies
  if (auto q = queue::Cursor::Open(queuePath)) {
    while (q->Next()) {
      auto at = crcAt.find(q->offset());
      if (at == crcAt.end()) continue;
      if (auto bytes = q->Record()) {
        at->second = queue::recordCrc(*bytes);
        found.insert(q->offset());
      }
    }
  }
  std::size_t dropped = 0;
  for (auto it = mine_.begin(); it != mine_.end();) {
    const uidRecord& r = it->second;
    if (r && !(found.count(r->offset) && crcAt[r->offset] == r->crc)) {
      it = mine_.erase(it);
      dropped++;
    } else {
      ++it;
    }
  }
  if (dropped) dropped_ = true;
  return dropped;
}

Status uidJournal::rewrite(const std::set<std::string>& ids) {
  // The file holds just that (unless a failed append left something).
  bool same = ids.size() == mine_.size() && std::equal(ids.begin(), ids.end(), mine_.begin(),
                                                       [](const auto& a, const auto& b) { return a == b.first; });
  if (same && !damaged_ && !torn_ && !stopped_ && !dropped_) return Ok();
  // The appending handle would still name the file being replaced.
  if (out_.is_open()) (void)out_.Close();
  out_ = platform::File();
  std::map<std::string, uidRecord> kept;
  for (const std::string& id : ids)
    if (auto it = mine_.find(id); it != mine_.end()) kept.emplace(id, it->second);
  std::string data;
  for (const std::string& l : others_) data += l + "\n";
  for (const auto& [id, rec] : kept) data += account_ + " " + id + " " + recordFields(rec) + "\n";
  Status s = Ok();
  if (data.empty()) {
    s = platform::Remove(path_);
    if (!s && s.error().is_not_found()) s = Ok();
    if (s) s = platform::SyncDir(platform::DirName(path_));
  } else {
    s = platform::WriteFileAtomic(path_, data);
  }
  if (!s) return s;
  mine_ = std::move(kept);
  damaged_ = torn_ = dropped_ = false;
  return Ok();
}

Status uidJournal::Keep(const std::set<std::string>& keep) { return rewrite(keep); }

Status uidJournal::Clear() { return rewrite({}); }

Status uidJournal::Add(std::string_view uid, const uidRecord& record) {
  if (stopped_) return Fail("UID journal " + path_ + ": an earlier write failed");
  // A torn or damaged file must not get whole lines glued to it.
  if (damaged_ || torn_ || dropped_) {
    std::set<std::string> ids;
    for (const auto& e : mine_) ids.insert(e.first);
    if (Status s = rewrite(ids); !s) {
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
  if (Status s = out_.Write(account_ + " " + std::string(uid) + " " + recordFields(record) + "\n"); !s) {
    stopped_ = true;
    (void)out_.Truncate(*size);
    return s;
  }
  mine_[std::string(uid)] = record;
  return Ok();
}

std::string seenListPath(std::string_view queuePath) { return besideQueue(queuePath, "email_in.seen"); }

Result<seenList> seenList::Load(std::string path, std::string_view host, int port, std::string_view user) {
  auto raw = readOrEmpty(path);
  if (!raw) return Fail(raw.error());
  return Parse(std::move(path), host, port, user, *raw);
}

seenList seenList::Parse(std::string path, std::string_view host, int port, std::string_view user,
                         std::string_view raw) {
  seenList l;
  l.path_ = std::move(path);
  l.account_ = accountKey(host, port, user);
  std::vector<std::string_view> f;
  while (!raw.empty()) {
    std::size_t lf = raw.find('\n');
    if (lf == std::string_view::npos) break;  // a last line without its end is not whole
    std::string_view line = raw.substr(0, lf);
    raw.remove_prefix(lf + 1);
    if (!splitFields(line, 3, f) || !uidStorable(f[2])) continue;
    if (line.substr(0, f[0].size() + 1 + f[1].size()) == l.account_)
      l.mine_.insert(std::string(f[2]));
    else
      l.others_.emplace_back(line);
  }
  return l;
}

Status seenList::Save(const std::set<std::string>& ids) {
  std::string data;
  for (const std::string& line : others_) data += line + "\n";
  for (const std::string& id : ids) data += account_ + " " + id + "\n";
  Status s = Ok();
  if (data.empty()) {
    s = platform::Remove(path_);
    if (!s && s.error().is_not_found()) s = Ok();
    if (s) s = platform::SyncDir(platform::DirName(path_));
  } else {
    s = platform::WriteFileAtomic(path_, data);
  }
  if (s) mine_ = ids;
  return s;
}

}  // namespace quorvin::actions
