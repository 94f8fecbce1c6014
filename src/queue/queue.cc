#include "queue/queue.h"

#include <algorithm>

#include "base/codec.h"
#include "platform/fs.h"

namespace quorvin::queue {
namespace {

using base::LoadU32;
using base::StoreU32;

constexpr std::size_t kNameField = 101;
constexpr std::size_t kArticleNr = 101, kAreaNum = 105, kBodyLen = 109, kAttribute = 113, kTimesSent = 117;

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

Status AddMsgToBase(std::string_view path, std::string_view groupName, std::int32_t areaNr,
                    std::int32_t articleNr, std::string_view body, bool isEmail) {
  NewsArticle a;
  a.GroupName = std::string(groupName);
  a.ArticleNr = articleNr;
  a.AreaNum = areaNr;
  a.Attribute = isEmail ? ArtEmail : 0;
  a.TimesSent = 0;
  a.Body = std::string(body);
  return appendNewsArticle(path, std::move(a));
}

Status appendNewsArticle(std::string_view path, NewsArticle a) {
  a.Body = terminated(a.Body);
  a.BodyLen = static_cast<std::int32_t>(a.Body.size());
  auto f = platform::File::Open(path, platform::File::kRead | platform::File::kWrite | platform::File::kCreate,
                                0644);
  if (!f) return Fail(f.error());
  auto size = f->Size();
  if (!size) return Fail(size.error());
  if (auto s = f->WriteAt(*size, encodeNewsHeader(a)); !s) return s;
  return f->WriteAt(*size + NewsArticleSize, a.Body);
}

Result<std::vector<NewsArticle>> readNewsFile(std::string_view path) {
  auto data = platform::ReadFile(path);
  if (!data) {
    if (data.error().is_not_found()) return std::vector<NewsArticle>{};
    return Fail(data.error());
  }
  std::string_view b = *data;
  std::vector<NewsArticle> arts;
  std::size_t p = 0;
  while (b.size() - p >= NewsArticleSize) {
    NewsArticle a = decodeNewsHeader(b.substr(p, NewsArticleSize));
    if (a.BodyLen < 0) return Fail("invalid article body length");
    std::size_t rest = b.size() - p - NewsArticleSize;
    // The whole stored body, as far as the file holds it. It is not cut at
    // MaxMsgBytes: the file is in memory already, and a record read cut would
    // be posted cut and written back cut by the next rewrite.
    std::size_t n = std::min(static_cast<std::size_t>(a.BodyLen), rest);
    a.Body = std::string(b.substr(p + NewsArticleSize, n));
    p = std::min(b.size(), p + NewsArticleSize + static_cast<std::size_t>(a.BodyLen));
    arts.push_back(std::move(a));
  }
  return arts;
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
