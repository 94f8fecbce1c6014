// HtmlToText on arbitrary documents: the text holds no control characters
// but LF and TAB, is UTF-8, has no empty line at its ends, never two empty
// lines in a row, no line ending in blanks, and stays within 16 times the
// input. The document PrepareHtml hands to gumbo builds a tree no deeper than
// the nesting limit allows and with no more nodes than it has bytes.
#include <gumbo.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mime/html_text.h"

using namespace quorvin::mime;

namespace {

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // C1 controls.
    if (cp >= 0x80 && cp <= 0x9F) return false;
    i += len;
  }
  return true;
}

// A blank line outside quotes. (A blank line in a quote, ">", cannot be told
// from text that is just '>'.)
bool BlankLine(std::string_view line) { return line.empty(); }

void CheckText(std::string_view in, const std::string& out) {
  for (char c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7F) std::abort();
  }
  if (!ValidUtf8(out)) std::abort();
  if (out.size() > 16 * in.size() + 64) std::abort();
  if (out.empty()) return;
  std::vector<std::string_view> lines;
  std::string_view rest = out;
  for (;;) {
    std::size_t lf = rest.find('\n');
    lines.push_back(rest.substr(0, lf));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  if (BlankLine(lines.front()) || BlankLine(lines.back())) std::abort();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (!l.empty() && (l.back() == ' ' || l.back() == '\t')) std::abort();
    if (i > 0 && BlankLine(l) && BlankLine(lines[i - 1])) std::abort();
  }
}

void CheckPrepared(std::string_view in) {
  std::string doc = PrepareHtml(in);
  if (doc.size() > 6 * in.size() + 32) std::abort();
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* out = gumbo_parse_with_options(&options, doc.data(), doc.size());
  std::size_t nodes = 0, deepest = 0;
  std::vector<std::pair<const GumboNode*, std::size_t>> todo{{out->document, 0}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    ++nodes;
    deepest = std::max(deepest, depth);
    const GumboVector* children = nullptr;
    if (node->type == GUMBO_NODE_DOCUMENT) children = &node->v.document.children;
    if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
      children = &node->v.element.children;
    }
    if (!children) continue;
    for (unsigned i = 0; i < children->length; ++i) {
      todo.push_back({static_cast<const GumboNode*>(children->data[i]), depth + 1});
    }
  }
  gumbo_destroy_output(&options, out);
  // Elements beyond the stack of open elements: html, head, body, implied
  // table parts and a link reconstructed per cell; a <form> leaves the stack
  // but not the tree, so the tree may be up to twice as deep.
  if (deepest > 2 * (kMaxHtmlNesting + 8)) std::abort();
  if (nodes > doc.size() + 8) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckText(in, HtmlToText(in));
  CheckPrepared(in);
  return 0;
}
