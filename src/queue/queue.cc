#include "queue/queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/codec.h"
#include "base/crc.h"
#include "platform/fs.h"

namespace quorvin::queue {
namespace {

using base::LoadU32;
using base::StoreU32;

constexpr std::size_t kNameField = 101;
constexpr std::size_t kArticleNr = 101, kAreaNum = 105, kBodyLen = 109, kAttribute = 113, kTimesSent = 117;
constexpr std::size_t kReserved = 121;  // 400 zero bytes up to the end of the header

// The body as stored: with a terminating 0 byte added when it lacks one.
std::string terminated(std::string_view body) {
  std::string b(body);
  if (b.empty() || b.back() != '\0') b.push_back('\0');
  return b;
}

std::int32_t i32At(std::string_view b, std::size_t off) {
  return static_cast<std::int32_t>(LoadU32(b.data() + off));
}

// Header and body of one article, ready to be written.
std::string encodeArticle(const NewsArticle& a) {
  std::string body = terminated(a.Body);
  NewsArticle h = a;
  h.BodyLen = static_cast<std::int32_t>(body.size());
  return encodeNewsHeader(h) + body;
}

}  // namespace

std::string encodeNewsHeader(const NewsArticle& a) {
  std::string b(NewsArticleSize, '\0');
  base::PutString(b.data(), kNameField, a.GroupName);
  StoreU32(b.data() + kArticleNr, static_cast<std::uint32_t>(a.ArticleNr));
  StoreU32(b.data() + kAreaNum, static_cast<std::uint32_t>(a.AreaNum));
  StoreU32(b.data() + kBodyLen, static_cast<std::uint32_t>(a.BodyLen));
  StoreU32(b.data() + kAttribute, static_cast<std::uint32_t>(a.Attribute));
  StoreU32(b.data() + kTimesSent, static_cast<std::uint32_t>(a.TimesSent));
  return b;
}

NewsArticle decodeNewsHeader(std::string_view b) {
  NewsArticle a;
  if (b.size() < NewsArticleSize) return a;
  a.GroupName = base::String(b.substr(0, kNameField));
  a.ArticleNr = i32At(b, kArticleNr);
  a.AreaNum = i32At(b, kAreaNum);
  a.BodyLen = i32At(b, kBodyLen);
  a.Attribute = i32At(b, kAttribute);
  a.TimesSent = i32At(b, kTimesSent);
  return a;
}

namespace {

// Byte ranges of a queue file, from memory or from an open file.
class Bytes {
 public:
  virtual ~Bytes() = default;
  virtual std::uint64_t size() const = 0;
  // n bytes at off, fewer at the end of the file; valid until the next call.
  virtual Result<std::string_view> at(std::uint64_t off, std::size_t n) = 0;
};

class MemoryBytes final : public Bytes {
 public:
  explicit MemoryBytes(std::string_view b) : b_(b) {}
  std::uint64_t size() const override { return b_.size(); }
  Result<std::string_view> at(std::uint64_t off, std::size_t n) override {
    if (off >= b_.size()) return std::string_view();
    return b_.substr(static_cast<std::size_t>(off), n);
  }

 private:
  std::string_view b_;
};

// Reads through a window, so that walking the headers of a queue of small
// records costs one read per window rather than two per record.
class FileBytes final : public Bytes {
 public:
  FileBytes(const platform::File& f, std::uint64_t size) : f_(f), size_(size) {}
  std::uint64_t size() const override { return size_; }
  Result<std::string_view> at(std::uint64_t off, std::size_t n) override {
    if (off >= size_) return std::string_view();
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - off));
    if (off < pos_ || off + n > pos_ + buf_.size()) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(n, kWindow), size_ - off));
      buf_.resize(want);
      auto got = f_.ReadInto(off, buf_.data(), want);
      if (!got) return Fail(got.error());
      buf_.resize(*got);
      pos_ = off;
    }
    std::size_t from = static_cast<std::size_t>(off - pos_);
    return std::string_view(buf_).substr(from, std::min(n, buf_.size() - from));
  }

 private:
  static constexpr std::size_t kWindow = 64 * 1024;
  const platform::File& f_;
  std::uint64_t size_;
  std::string buf_;
  std::uint64_t pos_ = 0;
};

// Where the complete records of a queue file lie.
struct Framing {
  std::vector<std::uint64_t> offsets;
  std::uint64_t end = 0;   // end of the last complete record
  std::uint64_t size = 0;  // the file's size
};

Error damaged(std::string_view path, std::uint64_t off, std::string_view why) {
  return Error(fmt::format("damaged queue file {} at offset {}: {}", path, off, why));
}

// True when a complete record starts somewhere after `from`: a header
// right after a 0 byte, its name length at most 100, its reserved bytes
// zero, and a body inside the file that ends in 0. A torn append leaves
// only part of one message after its header, so finding such a record
// there means the length field before it is wrong, not the tail torn.
Result<bool> recordInside(Bytes& src, std::uint64_t from) {
  constexpr std::size_t kChunk = 1 << 20;
  const std::uint64_t size = src.size();
  for (std::uint64_t c = from; c + NewsArticleSize < size; c += kChunk) {
    auto v = src.at(c, kChunk + NewsArticleSize);
    if (!v) return Fail(v.error());
    std::string_view b = *v;
    std::vector<std::uint64_t> bodyEnds;  // of the candidates in this chunk
    for (std::size_t i = 1; i <= kChunk && i + NewsArticleSize <= b.size(); ++i) {
      if (b[i - 1] != '\0') continue;
      std::string_view h = b.substr(i, NewsArticleSize);
      if (static_cast<unsigned char>(h[0]) >= kNameField) continue;
      if (h.find_first_not_of('\0', kReserved) != std::string_view::npos) continue;
      std::int32_t len = i32At(h, kBodyLen);
      if (len <= 0) continue;
      std::uint64_t e = c + i + NewsArticleSize + static_cast<std::uint64_t>(len);
      if (e <= size) bodyEnds.push_back(e);
    }
    for (std::uint64_t e : bodyEnds) {
      auto t = src.at(e - 1, 1);
      if (!t) return Fail(t.error());
      if (t->size() == 1 && (*t)[0] == '\0') return true;
    }
  }
  return false;
}

// Walks the records from the start; see the header for what is a torn tail
// and what is damage.
Result<Framing> frame(Bytes& src, std::string_view path) {
  Framing fr;
  fr.size = src.size();
  std::uint64_t p = 0;
  while (fr.size - p >= NewsArticleSize) {
    auto h = src.at(p, NewsArticleSize);
    if (!h) return Fail(h.error());
    if (h->size() < NewsArticleSize) break;  // the file shrank while we read it
    std::int32_t len = i32At(*h, kBodyLen);
    if (len <= 0) return Fail(damaged(path, p, fmt::format("invalid article body length {}", len)));
    std::uint64_t e = p + NewsArticleSize + static_cast<std::uint64_t>(len);
    if (e > fr.size) {
      auto inside = recordInside(src, p + NewsArticleSize);
      if (!inside) return Fail(inside.error());
      if (*inside)
        return Fail(damaged(path, p,
                            fmt::format("body length {} runs past the end of the file, over the records after it", len)));
      break;  // a torn tail
    }
    auto t = src.at(e - 1, 1);
    if (!t) return Fail(t.error());
    if (t->size() != 1 || (*t)[0] != '\0') return Fail(damaged(path, p, "the body does not end in its 0 byte"));
    fr.offsets.push_back(p);
    p = e;
  }
  fr.end = p;
  return fr;
}

}  // namespace

Result<Appender> Appender::Open(std::string_view path) {
  Appender ap;
  ap.path_ = std::string(path);
  auto f = platform::File::Open(path, platform::File::kRead);
  if (!f) {
    if (f.error().is_not_found()) return ap;
    return Fail(f.error());
  }
  auto size = f->Size();
  if (!size) return Fail(size.error());
  FileBytes src(*f, *size);
  auto fr = frame(src, path);
  if (!fr) return Fail(fr.error());
  ap.end_ = fr->end;
  ap.size_ = fr->size;
  ap.existed_ = true;
  std::size_t from = fr->offsets.size() > kRecent ? fr->offsets.size() - kRecent : 0;
  for (std::size_t i = from; i < fr->offsets.size(); ++i) {
    auto h = src.at(fr->offsets[i], NewsArticleSize);
    if (!h) return Fail(h.error());
    ap.recent_.emplace_back(fr->offsets[i], i32At(*h, kBodyLen));
  }
  return ap;
}

Status Appender::Sync() {
  if (!f_.is_open()) return Ok();  // nothing appended
  if (Status s = f_.Sync(); !s) return s;
  if (!existed_ && !dirSynced_) {
    if (Status s = platform::SyncDir(platform::DirName(path_)); !s) return s;
    dirSynced_ = true;
  }
  return Ok();
}

Result<std::vector<std::string>> Appender::RecentHeads(std::size_t bytes) const {
  std::vector<std::string> out;
  if (recent_.empty()) return out;
  auto f = platform::File::Open(path_, platform::File::kRead);
  if (!f) return Fail(f.error());
  for (const auto& [off, len] : recent_) {
    std::size_t n = std::min<std::size_t>(bytes, static_cast<std::size_t>(std::max<std::int32_t>(len, 0)));
    auto b = f->ReadAt(off + NewsArticleSize, n);
    if (!b) return Fail(b.error());
    out.push_back(std::move(*b));
  }
  return out;
}

std::uint32_t recordCrc(std::string_view record) { return ~base::CRC32(record, 0xFFFFFFFFu); }

Result<StoredRecord> Appender::Append(NewsArticle a) {
  a.Body = terminated(a.Body);
  if (a.Body.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return Fail(fmt::format("article of {} bytes is too long for {}", a.Body.size(), path_));
  a.BodyLen = static_cast<std::int32_t>(a.Body.size());
  if (!f_.is_open()) {
    auto f = platform::File::Open(path_, platform::File::kRead | platform::File::kWrite | platform::File::kCreate,
                                  0644);
    if (!f) return Fail(f.error());
    f_ = std::move(*f);
  }
  auto size = f_.Size();
  if (!size) return Fail(size.error());
  if (*size != size_) {
    // Not the file we walked: find its end again.
    FileBytes src(f_, *size);
    auto fr = frame(src, path_);
    if (!fr) return Fail(fr.error());
    end_ = fr->end;
    size_ = fr->size;
  }
  if (size_ > end_) {
    // What a killed or failed append left: the new record goes where the
    // last complete one ends.
    if (Status s = f_.Truncate(end_); !s) return Fail(s.error());
    size_ = end_;
  }
  auto cutBack = [this](Status failed) {
    (void)f_.Truncate(end_);
    auto now = f_.Size();
    size_ = now ? *now : std::numeric_limits<std::uint64_t>::max();
    return failed;
  };
  const std::string header = encodeNewsHeader(a);
  if (Status s = f_.WriteAt(end_, header); !s) return Fail(cutBack(s).error());
  if (Status s = f_.WriteAt(end_ + NewsArticleSize, a.Body); !s) return Fail(cutBack(s).error());
  StoredRecord rec{end_, ~base::CRC32(a.Body, base::CRC32(header, 0xFFFFFFFFu))};
  end_ += NewsArticleSize + a.Body.size();
  size_ = end_;
  return rec;
}

Result<StoredRecord> Appender::Add(std::string_view groupName, std::int32_t areaNr, std::int32_t articleNr,
                                   std::string_view body, bool isEmail) {
  NewsArticle a;
  a.GroupName = std::string(groupName);
  a.ArticleNr = articleNr;
  a.AreaNum = areaNr;
  a.Attribute = isEmail ? ArtEmail : 0;
  a.TimesSent = 0;
  a.Body = std::string(body);
  return Append(std::move(a));
}

Status AddMsgToBase(std::string_view path, std::string_view groupName, std::int32_t areaNr,
                    std::int32_t articleNr, std::string_view body, bool isEmail) {
  auto ap = Appender::Open(path);
  if (!ap) return Fail(ap.error());
  if (auto r = ap->Add(groupName, areaNr, articleNr, body, isEmail); !r) return Fail(r.error());
  return Ok();
}

Status appendNewsArticle(std::string_view path, NewsArticle a) {
  auto ap = Appender::Open(path);
  if (!ap) return Fail(ap.error());
  if (auto r = ap->Append(std::move(a)); !r) return Fail(r.error());
  return Ok();
}

Result<NewsQueue> readNewsQueue(std::string_view path) {
  NewsQueue q;
  auto data = platform::ReadFile(path);
  if (!data) {
    if (data.error().is_not_found()) return q;
    return Fail(data.error());
  }
  std::string_view b = *data;
  MemoryBytes src(b);
  auto fr = frame(src, path);
  if (!fr) return Fail(fr.error());
  q.arts.reserve(fr->offsets.size());
  for (std::uint64_t off : fr->offsets) {
    std::size_t p = static_cast<std::size_t>(off);
    NewsArticle a = decodeNewsHeader(b.substr(p, NewsArticleSize));
    // Bodies are kept whole, however long: a record read cut would be
    // posted cut and written back cut by the next rewrite.
    a.Body = std::string(b.substr(p + NewsArticleSize, static_cast<std::size_t>(a.BodyLen)));
    q.arts.push_back(std::move(a));
  }
  q.offsets = std::move(fr->offsets);
  q.end = fr->end;
  q.size = fr->size;
  return q;
}

Result<NewsQueue> readNewsHeaders(std::string_view path) {
  NewsQueue q;
  auto f = platform::File::Open(path, platform::File::kRead);
  if (!f) {
    if (f.error().is_not_found()) return q;
    return Fail(f.error());
  }
  auto size = f->Size();
  if (!size) return Fail(size.error());
  FileBytes src(*f, *size);
  auto fr = frame(src, path);
  if (!fr) return Fail(fr.error());
  q.arts.reserve(fr->offsets.size());
  for (std::uint64_t off : fr->offsets) {
    auto h = src.at(off, NewsArticleSize);
    if (!h) return Fail(h.error());
    q.arts.push_back(decodeNewsHeader(*h));
  }
  q.offsets = std::move(fr->offsets);
  q.end = fr->end;
  q.size = fr->size;
  return q;
}

Result<std::string> readNewsRecord(std::string_view path, std::uint64_t offset, std::int32_t bodyLen) {
  auto f = platform::File::Open(path, platform::File::kRead);
  if (!f) return Fail(f.error());
  const std::size_t len = NewsArticleSize + static_cast<std::size_t>(std::max<std::int32_t>(bodyLen, 0));
  auto b = f->ReadAt(offset, len);
  if (!b) return Fail(b.error());
  if (bodyLen <= 0 || b->size() != len || b->back() != '\0')
    return Fail(fmt::format("no queue record at offset {} of {}", offset, path));
  return std::move(*b);
}

Result<std::string> readNewsBody(std::string_view path, std::uint64_t offset, std::int32_t bodyLen) {
  auto r = readNewsRecord(path, offset, bodyLen);
  if (!r) return Fail(r.error());
  r->erase(0, NewsArticleSize);
  return std::move(*r);
}

Result<std::vector<NewsArticle>> readNewsFile(std::string_view path) {
  auto q = readNewsQueue(path);
  if (!q) return Fail(q.error());
  return std::move(q->arts);
}

Status MarkTossed(std::string_view path, std::uint64_t offset) {
  auto f = platform::File::Open(path, platform::File::kRead | platform::File::kWrite);
  if (!f) return Fail(f.error());
  auto size = f->Size();
  if (!size) return Fail(size.error());
  auto h = f->ReadAt(offset, NewsArticleSize);
  if (!h) return Fail(h.error());
  std::int32_t len = h->size() == NewsArticleSize ? i32At(*h, kBodyLen) : 0;
  if (len <= 0 || offset + NewsArticleSize + static_cast<std::uint64_t>(len) > *size)
    return Fail(fmt::format("no queue record at offset {} of {}", offset, path));
  std::int32_t attr = i32At(*h, kAttribute);
  if (attr & ArtTossed) return Ok();
  std::string b(4, '\0');
  StoreU32(b.data(), static_cast<std::uint32_t>(attr | ArtTossed));
  return f->WriteAt(offset + kAttribute, b);
}

Status rewriteNewsFile(std::string_view path, const std::vector<NewsArticle>& arts) {
  const std::string tmp = std::string(path) + ".tmp";
  (void)platform::Remove(tmp);
  if (arts.empty()) {
    (void)platform::Remove(path);
    return Ok();
  }
  std::string data;
  for (const auto& a : arts) data += encodeArticle(a);
  // Written whole to the .tmp file, flushed, and renamed over the queue: the
  // queue's name always holds a complete file, the old or the new.
  return platform::WriteFileAtomic(path, data);
}

Result<int> PurgeSentBase(std::string_view path, std::int32_t maxSent) {
  auto arts = readNewsFile(path);
  if (!arts) return Fail(arts.error());
  std::vector<NewsArticle> kept;
  for (auto& a : *arts)
    if (!a.Tossed() && (maxSent <= 0 || a.TimesSent <= maxSent)) kept.push_back(std::move(a));
  if (auto s = rewriteNewsFile(path, kept); !s) return Fail(s.error());
  return static_cast<int>(kept.size());
}

}  // namespace quorvin::queue
