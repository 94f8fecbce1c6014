// Article queues: the files through which the actions meet. The scan appends
// outgoing messages to the outbound queue emailout.tvk, which the post action
// reads, marks, rewrites and purges; collect appends incoming mail to the
// inbound queue email_in.tvk, which the toss action reads and removes. Both
// lie in the system directory (bbs::EmailOutPath, bbs::EmailInPath).
//
// A queue file is a sequence of articles with no file header, integers
// little-endian; each article is a 521-byte header followed by its body:
//
//   0    101  GroupName: Pascal string of capacity 100 (code page 437)
//   101    4  ArticleNr
//   105    4  AreaNum
//   109    4  BodyLen: body bytes stored, the terminating 0 included
//   113    4  Attribute: ArtTossed, ArtEmail
//   117    4  TimesSent
//   121  400  zero
//   521  BodyLen  the body; its last byte is 0
//
// Appends write at the end of the file. A rewrite replaces the whole file
// atomically: the new content goes to "<path>.tmp", is flushed to disk and
// takes the queue's name with one rename, so a crash leaves either the old or
// the new queue, complete, under its name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvin::queue {

inline constexpr std::size_t NewsArticleSize = 521;  // header of one article
inline constexpr std::int32_t ArtTossed = 1;         // dealt with (sent, or tossed)
inline constexpr std::int32_t ArtEmail = 2;          // an incoming mail
inline constexpr std::int32_t MaxSentTries = 20;     // failed posts before an article is dropped
inline constexpr std::int32_t MaxMsgBytes = 5242880; // largest mail taken from a server (5 MiB)

struct NewsArticle {
  std::string GroupName;   // outbound: the area's group name; inbound: the local recipient
  std::int32_t ArticleNr = 0;  // outbound: -1; inbound: the collecting side's number
  std::int32_t AreaNum = 0;
  std::int32_t BodyLen = 0;    // as stored (set by appends and rewrites)
  std::int32_t Attribute = 0;
  std::int32_t TimesSent = 0;  // failed attempts to post
  std::string Body;            // the whole Internet message as stored, its 0 byte included

  bool Tossed() const { return (Attribute & ArtTossed) != 0; }
  bool Email() const { return (Attribute & ArtEmail) != 0; }
};

// Appends one article (creating the file, 0644): GroupName = groupName,
// ArticleNr = articleNr, AreaNum = areaNr, Attribute = ArtEmail when isEmail,
// TimesSent 0.
Status AddMsgToBase(std::string_view path, std::string_view groupName, std::int32_t areaNr,
                    std::int32_t articleNr, std::string_view body, bool isEmail);
// Appends a with its body terminated by a 0 byte (added when missing) and
// BodyLen set to the bytes written. A header written before a failed body
// write stays in the file.
Status appendNewsArticle(std::string_view path, NewsArticle a);
// Every article of a queue file in file order; a missing file gives none. A
// body is read whole; one that runs past the end of the file is cut there
// (BodyLen keeps the stored value, and the next article is found after the
// stored length); a negative BodyLen fails with "invalid article body length". Stray bytes
// after the last complete header are ignored.
Result<std::vector<NewsArticle>> readNewsFile(std::string_view path);
// Replaces the queue's content by arts (bodies terminated, BodyLen set),
// atomically; an empty list removes the file. A stale "<path>.tmp" is
// removed first.
Status rewriteNewsFile(std::string_view path, const std::vector<NewsArticle>& arts);
// Keeps, in order, the articles that are not Tossed() and, when maxSent is
// above 0, have TimesSent at most maxSent; rewrites the queue with them and
// returns how many were kept.
Result<int> PurgeSentBase(std::string_view path, std::int32_t maxSent);

// The 521 header bytes of a (GroupName cut to 100 characters, characters
// outside code page 437 as "?").
std::string encodeNewsHeader(const NewsArticle& a);
// The header fields of b; all zero when b is shorter than 521 bytes. Body is
// left empty.
NewsArticle decodeNewsHeader(std::string_view b);

}  // namespace quorvin::queue
