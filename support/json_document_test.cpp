/*
 * Exercises JsonDocument through its public calls: path resolution, type codes, the backslash
 * marker, quoting of plain texts and double-byte characters, and assignment results read as script
 * booleans. It also covers merging, copies and engine sharing, parse forms with their error
 * details, and the engine's time and memory limits on runaway or deeply nested input. Each test
 * builds its own documents, mostly through Parsed, so no engine state carries from one test to the
 * next.
 */
#include "support/json_document.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace varnelo {
namespace {

using namespace std::chrono_literals;

// A failed parse is reported with its input, but the document is still returned, so the test goes
// on to its later checks.
JsonDocument Parsed(std::string_view json) {
    JsonDocument document = JsonDocument::Create();
    EXPECT_TRUE(document.Parse(json)) << json;
    return document;
}

TEST(JsonDocumentTest, ReadsTextsWithTheirEscapes) {
    JsonDocument document = Parsed(R"({"a":{"b":"x\\y"}})");
    // The JSON escape arrives as one backslash in the engine. The plain form reads it as it is,
    // and the JSON forms escape it again.
    EXPECT_EQ(document.GetText("a.b"), R"(x\y)");
    EXPECT_EQ(document.GetText("a.b", true), R"("x\\y")");
    EXPECT_EQ(document.GetJsonText("a.b"), R"("x\\y")");
    EXPECT_EQ(document.ToJsonText(), R"({"a":{"b":"x\\y"}})");
}

TEST(JsonDocumentTest, PlainTextKeepsItsBackslashesUnescaped) {
    JsonDocument document = JsonDocument::Create();
    document.SetValue("k", R"(C:\dir)");
    // stringify sees the marker and kUnmark replaces it afterwards, so the JSON text holds C:\dir
    // with a single, unescaped backslash.
    EXPECT_EQ(document.ToJsonText(), R"({"k":"C:\dir"})");
    EXPECT_EQ(document.GetText("k"), R"(C:\dir)");
    // The marker is what the engine holds; the name and value listings hand it out unchanged.
    std::vector<Text> values;
    ASSERT_EQ(document.NodeValues(values), 1);
    EXPECT_EQ(values[0], "C:?dir");  // U+2400 has no code-page-936 form
}

TEST(JsonDocumentTest, PlainTextRoundTripsEveryQuotedCharacter) {
    JsonDocument document = JsonDocument::Create();
    // Covers every character EscapeForQuotes handles, plus a literal backslash-n pair that must
    // come back as two characters, not a line feed.
    const Text value = "it's \"q\" \\ \r\n end \\\\ "_cp936 + "乗"_cp936 + "\\n";
    document.SetValue("v", value);
    EXPECT_EQ(document.GetText("v"), value);
    EXPECT_EQ(document.TypeOf("v"), JsonType::String);
}

TEST(JsonDocumentTest, DoubleByteCharacterWithBackslashTrailByteIsNotEscaped) {
    // The trail byte equals the backslash code. Going through UTF-16 keeps the character whole, so
    // neither escaping nor the marker touches it.
    const Text value = "乗"_cp936;  // 0x81 0x5C
    ASSERT_EQ(value, "\x81\x5C");
    JsonDocument document = JsonDocument::Create();
    document.SetValue("v", value);
    EXPECT_EQ(document.GetText("v"), value);
    EXPECT_EQ(document.ToJsonText(), "{\"v\":\"\x81\x5C\"}");
}

TEST(JsonDocumentTest, CountsArraysOnly) {
    JsonDocument array = Parsed("[1,2]");
    EXPECT_EQ(array.Count(), 2);
    JsonDocument object = Parsed(R"({"x":{"y":1},"z":[[],[],[]]})");
    // An object with members counts zero. A missing member counts zero because get__count receives
    // undefined.
    EXPECT_EQ(object.Count("x"), 0);
    EXPECT_EQ(object.Count("z"), 3);
    EXPECT_EQ(object.Count("missing"), 0);
}

TEST(JsonDocumentTest, TypeCodes) {
    JsonDocument document = Parsed(R"({"s":"t","n":1.5,"b":false,"o":{},"a":[],"z":null,"f":0})");
    // A function cannot come from JSON, so an expression makes one to reach the Other code.
    document.SetByExpression("fn", "(function () { return 1; })");
    const struct {
        const char* path;
        JsonType type;
    } cases[] = {
        {"s", JsonType::String}, {"n", JsonType::Number},     {"b", JsonType::Boolean},
        {"o", JsonType::Object}, {"a", JsonType::Array},      {"z", JsonType::Null},
        {"f", JsonType::Number}, {"missing", JsonType::Null}, {"missing.b.c", JsonType::Other},
        {"fn", JsonType::Other}, {"", JsonType::Object},
    };
    // missing.b.c raises a script error, so it gives Other, while a missing last member gives
    // Null. f holds 0 to show that a falsy number still types as Number.
    for (const auto& c : cases) EXPECT_EQ(document.TypeOf(c.path), c.type) << c.path;
}

TEST(JsonDocumentTest, ResolvesPaths) {
    JsonDocument document = Parsed(R"({"x":1,"a":{"b":2},"data":{"x":[3]}})");
    const struct {
        const char* path;
        const char* resolved;
        bool exists;
    } cases[] = {
        {"a.b", "da.a.b", true},
        {"[2]", "da[2]", false},
        {"data['x'][0]", "da.data['x'][0]", true},
        {"", "da", true},
        {"da.x", "da.x", true},
        {"da.missing", "da.da.missing", false},
        {"a.missing", "da.a.missing", false},
    };
    // Each case checks the in-place rewrite, the returned flag, and Exists on the original text.
    // da.missing shows that a prefixed path which does not resolve is prefixed once more.
    for (const auto& c : cases) {
        Text path = c.path;
        EXPECT_EQ(document.ResolvePath(path), c.exists) << c.path;
        EXPECT_EQ(path, c.resolved) << c.path;
        EXPECT_EQ(document.Exists(c.path), c.exists) << c.path;
    }
}

TEST(JsonDocumentTest, ListsMemberNamesAndNodeValues) {
    JsonDocument document = Parsed(R"({"a":1,"b":{}})");
    // The stale entry shows that the vector is replaced, not appended to.
    std::vector<Text> names = {"stale"};
    ASSERT_EQ(document.MemberNames(names), 2);
    EXPECT_EQ(names, (std::vector<Text>{"a", "b"}));
    EXPECT_EQ(document.MemberNames(names, "a"), 0);
    EXPECT_TRUE(names.empty());

    JsonDocument nested = Parsed(R"({"a":"1","b":{"c":2},"d":[true,{"e":"x"}],"n":null})");
    std::vector<Text> values;
    // Without recursion only direct scalar members count. null is skipped in both modes, and b and
    // d contribute values only when recursive.
    EXPECT_EQ(nested.NodeValues(values), 1);
    EXPECT_EQ(values, (std::vector<Text>{"1"}));
    EXPECT_EQ(nested.NodeValues(values, "", true), 4);
    EXPECT_EQ(values, (std::vector<Text>{"1", "2", "true", "x"}));
    EXPECT_EQ(nested.NodeValues(values, "b"), 1);
    EXPECT_EQ(values, (std::vector<Text>{"2"}));
}

TEST(JsonDocumentTest, SplitsDropOnlyATrailingEmptyPiece) {
    // Empty strings are kept as pieces except the last one, which Split cannot tell from nothing
    // after the final separator. A lone empty string therefore gives zero values.
    JsonDocument document = Parsed(R"(["", "a", "", "b", ""])");
    std::vector<Text> values;
    EXPECT_EQ(document.NodeValues(values), 4);
    EXPECT_EQ(values, (std::vector<Text>{"", "a", "", "b"}));
    EXPECT_EQ(Parsed(R"({"only":""})").NodeValues(values), 0);
}

TEST(JsonDocumentTest, ArrayMembers) {
    JsonDocument document = JsonDocument::Create();
    EXPECT_TRUE(document.AddArrayMember("x", "list"));  // push gives the new length, 1
    EXPECT_EQ(document.TypeOf("list"), JsonType::Array);
    EXPECT_EQ(document.ToJsonText(), R"({"list":["x"]})");
    document.AddArrayMember("{\"k\":1}", "list", true);
    document.AddArrayMember("first", "list", false, true);
    EXPECT_EQ(document.ToJsonText(), R"({"list":["first","x",{"k":1}]})");
    EXPECT_EQ(document.GetArrayMemberText(1, "list"), "x");
    EXPECT_EQ(document.GetArrayMemberText(2, "list"), "");  // not a string
    EXPECT_EQ(document.GetArrayMemberText(2, "list", true), R"({"k":1})");
    EXPECT_FALSE(document.SetArrayMember(0, "list", "y"));  // an assigned text reads as false
    EXPECT_TRUE(document.SetArrayMember(1, "list", "7", true));
    EXPECT_FALSE(document.RemoveArrayMember(2, "list"));  // splice gives an array: false
    EXPECT_EQ(document.ToJsonText(), R"({"list":["y",7]})");
    EXPECT_EQ(document.Count("list"), 2);
    // A path that holds no array is replaced by one.
    document.SetValue("s", "text");
    document.AddArrayMember("z", "s");
    // The string in s was replaced by a new array holding only z.
    EXPECT_EQ(document.GetJsonText("s"), R"(["z"])");
}

TEST(JsonDocumentTest, PlainArrayMembersAreStoredAsTheyAreGiven) {
    JsonDocument document = JsonDocument::Create();
    // The apostrophes would end the literal and run the middle part as script if they were not
    // escaped. The checks show that the text is stored whole and that da.hacked never appears.
    const Text value = R"(it's C:\new'+(da.hacked=1)+')";
    document.AddArrayMember(value, "list");
    // Index 1 is one past the end here, so the assignment appends.
    document.SetArrayMember(1, "list", value);
    EXPECT_EQ(document.GetArrayMemberText(0, "list"), value);
    EXPECT_EQ(document.GetArrayMemberText(1, "list"), value);
    EXPECT_FALSE(document.Exists("hacked"));
}

TEST(JsonDocumentTest, ResultConversionOfAssignments) {
    JsonDocument document = JsonDocument::Create();
    EXPECT_FALSE(document.SetValue("t", "text"));  // assigned, but a text reads as false
    EXPECT_EQ(document.GetText("t"), "text");
    EXPECT_TRUE(document.SetValue("one", "1"));  // the text "1" reads as a non-zero number
    EXPECT_TRUE(document.SetValue("yes", "True"));
    // The text 0 converts to the number zero, so this assignment reports false although it
    // succeeded.
    EXPECT_FALSE(document.SetValue("zero", "0"));
    EXPECT_TRUE(document.SetNumber("n", 2.5));
    EXPECT_FALSE(document.SetNumber("z", 0));
    EXPECT_EQ(document.GetNumber("n"), 2.5);
    // Checks that NumberLiteral's text round-trips a very large double exactly.
    EXPECT_TRUE(document.SetNumber("big", 1e300));
    EXPECT_EQ(document.GetNumber("big"), 1e300);
    EXPECT_FALSE(document.SetByExpression("o", "({\"a\":1})"));
    EXPECT_EQ(document.GetText("o.a"), "1");
    EXPECT_TRUE(document.SetByExpression("b", "true"));
    EXPECT_EQ(document.GetNumber("b"), -1);  // the script host's true
    EXPECT_EQ(document.GetNumber("one"), 1);
    // A text that is not a number reads as 0.
    EXPECT_EQ(document.GetNumber("t"), 0);
    EXPECT_FALSE(document.Reset());  // an object reads as false
    EXPECT_EQ(document.ToJsonText(), "{}");
    EXPECT_TRUE(document.SetValue("x", "1"));
    // delete of an existing member reports true.
    EXPECT_TRUE(document.Delete("x"));
    EXPECT_FALSE(document.Exists("x"));
}

TEST(JsonDocumentTest, JsonValuesMergeIntoObjects) {
    JsonDocument document =
        Parsed(R"({"o":{"s":"a","n":1,"b":true,"z":null,"in":{"k":1},"l":[1]}})");
    // Each member kind merges differently: s, n, b and z are replaced, in gets j beside k, l gets
    // 2 after 1, and new is added.
    document.SetValue("o", R"({"s":"b","n":2,"b":false,"z":3,"in":{"j":2},"l":[2],"new":"x"})",
                      true);
    EXPECT_EQ(document.GetJsonText("o"),
              R"({"s":"b","n":2,"b":false,"z":3,"in":{"k":1,"j":2},"l":[1,2],"new":"x"})");
    // Not an object: the value is evaluated and assigned.
    document.SetValue("arr", "[1,2]", true);
    EXPECT_EQ(document.GetJsonText("arr"), "[1,2]");
    // 5 is a number, so the assignment's value converts to true.
    EXPECT_TRUE(document.SetValue("arr", "5", true));
    EXPECT_EQ(document.GetNumber("arr"), 5);
    // A JSON string is evaluated twice: "s" names a missing variable, a script error.
    EXPECT_FALSE(document.SetValue("arr", "\"s\"", true));
    EXPECT_EQ(document.GetNumber("arr"), 5);
    // An empty JSON value merges nothing into an object and assigns undefined elsewhere.
    document.SetValue("o", "", true);
    EXPECT_EQ(document.TypeOf("o"), JsonType::Object);
    document.SetValue("arr", "", true);
    EXPECT_EQ(document.TypeOf("arr"), JsonType::Null);
}

TEST(JsonDocumentTest, DocumentsFromPathsAreIndependent) {
    JsonDocument document = Parsed(R"({"a":{"b":"x"},"l":[{"m":1},{"m":2}]})");
    // The value contains \n and \d. Stored in plain form, both must survive the JSON trip into the
    // new document, which DocumentOf keeps by passing the markers along.
    document.SetValue("a.path", R"(C:\new\dir)");
    JsonDocument part = document.GetDocument("a");
    EXPECT_EQ(part.GetText("b"), "x");
    EXPECT_EQ(part.GetText("path"), R"(C:\new\dir)");
    // The part has its own engine, so changes travel in neither direction.
    part.SetValue("b", "changed");
    EXPECT_EQ(document.GetText("a.b"), "x");
    document.SetValue("a.b", "mine");
    EXPECT_EQ(part.GetText("b"), "changed");

    JsonDocument member = document.GetArrayMemberDocument(1, "l");
    EXPECT_EQ(member.ToJsonText(), R"({"m":2})");
    EXPECT_EQ(document.GetDocument("missing").ToJsonText(), "");  // no value: parse fails
}

TEST(JsonDocumentTest, CopiesShareTheEngineUntilTheyParse) {
    JsonDocument document = Parsed(R"({"a":1})");
    // Copy shares the engine, so a write through one document is read through the other.
    JsonDocument copy = document.Copy();
    EXPECT_EQ(copy.GetEngine(), document.GetEngine());
    copy.SetValue("b", "2");
    EXPECT_EQ(document.GetText("b"), "2");
    // Destroy drops only this copy's reference. The original keeps working, and the copy gives
    // neutral results, including a failed parse because it has no engine to replace.
    copy.Destroy();
    EXPECT_EQ(document.GetText("a"), "1");
    EXPECT_EQ(copy.GetText("a"), "");
    EXPECT_FALSE(copy.Parse("{}"));

    // A parse starts from a fresh engine: what was set before is gone.
    document.SetValue("kept", "no");
    JsonDocument shared = document.Copy();
    // Parse replaces only this document's engine. The earlier copy keeps the old engine together
    // with its kept value.
    ASSERT_TRUE(document.Parse(R"({"c":3})"));
    EXPECT_FALSE(document.Exists("kept"));
    EXPECT_NE(shared.GetEngine(), document.GetEngine());
    EXPECT_EQ(shared.GetText("kept"), "no");
}

TEST(JsonDocumentTest, DocumentWithoutEngineGivesNeutralResults) {
    // A default-constructed document never had an engine. Every call gives its neutral result, and
    // MemberNames still empties the vector.
    JsonDocument document;
    std::vector<Text> names{"x"};
    EXPECT_FALSE(document.Parse("{}"));
    EXPECT_FALSE(document.SetNumber("a", 1));
    EXPECT_EQ(document.GetText("a"), "");
    EXPECT_EQ(document.Count(), 0);
    EXPECT_EQ(document.TypeOf(), JsonType::Other);
    EXPECT_EQ(document.MemberNames(names), 0);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(document.GetEngine(), nullptr);
}

TEST(JsonDocumentTest, ParseFormsAndErrors) {
    JsonDocument document = JsonDocument::Create();
    ScriptErrorInfo error;
    EXPECT_TRUE(document.Parse(R"("1+1")", false, &error));  // evaluated a second time by eval
    EXPECT_EQ(document.GetText(), "2");
    EXPECT_EQ(error.number, 0);
    EXPECT_EQ(error.description, "");
    // The direct form assigns the string literal without evaluating it a second time.
    EXPECT_TRUE(document.Parse(R"("1+1")", true));
    EXPECT_EQ(document.GetText(), "1+1");
    // null parses without error but leaves the variable null, so the result is false.
    EXPECT_FALSE(document.Parse("null"));

    // A non-zero helpContext is set first to show that the error details are overwritten as a
    // whole.
    error.helpContext = 5;
    EXPECT_FALSE(document.Parse("{\"a\":\n1,,}", false, &error));
    EXPECT_NE(error.number, 0);
    EXPECT_EQ(error.source, "JavaScript compilation error");
    EXPECT_NE(error.description, "");
    EXPECT_EQ(error.helpContext, 0);

    EXPECT_FALSE(document.Parse("missingName", false, &error));
    EXPECT_EQ(error.source, "JavaScript runtime error");
    EXPECT_NE(error.description.find("missingName"), Text::npos) << error.description;
    EXPECT_EQ(error.line, 1);
    // text is the whole statement ParseCode built, which shows the eval wrapping of the default
    // form.
    EXPECT_EQ(error.text, "var da = eval(missingName)");
    // The variable keeps the null written before the failing statement.
    EXPECT_EQ(document.ToJsonText(), "null");
}

TEST(JsonDocumentTest, EveryEngineHasTheJsonMethods) {
    JsonDocument document = JsonDocument::Create();
    // Direct form calls the wrappers added by kLibraryTail, and the Date toJSON method.
    ASSERT_TRUE(document.Parse("({a: [1, 'x']}).toJSONString()", true));
    EXPECT_EQ(document.GetText(), R"({"a":[1,"x"]})");
    ASSERT_TRUE(document.Parse(R"('{"b":{"c":2}}'.parseJSON())", true));
    EXPECT_EQ(document.GetText("b.c"), "2");
    ASSERT_TRUE(document.Parse("new Date(Date.UTC(2020, 6, 20, 12, 0, 0)).toJSON()", true));
    EXPECT_EQ(document.GetText(), "2020-07-20T12:00:00.000Z");
    // The inherited helpers are functions: never listed, never merged.
    ASSERT_TRUE(document.Parse(R"({"o":{"k":"v"}})"));
    std::vector<Text> names;
    EXPECT_EQ(document.MemberNames(names, "o"), 1);
    document.SetValue("o", R"({"k":"w"})", true);
    EXPECT_EQ(document.ToJsonText(), R"({"o":{"k":"w"}})");
}

// The share service's answer as the notice retrieval reads it: UTF-8 on the wire, code page 936
// inside the program.
TEST(JsonDocumentTest, ReadsTheNoticeAnswerPath) {
    const std::string answer =
        R"({"data":{"rsp_body":{"RspMsg_body":{"note_list":[{"html_content":"<p>版本号【9.6】</p><p>更新公告【修复\u0022问题\u0022】<\/p>"}]}}},"ret":0})";
    JsonDocument document = Parsed(Utf8ToCp936(answer));
    EXPECT_EQ(document.GetText("data['rsp_body']['RspMsg_body']['note_list'][0]['html_content']"),
              "<p>版本号【9.6】</p><p>更新公告【修复\"问题\"】</p>"_cp936);
    // Reading a member of an element past the end raises a script error, which GetText turns into
    // an empty text.
    EXPECT_EQ(document.GetText("data['rsp_body']['RspMsg_body']['note_list'][1]['html_content']"),
              "");
}

// 300 ms and 64 MiB keep the runaway cases short while leaving room for ordinary parses.
ScriptLimits ShortLimits() {
    ScriptLimits limits;
    limits.timeLimit = 300ms;
    limits.memoryLimit = std::size_t{64} << 20;
    return limits;
}

TEST(JsonDocumentLimitsTest, DefaultTimeLimitIsAFewSeconds) {
    ScriptLimits limits;
    EXPECT_GE(limits.timeLimit, 1s);
    EXPECT_LE(limits.timeLimit, 10s);
}

TEST(JsonDocumentLimitsTest, RunawayScriptsFailAndTheDocumentStaysUsable) {
    // Each script tries another way to outrun the limits: plain loops, loops with catch or
    // finally, deep recursion, regex backtracking, doubling strings and arrays, huge allocations,
    // and thrown objects whose message or toString loops.
    const char* scripts[] = {
        "(function () { while (true) {} })()",
        "(function () { for (;;) { try { while (true) {} } catch (e) {} } })()",
        "(function () { try { while (true) {} } finally { while (true) {} } })()",
        "(function f() { try { return f(); } catch (e) { return f(); } })()",
        "/(a+)+b/.test('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa')",
        "(function () { var s = 'x'; while (true) s = s + s; })()",
        "(function () { var a = []; while (true) a.push([1, 2, 3, 4, 5, 6, 7, 8]); })()",
        "'x'.repeat(1e9)",
        "(function () { throw { get message() { while (true) {} } }; })()",
        "(function () { throw { toString: function () { while (true) {} } }; })()",
        "new Array(4e9).join()",
        "[].concat(new Array(4e9)).length",
        "Array.prototype.indexOf.call({length: 4e9}, 1)",
    };
    for (const char* script : scripts) {
        JsonDocument document = JsonDocument::Create(ShortLimits());
        ScriptErrorInfo error;
        auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(document.Parse(script, false, &error)) << script;
        EXPECT_NE(error.number, 0) << script;
        // 60 s lies far above the 300 ms limit, so the check catches a limit that is not enforced
        // at all without depending on exact timing.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << script;
        // A parse after a failure builds a fresh engine, so the document must work again.
        EXPECT_TRUE(document.Parse(R"({"after":"ok"})")) << script;
        EXPECT_EQ(document.GetText("after"), "ok") << script;
    }
}

TEST(JsonDocumentLimitsTest, PathsAreBoundedToo) {
    JsonDocument document = JsonDocument::Create(ShortLimits());
    // A path is script text too. The time limit stops the loop after the semicolon, and the read
    // gives an empty text.
    EXPECT_EQ(document.GetText("x; while (true) {}"), "");
    EXPECT_FALSE(document.SetByExpression("y", "(function () { for (;;) {} })()"));
    // After the stopped statements the same engine still evaluates.
    EXPECT_TRUE(document.SetNumber("z", 1));
}

TEST(JsonDocumentLimitsTest, HostileInputNeverCrashes) {
    // Depth 100000 goes far beyond common parser recursion limits. Either outcome is accepted, as
    // long as the error number agrees with the result.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string deepObjects = [] {
        std::string s;
        for (int i = 0; i < 50000; ++i) s += "{\"a\":";
        s += "1";
        s += std::string(50000, '}');
        return s;
    }();
    const std::string hugeString = "\"" + std::string(std::size_t{8} << 20, 'x') + "\"";
    const std::string unterminated = "{\"a\":\"" + std::string(1000, 'x');
    // The explicit length of 10 keeps the two NUL bytes that a C string would cut off.
    const std::string zeros = std::string("{\"a\":\"\0\0\"}", 10);
    for (const std::string& text : {deep, deepObjects, hugeString, unterminated, zeros}) {
        JsonDocument document = JsonDocument::Create(ShortLimits());
        ScriptErrorInfo error;
        bool parsed = document.Parse(text, true, &error);
        if (parsed) {
            EXPECT_EQ(error.number, 0);
            document.GetJsonText();  // may fail on depth, must not crash
        } else {
            EXPECT_NE(error.number, 0);
        }
    }
    // A cycle made by a path expression makes JSON text fail, not loop.
    JsonDocument document = JsonDocument::Create(ShortLimits());
    document.SetByExpression("self", "da");
    EXPECT_EQ(document.ToJsonText(), "");
    std::vector<Text> values;
    document.SetValue("v", "1");
    // The recursive walk over the cyclic value must return. Its count is not checked.
    document.NodeValues(values, "", true);
}

TEST(JsonDocumentTest, ParsesALargeAnswer) {
    std::string json = R"({"data":{"rsp_body":{"RspMsg_body":{"note_list":[)";
    int items = 0;
    // Items are added until the text passes 1 MiB, so items ends as the exact array length.
    while (json.size() < (std::size_t{1} << 20)) {
        if (items > 0) json += ",";
        json += R"({"html_content":"<p>第)" + std::to_string(items) + R"(条</p>","id":)" +
                std::to_string(items) +
                R"(,"tags":["a","b",true,null,1500],"meta":{"k":"v\\w\"q"}})";
        ++items;
    }
    json += "]}}}}";
    JsonDocument document = Parsed(Utf8ToCp936(json));
    const std::string list = "data.rsp_body.RspMsg_body.note_list";
    EXPECT_EQ(document.Count(list), items);
    EXPECT_EQ(document.GetText(list + "[0].html_content"), "<p>第0条</p>"_cp936);
    // The last item checks the escapes after a megabyte: the JSON escapes come out as one
    // backslash and one quote.
    EXPECT_EQ(document.GetText(list + "[" + std::to_string(items - 1) + "].meta.k"), R"(v\w"q)");
    // A byte-for-byte match holds because the built text has no spaces and its keys are in
    // insertion order.
    EXPECT_TRUE(Utf8ToCp936(json) == document.ToJsonText());  // no print of a megabyte
}

}  // namespace
}  // namespace varnelo
