/*
 * Checks by recursive descent whether bytes form exactly one JSON value, without building or
 * evaluating anything. JsonChecker keeps a single cursor over the text. Value dispatches on the
 * next byte to Object, Array, String, a literal or Number, and each of these advances the cursor
 * past what it accepted or returns false. Object and array nesting is counted against maxDepth,
 * which also bounds the recursion. Check then requires that only blanks follow the value.
 */
#include "notice/json_syntax.h"

#include <cctype>
#include <cstring>

namespace varnelo {
namespace {

class JsonChecker {
  public:
    JsonChecker(std::string_view text, int maxDepth) : text_(text), maxDepth_(maxDepth) {}

    bool Check() {
        SkipBlanks();
        if (!Value(0)) return false;
        SkipBlanks();
        return at_ == text_.size();
    }

  private:
    bool AtEnd() const { return at_ >= text_.size(); }
    // Peek yields '\0' at the end, which no caller accepts as a value start or delimiter.
    char Peek() const { return AtEnd() ? '\0' : text_[at_]; }

    void SkipBlanks() {
        // strchr also finds the terminating '\0' of its set, so a zero byte in the text is
        // excluded explicitly; otherwise it would be skipped as a blank.
        while (!AtEnd() && std::strchr(" \t\r\n", text_[at_]) != nullptr && text_[at_] != '\0') {
            ++at_;
        }
    }

    // Consumes the closing bracket and reports success, so each closing case reads as return
    // Step().
    bool Step() {
        ++at_;
        return true;
    }

    bool Literal(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    bool Value(int depth) {
        switch (Peek()) {
            case '{':
                // The top value has depth 0. With maxDepth 512, 512 nested brackets pass and the
                // 513th fails here before any deeper call.
                return depth < maxDepth_ && Object(depth + 1);
            case '[':
                return depth < maxDepth_ && Array(depth + 1);
            case '"':
                return String();
            case 't':
                return Literal("true");
            case 'f':
                return Literal("false");
            case 'n':
                return Literal("null");
            default:
                return Number();
        }
    }

    bool Object(int depth) {
        ++at_;
        SkipBlanks();
        if (Peek() == '}') return Step();
        for (;;) {
            SkipBlanks();
            // Keys must be quoted strings, so a bare name such as {a:1} fails at this test.
            if (Peek() != '"' || !String()) return false;
            SkipBlanks();
            if (Peek() != ':') return false;
            ++at_;
            SkipBlanks();
            if (!Value(depth)) return false;
            SkipBlanks();
            // After a comma the loop demands another member, so a trailing comma fails at the
            // quote test; in an array, "]" falls through to Number and finds no digits.
            if (Peek() == '}') return Step();
            if (Peek() != ',') return false;
            ++at_;
        }
    }

    bool Array(int depth) {
        ++at_;
        SkipBlanks();
        if (Peek() == ']') return Step();
        for (;;) {
            SkipBlanks();
            if (!Value(depth)) return false;
            SkipBlanks();
            if (Peek() == ']') return Step();
            if (Peek() != ',') return false;
            ++at_;
        }
    }

    bool String() {
        ++at_;
        while (!AtEnd()) {
            unsigned char c = static_cast<unsigned char>(text_[at_++]);
            if (c == '"') return true;
            // Raw bytes below 0x20, such as a newline, are refused; bytes of 0x80 and above pass
            // unchecked.
            if (c < 0x20) return false;
            if (c == '\\' && !Escape()) return false;
        }
        return false;
    }

    bool Escape() {
        if (AtEnd()) return false;
        char c = text_[at_++];
        // The same zero-byte exclusion as in SkipBlanks applies to the escape letter.
        if (std::strchr("\"\\/bfnrt", c) != nullptr && c != '\0') return true;
        if (c != 'u') return false;
        for (int i = 0; i < 4; ++i) {
            if (AtEnd() || !std::isxdigit(static_cast<unsigned char>(text_[at_]))) return false;
            ++at_;
        }
        return true;
    }

    bool Digits() {
        size_t start = at_;
        while (!AtEnd() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        return at_ > start;
    }

    bool Number() {
        if (Peek() == '-') ++at_;
        // A leading zero stands alone. In "[01]" the 1 is left unconsumed, and Array then fails
        // because it expects a comma or bracket.
        if (Peek() == '0') {
            ++at_;
        } else if (!Digits()) {
            return false;
        }
        if (Peek() == '.') {
            ++at_;
            if (!Digits()) return false;
        }
        if (Peek() == 'e' || Peek() == 'E') {
            ++at_;
            if (Peek() == '+' || Peek() == '-') ++at_;
            if (!Digits()) return false;
        }
        return true;
    }

    std::string_view text_;
    int maxDepth_;
    size_t at_ = 0;
};

}  // namespace

bool IsJsonText(std::string_view utf8, int maxDepth) { return JsonChecker(utf8, maxDepth).Check(); }

bool IsJsonObjectText(std::string_view utf8, int maxDepth) {
    // Only JSON blanks may come before the opening brace.
    size_t first = utf8.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && utf8[first] == '{' && IsJsonText(utf8, maxDepth);
}

}  // namespace varnelo
