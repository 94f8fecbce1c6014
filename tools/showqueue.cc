// Prints the records of an article queue file (emailout.tvk, email_in.tvk):
// the header fields of each, then its body. Used by scripts/demo.sh.
#include <cstdio>
#include <string>

#include "queue/queue.h"

using namespace quorvin;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s QUEUEFILE\n", argv[0]);
    return 2;
  }
  auto arts = queue::readNewsFile(argv[1]);
  if (!arts) {
    std::fprintf(stderr, "%s\n", arts.error().text().c_str());
    return 1;
  }
  std::printf("%zu record(s) in %s\n", arts->size(), argv[1]);
  int i = 0;
  for (const auto& a : *arts) {
    std::string body = a.Body;
    while (!body.empty() && body.back() == '\0') body.pop_back();
    std::printf("\n--- record %d: group \"%s\", article %d, area %d, attribute %d, tries %d, %d bytes\n", ++i,
                a.GroupName.c_str(), a.ArticleNr, a.AreaNum, a.Attribute, a.TimesSent, a.BodyLen);
    std::fwrite(body.data(), 1, body.size(), stdout);
    if (!body.empty() && body.back() != '\n') std::printf("\n");
  }
  return 0;
}
