/*
 * Tests decoding JSON into records and encoding records back, mostly by comparing whole output
 * texts. Each record type comes with a JsonFields template that lists its members, and that list
 * drives both directions. Rows of input and wanted result go through decoded(), which runs the
 * tree-based reader, the one-pass reader and the public Decode on the same bytes and requires them
 * to agree. Because the one-pass reader may decline a document, separate tests pin which forms it
 * has to take. The last test feeds cut, damaged and random input through the same comparison.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

namespace base::json {
namespace {

// Serves both as list element and as nested record in Rec, so error paths such as items[0].n and
// one.n can be tested with one type.
struct Item {
  std::string Name;
  int64_t N = 0;
};

template <typename V>
void JsonFields(V& v, Item& i) {
  // Neither member has kOmitEmpty, so an Item shows both even when untouched. That is why a blank
  // Rec still encodes as {"one":{"name":"","n":0}}.
  v("name", i.Name);
  v("n", i.N);
}

// Holds one field for each kind of value the readers branch on: text, signed and unsigned
// integers, a narrow integer, a boolean, a list and a nested record.
struct Rec {
  std::string Text;
  int64_t Num = 0;
  bool Flag = false;
  std::vector<Item> Items;
  Item One;
  // Narrower than the int64_t the readers work in, so the limits handed to Signed matter:
  // 2147483647 is stored, while 2147483648 is refused as not a 32-bit signed integer.
  int32_t Small = 0;
  // Takes values above the signed 64-bit maximum, which the tree reader sees as UINT64 instead of
  // INT64.
  uint64_t Big = 0;
  std::string Dashed;
  // Both letters of the member name have a partner outside ASCII that folds to them, so this field
  // tests that part of name matching.
  std::string Ks;
};

template <typename V>
void JsonFields(V& v, Rec& r) {
  // The order of these calls is the order of members in the encoded text. The tests compare whole
  // texts, so moving a line here changes many wanted strings.
  v("text", r.Text, kOmitEmpty);
  v("num", r.Num, kOmitEmpty);
  v("flag", r.Flag, kOmitEmpty);
  v("items", r.Items, kOmitEmpty);
  // Left without kOmitEmpty on purpose of the wanted texts: the nested record appears in each
  // encoded Rec, whether or not the input named it.
  v("one", r.One);
  v("small", r.Small, kOmitEmpty);
  v("big", r.Big, kOmitEmpty);
  v("x-y_z", r.Dashed, kOmitEmpty);
  v("ks", r.Ks, kOmitEmpty);
}

// Two fields whose names differ only in case: an exact match wins over an earlier fold match.
struct Cased {
  std::string Lower;
  std::string Upper;
};

template <typename V>
void JsonFields(V& v, Cased& c) {
  // The lower-case name has to come first. For the input "Key" this line is then an earlier fold
  // match that the exact match on the next line must beat; swapped, that case would prove nothing.
  v("key", c.Lower, kOmitEmpty);
  v("Key", c.Upper, kOmitEmpty);
}

// Decodes into a zeroed T and gives its encoding, or the error message. Where the one-pass reader
// takes the document, it must read it exactly as the tree-based one does.
template <typename T = Rec>
std::string decoded(std::string_view in) {
  // The tree-based reader's result is the reference that the other two decodes are held against.
  T tree{};
  const Status st = detail::DecodeTree(in, tree);
  // Needs an object of its own, because DecodeDirect leaves its target partly filled when it gives
  // up.
  T direct{};
  // A false result is no failure here, since giving up is allowed for any document. Success is
  // what binds it: the tree reader must then accept the input too and yield the same record.
  if (detail::DecodeDirect(in, direct)) {
    EXPECT_TRUE(st) << "the one-pass reader took what the tree-based one refuses: " << in;
    // The record types define no equality, so two records count as the same when their encodings
    // match.
    EXPECT_EQ(Encode(direct), Encode(tree)) << in;
  }
  T rec{};
  const Status through = Decode(in, rec);
  // Compares success or failure, not the messages. The message that callers check against their
  // wanted text is the one from Decode.
  EXPECT_EQ(static_cast<bool>(through), static_cast<bool>(st)) << in;
  // A record's encoding starts with a brace, so this prefix cannot be mistaken for one. The
  // truncation test relies on that.
  if (!through) return "error: " + through.error().message;
  return Encode(rec);
}

// Whether the one-pass reader takes a document.
bool takenInOnePass(std::string_view in) {
  // The record is dropped; what counts is whether the reader got through to the end.
  Rec rec{};
  return detail::DecodeDirect(in, rec);
}

// The input is a std::string so that a row can hold a zero byte, by giving the length explicitly.
// A plain literal would be cut at that byte.
struct Case {
  std::string in;
  std::string want;  // the record's encoding, or "error: " + the message
};

// Uses EXPECT, so one failing row does not hide the rows after it, and prints the input to tell
// which row failed.
void runTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(decoded(c.in), c.want) << "input: " << c.in;
}

// The encoding of a Rec in which nothing was set. Rows expect it for empty documents and also
// where all members are unknown or null.
constexpr std::string_view kZero = R"({"one":{"name":"","n":0}})";

TEST(JsonDecodeTest, Members) {
  // Repeated members show what carries over within one document. A text or number followed by null
  // keeps its value, but a list is cleared when its next array begins, so [{"name":"a"}] followed
  // by two elements gives two, not three.
  runTable({
      {R"({"text":"a","num":5,"flag":true})", R"({"text":"a","num":5,"flag":true,"one":{"name":"","n":0}})"},
      // Names match without regard to case; unknown members are skipped whatever they hold.
      {R"({"TEXT":"a","Num":5,"fLaG":true,"ONE":{"NAME":"b"}})", R"({"text":"a","num":5,"flag":true,"one":{"name":"b","n":0}})"},
      {R"({"zzz":[1,{"a":null},"x"],"text":"a","other":{"text":"b"}})", R"({"text":"a","one":{"name":"","n":0}})"},
      // "-" and "_" are ordinary characters.
      {R"({"x-y_z":"d"})", R"({"one":{"name":"","n":0},"x-y_z":"d"})"},
      {R"({"X-Y_Z":"d"})", R"({"one":{"name":"","n":0},"x-y_z":"d"})"},
      {R"({"x_y-z":"d","xyz":"e"})", std::string(kZero)},
      // KELVIN SIGN folds to "k" and LONG S to "s"; other letters outside ASCII never match.
      {"{\"\xE2\x84\xAA\xC5\xBF\":\"x\"}", R"({"one":{"name":"","n":0},"ks":"x"})"},
      {"{\"k\xC5\x9B\":\"x\"}", std::string(kZero)},
      // A member given twice takes its later value, also through another spelling.
      {R"({"num":1,"num":2})", R"({"num":2,"one":{"name":"","n":0}})"},
      {R"({"text":"exact","TEXT":"fold"})", R"({"text":"fold","one":{"name":"","n":0}})"},
      {R"({"items":[{"name":"a"}],"items":[{"name":"b"},{"n":3}]})", R"({"items":[{"name":"b","n":0},{"name":"","n":3}],"one":{"name":"","n":0}})"},
      // A second object for the same record fills in what it names.
      {R"({"one":{"name":"a"},"one":{"n":2}})", R"({"one":{"name":"a","n":2}})"},
      // Missing members and nulls leave fields alone; null empties a list.
      {R"({})", std::string(kZero)},
      {R"({"text":null,"num":null,"flag":null,"items":null,"one":null,"big":null})", std::string(kZero)},
      {R"({"text":"a","text":null,"num":4,"num":null})", R"({"text":"a","num":4,"one":{"name":"","n":0}})"},
      {R"({"items":[{}],"items":null})", std::string(kZero)},
      {R"(null)", std::string(kZero)},
      {"  \t\r\n{}\n\t\r  ", std::string(kZero)},
      {R"({"items":[]})", std::string(kZero)},
  });
}

// The one-pass reader takes the common forms and leaves the rest to the tree-based reader (the
// tables above check that both give the same record either way).
TEST(JsonDecodeTest, OnePassReaderTakesPlainDocuments) {
  // These rows guard what decoded() cannot: a one-pass reader that declined everything would still
  // pass all the tables.
  for (std::string_view in : {
           R"({"text":"a/b c","num":-42,"flag":false,"items":[{"name":"x","n":1},{}],"one":null})",
           R"({"text":"tab\tquote\"slash\/\\","num":-0,"big":18446744073709551})",
           "{\"text\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}",
           R"({"zzz":[1.5e3,-0.25,1E+9,123456789012345678901234567890,{"a":[true,null,"\n"]}]})",
           " {\"NUM\":7} \n",
       }) {
    EXPECT_TRUE(takenInOnePass(in)) << in;
  }
  // Being declined does not mean being invalid. 18446744073709551615 fits the unsigned field and
  // Decode accepts it, yet here it must be left to the tree-based reader, as must real errors such
  // as a trailing comma.
  for (std::string_view in : {
           R"({"text":"\u0041"})",  // \u escapes: surrogates
           "{\"text\":\"a\xFF\"}",  // invalid UTF-8
           R"({"te\"xt":"a"})",     // an escape in a member name
           R"({"num":1.0})",
           R"({"num":99999999999999999999})",  // errors
           R"({"big":18446744073709551615})",  // 20 digits
           R"({"num":1,})",
           R"({"num":"1"})",
           "{} x",
           "",
       }) {
    EXPECT_FALSE(takenInOnePass(in)) << in;
  }
  // Deep skipped values are left to the tree-based reader, which knows its own depth limit.
  EXPECT_FALSE(takenInOnePass(R"({"zzz":)" + std::string(40, '[') + std::string(40, ']') + "}"));
  // Together with the line above, this places the nesting limit for skipped values between 20 and
  // 40 brackets without fixing the exact number.
  EXPECT_TRUE(takenInOnePass(R"({"zzz":)" + std::string(20, '[') + std::string(20, ']') + "}"));
}

// A long list grows by a guess from its first elements; the guess must not lose or add any.
TEST(JsonDecodeTest, LongListsKeepEveryElement) {
  // The guess starts once a full list holds 256 elements, and is made before the next one is
  // added. So 255 and 256 never reach it, and 257 is the first count that can. At 257 one element
  // is left and the guess is about 256 + 2 + 16 = 274, so the floor of twice the size, 512,
  // decides. 5000 makes the list grow several times.
  for (size_t count : {255u, 256u, 257u, 300u, 5000u}) {
    std::string in = R"({"items":[)";
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) in.push_back(',');
      // Lengths that change along the list, so that the guess is wrong both ways.
      in += i < count / 2 ? fmt::format(R"({{"n":{}}})", i)
                          : fmt::format(R"({{"name":"{}","n":{}}})", std::string(i % 97, 'x'), i);
    }
    in += "]}";
    Rec rec;
    ASSERT_TRUE(detail::DecodeDirect(in, rec)) << count;
    // Has to stop the test on a mismatch, since the loop below indexes up to count.
    ASSERT_EQ(rec.Items.size(), count);
    // Each N equals its index, so this catches lost, doubled and reordered elements alike.
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(rec.Items[i].N, static_cast<int64_t>(i));
    EXPECT_EQ(decoded(in), Encode(rec));
  }
}

TEST(JsonDecodeTest, ExactNameBeforeFoldedName) {
  // "Key" folds to the first member as well, but the exact second one gets it. "KEY" below matches
  // neither exactly and falls to the first listed, "key".
  EXPECT_EQ(decoded<Cased>(R"({"Key":"u"})"), R"({"Key":"u"})");
  EXPECT_EQ(decoded<Cased>(R"({"key":"l"})"), R"({"key":"l"})");
  EXPECT_EQ(decoded<Cased>(R"({"KEY":"f"})"), R"({"key":"f"})");
}

TEST(JsonDecodeTest, Integers) {
  // Rows sit on both sides of each type's limits. An integer such as -9223372036854775809 is
  // beyond simdjson's range, so the scanner puts -1e300 in a copy; that parses as a double, and
  // the field reports a range error, not a syntax error. In the skipped list 1e400 is replaced the
  // same way, while 1e-400 underflows and is left as it is.
  runTable({
      {R"({"num":-0})", std::string(kZero)},
      {R"({"num":9223372036854775807})", R"({"num":9223372036854775807,"one":{"name":"","n":0}})"},
      {R"({"num":-9223372036854775808})", R"({"num":-9223372036854775808,"one":{"name":"","n":0}})"},
      {R"({"num":9223372036854775808})", R"(error: member "num": number is not a 64-bit signed integer)"},
      {R"({"num":-9223372036854775809})", R"(error: member "num": number is not a 64-bit signed integer)"},
      {R"({"num":18446744073709551616})", R"(error: member "num": number is not a 64-bit signed integer)"},
      {R"({"num":123456789012345678901234567890})", R"(error: member "num": number is not a 64-bit signed integer)"},
      {R"({"num":1.0})", R"(error: member "num": number is not a 64-bit signed integer)"},
      {R"({"num":1e2})", R"(error: member "num": number is not a 64-bit signed integer)"},
      {R"({"num":1E+2})", R"(error: member "num": number is not a 64-bit signed integer)"},
      {R"({"num":-1e400})", R"(error: member "num": number is not a 64-bit signed integer)"},
      {R"({"num":"1"})", R"(error: member "num": expected an integer, not a string)"},
      {R"({"num":true})", R"(error: member "num": expected an integer, not a boolean)"},
      {R"({"small":2147483647})", R"({"one":{"name":"","n":0},"small":2147483647})"},
      {R"({"small":2147483648})", R"(error: member "small": number is not a 32-bit signed integer)"},
      {R"({"small":-2147483649})", R"(error: member "small": number is not a 32-bit signed integer)"},
      {R"({"big":18446744073709551615})", R"({"one":{"name":"","n":0},"big":18446744073709551615})"},
      {R"({"big":-1})", R"(error: member "big": number is not a 64-bit unsigned integer)"},
      {R"({"big":18446744073709551616})", R"(error: member "big": number is not a 64-bit unsigned integer)"},
      // Numbers that only a skipped member holds are never judged by range.
      {R"({"zzz":[1e400,-1e999,123456789012345678901234567890,-99999999999999999999,1e-400],"num":7})", R"({"num":7,"one":{"name":"","n":0}})"},
  });
}

TEST(JsonDecodeTest, WrongTypes) {
  // The path in a message uses the declared member name, so input "NAME" is reported as
  // items[1].name. TakeError joins the steps from the outermost in and puts no dot before an
  // index. A wrong value at the top level has no path, so its message has no member part.
  runTable({
      {R"({"text":1})", R"(error: member "text": expected a string, not a number)"},
      {R"({"text":["a"]})", R"(error: member "text": expected a string, not an array)"},
      {R"({"flag":"true"})", R"(error: member "flag": expected a boolean, not a string)"},
      {R"({"flag":0})", R"(error: member "flag": expected a boolean, not a number)"},
      {R"({"items":{}})", R"(error: member "items": expected an array, not an object)"},
      {R"({"items":"a"})", R"(error: member "items": expected an array, not a string)"},
      {R"({"one":[]})", R"(error: member "one": expected an object, not an array)"},
      {R"({"items":[{"n":true}]})", R"(error: member "items[0].n": expected an integer, not a boolean)"},
      {R"({"items":[{},{"NAME":5}]})", R"(error: member "items[1].name": expected a string, not a number)"},
      {R"({"items":[{},3]})", R"(error: member "items[1]": expected an object, not a number)"},
      {R"({"one":{"n":1.5}})", R"(error: member "one.n": number is not a 64-bit signed integer)"},
      {R"([])", R"(error: expected an object, not an array)"},
      {R"("x")", R"(error: expected an object, not a string)"},
      {R"(7)", R"(error: expected an object, not a number)"},
      // A later valid value does not undo an earlier wrong one.
      {R"({"num":"x","num":1})", R"(error: member "num": expected an integer, not a string)"},
  });
}

TEST(JsonDecodeTest, Syntax) {
  // Offsets count bytes from zero: in {"num":1,} the stray brace is byte 9. For 01 the number ends
  // after the zero, so the 1 is reported as following a member. The 2000 nested brackets are
  // balanced, so the scanner finds no error and the message falls back to simdjson's depth error,
  // which has no offset.
  runTable({
      {"", "error: invalid JSON at byte 0: unexpected end of input"},
      {"   ", "error: invalid JSON at byte 3: unexpected end of input"},
      {"{} x", "error: invalid JSON at byte 3: unexpected character 'x' after the top-level value"},
      {"{}{}", "error: invalid JSON at byte 2: unexpected character '{' after the top-level value"},
      {"{} \f", "error: invalid JSON at byte 3: unexpected byte 0x0C after the top-level value"},
      {"{\"text\":\"a\"}\xFF", "error: invalid JSON at byte 12: unexpected byte 0xFF after the top-level value"},
      {"\xEF\xBB\xBF{}", "error: invalid JSON at byte 0: unexpected byte 0xEF where a value should begin"},
      {R"({"num":1,})", "error: invalid JSON at byte 9: unexpected character '}' where an object key should begin"},
      {R"({"items":[1,]})", "error: invalid JSON at byte 12: unexpected character ']' where a value should begin"},
      {R"({"num" 1})", "error: invalid JSON at byte 7: unexpected character '1' after an object key"},
      {R"({"num":1 "text":"a"})", "error: invalid JSON at byte 9: unexpected character '\"' after an object member"},
      {R"({"items":[1 2]})", "error: invalid JSON at byte 12: unexpected character '2' after an array element"},
      {R"({"num":01})", "error: invalid JSON at byte 8: unexpected character '1' after an object member"},
      {R"({"num":-})", "error: invalid JSON at byte 8: unexpected character '}' in a number"},
      {R"({"num":1.})", "error: invalid JSON at byte 9: unexpected character '}' in a number"},
      {R"({"num":1e})", "error: invalid JSON at byte 9: unexpected character '}' in a number"},
      {R"({"num":+1})", "error: invalid JSON at byte 7: unexpected character '+' where a value should begin"},
      {R"({"flag":tru})", "error: invalid JSON at byte 11: unexpected character '}' in the literal true"},
      {R"({"flag":True})", "error: invalid JSON at byte 8: unexpected character 'T' where a value should begin"},
      {"{\"text\":\"a\x01\"}", "error: invalid JSON at byte 10: unexpected byte 0x01 in a string"},
      {"{\"text\":\"a\tb\"}", "error: invalid JSON at byte 10: unexpected byte 0x09 in a string"},
      {R"({"text":"\x"})", "error: invalid JSON at byte 10: unexpected character 'x' in a string escape"},
      {R"({"text":"\u12G4"})", "error: invalid JSON at byte 13: unexpected character 'G' in a \\u escape"},
      {R"({"text":"abc)", "error: invalid JSON at byte 12: unexpected end of input"},
      {R"({"text":'a'})", "error: invalid JSON at byte 8: unexpected character ''' where a value should begin"},
      {R"({text:1})", "error: invalid JSON at byte 1: unexpected character 't' where an object key should begin"},
      {std::string("{\"text\":\"a\"}\0", 13), "error: invalid JSON at byte 12: unexpected byte 0x00 after the top-level value"},
      {std::string(2000, '[') + std::string(2000, ']'), "error: invalid JSON: nested too deeply"},
  });
}

TEST(JsonDecodeTest, InvalidUtf8BecomesReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  const auto text = [&](std::string_view s) {
    return fmt::format(R"({{"text":"{}","one":{{"name":"","n":0}}}})", s);
  };
  runTable({
      {"{\"text\":\"a\xFF" "b\"}", text("a" + fffd + "b")},
      {"{\"text\":\"\xE2\x82\"}", text(fffd + fffd)},              // truncated sequence
      {"{\"text\":\"\xC0\x80\"}", text(fffd + fffd)},              // overlong NUL
      {"{\"text\":\"\xED\xA0\x80\"}", text(fffd + fffd + fffd)},   // encoded surrogate
      {"{\"text\":\"\xF4\x90\x80\x80\"}", text(fffd + fffd + fffd + fffd)},  // above U+10FFFF
      {"{\"text\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}", text("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")},
      {"{\"te\xFFxt\":\"a\"}", std::string(kZero)},  // the key no longer matches
      {"{\"text\":\"\x80\",\"num\":1.5}", R"(error: member "num": number is not a 64-bit signed integer)"},
      // Lone surrogate escapes.
      {R"({"text":"\ud800"})", text(fffd)},
      {R"({"text":"\udc00x"})", text(fffd + "x")},
      {R"({"text":"\ud800\u0041"})", text(fffd + "A")},
      {R"({"text":"\ud800\ud800\udc00"})", text(fffd + "\xF0\x90\x80\x80")},
      {R"({"text":"\ud83d\ude00"})", text("\xF0\x9F\x98\x80")},
      {R"({"text":"\uDBFF\uDFFF"})", text("\xF4\x8F\xBF\xBF")},
      {R"({"text":"\u00e9\u0000"})", text(std::string("\xC3\xA9\\u0000"))},
  });
}

TEST(JsonDecodeTest, CallerBytesStayUnchanged) {
  // Needs all three repairs at once: an invalid byte, a lone surrogate escape and a number too
  // large for a double. The tree reader must therefore build a repaired copy, which is when the
  // input would be at risk if it worked in place.
  const std::string in = "{\"text\":\"a\xFF\\ud800\",\"zzz\":1e999}";
  const std::string copy = in;
  Rec rec;
  ASSERT_TRUE(Decode(in, rec));
  // One replacement character stands for the invalid byte and the other for the lone escape.
  EXPECT_EQ(rec.Text, "a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(in, copy);
}

// An allocator that is not the standard one, standing for one that places memory elsewhere.
template <typename T>
struct OtherAllocator {
  using value_type = T;
  // Lets the containers, and so a whole Placed, be created without passing an allocator.
  OtherAllocator() = default;
  // Containers may rebind their allocator to another element type, and the standard requires this
  // conversion for that.
  template <typename U>
  OtherAllocator(const OtherAllocator<U>&) {}
  // Memory still comes from the standard allocator; what differs is the type, which makes the
  // containers distinct from std::string and the plain vector.
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
  // There are no members to compare, so two of the same type are equal, which tells containers
  // that either may free what the other allocated.
  friend bool operator==(const OtherAllocator&, const OtherAllocator&) = default;
};

struct Placed {
  // Not the same type as std::string, so directValue cannot use the reader's String here and
  // assigns from a view of the input instead. Such a view cannot hold decoded escapes.
  std::basic_string<char, std::char_traits<char>, OtherAllocator<char>> Name;
  std::vector<Item, OtherAllocator<Item>> Items;
};

template <typename V>
void JsonFields(V& v, Placed& p) {
  v("name", p.Name, kOmitEmpty);
  v("items", p.Items);
}

// Strings and lists with allocators of their own read and write as the standard ones do; a
// string with escapes is left to the tree-based reader.
TEST(JsonDecodeTest, ContainersWithTheirOwnAllocator) {
  // The first two rows are used again by position below, so new rows belong at the end.
  const std::vector<Case> cases = {
      {R"({"name":"a/b","items":[{"name":"x","n":1},{"n":2}]})",
       R"({"name":"a/b","items":[{"name":"x","n":1},{"name":"","n":2}]})"},
      {R"({"name":"q\"\u00e9\/","items":[]})", "{\"name\":\"q\\\"\xC3\xA9/\",\"items\":null}"},
      {R"({"name":null,"items":null})", R"({"items":null})"},
      {R"({"name":5})", R"(error: member "name": expected a string, not a number)"},
      {R"({"items":[{"name":[]}]})",
       R"(error: member "items[0].name": expected a string, not an array)"},
  };
  // Repeats the loop of runTable, which is tied to Rec.
  for (const Case& c : cases) EXPECT_EQ(decoded<Placed>(c.in), c.want) << "input: " << c.in;
  Placed direct{};
  EXPECT_TRUE(detail::DecodeDirect(cases[0].in, direct));
  EXPECT_EQ(std::string_view(direct.Name), "a/b");
  // The object still holds the first row's data, which does no harm because only the refusal is
  // checked.
  EXPECT_FALSE(detail::DecodeDirect(cases[1].in, direct));
}

TEST(JsonDecodeTest, DecodeIntoNewValue) {
  Result<Item> item = Decode<Item>(R"({"name":"x","n":3})");
  // Stops the test before the result is dereferenced without a value.
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(item->Name, "x");
  EXPECT_EQ(item->N, 3);
  // The top level need not be a record: a list decodes directly too.
  Result<std::vector<Item>> items = Decode<std::vector<Item>>(R"([{"n":1},{"n":2}])");
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 2u);
  EXPECT_FALSE(Decode<Item>("{"));
}

TEST(JsonEncodeTest, CompactOrderedEscaped) {
  Rec rec;
  rec.Text = "<a href=\"x\">&amp;</a>\\ \n\r\t\b\f\x01\x1F\x7F \xE2\x80\xA8\xE2\x80\xA9 \xC3\xA9 \xFF";
  rec.Num = -12;
  rec.Flag = true;
  rec.Items = {{"a", 1}, {"", 0}};
  // The largest 64-bit value, which would print as -1 if it were handled as signed.
  rec.Big = 18446744073709551615u;
  EXPECT_EQ(Encode(rec),
            R"({"text":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e\\ \n\r\t\b\f\u0001\u001f)"
            "\x7F"
            R"( \u2028\u2029 )"
            "\xC3\xA9"
            R"( \ufffd","num":-12,"flag":true,"items":[{"name":"a","n":1},{"name":"","n":0}],)"
            R"("one":{"name":"","n":0},"big":18446744073709551615})");
}

// Has no kOmitEmpty on any member, so it shows what empty lists and a false flag look like when
// they are written out.
struct Lists {
  std::vector<Item> Always;
  std::vector<std::string> Names;
  bool Done = false;
};

template <typename V>
void JsonFields(V& v, Lists& l) {
  v("always", l.Always);
  v("names", l.Names);
  v("done", l.Done);
}

TEST(JsonEncodeTest, EmptyListIsNullAndOmitEmptyDropsZeroValues) {
  EXPECT_EQ(Encode(Lists{}), R"({"always":null,"names":null,"done":false})");
  EXPECT_EQ(Encode(Lists{{}, {"a", "b"}, true}), R"({"always":null,"names":["a","b"],"done":true})");
  EXPECT_EQ(Encode(Rec{}), kZero);
  // With all members omitted an object is still written, so the result is {} and not null.
  EXPECT_EQ(Encode(Cased{}), "{}");
}

struct Maybe {
  std::optional<std::string> Name;
  std::optional<int64_t> Count;
  std::optional<Item> One;
  std::optional<std::string> Gone;
};

template <typename V>
void JsonFields(V& v, Maybe& m) {
  v("name", m.Name);
  v("count", m.Count);
  v("one", m.One);
  // The one optional here with kOmitEmpty, to tell unset apart from set but empty.
  v("gone", m.Gone, kOmitEmpty);
}

TEST(JsonEncodeTest, OptionalIsItsValueOrNull) {
  // Unset optionals are written as null, except "gone", which is dropped.
  EXPECT_EQ(Encode(Maybe{}), R"({"name":null,"count":null,"one":null})");
  // Emptiness is judged by whether the optional holds something: Gone holds "" and is written as
  // "gone":"", and a count of 0 stays as well.
  EXPECT_EQ(Encode(Maybe{"<x>", 0, Item{"a", 1}, ""}),
            R"({"name":"\u003cx\u003e","count":0,"one":{"name":"a","n":1},"gone":""})");
}

TEST(JsonEncodeTest, RoundTrip) {
  Lists l{{{"x\xE2\x80\xA8<>&\"", -5}, {"", 9}}, {"\xF0\x9F\x98\x80", ""}, true};
  const std::string text = Encode(l);
  Result<Lists> back = Decode<Lists>(text);
  ASSERT_TRUE(back) << back.error().message;
  // Equal texts alone would miss a loss that happened on the first encoding, so the lines below
  // also compare with the original values.
  EXPECT_EQ(Encode(*back), text);
  EXPECT_EQ(back->Always[0].Name, l.Always[0].Name);
  EXPECT_EQ(back->Names, l.Names);
}

// Every prefix of a document and random damage to it decode to a value or fail cleanly.
TEST(JsonDecodeTest, TruncatedAndDamagedInputs) {
  const std::string doc =
      R"({"text":"a\u00e9\ud83d\ude00","num":-5,"flag":true,"items":[{"name":"x","n":1},{"n":2}],)"
      R"("one":{"name":"y"},"small":3,"big":4,"zzz":[1.5e3,null,false,{"q":"\n"}]})";
  ASSERT_TRUE(Decode<Rec>(doc));
  // Stops short of the full length, because a proper prefix lacks the closing brace and must fail;
  // the empty one is included.
  for (size_t n = 0; n < doc.size(); ++n) {
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // text begins with the error prefix.
    EXPECT_EQ(decoded(doc.substr(0, n)).rfind("error: ", 0), 0u) << n;
  }
  // A fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = doc;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // Edits may hit the same place twice or write the byte already there, so a damaged document
      // can still be valid and no exact result can be demanded.
      damaged[rng() % damaged.size()] = static_cast<char>(rng() % 256);
    }
    const std::string got = decoded(damaged);
    // The prefix "error: " is 7 characters long, so an error must carry some message. An encoded
    // record is longer than that even when blank.
    EXPECT_GT(got.size(), 7u);
  }
  // Drawn mostly from JSON's own characters, so that noise gets further into the readers than
  // random bytes would. The last letters are a separate literal because they are hex digits and
  // would otherwise be read as part of the \xFF escape.
  constexpr std::string_view kAlphabet = "{}[]\",:0123456789.eE-+tfnul\\ \x80\xFF" "abc";
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 63. The decoded text is dropped, as the agreement checks inside
    // decoded() are the test.
    std::string noise(rng() % 64, '\0');
    for (char& c : noise) c = kAlphabet[rng() % kAlphabet.size()];
    (void)decoded(noise);
  }
}

}  // namespace
}  // namespace base::json
