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
// Every stored body ends in its 0 byte, so a reader can tell a record that
// frames (length at least 1, body inside the file, last body byte 0) from
// one that does not. Walking from the start:
//
//  - a record whose header is incomplete, or whose body runs past the end of
//    the file, is a torn tail: what a kill or a full disk left of an append.
//    Readers pass over it (so a rewrite of what was read drops it too); the
//    next append cuts it off first.
//  - any other record that does not frame makes the queue damaged: readers
//    fail with an error naming the file and the offset of that record, and
//    nothing appends to, marks or rewrites the file. A record whose body
//    runs past the end is damage, not a torn tail, when a complete record
//    can be found inside what would be its body (a length field that grew).
//
// Appends add whole records only: a failed append cuts back what it wrote.
// A rewrite replaces the whole file atomically: the new content goes to
// "<path>.tmp", is flushed to disk and takes the queue's name with one
// rename, so a crash leaves either the old or the new queue, complete, under
// its name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/fs.h"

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
// TimesSent 0. Walks the queue to find its end: an action that appends many
// articles uses an Appender.
Status AddMsgToBase(std::string_view path, std::string_view groupName, std::int32_t areaNr,
                    std::int32_t articleNr, std::string_view body, bool isEmail);
// Appends a with its body terminated by a 0 byte (added when missing) and
// BodyLen set to the bytes written. Whole or not at all: a torn record at
// the end is cut off first, and a failed write is cut back.
Status appendNewsArticle(std::string_view path, NewsArticle a);

// Where an append put its record: the offset of the record's header and
// the CRC-32 (the common one: reflected 0xEDB88320, started at 0xFFFFFFFF,
// inverted at the end) of the record's bytes as written, header and body.
// Whoever must later know that exactly this record is still in the file
// keeps the two (see recordCrc, readNewsRecord).
struct StoredRecord {
  std::uint64_t offset = 0;
  std::uint32_t crc = 0;
};
// The CRC-32 of a StoredRecord over the bytes of one record.
std::uint32_t recordCrc(std::string_view record);

// Appends articles to one queue file for the length of an action: the end of
// the queue is found once, when it is opened, and kept. Each Append adds one
// whole record at that end or, when it fails, leaves the file as it was.
//
//   auto out = queue::Appender::Open(path);   // fails on a damaged queue
//   if (!out) return Fail(out.error());
//   for (...) if (auto s = out->Add(...); !s) return Fail(s.error());   // then mark the source done
class Appender {
 public:
  // Walks the queue once (a missing file is an empty queue; nothing is
  // created or changed until the first Append). Fails when the queue is
  // damaged or cannot be read.
  static Result<Appender> Open(std::string_view path);

  // Appends a (body terminated, BodyLen set). Before the first write a torn
  // tail is cut off; a write that fails is cut back. Should the file have
  // changed since it was walked (another writer), it is walked again.
  // Gives where the record went and the CRC of its bytes.
  Result<StoredRecord> Append(NewsArticle a);
  // AddMsgToBase's article.
  Result<StoredRecord> Add(std::string_view groupName, std::int32_t areaNr, std::int32_t articleNr, std::string_view body,
             bool isEmail);

  // Where the next record goes: the end of the last complete record.
  std::uint64_t end() const { return end_; }

  // Makes what was appended durable: the file is flushed to disk, and its
  // directory too when the file is new (its name must last as well). An
  // action marks its sources done only after this (the scan its sent
  // flags); nothing appended is ever marked done before it is on disk.
  Status Sync();

  // The first `bytes` bytes (fewer when a body is shorter) of the bodies of
  // the last records the queue held when it was opened, at most kRecent, in
  // file order: where an action looks for what a run killed (or cut off by
  // a power cut) before its marks had appended already.
  static constexpr std::size_t kRecent = 512;
  Result<std::vector<std::string>> RecentHeads(std::size_t bytes) const;

 private:
  Appender() = default;
  std::string path_;
  platform::File f_;        // opened for writing by the first Append
  std::uint64_t end_ = 0;   // end of the last complete record
  std::uint64_t size_ = 0;  // the file's size when last seen (end_ plus a torn tail)
  bool existed_ = false;    // the file was there when the queue was opened
  bool dirSynced_ = false;
  std::vector<std::pair<std::uint64_t, std::int32_t>> recent_;  // offset and BodyLen of the last records
};

// A queue file as it lies on disk: its complete articles in file order with
// the offset of each one's header, where the last of them ends, and the
// file's size (greater than end when a torn record trails).
struct NewsQueue {
  std::vector<NewsArticle> arts;
  std::vector<std::uint64_t> offsets;
  std::uint64_t end = 0;
  std::uint64_t size = 0;
  bool torn() const { return size > end; }
};
// Reads a whole queue file; a missing file gives an empty queue. Fails with
// the damage error on a damaged queue.
Result<NewsQueue> readNewsQueue(std::string_view path);

// A queue read one record at a time, for a reader that must not hold the
// whole file: readNewsHeaders checks the framing of the whole file as
// readNewsQueue does (so a damaged queue fails before anything is done with
// it) and gives the articles without their bodies; readNewsBody then reads
// one body. A missing file gives an empty queue.
Result<NewsQueue> readNewsHeaders(std::string_view path);
// The body of the article whose header is at offset (from readNewsHeaders),
// BodyLen bytes with its 0 byte. Fails when the file no longer holds them.
Result<std::string> readNewsBody(std::string_view path, std::uint64_t offset, std::int32_t bodyLen);

// The bytes of the record whose header is at offset (from readNewsHeaders or
// readNewsQueue), header and body, 521 + bodyLen bytes. Fails when the file
// no longer holds them.
Result<std::string> readNewsRecord(std::string_view path, std::uint64_t offset, std::int32_t bodyLen);

// Every complete article of a queue file in file order; a missing file gives
// none. Bodies are read whole. A torn tail is passed over; a damaged queue
// fails ("damaged queue file <path> at offset <n>: ...").
Result<std::vector<NewsArticle>> readNewsFile(std::string_view path);

// Sets ArtTossed in the Attribute of the record whose header is at offset
// (from readNewsQueue), in place: one positioned write of those 4 bytes.
// The post marks a message as soon as the server took it, the toss a record
// once its message is durably in the message base, so that a run killed
// later does not do it again. Fails, writing nothing, when no record lies
// there. The mark itself is not flushed: a power cut may lose it, which
// costs a repeat (the post sends the message again, the toss finds it in
// the message base and passes over it), never a loss.
Status MarkTossed(std::string_view path, std::uint64_t offset);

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
