// The record codec and code page conversion from arbitrary bytes: reading
// never passes the end, and text survives the round trip through a field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/codec.h"
#include "base/cp437.h"
#include "base/crc.h"
#include "base/text.h"

using namespace quorvin::base;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Buf b = NewBuf(in);
  while (b.remain() > 0) {
    std::size_t before = b.I;
    switch (b.U8() % 8) {
      case 0: b.U16(); break;
      case 1: b.U32(); break;
      case 2: b.PString(static_cast<int>(b.U8())); break;
      case 3: b.Flags(); break;
      case 4: b.Bytes(b.U8()); break;
      case 5: b.I16(); break;
      case 6: b.Skip(b.U8()); break;
      default: b.I32(); break;
    }
    if (b.I > in.size() || b.I <= before) std::abort();
  }
  // Code page 437 bytes survive text and back; any text becomes one byte per
  // character.
  if (ToCP437(FromCP437(in)) != in) std::abort();
  std::string text = FromCP437(in);
  Writer w;
  w.PString(250, text);
  std::string back = String(w.B);
  std::string want = ToCP437(text).substr(0, 250);
  while (!want.empty() && want.back() == '\0') want.pop_back();
  if (ToCP437(back) != want) std::abort();
  UpCase(in);
  NoDoubleSpace(in);
  Trim(in);
  Quote(in);
  RA(in, true);
  Jam(in);
  return 0;
}
