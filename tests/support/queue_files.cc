/*
 * Builds the test-side queue helpers on queue::Cursor and queue::Appender. walk steps a cursor
 * over every complete record, copying each header, its body when asked, and its offset. It then
 * takes the cursor's end and file size. Every other function opens its own cursor or appender per
 * call, so no state lasts from one call to the next, and errors from the queue layer are passed on
 * unchanged.
 */
#include "support/queue_files.h"

#include <fmt/format.h>

#include "platform/fs.h"

namespace quorvin::testing {
namespace {

Result<NewsQueue> walk(std::string_view path, bool bodies) {
  auto c = queue::Cursor::Open(path);
  if (!c) return Fail(c.error());
  NewsQueue q;
  while (const queue::NewsArticle* h = c->Next()) {
    queue::NewsArticle a = *h;
    if (bodies) {
      auto b = c->Body();
      if (!b) return Fail(b.error());
      a.Body = std::move(*b);
    }
    q.arts.push_back(std::move(a));
    // offsets[i] is the cursor's offset taken right after Next returned arts[i], the same position
    // that readNewsBody and MarkTossed match against.
    q.offsets.push_back(c->offset());
  }
  q.end = c->end();
  q.size = c->fileSize();
  return q;
}

}  // namespace

Result<NewsQueue> readNewsQueue(std::string_view path) { return walk(path, true); }
Result<NewsQueue> readNewsHeaders(std::string_view path) { return walk(path, false); }

Result<std::string> readNewsBody(std::string_view path, std::uint64_t offset, std::int32_t bodyLen) {
  auto c = queue::Cursor::Open(path);
  if (!c) return Fail(c.error());
  // Both the offset and BodyLen must match, so a record at the right place with a different stored
  // length is not returned.
  while (const queue::NewsArticle* h = c->Next())
    if (c->offset() == offset && h->BodyLen == bodyLen) return c->Body();
  return Fail(fmt::format("no queue record at offset {} of {}", offset, path));
}

Result<std::vector<queue::NewsArticle>> readNewsFile(std::string_view path) {
  auto q = readNewsQueue(path);
  if (!q) return Fail(q.error());
  return std::move(q->arts);
}

Status AddMsgToBase(std::string_view path, std::string_view groupName, std::int32_t areaNr,
                    std::int32_t articleNr, std::string_view body, bool isEmail) {
  auto ap = queue::Appender::Open(path);
  if (!ap) return Fail(ap.error());
  if (auto r = ap->Add(groupName, areaNr, articleNr, body, isEmail); !r) return Fail(r.error());
  return Ok();
}

Status appendNewsArticle(std::string_view path, queue::NewsArticle a) {
  auto ap = queue::Appender::Open(path);
  if (!ap) return Fail(ap.error());
  if (auto r = ap->Append(std::move(a)); !r) return Fail(r.error());
  return Ok();
}

Status MarkTossed(std::string_view path, std::uint64_t offset) {
  auto c = queue::Cursor::Open(path);
  if (!c) return Fail(c.error());
  // The first record at the offset is marked and committed, and the result of Commit is returned.
  while (c->Next()) {
    if (c->offset() != offset) continue;
    c->MarkDone();
    return c->Commit();
  }
  return Fail(fmt::format("no queue record at offset {} of {}", offset, path));
}

Status rewriteNewsFile(std::string_view path, const std::vector<queue::NewsArticle>& arts) {
  (void)platform::Remove(std::string(path) + ".tmp");
  if (arts.empty()) {
    (void)platform::Remove(path);
    return Ok();
  }
  std::string data;
  // Each article is copied, so the caller's bodies and lengths stay as they were.
  for (queue::NewsArticle a : arts) {
    // At most one 0 byte is added, e.g. "hi" becomes "hi\0" with BodyLen 3, while "hi\0" is kept
    // as is with BodyLen 3.
    if (a.Body.empty() || a.Body.back() != '\0') a.Body.push_back('\0');
    a.BodyLen = static_cast<std::int32_t>(a.Body.size());
    data += queue::encodeNewsHeader(a) + a.Body;
  }
  return platform::WriteFileAtomic(path, data);
}

Result<int> PurgeSentBase(std::string_view path, std::int32_t maxSent) {
  auto c = queue::Cursor::Open(path);
  if (!c) return Fail(c.error());
  while (const queue::NewsArticle* a = c->Next())
    if (!a->Tossed() && (maxSent <= 0 || a->TimesSent <= maxSent)) c->Keep();
  if (Status s = c->Finish(); !s) return Fail(s.error());
  return static_cast<int>(c->left());
}

}  // namespace quorvin::testing
