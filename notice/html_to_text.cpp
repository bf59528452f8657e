/*
 * Renders HTML held in code page 936 to plain text in the same code page. The bytes are converted
 * to UTF-8 and parsed by libxml2's forgiving HTML parser with network access off. Walk then visits
 * the element tree in document order. It feeds text nodes to TextBuilder and asks it for breaks at
 * br and around block elements, skipping script, style, head and similar subtrees. TextBuilder
 * collapses blanks, and Finish trims blanks and CRLF from both ends before the result is converted
 * back.
 */
#include "notice/html_to_text.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <memory>
#include <string>
#include <string_view>

namespace varnelo {
namespace {

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// Compares names without regard to ASCII case by setting bit 0x20 on both bytes; 'P' (0x50) and
// 'p' (0x70) both become 0x70. The lengths must match first.
bool NameIs(const xmlNode* node, std::initializer_list<std::string_view> names) {
    std::string_view name = reinterpret_cast<const char*>(node->name);
    for (std::string_view candidate : names) {
        if (name.size() == candidate.size() &&
            std::equal(name.begin(), name.end(), candidate.begin(),
                       [](char a, char b) { return (a | 0x20) == (b | 0x20); })) {
            return true;
        }
    }
    return false;
}

bool IsSkipped(const xmlNode* node) {
    return NameIs(node, {"script", "style", "head", "noscript", "template", "title"});
}

bool IsBlock(const xmlNode* node) {
    return NameIs(node,
                  {"p",      "div",     "li",     "ul",         "ol",      "dl",      "dt",
                   "dd",     "h1",      "h2",     "h3",         "h4",      "h5",      "h6",
                   "table",  "tr",      "pre",    "blockquote", "hr",      "section", "article",
                   "header", "footer",  "nav",    "aside",      "address", "form",    "fieldset",
                   "center", "caption", "figure", "main",       "body"});
}

// Builds the text in UTF-8, collapsing blanks as a browser lays out inline text.
class TextBuilder {
  public:
    // Outside preformatted text, each run of white space becomes at most one space, and none at a
    // line start, so "  a \n\t  b" gives "a b". The bytes C2 A0 (U+00A0) always become a space
    // that is never collapsed.
    void Text(std::string_view utf8, bool preformatted) {
        for (size_t i = 0; i < utf8.size(); ++i) {
            char c = utf8[i];
            if (utf8.compare(i, 2, "\xC2\xA0") == 0) {  // non-breaking space: a kept blank
                out_.push_back(' ');
                ++i;
            } else if (preformatted && (c == '\n' || c == '\r')) {
                // A CR LF pair inside preformatted text makes one break, not two.
                if (c == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
                Break();
            } else if (!preformatted &&
                       (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f')) {
                if (!AtLineStart() && out_.back() != ' ') out_.push_back(' ');
            } else {
                out_.push_back(c);
            }
        }
    }
    // Trailing spaces are removed before each CRLF, so no line ends in a blank.
    void Break() {
        TrimBlanks();
        out_ += "\r\n";
    }
    // Blocks call this both on entry and on exit, yet adjacent blocks get only one CRLF between
    // them; only br can leave an empty line.
    void EnsureLineStart() {
        if (!AtLineStart()) Break();
    }
    // Cuts spaces and line breaks from both ends of the whole text. A text made only of those
    // gives the empty string.
    std::string Finish() {
        size_t first = out_.find_first_not_of(" \r\n");
        if (first == std::string::npos) return {};
        size_t last = out_.find_last_not_of(" \r\n");
        return out_.substr(first, last - first + 1);
    }

  private:
    bool AtLineStart() const { return out_.empty() || out_.back() == '\n'; }
    void TrimBlanks() {
        while (!out_.empty() && out_.back() == ' ') out_.pop_back();
    }
    std::string out_;
};

// Each call climbs through every ancestor, so text nodes inside pre or textarea at any depth keep
// their line breaks.
bool InsidePre(const xmlNode* node) {
    for (const xmlNode* up = node->parent; up; up = up->parent) {
        if (up->type == XML_ELEMENT_NODE && NameIs(up, {"pre", "textarea"})) return true;
    }
    return false;
}

// Walks the tree without recursion, so deep nesting cannot exhaust the stack.
void Walk(const xmlNode* root, TextBuilder& builder) {
    const xmlNode* node = root;
    while (node) {
        bool descend = false;
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            if (node->content) {
                builder.Text(reinterpret_cast<const char*>(node->content), InsidePre(node));
            }
        } else if (node->type == XML_ELEMENT_NODE && !IsSkipped(node)) {
            if (NameIs(node, {"br"})) builder.Break();
            if (IsBlock(node)) builder.EnsureLineStart();
            descend = node->children != nullptr;
        }
        // A childless element or a skipped element is handled as a leaf: the walk goes on to its
        // sibling or climbs.
        if (descend) {
            node = node->children;
            continue;
        }
        // Climb until a next sibling exists, closing the blocks left on the way.
        while (node && node != root && !node->next) {
            node = node->parent;
            if (node && node->type == XML_ELEMENT_NODE && IsBlock(node)) builder.EnsureLineStart();
        }
        if (!node || node == root) break;
        node = node->next;
    }
}

}  // namespace

Text HtmlToText(const Text& html) {
    if (html.empty()) return {};
    // An empty conversion ends here with empty text, as do a failed parse and a document without a
    // root element.
    ByteSet utf8 = Cp936ToUtf8(html);
    if (utf8.empty()) return {};
    const int options =
        HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET;
    // The byte count is cast to int for htmlReadMemory's length parameter.
    std::unique_ptr<xmlDoc, DocFree> doc(htmlReadMemory(reinterpret_cast<const char*>(utf8.data()),
                                                        static_cast<int>(utf8.size()), nullptr,
                                                        "UTF-8", options));
    if (!doc) return {};
    xmlNode* top = xmlDocGetRootElement(doc.get());
    if (!top) return {};
    TextBuilder builder;
    Walk(top, builder);
    return Utf8ToCp936(builder.Finish());
}

}  // namespace varnelo
