#include "actions/attach_in.h"

#include <fmt/format.h>

#include <atomic>
#include <iterator>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "actions/attach_out.h"
#include "base/cp437.h"
#include "base/text.h"
#include "bbs/areas.h"
#include "bbs/fdb.h"
#include "bbs/files.h"
#include "bbs/log.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/system.h"

namespace quorvin::actions {

namespace {

constexpr int kMaxDirTries = 10000;
constexpr int kMaxNameTries = 10000;
// Longest file name stored, in bytes; longer names are cut before their
// extension (file systems take 255 bytes at most).
constexpr std::size_t kMaxNameBytes = 200;

std::string CleanDir(std::string_view dir) { return platform::StripTrailingSeps(base::Trim(dir)); }

// Where the extension of a name begins (its last dot, unless that is the
// first character); npos for none.
std::size_t extensionAt(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string_view::npos;
  return dot;
}

// The length of the longest prefix of s that is at most n bytes and does
// not end inside a UTF-8 sequence.
std::size_t utf8Cut(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// name cut to kMaxNameBytes, its extension kept when it is short.
std::string fitName(std::string_view name) {
  if (name.size() <= kMaxNameBytes) return std::string(name);
  std::size_t dot = extensionAt(name);
  std::string_view ext = dot == std::string_view::npos || name.size() - dot > 16 ? "" : name.substr(dot);
  std::string_view stem = name.substr(0, name.size() - ext.size());
  return std::string(stem.substr(0, utf8Cut(stem, kMaxNameBytes - ext.size()))) + std::string(ext);
}

// A name every file system takes: ASCII letters, digits, '.', '-' and '_'.
std::string plainName(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    out += ok ? c : '_';
  }
  out = out.substr(0, 64);
  if (out.empty() || out == "." || out == "..") out = "attach.bin";
  return out;
}

// The name a file is stored under when its own is free: name cut to fit,
// and with a '_' before it when it is a file database's name (fdb5.hdr
// would be read as area 5's database: it is stored as _fdb5.hdr) or one of
// our temporary names (the next run would remove it).
std::string storableName(std::string_view name) {
  std::string n = fitName(name);
  if (bbs::files::IsFDBName(n) || isAttachTempName(n)) n.insert(0, "_");
  return n;
}

// A temporary name of this process not used before by it.
std::string tempName() {
  static const long pid = platform::ProcessId();
  static std::atomic<std::uint64_t> seq{0};
  return fmt::format(".quorvin-{}-{}.tmp", pid, ++seq);
}

bool Taken(const Error& e) { return e.code() == std::errc::file_exists; }
// Errors that say the file system does not take this name.
bool BadName(const Error& e) {
  return e.code() == std::errc::invalid_argument || e.code() == std::errc::filename_too_long ||
         e.code() == std::errc::illegal_byte_sequence;
}

// A file as stored: its name and its size as the file system reports it.
struct StoredAs {
  std::string name;
  std::uint64_t size = 0;
};

std::string Key(std::string_view name) { return base::AsciiLower(name); }

// A directory that the files of one message go into. It is listed once; the
// names found there and those given since are kept (in lower case: the BBS
// sees names without regard to case), and so is, for every name asked for,
// the number to try next. A file's free name is thus found without a call
// to the file system per name tried, and the thousandth file of the same
// name costs what the first did.
//
// A file is written under a temporary name and renamed to its own name only
// once it is complete (a rename that fails when the name is taken: nothing
// is ever replaced), so no partial file ever carries a real name.
class FileDrop {
 public:
  static Result<FileDrop> Open(std::string_view path) {
    auto dir = platform::Dir::Open(path);
    if (!dir) return Fail(dir.error());
    auto names = dir->List();
    if (!names) return Fail(names.error());
    FileDrop d;
    d.dir_ = std::move(*dir);
    for (const auto& n : *names) d.taken_.insert(Key(n));
    return d;
  }

  // Stores data as a new file under name (made storable), or, when that is
  // taken, under the first free name-N.ext.
  Result<StoredAs> Store(std::string_view wanted, std::string_view data) {
    Result<platform::File> f = Fail("no temporary name");
    std::string tmp;
    for (int k = 0; k < 100; ++k) {  // a name of this process's id left by an earlier process is taken
      tmp = tempName();
      f = dir_.CreateNew(tmp);
      if (f || !Taken(f.error())) break;
    }
    if (!f) return Fail(f.error());
    Status s = f->Write(data);
    auto info = s ? f->Info() : Result<platform::FileInfo>(Fail(s.error()));
    if (s) s = f->Close();
    if (!s) {
      (void)f->Close();
      (void)dir_.Remove(tmp);
      return Fail(s.error());
    }
    std::string name = storableName(wanted);
    auto placed = place(tmp, name);
    if (!placed && BadName(placed.error()) && plainName(name) != name)
      placed = place(tmp, storableName(plainName(name)));
    if (!placed) {
      (void)dir_.Remove(tmp);
      return Fail(placed.error());
    }
    return StoredAs{std::move(*placed), info ? info->size : data.size()};
  }

 private:
  // Gives the complete file tmp the name, or the first free numbered name.
  Result<std::string> place(const std::string& tmp, const std::string& name) {
    int& n = next_[Key(name)];  // 0 stands for the name itself
    for (int tries = 0; tries < kMaxNameTries; ++tries, ++n) {
      std::string candidate = n == 0 ? name : numberedName(name, n);
      std::string key = Key(candidate);
      if (taken_.contains(key)) continue;
      Status r = dir_.RenameNoReplace(tmp, candidate);
      taken_.insert(std::move(key));  // ours now, or taken by an entry that came after the listing
      if (r) {
        ++n;
        return candidate;
      }
      if (!Taken(r.error())) return Fail(r.error());
    }
    return Fail(fmt::format("no free name for {} in {}", name, dir_.path()));
  }

  platform::Dir dir_;
  std::unordered_set<std::string> taken_;
  std::unordered_map<std::string, int> next_;
};

std::string dszName() {
  std::string n = dszLogFileName();
  if (n.empty() || n == "." || n == "..") return "";
  return n;
}

}  // namespace

bool isAttachTempName(std::string_view name, long* pid) {
  // ".quorvin-<pid>-<n>.tmp"
  constexpr std::string_view head = ".quorvin-", tail = ".tmp";
  if (!name.starts_with(head) || !name.ends_with(tail)) return false;
  std::string_view mid = name.substr(head.size(), name.size() - head.size() - tail.size());
  std::size_t dash = mid.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view p = mid.substr(0, dash), n = mid.substr(dash + 1);
  auto digits = [](std::string_view d) {
    return !d.empty() && d.size() <= 19 && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(p) || p.size() > 9 || !digits(n)) return false;
  if (pid) *pid = std::stol(std::string(p));
  return true;
}

std::vector<std::string> removeAttachLitter(const bbs::GlobalCfg& g) {
  namespace fdb = bbs::files;
  std::vector<std::string> removed;
  auto remove = [&](const std::string& path) {
    if (platform::Remove(path)) removed.push_back(path);
  };
  // A temporary name of a process that still runs may be in use; one of
  // this process's id is from an earlier process (this one has written
  // nothing yet).
  auto sweep = [&](const std::string& dir) {
    auto names = platform::ListDir(dir);
    if (!names) return;
    for (const auto& n : *names) {
      long pid = 0;
      if (isAttachTempName(n, &pid) && (pid == platform::ProcessId() || !platform::ProcessRunning(pid)))
        remove(platform::Join(dir, n));
    }
  };
  const std::string root = CleanDir(attachRoot(g));
  if (auto names = platform::ListDir(root)) {
    for (const auto& n : *names)
      if (n.size() == 8 && n.starts_with("AT") && n.find_first_not_of("0123456789", 2) == std::string::npos)
        sweep(platform::Join(root, n));
  }
  // An area file that cannot be read names no directories to sweep; the
  // action that needs it reports it.
  auto areas = fdb::LoadAll(g);
  auto tvks = bbs::LoadTvkMessages(g);
  if (!areas || !tvks) return removed;
  std::set<std::int32_t> done;
  for (const auto& t : *tvks) {
    if (t.AttachArea <= 0 || !done.insert(t.AttachArea).second) continue;
    auto area = fdb::FindArea(*areas, t.AttachArea);
    if (!area) continue;
    if (std::string dir = CleanDir(area->FilePath); !dir.empty()) sweep(dir);
    // What a database write leaves when it is cut short before its rename.
    for (const std::string& f : {fdb::hdrPath(g, *area), fdb::idxPath(g, *area), fdb::txtPath(g, *area)})
      if (platform::Exists(f + ".tmp")) remove(f + ".tmp");
  }
  return removed;
}

std::string numberedName(std::string_view name, int n) {
  std::size_t dot = extensionAt(name);
  if (dot == std::string_view::npos) return fmt::format("{}-{}", name, n);
  return fmt::format("{}-{}{}", name.substr(0, dot), n, name.substr(dot));
}

Result<std::string> writeNewFile(std::string_view dir, std::string_view name, std::string_view data) {
  auto drop = FileDrop::Open(dir);
  if (!drop) return Fail(drop.error());
  auto stored = drop->Store(name, data);
  if (!stored) return Fail(stored.error());
  return std::move(stored->name);
}

Result<NewDir> makeAttachDir(std::string_view base_in) {
  std::string base = CleanDir(base_in);
  if (base.empty()) return Fail("no attachment directory configured");
  if (auto s = platform::MakeDirs(base); !s) return Fail(s.error());
  std::tm tm = platform::ToLocal(platform::Now()).tm;
  int start = tm.tm_hour * 10000 + tm.tm_min * 100 + tm.tm_sec;
  for (int n = 0; n < kMaxDirTries; ++n) {
    std::string candidate = platform::Join(base, fmt::format("AT{:06d}", (start + n) % 1000000));
    if (auto st = platform::Stat(candidate)) {
      // An empty directory is used again; anything else is taken (a plain
      // file of that name too: nothing could be stored in it).
      if (!st->is_dir) continue;
      auto names = platform::ListDir(candidate);
      if (names && names->empty()) return NewDir{candidate, false};
      continue;
    }
    if (platform::MakeDirs(candidate)) return NewDir{candidate, true};
  }
  return Fail(fmt::format("no free attachment directory name under {}", base));
}

std::string createTempDir(std::string_view base, int /*node*/) {
  auto d = makeAttachDir(base);
  return d ? d->path : "";
}

Result<InboundAttach> processInboundAttach(const bbs::GlobalCfg& g, std::string_view raw) {
  mime::ParsedMIME parsed = mime::parseMIME(raw);
  if (parsed.files.empty()) {
    InboundAttach att;
    att.out = std::string(raw);
    att.damagedParts = parsed.damagedParts;
    return att;
  }
  auto att = storeInboundAttach(g, std::move(parsed.files));
  if (att) {
    att->out = std::move(parsed.out);
    att->damagedParts = parsed.damagedParts;
  }
  return att;
}

Result<InboundAttach> storeInboundAttach(const bbs::GlobalCfg& g, std::vector<mime::mimeFile> files) {
  InboundAttach att;
  if (files.empty()) return att;
  std::string root = attachRoot(g);
  auto dir = makeAttachDir(root);
  if (!dir) return Fail(Error::Wrap("attachment directory: ", dir.error()));
  att.attachDir = dir->path;
  att.createdDir = dir->created;
  auto drop = FileDrop::Open(att.attachDir);
  if (!drop) {
    Error e = Error::Wrap("attachment directory: ", drop.error());
    removeInboundAttach(att);
    return Fail(e);
  }

  for (auto& file : files) {
    std::string name = mime::sniffAttachName(file.Type, file.Name, file.Data);
    auto stored = drop->Store(name, file.Data);
    if (!stored) {
      Error e = Error::Wrap(fmt::format("attachment {}: ", name), stored.error());
      removeInboundAttach(att);
      return Fail(e);
    }
    bbs::Write(g, 0, '>', fmt::format("Converting attachment (mime: {}), file={}", file.Type, stored->name));
    att.files.push_back(
        StoredFile{std::move(name), std::move(stored->name), std::move(file.Type), std::move(file.Data)});
  }

  // A protocol log left in the directory goes, but never a file that was
  // just stored under that name.
  std::string dsz = dszName();
  bool ours = false;
  for (const auto& f : att.files) ours = ours || base::EqualFold(f.Stored, dsz);
  if (!ours) removeDszLogFile(att.attachDir);
  removeDszLogFile(root);

  att.attachDir = base::ForceBack(att.attachDir);
  att.hasAtt = true;
  return att;
}

void removeInboundAttach(const InboundAttach& att) {
  if (att.attachDir.empty()) return;
  std::string dir = platform::StripTrailingSeps(att.attachDir);
  for (const auto& f : att.files) (void)platform::Remove(platform::Join(dir, f.Stored));
  if (att.createdDir) (void)platform::Remove(dir);
}

namespace {

// The files of one message, one after the other, or how many there are.
std::string filesNamed(const std::vector<std::string>& names) {
  return names.size() == 1 ? names[0] : fmt::format("{} attachments", names.size());
}

// Stores the files (name, data) in file area areaNum and adds an entry for
// each to its database, which is read and written once for all of them.
// Gives the names stored under ("" for a file that was not stored) and what
// went wrong, in order.
struct AreaCopy {
  std::vector<std::string> storedAs;
  std::vector<std::string> failures;
};
AreaCopy storeInArea(const bbs::GlobalCfg& g, std::int32_t areaNum,
                     const std::vector<std::pair<std::string_view, std::string_view>>& files) {
  namespace fdb = bbs::files;
  AreaCopy out;
  out.storedAs.resize(files.size());
  if (areaNum <= 0 || files.empty()) return out;
  std::vector<std::string> names;
  for (const auto& [name, data] : files) names.emplace_back(name);
  auto areas = fdb::LoadAll(g);
  if (!areas) {
    out.failures.push_back(fmt::format("Cannot store attachment {} in file area {}: {}", filesNamed(names), areaNum,
                                       areas.error().text()));
    return out;
  }
  auto area = fdb::FindArea(*areas, areaNum);
  if (!area) return out;
  std::string dir = CleanDir(area->FilePath);
  if (dir.empty()) return out;

  Status made = platform::MakeDirs(dir);
  Result<FileDrop> drop = made ? FileDrop::Open(dir) : Result<FileDrop>(Fail(made.error()));
  if (!drop) {
    out.failures.push_back(fmt::format("Cannot store attachment {} in file area {}: {}", filesNamed(names), areaNum,
                                       drop.error().text()));
    return out;
  }
  std::vector<fdb::Entry> added;
  std::vector<std::string> addedNames;
  const std::uint32_t now = fdb::PackDOSTime(platform::Now());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [name, data] = files[i];
    if (name.empty()) continue;
    auto stored = drop->Store(name, data);
    if (!stored) {
      out.failures.push_back(
          fmt::format("Cannot store attachment {} in file area {}: {}", name, areaNum, stored.error().text()));
      continue;
    }
    fdb::Entry e;
    e.Hdr.Name = stored->name;
    e.Hdr.Size = static_cast<std::uint32_t>(stored->size);
    e.Hdr.CRC32 = 0xFFFFFFFF;
    e.Hdr.Uploader = "Quorvin";
    e.Hdr.UploadDate = e.Hdr.FileDate = e.Hdr.LastDL = now;
    e.Hdr.LongDescPtr = -1;
    e.Hdr.LfnPtr = -1;
    added.push_back(std::move(e));
    addedNames.push_back(stored->name);
    out.storedAs[i] = std::move(stored->name);
  }
  if (added.empty()) return out;

  auto ents = fdb::ReadFDB(g, *area);
  if (!ents) {
    // Writing a database of the new entries alone would drop every entry the
    // unreadable one holds.
    out.failures.push_back(fmt::format("File database of file area {} cannot be read, {} stored without an entry: {}",
                                       areaNum, filesNamed(addedNames), ents.error().text()));
    return out;
  }
  ents->insert(ents->end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  if (auto s = fdb::WriteFDB(g, *area, *ents); !s)
    out.failures.push_back(fmt::format("Cannot write the file database of file area {}: {}", areaNum, s.error().text()));
  return out;
}

// The failures of a copy as one error (one log line), in order.
Status failureOf(const AreaCopy& c) {
  if (c.failures.empty()) return Ok();
  std::string text = c.failures.front();
  for (std::size_t i = 1; i < c.failures.size(); ++i) text += "; " + c.failures[i];
  return Fail(Error(std::move(text), ErrorKind::kFile));
}

}  // namespace

Status storeInFileArea(const bbs::GlobalCfg& g, std::int32_t attachArea, const InboundAttach& att) {
  std::vector<std::pair<std::string_view, std::string_view>> files;
  files.reserve(att.files.size());
  for (const auto& f : att.files) files.emplace_back(f.Name, f.Data);
  return failureOf(storeInArea(g, attachArea, files));
}

Result<std::string> addAttachToFileArea(const bbs::GlobalCfg& g, std::int32_t areaNum, std::string_view name,
                                        std::string_view data) {
  AreaCopy c = storeInArea(g, areaNum, {{name, data}});
  if (Status s = failureOf(c); !s) return Fail(s.error());
  return std::move(c.storedAs.front());
}

std::string dszLogFileName() {
  std::string v = platform::StripTrailingSeps(base::Trim(platform::GetEnv("DSZLOG").value_or("")));
  std::string b = platform::BaseName(v);
  return b.empty() ? "." : b;
}

void removeDszLogFile(std::string_view dir_in) {
  std::string dir = CleanDir(dir_in);
  std::string name = dszName();
  if (dir.empty() || name.empty()) return;
  (void)platform::Remove(platform::Join(dir, name));
}

}  // namespace quorvin::actions
