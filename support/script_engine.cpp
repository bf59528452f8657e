/*
 * Runs script code on an embedded Duktape heap under a memory limit and a time limit, and turns
 * results and errors into the program's value and error types. ScriptHeap is the heap's user data:
 * its allocator callbacks keep a byte account against the limit, and the extern "C" functions read
 * its deadline, poll counter and random generator through the same pointer. Run converts UTF-16
 * source to CESU-8, arms the deadline, compiles and calls in protected mode, reads either the
 * result or the thrown error, then disarms and restores the stack. The ScriptValueTo functions
 * convert a read value to boolean, text or number without the engine.
 */
#include "support/script_engine.h"

#include <duktape.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace varnelo {

namespace {

using Clock = std::chrono::steady_clock;

// ORed with a code from CodeForErrorName to form ScriptError::number.
constexpr std::int32_t kErrorBase = static_cast<std::int32_t>(0x800A0000u);
// Extra time granted to read an error's properties after the limit has run out: the error
// object belongs to the script and may run script code (getters, toString) itself.
constexpr std::chrono::milliseconds kErrorReadTime{200};

// Duktape keeps strings as CESU-8 (UTF-16 code units, each encoded like UTF-8), which keeps lone
// surrogates and pairs exactly as the script sees them.
std::string ToCesu8(std::u16string_view utf16) {
    std::string out;
    // One byte per unit is enough for ASCII; the extra half covers some wider units before the
    // string has to grow.
    out.reserve(utf16.size() + utf16.size() / 2);
    for (char16_t unit : utf16) {
        unsigned u = unit;
        // Each code unit is encoded on its own, so a surrogate pair becomes two three-byte
        // sequences. For example, U+4E2D becomes E4 B8 AD and the unit D83D becomes ED A0 BD.
        if (u < 0x80) {
            out.push_back(static_cast<char>(u));
        } else if (u < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (u >> 6)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (u >> 12)));
            out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        }
    }
    return out;
}

// Reads Duktape's string bytes: CESU-8, plus four-byte UTF-8 for characters outside the BMP.
// Anything else becomes U+FFFD.
Utf16 FromCesu8(const unsigned char* p, std::size_t n) {
    Utf16 out;
    out.reserve(n);
    std::size_t i = 0;
    // True only if byte k after the lead exists and is a continuation byte, so a sequence cut off
    // by the end of the buffer falls to U+FFFD.
    auto cont = [&](std::size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
    while (i < n) {
        unsigned b = p[i];
        if (b < 0x80) {
            out.push_back(static_cast<char16_t>(b));
            i += 1;
        } else if ((b & 0xE0) == 0xC0 && cont(1)) {
            out.push_back(static_cast<char16_t>(((b & 0x1F) << 6) | (p[i + 1] & 0x3F)));
            i += 2;
        } else if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
            out.push_back(static_cast<char16_t>(((b & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) |
                                                (p[i + 2] & 0x3F)));
            i += 3;
        } else if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
            // A four-byte sequence is split back into a pair. For U+1F600, 0xF600 remains after
            // subtracting 0x10000, giving D800+0x3D = D83D and DC00+0x200 = DE00.
            unsigned cp = ((b & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) |
                          ((p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
            if (cp >= 0x10000 && cp <= 0x10FFFF) {
                cp -= 0x10000;
                out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
                out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
            } else {
                out.push_back(u'\uFFFD');
            }
            // All four bytes are consumed even when the value is out of range, giving one U+FFFD
            // for the sequence.
            i += 4;
        } else {
            // A stray byte gives one U+FFFD and moves on by one, so the next byte is tried again
            // as a lead byte.
            out.push_back(u'\uFFFD');
            i += 1;
        }
    }
    return out;
}

Utf16 AsciiToUtf16(std::string_view ascii) { return Utf16(ascii.begin(), ascii.end()); }

}  // namespace

// Heap user data: the allocation account and the deadline of the running evaluation. Allocations
// carry a header with their size so that frees and reallocations keep the account exact.
struct ScriptHeap {
    // Owned here and destroyed with the heap object.
    duk_context* ctx = nullptr;
    // Bytes granted to the engine, not counting the size headers. The allocator checks keep it at
    // or below limit.
    std::size_t used = 0;
    std::size_t limit = 0;
    Clock::time_point deadline{};
    // Set only while Run is evaluating, so the time checks never stop code outside it.
    bool armed = false;
    std::uint32_t polls = 0;
    // Seeded separately for each heap, feeding varnelo_script_random.
    std::mt19937_64 random{SeedFromSystem()};

    static std::mt19937_64::result_type SeedFromSystem() {
        std::random_device device;
        // Puts one 32-bit draw in the upper half and XORs in a second draw.
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }

    ~ScriptHeap() {
        if (ctx != nullptr) duk_destroy_heap(ctx);
    }

    // The header is a full max_align_t, so the pointer after it keeps malloc's alignment. The
    // header holds the block's size_t size.
    static constexpr std::size_t kHeader = alignof(std::max_align_t);

    static std::size_t& SizeOf(void* block) { return *static_cast<std::size_t*>(block); }

    static void* Alloc(void* udata, duk_size_t size) {
        auto* heap = static_cast<ScriptHeap*>(udata);
        // Written as a subtraction, which cannot overflow because used never exceeds limit. For
        // example, with limit 100 and used 90, a request for 20 is refused.
        if (size > heap->limit - heap->used) return nullptr;
        void* block = std::malloc(kHeader + size);
        if (block == nullptr) return nullptr;
        SizeOf(block) = size;
        heap->used += size;
        return static_cast<char*>(block) + kHeader;
    }

    static void* Realloc(void* udata, void* ptr, duk_size_t size) {
        // A null pointer means a fresh allocation, as with realloc.
        if (ptr == nullptr) return Alloc(udata, size);
        auto* heap = static_cast<ScriptHeap*>(udata);
        void* block = static_cast<char*>(ptr) - kHeader;
        std::size_t old = SizeOf(block);
        // Only growth is checked against the account; shrinking is never refused.
        if (size > old && size - old > heap->limit - heap->used) return nullptr;
        void* grown = std::realloc(block, kHeader + size);
        // On failure the old block and the account stay as they were.
        if (grown == nullptr) return nullptr;
        SizeOf(grown) = size;
        heap->used = heap->used - old + size;
        return static_cast<char*>(grown) + kHeader;
    }

    static void Free(void* udata, void* ptr) {
        if (ptr == nullptr) return;
        auto* heap = static_cast<ScriptHeap*>(udata);
        void* block = static_cast<char*>(ptr) - kHeader;
        // Subtracts the size recorded in the header, which matches what Alloc or Realloc added.
        heap->used -= SizeOf(block);
        std::free(block);
    }

    // Every call into the engine is a protected call, so this is reached only by an engine fault.
    [[noreturn]] static void Fatal(void*, const char* message) {
        std::fprintf(stderr, "script engine fatal error: %s\n", message ? message : "");
        std::abort();
    }
};

}  // namespace varnelo

extern "C" int varnelo_script_time_is_up(void* udata) {
    auto* heap = static_cast<varnelo::ScriptHeap*>(udata);
    // False with no heap or when not armed; otherwise true once the deadline set by Run has
    // passed.
    return heap != nullptr && heap->armed && varnelo::Clock::now() >= heap->deadline;
}

// Called on every property read from native code too; the clock is read on one call in 16384.
extern "C" int varnelo_script_poll(void* udata) {
    auto* heap = static_cast<varnelo::ScriptHeap*>(udata);
    // The counter is unsigned, and 2^32 is a multiple of 16384, so the rhythm survives
    // wrap-around.
    if ((++heap->polls & 0x3FFFu) != 0) return 0;
    return varnelo_script_time_is_up(udata);
}

extern "C" double varnelo_script_random(void* udata) {
    auto* heap = static_cast<varnelo::ScriptHeap*>(udata);
    return static_cast<double>(heap->random() >> 11) * 0x1.0p-53;  // [0, 1), 53 random bits
}

namespace varnelo {

std::shared_ptr<ScriptEngine> ScriptEngine::Create(ScriptLimits limits) {
    std::shared_ptr<ScriptEngine> engine(new ScriptEngine(limits));
    // duk_create_heap failed, possibly because the memory limit refused its first allocations.
    if (engine->heap_->ctx == nullptr) return nullptr;
    return engine;
}

ScriptEngine::ScriptEngine(ScriptLimits limits)
    : limits_(limits), heap_(std::make_unique<ScriptHeap>()) {
    // The limit is set before the heap is created, because the heap's own first allocations
    // already go through Alloc.
    heap_->limit = limits.memoryLimit;
    heap_->ctx = duk_create_heap(&ScriptHeap::Alloc, &ScriptHeap::Realloc, &ScriptHeap::Free,
                                 heap_.get(), &ScriptHeap::Fatal);
}

ScriptEngine::~ScriptEngine() = default;

// Compiled as a program, not an eval, and its completion value is dropped.
bool ScriptEngine::AddCode(std::u16string_view code) { return Run(code, false, nullptr); }

std::optional<ScriptValue> ScriptEngine::Eval(std::u16string_view statement) {
    ScriptValue value;
    // On failure lastError_ holds the details and no value is returned.
    if (!Run(statement, true, &value)) return std::nullopt;
    return value;
}

namespace {

// Reads the thrown value at the stack top into `error`; runs inside duk_safe_call because a
// script's error object may itself throw.
struct ErrorReader {
    ScriptError* error;
    bool compiling;
    // The source text, used to quote the line the error names.
    std::u16string_view source;
};

// Pushes the property, keeps it only if it is a non-symbol string, and pops it again. Reading the
// property may run a getter, which is why the callers run inside a safe call.
Utf16 StringProp(duk_context* ctx, duk_idx_t obj, const char* name) {
    duk_get_prop_string(ctx, obj, name);
    Utf16 text;
    if (duk_is_string(ctx, -1) && !duk_is_symbol(ctx, -1)) {
        duk_size_t n = 0;
        const char* s = duk_get_lstring(ctx, -1, &n);
        text = FromCesu8(reinterpret_cast<const unsigned char*>(s), n);
    }
    duk_pop(ctx);
    return text;
}

std::int32_t CodeForErrorName(const Utf16& name) {
    if (name == u"SyntaxError") return 1002;     // syntax error
    if (name == u"ReferenceError") return 5009;  // undefined identifier
    if (name == u"TypeError") return 5007;       // object expected
    if (name == u"RangeError") return 5029;      // out of range (also time and memory limits)
    if (name == u"URIError") return 5011;
    // Plain Error, custom names and missing names all fall here.
    return 5022;  // exception thrown and not caught
}

Utf16 SourceLine(std::u16string_view source, std::int32_t line) {
    if (line < 1) return {};
    std::size_t start = 0;
    for (std::int32_t i = 1; i < line; ++i) {
        start = source.find(u'\n', start);
        if (start == std::u16string_view::npos) return {};
        ++start;
    }
    std::size_t end = source.find(u'\n', start);
    // For the last line, npos as the count takes the rest of the source.
    Utf16 text(source.substr(start, end == std::u16string_view::npos ? end : end - start));
    if (!text.empty() && text.back() == u'\r') text.pop_back();
    return text;
}

duk_ret_t ReadError(duk_context* ctx, void* udata) {
    auto* reader = static_cast<ErrorReader*>(udata);
    ScriptError& e = *reader->error;
    // Run calls this with one argument, so the thrown value is the stack top.
    duk_idx_t thrown = -1;
    if (duk_is_error(ctx, thrown)) {
        Utf16 name = StringProp(ctx, thrown, "name");
        e.number = kErrorBase | CodeForErrorName(name);
        e.description = StringProp(ctx, thrown, "message");
        duk_get_prop_string(ctx, thrown, "lineNumber");
        // Without a numeric lineNumber, line keeps the value from the reset at the start of Run,
        // and SourceLine returns empty for a line below 1.
        if (duk_is_number(ctx, -1)) e.line = duk_get_int(ctx, -1);
        duk_pop(ctx);
        e.text = SourceLine(reader->source, e.line);
    } else {
        e.number = kErrorBase | 5022;
        duk_dup(ctx, thrown);
        duk_size_t n = 0;
        // A thrown value that is not an error is described by its string form. duk_safe_to_lstring
        // is used because the conversion may run script code, and it works on a copy so the thrown
        // value stays in place.
        const char* s = duk_safe_to_lstring(ctx, -1, &n);
        e.description = FromCesu8(reinterpret_cast<const unsigned char*>(s), n);
        duk_pop(ctx);
    }
    return 0;
}

// Reads the value at the stack top without popping it. Boolean and Number also fill string, which
// ScriptValueToText returns. Symbols, objects and every other type read as Object with no text.
void ReadValue(duk_context* ctx, ScriptValue& value) {
    switch (duk_get_type(ctx, -1)) {
        case DUK_TYPE_NONE:
        case DUK_TYPE_UNDEFINED:
            value.kind = ScriptValueKind::Undefined;
            return;
        case DUK_TYPE_NULL:
            value.kind = ScriptValueKind::Null;
            return;
        case DUK_TYPE_BOOLEAN:
            value.kind = ScriptValueKind::Boolean;
            value.boolean = duk_get_boolean(ctx, -1) != 0;
            value.string = value.boolean ? u"true" : u"false";
            return;
        case DUK_TYPE_NUMBER: {
            value.kind = ScriptValueKind::Number;
            value.number = duk_get_number(ctx, -1);
            // Converted on a copy so that the value at the top stays a number.
            duk_dup(ctx, -1);
            duk_size_t n = 0;
            const char* s = duk_to_lstring(ctx, -1, &n);  // number to text runs no script code
            value.string = FromCesu8(reinterpret_cast<const unsigned char*>(s), n);
            duk_pop(ctx);
            return;
        }
        case DUK_TYPE_STRING:
            if (!duk_is_symbol(ctx, -1)) {
                value.kind = ScriptValueKind::String;
                duk_size_t n = 0;
                const char* s = duk_get_lstring(ctx, -1, &n);
                value.string = FromCesu8(reinterpret_cast<const unsigned char*>(s), n);
                return;
            }
            [[fallthrough]];
        default:
            value.kind = ScriptValueKind::Object;
            return;
    }
}

}  // namespace

bool ScriptEngine::Run(std::u16string_view source, bool wantValue, ScriptValue* value) {
    duk_context* ctx = heap_->ctx;
    lastError_ = {};
    // The stack top is restored before returning, so neither the result nor the error stays on the
    // stack between calls.
    duk_idx_t top = duk_get_top(ctx);
    std::string code = ToCesu8(source);
    heap_->deadline = Clock::now() + limits_.timeLimit;
    heap_->armed = true;
    // DUK_COMPILE_EVAL makes the call return the last expression's value. Program mode, used by
    // AddCode, does not.
    duk_uint_t flags = wantValue ? DUK_COMPILE_EVAL : 0;
    bool compiling = true;
    // Compiling pushes either the function or the error. The call with no arguments replaces it
    // with the result or the thrown value.
    bool ok = duk_pcompile_lstring(ctx, flags, code.data(), code.size()) == 0;
    if (ok) {
        compiling = false;
        ok = duk_pcall(ctx, 0) == DUK_EXEC_SUCCESS;
    }
    if (ok) {
        if (value != nullptr) ReadValue(ctx, *value);
    } else {
        // The original deadline may already have passed, so reading the error gets its own short
        // limit instead of being stopped at once.
        heap_->deadline = Clock::now() + kErrorReadTime;
        ErrorReader reader{&lastError_, compiling, source};
        // If reading fails, the fields it filled before the failure stay and the number is forced.
        if (duk_safe_call(ctx, ReadError, &reader, 1, 1) != DUK_EXEC_SUCCESS) {
            lastError_.number = kErrorBase | 5022;
        }
        lastError_.source =
            AsciiToUtf16(compiling ? "JavaScript compilation error" : "JavaScript runtime error");
        if (lastError_.number == 0) lastError_.number = kErrorBase | 5022;
    }
    // Disarmed before returning, so later calls into the heap from outside Run are not cut short.
    heap_->armed = false;
    duk_set_top(ctx, top);
    return ok;
}

namespace {

// Accepts ASCII only, trimmed of space, tab, CR and LF. For example, " 12 " gives 12, "1e3" gives
// 1000 and ".5" gives 0.5. "0x10" is refused because from_chars stops at "x", and empty text,
// "inf" or "nan" are refused by the first-character check.
bool ReadsAsNumber(const Utf16& text, double& number) {
    std::string ascii;
    for (char16_t c : text) {
        if (c > 0x7F) return false;
        ascii.push_back(static_cast<char>(c));
    }
    auto first = ascii.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return false;
    auto last = ascii.find_last_not_of(" \t\r\n");
    std::string_view s(ascii.data() + first, last - first + 1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::string_view digits = !s.empty() && s.front() == '-' ? s.substr(1) : s;
    // from_chars would also take "inf" and "nan"; a decimal number starts with a digit or a point.
    if (digits.empty() ||
        !(std::isdigit(static_cast<unsigned char>(digits.front())) || digits.front() == '.')) {
        return false;
    }
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), number);
    return ec == std::errc() && end == s.data() + s.size();
}

// Only text is lowered, so word must be written in lower case: "TRUE" equals "true".
bool EqualsIgnoringCase(const Utf16& text, std::u16string_view word) {
    return text.size() == word.size() &&
           std::equal(text.begin(), text.end(), word.begin(), [](char16_t a, char16_t b) {
               return (a >= u'A' && a <= u'Z' ? a + 32 : a) == b;
           });
}

}  // namespace

// Text is true if it is "true" in any case or reads as a nonzero number. "false", "abc" and empty
// text are false, as are Undefined, Null and Object.
bool ScriptValueToBoolean(const ScriptValue& value) {
    switch (value.kind) {
        case ScriptValueKind::Boolean:
            return value.boolean;
        case ScriptValueKind::Number:
            return value.number != 0;  // NaN too is not 0
        case ScriptValueKind::String: {
            if (EqualsIgnoringCase(value.string, u"true")) return true;
            double number = 0;
            return ReadsAsNumber(value.string, number) && number != 0;
        }
        default:
            return false;
    }
}

// Depends on ReadValue having filled string for numbers and booleans.
Utf16 ScriptValueToText(const ScriptValue& value) {
    switch (value.kind) {
        case ScriptValueKind::String:
        case ScriptValueKind::Number:
        case ScriptValueKind::Boolean:
            return value.string;
        default:
            return {};
    }
}

// True gives −1, not 1. Text that does not read as a number, and any other kind, gives 0.
double ScriptValueToNumber(const ScriptValue& value) {
    switch (value.kind) {
        case ScriptValueKind::Number:
            return value.number;
        case ScriptValueKind::Boolean:
            return value.boolean ? -1 : 0;
        case ScriptValueKind::String: {
            double number = 0;
            return ReadsAsNumber(value.string, number) ? number : 0;
        }
        default:
            return 0;
    }
}

}  // namespace varnelo
