// The UID journal (email_in.uid, beside the inbound queue): the unique ids
// (POP3 UIDL) of the messages that a collect stored in the inbound queue and
// marked for deletion in a session that has not yet ended with QUIT. POP3
// deletes only at QUIT, so a run killed before it leaves those messages on
// the server; the next run deletes the ones the journal names instead of
// storing them a second time. Once QUIT succeeded the journal is cleared.
//
// The file is text, one line per message, each ended by a line feed:
//
//   <host>:<port> <user> <uid> <offset> <crc>
//
// host in lower case; host and user with '%', spaces, control characters
// and bytes above 0x7E written as %XX; uid as the server gave it (1 to 70 characters
// from 0x21 to 0x7E). The first two fields name the account: a run applies
// and clears only its own account's lines and keeps the others as they are
// (an id of one mailbox must never delete a message of another). offset
// (decimal, no leading zeros) is where the last queue record stored for the
// message starts in the inbound queue, crc (8 lower-case hex digits) the
// CRC-32 of that record's bytes as written, header and body; both are "-"
// when no record was stored for it (a mail deleted on purpose).
//
// Neither the queue's appends nor the lines are flushed one by one, so after
// a power cut a line may be on disk while its record is not. A line with an
// offset therefore counts only while the queue holds, at that offset, a
// record whose bytes have that CRC (Verify); any other such line is dropped
// and its message collected again. A power cut can so repeat messages but
// never lose one. When the queue is gone (tossed in between) or was
// rewritten, no line with an offset checks out: those messages are collected
// again (at least once, as without a journal).
//
// Lines are only appended, one whole line per write, and only after the
// message is whole in the inbound queue. A last line without its line feed
// (a write cut by a kill) is ignored: that message is collected again, once.
// A file with any other line that does not read is damaged: it counts as
// empty (nothing is deleted because of it, so at worst messages are
// collected twice, never lost) and is replaced. Every other change replaces
// the whole file atomically (or removes it when nothing is left).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/fs.h"
#include "queue/queue.h"

namespace quorvin::actions {

// The journal beside the inbound queue at queuePath.
std::string uidJournalPath(std::string_view queuePath);

// Whether the server's id can be kept in the journal (1 to 70 characters
// from 0x21 to 0x7E, as RFC 1939 allows).
bool uidStorable(std::string_view uid);

// Where the record stored for a journalled message lies in the inbound
// queue; none when no record was stored for it.
using uidRecord = std::optional<queue::StoredRecord>;

class uidJournal {
 public:
  // Reads the journal at path for the account host:port and user. A missing
  // file is an empty journal; a file that cannot be read is an error.
  static Result<uidJournal> Load(std::string path, std::string_view host, int port, std::string_view user);
  // The same from the file's content (Load's second half).
  static uidJournal Parse(std::string path, std::string_view host, int port, std::string_view user,
                          std::string_view raw);

  const std::string& path() const { return path_; }
  // The file did not read (and counts as empty).
  bool damaged() const { return damaged_; }
  // This account's ids, each with where its record lies.
  const std::map<std::string, uidRecord>& mine() const { return mine_; }

  // Forgets this account's ids whose record the queue at queuePath does not
  // hold byte for byte (the file missing, cut short before the record, or
  // other bytes there); gives how many went. An id without a record stays.
  // The file loses their lines with the next Keep.
  std::size_t Verify(std::string_view queuePath);
  // Rewrites the file with the other accounts' lines and this account's ids
  // in keep (those still on the server), dropping a torn last line; a
  // damaged file is replaced by keep alone. Appends may follow.
  Status Keep(const std::set<std::string>& keep);
  // Appends uid as one line of this account, with where its message's
  // (last) record went. A write that fails is cut back; after a failure
  // nothing more is appended (Add fails at once).
  Status Add(std::string_view uid, const uidRecord& record);
  // This account is done with (its QUIT succeeded): the file keeps only the
  // other accounts' lines, or goes when there are none.
  Status Clear();

 private:
  uidJournal() = default;
  Status rewrite(const std::set<std::string>& ids);

  std::string path_;
  std::string account_;             // "<host>:<port> <user>", as written
  std::map<std::string, uidRecord> mine_;
  std::vector<std::string> others_; // other accounts' lines, without line ends
  bool damaged_ = false;
  bool torn_ = false;               // the file ends in a line without its line feed
  bool dropped_ = false;            // Verify forgot lines the file still has
  bool stopped_ = false;            // an append failed
  platform::File out_;              // open for appending after the first Add
};

// The seen list of --keep (email_in.seen, beside the inbound queue): the
// unique ids of the messages a collect that leaves everything on the server
// has stored, so that each is fetched once. One line per message, ended by
// a line feed:
//
//   <host>:<port> <user> <uid>
//
// the account written as in the UID journal. A run reads its account's ids
// and keeps the other accounts' lines as they are. The file is only ever
// replaced whole and atomically (Save), after the inbound queue is on disk;
// a run killed before that fetches its messages again (at least once,
// never lost). Lines that do not read are dropped at the next Save.
std::string seenListPath(std::string_view queuePath);

class seenList {
 public:
  // A missing file is an empty list; a file that cannot be read is an error.
  static Result<seenList> Load(std::string path, std::string_view host, int port, std::string_view user);
  static seenList Parse(std::string path, std::string_view host, int port, std::string_view user,
                        std::string_view raw);

  const std::string& path() const { return path_; }
  // This account's ids.
  const std::set<std::string>& mine() const { return mine_; }
  // Replaces the file with the other accounts' lines and ids as this
  // account's (the file goes when nothing is left); flushed to disk.
  Status Save(const std::set<std::string>& ids);

 private:
  seenList() = default;
  std::string path_;
  std::string account_;
  std::set<std::string> mine_;
  std::vector<std::string> others_;
};

}  // namespace quorvin::actions
