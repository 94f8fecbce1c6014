// Prints the records of an article queue file (emailout.tvk, email_in.tvk):
// the header fields of each, then its body. A torn record at the end (left
// by a killed append) is reported; a damaged queue is reported with the
// offset of its first bad record, and the exit code is 1. Used by
// scripts/demo.sh.
#include <cstdio>
#include <string>

#include "queue/queue.h"

using namespace quorvin;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s QUEUEFILE\n", argv[0]);
    return 2;
  }
  auto q = queue::Cursor::Open(argv[1]);
  if (!q) {
    std::fprintf(stderr, "%s\n", q.error().text().c_str());
    return 1;
  }
  std::printf("%zu record(s) in %s\n", q->size(), argv[1]);
  while (const queue::NewsArticle* a = q->Next()) {
    auto read = q->Body();
    if (!read) {
      std::fprintf(stderr, "%s\n", read.error().text().c_str());
      return 1;
    }
    std::string body = std::move(*read);
    while (!body.empty() && body.back() == '\0') body.pop_back();
    std::printf("\n--- record %zu at offset %llu: group \"%s\", article %d, area %d, attribute %d, tries %d, %d bytes\n",
                q->index() + 1, static_cast<unsigned long long>(q->offset()), a->GroupName.c_str(), a->ArticleNr,
                a->AreaNum, a->Attribute, a->TimesSent, a->BodyLen);
    std::fwrite(body.data(), 1, body.size(), stdout);
    if (!body.empty() && body.back() != '\n') std::printf("\n");
  }
  if (q->fileSize() > q->end())
    std::printf("\ntorn record at offset %llu (%llu bytes), left by an append that did not finish; "
                "the next append cuts it off\n",
                static_cast<unsigned long long>(q->end()), static_cast<unsigned long long>(q->fileSize() - q->end()));
  return 0;
}
