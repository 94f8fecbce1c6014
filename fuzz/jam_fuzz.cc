// A JAM base from arbitrary bytes: the input holds four little-endian 16-bit
// lengths, then the bytes of .jhd, .jhr and .jdt of those lengths (cut to
// what is there), and the rest is .jdx. Every read must agree between the
// per-call functions and Reader; after an append, the new message must be
// readable and the base header's active count must equal what Stats counts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/codec.h"
#include "jam/jam.h"
#include "jam/jam_rw.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

using namespace quorvin;

namespace {


void put(const std::string& path, std::string_view data) {
  auto f = platform::File::Open(path, platform::File::kWrite | platform::File::kCreate | platform::File::kTruncate);
  if (!f || !f->WriteAt(0, data)) std::abort();
}

void same(const std::optional<jam::Article>& x, const std::optional<jam::Article>& y) {
  if (x.has_value() != y.has_value()) std::abort();
  if (!x) return;
  if (x->Num != y->Num || x->From != y->From || x->To != y->To || x->Subject != y->Subject ||
      x->MsgID != y->MsgID || x->ReplyID != y->ReplyID || x->Orig != y->Orig || x->Dest != y->Dest ||
      x->Body != y->Body || x->Kludges != y->Kludges || x->Attr != y->Attr || x->Date != y->Date ||
      x->Bytes != y->Bytes || x->Lines != y->Lines)
    std::abort();
}

void checkReads(const std::string& base) {
  jam::AreaStats st = jam::Stats(base);
  jam::Reader r(base);
  jam::AreaStats rs = r.Stats();
  if (st.Active != rs.Active || st.First != rs.First || st.High != rs.High) std::abort();
  if (st.Active != static_cast<std::int64_t>(r.Headers().size())) std::abort();
  int n = 0;
  for (const auto& h : r.Headers()) {
    if (++n > 12) break;
    same(jam::ReadMsg(base, h.Num), r.ReadMsg(h.Num));
    auto a = r.Read(h);
    if (!a || a->Bytes != static_cast<std::int64_t>(a->Body.size())) std::abort();
  }
  for (std::int64_t num = std::max<std::int64_t>(st.First - 2, 0); num <= st.First + 6; ++num)
    same(jam::ReadMsg(base, num), r.ReadMsg(num));
}

void checkCount(const std::string& base) {
  auto jhd = platform::ReadFile(base + ".jhd");
  if (!jhd || jhd->size() < jam::jamJhdSize) std::abort();
  auto active = static_cast<std::int32_t>(base::LoadU32(jhd->data() + jam::jamJhdActive));
  if (active != static_cast<std::int32_t>(jam::Stats(base).Active)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static testing::TempDir dir(testing::MemoryTempParent());
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.size() < 8) return 0;
  std::size_t len[3];
  for (int i = 0; i < 3; ++i) len[i] = base::LoadU16(in.data() + 2 * i);
  in.remove_prefix(8);
  std::string_view part[4];
  for (int i = 0; i < 3; ++i) {
    part[i] = in.substr(0, std::min(len[i], in.size()));
    in.remove_prefix(part[i].size());
  }
  part[3] = in;

  const std::string base = dir.path() + "/b";
  const char* ext[4] = {".jhd", ".jhr", ".jdt", ".jdx"};
  for (int i = 0; i < 4; ++i) put(base + ext[i], part[i]);
  // Input without a .jhd part has none.
  if (part[0].empty()) (void)platform::Remove(base + ".jhd");
  jam::jamForgetCounts();

  checkReads(base);

  jam::Article a;
  a.From = "Ann";
  a.To = "Bob";
  a.Body = "hello";
  a.Date = 1;
  for (int round = 0; round < 2; ++round) {
    auto num = jam::AppendMsg(base, a);
    if (!num) std::abort();
    auto got = jam::ReadMsg(base, *num);
    if (!got || got->Body != "hello\n" || got->From != "Ann") std::abort();
    checkCount(base);
    jam::SetSent(base, *num);
    auto sent = jam::ReadMsg(base, *num);
    if (!sent || !sent->Sent) std::abort();
  }
  checkReads(base);
  return 0;
}
