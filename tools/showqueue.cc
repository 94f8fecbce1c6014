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
  auto q = queue::readNewsQueue(argv[1]);
  if (!q) {
    std::fprintf(stderr, "%s\n", q.error().text().c_str());
    return 1;
  }
  std::printf("%zu record(s) in %s\n", q->arts.size(), argv[1]);
  for (std::size_t i = 0; i < q->arts.size(); ++i) {
    const auto& a = q->arts[i];
    std::string body = a.Body;
    while (!body.empty() && body.back() == '\0') body.pop_back();
    std::printf("\n--- record %zu at offset %llu: group \"%s\", article %d, area %d, attribute %d, tries %d, %d bytes\n",
                i + 1, static_cast<unsigned long long>(q->offsets[i]), a.GroupName.c_str(), a.ArticleNr, a.AreaNum,
                a.Attribute, a.TimesSent, a.BodyLen);
    std::fwrite(body.data(), 1, body.size(), stdout);
    if (!body.empty() && body.back() != '\n') std::printf("\n");
  }
  if (q->torn())
    std::printf("\ntorn record at offset %llu (%llu bytes), left by an append that did not finish; "
                "the next append cuts it off\n",
                static_cast<unsigned long long>(q->end), static_cast<unsigned long long>(q->size - q->end));
  return 0;
}
