/*
 * Implements JsonDocument by keeping the value in one variable of a ScriptEngine and turning every
 * call into a short statement text evaluated there. Paths pass through ResolvePath to become
 * absolute member expressions. Plain values are quoted with EscapeForQuotes, while JSON values go
 * in as script. Results come back through Evaluate, EvaluateBoolean or EvaluateText, which give
 * neutral values when there is no engine. Copy shares the engine pointer, whereas ParseCode and
 * DocumentOf create new engines, so documents that shared an engine stop sharing once one of them
 * parses.
 */
#include "support/json_document.h"

#include <charconv>
#include <cmath>
#include <string>

#include "support/json2_script.h"

namespace varnelo {

namespace {

// The four helpers every engine gets before json2.js. Members are visited in enumeration order
// (for-in), so inherited enumerable functions such as toJSONString are seen and skipped.
constexpr std::u16string_view kLibraryHead =
    uR"js(
function get__nodeValue(str_json, recursion) {
    for (var key in str_json) {
        var kind = Object.prototype.toString.call(str_json[key]);
        if (kind == '[object Object]' || kind == '[object Array]') {
            if (recursion) get__nodeValue(str_json[key], recursion);
        } else if (kind == '[object String]' || kind == '[object Number]' ||
                   kind == '[object Boolean]') {
            str_all.push(str_json[key]);
        }
    }
    return str_all;
}
function get__count(c) {
    return Object.prototype.toString.call(c) == '[object Array]' ? c.length : 0;
}
function get__name_All(a) {
    if (Object.prototype.toString.call(a) != '[object Object]') return '';
    var names = [];
    for (var key in a) {
        if (typeof a[key] != 'function') names.push(key);
    }
    return names.join('\r\n');
}
function get__extend(target, source) {
    if (Object.prototype.toString.call(target) == '[object Array]') {
        for (var i = 0; i < source.length; i++) target.push(source[i]);
        return target;
    }
    for (var key in source) {
        var member = target[key];
        var kind = Object.prototype.toString.call(member);
        if (kind == '[object String]' || kind == '[object Boolean]' ||
            kind == '[object Number]' || member === undefined || member === null) {
            target[key] = source[key];
        } else if (kind == '[object Object]' || kind == '[object Array]') {
            target[key] = get__extend(member, source[key]);
        }
    }
    return target;
}
)js";

// Loaded after json2.js so that JSON exists when these wrappers run. The typeof guard leaves an
// existing toJSONString and parseJSON in place.
constexpr std::u16string_view kLibraryTail =
    uR"js(
if (typeof Object.prototype.toJSONString !== 'function') {
    Object.prototype.toJSONString = function (filter) { return JSON.stringify(this, filter); };
    Object.prototype.parseJSON = function (filter) { return JSON.parse(this, filter); };
}
)js";

// Built once on first use and reused by every engine. Initialisation of a function-local static
// runs once even when the first calls are concurrent.
const Utf16& ScriptLibrary() {
    static const Utf16 library = [] {
        Utf16 text(kLibraryHead);
        text += Utf8ToUtf16(
            std::string_view(reinterpret_cast<const char*>(kJson2Script), kJson2ScriptSize));
        text += kLibraryTail;
        return text;
    }();
    return library;
}

// Appended to reading statements: turns each U+2400 marker matched by str_reg (a global set in
// Initialise) back into one backslash; '\\' is a one-backslash script literal.
constexpr std::u16string_view kUnmark = uR"(.replace(str_reg, '\\'))";
// Serves as the join text inside the script and as the split text in NodeValues, so both uses must
// stay the same value.
constexpr std::u16string_view kNodeSeparator = u"[2020年7月20日20时0分0秒]";

Utf16 U(std::string_view text) { return Cp936ToUtf16(text); }
Text T(const Utf16& text) { return Utf16ToCp936(text); }

// std::to_string yields only ASCII characters, so widening each char to char16_t is a complete
// conversion.
Utf16 Decimal(std::int64_t n) {
    std::string s = std::to_string(n);
    return Utf16(s.begin(), s.end());
}

// NaN and the infinities are written as their script names because they have no numeric literal.
// Finite values use to_chars' shortest round-trip form. Example: 1e300 becomes "1e+300", which
// GetNumber reads back exactly.
Utf16 NumberLiteral(double number) {
    if (std::isnan(number)) return u"NaN";
    if (std::isinf(number)) return number > 0 ? u"Infinity" : u"-Infinity";
    char buffer[64];
    // 64 bytes is more than the longest shortest-form text of any double.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
    return Utf16(buffer, end);
}

// The value as the body of a single-quoted script string: backslash, apostrophe, double quote, CR
// and LF escaped, in that order. Works on UTF-16 so that a trail byte 0x5C of a double-byte
// character is never taken for a backslash.
Utf16 EscapeForQuotes(std::u16string_view value) {
    Utf16 out;
    out.reserve(value.size() + 8);
    // Example: it's becomes it\'s, and CR LF become the four characters \r\n, so the literal stays
    // on one statement line.
    for (char16_t c : value) {
        switch (c) {
            case u'\\':
                out += u"\\\\";
                break;
            case u'\'':
                out += u"\\'";
                break;
            case u'"':
                out += u"\\\"";
                break;
            case u'\r':
                out += u"\\r";
                break;
            case u'\n':
                out += u"\\n";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// Pieces between separators; an empty piece after the last separator, and the empty text, give
// none.
std::vector<Text> Split(const Utf16& text, std::u16string_view separator) {
    std::vector<Text> pieces;
    std::size_t start = 0;
    // Example: "a\r\nb\r\n" split on "\r\n" gives "a" and "b": after the last separator start
    // equals size and the loop stops. "\r\na" gives "" and then "a".
    while (start < text.size()) {
        std::size_t at = text.find(separator, start);
        if (at == Utf16::npos) at = text.size();
        // Each piece goes back to code page 936 here, so a U+2400 marker left in a value has no
        // code-page form in the result.
        pieces.push_back(T(text.substr(start, at - start)));
        start = at + separator.size();
    }
    return pieces;
}

}  // namespace

JsonDocument::JsonDocument(Text variableName, std::shared_ptr<ScriptEngine> engine,
                           ScriptLimits limits)
    : variableName_(std::move(variableName)), engine_(std::move(engine)), limits_(limits) {}

JsonDocument JsonDocument::Create(ScriptLimits limits) {
    // Every document made here uses the name da, which all resolved paths start with.
    JsonDocument document("da", nullptr, limits);
    document.Initialise();
    return document;
}

void JsonDocument::Destroy() { engine_.reset(); }

// Shares the engine pointer, so both documents read and write the same variable until one of them
// parses or is destroyed.
JsonDocument JsonDocument::Copy() const { return JsonDocument(variableName_, engine_, limits_); }

// Replaces whatever engine this document shared, while other copies keep the old one. If creation
// fails the document stays without engine, and Evaluate then returns nullopt.
void JsonDocument::Initialise() {
    engine_ = ScriptEngine::Create(limits_);
    if (!engine_) return;
    engine_->AddCode(ScriptLibrary());
    // str_Code is U+2400, the backslash marker; 9216 is 0x2400. str_reg matches all its
    // occurrences. SetValue writes the marker through str_Code, and kUnmark reads it back through
    // str_reg.
    Evaluate(u"var " + N() +
             u" = {}, str_Code = String.fromCharCode(9216), str_reg = new RegExp(str_Code, 'g')");
}

std::optional<ScriptValue> JsonDocument::Evaluate(const Utf16& statement) {
    if (!engine_) return std::nullopt;
    return engine_->Eval(statement);
}

bool JsonDocument::EvaluateBoolean(const Utf16& statement) {
    auto value = Evaluate(statement);
    return value && ScriptValueToBoolean(*value);
}

Text JsonDocument::EvaluateText(const Utf16& statement) {
    auto value = Evaluate(statement);
    // A failed evaluation gives an empty text, the same as an empty string value.
    return value ? T(ScriptValueToText(*value)) : Text();
}

Utf16 JsonDocument::N() const { return U(variableName_); }

Utf16 JsonDocument::Resolved(std::string_view path) {
    Text resolved(path);
    ResolvePath(resolved);
    return U(resolved);
}

bool JsonDocument::Parse(std::string_view text, bool direct, ScriptErrorInfo* errorInfo) {
    return ParseCode(U(text), direct, errorInfo);
}

bool JsonDocument::ParseCode(const Utf16& text, bool direct, ScriptErrorInfo* errorInfo) {
    // An existing engine is discarded rather than reused, so earlier values and earlier copies
    // stay with the old engine. A document without engine is not given one, and the parse fails.
    if (engine_) {
        engine_.reset();
        Initialise();
    }
    if (errorInfo != nullptr) *errorInfo = {};
    if (!engine_) return false;
    // The fresh variable becomes null first, so a statement that fails below leaves null and the
    // final check reports false.
    Evaluate(u"var " + N() + u" = null");
    // Default form: eval runs the value a second time when it is a string. Example: text "1+1"
    // first yields the string 1+1 and then the number 2. The direct form keeps the string.
    Utf16 code = u"var " + N() + (direct ? u" = " + text : u" = eval(" + text + u")");
    engine_->AddCode(code);
    if (errorInfo != nullptr) {
        const ScriptError& e = engine_->LastError();
        *errorInfo = ScriptErrorInfo{e.number,      T(e.source), T(e.description), T(e.helpFile),
                                     e.helpContext, T(e.text),   e.line,           e.column};
    }
    // Text that evaluates to null or undefined, such as null, reports false even though no script
    // error occurred.
    return EvaluateBoolean(N() + u" != null");
}

// The assignment's value is the new object, which converts to false, so this returns false on
// success.
bool JsonDocument::Reset() { return EvaluateBoolean(N() + u" = {}"); }

Text JsonDocument::ToJsonText() {
    return EvaluateText(u"JSON.stringify(" + N() + u")" + Utf16(kUnmark));
}

bool JsonDocument::ResolvePath(Text& path) {
    // A path already starting with the variable name is kept only when it resolves. Otherwise it
    // is prefixed again, so da.missing becomes da.da.missing.
    if (path.starts_with(variableName_) && EvaluateBoolean(U(path) + u" != null")) return true;
    if (path.empty()) {
        path = variableName_;
    } else if (path.front() == '[') {
        path = variableName_ + path;
    } else {
        path = variableName_ + "." + path;
    }
    return EvaluateBoolean(U(path) + u" != null");
}

bool JsonDocument::Exists(std::string_view path) {
    Text resolved(path);
    return ResolvePath(resolved);
}

JsonType JsonDocument::TypeOf(std::string_view path) {
    Utf16 p = Resolved(path);
    // Checked first because toString.call gives [object Null] or [object Undefined] for these. A
    // missing last member compares equal to null. A missing member in the middle raises an error,
    // so both evaluations fail and the result is Other.
    if (EvaluateBoolean(p + u" == null")) return JsonType::Null;
    auto kind = Evaluate(u"Object.prototype.toString.call(" + p + u")");
    if (!kind || kind->kind != ScriptValueKind::String) return JsonType::Other;
    if (kind->string == u"[object String]") return JsonType::String;
    if (kind->string == u"[object Array]") return JsonType::Array;
    if (kind->string == u"[object Object]") return JsonType::Object;
    if (kind->string == u"[object Number]") return JsonType::Number;
    if (kind->string == u"[object Boolean]") return JsonType::Boolean;
    return JsonType::Other;
}

Text JsonDocument::GetText(std::string_view path, bool asJson) {
    Utf16 p = Resolved(path);
    if (asJson) return EvaluateText(u"JSON.stringify(" + p + u")" + Utf16(kUnmark));
    // The plain form uses the script's toString, so an array gives its members joined by commas
    // and an object gives [object Object].
    return EvaluateText(p + u".toString()" + Utf16(kUnmark));
}

Text JsonDocument::GetJsonText(std::string_view path) { return GetText(path, true); }

double JsonDocument::GetNumber(std::string_view path) {
    auto value = Evaluate(Resolved(path));
    return value ? ScriptValueToNumber(*value) : 0;
}

std::int32_t JsonDocument::Count(std::string_view path) {
    auto value = Evaluate(u"get__count(" + Resolved(path) + u")");
    if (!value) return 0;
    double count = ScriptValueToNumber(*value);
    // An array length always fits; anything else truncates towards zero within range.
    if (!(count > -2147483649.0 && count < 2147483648.0)) return 0;
    return static_cast<std::int32_t>(count);
}

// get__name_All joins names with CRLF and Split cuts them apart again. A non-object gives the
// empty text, so the vector is replaced by an empty one.
int JsonDocument::MemberNames(std::vector<Text>& names, std::string_view path) {
    auto value = Evaluate(u"get__name_All(" + Resolved(path) + u")");
    names = Split(value ? ScriptValueToText(*value) : Utf16(), u"\r\n");
    return static_cast<int>(names.size());
}

int JsonDocument::NodeValues(std::vector<Text>& values, std::string_view path, bool recursive) {
    Utf16 p = Resolved(path);
    // str_all is a global that get__nodeValue appends to, so it must be emptied before every call.
    Evaluate(u"var str_all = new Array()");
    Evaluate(u"get__nodeValue(" + p + u", " + (recursive ? u"true" : u"false") + u")");
    auto joined = Evaluate(u"str_all.join('" + Utf16(kNodeSeparator) + u"')");
    values = Split(joined ? ScriptValueToText(*joined) : Utf16(), kNodeSeparator);
    return static_cast<int>(values.size());
}

bool JsonDocument::SetValue(std::string_view path, std::string_view value, bool isJson) {
    Text resolved(path);
    bool existed = ResolvePath(resolved);
    Utf16 p = U(resolved);
    // Plain form: EscapeForQuotes first doubles each backslash for the literal, then the script
    // replace swaps each real backslash for str_Code. Example: C:\dir is written as 'C:\\dir', the
    // literal's value is C:\dir, and the stored string holds the marker in place of the backslash.
    if (!isJson) {
        return EvaluateBoolean(p + u" = '" + EscapeForQuotes(U(value)) +
                               uR"('.replace(/\\/g, str_Code))");
    }
    // For the merge an empty value stands for {} and adds nothing. The assignment below uses the
    // original text, so an empty value becomes eval() and assigns undefined.
    Utf16 v = value.empty() ? Utf16(u"{}") : U(value);
    auto kind = Evaluate(u"Object.prototype.toString.call(" + p + u")");
    // Merges only into an object that existed at `path`. get__extend replaces scalar and null
    // members, recurses into object and array members, and appends to arrays.
    if (existed && kind && kind->string == u"[object Object]") {
        return EvaluateBoolean(p + u" = get__extend(" + p + u", " + v + u")");
    }
    // The value is wrapped in eval, so a JSON string literal is evaluated twice: "s" becomes a
    // reference to a name s.
    return EvaluateBoolean(p + u" = eval(" + U(value) + u")");
}

bool JsonDocument::SetByExpression(std::string_view path, std::string_view expression) {
    return EvaluateBoolean(Resolved(path) + u" = eval(" + U(expression) + u")");
}

bool JsonDocument::SetNumber(std::string_view path, double number) {
    Utf16 text = NumberLiteral(number);
    return EvaluateBoolean(Resolved(path) + u" = " + text);
}

// delete yields true once the member is gone, including when it never existed.
bool JsonDocument::Delete(std::string_view path) {
    return EvaluateBoolean(u"delete " + Resolved(path));
}

// A plain member value becomes an escaped string literal, so that apostrophes and backslashes in
// it are kept and no part of it runs as script.
Utf16 JsonDocument::MemberLiteral(std::string_view value, bool isJson) {
    return isJson ? U(value) : u"'" + EscapeForQuotes(U(value)) + u"'";
}

bool JsonDocument::AddArrayMember(std::string_view value, std::string_view path, bool isJson,
                                  bool atFront) {
    Utf16 p = Resolved(path);
    // The array check and the replacement sit in the same statement. Any value that is not an
    // array, a string included, becomes a new empty array before the push or unshift. The
    // statement's value is the new length, which is at least 1.
    return EvaluateBoolean(u"if (Object.prototype.toString.call(" + p +
                           u") != '[object Array]') { " + p + u" = new Array() } " + p +
                           (atFront ? u".unshift(" : u".push(") + MemberLiteral(value, isJson) +
                           u")");
}

bool JsonDocument::SetArrayMember(std::int32_t index, std::string_view path, std::string_view value,
                                  bool isJson) {
    // The statement's value is the assigned member, so a plain text that does not read as a
    // non-zero number reports false.
    return EvaluateBoolean(Resolved(path) + u"[" + Decimal(index) + u"] = " +
                           MemberLiteral(value, isJson));
}

bool JsonDocument::RemoveArrayMember(std::int32_t index, std::string_view path) {
    // splice returns the removed members as an array, which converts to false even when a member
    // was removed.
    return EvaluateBoolean(Resolved(path) + u".splice(" + Decimal(index) + u", 1)");
}

Text JsonDocument::GetArrayMemberText(std::int32_t index, std::string_view path, bool asJson) {
    Utf16 member = Resolved(path) + u"[" + Decimal(index) + u"]";
    if (asJson) return EvaluateText(u"JSON.stringify(" + member + u")" + Utf16(kUnmark));
    return EvaluateText(member + Utf16(kUnmark));
}

JsonDocument JsonDocument::GetDocument(std::string_view path) { return DocumentOf(Resolved(path)); }

JsonDocument JsonDocument::GetArrayMemberDocument(std::int32_t index, std::string_view path) {
    return DocumentOf(Resolved(path) + u"[" + Decimal(index) + u"]");
}

// The JSON text keeps the backslash marker and goes across as UTF-16 (code page 936 has no
// U+2400), so that texts stored in plain form reach the new document with their backslashes:
// unmarked JSON would turn C:\dir into C:dir when parsed.
JsonDocument JsonDocument::DocumentOf(const Utf16& expression) {
    JsonDocument temporary = Create(limits_);
    // This stringify keeps the markers, unlike ToJsonText. The result of the temporary's parse is
    // ignored, so a path without value still yields a document.
    auto json = Evaluate(u"JSON.stringify(" + expression + u")");
    temporary.ParseCode(json ? ScriptValueToText(*json) : Utf16(), false, nullptr);
    // Copy and then Destroy hand the engine to the result: the copy holds the shared pointer and
    // the temporary drops its own.
    JsonDocument result = temporary.Copy();
    temporary.Destroy();
    return result;
}

}  // namespace varnelo
