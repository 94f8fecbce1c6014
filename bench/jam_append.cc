// The plain JAM appender that the toss of the real binary is set against:
// it stores messages that are ready as JAM records, the way a minimal JAM
// writer does, and nothing else.
//
//   quorvin_jam_append --extract BASE FILE
//       writes every message of the standard-layout base BASE to FILE, in
//       index order: for each, the index record's CRC (4 bytes), the length
//       of header and subfields (4 bytes), the 76-byte header and the
//       subfields, the text's length (4 bytes) and the text
//   quorvin_jam_append FILE BASE
//       appends the messages of FILE to BASE (a new standard base when it is
//       missing): under the JAM lock (byte 0 of .jhr, taken once), for each
//       message the text at the end of .jdt, the header (its number, text
//       offset and length set) and subfields at the end of .jhr, the index
//       record at the end of .jdx, and the base header's active count and
//       modification counter raised; at the end each file is flushed to
//       disk once.
//
// All numbers little-endian, as JAM has them. Exit status 0, or 1 with a
// message.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "quorvin_jam_append: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::uint32_t Get32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

void Put32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string ReadAll(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) Die(path);
  std::string s;
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

int Extract(const std::string& base, const std::string& outPath) {
  const std::string jhr = ReadAll(base + ".jhr"), jdx = ReadAll(base + ".jdx"), jdt = ReadAll(base + ".jdt");
  std::FILE* out = std::fopen(outPath.c_str(), "wb");
  if (!out) Die(outPath);
  for (std::size_t i = 0; i + 8 <= jdx.size(); i += 8) {
    std::uint32_t crc = Get32(&jdx[i]), off = Get32(&jdx[i + 4]);
    if (off == 0xFFFFFFFFu) continue;
    if (off + 76 > jhr.size()) Die("index points past .jhr");
    std::uint32_t subLen = Get32(&jhr[off + 8]), txtOff = Get32(&jhr[off + 60]), txtLen = Get32(&jhr[off + 64]);
    if (off + 76 + subLen > jhr.size() || std::uint64_t(txtOff) + txtLen > jdt.size()) Die("damaged message");
    char n[4];
    Put32(n, crc);
    std::fwrite(n, 1, 4, out);
    Put32(n, 76 + subLen);
    std::fwrite(n, 1, 4, out);
    std::fwrite(jhr.data() + off, 1, 76 + subLen, out);
    Put32(n, txtLen);
    std::fwrite(n, 1, 4, out);
    std::fwrite(jdt.data() + txtOff, 1, txtLen, out);
  }
  if (std::fclose(out) != 0) Die(outPath);
  return 0;
}

int OpenRW(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) Die(path);
  return fd;
}

void WriteAt(int fd, const char* p, std::size_t n, off_t at, const char* what) {
  while (n > 0) {
    ssize_t w = pwrite(fd, p, n, at);
    if (w <= 0) Die(what);
    p += w;
    n -= static_cast<std::size_t>(w);
    at += w;
  }
}

int Append(const std::string& inPath, const std::string& base) {
  int jhr = OpenRW(base + ".jhr"), jdt = OpenRW(base + ".jdt"), jdx = OpenRW(base + ".jdx");
  struct flock lk{};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 1;
  if (fcntl(jhr, F_SETLKW, &lk) != 0) Die("lock " + base + ".jhr");

  struct stat st{};
  char head[1024] = {};
  if (fstat(jhr, &st) != 0) Die(base + ".jhr");
  if (st.st_size == 0) {  // a new base: the standard header
    std::memcpy(head, "JAM", 4);
    Put32(head + 4, static_cast<std::uint32_t>(time(nullptr)));
    Put32(head + 20, 1);
    WriteAt(jhr, head, sizeof head, 0, "base header");
  } else if (pread(jhr, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) {
    Die("base header");
  }
  off_t jhrEnd = lseek(jhr, 0, SEEK_END), jdtEnd = lseek(jdt, 0, SEEK_END), jdxEnd = lseek(jdx, 0, SEEK_END);
  if (jhrEnd < 0 || jdtEnd < 0 || jdxEnd < 0) Die(base);
  const std::uint32_t baseNum = Get32(head + 20);

  std::FILE* in = std::fopen(inPath.c_str(), "rb");
  if (!in) Die(inPath);
  std::string hdr, text;
  char n[8];
  std::size_t count = 0;
  while (std::fread(n, 1, 8, in) == 8) {
    std::uint32_t crc = Get32(n), hdrLen = Get32(n + 4);
    hdr.resize(hdrLen);
    char t[4];
    if (std::fread(hdr.data(), 1, hdrLen, in) != hdrLen || std::fread(t, 1, 4, in) != 4) Die("short input");
    text.resize(Get32(t));
    if (std::fread(text.data(), 1, text.size(), in) != text.size()) Die("short input");

    WriteAt(jdt, text.data(), text.size(), jdtEnd, ".jdt");
    Put32(&hdr[48], baseNum + static_cast<std::uint32_t>(jdxEnd / 8));
    Put32(&hdr[60], static_cast<std::uint32_t>(jdtEnd));
    Put32(&hdr[64], static_cast<std::uint32_t>(text.size()));
    WriteAt(jhr, hdr.data(), hdr.size(), jhrEnd, ".jhr");
    char idx[8];
    Put32(idx, crc);
    Put32(idx + 4, static_cast<std::uint32_t>(jhrEnd));
    WriteAt(jdx, idx, 8, jdxEnd, ".jdx");
    jdtEnd += static_cast<off_t>(text.size());
    jhrEnd += static_cast<off_t>(hdr.size());
    jdxEnd += 8;
    Put32(head + 8, Get32(head + 8) + 1);    // modification counter
    Put32(head + 12, Get32(head + 12) + 1);  // active messages
    WriteAt(jhr, head, 16, 0, "base header");
    ++count;
  }
  std::fclose(in);
  if (fsync(jdt) != 0 || fsync(jhr) != 0 || fsync(jdx) != 0) Die("fsync");
  lk.l_type = F_UNLCK;
  fcntl(jhr, F_SETLK, &lk);
  close(jhr);
  close(jdt);
  close(jdx);
  std::printf("%zu messages appended\n", count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--extract") == 0) return Extract(argv[2], argv[3]);
  if (argc == 3) return Append(argv[1], argv[2]);
  std::fprintf(stderr, "usage: %s --extract BASE FILE\n       %s FILE BASE\n", argv[0], argv[0]);
  return 2;
}
