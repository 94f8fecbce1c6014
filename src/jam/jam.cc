/*
 * Reads JAM message bases kept as sibling files of one base path: .jhd, .jhr, .jdx and .jdt. Each
 * index record in .jdx holds, at byte 4, the offset of a fixed header in .jhr. That header is
 * followed by its subfield block and points at its text in .jdt. The free functions open these
 * parts, decode and encode headers, find a message by number and build an Article from what can be
 * read. Reader opens a base once, walks the index for live headers and counts, then serves Find
 * and Read through two caching blockReaders. Layout detection decides whether .jhr begins with a
 * base header.
 */
#include "jam/jam.h"

#include <algorithm>

#include "base/codec.h"
#include "base/text.h"
#include "platform/path.h"
#include "platform/present.h"

namespace quorvin::jam {
namespace {

using base::LoadU32;
using platform::File;

// 1 << 20 is 1,048,576 bytes. It is also the size above which blockReader::Get reads straight into
// big_ instead of its cache, and the most bytes of index records one walk step reads.
constexpr std::size_t kBlock = 1 << 20;  // a read that goes on where the last one ended
// 4096 bytes, and also the slack past the cached block's end within which a read still counts as
// going on.
constexpr std::size_t kSmall = 4096;     // a first read, or one after a jump

using fixedHdr = jamFixedHdr;
bool liveHdr(std::string_view b, fixedHdr* h) { return jamLiveHdr(b, h); }

// A positive number in the header wins; zero or negative falls back to the slot's place, e.g.
// baseNum 100 and slot 5 give 105.
std::int64_t numberOf(const fixedHdr& h, std::int64_t baseNum, std::int64_t slot) {
  return h.Num > 0 ? h.Num : baseNum + slot;
}

// Exactly n bytes at off, or nothing. Only for small n (a header, a subfield
// block): the buffer is reserved before the file's size is known.
std::optional<std::string> readExact(const File& f, std::int64_t off, std::size_t n) {
  // A negative offset, as an index record with no header gives, reads nothing.
  if (off < 0) return std::nullopt;
  std::string r(n, '\0');
  auto got = f.ReadInto(static_cast<std::uint64_t>(off), r.data(), n);
  // A short read, as at the end of the file, is a failure here, never a partial result.
  if (!got || *got != n) return std::nullopt;
  return r;
}

// Builds the Article of a live header. subs is the subfield block when it was
// read; text the bytes of the text that could be read.
Article buildArticle(const fixedHdr& h, const std::string_view* subs, std::string_view text,
                     std::int64_t fallback) {
  Article a;
  // Set only when the header promised text and fewer bytes came, e.g. TxtLen 500 with 320 bytes
  // read.
  a.TextCut = h.TxtLen > 0 && text.size() < h.TxtLen;
  a.Num = h.Num == 0 ? fallback : h.Num;
  a.Date = static_cast<std::int64_t>(h.Date);
  a.Attr = h.Attr;
  a.Private = (h.Attr & jamPrivate) != 0;
  a.Received = (h.Attr & jamRcvd) != 0;
  a.Sent = (h.Attr & jamSent) != 0;
  a.KillSent = (h.Attr & jamKillSent) != 0;
  a.Crash = (h.Attr & jamCrash) != 0;
  a.FAttach = (h.Attr & jamFAttach) != 0;
  // Without a complete subfield block the address, name, ID and subject fields stay empty.
  if (subs) parseJamSubs(*subs, a);
  // Kludge lines are split off first, so Bytes and Lines below count the body alone.
  if (!text.empty()) {
    jamText t = splitJamText(text);
    a.Body = std::move(t.Body);
    a.Kludges = std::move(t.Kludges);
  }
  a.Bytes = static_cast<std::int64_t>(a.Body.size());
  if (!a.Body.empty()) {
    // Newlines plus one, less one for a trailing newline: "a\nb" and "a\nb\n" both give 2.
    a.Lines = 1 + std::count(a.Body.begin(), a.Body.end(), '\n');
    if (a.Body.back() == '\n') --a.Lines;
  }
  return a;
}

// Any nonzero length asks for the block; callers use it only when all of it could be read.
bool wantSubs(const fixedHdr& h) { return h.SubLen >= 1; }

// The slot test of jamFindMsg for a slot whose index record is known; the
// header's bytes come through a block reader.
bool slotHolds(const File& hdr, blockReader& blocks, std::int64_t baseNum, std::int64_t num, std::int64_t slot,
               std::int32_t hdrOff) {
  // A negative index offset marks a slot with no header.
  if (hdrOff < 0) return false;
  fixedHdr h;
  // The same two tests as the dense guess: the header is live and its number, its own or the
  // slot's, is the one sought.
  return liveHdr(blocks.Get(hdr, static_cast<std::uint64_t>(hdrOff), jamMsgHdrSize), &h) &&
         numberOf(h, baseNum, slot) == num;
}

// Upper-cases ASCII letters only, so ".jhr" becomes ".JHR"; other bytes are left as they are.
std::string upperExt(std::string_view ext) {
  std::string e(ext);
  for (char& c : e)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return e;
}

// Tries the extension as written, then in upper case; when both fail, the second attempt's error
// is returned.
Result<File> openTwice(std::string_view base, std::string_view ext, unsigned mode) {
  std::string b = jamBase(base);
  auto f = File::Open(b + std::string(ext), mode, 0644);
  if (f) return f;
  return File::Open(b + upperExt(ext), mode, 0644);
}

// base + ext opened for reading; nullopt when the base has no such file.
Result<std::optional<File>> openPart(std::string_view base, std::string_view ext) {
  return platform::PresentOrError(jamBase(base) + std::string(ext), openTwice(base, ext, File::kRead));
}

}  // namespace

// Checks only the length and the first three signature bytes; fields the decoder does not set keep
// whatever *h held.
bool jamDecodeHdr(std::string_view b, jamFixedHdr* h) {
  if (b.size() < jamMsgHdrSize || b.substr(0, 3) != "JAM") return false;
  const char* p = b.data();
  h->SubLen = LoadU32(p + jamHdrSubLen);
  h->Date = LoadU32(p + jamHdrDate);
  h->Num = static_cast<std::int32_t>(LoadU32(p + jamHdrNum));
  h->Attr = LoadU32(p + jamHdrAttr);
  h->TxtOff = LoadU32(p + jamHdrTxtOff);
  h->TxtLen = LoadU32(p + jamHdrTxtLen);
  h->MsgIdCrc = LoadU32(p + jamHdrMsgIdCrc);
  h->ReplyCrc = LoadU32(p + jamHdrReplyCrc);
  h->PwdCrc = LoadU32(p + jamHdrPwdCrc);
  return true;
}

// Writes the four-byte signature with its NUL, a 16-bit 1 at offset 4, and each field at the
// offset jamDecodeHdr reads it from; all other bytes stay zero.
std::string jamEncodeHdr(const jamFixedHdr& h) {
  std::string b(jamMsgHdrSize, '\0');
  b.replace(0, 4, std::string_view("JAM\0", 4));
  char* p = b.data();
  base::StoreU16(p + 4, 1);
  base::StoreU32(p + jamHdrSubLen, h.SubLen);
  base::StoreU32(p + jamHdrMsgIdCrc, h.MsgIdCrc);
  base::StoreU32(p + jamHdrReplyCrc, h.ReplyCrc);
  base::StoreU32(p + jamHdrDate, h.Date);
  base::StoreU32(p + jamHdrNum, static_cast<std::uint32_t>(h.Num));
  base::StoreU32(p + jamHdrAttr, h.Attr);
  base::StoreU32(p + jamHdrTxtOff, h.TxtOff);
  base::StoreU32(p + jamHdrTxtLen, h.TxtLen);
  base::StoreU32(p + jamHdrPwdCrc, h.PwdCrc);
  return b;
}

// A header that decodes but carries the deleted flag counts as absent everywhere in this file.
bool jamLiveHdr(std::string_view b, jamFixedHdr* h) { return jamDecodeHdr(b, h) && (h->Attr & jamDeleted) == 0; }

// Calls fn once per index record in slot order with the slot, the header offset and up to
// jamMsgHdrSize header bytes; the bytes are empty for a negative offset or one past .jhr's end.
void jamWalkIndex(const File& idx, const File& hdr, std::int64_t slots,
                  const std::function<void(std::int64_t, std::int32_t, std::string_view)>& fn) {
  auto hsize = hdr.Size();
  blockReader headers;
  // An unknown .jhr size makes every header view empty, so fn still runs for each record but sees
  // no header.
  headers.Reset(hsize ? *hsize : 0);
  if (slots <= 0) return;
  const auto perBlock = std::min(slots, static_cast<std::int64_t>(kBlock / jamIdxSize));
  std::vector<char> block(static_cast<std::size_t>(perBlock) * jamIdxSize);
  for (std::int64_t start = 0; start < slots;) {
    auto want = static_cast<std::size_t>(std::min(perBlock, slots - start)) * jamIdxSize;
    auto got = idx.ReadInto(static_cast<std::uint64_t>(start) * jamIdxSize, block.data(), want);
    if (!got) return;
    // A trailing partial record is dropped.
    std::size_t recs = *got / jamIdxSize;
    for (std::size_t i = 0; i < recs; ++i) {
      auto off = static_cast<std::int32_t>(LoadU32(block.data() + i * jamIdxSize + 4));
      std::string_view b;
      if (off >= 0) b = headers.Get(hdr, static_cast<std::uint64_t>(off), jamMsgHdrSize);
      fn(start + static_cast<std::int64_t>(i), off, b);
    }
    // A short read means the index ended early; the walk stops after the whole records it got.
    if (*got < want) return;
    start += static_cast<std::int64_t>(recs);
  }
}

// Trims the path and drops trailing separators, so "base/" and "base" name the same files.
std::string jamBase(std::string_view path) {
  return platform::StripTrailingSeps(base::Trim(path));
}

Result<File> jamOpenFile(std::string_view base, std::string_view ext) {
  return openTwice(base, ext, File::kRead);
}

Result<File> jamOpenRW(std::string_view base, std::string_view ext) {
  return openTwice(base, ext, File::kRead | File::kWrite | File::kCreate);
}

// A missing .jhd, one shorter than 24 bytes or a non-positive value all give 1; only an error
// opening the file fails.
Result<std::int32_t> jamBaseMsg(std::string_view base) {
  auto f = openPart(base, ".jhd");
  if (!f) return Fail(f.error());
  if (!*f) return 1;
  auto b = readExact(**f, 0, 24);
  if (!b) return 1;
  auto v = static_cast<std::int32_t>(LoadU32(b->data() + jamJhdBaseMsg));
  return v > 0 ? v : 1;
}

Result<std::uint32_t> jamCreated(std::string_view base) {
  auto jhd = openPart(base, ".jhd");
  if (!jhd) return Fail(jhd.error());
  if (*jhd) {
    auto b = readExact(**jhd, 0, 8);
    // A .jhd that is short or lacks the signature gives 0.
    if (b && b->compare(0, 4, std::string_view("JAM\0", 4)) == 0) return LoadU32(b->data() + jamJhdCreated);
    return 0u;
  }
  auto jhr = openPart(base, ".jhr");
  if (!jhr) return Fail(jhr.error());
  // Without .jhd only a standard base has a base header: in the jhd layout
  // .jhr begins with a message header.
  if (!*jhr || jamDetectLayout(base) != jamLayout::Standard) return 0u;
  auto b = readExact(**jhr, 0, 8);
  return b ? LoadU32(b->data() + jamJhdCreated) : 0u;
}

// Counts whole records only; an unknown size gives 0 slots.
std::int64_t idxSlots(const File& idx) {
  auto size = idx.Size();
  if (!size) return 0;
  return static_cast<std::int64_t>(*size / jamIdxSize);
}

Result<AreaStats> Stats(std::string_view base) {
  auto r = Reader::Open(base);
  if (!r) return Fail(r.error());
  return r->Stats();
}

// Reads just through the base-number field. A short file, a missing signature or a non-positive
// value gives 0, which callers treat as no second guess.
std::int32_t jamJhrBaseNum(const File& hdr) {
  char b[jamJhdBaseMsg + 4];
  auto got = hdr.ReadInto(0, b, sizeof b);
  if (!got || *got != sizeof b || std::string_view(b, 4) != std::string_view("JAM\0", 4)) return 0;
  auto v = static_cast<std::int32_t>(LoadU32(b + jamJhdBaseMsg));
  return v > 0 ? v : 0;
}

jamLoc jamFindMsg(const File* idx, const File* hdr, std::int64_t baseNum, std::int64_t num, std::int64_t n) {
  // An empty jamLoc means not found: a non-positive number, no slots or a missing file end the
  // search at once.
  if (num <= 0 || n <= 0 || !idx || !hdr) return {};
  // Where the message lies when numbers are dense, counted from `from`.
  auto dense = [&](std::int64_t from) -> jamLoc {
    // e.g. from 100 and num 105 give slot 5, whose record lies at 5 × jamIdxSize.
    std::int64_t s = num - from;
    if (s < 0 || s >= n) return {};
    auto rec = readExact(*idx, s * static_cast<std::int64_t>(jamIdxSize), jamIdxSize);
    if (!rec) return {};
    auto off = static_cast<std::int32_t>(LoadU32(rec->data() + 4));
    auto b = off >= 0 ? readExact(*hdr, off, jamMsgHdrSize) : std::nullopt;
    fixedHdr h;
    if (b && liveHdr(*b, &h) && numberOf(h, baseNum, s) == num) return {off, baseNum + s, true};
    return {};
  };
  if (jamLoc l = dense(baseNum); l.Found) return l;
  // A standard base keeps its base number in the base header at the start of
  // .jhr: a base that was purged and renumbered counts its slots from there.
  // Only a guess, like the one above (a jhd-layout .jhr begins with a
  // message header, whose bytes there are a CRC): the slot test decides.
  if (std::int32_t other = jamJhrBaseNum(*hdr); other > 0 && other != baseNum)
    if (jamLoc l = dense(other); l.Found) return l;
  // Otherwise the first slot that holds it.
  auto hsize = hdr->Size();
  blockReader blocks;
  blocks.Reset(hsize ? *hsize : 0);
  // The fallback scan reads jamIdxChunk records at a time and tests each slot's header through one
  // cached blockReader.
  std::vector<char> block(jamIdxChunk * jamIdxSize);
  for (std::int64_t start = 0; start < n;) {
    auto got = idx->ReadInto(static_cast<std::uint64_t>(start) * jamIdxSize, block.data(), block.size());
    std::size_t bytes = got ? *got : 0;
    std::size_t recs = bytes / jamIdxSize;
    for (std::size_t i = 0; i < recs; ++i) {
      std::int64_t slot = start + static_cast<std::int64_t>(i);
      // Stops at n even when the index holds more records.
      if (slot >= n) return {};
      auto off = static_cast<std::int32_t>(LoadU32(block.data() + i * jamIdxSize + 4));
      if (off >= 0 && slotHolds(*hdr, blocks, baseNum, num, slot, off)) return {off, baseNum + slot, true};
    }
    // A failed or short read ends the scan.
    if (!got || bytes < block.size()) break;
    start += static_cast<std::int64_t>(recs);
  }
  return {};
}

// A missing .jdx or .jhr means no such message rather than an error; a missing .jdt still gives
// the article, with empty text.
Result<std::optional<Article>> ReadMsg(std::string_view base, std::int64_t num) {
  if (num <= 0) return std::optional<Article>();
  auto idx = openPart(base, ".jdx");
  if (!idx) return Fail(idx.error());
  if (!*idx) return std::optional<Article>();
  auto hdr = openPart(base, ".jhr");
  if (!hdr) return Fail(hdr.error());
  if (!*hdr) return std::optional<Article>();
  auto txt = openPart(base, ".jdt");
  if (!txt) return Fail(txt.error());
  auto baseNum = jamBaseMsg(base);
  if (!baseNum) return Fail(baseNum.error());
  jamLoc loc = jamFindMsg(&**idx, &**hdr, *baseNum, num, idxSlots(**idx));
  if (!loc.Found) return std::optional<Article>();
  return articleAt(**hdr, *txt ? &**txt : nullptr, loc.Offset, loc.Num);
}

// loc is the header's offset in .jhr; fallback is the number used when the header's is zero.
std::optional<Article> articleAt(const File& hdr, const File* txt, std::int64_t loc, std::int64_t fallback) {
  auto raw = readExact(hdr, loc, jamMsgHdrSize);
  fixedHdr h;
  if (!raw || !liveHdr(*raw, &h)) return std::nullopt;
  std::optional<std::string> subs;
  if (wantSubs(h)) {
    // ReadAt never reserves more than .jhr holds there; a block that is not
    // all there is not read.
    auto b = hdr.ReadAt(static_cast<std::uint64_t>(loc) + jamMsgHdrSize, h.SubLen);
    // A short subfield block is dropped whole, so no field is filled from part of it.
    if (b && b->size() == h.SubLen) subs = std::move(*b);
  }
  std::string text;
  if (txt && h.TxtLen > 0) {
    // ReadAt never reserves more than the file holds at that offset; what
    // is missing makes the article's TextCut.
    if (auto t = txt->ReadAt(h.TxtOff, h.TxtLen)) text = std::move(*t);
  }
  std::string_view sv;
  if (subs) sv = *subs;
  return buildArticle(h, subs ? &sv : nullptr, text, fallback);
}

void parseJamSubs(std::string_view buf, Article& a) {
  std::size_t p = 0;
  // Each subfield is a 16-bit id at p and a 32-bit length at p+4, followed by its data from p+8.
  while (p + 8 <= buf.size()) {
    std::uint16_t id = base::LoadU16(buf.data() + p);
    std::uint32_t len = LoadU32(buf.data() + p + 4);
    // A length that runs past the buffer ends parsing; the test is written so that p + 8 + len
    // cannot overflow.
    if (len > buf.size() - p - 8) break;
    std::string_view data = buf.substr(p + 8, len);
    while (!data.empty() && data.back() == '\0') data.remove_suffix(1);
    switch (id) {
      // Addresses and IDs are trimmed, while names and subject are kept as stored; unknown ids are
      // skipped, and a repeated id overwrites the earlier value.
      case jamSubOrig: a.Orig = base::Trim(data); break;
      case jamSubDest: a.Dest = base::Trim(data); break;
      case jamSubFrom: a.From = std::string(data); break;
      case jamSubTo: a.To = std::string(data); break;
      case jamSubMsgID: a.MsgID = base::Trim(data); break;
      case jamSubReplyID: a.ReplyID = base::Trim(data); break;
      case jamSubSubject: a.Subject = std::string(data); break;
      default: break;
    }
    p += 8 + len;
  }
}

// Splits on CR, LF or CRLF. Lines starting with \x01 go to Kludges without that byte; all other
// lines join Body with LF, e.g. "\x01MSGID: x\rHi\r\nthere" gives one kludge and the body
// "Hi\nthere".
jamText splitJamText(std::string_view raw) {
  jamText t;
  t.Body.reserve(raw.size());
  bool firstBody = true;
  auto line = [&](std::string_view l) {
    if (!l.empty() && l.front() == '\x01') {
      t.Kludges.emplace_back(l.substr(1));
      return;
    }
    if (!firstBody) t.Body.push_back('\n');
    t.Body.append(l);
    firstBody = false;
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\r' && c != '\n') continue;
    line(raw.substr(start, i - start));
    // CRLF counts as one break, but LF then CR counts as two.
    if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // The last piece is always passed, so text ending in a break adds an empty line: "Hi\r" gives
  // the body "Hi\n", while empty text gives an empty body.
  line(raw.substr(start));
  return t;
}

// ---- blockReader ----

void blockReader::Reset(std::uint64_t size) {
  // Drops the cached block; size bounds every later Get.
  size_ = size;
  len_ = 0;
  start_ = 0;
}

// Returns up to n bytes at off, clipped at size_ and empty at or past it. The view stays valid
// only until the next Get on this reader.
std::string_view blockReader::Get(const File& f, std::uint64_t off, std::size_t n) {
  if (off >= size_) return {};
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - off));
  if (off >= start_ && off - start_ + n <= len_) return {buf_.data() + (off - start_), n};
  // Reads over kBlock go into big_ and bypass the cache, so the cached block stays usable.
  if (n > kBlock) {
    big_.resize(n);
    auto got = f.ReadInto(off, big_.data(), n);
    if (!got) return {};
    return {big_.data(), *got};
  }
  // Reading on where the last block ended (or a record that straddles its
  // end) gets a large block; a first read or a jump gets a small one, so
  // that picking a few messages here and there does not read a large block
  // for each.
  bool onward = len_ != 0 && off >= start_ && off <= start_ + len_ + kSmall;
  // e.g. a cached block at 0 holding 1,048,576 bytes: a read at 1,050,000 falls within len_ +
  // kSmall, so it counts as onward and gets a kBlock read.
  std::size_t want = std::max(onward ? kBlock : kSmall, n);
  want = static_cast<std::size_t>(std::min<std::uint64_t>(want, size_ - off));
  if (buf_.size() < want) buf_.resize(std::max(want, kSmall));
  // len_ is cleared before the read so that a failed read leaves no cache claiming the new start.
  len_ = 0;
  start_ = off;
  auto got = f.ReadInto(off, buf_.data(), want);
  if (!got) return {};
  len_ = *got;
  // May be shorter than n when the file yields less than asked.
  return {buf_.data(), std::min(n, len_)};
}

// ---- Reader ----

Result<Reader> Reader::Open(std::string_view base, const std::function<bool(const MsgHeader&)>& keep) {
  // A missing .jdx gives an empty Reader, not an error. Zero slots return before .jhr is opened;
  // without .jhr, High comes from the slot count alone, e.g. baseNum 1 and 10 slots give 10.
  Reader r;
  auto idx = openPart(base, ".jdx");
  if (!idx) return Fail(idx.error());
  if (!*idx) return r;
  r.idx_ = std::move(**idx);
  r.slots_ = idxSlots(*r.idx_);
  auto baseNum = jamBaseMsg(base);
  if (!baseNum) return Fail(baseNum.error());
  r.baseNum_ = *baseNum;
  if (r.slots_ == 0) return r;
  auto hdr = openPart(base, ".jhr");
  if (!hdr) return Fail(hdr.error());
  if (!*hdr) {
    r.stats_.High = r.baseNum_ + r.slots_ - 1;
    return r;
  }
  r.hdr_ = std::move(**hdr);
  r.jhrBaseNum_ = jamJhrBaseNum(*r.hdr_);
  auto txt = openPart(base, ".jdt");
  if (!txt) return Fail(txt.error());
  if (*txt) {
    r.txt_ = std::move(**txt);
    auto size = r.txt_->Size();
    r.txtBlocks_.Reset(size ? *size : 0);
  }
  auto hsize = r.hdr_->Size();
  r.hdrBlocks_.Reset(hsize ? *hsize : 0);
  jamWalkIndex(*r.idx_, *r.hdr_, r.slots_, [&](std::int64_t slot, std::int32_t off, std::string_view b) {
    fixedHdr h;
    if (!liveHdr(b, &h)) return;
    MsgHeader m{slot, off, numberOf(h, r.baseNum_, slot), h.Attr};
    // First becomes the smallest live number and High the largest.
    if (r.stats_.First == 0 || m.Num < r.stats_.First) r.stats_.First = m.Num;
    if (m.Num > r.stats_.High) r.stats_.High = m.Num;
    ++r.stats_.Active;
    // keep limits only live_, while stats count every live header; live_ stays in slot order as
    // the walk runs, which Find's lower_bound needs.
    if (!keep || keep(m)) r.live_.push_back(m);
  });
  return r;
}

std::optional<MsgHeader> Reader::Find(std::int64_t num) {
  if (num <= 0 || !hdr_ || live_.empty()) return std::nullopt;
  // The slots where the message lies when numbers are dense (see jamFindMsg).
  for (std::int64_t from : {static_cast<std::int64_t>(baseNum_), static_cast<std::int64_t>(jhrBaseNum_)}) {
    std::int64_t s = num - from;
    if (from <= 0 || s < 0 || s >= slots_) continue;
    auto it = std::lower_bound(live_.begin(), live_.end(), s,
                               [](const MsgHeader& m, std::int64_t slot) { return m.Slot < slot; });
    if (it != live_.end() && it->Slot == s && it->Num == num) return *it;
  }
  // The number map is built on the first miss and then kept; try_emplace keeps the earliest slot
  // for a duplicate number, and only kept messages are in it.
  if (!byNumBuilt_) {
    byNum_.reserve(live_.size());
    for (std::size_t i = 0; i < live_.size(); ++i) byNum_.try_emplace(live_[i].Num, i);
    byNumBuilt_ = true;
  }
  auto it = byNum_.find(num);
  if (it == byNum_.end()) return std::nullopt;
  return live_[it->second];
}

std::optional<Article> Reader::Read(const MsgHeader& m) {
  if (!hdr_) return std::nullopt;
  fixedHdr h;
  // The header is decoded again from .jhr, since MsgHeader keeps only the slot, offset, number and
  // attributes.
  if (!liveHdr(hdrBlocks_.Get(*hdr_, static_cast<std::uint64_t>(m.Offset), jamMsgHdrSize), &h))
    return std::nullopt;
  std::string_view subs;
  bool haveSubs = false;
  if (wantSubs(h)) {
    // h is already copied out, so this Get may reuse the buffer the header view pointed into.
    subs = hdrBlocks_.Get(*hdr_, static_cast<std::uint64_t>(m.Offset) + jamMsgHdrSize, h.SubLen);
    haveSubs = subs.size() == h.SubLen;
  }
  std::string_view text;
  if (txt_ && h.TxtLen > 0) text = txtBlocks_.Get(*txt_, h.TxtOff, h.TxtLen);
  // The fallback number is the slot's place from the .jhd base number.
  return buildArticle(h, haveSubs ? &subs : nullptr, text, baseNum_ + m.Slot);
}

std::optional<Article> Reader::ReadMsg(std::int64_t num) {
  auto m = Find(num);
  if (!m) return std::nullopt;
  return Read(*m);
}

// ---- layouts ----

bool jamIsBaseHeader(std::string_view b) {
  // A signed block is taken as a base header unless the value at jamJhdCreated is 1 and some byte
  // from offset 24 to jamJhdSize is nonzero.
  if (b.size() < jamJhdSize || b.substr(0, 4) != std::string_view("JAM\0", 4)) return false;
  bool revisionOne = LoadU32(b.data() + jamJhdCreated) == 1;
  std::string_view reserved = b.substr(24, jamJhdSize - 24);
  bool reservedUsed = reserved.find_first_not_of('\0') != std::string_view::npos;
  return !(revisionOne && reservedUsed);
}

// True when any record points inside the first jamJhdSize bytes of .jhr, where a base header would
// sit; a failed or short read ends the check with false.
bool jamIdxBelowHeader(const File& idx, std::int64_t slots) {
  if (slots <= 0) return false;
  const auto perBlock = std::min(slots, static_cast<std::int64_t>(kBlock / jamIdxSize));
  std::vector<char> block(static_cast<std::size_t>(perBlock) * jamIdxSize);
  for (std::int64_t start = 0; start < slots;) {
    auto want = static_cast<std::size_t>(std::min(perBlock, slots - start)) * jamIdxSize;
    auto got = idx.ReadInto(static_cast<std::uint64_t>(start) * jamIdxSize, block.data(), want);
    if (!got) return false;
    std::size_t recs = *got / jamIdxSize;
    for (std::size_t i = 0; i < recs; ++i) {
      auto off = static_cast<std::int32_t>(LoadU32(block.data() + i * jamIdxSize + 4));
      if (off >= 0 && static_cast<std::size_t>(off) < jamJhdSize) return true;
    }
    if (*got < want) return false;
    start += static_cast<std::int64_t>(recs);
  }
  return false;
}

jamLayout jamLayoutOf(bool hasJhd, std::string_view jhrHead, std::uint64_t jhrSize, std::int64_t slots,
                      bool idxBelowHeader) {
  // An existing .jhd decides at once; without one, .jhr must start with a base header that no
  // record points into.
  if (hasJhd) return jamLayout::Jhd;
  if (jamIsBaseHeader(jhrHead) && !idxBelowHeader) return jamLayout::Standard;
  // New needs an empty index and a .jhr too short to hold a base header; anything else falls back
  // to Jhd.
  if (slots == 0 && jhrSize < jamJhdSize) return jamLayout::New;
  return jamLayout::Jhd;
}

jamLayout jamDetectLayout(std::string_view base) {
  // Any failure to open counts as no .jhd.
  bool hasJhd = jamOpenFile(base, ".jhd").has_value();
  std::string head;
  std::uint64_t jhrSize = 0;
  if (auto hdr = jamOpenFile(base, ".jhr")) {
    auto size = hdr->Size();
    jhrSize = size ? *size : 0;
    if (auto b = readExact(*hdr, 0, jamJhdSize)) head = std::move(*b);
  }
  std::int64_t slots = 0;
  bool below = false;
  if (auto idx = jamOpenFile(base, ".jdx")) {
    slots = idxSlots(*idx);
    // The walk is needed only when .jhr starts with a base header.
    if (!hasJhd && jamIsBaseHeader(head)) below = jamIdxBelowHeader(*idx, slots);
  }
  return jamLayoutOf(hasJhd, head, jhrSize, slots, below);
}

}  // namespace quorvin::jam

namespace quorvin::jam {

// Returns articles for at most the last n index slots in slot order; empty and deleted slots are
// skipped, so fewer than n may come back.
Result<std::vector<Article>> jamRecentMessages(std::string_view base, std::size_t n) {
  std::vector<Article> out;
  auto idx = openPart(base, ".jdx");
  if (!idx) return Fail(idx.error());
  auto hdr = openPart(base, ".jhr");
  if (!hdr) return Fail(hdr.error());
  if (!*idx || !*hdr || n == 0) return out;
  auto txt = openPart(base, ".jdt");
  if (!txt) return Fail(txt.error());
  const std::int64_t slots = idxSlots(**idx);
  // e.g. 50 slots and n 10 give from 40.
  const std::int64_t from = slots > static_cast<std::int64_t>(n) ? slots - static_cast<std::int64_t>(n) : 0;
  auto recs = (*idx)->ReadAt(static_cast<std::uint64_t>(from) * jamIdxSize,
                             static_cast<std::size_t>(slots - from) * jamIdxSize);
  if (!recs) return Fail(platform::ReadError(jamBase(base) + ".jdx", recs.error()));
  auto baseNum = jamBaseMsg(base);
  if (!baseNum) return Fail(baseNum.error());
  for (std::size_t i = 0; i + jamIdxSize <= recs->size(); i += jamIdxSize) {
    auto off = static_cast<std::int32_t>(base::LoadU32(recs->data() + i + 4));
    if (off < 0) continue;
    std::int64_t slot = from + static_cast<std::int64_t>(i / jamIdxSize);
    // Each article falls back to the number the .jhd base number gives its slot.
    if (auto a = articleAt(**hdr, *txt ? &**txt : nullptr, off, *baseNum + slot)) out.push_back(std::move(*a));
  }
  return out;
}

}  // namespace quorvin::jam
