// Whole-file views of article queues for tests, tools and fuzzers: read a
// queue at once, write one from articles, append one article, mark or purge
// records. The program itself walks its queues with queue::Cursor and
// appends with queue::Appender; these are built on the two, so a test that
// reads a queue here reads it the way the program does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "queue/queue.h"

namespace quorvin::testing {

// A queue file as it lies on disk: its complete articles in file order with
// the offset of each one's header, where the last of them ends, and the
// file's size (greater than end when a torn record trails).
struct NewsQueue {
  std::vector<queue::NewsArticle> arts;
  std::vector<std::uint64_t> offsets;
  std::uint64_t end = 0;
  std::uint64_t size = 0;
  bool torn() const { return size > end; }
};
// Reads a whole queue file, bodies included; a missing file gives an empty
// queue. Fails with the damage error on a damaged queue.
Result<NewsQueue> readNewsQueue(std::string_view path);
// The same without the bodies.
Result<NewsQueue> readNewsHeaders(std::string_view path);
// The body of the article whose header is at offset, BodyLen bytes with its
// 0 byte. Fails when the file holds no such record there.
Result<std::string> readNewsBody(std::string_view path, std::uint64_t offset, std::int32_t bodyLen);
// Every complete article of a queue file in file order.
Result<std::vector<queue::NewsArticle>> readNewsFile(std::string_view path);

// Appends one article (queue::Appender::Add / Append, opened for it).
Status AddMsgToBase(std::string_view path, std::string_view groupName, std::int32_t areaNr,
                    std::int32_t articleNr, std::string_view body, bool isEmail);
Status appendNewsArticle(std::string_view path, queue::NewsArticle a);

// Sets ArtTossed of the record whose header is at offset, in place. Fails,
// writing nothing, when no record starts there.
Status MarkTossed(std::string_view path, std::uint64_t offset);

// Replaces the queue's content by arts (bodies terminated by a 0 byte when
// they lack one, BodyLen set), atomically; an empty list removes the file.
Status rewriteNewsFile(std::string_view path, const std::vector<queue::NewsArticle>& arts);
// Keeps the articles that are not Tossed() and, when maxSent is above 0,
// have TimesSent at most maxSent (a queue::Cursor's Keep and Finish);
// returns how many were kept.
Result<int> PurgeSentBase(std::string_view path, std::int32_t maxSent);

}  // namespace quorvin::testing
