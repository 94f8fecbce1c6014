// A queue file from arbitrary bytes. What reads must survive a rewrite: the
// articles come back with their bodies terminated and BodyLen set, and a
// second rewrite of what was read back gives the same bytes. An append to a
// queue that reads lands right after its last whole record and reads back
// as what was there plus the new article; an append to one that does not
// read fails and changes nothing. Marking records in place touches only
// their Attribute. Read one record at a time (headers, then each body), a
// queue gives what it gives when read whole; walked by a cursor that keeps
// every record, a rewritten queue is rewritten as it was.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "queue/queue.h"
#include "support/queue_files.h"
#include "support/temp_dir.h"

using namespace quorvin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static testing::TempDir dir(testing::MemoryTempParent());
  const std::string in = dir.path() + "/in.tvk", out = dir.path() + "/out.tvk";
  {
    auto f = platform::File::Open(in, platform::File::kWrite | platform::File::kCreate | platform::File::kTruncate);
    if (!f || !f->WriteAt(0, std::string_view(reinterpret_cast<const char*>(data), size))) std::abort();
  }
  auto arts = testing::readNewsFile(in);
  {
    // Read one record at a time, the queue gives what it gives read whole.
    auto whole = testing::readNewsQueue(in);
    auto heads = testing::readNewsHeaders(in);
    if (whole.has_value() != heads.has_value()) std::abort();
    if (whole) {
      if (heads->offsets != whole->offsets || heads->end != whole->end || heads->size != whole->size) std::abort();
      for (std::size_t i = 0; i < whole->arts.size(); ++i) {
        const auto& h = heads->arts[i];
        const auto& w = whole->arts[i];
        auto body = testing::readNewsBody(in, heads->offsets[i], h.BodyLen);
        if (!h.Body.empty() || h.GroupName != w.GroupName || h.BodyLen != w.BodyLen || h.Attribute != w.Attribute ||
            !body || *body != w.Body)
          std::abort();
      }
    } else if (heads.error().text() != whole.error().text()) {
      std::abort();
    }
  }
  {
    auto added = testing::AddMsgToBase(in, "fuzz", 1, -1, "appended", false);
    auto now = platform::ReadFile(in);
    if (!now) std::abort();
    if (!arts) {
      if (added || *now != std::string_view(reinterpret_cast<const char*>(data), size)) std::abort();
    } else {
      auto back = testing::readNewsQueue(in);
      if (!added || !back || back->torn() || back->arts.size() != arts->size() + 1) std::abort();
      if (back->arts.back().Body != std::string("appended", 9) || back->arts.back().GroupName != "fuzz") std::abort();
      for (std::size_t i = 0; i < arts->size(); ++i)
        if (back->arts[i].Body != (*arts)[i].Body) std::abort();
      // Marking every record in place changes its Attribute and nothing else.
      for (std::uint64_t off : back->offsets)
        if (!testing::MarkTossed(in, off)) std::abort();
      auto marked = testing::readNewsQueue(in);
      if (!marked || marked->arts.size() != back->arts.size()) std::abort();
      for (std::size_t i = 0; i < marked->arts.size(); ++i) {
        const auto& m = marked->arts[i];
        const auto& b = back->arts[i];
        if (!m.Tossed() || m.Attribute != (b.Attribute | queue::ArtTossed) || m.Body != b.Body ||
            m.TimesSent != b.TimesSent || m.GroupName != b.GroupName)
          std::abort();
      }
    }
  }
  if (!arts) return 0;
  std::size_t bytes = 0;
  for (const auto& a : *arts) {
    if (a.BodyLen < 0 || a.Body.size() > static_cast<std::size_t>(a.BodyLen)) std::abort();
    bytes += queue::NewsArticleSize + a.Body.size();
  }
  if (bytes > size) std::abort();

  if (!testing::rewriteNewsFile(out, *arts)) std::abort();
  auto back = testing::readNewsFile(out);
  if (!back || back->size() != arts->size()) std::abort();
  for (std::size_t i = 0; i < arts->size(); ++i) {
    const auto& a = (*arts)[i];
    const auto& b = (*back)[i];
    std::string body = a.Body;
    if (body.empty() || body.back() != '\0') body.push_back('\0');
    if (b.Body != body || b.BodyLen != static_cast<std::int32_t>(body.size()) || b.ArticleNr != a.ArticleNr ||
        b.AreaNum != a.AreaNum || b.Attribute != a.Attribute || b.TimesSent != a.TimesSent)
      std::abort();
  }
  auto first = platform::ReadFile(out);
  if (!testing::rewriteNewsFile(out, *back)) std::abort();
  auto second = platform::ReadFile(out);
  if (arts->empty()) {
    if (platform::Exists(out)) std::abort();
  } else if (!first || !second || *first != *second) {
    std::abort();
  }

  {
    // Kept whole by a cursor, a queue is rewritten as it was.
    auto c = queue::Cursor::Open(out);
    if (!c) std::abort();
    while (c->Next()) c->Keep();
    if (!c->Finish()) std::abort();
    auto third = platform::ReadFile(out);
    if (!arts->empty() && (!third || *third != *second)) std::abort();
  }

  auto kept = testing::PurgeSentBase(out, queue::MaxSentTries);
  if (!kept || *kept < 0 || static_cast<std::size_t>(*kept) > arts->size()) std::abort();
  return 0;
}
