// The text of an HTML-only mail, as a careful mail reader shows it on a
// terminal.
//
// The HTML is read with libgumbo rather than libxml2's HTML parser because
// gumbo implements the HTML5 tree construction algorithm, the one browsers
// and mail readers use, so malformed mail HTML (unclosed cells, stray end
// tags, misnested lists) is read as they read it; it decodes every HTML5 named entity (libxml2 2.9's HTML parser
// knows only the HTML4 set and builds a pre-HTML5 tree); and it does no I/O of
// its own, so a message cannot make it fetch anything.
//
// Gumbo 0.10 has no limit of its own on hostile documents: its time grows
// with the square of the element nesting (100,000 nested <div>s take it about
// 20 seconds, unclosed <b x=N> tags even longer), it frees the tree
// recursively (a few hundred thousand nested table cells overflow the
// stack), and it compares every attribute of a tag with every other.
// PrepareHtml therefore rewrites the document before gumbo sees it; see there.
//
// Rendering rules:
// - Whitespace collapses to single blanks as in a browser, except in <pre>,
//   <listing>, <xmp>, <plaintext> and <textarea>, whose text is kept as it is
//   (tabs included).
// - Block elements (p, div, h1-h6, lists, dl/dt/dd, table, tr, blockquote,
//   pre, hr, address, section, article, header, footer, nav, aside, main,
//   figure, figcaption, form, fieldset, legend, center, details, summary and
//   the like) begin and end lines. <p>, headings, lists (those not nested in
//   another list), <dl>, tables, blockquotes and pre text are set off by a
//   blank line. There is never more than one blank line in a row, none at the
//   start or the end, and no line ends in blanks.
// - <br> ends the line (on an empty line it makes a blank line). <hr> is a
//   line of 20 '-'.
// - <ul> items start with "- ", <ol> items with "1. ", "2. ", ... from the
//   list's start (and an item's value). Nested lists are indented to the text
//   of the item they are in (two blanks per <ul> level); continuation lines of
//   an item are indented to its text; <dd> is indented by two blanks.
//   Indentation stops growing at 16 columns.
// - A link is its text, followed by " <URL>" when the href is an http, https
//   or ftp URL that is not the text itself (ignoring case, the scheme and a
//   trailing '/'). A mailto: link is its text, followed by " <address>" when
//   the text does not hold the address. Other links (javascript:, data:,
//   "#anchor", relative) are their text only. A link without text shows
//   nothing. A link that is not closed is closed by the next link or ends
//   with the block that holds it.
// - An image is its alt text in brackets ("[Logo]"), or nothing when the alt
//   text is empty or missing.
// - head, title, script, style, template, noscript, iframe, object, applet,
//   embed, svg, select, datalist, noembed and noframes are dropped with
//   everything in them, and so is every element with the hidden attribute or
//   an inline style saying display:none (in any case, with any blanks, with
//   or without !important), which newsletters use to hide preheader text.
//   Comments (Outlook's <!--[if mso]> blocks among them) are dropped.
// - Table rows are lines, their cells separated by a single blank; a cell
//   holding blocks breaks the row where the blocks are. Empty rows leave
//   nothing.
// - Each line in a blockquote is prefixed by one '>' per level and a blank:
//   "> text", ">> text" (a blank line in a quote is just ">"). Levels beyond
//   8 are shown as 8.
// - The parser decodes entities. U+00A0 becomes a blank that does not
//   collapse; U+200B, U+200C, U+200D, U+2060, U+FEFF and U+00AD are removed;
//   control characters (C0 but LF and the tab of pre text, DEL, C1) are
//   removed; bytes that are not UTF-8 become U+FFFD. Everything else is kept
//   as it is: the caller converts to the BBS's character set.
// - The text is at most 16 times as long as the input plus 64 bytes.
#pragma once

#include <string>
#include <string_view>

namespace quorvin::mime {

// The text a mail reader shows for an HTML document: UTF-8 in (the caller
// has already converted the part to UTF-8), UTF-8 out with LF line ends,
// no trailing line end.
std::string HtmlToText(std::string_view html);

// The deepest element nesting PrepareHtml lets through.
inline constexpr int kMaxHtmlNesting = 200;

// The document HtmlToText hands to gumbo: `html` re-written token by token
// (the tokenizer is the HTML5 one) so that gumbo's tree stays shallow and its
// work linear, while the text it yields is unchanged for real mail:
// - It starts with "<!DOCTYPE html><body>": standards mode, no head.
// - Start tags that would nest elements deeper than kMaxHtmlNesting are left
//   out (their content joins the enclosing element). The nesting is followed
//   with the tree construction rules gumbo uses (implied end tags, scopes,
//   table and select modes), so it is gumbo's own; tokens gumbo would ignore
//   are left out as well, which keeps the two in step.
// - The formatting tags (b, big, code, em, font, i, nobr, s, small, strike,
//   strong, tt, u) are left out: they change no text, and the parser's
//   re-opening of them after every block is what makes hostile trees
//   explode. For the same reason links are written as <blink>, an element
//   gumbo has no rules for (a real <blink> becomes <span>). <math> tags are
//   left out too (MathML content reads as plain inline text).
// - Elements whose content is never shown (script, style, title, template,
//   iframe, noembed, noframes, svg) are left out with that content (of an
//   <svg> that is never closed only the tag); so are comments, doctypes,
//   frames, <isindex>, and the <html>, <head> and <body> tags.
// - A tag keeps its first 64 attributes whose names are plain (letters,
//   digits, '-', '_', ':', '.'); tags and attributes are written in
//   canonical form (quoted values, no markup characters in names), text has
//   its '<' escaped and its control characters removed, <xmp> and
//   <plaintext> become <pre> with escaped text.
// For the result, gumbo's stack of open elements never holds more than
// kMaxHtmlNesting elements and the few it implies, so its work per token is
// bounded; its tree is at most about twice as deep (a <form> leaves the stack
// before its content does). The result is at most six times as long as the
// input (escapes) plus the 21 bytes it starts with.
std::string PrepareHtml(std::string_view html);

}  // namespace quorvin::mime
