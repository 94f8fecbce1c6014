#include "jam/jam_rw.h"

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/codec.h"
#include "base/crc.h"
#include "platform/env.h"
#include "platform/system.h"

namespace quorvin::jam {
namespace {

using base::LoadU32;
using base::StoreU16;
using base::StoreU32;
using platform::File;
using platform::FileInfo;

// What an append needs to know of a base besides its files: the live-message
// count of the index as it stood when the files had these sizes and times.
struct countEntry {
  std::uint64_t idxSize = 0, hdrSize = 0;
  std::int64_t idxTime = 0, hdrTime = 0;
  std::int64_t active = 0;
  bool below = false;  // some index record points below 1024 (into a base header's place)
  // Slots whose header does not lie wholly inside .jhr yet; appending to
  // .jhr may make them readable.
  std::vector<std::pair<std::int64_t, std::int32_t>> dangling;
};

// Whether an index record points below 1024, as it stood when the index had
// this size and time: flagging many messages walks the index once.
struct belowEntry {
  std::uint64_t idxSize = 0;
  std::int64_t idxTime = 0;
  bool below = false;
};

struct fileState {
  bool ok = false;
  FileInfo info;
};
fileState stateOf(const File& f) {
  auto i = f.Info();
  if (!i) return {};
  return {true, *i};
}

bool matches(const countEntry& e, const fileState& idx, const fileState& hdr) {
  return idx.ok && hdr.ok && e.idxSize == idx.info.size && e.idxTime == idx.info.mtime_ns &&
         e.hdrSize == hdr.info.size && e.hdrTime == hdr.info.mtime_ns;
}

// Counts a base by walking every slot (what Stats counts).
countEntry countAll(const File& idx, const File& hdr, std::uint64_t hdrSize) {
  countEntry e;
  jamWalkIndex(idx, hdr, idxSlots(idx), [&](std::int64_t slot, std::int32_t off, std::string_view b) {
    if (off < 0) return;
    if (static_cast<std::size_t>(off) < jamJhdSize) e.below = true;
    jamFixedHdr h;
    if (jamLiveHdr(b, &h)) ++e.active;
    if (static_cast<std::uint64_t>(off) + jamMsgHdrSize > hdrSize) e.dangling.emplace_back(slot, off);
  });
  return e;
}

// Whether the slot with header offset off counts as live, reading the file.
bool liveAt(const File& hdr, std::int32_t off) {
  if (off < 0) return false;
  char b[jamMsgHdrSize];
  auto got = hdr.ReadInto(static_cast<std::uint64_t>(off), b, sizeof b);
  jamFixedHdr h;
  return got && jamLiveHdr(std::string_view(b, *got), &h);
}

// Brings e up to date after one record (slot, off) was appended to the index
// and .jhr grew to hdrSize.
void countAppended(countEntry& e, const File& hdr, std::uint64_t hdrSize, std::int64_t slot, std::int32_t off) {
  std::vector<std::pair<std::int64_t, std::int32_t>> still;
  auto settle = [&](std::int64_t s, std::int32_t o) {
    if (o < 0) return;
    if (static_cast<std::uint64_t>(o) + jamMsgHdrSize > hdrSize) {
      still.emplace_back(s, o);
      return;
    }
    if (liveAt(hdr, o)) ++e.active;
  };
  for (auto [s, o] : e.dangling) settle(s, o);
  if (off >= 0 && static_cast<std::size_t>(off) < jamJhdSize) e.below = true;
  settle(slot, off);
  e.dangling = std::move(still);
}

}  // namespace

// What one writer has learnt of the bases it changed, keyed by jamBase.
struct jamWriter::State {
  std::unordered_map<std::string, countEntry> counts;
  std::unordered_map<std::string, belowEntry> below;
  std::unordered_set<std::string> withJlr;  // standard bases whose .jlr is there

  bool idxBelow(const std::string& key, const File& idx) {
    fileState st = stateOf(idx);
    if (st.ok) {
      auto it = below.find(key);
      if (it != below.end() && it->second.idxSize == st.info.size && it->second.idxTime == st.info.mtime_ns)
        return it->second.below;
    }
    bool b = jamIdxBelowHeader(idx, idxSlots(idx));
    if (st.ok) below[key] = {st.info.size, st.info.mtime_ns, b};
    return b;
  }
};

namespace {

// Takes the JAM lock of a base (byte 0 of its .jhr), waiting for another
// holder as long as the lock wait allows.
Status lockJhr(File& hdr, std::string_view base) {
  auto s = hdr.Lock(0, 1, platform::CurrentEnv().LockWaitMs());
  if (s) return s;
  std::error_code code = s.error().code();
  if (code == std::errc::resource_unavailable_try_again || code == std::errc::permission_denied)
    return Fail(Error("JAM base " + jamBase(base) + " is locked by another program", code));
  return s;
}

// Holds the JAM lock of one base while it lives (for one operation).
class baseLock {
 public:
  baseLock() = default;
  baseLock(const baseLock&) = delete;
  baseLock& operator=(const baseLock&) = delete;
  ~baseLock() {
    if (hdr_) (void)hdr_->Unlock(0, 1);
  }
  Status Take(File& hdr, std::string_view base) {
    if (auto s = lockJhr(hdr, base); !s) return s;
    hdr_ = &hdr;
    return Ok();
  }

 private:
  File* hdr_ = nullptr;
};

// The base header of a new standard base: created now, no messages, no
// password, base message number 1.
std::string newBaseHeader() {
  std::string b(jamJhdSize, '\0');
  b.replace(0, 4, std::string_view("JAM\0", 4));
  StoreU32(b.data() + jamJhdCreated, static_cast<std::uint32_t>(platform::Now()));
  StoreU32(b.data() + jamJhdPwdCrc, jamNoPassword);
  StoreU32(b.data() + jamJhdBaseMsg, 1);
  return b;
}

// Opens an existing base file for reading and writing (lower-case extension,
// then upper case), without creating it.
Result<File> openExistingRW(std::string_view base, std::string_view ext) {
  std::string b = jamBase(base);
  auto f = File::Open(b + std::string(ext), File::kRead | File::kWrite);
  if (f) return f;
  std::string up(ext);
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return File::Open(b + up, File::kRead | File::kWrite);
}

// The base message number held by an open .jhd, by jamBaseMsg's rule: 1
// when fewer than 24 bytes are there or the number is 0 or less.
std::int32_t baseMsgOf(const File& jhd) {
  char b[24];
  auto got = jhd.ReadInto(0, b, sizeof b);
  if (!got || *got != sizeof b) return 1;
  auto v = static_cast<std::int32_t>(LoadU32(b + jamJhdBaseMsg));
  return v > 0 ? v : 1;
}

// Adds one to the modification counter of a base header at offset 0 of f
// (at least 12 bytes there); failures are ignored: the counter only tells
// other programs that something changed.
void bumpModCounter(File& f) {
  char b[4];
  auto got = f.ReadInto(jamJhdModCount, b, sizeof b);
  if (!got || *got != sizeof b) return;
  char out[4];
  StoreU32(out, LoadU32(b) + 1);
  (void)f.WriteAt(jamJhdModCount, std::string_view(out, 4));
}

// Whether s is well-formed UTF-8.
bool isUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || (n == 2 && c < 0xC2) || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

void putSub(std::string& out, std::uint16_t id, std::string_view data) {
  char h[8];
  StoreU16(h, id);
  StoreU16(h + 2, 0);
  StoreU32(h + 4, static_cast<std::uint32_t>(data.size()));
  out.append(h, 8);
  out.append(data);
}

}  // namespace

std::string jamBuildText(const Article& a) {
  // A stored text holds no 0 byte: the BBS and most JAM readers take a text
  // as a C string and would show nothing of it past the first one. Those of
  // the body and of the kludges are left out.
  std::string src = a.Body;
  std::erase(src, '\0');
  if (!src.empty() && src.back() != '\n' && src.back() != '\r') src += "\r\n";
  std::string out;
  out.reserve(src.size() + src.size() / 16 + 16);
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (src[i] == '\n' && (i == 0 || src[i - 1] != '\r')) out.push_back('\r');
    out.push_back(src[i]);
  }
  for (const auto& k : a.Kludges) {
    out.push_back('\x01');
    for (char c : k)
      if (c != '\0') out.push_back(c);
    out.push_back('\r');
  }
  return out;
}

std::string_view jamSubText(std::string_view text) {
  if (text.size() <= jamSubDataMax) return text;
  std::size_t n = jamSubDataMax;
  // Text in a single-byte set is cut anywhere; UTF-8 text only before the
  // first byte of a character.
  if (isUtf8(text))
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::string jamBuildSubs(const Article& a) {
  std::string out;
  putSub(out, jamSubFrom, jamSubText(a.From));
  putSub(out, jamSubTo, jamSubText(a.To));
  putSub(out, jamSubSubject, jamSubText(a.Subject));
  if (!a.Orig.empty()) putSub(out, jamSubOrig, jamSubText(a.Orig));
  if (!a.Dest.empty()) putSub(out, jamSubDest, jamSubText(a.Dest));
  if (!a.MsgID.empty()) putSub(out, jamSubMsgID, jamSubText(a.MsgID));
  if (!a.ReplyID.empty()) putSub(out, jamSubReplyID, jamSubText(a.ReplyID));
  return out;
}
// Seven subfields of at most jamSubDataMax bytes, each with its 8 bytes.
static_assert(7 * (8 + jamSubDataMax) < jamSubMax, "a block written here must stay below every reader's cap");

jamWriter::jamWriter() : s_(std::make_unique<State>()) {}
jamWriter::~jamWriter() = default;
jamWriter::jamWriter(jamWriter&&) noexcept = default;
jamWriter& jamWriter::operator=(jamWriter&&) noexcept = default;

Result<std::int64_t> AppendMsg(std::string_view base, const Article& a) { return jamWriter().Append(base, a); }

Result<std::int64_t> jamWriter::Append(std::string_view base, const Article& a) {
  // The lock first: a base that another program holds gets no new files.
  auto hdr = jamOpenRW(base, ".jhr");
  if (!hdr) return Fail(hdr.error());
  baseLock held;
  if (auto s = held.Take(*hdr, base); !s) return Fail(s.error());
  auto idx = jamOpenRW(base, ".jdx");
  if (!idx) return Fail(idx.error());
  auto txt = jamOpenRW(base, ".jdt");
  if (!txt) return Fail(txt.error());

  // The count as it stands before this append: remembered, or walked.
  const std::string key = jamBase(base);
  auto idxInfo = idx->Info();
  if (!idxInfo) return Fail(idxInfo.error());
  auto hdrInfo = hdr->Info();
  if (!hdrInfo) return Fail(hdrInfo.error());
  const fileState idxBefore{true, *idxInfo}, hdrBefore{true, *hdrInfo};
  countEntry e;
  {
    auto it = s_->counts.find(key);
    bool known = it != s_->counts.end() && matches(it->second, idxBefore, hdrBefore);
    if (known) e = it->second;
    else s_->counts.erase(key);
    if (!known) e = countAll(*idx, *hdr, hdrBefore.info.size);
  }
  const std::int64_t slots = static_cast<std::int64_t>(idxBefore.info.size / jamIdxSize);

  std::int32_t baseNum = 1;
  bool hasJhd = false;
  if (auto jhd = jamOpenFile(base, ".jhd")) {
    hasJhd = true;
    baseNum = baseMsgOf(*jhd);
  }
  std::string head;
  if (hdrBefore.info.size >= jamJhdSize) {
    head.assign(jamJhdSize, '\0');
    auto got = hdr->ReadInto(0, head.data(), head.size());
    if (!got) return Fail(got.error());
    head.resize(*got);
  }
  jamLayout layout = jamLayoutOf(hasJhd, head, hdrBefore.info.size, slots, e.below);
  // A base header at the start of .jhr: the standard layout's, or a copy
  // that a jhd base keeps in step.
  bool jhrHeader = jamIsBaseHeader(head) && !e.below;
  if (layout == jamLayout::New) {
    // Nothing in .jhr is referenced yet (at most the remains of a creation
    // that was cut short): it becomes a standard base. The last-read file
    // first, so that a base with a header is never without it.
    auto jlr = jamOpenRW(base, ".jlr");
    if (!jlr) return Fail(jlr.error());
    head = newBaseHeader();
    if (auto s = hdr->WriteAt(0, head); !s) return Fail(s.error());
    layout = jamLayout::Standard;
    jhrHeader = true;
  } else if (layout == jamLayout::Standard && s_->withJlr.insert(key).second) {
    (void)jamOpenRW(base, ".jlr");  // a standard base has one; made when missing (looked at once a run)
  }
  if (layout == jamLayout::Standard) {
    auto v = static_cast<std::int32_t>(LoadU32(head.data() + jamJhdBaseMsg));
    baseNum = v > 0 ? v : 1;
  }
  const std::int64_t number = baseNum + slots;

  std::int64_t date = a.Date != 0 ? a.Date : platform::Now();

  // What this append has written so far, cut back unless it completes: the
  // files then end in whole records, as they were.
  struct undo {
    File* f;
    std::uint64_t size;
  };
  struct undoGuard {
    std::vector<undo> cuts;
    bool done = false;
    ~undoGuard() {
      if (done) return;
      for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) (void)it->f->Truncate(it->size);
    }
  } guard;
  auto appendTo = [&](File& f, std::string_view bytes, std::uint64_t at) -> Status {
    guard.cuts.push_back({&f, at});
    return f.WriteAt(at, bytes);
  };

  std::string text = jamBuildText(a);
  auto txtSize = txt->Size();
  std::uint64_t txtOff = txtSize ? *txtSize : 0;
  if (auto s = appendTo(*txt, text, txtOff); !s) return Fail(s.error());

  std::string subs = jamBuildSubs(a);
  jamFixedHdr fixed;
  fixed.SubLen = static_cast<std::uint32_t>(subs.size());
  // The CRCs are those of the subfields as stored (cut where they are).
  if (!a.MsgID.empty()) fixed.MsgIdCrc = jamTextCrc(jamSubText(a.MsgID));
  if (!a.ReplyID.empty()) fixed.ReplyCrc = jamTextCrc(jamSubText(a.ReplyID));
  fixed.Date = static_cast<std::uint32_t>(date);
  fixed.Num = static_cast<std::int32_t>(static_cast<std::uint32_t>(number));
  fixed.Attr = a.Attr != 0 ? a.Attr : (jamTypeLocal | jamLocal);
  if (a.Private) fixed.Attr |= jamPrivate;
  if (a.FAttach) fixed.Attr |= jamFAttach;
  if (a.KillSent) fixed.Attr |= jamKillSent;
  if (a.Crash) fixed.Attr |= jamCrash;
  fixed.TxtOff = static_cast<std::uint32_t>(txtOff);
  fixed.TxtLen = static_cast<std::uint32_t>(text.size());
  fixed.PwdCrc = jamNoPassword;
  std::string h = jamEncodeHdr(fixed) + subs;
  auto hdrSize = hdr->Size();
  std::uint64_t hdrOff = hdrSize ? *hdrSize : 0;
  if (auto s = appendTo(*hdr, h, hdrOff); !s) return Fail(s.error());

  // The receiver's CRC of the index is that of the subfield's bytes, in
  // whatever set the base keeps its names: a reader looking a name up
  // computes it from the name as the base shows it.
  char rec[jamIdxSize];
  StoreU32(rec, jamTextCrc(jamSubText(a.To)));
  StoreU32(rec + 4, static_cast<std::uint32_t>(hdrOff));
  const std::uint64_t idxOff = static_cast<std::uint64_t>(slots) * jamIdxSize;
  if (auto s = appendTo(*idx, std::string_view(rec, jamIdxSize), idxOff); !s) return Fail(s.error());
  guard.done = true;

  countAppended(e, *hdr, hdrOff + h.size(), slots, static_cast<std::int32_t>(static_cast<std::uint32_t>(hdrOff)));
  if (layout == jamLayout::Jhd) jamEnsureJhd(base, static_cast<std::int32_t>(e.active), baseNum);
  if (jhrHeader) {
    // Patched in place, like an attribute word; a failed write is ignored.
    char patch[8];
    StoreU32(patch, LoadU32(head.data() + jamJhdModCount) + 1);
    StoreU32(patch + 4, static_cast<std::uint32_t>(e.active));
    (void)hdr->WriteAt(jamJhdModCount, std::string_view(patch, 8));
  }

  fileState idxAfter = stateOf(*idx), hdrAfter = stateOf(*hdr);
  if (idxAfter.ok && hdrAfter.ok) {
    e.idxSize = idxAfter.info.size;
    e.idxTime = idxAfter.info.mtime_ns;
    e.hdrSize = hdrAfter.info.size;
    e.hdrTime = hdrAfter.info.mtime_ns;
    s_->below[key] = {e.idxSize, e.idxTime, e.below};
    s_->counts[key] = std::move(e);
  }
  return number;
}

void jamEnsureJhd(std::string_view base, std::int32_t active, std::int32_t baseNum) {
  auto f = jamOpenRW(base, ".jhd");
  if (!f) return;
  std::string b(jamJhdSize, '\0');
  bool read = false;
  auto size = f->Size();
  if (size && *size >= 24) {
    if (auto head = f->ReadAt(0, 24); head && head->size() == 24) {
      b.replace(0, 24, *head);
      read = true;
    }
  }
  b.replace(0, 4, std::string_view("JAM\0", 4));
  if (!read) StoreU32(b.data() + jamJhdPwdCrc, jamNoPassword);
  if (LoadU32(b.data() + jamJhdCreated) == 0)
    StoreU32(b.data() + jamJhdCreated, static_cast<std::uint32_t>(platform::Now()));
  StoreU32(b.data() + jamJhdModCount, LoadU32(b.data() + jamJhdModCount) + 1);
  StoreU32(b.data() + jamJhdActive, static_cast<std::uint32_t>(active));
  if (LoadU32(b.data() + jamJhdBaseMsg) == 0)
    StoreU32(b.data() + jamJhdBaseMsg, static_cast<std::uint32_t>(baseNum > 0 ? baseNum : 1));
  (void)f->WriteAt(0, b);
}

Status jamWriter::ChangeAttr(std::string_view base, std::int64_t num,
                            const std::function<std::uint32_t(std::uint32_t)>& fn) {
  if (num <= 0) return Ok();
  if (!jamOpenFile(base, ".jdx")) return Ok();  // no index: no message
  auto held = Lock(base);
  if (!held) return Fail(held.error());
  return held->ChangeAttr(num, fn);
}

Status jamWriter::SetSent(std::string_view base, std::int64_t num) {
  return ChangeAttr(base, num, [](std::uint32_t w) { return w | jamSent; });
}

Result<jamBaseLock> jamWriter::Lock(std::string_view base) {
  auto hdr = jamOpenRW(base, ".jhr");
  if (!hdr) return Fail(hdr.error());
  if (auto s = lockJhr(*hdr, base); !s) return Fail(s.error());
  return jamBaseLock(*this, jamBase(base), std::move(*hdr));
}

Status jamChangeAttr(std::string_view base, std::int64_t num,
                     const std::function<std::uint32_t(std::uint32_t)>& fn) {
  return jamWriter().ChangeAttr(base, num, fn);
}

jamBaseLock::jamBaseLock(jamBaseLock&& o) noexcept
    : w_(o.w_), base_(std::move(o.base_)), hdr_(std::move(o.hdr_)),
      idx_(std::move(o.idx_)),
      jhd_(std::move(o.jhd_)),
      jhdWritable_(o.jhdWritable_),
      jhrHeader_(o.jhrHeader_),
      baseNum_(o.baseNum_),
      slots_(o.slots_) {}

jamBaseLock::~jamBaseLock() {
  if (hdr_.is_open()) (void)hdr_.Unlock(0, 1);
}

Status jamBaseLock::SetSent(std::int64_t num) {
  return ChangeAttr(num, [](std::uint32_t w) { return w | jamSent; });
}

bool jamBaseLock::prepare() {
  // What the changes under this lock need to know of the base is learnt
  // once: while the lock is held nobody else changes the base, and these
  // changes touch only attribute words and modification counters.
  if (idx_) return true;
  auto idx = jamOpenFile(base_, ".jdx");
  if (!idx) return false;  // no index: no message
  idx_ = std::move(*idx);
  if (auto rw = openExistingRW(base_, ".jhd")) {
    jhd_ = std::move(*rw);
    jhdWritable_ = true;
  } else if (auto ro = jamOpenFile(base_, ".jhd")) {
    jhd_ = std::move(*ro);
  }
  // Numbered as the readers number it (jamBaseMsg).
  baseNum_ = jhd_ ? baseMsgOf(*jhd_) : 1;
  slots_ = idxSlots(*idx_);
  // A base header at the start of .jhr (the standard layout's, or a copy
  // that a jhd base keeps in step) has its counter raised too.
  std::string head(jamJhdSize, '\0');
  auto got = hdr_.ReadInto(0, head.data(), head.size());
  jhrHeader_ = got && *got == head.size() && jamIsBaseHeader(head) && !w_->s_->idxBelow(base_, *idx_);
  return true;
}

Status jamBaseLock::ChangeAttr(std::int64_t num, const std::function<std::uint32_t(std::uint32_t)>& fn) {
  if (num <= 0 || !prepare()) return Ok();
  jamLoc loc = jamFindMsg(&*idx_, &hdr_, baseNum_, num, slots_);
  if (!loc.Found) return Ok();
  return patch(loc, fn);
}

Status jamBaseLock::SetSent(std::int64_t num, const MsgHeader& where) {
  if (num <= 0 || !prepare()) return Ok();
  // The slot test of jamFindMsg, at the place the reader saw.
  if (where.Slot >= 0 && where.Slot < slots_ && where.Offset >= 0) {
    char rec[jamIdxSize];
    char b[jamMsgHdrSize];
    auto r = idx_->ReadInto(static_cast<std::uint64_t>(where.Slot) * jamIdxSize, rec, sizeof rec);
    auto h = hdr_.ReadInto(static_cast<std::uint64_t>(where.Offset), b, sizeof b);
    jamFixedHdr fixed;
    if (r && *r == sizeof rec && static_cast<std::int32_t>(LoadU32(rec + 4)) == where.Offset && h &&
        jamLiveHdr(std::string_view(b, *h), &fixed) && (fixed.Num > 0 ? fixed.Num : baseNum_ + where.Slot) == num)
      return patch({where.Offset, baseNum_ + where.Slot, true}, [](std::uint32_t w) { return w | jamSent; });
  }
  return SetSent(num);
}

Status jamBaseLock::patch(const jamLoc& loc, const std::function<std::uint32_t(std::uint32_t)>& fn) {
  File& hdr = hdr_;
  // A count the writer remembers is kept valid across our own patch.
  auto& counts = w_->s_->counts;
  const bool counted = counts.count(base_) > 0;
  fileState idxBefore, hdrBefore;
  if (counted) idxBefore = stateOf(*idx_), hdrBefore = stateOf(hdr);
  char w[4];
  auto got = hdr.ReadInto(static_cast<std::uint64_t>(loc.Offset) + jamHdrAttr, w, sizeof w);
  if (!got) return Fail(got.error());
  if (*got != sizeof w) return Ok();  // found, so this cannot happen short of a cut under us
  std::uint32_t old = LoadU32(w);
  std::uint32_t now = fn(old);
  if (now == old) return Ok();
  char b[4];
  StoreU32(b, now);
  if (auto s = hdr.WriteAt(static_cast<std::uint64_t>(loc.Offset) + jamHdrAttr, std::string_view(b, 4)); !s)
    return s;

  // Tell other programs that the base changed.
  if (jhd_ && jhdWritable_) bumpModCounter(*jhd_);
  if (jhrHeader_) bumpModCounter(hdr);

  if (!counted) return Ok();
  auto it = counts.find(base_);
  fileState hdrAfter = stateOf(hdr);
  // The message was live (found). When it is now deleted, count again next
  // time: more than one slot may point at the same header.
  if (!matches(it->second, idxBefore, hdrBefore) || !hdrAfter.ok || (now & jamDeleted) != 0) {
    counts.erase(it);
    return Ok();
  }
  it->second.hdrSize = hdrAfter.info.size;
  it->second.hdrTime = hdrAfter.info.mtime_ns;
  return Ok();
}

Status jamSetAttrBit(std::string_view base, std::int64_t num, std::uint32_t bit) {
  return jamChangeAttr(base, num, [bit](std::uint32_t w) { return w | bit; });
}

Status SetSent(std::string_view base, std::int64_t num) { return jamSetAttrBit(base, num, jamSent); }

std::uint32_t jamTextCrc(std::string_view text) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char c : text) {
    auto o = static_cast<std::uint8_t>(c);
    if (o >= 'A' && o <= 'Z') o = static_cast<std::uint8_t>(o + 0x20);
    crc = base::Update(crc, o);
  }
  return crc;
}

}  // namespace quorvin::jam
