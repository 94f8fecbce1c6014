#include "jam/jam_rw.h"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/codec.h"
#include "base/crc.h"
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
  bool idxAtZero = false;  // some index record points at .jhr offset 0
  // Slots whose header does not lie wholly inside .jhr yet; appending to
  // .jhr may make them readable.
  std::vector<std::pair<std::int64_t, std::int32_t>> dangling;
};

std::mutex& cacheMu() {
  static std::mutex mu;
  return mu;
}
std::unordered_map<std::string, countEntry>& cache() {
  static std::unordered_map<std::string, countEntry> c;
  return c;
}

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
    if (off == 0) e.idxAtZero = true;
    jamFixedHdr h;
    if (jamLiveHdr(b, &h)) ++e.active;
    if (static_cast<std::uint64_t>(off) + jamMsgHdrSize > hdrSize) e.dangling.emplace_back(slot, off);
  });
  return e;
}

// Whether the slot with header offset off counts as live, reading the file.
bool liveAt(const File& hdr, std::int32_t off) {
  if (off < 0) return false;
  auto b = hdr.ReadAt(static_cast<std::uint64_t>(off), jamMsgHdrSize);
  jamFixedHdr h;
  return b && jamLiveHdr(*b, &h);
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
  if (off == 0) e.idxAtZero = true;
  settle(slot, off);
  e.dangling = std::move(still);
}

// The base header copy at the start of .jhr, when the base has one: its first
// 24 bytes.
std::optional<std::string> jhrBaseHeader(const File& hdr, std::uint64_t hdrSize, const countEntry& e) {
  if (hdrSize < jamJhdSize || e.idxAtZero) return std::nullopt;
  auto b = hdr.ReadAt(0, 24);
  if (!b || b->size() < 24 || std::string_view(*b).substr(0, 4) != std::string_view("JAM\0", 4))
    return std::nullopt;
  return std::move(*b);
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
  std::string src = a.Body;
  if (!src.empty() && src.back() != '\n' && src.back() != '\r') src += "\r\n";
  std::string out;
  out.reserve(src.size() + src.size() / 16 + 16);
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (src[i] == '\n' && (i == 0 || src[i - 1] != '\r')) out.push_back('\r');
    out.push_back(src[i]);
  }
  for (const auto& k : a.Kludges) {
    out.push_back('\x01');
    out.append(k);
    out.push_back('\r');
  }
  return out;
}

std::string jamBuildSubs(const Article& a) {
  std::string out;
  putSub(out, jamSubFrom, a.From);
  putSub(out, jamSubTo, a.To);
  putSub(out, jamSubSubject, a.Subject);
  if (!a.Orig.empty()) putSub(out, jamSubOrig, a.Orig);
  if (!a.Dest.empty()) putSub(out, jamSubDest, a.Dest);
  if (!a.MsgID.empty()) putSub(out, jamSubMsgID, a.MsgID);
  if (!a.ReplyID.empty()) putSub(out, jamSubReplyID, a.ReplyID);
  return out;
}

Result<std::int64_t> AppendMsg(std::string_view base, const Article& a) {
  auto idx = jamOpenRW(base, ".jdx");
  if (!idx) return Fail(idx.error());
  auto hdr = jamOpenRW(base, ".jhr");
  if (!hdr) return Fail(hdr.error());
  auto txt = jamOpenRW(base, ".jdt");
  if (!txt) return Fail(txt.error());

  // The count as it stands before this append: remembered, or walked.
  const std::string key = jamBase(base);
  fileState idxBefore = stateOf(*idx), hdrBefore = stateOf(*hdr);
  countEntry e;
  {
    std::lock_guard<std::mutex> lock(cacheMu());
    auto it = cache().find(key);
    bool known = it != cache().end() && matches(it->second, idxBefore, hdrBefore);
    if (known) e = it->second;
    else cache().erase(key);
    if (!known) e = countAll(*idx, *hdr, hdrBefore.info.size);
  }

  auto jhrCopy = jhrBaseHeader(*hdr, hdrBefore.info.size, e);
  std::int32_t baseNum = jamBaseMsg(base);
  if (jhrCopy && !jamOpenFile(base, ".jhd")) {
    auto v = static_cast<std::int32_t>(LoadU32(jhrCopy->data() + jamJhdBaseMsg));
    baseNum = v > 0 ? v : 1;
  }
  const std::int64_t slots = idxBefore.ok ? static_cast<std::int64_t>(idxBefore.info.size / jamIdxSize) : 0;
  const std::int64_t number = baseNum + slots;

  std::int64_t date = a.Date != 0 ? a.Date : platform::Now();

  std::string text = jamBuildText(a);
  auto txtSize = txt->Size();
  std::uint64_t txtOff = txtSize ? *txtSize : 0;
  if (auto s = txt->WriteAt(txtOff, text); !s) return Fail(s.error());

  std::string subs = jamBuildSubs(a);
  std::uint32_t attr = a.Attr != 0 ? a.Attr : (jamTypeLocal | jamLocal);
  if (a.Private) attr |= jamPrivate;
  if (a.FAttach) attr |= jamFAttach;
  if (a.KillSent) attr |= jamKillSent;
  if (a.Crash) attr |= jamCrash;
  std::string h(jamMsgHdrSize, '\0');
  h.replace(0, 4, std::string_view("JAM\0", 4));
  StoreU16(h.data() + 4, 1);
  StoreU32(h.data() + jamHdrSubLen, static_cast<std::uint32_t>(subs.size()));
  StoreU32(h.data() + jamHdrDate, static_cast<std::uint32_t>(date));
  StoreU32(h.data() + jamHdrNum, static_cast<std::uint32_t>(number));
  StoreU32(h.data() + jamHdrAttr, attr);
  StoreU32(h.data() + jamHdrTxtOff, static_cast<std::uint32_t>(txtOff));
  StoreU32(h.data() + jamHdrTxtLen, static_cast<std::uint32_t>(text.size()));
  h += subs;
  auto hdrSize = hdr->Size();
  std::uint64_t hdrOff = hdrSize ? *hdrSize : 0;
  if (auto s = hdr->WriteAt(hdrOff, h); !s) return Fail(s.error());

  char rec[jamIdxSize];
  StoreU32(rec, static_cast<std::uint32_t>(base::Jam(a.To)));
  StoreU32(rec + 4, static_cast<std::uint32_t>(hdrOff));
  if (auto s = idx->WriteAt(static_cast<std::uint64_t>(slots) * jamIdxSize, std::string_view(rec, jamIdxSize)); !s)
    return Fail(s.error());

  countAppended(e, *hdr, hdrOff + h.size(), slots, static_cast<std::int32_t>(static_cast<std::uint32_t>(hdrOff)));
  jamEnsureJhd(base, static_cast<std::int32_t>(e.active), baseNum);
  if (jhrCopy) {
    // Patched in place, like an attribute word; a failed write is ignored.
    char patch[8];
    StoreU32(patch, LoadU32(jhrCopy->data() + jamJhdModCount) + 1);
    StoreU32(patch + 4, static_cast<std::uint32_t>(e.active));
    (void)hdr->WriteAt(jamJhdModCount, std::string_view(patch, 8));
  }

  fileState idxAfter = stateOf(*idx), hdrAfter = stateOf(*hdr);
  if (idxAfter.ok && hdrAfter.ok) {
    e.idxSize = idxAfter.info.size;
    e.idxTime = idxAfter.info.mtime_ns;
    e.hdrSize = hdrAfter.info.size;
    e.hdrTime = hdrAfter.info.mtime_ns;
    std::lock_guard<std::mutex> lock(cacheMu());
    cache()[key] = std::move(e);
  }
  return number;
}

void jamEnsureJhd(std::string_view base, std::int32_t active, std::int32_t baseNum) {
  auto f = jamOpenRW(base, ".jhd");
  if (!f) return;
  std::string b(jamJhdSize, '\0');
  auto size = f->Size();
  if (size && *size >= 24) {
    if (auto head = f->ReadAt(0, 24); head && head->size() == 24) b.replace(0, 24, *head);
  }
  b.replace(0, 4, std::string_view("JAM\0", 4));
  if (LoadU32(b.data() + jamJhdCreated) == 0)
    StoreU32(b.data() + jamJhdCreated, static_cast<std::uint32_t>(platform::Now()));
  StoreU32(b.data() + jamJhdModCount, LoadU32(b.data() + jamJhdModCount) + 1);
  StoreU32(b.data() + jamJhdActive, static_cast<std::uint32_t>(active));
  if (LoadU32(b.data() + jamJhdBaseMsg) == 0)
    StoreU32(b.data() + jamJhdBaseMsg, static_cast<std::uint32_t>(baseNum > 0 ? baseNum : 1));
  (void)f->WriteAt(0, b);
}

void jamChangeAttr(std::string_view base, std::int64_t num,
                   const std::function<std::uint32_t(std::uint32_t)>& fn) {
  if (num <= 0) return;
  auto idx = jamOpenFile(base, ".jdx");
  if (!idx) return;
  auto hdr = jamOpenRW(base, ".jhr");
  if (!hdr) return;
  fileState idxBefore = stateOf(*idx), hdrBefore = stateOf(*hdr);
  jamLoc loc = jamFindMsg(&*idx, &*hdr, jamBaseMsg(base), num, idxSlots(*idx));
  if (!loc.Found) return;
  auto w = hdr->ReadAt(static_cast<std::uint64_t>(loc.Offset) + jamHdrAttr, 4);
  if (!w || w->size() != 4) return;
  std::uint32_t old = LoadU32(w->data());
  std::uint32_t now = fn(old);
  char b[4];
  StoreU32(b, now);
  bool written = hdr->WriteAt(static_cast<std::uint64_t>(loc.Offset) + jamHdrAttr, std::string_view(b, 4)).has_value();

  // Keep a remembered count valid across our own patch.
  std::lock_guard<std::mutex> lock(cacheMu());
  auto it = cache().find(jamBase(base));
  if (it == cache().end()) return;
  fileState hdrAfter = stateOf(*hdr);
  if (!matches(it->second, idxBefore, hdrBefore) || !hdrAfter.ok) {
    cache().erase(it);
    return;
  }
  // The message was live (found). When it is now deleted, count again next
  // time: more than one slot may point at the same header.
  if (written && (now & jamDeleted) != 0) {
    cache().erase(it);
    return;
  }
  it->second.hdrSize = hdrAfter.info.size;
  it->second.hdrTime = hdrAfter.info.mtime_ns;
}

void jamSetAttrBit(std::string_view base, std::int64_t num, std::uint32_t bit) {
  jamChangeAttr(base, num, [bit](std::uint32_t w) { return w | bit; });
}

void SetSent(std::string_view base, std::int64_t num) { jamSetAttrBit(base, num, jamSent); }

void jamForgetCounts() {
  std::lock_guard<std::mutex> lock(cacheMu());
  cache().clear();
}

}  // namespace quorvin::jam
