// Article queues: the files through which the actions meet. The scan appends
// outgoing messages to the outbound queue emailout.tvk (an Appender), which
// the post action walks, marks and rewrites without what it sent; collect
// appends incoming mail to the inbound queue email_in.tvk, which the toss
// action walks, marks and removes (a Cursor). Both lie in the system
// directory (bbs::EmailOutPath, bbs::EmailInPath).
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
#include <optional>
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

// Where an append put its record: the offset of the record's header and
// the CRC-32 (the common one: reflected 0xEDB88320, started at 0xFFFFFFFF,
// inverted at the end) of the record's bytes as written, header and body.
// Whoever must later know that exactly this record is still in the file
// keeps the two (see recordCrc, Cursor::Record).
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
  // The article GroupName = groupName, ArticleNr = articleNr, AreaNum =
  // areaNr, Attribute = ArtEmail when isEmail, TimesSent 0.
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

// A queue consumed one record at a time, in the manner of a log reader: the
// post and the toss walk their queue with it, deal with each record, and
// leave what they did not finish for the next run.
//
// Open checks the framing of the whole file first (a damaged queue fails
// before anything is done with it) and holds the records' headers only;
// a body is read when it is asked for. For every record the walk reaches,
// the consumer says what became of it:
//
//  - MarkDone: dealt with. The record gets the tossed mark in place (its
//    ArtTossed bit, one 4-byte write) at the next Commit, which the caller
//    calls once what the record stands for is durable (on disk, or taken
//    by a server): a mark never runs ahead of its result. A mark is not
//    flushed itself; a power cut may lose it, which costs a repeat, never
//    a loss.
//  - Keep: it goes back into the queue, with the header fields given (a
//    post's count of failed attempts).
//  - neither: dropped by the rewrite.
//
// Finish then replaces the queue, in one atomic rewrite, by the kept
// records and those the walk has not reached, or removes the file when
// none is left. The kept bodies are copied from the old file, not held in
// memory. A Finish that fails leaves the queue as it was (with its marks):
// what was done is not done again, and the rest is the next run's.
//
//   auto q = queue::Cursor::Open(path);
//   if (!q) return Fail(q.error());
//   while (const queue::NewsArticle* a = q->Next()) {
//     auto body = q->Body();
//     ... deal with it; then q->MarkDone(), or q->Keep(changed header)
//     ... once a batch is durable: q->Commit()
//   }
//   return q->Finish();
class Cursor {
 public:
  // Walks the queue's framing; a missing file is an empty queue. Fails when
  // the queue is damaged or cannot be read. Nothing is written until the
  // first Commit or Finish.
  static Result<Cursor> Open(std::string_view path);

  const std::string& path() const { return path_; }
  // Complete records in the queue.
  std::size_t size() const { return heads_.size(); }
  // Where the last complete record ends, and the file's size when it was
  // opened (greater than end when a torn record trails).
  std::uint64_t end() const { return end_; }
  std::uint64_t fileSize() const { return size_; }

  // The header of the next record (Body left empty, BodyLen as stored), or
  // null after the last one.
  const NewsArticle* Next();
  // The current record's position (from 0) and the offset of its header.
  std::size_t index() const { return pos_ - 1; }
  std::uint64_t offset() const { return heads_[pos_ - 1].offset; }

  // The current record's body, BodyLen bytes with its 0 byte, read from the
  // file now. Fails ("no queue record at offset ...") when the file no
  // longer holds it.
  Result<std::string> Body() const;
  // The current record's bytes as stored, header and body; fails the same.
  Result<std::string> Record() const;

  // The current record is dealt with: marked at the next Commit, and
  // dropped by Finish.
  void MarkDone();
  // Marks the records done since the last Commit, in place, in their order.
  // Fails when the queue cannot be opened for writing or no longer holds a
  // record where one was read; failedMark() then names the record whose
  // mark failed (the ones before it are marked; it and the rest are marked
  // by the next Commit that succeeds).
  Status Commit();
  struct Position {
    std::size_t index = 0;  // from 0
    std::uint64_t offset = 0;
  };
  Position failedMark() const { return failedMark_; }

  // The current record goes back into the queue as it is, or with the
  // fields of `header` (its Body and BodyLen are not used: the body is the
  // record's own).
  void Keep();
  void Keep(const NewsArticle& header);
  // Records kept so far plus those the walk has not reached: what Finish
  // leaves in the queue.
  std::size_t left() const { return kept_.size() + (heads_.size() - pos_); }

  // Replaces the queue by what is left (see left()), atomically: written to
  // "<path>.tmp", flushed, and renamed over the queue; a stale .tmp file
  // goes first. With nothing left the queue file is removed (one already
  // gone is no error). Fails, leaving the queue as it was, when the rewrite
  // or the removal fails or a kept body is no longer in the file.
  Status Finish();

 private:
  struct Head {
    NewsArticle art;  // without its body
    std::uint64_t offset = 0;
  };
  Cursor() = default;
  Result<std::string> readRecord(const Head& h) const;
  Status rewrite(const std::vector<Head>& out) const;

  std::string path_;
  std::vector<Head> heads_;
  std::uint64_t end_ = 0;
  std::uint64_t size_ = 0;
  std::size_t pos_ = 0;              // records the walk has reached
  std::vector<std::size_t> toMark_;  // done since the last Commit
  std::vector<Head> kept_;           // with the header fields they go back with
  mutable std::optional<platform::File> reader_;  // the queue, open for reading records
  Position failedMark_;
};

// The 521 header bytes of a (GroupName cut to 100 characters, characters
// outside code page 437 as "?").
std::string encodeNewsHeader(const NewsArticle& a);
// The header fields of b; all zero when b is shorter than 521 bytes. Body is
// left empty.
NewsArticle decodeNewsHeader(std::string_view b);

}  // namespace quorvin::queue
