// The UID journal's reader on any bytes (a journal damaged on disk): it
// either takes the file as damaged, holding nothing, or gives only ids that
// could have been written, each with the record fields of its line, and
// never applies a line of another account.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "actions/uid_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvin::actions;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  uidJournal j = uidJournal::Parse("email_in.uid", "Pop.Example", 110, "user name", raw);
  if (j.damaged() && !j.mine().empty()) std::abort();
  for (const auto& [id, rec] : j.mine()) {
    if (!uidStorable(id)) std::abort();
    // Each id was on a whole line of this account, written as it reads.
    std::string fields = rec ? fmt::format("{} {:08x}", rec->offset, rec->crc) : "- -";
    std::string line = "pop.example:110 user%20name " + id + " " + fields + "\n";
    if (raw.find(line) == std::string_view::npos) std::abort();
  }
  return 0;
}
