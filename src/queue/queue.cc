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
// Records with a body up to this size are appended in one write; a larger
// body is not copied for that.
constexpr std::size_t kOneWrite = 64 * 1024;

// The body as stored: with a terminating 0 byte added when it lacks one.
std::string terminated(std::string_view body) {
  std::string b(body);
  if (b.empty() || b.back() != '\0') b.push_back('\0');
  return b;
}

std::int32_t i32At(std::string_view b, std::size_t off) {
  return static_cast<std::int32_t>(LoadU32(b.data() + off));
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

// Opens the queue at path and walks its framing, then hands both to use. A
// queue that does not exist is one of no records: use is not called.
template <class Use>
Status withFramedQueue(std::string_view path, Use&& use) {
  auto f = platform::File::Open(path, platform::File::kRead);
  if (!f) {
    if (f.error().is_not_found()) return Ok();
    return Fail(f.error());
  }
  auto size = f->Size();
  if (!size) return Fail(size.error());
  FileBytes src(*f, *size);
  auto fr = frame(src, path);
  if (!fr) return Fail(fr.error());
  return use(src, *fr);
}

}  // namespace

Result<Appender> Appender::Open(std::string_view path) {
  Appender ap;
  ap.path_ = std::string(path);
  Status s = withFramedQueue(path, [&](Bytes& src, const Framing& fr) -> Status {
    ap.end_ = fr.end;
    ap.size_ = fr.size;
    ap.existed_ = true;
    std::size_t from = fr.offsets.size() > kRecent ? fr.offsets.size() - kRecent : 0;
    for (std::size_t i = from; i < fr.offsets.size(); ++i) {
      auto h = src.at(fr.offsets[i], NewsArticleSize);
      if (!h) return Fail(h.error());
      ap.recent_.emplace_back(fr.offsets[i], i32At(*h, kBodyLen));
    }
    return Ok();
  });
  if (!s) return Fail(s.error());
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
  if (a.Body.size() <= kOneWrite) {
    // A record of a usual size goes out in one write.
    std::string whole;
    whole.reserve(header.size() + a.Body.size());
    whole.append(header).append(a.Body);
    if (Status s = f_.WriteAt(end_, whole); !s) return Fail(cutBack(s).error());
  } else {
    if (Status s = f_.WriteAt(end_, header); !s) return Fail(cutBack(s).error());
    if (Status s = f_.WriteAt(end_ + NewsArticleSize, a.Body); !s) return Fail(cutBack(s).error());
  }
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

namespace {

Error noRecord(std::string_view path, std::uint64_t offset) {
  return Error(fmt::format("no queue record at offset {} of {}", offset, path));
}

// Bodies are copied into a rewrite through a buffer of this size, so a
// rewrite holds no whole body, however long.
constexpr std::size_t kCopyChunk = 1 << 20;

}  // namespace

Result<Cursor> Cursor::Open(std::string_view path) {
  Cursor c;
  c.path_ = std::string(path);
  Status s = withFramedQueue(path, [&](Bytes& src, const Framing& fr) -> Status {
    c.heads_.reserve(fr.offsets.size());
    for (std::uint64_t off : fr.offsets) {
      auto h = src.at(off, NewsArticleSize);
      if (!h) return Fail(h.error());
      c.heads_.push_back(Head{decodeNewsHeader(*h), off});
    }
    c.end_ = fr.end;
    c.size_ = fr.size;
    return Ok();
  });
  if (!s) return Fail(s.error());
  return c;
}

const NewsArticle* Cursor::Next() {
  if (pos_ >= heads_.size()) {
    pos_ = heads_.size();
    return nullptr;
  }
  return &heads_[pos_++].art;
}

Result<std::string> Cursor::readRecord(const Head& h) const {
  // Opened once for the walk: the queue is only marked in place until
  // Finish replaces it.
  if (!reader_) {
    auto f = platform::File::Open(path_, platform::File::kRead);
    if (!f) return Fail(f.error());
    reader_ = std::move(*f);
  }
  // The framing was checked when the queue was opened: the record lay
  // within the file, and what is not there now was changed under the run.
  const std::size_t len = NewsArticleSize + static_cast<std::size_t>(h.art.BodyLen);
  std::string b(len, '\0');
  auto got = reader_->ReadInto(h.offset, b.data(), len);
  if (!got) return Fail(got.error());
  if (*got != len || b.back() != '\0') return Fail(noRecord(path_, h.offset));
  return b;
}

Result<std::string> Cursor::Record() const { return readRecord(heads_[pos_ - 1]); }

Result<std::string> Cursor::Body() const {
  auto r = readRecord(heads_[pos_ - 1]);
  if (!r) return Fail(r.error());
  r->erase(0, NewsArticleSize);
  return std::move(*r);
}

void Cursor::MarkDone() { toMark_.push_back(pos_ - 1); }

Status Cursor::Commit() {
  if (toMark_.empty()) return Ok();
  auto fail = [this](std::size_t k, Error e) {
    failedMark_ = Position{toMark_[k], heads_[toMark_[k]].offset};
    toMark_.erase(toMark_.begin(), toMark_.begin() + static_cast<std::ptrdiff_t>(k));
    return Fail(std::move(e));
  };
  auto f = platform::File::Open(path_, platform::File::kRead | platform::File::kWrite);
  if (!f) return fail(0, f.error());
  auto size = f->Size();
  if (!size) return fail(0, size.error());
  for (std::size_t k = 0; k < toMark_.size(); ++k) {
    const Head& h = heads_[toMark_[k]];
    auto b = f->ReadAt(h.offset, NewsArticleSize);
    if (!b) return fail(k, b.error());
    // Only where a record still lies: a mark written into anything else
    // would damage the queue.
    std::int32_t len = b->size() == NewsArticleSize ? i32At(*b, kBodyLen) : 0;
    if (len <= 0 || h.offset + NewsArticleSize + static_cast<std::uint64_t>(len) > *size)
      return fail(k, noRecord(path_, h.offset));
    std::int32_t attr = i32At(*b, kAttribute);
    if (attr & ArtTossed) continue;
    std::string v(4, '\0');
    StoreU32(v.data(), static_cast<std::uint32_t>(attr | ArtTossed));
    if (Status s = f->WriteAt(h.offset + kAttribute, v); !s) return fail(k, s.error());
  }
  toMark_.clear();
  return Ok();
}

void Cursor::Keep() { kept_.push_back(heads_[pos_ - 1]); }

void Cursor::Keep(const NewsArticle& header) {
  Head h = heads_[pos_ - 1];
  const std::int32_t len = h.art.BodyLen;
  h.art = header;
  h.art.Body.clear();
  h.art.BodyLen = len;
  kept_.push_back(std::move(h));
}

Status Cursor::Finish() {
  reader_.reset();
  std::vector<Head> out = kept_;
  out.insert(out.end(), heads_.begin() + static_cast<std::ptrdiff_t>(pos_), heads_.end());
  (void)platform::Remove(path_ + ".tmp");
  if (out.empty()) {
    Status s = platform::Remove(path_);
    if (!s && !s.error().is_not_found()) return s;
    return Ok();
  }
  return rewrite(out);
}

Status Cursor::rewrite(const std::vector<Head>& out) const {
  const std::string tmp = path_ + ".tmp";
  auto old = platform::File::Open(path_, platform::File::kRead);
  if (!old) return Fail(old.error());
  auto f = platform::File::Open(tmp, platform::File::kWrite | platform::File::kCreate | platform::File::kTruncate);
  if (!f) return Fail(f.error());
  // Whatever fails, the queue keeps its name and content; the .tmp file goes.
  auto abandon = [&](Error e) {
    (void)f->Close();
    (void)platform::Remove(tmp);
    return Fail(std::move(e));
  };
  std::string buf;
  std::uint64_t at = 0;
  auto flush = [&]() -> Status {
    if (buf.empty()) return Ok();
    if (Status s = f->WriteAt(at, buf); !s) return s;
    at += buf.size();
    buf.clear();
    return Ok();
  };
  for (const Head& h : out) {
    buf += encodeNewsHeader(h.art);
    // The stored body, its 0 byte included, copied a chunk at a time.
    std::uint64_t from = h.offset + NewsArticleSize;
    std::uint64_t left = static_cast<std::uint64_t>(h.art.BodyLen);
    char last = 0;
    while (left > 0) {
      if (buf.size() >= kCopyChunk)
        if (Status s = flush(); !s) return abandon(s.error());
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyChunk));
      const std::size_t had = buf.size();
      buf.resize(had + n);
      auto got = old->ReadInto(from, buf.data() + had, n);
      if (!got) return abandon(got.error());
      if (*got != n) return abandon(noRecord(path_, h.offset));
      last = buf.back();
      from += n;
      left -= n;
    }
    if (last != '\0') return abandon(noRecord(path_, h.offset));
  }
  if (Status s = flush(); !s) return abandon(s.error());
  if (Status s = f->Sync(); !s) return abandon(s.error());
  if (Status s = f->Close(); !s) return abandon(s.error());
  if (Status s = platform::Rename(tmp, path_); !s) {
    (void)platform::Remove(tmp);
    return s;
  }
  // The new name lasts once the directory is on disk; should that flush
  // fail, a crash brings back the old queue with its marks, which costs
  // nothing.
  (void)platform::SyncDir(platform::DirName(path_));
  return Ok();
}

}  // namespace quorvin::queue
