// A JAM base from arbitrary bytes: the input holds four little-endian 16-bit
// words, then the bytes of .jhd, .jhr and .jdt of the lengths the first
// three give (cut to what is there), and the rest is .jdx. The fourth word
// holds flags: 1 puts a base header (the standard layout's) in front of
// .jhr, 2 keeps .jhd even when its part is empty, 4 has another program
// hold the JAM lock at first.
//
// Every read must agree between the per-call functions and Reader. While
// the lock is held, reads work and every write fails with the lock's error
// and changes no byte. Then an append must be readable, keep the layout (a
// new base becomes standard, a standard base never gets a .jhd), leave every
// byte that was there alone but the counters of a base header at the start
// of .jhr, and leave a base header whose active count is what Stats counts;
// SetSent changes one attribute word and the counters only.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/codec.h"
#include "jam/jam.h"
#include "jam/jam_rw.h"
#include "platform/fs.h"
#include "support/held_lock.h"
#include "support/jam_read.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

using namespace quorvin;

namespace {

const char* const kExt[] = {".jhd", ".jhr", ".jdt", ".jdx", ".jlr"};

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
      x->Bytes != y->Bytes || x->Lines != y->Lines || x->TextCut != y->TextCut)
    std::abort();
}

void checkReads(const std::string& base) {
  jam::AreaStats st = testing::StatsOf(base);
  jam::Reader r = testing::OpenReader(base);
  jam::AreaStats rs = r.Stats();
  if (st.Active != rs.Active || st.First != rs.First || st.High != rs.High) std::abort();
  if (st.Active != static_cast<std::int64_t>(r.Headers().size())) std::abort();
  int n = 0;
  for (const auto& h : r.Headers()) {
    if (++n > 12) break;
    same(testing::ReadMsgOf(base, h.Num), r.ReadMsg(h.Num));
    auto a = r.Read(h);
    if (!a || a->Bytes != static_cast<std::int64_t>(a->Body.size())) std::abort();
  }
  for (std::int64_t num = std::max<std::int64_t>(st.First - 2, 0); num <= st.First + 6; ++num)
    same(testing::ReadMsgOf(base, num), r.ReadMsg(num));
}

struct Files {
  std::string f[5];
  bool exists[5] = {};
};
Files snapshot(const std::string& base) {
  Files s;
  for (int i = 0; i < 5; ++i) {
    s.exists[i] = platform::Exists(base + kExt[i]);
    if (s.exists[i]) s.f[i] = testing::ReadNative(base + kExt[i]);
  }
  return s;
}

// A base header at the start of .jhr that a writer keeps in step: no index
// record points below 1024 (checked here without the code under test).
bool jhrHeaderKept(const Files& s) {
  if (!jam::jamIsBaseHeader(s.f[1])) return false;
  const std::string& idx = s.f[3];
  for (std::size_t p = 0; p + 8 <= idx.size(); p += 8) {
    auto off = static_cast<std::int32_t>(base::LoadU32(idx.data() + p + 4));
    if (off >= 0 && off < 1024) return false;
  }
  return true;
}

// b equals a on a's length except inside [from, to) and inside one window of
// `window` bytes (-1: none allowed).
void changedOnly(std::string_view a, std::string_view b, std::size_t from, std::size_t to, int window) {
  if (b.size() < a.size()) std::abort();
  std::size_t first = std::string_view::npos, last = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i] || (i >= from && i < to)) continue;
    if (first == std::string_view::npos) first = i;
    last = i;
  }
  if (first == std::string_view::npos) return;
  if (window < 0 || last - first >= static_cast<std::size_t>(window)) std::abort();
}

void checkCount(const std::string& base, jam::jamLayout layout) {
  std::string hdr = testing::ReadNative(base + (layout == jam::jamLayout::Standard ? ".jhr" : ".jhd"));
  if (hdr.size() < jam::jamJhdSize || hdr.compare(0, 4, std::string_view("JAM\0", 4)) != 0) std::abort();
  auto active = static_cast<std::int32_t>(base::LoadU32(hdr.data() + jam::jamJhdActive));
  if (active != static_cast<std::int32_t>(testing::StatsOf(base).Active)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static testing::TempDir dir(testing::MemoryTempParent());
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.size() < 8) return 0;
  std::size_t len[3];
  for (int i = 0; i < 3; ++i) len[i] = base::LoadU16(in.data() + 2 * i);
  const unsigned flags = base::LoadU16(in.data() + 6);
  in.remove_prefix(8);
  std::string_view part[4];
  for (int i = 0; i < 3; ++i) {
    part[i] = in.substr(0, std::min(len[i], in.size()));
    in.remove_prefix(part[i].size());
  }
  part[3] = in;

  const std::string base = dir.path() + "/b";
  for (const char* ext : kExt) (void)platform::Remove(base + ext);
  std::string jhr(part[1]);
  if (flags & 1) {
    std::string h(jam::jamJhdSize, '\0');
    h.replace(0, 4, std::string_view("JAM\0", 4));
    base::StoreU32(h.data() + jam::jamJhdCreated, 1600000000u + (flags >> 8));
    base::StoreU32(h.data() + jam::jamJhdBaseMsg, (flags >> 8) & 7);
    jhr = h + jhr;
  }
  if (!part[0].empty() || (flags & 2)) put(base + ".jhd", part[0]);
  put(base + ".jhr", jhr);
  put(base + ".jdt", part[2]);
  put(base + ".jdx", part[3]);

  checkReads(base);

  jam::Article a;
  a.From = "Ann";
  a.To = "Bob";
  a.Subject = std::string(150, 'S');  // written cut to what every reader takes
  a.Body = "hello";
  a.MsgID = "1:2/3 ABC";
  a.Date = 1;

  if (flags & 4) {
    // Another program holds the JAM lock: reads work, writes fail and
    // change nothing.
    testing::HeldLock other(base + ".jhr");
    if (!other.ok()) std::abort();
    quorvin::testing::TestEnv noWait;
    noWait.lockWaitMs = 0;
    Files before = snapshot(base);
    checkReads(base);
    const std::string locked = "JAM base " + base + " is locked by another program";
    auto r = jam::AppendMsg(base, a);
    if (r || r.error().text() != locked) std::abort();
    auto s = jam::SetSent(base, std::max<std::int64_t>(testing::StatsOf(base).First, 1));
    if (s || s.error().text() != locked) std::abort();
    Files after = snapshot(base);
    for (int i = 0; i < 5; ++i)
      if (before.exists[i] != after.exists[i] || before.f[i] != after.f[i]) std::abort();
  }

  for (int round = 0; round < 2; ++round) {
    Files before = snapshot(base);
    jam::jamLayout layout = jam::jamDetectLayout(base);
    const bool kept = jhrHeaderKept(before);
    auto num = jam::AppendMsg(base, a);
    if (!num) std::abort();
    auto got = testing::ReadMsgOf(base, *num);
    if (!got || got->Body != "hello\n" || got->From != "Ann" || got->TextCut ||
        got->Subject != std::string(jam::jamSubDataMax, 'S'))
      std::abort();

    Files after = snapshot(base);
    jam::jamLayout now = jam::jamDetectLayout(base);
    if (layout == jam::jamLayout::New) {
      if (now != jam::jamLayout::Standard || !after.exists[4] || after.exists[0]) std::abort();
    } else {
      if (now != layout) std::abort();
      changedOnly(before.f[1], after.f[1], 8, kept ? 16 : 8, -1);
    }
    if (now == jam::jamLayout::Standard && after.exists[0]) std::abort();
    changedOnly(before.f[2], after.f[2], 0, 0, -1);
    changedOnly(before.f[3].substr(0, before.f[3].size() / 8 * 8), after.f[3], 0, 0, -1);
    checkCount(base, now);

    auto s = jam::SetSent(base, *num);
    if (!s) std::abort();
    auto sent = testing::ReadMsgOf(base, *num);
    if (!sent || !sent->Sent) std::abort();
    Files flagged = snapshot(base);
    if (flagged.f[1].size() != after.f[1].size() || flagged.f[2] != after.f[2] || flagged.f[3] != after.f[3])
      std::abort();
    changedOnly(after.f[1], flagged.f[1], 8, jhrHeaderKept(after) ? 12 : 8, 4);
    changedOnly(after.f[0], flagged.f[0], 8, 12, -1);
  }
  checkReads(base);
  return 0;
}
