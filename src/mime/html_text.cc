#include "mime/html_text.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/cp437.h"
#include "base/text.h"

namespace quorvin::mime {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// gumbo keeps source offsets in 32 bits; a longer document is read from its
// first 256 MiB (mail is limited far below that long before it gets here).
constexpr std::size_t kMaxInput = std::size_t{256} << 20;
// Attributes a tag keeps: gumbo compares each new attribute with all earlier
// ones of the tag.
constexpr std::size_t kMaxAttributes = 64;
// Layout limits; together they bound the text to 16 times the input.
constexpr int kMaxQuoteMarks = 8;
constexpr int kMaxIndent = 16;
constexpr int kRuleWidth = 20;
// <ol start> and <li value> are clamped to this magnitude.
constexpr long long kMaxItemNumber = 999'999'999;

bool IsHtmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
bool IsAsciiAlpha(char c) {
  c = static_cast<char>(c | 0x20);
  return c >= 'a' && c <= 'z';
}
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (AsciiLower(s[i]) != AsciiLower(prefix[i])) return false;
  }
  return true;
}
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithIgnoreCase(a, b);
}

std::string_view TrimHtmlSpace(std::string_view s) {
  while (!s.empty() && IsHtmlSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsHtmlSpace(s.back())) s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------------------
// Tag sets, indexed by GumboTag.

using TagSet = std::array<bool, GUMBO_TAG_LAST + 1>;

constexpr TagSet MakeSet(std::initializer_list<GumboTag> tags, TagSet s = {}) {
  for (GumboTag t : tags) s[t] = true;
  return s;
}
constexpr TagSet Union(TagSet a, const TagSet& b) {
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = a[i] || b[i];
  return a;
}

// Elements without content or end tag.
constexpr TagSet kVoid = MakeSet({
    GUMBO_TAG_AREA, GUMBO_TAG_BASE, GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND,
    GUMBO_TAG_BR, GUMBO_TAG_COL, GUMBO_TAG_EMBED, GUMBO_TAG_HR, GUMBO_TAG_IMG,
    GUMBO_TAG_IMAGE, GUMBO_TAG_INPUT, GUMBO_TAG_KEYGEN, GUMBO_TAG_LINK,
    GUMBO_TAG_MENUITEM, GUMBO_TAG_META, GUMBO_TAG_PARAM, GUMBO_TAG_SOURCE,
    GUMBO_TAG_TRACK, GUMBO_TAG_WBR});
// Formatting elements other than <a>: left out of the document.
constexpr TagSet kFormatting = MakeSet({
    GUMBO_TAG_B, GUMBO_TAG_BIG, GUMBO_TAG_CODE, GUMBO_TAG_EM, GUMBO_TAG_FONT,
    GUMBO_TAG_I, GUMBO_TAG_NOBR, GUMBO_TAG_S, GUMBO_TAG_SMALL,
    GUMBO_TAG_STRIKE, GUMBO_TAG_STRONG, GUMBO_TAG_TT, GUMBO_TAG_U});
// Start tags that close an open <p> and open their element.
constexpr TagSet kClosesParagraph = MakeSet({
    GUMBO_TAG_ADDRESS, GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE,
    GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_CENTER, GUMBO_TAG_DETAILS, GUMBO_TAG_DIR,
    GUMBO_TAG_DIV, GUMBO_TAG_DL, GUMBO_TAG_FIELDSET, GUMBO_TAG_FIGCAPTION,
    GUMBO_TAG_FIGURE, GUMBO_TAG_FOOTER, GUMBO_TAG_HEADER, GUMBO_TAG_HGROUP,
    GUMBO_TAG_MENU, GUMBO_TAG_MAIN, GUMBO_TAG_NAV, GUMBO_TAG_OL, GUMBO_TAG_P,
    GUMBO_TAG_SECTION, GUMBO_TAG_SUMMARY, GUMBO_TAG_UL, GUMBO_TAG_PRE,
    GUMBO_TAG_LISTING, GUMBO_TAG_TABLE});
// Elements closed by "generate implied end tags".
constexpr TagSet kImpliedEnd = MakeSet({
    GUMBO_TAG_DD, GUMBO_TAG_DT, GUMBO_TAG_LI, GUMBO_TAG_OPTION,
    GUMBO_TAG_OPTGROUP, GUMBO_TAG_P, GUMBO_TAG_RB, GUMBO_TAG_RP, GUMBO_TAG_RT,
    GUMBO_TAG_RTC});
// End tags that close their element when it is in scope.
constexpr TagSet kScopedEnd = MakeSet({
    GUMBO_TAG_ADDRESS, GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE,
    GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BUTTON, GUMBO_TAG_CENTER,
    GUMBO_TAG_DETAILS, GUMBO_TAG_DIR, GUMBO_TAG_DIV, GUMBO_TAG_DL,
    GUMBO_TAG_FIELDSET, GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE,
    GUMBO_TAG_FOOTER, GUMBO_TAG_HEADER, GUMBO_TAG_HGROUP, GUMBO_TAG_LISTING,
    GUMBO_TAG_MAIN, GUMBO_TAG_MENU, GUMBO_TAG_NAV, GUMBO_TAG_OL, GUMBO_TAG_PRE,
    GUMBO_TAG_SECTION, GUMBO_TAG_SUMMARY, GUMBO_TAG_UL, GUMBO_TAG_DD,
    GUMBO_TAG_DT});
constexpr TagSet kHeading = MakeSet({GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3,
                                     GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6});
// The parser's "special" elements, at which an unmatched end tag stops: the
// scoped blocks and headings above and these. The set must not miss one of
// gumbo's, or the model would close elements gumbo keeps open.
constexpr TagSet kSpecial = MakeSet({
    GUMBO_TAG_APPLET, GUMBO_TAG_AREA, GUMBO_TAG_BASE, GUMBO_TAG_BASEFONT,
    GUMBO_TAG_BGSOUND, GUMBO_TAG_BODY, GUMBO_TAG_BR, GUMBO_TAG_CAPTION,
    GUMBO_TAG_COL, GUMBO_TAG_COLGROUP, GUMBO_TAG_MENUITEM, GUMBO_TAG_EMBED,
    GUMBO_TAG_FORM, GUMBO_TAG_FRAME, GUMBO_TAG_FRAMESET, GUMBO_TAG_HEAD,
    GUMBO_TAG_HR, GUMBO_TAG_HTML, GUMBO_TAG_IFRAME, GUMBO_TAG_IMG,
    GUMBO_TAG_INPUT, GUMBO_TAG_ISINDEX, GUMBO_TAG_LI, GUMBO_TAG_LINK,
    GUMBO_TAG_MARQUEE, GUMBO_TAG_META, GUMBO_TAG_NOEMBED, GUMBO_TAG_NOFRAMES,
    GUMBO_TAG_NOSCRIPT, GUMBO_TAG_OBJECT, GUMBO_TAG_P, GUMBO_TAG_PARAM,
    GUMBO_TAG_PLAINTEXT, GUMBO_TAG_SCRIPT, GUMBO_TAG_SELECT, GUMBO_TAG_SOURCE,
    GUMBO_TAG_STYLE, GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_TD,
    GUMBO_TAG_TEMPLATE, GUMBO_TAG_TEXTAREA, GUMBO_TAG_TFOOT, GUMBO_TAG_TH,
    GUMBO_TAG_THEAD, GUMBO_TAG_TITLE, GUMBO_TAG_TR, GUMBO_TAG_TRACK,
    GUMBO_TAG_WBR, GUMBO_TAG_XMP},
    Union(kScopedEnd, kHeading));
// Scope boundaries.
constexpr TagSet kScope = MakeSet({
    GUMBO_TAG_APPLET, GUMBO_TAG_CAPTION, GUMBO_TAG_HTML, GUMBO_TAG_TABLE,
    GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT,
    GUMBO_TAG_TEMPLATE});
constexpr TagSet kListScope = MakeSet({GUMBO_TAG_OL, GUMBO_TAG_UL}, kScope);
constexpr TagSet kButtonScope = MakeSet({GUMBO_TAG_BUTTON}, kScope);
constexpr TagSet kTableScope = MakeSet({GUMBO_TAG_HTML, GUMBO_TAG_TABLE, GUMBO_TAG_TEMPLATE});
// The elements whose nearest open one decides the table insertion mode.
constexpr TagSet kTableStructure = MakeSet({
    GUMBO_TAG_TABLE, GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP, GUMBO_TAG_TBODY,
    GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT, GUMBO_TAG_TR, GUMBO_TAG_TD, GUMBO_TAG_TH});
constexpr TagSet kTablePart = MakeSet({
    GUMBO_TAG_CAPTION, GUMBO_TAG_COL, GUMBO_TAG_COLGROUP, GUMBO_TAG_TBODY,
    GUMBO_TAG_TFOOT, GUMBO_TAG_THEAD, GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_TR});
constexpr TagSet kTableSection = MakeSet({GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT});
// End tags ignored in the table modes.
constexpr TagSet kTableIgnoredEnd = MakeSet({
    GUMBO_TAG_BODY, GUMBO_TAG_CAPTION, GUMBO_TAG_COL, GUMBO_TAG_COLGROUP,
    GUMBO_TAG_HTML, GUMBO_TAG_TBODY, GUMBO_TAG_TD, GUMBO_TAG_TFOOT,
    GUMBO_TAG_TH, GUMBO_TAG_THEAD, GUMBO_TAG_TR});
// Start and end tags that leave a select inside a table.
constexpr TagSet kSelectInTableExit = MakeSet({
    GUMBO_TAG_CAPTION, GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_TFOOT,
    GUMBO_TAG_THEAD, GUMBO_TAG_TR, GUMBO_TAG_TD, GUMBO_TAG_TH});

// Links travel to gumbo as <blink>, an element it knows but has no rules
// for: as an <a> it would be a formatting element, which the parser re-opens
// after every block that closed it and moves around misnested blocks. That
// is where hostile documents make its tree grow, and where a model of its
// stack would have to follow it step by step. A real <blink> becomes a
// <span>.
constexpr GumboTag kLinkTag = GUMBO_TAG_BLINK;

// The document's own elements and what never belongs in a mail's body:
// their tags are left out, start and end alike.
constexpr TagSet kNeverWritten = MakeSet({GUMBO_TAG_MATH, GUMBO_TAG_HTML, GUMBO_TAG_HEAD, GUMBO_TAG_BODY,
                                          GUMBO_TAG_FRAMESET, GUMBO_TAG_FRAME});

// ---------------------------------------------------------------------------
// The stack of open elements as gumbo's tree construction will have it for
// the rewritten document (html and body, always at the bottom, left out).
// Start and End say whether the tag is to be written: a tag gumbo would
// ignore is left out, so that the model does not have to guess what it does,
// and so is a start tag that would open an element beyond kMaxHtmlNesting.
// The model must never keep an element gumbo has closed: an end tag could
// match it and close elements above it that gumbo keeps open. (It may close
// elements gumbo keeps; that only makes gumbo's tree shallower.) Since the
// document starts with a doctype and <body>, gumbo is never in quirks mode
// nor in the head, and the rewritten document has no formatting elements.
class OpenElements {
 public:
  bool Start(GumboTag tag) {
    if (!kVoid[tag] && open_.size() >= static_cast<std::size_t>(kMaxHtmlNesting)) return false;
    // Every pass that does not return pops at least one element.
    for (;;) {
      if (int s = SelectIndex(); s >= 0) {
        switch (tag) {
          case GUMBO_TAG_OPTION:
            if (Top() == GUMBO_TAG_OPTION) Pop();
            Push(tag);
            return true;
          case GUMBO_TAG_OPTGROUP:
            if (Top() == GUMBO_TAG_OPTION) Pop();
            if (Top() == GUMBO_TAG_OPTGROUP) Pop();
            Push(tag);
            return true;
          case GUMBO_TAG_SELECT:
            // Ignored, but it closes the select.
            PopTo(s);
            return true;
          case GUMBO_TAG_INPUT:
          case GUMBO_TAG_KEYGEN:
          case GUMBO_TAG_TEXTAREA:
            PopTo(s);
            continue;
          default:
            if (kSelectInTableExit[tag] && TableBelow(s)) {
              PopTo(s);
              continue;
            }
            return false;
        }
      }
      int m = TableModeIndex();
      GumboTag mode = m >= 0 ? open_[m] : GUMBO_TAG_LAST;
      if (mode == GUMBO_TAG_COLGROUP) {
        if (tag == GUMBO_TAG_COL) return true;
        if (Top() != GUMBO_TAG_COLGROUP) return false;
        Pop();
        continue;
      }
      if (kTablePart[tag]) {
        switch (mode) {
          case GUMBO_TAG_LAST:
            return false;  // no table: ignored
          case GUMBO_TAG_TD:
          case GUMBO_TAG_TH:
          case GUMBO_TAG_CAPTION:
            PopTo(m);
            continue;
          case GUMBO_TAG_TR:
            if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) {
              Truncate(m + 1);
              Push(tag);
              return true;
            }
            PopTo(m);
            continue;
          case GUMBO_TAG_TBODY:
          case GUMBO_TAG_THEAD:
          case GUMBO_TAG_TFOOT:
            if (tag == GUMBO_TAG_TR || tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) {
              Truncate(m + 1);
              if (tag != GUMBO_TAG_TR) Push(GUMBO_TAG_TR);
              Push(tag);
              return true;
            }
            PopTo(m);
            continue;
          default:  // table
            Truncate(m + 1);
            if (tag == GUMBO_TAG_COL) {
              Push(GUMBO_TAG_COLGROUP);
            } else if (tag == GUMBO_TAG_TR || tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) {
              Push(GUMBO_TAG_TBODY);
              if (tag != GUMBO_TAG_TR) Push(GUMBO_TAG_TR);
              Push(tag);
            } else {
              Push(tag);
            }
            return true;
        }
      }
      bool table_mode = mode == GUMBO_TAG_TABLE || kTableSection[mode] || mode == GUMBO_TAG_TR;
      if (table_mode) {
        if (tag == GUMBO_TAG_TABLE) {
          // Closes the open table and opens a new one.
          int t = FindInScope(GUMBO_TAG_TABLE, kTableScope);
          if (t < 0) return false;
          PopTo(t);
          continue;
        }
        if (tag == GUMBO_TAG_FORM) {
          // Inserted and closed at once.
          if (form_) return false;
          form_ = true;
          form_index_ = -1;
          return true;
        }
      }
      return StartInBody(tag);
    }
  }

  bool End(GumboTag tag) {
    for (;;) {
      if (int s = SelectIndex(); s >= 0) {
        switch (tag) {
          case GUMBO_TAG_OPTION:
            if (Top() != GUMBO_TAG_OPTION) return false;
            Pop();
            return true;
          case GUMBO_TAG_OPTGROUP:
            if (Top() == GUMBO_TAG_OPTION && open_.size() >= 2 &&
                open_[open_.size() - 2] == GUMBO_TAG_OPTGROUP) {
              Pop();
            }
            if (Top() != GUMBO_TAG_OPTGROUP) return false;
            Pop();
            return true;
          case GUMBO_TAG_SELECT:
            PopTo(s);
            return true;
          default:
            if (kSelectInTableExit[tag] && TableBelow(s) && FindInScope(tag, kTableScope) >= 0) {
              PopTo(s);
              continue;
            }
            return false;
        }
      }
      int m = TableModeIndex();
      GumboTag mode = m >= 0 ? open_[m] : GUMBO_TAG_LAST;
      switch (mode) {
        case GUMBO_TAG_TD:
        case GUMBO_TAG_TH:
          if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) {
            int i = FindInScope(tag, kTableScope);
            if (i < 0) return false;
            PopTo(i);
            return true;
          }
          if (tag == GUMBO_TAG_BODY || tag == GUMBO_TAG_CAPTION || tag == GUMBO_TAG_COL ||
              tag == GUMBO_TAG_COLGROUP || tag == GUMBO_TAG_HTML) {
            return false;
          }
          if (tag == GUMBO_TAG_TABLE || kTableSection[tag] || tag == GUMBO_TAG_TR) {
            if (FindInScope(tag, kTableScope) < 0) return false;
            PopTo(m);
            continue;
          }
          return EndInBody(tag);
        case GUMBO_TAG_CAPTION:
          if (tag == GUMBO_TAG_CAPTION) {
            PopTo(m);
            return true;
          }
          break;
        case GUMBO_TAG_COLGROUP:
          if (tag == GUMBO_TAG_COL || Top() != GUMBO_TAG_COLGROUP) return false;
          Pop();
          if (tag == GUMBO_TAG_COLGROUP) return true;
          continue;
        case GUMBO_TAG_TR:
          if (tag == GUMBO_TAG_TR) {
            PopTo(m);
            return true;
          }
          if (kTableSection[tag]) {
            if (FindInScope(tag, kTableScope) < 0) return false;
            PopTo(m);
            continue;
          }
          break;
        case GUMBO_TAG_TBODY:
        case GUMBO_TAG_THEAD:
        case GUMBO_TAG_TFOOT:
          if (kTableSection[tag]) {
            if (FindInScope(tag, kTableScope) < 0) return false;
            PopTo(m);
            return true;
          }
          break;
        case GUMBO_TAG_TABLE:
          return EndInTable(tag);
        default:
          return EndInBody(tag);
      }
      // A caption, a row or a section that the tag did not close itself:
      // </table> closes it first, the other table end tags are ignored.
      if (tag == GUMBO_TAG_TABLE) {
        PopTo(m);
        continue;
      }
      if (kTableIgnoredEnd[tag]) return false;
      return mode == GUMBO_TAG_CAPTION ? EndInBody(tag) : EndInTable(tag);
    }
  }

  // Text that is not all blanks: it closes a column group.
  void Text() {
    if (Top() == GUMBO_TAG_COLGROUP) Pop();
  }

 private:
  GumboTag Top() const { return open_.empty() ? GUMBO_TAG_BODY : open_.back(); }

  void Push(GumboTag tag) {
    open_.push_back(tag);
    if (kTableStructure[tag]) ++table_elements_;
  }
  // Keeps the `n` bottom elements.
  void Truncate(int n) {
    for (std::size_t i = static_cast<std::size_t>(n); i < open_.size(); ++i) {
      if (kTableStructure[open_[i]]) --table_elements_;
    }
    open_.resize(static_cast<std::size_t>(n));
    if (form_index_ >= n) form_index_ = -1;
  }
  void Pop() { Truncate(static_cast<int>(open_.size()) - 1); }
  // Pops the element at index i and everything above it.
  void PopTo(int i) {
    if (i >= 0) Truncate(i);
  }

  // Index of the topmost `tag` when no boundary element is above it, else -1.
  int FindInScope(GumboTag tag, const TagSet& boundary) const {
    for (int i = static_cast<int>(open_.size()) - 1; i >= 0; --i) {
      if (open_[i] == tag) return i;
      if (boundary[open_[i]]) return -1;
    }
    return -1;
  }
  // Whether no scope boundary is above the element at index i.
  bool InScope(int i) const {
    for (int k = static_cast<int>(open_.size()) - 1; k > i; --k) {
      if (kScope[open_[k]]) return false;
    }
    return true;
  }
  int FindInScope(const TagSet& tags, const TagSet& boundary) const {
    for (int i = static_cast<int>(open_.size()) - 1; i >= 0; --i) {
      if (tags[open_[i]]) return i;
      if (boundary[open_[i]]) return -1;
    }
    return -1;
  }

  // The open select that puts the parser in its select mode, or -1. In that
  // mode nothing but options opens above the select.
  int SelectIndex() const {
    for (int i = static_cast<int>(open_.size()) - 1; i >= 0; --i) {
      if (open_[i] == GUMBO_TAG_OPTION || open_[i] == GUMBO_TAG_OPTGROUP) continue;
      return open_[i] == GUMBO_TAG_SELECT ? i : -1;
    }
    return -1;
  }
  bool TableBelow(int s) const {
    return std::find(open_.begin(), open_.begin() + s, GUMBO_TAG_TABLE) != open_.begin() + s;
  }
  // The nearest open table element, which decides between the table, table
  // body, row, cell, caption and column group modes; -1 outside tables.
  int TableModeIndex() const {
    if (table_elements_ == 0) return -1;
    for (int i = static_cast<int>(open_.size()) - 1; i >= 0; --i) {
      if (kTableStructure[open_[i]]) return i;
    }
    return -1;
  }

  void CloseParagraph() { PopTo(FindInScope(GUMBO_TAG_P, kButtonScope)); }

  void GenerateImpliedEndTags(GumboTag except) {
    while (!open_.empty() && kImpliedEnd[open_.back()] && open_.back() != except) Pop();
  }

  bool StartInBody(GumboTag tag) {
    if (kVoid[tag]) {
      if (tag == GUMBO_TAG_HR) CloseParagraph();
      return true;
    }
    if (kClosesParagraph[tag]) {
      CloseParagraph();
    } else if (kHeading[tag]) {
      CloseParagraph();
      if (kHeading[Top()]) Pop();
    } else if (tag == GUMBO_TAG_FORM) {
      if (form_) return false;
      CloseParagraph();
      form_ = true;
      form_index_ = static_cast<int>(open_.size());
    } else if (tag == GUMBO_TAG_LI || tag == GUMBO_TAG_DD || tag == GUMBO_TAG_DT) {
      for (int i = static_cast<int>(open_.size()) - 1; i >= 0; --i) {
        GumboTag t = open_[i];
        bool same = tag == GUMBO_TAG_LI ? t == GUMBO_TAG_LI
                                        : (t == GUMBO_TAG_DD || t == GUMBO_TAG_DT);
        if (same) {
          PopTo(i);
          break;
        }
        if (kSpecial[t] && t != GUMBO_TAG_ADDRESS && t != GUMBO_TAG_DIV && t != GUMBO_TAG_P) break;
      }
      CloseParagraph();
    } else if (tag == GUMBO_TAG_BUTTON) {
      PopTo(FindInScope(GUMBO_TAG_BUTTON, kScope));
    } else if (tag == GUMBO_TAG_RB || tag == GUMBO_TAG_RTC || tag == GUMBO_TAG_RP ||
               tag == GUMBO_TAG_RT) {
      if (FindInScope(GUMBO_TAG_RUBY, kScope) >= 0) {
        GenerateImpliedEndTags(tag == GUMBO_TAG_RP || tag == GUMBO_TAG_RT ? GUMBO_TAG_RTC
                                                                          : GUMBO_TAG_LAST);
      }
    } else if (tag == GUMBO_TAG_OPTION || tag == GUMBO_TAG_OPTGROUP) {
      if (Top() == GUMBO_TAG_OPTION) Pop();
    }
    Push(tag);
    return true;
  }

  bool EndInTable(GumboTag tag) {
    if (tag == GUMBO_TAG_TABLE) {
      int i = FindInScope(GUMBO_TAG_TABLE, kTableScope);
      if (i < 0) return false;
      PopTo(i);
      return true;
    }
    if (kTableIgnoredEnd[tag]) return false;
    return EndInBody(tag);
  }

  bool EndInBody(GumboTag tag) {
    int i = -1;
    if (kScopedEnd[tag]) {
      i = FindInScope(tag, kScope);
    } else if (kHeading[tag]) {
      i = FindInScope(kHeading, kScope);
    } else if (tag == GUMBO_TAG_LI) {
      i = FindInScope(tag, kListScope);
    } else if (tag == GUMBO_TAG_P) {
      // Without an open paragraph the parser makes an empty one.
      PopTo(FindInScope(tag, kButtonScope));
      return true;
    } else if (tag == GUMBO_TAG_BR) {
      return true;  // read as <br>
    } else if (tag == GUMBO_TAG_FORM) {
      // Closes the form element alone; what was opened inside stays open.
      // (Written even when the form is gone: it clears the parser's form
      // pointer.)
      if (!form_) return false;
      int f = form_index_;
      form_ = false;
      form_index_ = -1;
      if (f >= 0 && InScope(f)) {
        GenerateImpliedEndTags(GUMBO_TAG_LAST);
        open_.erase(open_.begin() + f);
      }
      return true;
    } else if (tag == GUMBO_TAG_APPLET || tag == GUMBO_TAG_MARQUEE || tag == GUMBO_TAG_OBJECT) {
      i = FindInScope(tag, kTableScope);
    } else {
      // Any other end tag closes the nearest element of its name unless a
      // special element comes first. (gumbo gives every unknown element the
      // same tag, so </x> closes an open <o:p>.)
      for (int k = static_cast<int>(open_.size()) - 1; k >= 0; --k) {
        if (open_[k] == tag) {
          i = k;
          break;
        }
        if (kSpecial[open_[k]]) break;
      }
    }
    if (i < 0) return false;
    PopTo(i);
    return true;
  }

  std::vector<GumboTag> open_;
  // The parser's form element pointer: whether it is set, and the index of
  // the element it points to while that is open (-1 when it is not).
  bool form_ = false;
  int form_index_ = -1;
  int table_elements_ = 0;  // open elements in kTableStructure
};

// ---------------------------------------------------------------------------
// The tokenizer of PrepareHtml.

struct Tag {
  std::string name;  // lower case; characters not allowed in a name became '-'
  GumboTag tag = GUMBO_TAG_UNKNOWN;
  bool self_closing = false;
  struct Attribute {
    std::string name;
    std::string_view value;
    bool has_value = false;
  };
  std::vector<Attribute> attributes;  // the first kMaxAttributes with plain names
};

char NameChar(char c) {
  c = AsciiLower(c);
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':' ||
      c == '.') {
    return c;
  }
  return '-';
}

bool PlainAttributeName(std::string_view name) {
  for (char c : name) {
    if (NameChar(c) != AsciiLower(c)) return false;
  }
  return true;
}

// Reads a tag whose name starts at `p` (just after "<" or "</"), as the HTML5
// tokenizer does. Returns the index after its '>', or npos when the input
// ends inside the tag (the tokenizer then drops it).
std::size_t ReadTag(std::string_view in, std::size_t p, Tag& t) {
  const std::size_t n = in.size();
  t.name.clear();
  t.attributes.clear();
  t.self_closing = false;
  while (p < n && !IsHtmlSpace(in[p]) && in[p] != '/' && in[p] != '>') t.name += NameChar(in[p++]);
  t.tag = gumbo_tagn_enum(t.name.data(), static_cast<unsigned>(t.name.size()));
  for (;;) {
    while (p < n && IsHtmlSpace(in[p])) ++p;
    if (p >= n) return npos;
    if (in[p] == '>') return p + 1;
    if (in[p] == '/') {
      if (++p >= n) return npos;
      if (in[p] == '>') {
        t.self_closing = true;
        return p + 1;
      }
      continue;
    }
    // An attribute name; its first character may be anything, even '='.
    std::size_t name_start = p++;
    while (p < n && !IsHtmlSpace(in[p]) && in[p] != '/' && in[p] != '>' && in[p] != '=') ++p;
    std::string_view name = in.substr(name_start, p - name_start);
    while (p < n && IsHtmlSpace(in[p])) ++p;
    if (p >= n) return npos;
    std::string_view value;
    bool has_value = false;
    if (in[p] == '=') {
      ++p;
      while (p < n && IsHtmlSpace(in[p])) ++p;
      if (p >= n) return npos;
      has_value = true;
      if (in[p] == '"' || in[p] == '\'') {
        std::size_t end = in.find(in[p], p + 1);
        if (end == npos) return npos;
        value = in.substr(p + 1, end - p - 1);
        p = end + 1;
      } else if (in[p] != '>') {
        std::size_t start = p;
        while (p < n && !IsHtmlSpace(in[p]) && in[p] != '>') ++p;
        value = in.substr(start, p - start);
      }
    }
    if (t.attributes.size() < kMaxAttributes && PlainAttributeName(name)) {
      Tag::Attribute& a = t.attributes.emplace_back();
      a.name.reserve(name.size());
      for (char c : name) a.name += AsciiLower(c);
      a.value = value;
      a.has_value = has_value;
    }
  }
}

// The length of the control character at s[i] (C0 but blanks, DEL, C1), or
// 0. gumbo would turn them into U+FFFD; they are removed before it sees them,
// as their character references are removed after.
std::size_t ControlAt(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if ((c < 0x20 && !IsHtmlSpace(s[i])) || c == 0x7F) return 1;
  if (c == 0xC2 && i + 1 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    if (d >= 0x80 && d <= 0x9F) return 2;
  }
  return 0;
}

// Where the raw text of an element named `name` (lower case) ends: the first
// "</name" followed by a blank, '/' or '>' at or after `p`; npos if none.
std::size_t FindEndTag(std::string_view in, std::size_t p, std::string_view name) {
  for (;;) {
    p = in.find("</", p);
    if (p == npos) return npos;
    std::size_t after = p + 2 + name.size();
    if (after < in.size() && StartsWithIgnoreCase(in.substr(p + 2), name) &&
        (IsHtmlSpace(in[after]) || in[after] == '/' || in[after] == '>')) {
      return p;
    }
    p += 2;
  }
}

class Preparer {
 public:
  explicit Preparer(std::string_view in) : in_(in) { out_.reserve(in.size() + in.size() / 8); }

  std::string Run() {
    // Standards mode, and straight into the body: the document's own
    // doctype and <head> would put gumbo into modes the model does not
    // follow. (Quirks mode differs only in letting a <table> into a <p>.)
    out_ = "<!DOCTYPE html><body>";
    const std::size_t n = in_.size();
    std::size_t p = 0;
    while (p < n) {
      if (in_[p] != '<') {
        std::size_t lt = in_.find('<', p);
        if (lt == npos) lt = n;
        Text(in_.substr(p, lt - p));
        p = lt;
        continue;
      }
      if (p + 1 >= n) {
        out_ += "&lt;";
        break;
      }
      char c = in_[p + 1];
      if (IsAsciiAlpha(c)) {
        std::size_t end = ReadTag(in_, p + 1, tag_);
        if (end == npos) break;
        p = StartTag(end);
      } else if (c == '/') {
        if (p + 2 >= n) {
          out_ += "&lt;/";
          break;
        }
        if (IsAsciiAlpha(in_[p + 2])) {
          std::size_t end = ReadTag(in_, p + 2, tag_);
          if (end == npos) break;
          EndTag();
          p = end;
        } else {
          p = SkipPast(p + 2, '>');  // "</>" is nothing, "</ x>" a comment
        }
      } else if (c == '!') {
        // Comments, doctypes and CDATA outside foreign content: dropped.
        p = in_.substr(p, 4) == "<!--" ? CommentEnd(p + 4) : SkipPast(p + 2, '>');
      } else if (c == '?') {
        p = SkipPast(p + 2, '>');
      } else {
        out_ += "&lt;";
        ++p;
      }
    }
    return std::move(out_);
  }

 private:
  std::size_t SkipPast(std::size_t p, char c) const {
    std::size_t e = in_.find(c, p);
    return e == npos ? in_.size() : e + 1;
  }

  // The end of a comment whose "<!--" ends before `p`: "<!-->" and "<!--->"
  // are whole comments, others end at "-->" or "--!>".
  std::size_t CommentEnd(std::size_t p) const {
    const std::size_t n = in_.size();
    if (p < n && in_[p] == '>') return p + 1;
    if (p + 1 < n && in_[p] == '-' && in_[p + 1] == '>') return p + 2;
    for (std::size_t k = in_.find("--", p); k != npos; k = in_.find("--", k + 1)) {
      if (k + 2 < n && in_[k + 2] == '>') return k + 3;
      if (k + 3 < n && in_[k + 2] == '!' && in_[k + 3] == '>') return k + 4;
    }
    return n;
  }

  void Text(std::string_view s) {
    bool blank = true;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (std::size_t n = ControlAt(s, i)) {
        i += n - 1;
        continue;
      }
      char c = s[i];
      if (!IsHtmlSpace(c)) blank = false;
      if (c == '<') {
        out_ += "&lt;";
      } else {
        out_ += c;
      }
    }
    if (!blank) open_.Text();
  }

  // Text of an element the tokenizer reads raw, written so that it reads the
  // same as ordinary text.
  void RawText(std::string_view s, bool decode_entities) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (std::size_t n = ControlAt(s, i)) {
        i += n - 1;
        continue;
      }
      char c = s[i];
      if (c == '<') {
        out_ += "&lt;";
      } else if (c == '&' && !decode_entities) {
        out_ += "&amp;";
      } else {
        out_ += c;
      }
    }
  }

  void WriteStartTag(std::string_view name) {
    out_ += '<';
    out_ += name;
    for (const Tag::Attribute& a : tag_.attributes) {
      out_ += ' ';
      out_ += a.name;
      if (!a.has_value) continue;
      out_ += "=\"";
      for (std::size_t i = 0; i < a.value.size(); ++i) {
        if (std::size_t n = ControlAt(a.value, i)) {
          i += n - 1;
          continue;
        }
        char c = a.value[i];
        switch (c) {
          case '"': out_ += "&quot;"; break;
          case '<': out_ += "&lt;"; break;
          case '>': out_ += "&gt;"; break;
          default: out_ += c;
        }
      }
      out_ += '"';
    }
    out_ += '>';
  }
  void WriteEndTag(std::string_view name) {
    out_ += "</";
    out_ += name;
    out_ += '>';
  }

  // Handles the start tag in tag_, which ends before `end`; returns where
  // reading goes on.
  std::size_t StartTag(std::size_t end) {
    const GumboTag t = tag_.tag;
    if (kNeverWritten[t]) return end;
    switch (t) {
      case GUMBO_TAG_SCRIPT:
      case GUMBO_TAG_STYLE:
      case GUMBO_TAG_TITLE:
      case GUMBO_TAG_IFRAME:
      case GUMBO_TAG_NOEMBED:
      case GUMBO_TAG_NOFRAMES:
      case GUMBO_TAG_TEMPLATE:
        return SkipElement(end);
      case GUMBO_TAG_SVG: {
        if (tag_.self_closing) return end;
        // An svg that is never closed is read as if its tags were HTML.
        if (end >= svg_missing_from_) return end;
        std::size_t close = FindEndTag(in_, end, tag_.name);
        if (close == npos) {
          svg_missing_from_ = end;
          return end;
        }
        return SkipEndTagAt(close);
      }
      case GUMBO_TAG_ISINDEX:
        return end;
      case GUMBO_TAG_A:
        // A link closes the one that is open, as <a> does.
        if (open_.End(kLinkTag)) WriteEndTag("blink");
        if (open_.Start(kLinkTag)) WriteStartTag("blink");
        return end;
      case GUMBO_TAG_BLINK:
        if (open_.Start(GUMBO_TAG_SPAN)) WriteStartTag("span");
        return end;
      case GUMBO_TAG_TEXTAREA: {
        if (!open_.Start(t)) return end;
        WriteStartTag(tag_.name);
        std::size_t close = FindEndTag(in_, end, tag_.name);
        RawText(in_.substr(end, (close == npos ? in_.size() : close) - end), true);
        return close == npos ? in_.size() : close;  // the end tag is read as one
      }
      case GUMBO_TAG_XMP:
      case GUMBO_TAG_PLAINTEXT: {
        // Written as <pre>, whose text the tokenizer does not read raw. The
        // line feed stands for the one <pre> swallows.
        if (!open_.Start(GUMBO_TAG_PRE)) return end;
        tag_.attributes.clear();
        WriteStartTag("pre");
        out_ += '\n';
        std::size_t close = t == GUMBO_TAG_XMP ? FindEndTag(in_, end, tag_.name) : npos;
        RawText(in_.substr(end, (close == npos ? in_.size() : close) - end), false);
        if (close == npos) return in_.size();
        std::size_t after = ReadTag(in_, close + 2, tag_);
        if (open_.End(GUMBO_TAG_PRE)) WriteEndTag("pre");
        return after == npos ? in_.size() : after;
      }
      default:
        break;
    }
    if (kFormatting[t]) return end;
    if (open_.Start(t)) WriteStartTag(tag_.name);
    return end;
  }

  void EndTag() {
    const GumboTag t = tag_.tag;
    if (kNeverWritten[t] || t == GUMBO_TAG_SVG || t == GUMBO_TAG_TEMPLATE || kFormatting[t]) return;
    if (t == GUMBO_TAG_A || t == GUMBO_TAG_BLINK) {
      GumboTag as = t == GUMBO_TAG_A ? kLinkTag : GUMBO_TAG_SPAN;
      if (open_.End(as)) WriteEndTag(as == kLinkTag ? "blink" : "span");
      return;
    }
    if (!open_.End(t)) return;
    if (t == GUMBO_TAG_BR) {
      tag_.attributes.clear();
      WriteStartTag("br");
    } else {
      WriteEndTag(tag_.name);
    }
  }

  // Skips the content and end tag of an element in tag_ left out whole.
  std::size_t SkipElement(std::size_t end) {
    std::size_t close = FindEndTag(in_, end, tag_.name);
    return close == npos ? in_.size() : SkipEndTagAt(close);
  }
  std::size_t SkipEndTagAt(std::size_t close) {
    std::size_t after = ReadTag(in_, close + 2, tag_);
    return after == npos ? in_.size() : after;
  }

  std::string_view in_;
  std::string out_;
  Tag tag_;
  OpenElements open_;
  std::size_t svg_missing_from_ = npos;  // no "</svg" follows this point
};

// ---------------------------------------------------------------------------
// Text filtering.

// Characters that are removed: controls, and the invisible ones newsletters
// pad their text with.
bool Dropped(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || cp == 0x200B ||
         cp == 0x200C || cp == 0x200D || cp == 0x2060 || cp == 0xFEFF;
}

bool IsCollapsible(char32_t cp) {
  return cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r' || cp == '\f';
}

// s with whitespace collapsed and trimmed and the dropped characters gone,
// for attribute text (alt, addresses).
std::string CleanInline(std::string_view s) {
  std::string out;
  bool space = false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = base::NextUtf8(s, i);
    if (IsCollapsible(cp) || cp == 0xA0) {
      space = !out.empty();
      continue;
    }
    if (Dropped(cp)) continue;
    if (space) out += ' ';
    space = false;
    base::AppendUtf8(out, cp);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Layout: lines with their quote level, blank lines collapsed at the end.

struct Context {
  int quote = 0;       // blockquote level
  int indent = 0;      // columns of list indentation
  bool pre = false;    // whitespace is kept
  int list = -1;       // frame index of the nearest <ul>/<ol>, -1 outside lists
  bool in_item = false;  // inside an <li> of that list
};

class Layout {
 public:
  // Visible text (no collapsible blanks in it).
  void Put(std::string_view s, const Context& ctx) {
    if (!open_) {
      open_ = true;
      quote_ = std::min(ctx.quote, kMaxQuoteMarks);
      line_.clear();
      if (has_marker_) {
        line_ = marker_;
        has_marker_ = false;
      } else {
        line_.append(static_cast<std::size_t>(std::min(ctx.indent, kMaxIndent)), ' ');
      }
    } else if (space_) {
      line_ += ' ';
    }
    if (space_ || capture_space_) {
      if (capturing_ > 0 && !capture_.empty()) capture_ += ' ';
    }
    space_ = false;
    capture_space_ = false;
    line_ += s;
    if (capturing_ > 0) capture_ += s;
  }

  // Collapsible whitespace.
  void Space() {
    if (open_) space_ = true;
  }

  // Ends the line (a block boundary).
  void EndLine() {
    if (!open_) return;
    lines_.push_back({quote_, std::move(line_)});
    line_.clear();
    open_ = false;
    space_ = false;
    capture_space_ = true;
  }
  // <br> and line feeds in pre text: an empty line when none is open.
  void Break() {
    if (open_) {
      EndLine();
    } else {
      Blank();
    }
  }
  // Sets off a block by a blank line.
  void Blank() {
    EndLine();
    if (!lines_.empty() && !lines_.back().text.empty()) lines_.push_back({0, {}});
  }

  // The marker of a list item, written at the start of its first line.
  void Marker(std::string_view marker, int indent) {
    EndLine();
    indent = std::min(indent, kMaxIndent);
    if (!has_marker_) {
      marker_.assign(static_cast<std::size_t>(indent), ' ');
    } else if (marker_.size() < static_cast<std::size_t>(indent)) {
      // An item whose first content is another list: "- - text".
      marker_.append(static_cast<std::size_t>(indent) - marker_.size(), ' ');
    }
    if (marker_.size() + marker.size() <= static_cast<std::size_t>(2 * kMaxIndent)) marker_ += marker;
    has_marker_ = true;
  }
  // An item that ends without content leaves no marker behind.
  void DropMarker() { has_marker_ = false; }

  // Appends to the line that holds the last text (a link's URL after it).
  void Append(std::string_view s) {
    if (open_) {
      line_ += s;
      return;
    }
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      if (!it->text.empty()) {
        it->text += s;
        return;
      }
    }
  }

  // The visible text put since StartCapture, blanks collapsed (link text).
  std::size_t StartCapture() {
    ++capturing_;
    return capture_.size();
  }
  std::string EndCapture(std::size_t from) {
    std::string text = capture_.substr(std::min(from, capture_.size()));
    if (--capturing_ == 0) capture_.clear();
    while (!text.empty() && text.back() == ' ') text.pop_back();
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    return text;
  }

  std::string Finish() {
    EndLine();
    // Strip trailing blanks; a line left empty is a blank line.
    for (Line& l : lines_) {
      while (!l.text.empty() && (l.text.back() == ' ' || l.text.back() == '\t')) l.text.pop_back();
    }
    std::string out;
    int prev_quote = -1;  // quote level of the last line written, -1 before the first
    bool blank = false;
    for (const Line& l : lines_) {
      if (l.text.empty()) {
        blank = prev_quote >= 0;
        continue;
      }
      if (prev_quote >= 0) {
        out += '\n';
        if (blank) {
          out.append(static_cast<std::size_t>(std::min(prev_quote, l.quote)), '>');
          out += '\n';
        }
      }
      if (l.quote > 0) {
        out.append(static_cast<std::size_t>(l.quote), '>');
        out += ' ';
      }
      out += l.text;
      prev_quote = l.quote;
      blank = false;
    }
    return out;
  }

 private:
  struct Line {
    int quote;
    std::string text;  // indentation, marker and content; no quote prefix
  };
  std::vector<Line> lines_;
  std::string line_;
  bool open_ = false;
  int quote_ = 0;
  bool space_ = false;
  std::string marker_;
  bool has_marker_ = false;
  std::string capture_;
  int capturing_ = 0;
  bool capture_space_ = false;
};

// Puts text node content: blanks collapse outside pre text, line feeds break
// lines in it.
void PutText(Layout& out, std::string_view s, const Context& ctx) {
  std::string run;
  auto flush = [&] {
    if (!run.empty()) out.Put(run, ctx);
    run.clear();
  };
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    char32_t cp = base::NextUtf8(s, i);
    if (ctx.pre) {
      if (cp == '\n') {
        flush();
        out.Break();
        continue;
      }
      if (cp == '\t' || cp == ' ' || cp == 0xA0) {
        run += cp == '\t' ? '\t' : ' ';
        continue;
      }
    } else if (IsCollapsible(cp)) {
      flush();
      out.Space();
      continue;
    } else if (cp == 0xA0) {
      run += ' ';
      continue;
    }
    if (Dropped(cp)) continue;
    if (cp == 0xFFFD) {
      base::AppendUtf8(run, cp);
    } else {
      run.append(s.substr(start, i - start));
    }
  }
  flush();
}

// ---------------------------------------------------------------------------
// Rendering the tree.

const char* AttributeValue(const GumboElement& e, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
  return a ? a->value : nullptr;
}

// Whether an inline style hides the element: a "display" declaration whose
// value is "none", in any case, with any blanks and an optional !important.
bool StyleHides(std::string_view style) {
  while (!style.empty()) {
    std::size_t semi = style.find(';');
    std::string_view decl = style.substr(0, semi);
    style = semi == npos ? std::string_view() : style.substr(semi + 1);
    std::size_t colon = decl.find(':');
    if (colon == npos || !EqualsIgnoreCase(TrimHtmlSpace(decl.substr(0, colon)), "display")) continue;
    std::string_view value = TrimHtmlSpace(decl.substr(colon + 1));
    if (std::size_t bang = value.find('!'); bang != npos) value = TrimHtmlSpace(value.substr(0, bang));
    if (EqualsIgnoreCase(value, "none")) return true;
  }
  return false;
}

bool Hidden(const GumboElement& e) {
  if (gumbo_get_attribute(&e.attributes, "hidden")) return true;
  const char* style = AttributeValue(e, "style");
  return style && StyleHides(style);
}

bool DroppedElement(const GumboElement& e) {
  if (e.tag_namespace == GUMBO_NAMESPACE_SVG) return true;
  switch (e.tag) {
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_APPLET:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_SELECT:
    case GUMBO_TAG_DATALIST:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_FRAMESET:
      return true;
    default:
      return Hidden(e);
  }
}

enum class Block {
  kInline,     // no line breaks
  kLine,       // begins and ends lines
  kParagraph,  // set off by blank lines
};

Block BlockKind(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_LISTING:
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_PLAINTEXT:
      return Block::kParagraph;
    case GUMBO_TAG_HTML:
    case GUMBO_TAG_BODY:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_MENU:
    case GUMBO_TAG_DIR:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_HGROUP:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_LEGEND:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_OPTGROUP:
    case GUMBO_TAG_OPTION:
      return Block::kLine;
    default:
      return Block::kInline;
  }
}

bool IsList(GumboTag tag) {
  return tag == GUMBO_TAG_UL || tag == GUMBO_TAG_OL || tag == GUMBO_TAG_MENU ||
         tag == GUMBO_TAG_DIR;
}

// The integer at the start of an attribute value (as HTML reads one), clamped.
bool ParseNumber(const char* s, long long& out) {
  if (!s) return false;
  std::string_view v = TrimHtmlSpace(s);
  bool negative = false;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || v[0] < '0' || v[0] > '9') return false;
  long long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') break;
    n = std::min(n * 10 + (c - '0'), kMaxItemNumber);
  }
  out = negative ? -n : n;
  return true;
}

std::string_view StripScheme(std::string_view s) {
  for (std::string_view scheme : {"http://", "https://", "ftp://"}) {
    if (StartsWithIgnoreCase(s, scheme)) return s.substr(scheme.size());
  }
  return s;
}

// Whether a URL says nothing more than the text of its link.
bool SameAsText(std::string_view url, std::string_view text) {
  url = StripScheme(url);
  text = StripScheme(text);
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return EqualsIgnoreCase(url, text);
}

// A URL as shown in angle brackets: without blanks and controls (URL parsers
// drop them), markup characters percent-encoded.
std::string CleanUrl(std::string_view url) {
  std::string out;
  for (std::size_t i = 0; i < url.size();) {
    std::size_t start = i;
    char32_t cp = base::NextUtf8(url, i);
    if (IsCollapsible(cp) || cp == 0xA0 || Dropped(cp)) continue;
    switch (cp) {
      case '<': out += "%3C"; break;
      case '>': out += "%3E"; break;
      case '"': out += "%22"; break;
      case 0xFFFD: base::AppendUtf8(out, cp); break;  // also what stood for bytes that were not UTF-8
      default: out.append(url.substr(start, i - start));
    }
  }
  return out;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && base::HexDigitValue(s[i + 1]) >= 0 && base::HexDigitValue(s[i + 2]) >= 0) {
      out += static_cast<char>(base::HexDigitValue(s[i + 1]) * 16 + base::HexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool ContainsIgnoreCase(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (StartsWithIgnoreCase(haystack.substr(i), needle)) return true;
  }
  return false;
}

class Renderer {
 public:
  std::string Render(const GumboNode* root) {
    frames_.push_back({root, 0, Context{}, Exit::kNone, 0, 1});
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      const GumboVector* children = Children(f.node);
      if (!children || f.next >= children->length) {
        Leave(frames_.size() - 1);
        frames_.pop_back();
        continue;
      }
      const GumboNode* child = static_cast<const GumboNode*>(children->data[f.next++]);
      Context ctx = f.ctx;  // f may move when a frame is pushed
      switch (child->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
          PutText(out_, child->v.text.text, ctx);
          break;
        case GUMBO_NODE_ELEMENT:
          Enter(child, ctx);
          break;
        default:  // comments, templates
          break;
      }
    }
    return out_.Finish();
  }

 private:
  enum class Exit { kNone, kLine, kParagraph, kItem, kLink };

  struct Frame {
    const GumboNode* node;
    unsigned next;
    Context ctx;  // for the children
    Exit exit;
    std::size_t capture;  // where a link's text starts
    long long number;     // the next item number of a list
  };

  static const GumboVector* Children(const GumboNode* n) {
    if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
    if (n->type == GUMBO_NODE_ELEMENT) return &n->v.element.children;
    return nullptr;
  }

  void Enter(const GumboNode* node, Context ctx) {
    const GumboElement& e = node->v.element;
    if (DroppedElement(e)) return;
    switch (e.tag) {
      case GUMBO_TAG_BR:
        out_.Break();
        return;
      case GUMBO_TAG_HR:
        out_.EndLine();
        out_.Put(std::string(kRuleWidth, '-'), ctx);
        out_.EndLine();
        return;
      case GUMBO_TAG_IMG: {
        const char* alt = AttributeValue(e, "alt");
        std::string text = CleanInline(alt ? alt : "");
        if (!text.empty()) out_.Put("[" + text + "]", ctx);
        return;
      }
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH:
        out_.Space();
        break;
      default:
        break;
    }
    Frame f{node, 0, ctx, Exit::kNone, 0, 1};
    Block block = BlockKind(e.tag);
    bool list = IsList(e.tag);
    if (list) block = ctx.list >= 0 ? Block::kLine : Block::kParagraph;  // nested lists are not set off
    if (block == Block::kParagraph) {
      out_.Blank();
      f.exit = Exit::kParagraph;
    } else if (block == Block::kLine) {
      out_.EndLine();
      f.exit = Exit::kLine;
    }
    if (list) {
      if (ctx.list >= 0 && !ctx.in_item) f.ctx.indent += 2;  // a list directly in a list
      f.ctx.list = static_cast<int>(frames_.size());
      f.ctx.in_item = false;
      long long start = 1;
      if (e.tag == GUMBO_TAG_OL && ParseNumber(AttributeValue(e, "start"), start)) f.number = start;
    } else if (e.tag == GUMBO_TAG_LI) {
      std::string marker = "- ";
      if (ctx.list >= 0 && frames_[ctx.list].node->v.element.tag == GUMBO_TAG_OL) {
        Frame& l = frames_[ctx.list];
        long long value;
        if (ParseNumber(AttributeValue(e, "value"), value)) l.number = value;
        marker = fmt::format("{}. ", l.number);
        l.number = std::min(l.number + 1, kMaxItemNumber);
      }
      out_.Marker(marker, ctx.indent);
      f.ctx.indent = std::min(ctx.indent + static_cast<int>(marker.size()), kMaxIndent);
      f.ctx.in_item = true;
      f.exit = Exit::kItem;
    } else if (e.tag == GUMBO_TAG_DD) {
      f.ctx.indent = std::min(ctx.indent + 2, kMaxIndent);
    } else if (e.tag == GUMBO_TAG_BLOCKQUOTE) {
      ++f.ctx.quote;
    } else if (e.tag == GUMBO_TAG_PRE || e.tag == GUMBO_TAG_LISTING || e.tag == GUMBO_TAG_XMP ||
               e.tag == GUMBO_TAG_PLAINTEXT || e.tag == GUMBO_TAG_TEXTAREA) {
      f.ctx.pre = true;
    } else if (e.tag == kLinkTag) {
      f.capture = out_.StartCapture();
      f.exit = Exit::kLink;
    }
    frames_.push_back(f);
  }

  void Leave(std::size_t index) {
    const Frame& f = frames_[index];
    switch (f.exit) {
      case Exit::kNone:
        break;
      case Exit::kLine:
        out_.EndLine();
        break;
      case Exit::kParagraph:
        out_.Blank();
        break;
      case Exit::kItem:
        out_.EndLine();
        out_.DropMarker();
        break;
      case Exit::kLink:
        LinkTarget(f.node->v.element, out_.EndCapture(f.capture));
        break;
    }
  }

  // Appends what a link's text does not show of its target.
  void LinkTarget(const GumboElement& e, const std::string& text) {
    if (text.empty()) return;
    const char* href = AttributeValue(e, "href");
    if (!href) return;
    std::string url = CleanUrl(href);
    if (StartsWithIgnoreCase(url, "mailto:")) {
      std::string_view address = std::string_view(url).substr(7);
      address = address.substr(0, address.find('?'));
      std::string shown = CleanInline(PercentDecode(address));
      // No address is longer than 254 characters; the bound keeps the
      // search linear in the text.
      if (!shown.empty() && (shown.size() > 254 || !ContainsIgnoreCase(text, shown))) {
        out_.Append(" <" + shown + ">");
      }
      return;
    }
    if (StripScheme(url).size() == url.size()) return;  // not http, https or ftp
    if (!SameAsText(url, text)) out_.Append(" <" + url + ">");
  }

  std::vector<Frame> frames_;
  Layout out_;
};

const GumboOptions& ParseOptions() {
  static const GumboOptions options = [] {
    GumboOptions o = kGumboDefaultOptions;
    o.max_errors = 0;  // errors are not used; recording them costs memory
    return o;
  }();
  return options;
}

struct OutputDeleter {
  void operator()(GumboOutput* o) const { gumbo_destroy_output(&ParseOptions(), o); }
};

}  // namespace

std::string PrepareHtml(std::string_view html) {
  return Preparer(html.substr(0, std::min(html.size(), kMaxInput))).Run();
}

std::string HtmlToText(std::string_view html) {
  std::string doc = PrepareHtml(html);
  std::unique_ptr<GumboOutput, OutputDeleter> out(
      gumbo_parse_with_options(&ParseOptions(), doc.data(), doc.size()));
  if (!out) return {};
  return Renderer().Render(out->document);
}

}  // namespace quorvin::mime
