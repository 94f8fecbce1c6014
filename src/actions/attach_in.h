// Incoming attachments. Before a mail is tossed, its MIME attachments are
// taken out and stored as files in a directory of their own under the
// attachment root ("AT" and six digits, counted on from the time of day),
// and the message keeps its text. When the message area names a file area
// for attachments, each file is also copied into that area's directory and
// gets an entry in the area's file database.
//
// Attachment names come from the message; only their cleaned last element
// is ever used (mime::safeAttachName), so a file cannot land outside the
// directory it is meant for. A name already taken there is never
// overwritten: the file is stored as name-1.ext, name-2.ext, ... instead.
// A file database's own names (fdb*.hdr, fdb*.txt, fdb*.idx, any case) are
// never given to an attachment, which would then be read as a file area's
// database: such a file is stored with a '_' before its name (_fdb5.hdr).
//
// The attachment directory is the primary copy: when it cannot be made or a
// file cannot be written into it, the whole message fails (what was written
// for it is removed) and the toss keeps the message for the next run. The
// file area is a second copy: a failure there is returned for the caller to
// log, and the message goes on.
//
// Every file is written under a temporary name of its own pattern
// (".quorvin-<process id>-<n>.tmp") in the directory it is meant for, and
// takes its name only once it is complete: a run killed while it writes
// leaves no partial file under a real name, only a temporary one, which the
// next run removes (removeAttachLitter).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bbs/config.h"
#include "mime/mime.h"

namespace quorvin::actions {

// One attachment as stored.
struct StoredFile {
  std::string Name;    // the attachment's own (cleaned) name
  std::string Stored;  // the name it has in the attachment directory
  std::string Type;
  std::string Data;
};

// The attachments stored for one message.
struct InboundAttach {
  std::string out;        // the message to toss (the input when no file was taken)
  std::string attachDir;  // the message's attachment directory with a closing '\'; empty when none
  bool hasAtt = false;    // files were stored in attachDir
  std::vector<StoredFile> files;
  bool createdDir = false;  // attachDir was made for this message (not an empty one reused)
  int damagedParts = 0;     // MIME parts whose header could not be read
};

// Takes the attachments out of raw and stores them in a new attachment
// directory, logging "Converting attachment (mime: <type>), file=<name>"
// for each. A message without attachments comes back as it is, with no
// directory made. Fails, with what was written removed again, when the
// directory cannot be made or a file cannot be written into it.
Result<InboundAttach> processInboundAttach(const bbs::GlobalCfg& g, std::string_view raw);
// The same for attachments already taken out of their message: stores
// them (nothing for an empty list) and leaves out empty.
Result<InboundAttach> storeInboundAttach(const bbs::GlobalCfg& g, std::vector<mime::mimeFile> files);
// Removes what processInboundAttach stored (the files, and the directory
// when it was made for them). Used when the message cannot be tossed after
// all; failures are ignored.
void removeInboundAttach(const InboundAttach& att);
// Copies every stored file, under its own name, into file area attachArea
// (nothing when it is 0 or less) with a database entry each. The area's
// database is read and written once for all of them, and its directory
// listed once, so a message with thousands of files costs each file the
// same. A file that cannot be stored is passed over and the others go on;
// what went wrong (an unreadable FILES.RA, a file not stored, a database
// that cannot be read or written) is returned, every failure in one error.
Status storeInFileArea(const bbs::GlobalCfg& g, std::int32_t attachArea, const InboundAttach& att);

// Makes a new attachment directory under base: AT followed by the time of
// day as hhmmss, counted on by one (modulo 1000000) while the name is taken
// by a directory that holds something or by something that is not a
// directory; an existing empty directory is used again. Fails after 10000
// names, or when base cannot be made.
struct NewDir {
  std::string path;
  bool created = false;
};
Result<NewDir> makeAttachDir(std::string_view base);
// The same as a path; "" when none could be made. node is not used.
std::string createTempDir(std::string_view base, int node);

// Stores data as a new file in dir under name (with '_' before a file
// database's name or a temporary name), or, when that is taken, under the
// first free name-N.ext (N from 1); returns the name used. Never overwrites
// or follows an existing entry.
Result<std::string> writeNewFile(std::string_view dir, std::string_view name, std::string_view data);
// name with "-n" put before its extension (the text from its last dot; a
// dot at the start does not begin an extension).
std::string numberedName(std::string_view name, int n);
// Whether name is a temporary name of the pattern above; pid (when given)
// gets the process id in it. No attachment is ever stored under one.
bool isAttachTempName(std::string_view name, long* pid = nullptr);
// Removes the temporary files of processes that no longer run from the
// attachment directories (AT + six digits) under the attachment root and
// from the directories of the file areas that message areas store
// attachments in, with what a cut-short write of those areas' databases
// leaves ("<file>.tmp"); gives back their paths. Only a run that holds the
// lock may call it: it is meant for the run after one that was killed.
std::vector<std::string> removeAttachLitter(const bbs::GlobalCfg& g);

// Copies one attachment into file area areaNum (by number, else by
// position) and adds its entry to the area's database (storeInFileArea does
// the same for all files of a message at once). A missing area, or one
// without a directory, is passed over (""). A database that exists but
// cannot be read is left as it is, and the file is stored without an entry.
// Returns the name the file was stored under, or what went wrong.
Result<std::string> addAttachToFileArea(const bbs::GlobalCfg& g, std::int32_t areaNum, std::string_view name,
                                        std::string_view data);

// The file name of the transfer protocol's log (the last element of the
// DSZLOG environment variable, trimmed; "." when it is unset or empty).
std::string dszLogFileName();
// Removes that file from dir; nothing happens when there is no such name.
void removeDszLogFile(std::string_view dir);

}  // namespace quorvin::actions
