/*
 * Checks HtmlToText against its rendering rules, and checks that hostile input stays cheap. Small
 * tables of Case values test the rules one by one, followed by three whole mails of typical shape.
 * The last tests build huge documents with Repeat. They render those documents, and they also hand
 * PrepareHtml's output straight to gumbo so that TreeShape can measure the depth and node count of
 * the tree gumbo builds.
 */
#include "mime/html_text.h"

#include <gumbo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace quorvin::mime {
namespace {

// Joins n copies of s. The reserve sizes the buffer once for inputs of hundreds of thousands of
// bytes; every caller passes a positive count.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// name only labels a failure message; want is the exact expected text, with no trailing line end.
struct Case {
  const char* name;
  std::string html;
  std::string want;
};

// EXPECT_EQ rather than ASSERT_EQ, so one failing case does not hide the rest; the message names
// the case and repeats its input.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(HtmlToText(c.html), c.want) << c.name << ": " << c.html;
}

// In the blank-line case, an empty <p>, a <p> of only nbsp, two <br> and a div holding a <br> all
// fold into the one blank line between a and b.
TEST(HtmlText, BlocksAndWhitespace) {
  RunCases({
      {"blanks collapse", "<p>  Hello\n\t  world  </p><p>Second</p>", "Hello world\n\nSecond"},
      {"divs are lines", "<div>a</div><div>b</div>c", "a\nb\nc"},
      {"br", "a<br>b<br><br>c<br/>", "a\nb\n\nc"},
      {"end tag br", "a</br>b", "a\nb"},
      {"hr", "a<hr>b", "a\n--------------------\nb"},
      {"heading", "<h1>Title</h1>text<h2>Sub</h2>", "Title\n\ntext\n\nSub"},
      {"one blank line at most",
       "<p>a</p><p></p><p>&nbsp;</p><br><br><div><br></div><p>b</p>", "a\n\nb"},
      {"no blank ends, no trailing blanks", "<br><p>&nbsp;</p><p>a &nbsp;</p><br><br>", "a"},
      {"crlf and tabs", "a\r\nb\t\tc", "a b c"},
      {"unknown and office elements are inline", "<o:p>a</o:p><x-y>b</x-y><span>c</span>",
       "abc"},
      {"comments", "a<!-- no -->b<!--[if mso]>c<![endif]-->d", "abd"},
      {"pre keeps text", "<p>x</p><pre>\n  a  b\n\tc\n\n\n</pre>after",
       "x\n\n  a  b\n\tc\n\nafter"},
      {"textarea keeps text", "<textarea>a  b\n<b>c</b></textarea>d", "a  b\n<b>c</b>\nd"},
      {"xmp is raw pre text", "<xmp><b>x</b> &amp;</xmp>", "<b>x</b> &amp;"},
      {"empty document", "", ""},
  });
}

// The bad-start case shows both rules: start=x is ignored and counting begins at 1, while start=-1
// counts -1, 0. The two lists are set off by a blank line because neither is nested.
TEST(HtmlText, Lists) {
  RunCases({
      {"bullets, continuation, nesting", "<ul><li>one<br>more<li>two<ul><li>sub<li>sub2</ul></ul>",
       "- one\n  more\n- two\n  - sub\n  - sub2"},
      {"list directly in a list", "<ul><li>a</li><ul><li>b</li></ul></ul>", "- a\n  - b"},
      {"numbers honour start and value", "<ol start=9><li>a<li>b<li value=20>c<li>d</ol>",
       "9. a\n10. b\n20. c\n21. d"},
      {"nested ol indents to the text", "<ol><li>a<ol><li>b</ol><li>c</ol>", "1. a\n   1. b\n2. c"},
      {"bad start", "<ol start=x><li>a</ol><ol start=-1><li>b<li>c</ol>", "1. a\n\n-1. b\n0. c"},
      {"set off from text", "text<ul><li>a</ul>more", "text\n\n- a\n\nmore"},
      {"empty item leaves no marker", "<ul><li></li><li>a</ul>", "- a"},
      {"item starting with a list", "<ul><li><ul><li>a</ul></ul>", "- - a"},
      {"definition list", "<dl><dt>Term<dd>Meaning<br>more</dl>", "Term\n  Meaning\n  more"},
  });
}

// The unclosed-link case shows a link ending with its paragraph: "one" gets the URL, and "two" in
// the next <p> stays plain even though </a> comes after it.
TEST(HtmlText, Links) {
  RunCases({
      {"http URL after the text", "<a href=\"https://example.com/a?x=1&amp;y=2\">Shop</a> now",
       "Shop <https://example.com/a?x=1&y=2> now"},
      {"ftp", "<a href=\"ftp://files.example/x\">file</a>", "file <ftp://files.example/x>"},
      {"URL that is the text", "<a href=\"https://www.example.com/\">www.example.com</a>",
       "www.example.com"},
      {"URL that is the text, in any case", "<a href=\"HTTP://Example.com\">http://example.com/</a>",
       "http://example.com/"},
      {"mailto with the address in the text",
       "Bob &lt;<a href=\"mailto:bob@example.com\">bob@example.com</a>&gt;", "Bob <bob@example.com>"},
      {"mailto without it", "<a href=\"mailto:Info@Example.com?subject=Hi\">Write to us</a>",
       "Write to us <Info@Example.com>"},
      {"mailto, text holds it in other case", "<a href=\"mailto:info@example.com\">INFO@example.com</a>",
       "INFO@example.com"},
      {"other schemes show the text",
       "<a href=\"javascript:go()\">a</a> <a href=\"data:text/html,x\">b</a> <a href=\"#top\">c</a> "
       "<a href=\"/rel/x\">d</a> <a>e</a>",
       "a b c d e"},
      {"no text, no link", "x<a href=\"http://t.example/\"><img src=\"p.gif\"></a>y", "xy"},
      {"image link", "<a href=\"http://example.com/\"><img alt=\"Logo\"></a>",
       "[Logo] <http://example.com/>"},
      {"link around a block", "<a href=\"http://a.example/\"><div>Read more</div></a>after",
       "Read more <http://a.example/>\nafter"},
      {"a link ends with its block", "<p><a href=\"http://a.example/\">one<p>two</a>",
       "one <http://a.example/>\n\ntwo"},
      {"a link closes an open one", "<a href=\"http://a.example/\">one <a href=\"http://b.example/\">two",
       "one <http://a.example/> two <http://b.example/>"},
      {"blanks and controls leave the URL", "<a href=\" http://a.example/x y\n\">t</a>",
       "t <http://a.example/xy>"},
  });
}

// An alt of only blanks gives nothing, and an alt holding a line break collapses to "[a b]".
// mso-display:none does not hide, because only the property named display counts.
TEST(HtmlText, ImagesAndHiddenContent) {
  RunCases({
      {"alt text", "<img alt=\"Logo\"> <img src=\"pixel.gif\"> <img alt=\"  \">x<img alt=\" a\n b \">",
       "[Logo] x[a b]"},
      {"dropped elements",
       "<head><title>T</title><style>p{}</style></head><body>a<script>s()</script>"
       "<template>t</template><noscript>n</noscript><iframe>i</iframe><object>o</object>"
       "<svg><text>v</text></svg><select><option>o</select>b",
       "ab"},
      {"display none in any spelling",
       "<div style=\"DISPLAY : None !important\">x</div><span style=\"color:red;display:none\">y</span>"
       "<p hidden>z</p><div style=\"mso-display:none;display:block\">shown</div>",
       "shown"},
      {"hidden subtree", "<div style=\"display:none\"><p>a</p><div style=\"display:block\">b</div></div>c",
       "c"},
      {"svg that is never closed is read as HTML", "a<svg><g>b", "ab"},
      {"MathML reads as text", "<math><mi>x</mi><mo>+</mo><mn>1</mn></math>", "x+1"},
  });
}

// A nbsp cell gives three blanks between a and b: the cell separator, the nbsp itself and the next
// separator. Empty or blank cells add no separator.
TEST(HtmlText, TablesAndQuotes) {
  RunCases({
      {"rows and cells", "<table><tr><td>a</td><td>b</td></tr><tr><td></td><td> </td></tr>"
                         "<tr><th>c<th>d</table>after",
       "a b\nc d\n\nafter"},
      {"empty cells add no blanks", "<table><tr><td>a<td><td> <td>b</table>", "a b"},
      {"a cell of nbsp is a blank", "<table><tr><td>a<td>&nbsp;<td>b</table>", "a   b"},
      {"blocks in a cell", "<table><tr><td><p>one</p><p>two</p></td><td>x</td></tr></table>",
       "one\n\ntwo\n\nx"},
      {"nested quotes", "<p>me</p><blockquote><p>you</p><blockquote>them</blockquote>you</blockquote>end",
       "me\n\n> you\n>\n>> them\n>\n> you\n\nend"},
      {"quoted list and pre", "<blockquote><ul><li>a</ul><pre>x\ny</pre></blockquote>",
       "> - a\n>\n> x\n> y"},
  });
}

// The byte literals are split ("\x01" "c") because a C++ hex escape would otherwise swallow the
// hex digit that follows. &#x85; becomes an ellipsis by the HTML5 reference rules, while the raw
// bytes C2 85 are a C1 control and are removed.
TEST(HtmlText, Characters) {
  RunCases({
      {"entities", "&lt;&amp;&gt; &eacute;&#8217;&#x1F600; &NotNestedLessLess; &#x85;",
       "<&> é’😀 ⪡̸ …"},
      {"nbsp is a blank that stays", "a&nbsp;&nbsp;b", "a  b"},
      {"invisible characters", "a&#8203;b&zwnj;c&zwj;d&#x2060;e&#xFEFF;f&shy;g\xC2\xAD h", "abcdefg h"},
      {"controls", "a&#1;b\x01" "c\x7F" "d\xC2\x85" "e&#127;f", "abcdef"},
      {"controls in pre text", "<pre>a\x0B\x01\tb</pre>", "a\tb"},
      {"bytes that are not UTF-8", "a\xFF" "b\xE2\x82", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
  });
}

// The <br> divs in the reply and the set-off blockquote each become exactly one blank line, and
// the mailto link whose text is its own address adds no URL.
TEST(HtmlText, GmailReply) {
  const std::string html =
      "<div dir=\"ltr\">Hi Bob,<div><br></div><div>Sounds good.</div><div><br></div><div>Ann</div>"
      "</div><br><div class=\"gmail_quote\"><div dir=\"ltr\" class=\"gmail_attr\">On Mon, 3 Jun 2024 "
      "at 10:00, Bob &lt;<a href=\"mailto:bob@example.com\">bob@example.com</a>&gt; wrote:<br></div>"
      "<blockquote class=\"gmail_quote\" style=\"margin:0px 0px 0px 0.8ex;border-left:1px solid "
      "rgb(204,204,204);padding-left:1ex\"><div dir=\"ltr\">Lunch on <b>Friday</b>?<div><br></div>"
      "<div>Bob</div></div>\n</blockquote></div>\n";
  EXPECT_EQ(HtmlToText(html),
            "Hi Bob,\n\nSounds good.\n\nAnn\n\n"
            "On Mon, 3 Jun 2024 at 10:00, Bob <bob@example.com> wrote:\n\n"
            "> Lunch on Friday?\n>\n> Bob");
}

// The style block, the conditional comments and the head give no text. The <o:p>&nbsp;</o:p>
// paragraph merges with the blank lines around it.
TEST(HtmlText, OutlookDocument) {
  const std::string html =
      "<html xmlns:o=\"urn:schemas-microsoft-com:office:office\"><head><meta charset=\"utf-8\">"
      "<style><!-- p.MsoNormal {margin:0cm;} --></style><!--[if gte mso 9]><xml>"
      "<o:OfficeDocumentSettings><o:AllowPNG/></o:OfficeDocumentSettings></xml><![endif]--></head>"
      "<body lang=EN-GB><div class=WordSection1><p class=MsoNormal>Dear team,<o:p></o:p></p>"
      "<p class=MsoNormal><o:p>&nbsp;</o:p></p><p class=MsoNormal>The report is "
      "attached.<o:p></o:p></p><!--[if mso]><p>Outlook only</p><![endif]--><p class=MsoNormal>"
      "<span style='color:#1F497D'>Regards,<o:p></o:p></span></p></div></body></html>";
  EXPECT_EQ(HtmlToText(html), "Dear team,\n\nThe report is attached.\n\nRegards,");
}

// The display:none preheader is dropped. The last link wraps only an image with no alt, so it
// shows nothing and the line ends at "|".
TEST(HtmlText, Newsletter) {
  const std::string html =
      "<!DOCTYPE html><html><body><div style=\"display:none;max-height:0\">Preheader&nbsp;&zwnj;</div>"
      "<table width=\"100%\"><tr><td align=center><a href=\"https://example.com/\"><img "
      "src=\"logo.png\" alt=\"Example\"></a></td></tr><tr><td><table><tr><td><h1>Spring sale</h1>"
      "<p>Everything is 20&nbsp;% off.</p></td></tr></table></td></tr><tr><td><font size=1>"
      "<a href=\"https://example.com/u?id=1&amp;k=2\">Unsubscribe</a> | "
      "<a href=\"https://example.com/\"><img src=\"t.gif\" width=1 height=1></a></font>"
      "</td></tr></table></body></html>";
  EXPECT_EQ(HtmlToText(html),
            "[Example] <https://example.com/>\n\nSpring sale\n\nEverything is 20 % off.\n\n"
            "Unsubscribe <https://example.com/u?id=1&k=2> |");
}

// Depth of the tree and number of nodes gumbo builds for a document.
std::pair<std::size_t, std::size_t> TreeShape(const std::string& doc) {
  // Parses with gumbo's default options and walks the whole tree, counting every node.
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, doc.data(), doc.size());
  std::size_t deepest = 0, nodes = 0;
  // An explicit stack instead of recursion keeps a deep tree from overflowing the test's own
  // stack. The document node has depth 0.
  std::vector<std::pair<const GumboNode*, std::size_t>> todo{{out->document, 0}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    ++nodes;
    deepest = std::max(deepest, depth);
    // Only document and element nodes have children; text, comments and other node types are
    // counted as leaves.
    const GumboVector* children = node->type == GUMBO_NODE_DOCUMENT ? &node->v.document.children
                                  : node->type == GUMBO_NODE_ELEMENT ? &node->v.element.children
                                                                     : nullptr;
    for (unsigned i = 0; children && i < children->length; ++i) {
      todo.push_back({static_cast<const GumboNode*>(children->data[i]), depth + 1});
    }
  }
  // gumbo frees its tree recursively, so this is only called on PrepareHtml output, whose tree is
  // shallow.
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return {deepest, nodes};
}

// Unprepared, 100,000 nested divs take gumbo seconds; the check is that the text survives and
// nothing else is in the way.
TEST(HtmlText, DeepNestingRendersItsText) {
  std::string html = Repeat("<div>", 100000) + "deep" + Repeat("</div>", 100000) + "after";
  EXPECT_EQ(HtmlToText(html), "deep\nafter");

  // Quote marks stop at eight levels; the text is all there.
  html = "<blockquote>" + Repeat("<blockquote>", 50000) + "q" + Repeat("</blockquote>", 50001) + "end";
  // 50,001 closing tags match the 50,001 opened blockquotes, so "end" is outside every quote.
  EXPECT_EQ(HtmlToText(html), ">>>>>>>> q\n\nend");

  // Elements beyond the limit are not opened; their text joins the deepest
  // element that is.
  html = Repeat("<ul><li>", 300) + "x" + Repeat("</li></ul>", 300) + "y";
  // 300 ul/li pairs are 600 elements, far past kMaxHtmlNesting, so only some levels open. The
  // check is therefore a substring and not the exact indentation.
  std::string text = HtmlToText(html);
  // The closing tags of levels that were never opened must not swallow the text after them.
  EXPECT_EQ(text.back(), 'y');
  EXPECT_NE(text.find("- - - - x"), std::string::npos) << text;
}

// Shapes that make gumbo's tree deep or its work or node count explode: the
// document PrepareHtml gives it stays shallow and small.
TEST(HtmlText, PreparedDocumentIsShallow) {
  // Each unit is repeated n times after "text". Units mix tags whose nesting gumbo re-orders
  // (forms, selects, tables, foreign content, formatting tags) so that any drift between
  // PrepareHtml's model of the stack and gumbo's shows up as depth.
  const std::vector<std::pair<std::string, int>> shapes = {
      {"<div>", 20000},
      {"<table><tr><td>", 20000},
      {"<span>", 20000},
      {"<ul><li>", 20000},
      {"<a href=x><div>", 20000},
      {"<form><div></form>", 20000},
      {"<div><select></div></select>", 20000},
      {"<table><caption><div>", 20000},
      {"<select><option><optgroup>", 20000},
      {"<svg><g>", 20000},
      {"<math><mi>", 20000},
      {"<p><b x=#><i y=#>", 20000},
      {"<object><div>", 20000},
      {"<dl><dt><div>", 20000},
      // The parser closes elements here that a careless model of its stack
      // keeps; a later end tag then closes the wrong ones.
      {"<ruby><rt><rt></rt><span><span></rt>", 20000},
      {"<form><p></form><span></p>", 20000},
      {"<p><table></table><span></p>", 20000},
      {"<a href=x><span></a><o:p></span>", 20000},
  };
  for (const auto& [unit, n] : shapes) {
    std::string html;
    for (int i = 0; i < n; ++i) {
      std::string u = unit;
      // The two replacements fill the first and second '#' with i, so the 20,000 <b> and <i> tags
      // carry distinct attributes, as in the slow unclosed <b x=N> shape.
      if (auto hash = u.find('#'); hash != std::string::npos) u.replace(hash, 1, std::to_string(i));
      if (auto hash = u.find('#'); hash != std::string::npos) u.replace(hash, 1, std::to_string(i));
      html += u;
    }
    // The leading "text" is what the check at the end looks for once the hostile part has been
    // rendered.
    html = "text" + html;
    std::string doc = PrepareHtml(html);
    auto [depth, nodes] = TreeShape(doc);
    // With kMaxHtmlNesting at 200 the bound is 416: twice the stack limit, since a form's content
    // can outlive it, plus a few implied elements per level.
    EXPECT_LE(depth, 2u * (kMaxHtmlNesting + 8)) << unit;
    // At most one node per byte of the prepared document plus a few implied ones, so the node
    // count grows linearly.
    EXPECT_LE(nodes, doc.size() + 8) << unit;
    EXPECT_NE(HtmlToText(html).find("text"), std::string::npos) << unit;
  }
}

TEST(HtmlText, PreparedDocumentKeepsFewAttributes) {
  std::string html = "<p";
  // Each attribute has a distinct name, which is the case where gumbo compares every attribute
  // with every other.
  for (int i = 0; i < 10000; ++i) html += " a" + std::to_string(i) + "=1";
  html += " hidden>secret</p>shown";
  std::string doc = PrepareHtml(html);
  // The 64 kept attributes a0..a63, written as name="1", take 10×7 + 54×8 = 502 bytes; the bound
  // leaves room for the 21-byte prefix and the rest.
  EXPECT_LT(doc.size(), 1000u);
  // The 10,001st attribute did not survive, so the paragraph is not hidden.
  EXPECT_EQ(HtmlToText(html), "secret\n\nshown");
}

// 40 levels of blockquote and list give the widest prefix, but the quote marks stop at 8 and
// indentation at 16. Each 2-byte "x\n" line becomes 9 + 16 + 2 = 27 bytes, 13.5 times its input.
TEST(HtmlText, TextStaysWithinSixteenTimesTheInput) {
  // Lines that cost two bytes each, inside deep quotes and lists, get the
  // longest prefixes.
  std::string html = Repeat("<blockquote><ul><li>", 40) + "<pre>" + Repeat("x\n", 5000) + "</pre>";
  std::string text = HtmlToText(html);
  EXPECT_LE(text.size(), 16 * html.size() + 64);
  EXPECT_NE(text.find(">>>>>>>> " + std::string(16, ' ') + "x\n"), std::string::npos);
  // Rules likewise.
  html = Repeat("<blockquote><ol start=999999999>", 20) + Repeat("<li><hr>", 5000);
  EXPECT_LE(HtmlToText(html).size(), 16 * html.size() + 64);
}

}  // namespace
}  // namespace quorvin::mime
