// The layout engine beyond the compiler vectors: open lines continued on a channel, the parse
// cache, internal writes, malformed layouts, mismatched value types, and reader details the
// programs rely on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "runtime/channel.h"
#include "runtime/layout.h"
#include "runtime/text.h"

namespace {

using runtime::ReadStatus;
using runtime::Target;
using runtime::Value;

// A prompt written with '$' is continued by the next write on the same channel, whatever
// channel object the write goes through; that write's first '/' ends the open line.
TEST(LayoutWrite, OpenLineIsContinuedByTheNextWriteOnTheChannel) {
  // Console output is gathered in a local string through a numbered unit, which is reached by
  // number rather than held by the test, so it is closed before the string goes out of scope.
  constexpr int kUnit = 20;
  std::string console;
  runtime::unit(kUnit).attach_sink(&console);
  const runtime::Text<4> name("krel");
  runtime::write_layout(kUnit, "(' ',A4,'>',$)", name);
  runtime::write_layout(kUnit, "(' COMMAND NOT KNOWN - TYPE H<RETURN> FOR HELP')");
  runtime::write_layout(kUnit, "(' ',A4,'>',$)", name);
  // The leading '/' ends the open " krel>" line, so the message starts a record of its own, while
  // the write before it ran on behind the prompt.
  runtime::write_layout(kUnit, "(/,' NO FILE NAME GIVEN')");
  runtime::write_layout(kUnit, "(' ',A4,'>',$)", name);
  // No '/' here: 1X and the right-justified I5 put four blanks between the prompt and 42.
  runtime::write_layout(kUnit, "(1X,I5)", 42);
  runtime::close_unit(kUnit);
  EXPECT_EQ(console,
            " krel> COMMAND NOT KNOWN - TYPE H<RETURN> FOR HELP\n"
            " krel>\n NO FILE NAME GIVEN\n"
            " krel>    42\n");
}

TEST(LayoutWrite, ParseCacheHoldsEachLiteralOnce) {
  // The cache outlives a single call and is shared with other tests in the process, so the sizes
  // checked below only hold from an empty start.
  runtime::clear_layout_cache();
  // G12.4 writes 1.0 as a fixed number in eight columns followed by four blanks, hence the seven
  // blanks between the two numbers and the five before the text.
  const std::string expected = "   -1.000       1.000     FITTING LIMITS\n";
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(runtime::format_layout_args("(1X,2G12.4,' FITTING LIMITS')", -1.0f, 1.0f), expected);
  }
  EXPECT_EQ(runtime::layout_cache_size(), 1u);
  // Keyed by the text, not by where it is stored.
  const std::string copy = "(1X,2G12.4,' FITTING LIMITS')";
  EXPECT_EQ(runtime::format_layout_args(copy, -1.0f, 1.0f), expected);
  EXPECT_EQ(runtime::layout_cache_size(), 1u);
  EXPECT_EQ(runtime::format_layout_args("(1X,I5)", 12), "    12\n");
  EXPECT_FALSE(runtime::layout_error("(1X,Q5)").empty());
  EXPECT_FALSE(runtime::layout_error("(1X,Q5)").empty());
  // The three entries are the G12.4 layout, "(1X,I5)" and the malformed "(1X,Q5)": a refused
  // layout is kept too, and asking for it twice adds one entry.
  EXPECT_EQ(runtime::layout_cache_size(), 3u);
  runtime::clear_layout_cache();
  EXPECT_EQ(runtime::layout_cache_size(), 0u);
  EXPECT_EQ(runtime::format_layout_args("(1X,2G12.4,' FITTING LIMITS')", -1.0f, 1.0f), expected);
}

// A cache filled past its bound starts afresh and keeps answering correctly.
TEST(LayoutWrite, ParseCacheStaysBounded) {
  runtime::clear_layout_cache();
  for (int k = 1; k <= 1500; ++k) {
    // The quoted k makes all 1500 layouts distinct, so they cannot all fit under the bound. The
    // width runs from 1 to 40 and the value 7 fits even the narrowest.
    const std::string layout = "(I" + std::to_string(k % 40 + 1) + ",'" + std::to_string(k) + "')";
    const std::string out = runtime::format_layout_args(layout, 7);
    // Compares just the tail, the digits of k and the line end. A stale or mixed-up cache entry
    // would end in another number.
    ASSERT_EQ(out.substr(out.size() - std::to_string(k).size() - 1), std::to_string(k) + "\n");
  }
  EXPECT_LE(runtime::layout_cache_size(), 1024u);
}

TEST(LayoutWrite, InternalWriteCutsOrPadsTheFirstRecord) {
  const runtime::Text<4> name("krel");
  // 0.1234 takes seven columns and G leaves four blanks for the exponent it does not need, filling
  // the 11.
  EXPECT_EQ(runtime::format_text_args(11, "(G11.4)", 0.1234f), " 0.1234    ");
  EXPECT_EQ(runtime::format_text_args(11, "(A4,I3.3,'.lis')", name, 7), "krel007.lis");
  EXPECT_EQ(runtime::format_text_args(14, "(A4,I3.3,'.lis')", name, 7), "krel007.lis   ");
  EXPECT_EQ(runtime::format_text_args(4, "(A4,I3.3,'.lis')", name, 7), "krel");
  // '/' starts a second record, which an internal write drops: "AB" is padded to five and "CD" is
  // lost.
  EXPECT_EQ(runtime::format_text_args(5, "('AB',/,'CD')"), "AB   ");
  EXPECT_EQ(runtime::format_text_args(3, "(I3,$)", 5), "  5");
  // A malformed layout still yields a text of the requested length, all blanks.
  EXPECT_EQ(runtime::format_text_args(3, "(I3"), "   ");
}

// Malformed layouts are refused as a whole: nothing is written and reads fail.
TEST(LayoutWrite, MalformedLayoutsWriteNothing) {
  const std::string deep = std::string(70, '(') + "I3" + std::string(70, ')');
  // Besides syntax slips, the list holds excessive sizes: "(4000(4000X))" asks for 16,000,000
  // columns in total, and the deep one nests 70 parentheses.
  const std::vector<std::string> layouts = {
      "I3",         "(I3",         "(I3))",        "(Q3)",       "(I3,,I4)",  "(,I3)",
      "(I3,)",      "(F5)",        "(F5.)",        "(E10.0)",    "(G10.0)",   "(0I3)",
      "(5000X)",    "(I5000)",     "('abc)",       "(3Hab)",     "(H)",       "(2'ab')",
      "(2$)",       "(A0)",        "(E12.4E2)",    "(1P,G12.4)", "(T10,I3)",  deep,
      "(4000(4000X))", "(I3) x",   "",             "* 3"};
  for (const std::string& layout : layouts) {
    EXPECT_FALSE(runtime::layout_error(layout).empty()) << layout;
    std::string written;
    runtime::Channel out;
    out.attach_sink(&written);
    runtime::write_layout(out, layout, 1, 2.0f);
    EXPECT_EQ(written, "") << layout;
    EXPECT_EQ(runtime::format_layout_args(layout, 1), "") << layout;
    // The 5 must survive the failed read, although the input "  1" would satisfy an I3.
    std::int32_t i = 5;
    const Target t[] = {&i};
    EXPECT_EQ(runtime::read_layout_text("  1", layout, t), ReadStatus::kError) << layout;
    EXPECT_EQ(i, 5) << layout;
  }
  // Blanks between items, lower case letters, an empty list and the lone "*" of free form are all
  // valid.
  for (const std::string layout : {"()", "(I3 // I3)", "( 2 ( I2 , 'x' ) )", "(i3,f5.1,a)", "*"}) {
    EXPECT_EQ(runtime::layout_error(layout), "") << layout;
  }
}

// A value of another type than the item expects is converted, never refused.
TEST(LayoutWrite, MismatchedValueTypesAreConverted) {
  struct Case {
    const char* layout;
    Value value;
    const char* expected;
  };
  // Numbers that do not fit, NaN, and text given to I, F or E fill the field with asterisks. G
  // takes text right-justified, and A writes a number in its short form.
  const Case cases[] = {
      {"(I5)", 2.5f, "    2"},  // nearest, ties to even, like F5.0
      {"(I5)", 3.5, "    4"},
      {"(I5)", -2.7f, "   -3"},
      {"(I3)", std::numeric_limits<float>::quiet_NaN(), "***"},
      {"(I3)", 1e30, "***"},
      {"(F6.2)", std::int32_t{3}, "  3.00"},
      {"(E10.3)", std::int32_t{-12}, "-0.120E+02"},
      {"(G12.4)", std::string_view("ABC"), "         ABC"},
      {"(A)", std::int32_t{42}, "42"},
      {"(A5)", 1.5f, "  1.5"},
      {"(A)", 1e-5f, "1e-05"},
      {"(I4)", std::string_view("x"), "****"},
      {"(F5.1)", std::string_view("x"), "*****"},
      {"(E9.2)", std::string_view("x"), "*********"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runtime::format_layout(c.layout, {&c.value, 1}), std::string(c.expected) + "\n")
        << c.layout << " " << c.expected;
  }
}

// Values left over when the repeated part of the layout takes none are dropped, not looped on.
TEST(LayoutWrite, ReversionWithoutDataItemsDropsTheRestOfTheValues) {
  EXPECT_EQ(runtime::format_layout_args("(I3,('x'))", 1, 2, 3), "  1x\nx\n");
  EXPECT_EQ(runtime::format_layout_args("('abc')", 1, 2), "abc\n");
  // The ':' ends the output once no value is left, so ' more' is not written.
  EXPECT_EQ(runtime::format_layout_args("(I2,:,' more')", 1), " 1\n");
}

TEST(LayoutWrite, MinimalWidthItems) {
  EXPECT_EQ(runtime::format_layout_args("(' mirax: line ',I0,' of ',A,' does not hold numbers')",
                                        12, std::string_view("pts.dat")),
            " mirax: line 12 of pts.dat does not hold numbers\n");
  // Width 0 means as many columns as needed. -0.25 is exact in binary, so one decimal is a tie and
  // goes to the even digit, -0.2.
  EXPECT_EQ(runtime::format_layout_args("(I0,1X,I0.3,1X,F0.2,1X,F0.1)", -7, 5, 1.5f, -0.25f),
            "-7 005 1.50 -0.2\n");
  std::int32_t i = 0;
  const Target t[] = {&i};
  // Width 0 serves writing only: a read needs a width to know which columns to take.
  EXPECT_EQ(runtime::read_layout_text("12", "(I0)", t), ReadStatus::kError);
}

TEST(LayoutWrite, IntegerExtremes) {
  EXPECT_EQ(runtime::format_layout_args("(I11)", std::numeric_limits<std::int32_t>::min()),
            "-2147483648\n");
  // Eleven digits and the minus sign need twelve columns, one more than the field has.
  EXPECT_EQ(runtime::format_layout_args("(I11.11)", -5), "***********\n");
}

// Overflow of a single-precision target reads as +Inf (the double target holds the number).
TEST(LayoutRead, OverflowReadsAsInfinity) {
  float f = 0;
  double d = 0;
  const Target t[] = {&f, &d};
  EXPECT_EQ(runtime::read_layout_text("        1e39      1.0E39", "(2G12.4)", t), ReadStatus::kOk);
  EXPECT_TRUE(std::isinf(f) && f > 0);
  EXPECT_EQ(d, 1e39);
  // The line ends inside the first field. The second lies wholly beyond it and reads as blank,
  // which sets d to 0 instead of leaving 1e39.
  EXPECT_EQ(runtime::read_layout_text("1E39", "(F6.0,F6.0)", t), ReadStatus::kOk);
  EXPECT_TRUE(std::isinf(f) && f > 0);
  EXPECT_EQ(d, 0.0);
}

// Reversion and '/' go on to the next line; elements of an (nA1) target run on across lines.
TEST(LayoutRead, LinesTakenByOneRead) {
  runtime::Channel in;
  in.attach_source("ABCD\nEFGH\n  1.5 2.5D1\n");
  std::string buf(8, '?');
  const Target text[] = {std::span<char>(buf)};
  // One line feeds four of the eight characters; reversion then takes the second line for the
  // rest.
  EXPECT_EQ(runtime::read_layout(in, "(4A1)", text), ReadStatus::kOk);
  EXPECT_EQ(buf, "ABCDEFGH");
  float a = 0;
  double b = 0;
  const Target nums[] = {&a, &b};
  // The fields are "  1.5" and " 2.5D1". The written decimal point overrides the .0, and D marks
  // an exponent as E does, giving 25.
  EXPECT_EQ(runtime::read_layout(in, "(F5.0,F6.0)", nums), ReadStatus::kOk);
  EXPECT_EQ(a, 1.5f);
  EXPECT_EQ(b, 25.0);
  EXPECT_EQ(runtime::read_layout(in, "(A)", text), ReadStatus::kEof);
}

TEST(LayoutRead, InternalAndFreeFormThroughTheLayout) {
  runtime::Text<4> name;
  std::int32_t n = 0;
  const Target t[] = {std::span<char>(name.c), &n};
  // I3 reads "007" as 7, and the ".lis" behind the last item is ignored.
  EXPECT_EQ(runtime::read_layout_text("krel007.lis", "(A4,I3)", t), ReadStatus::kOk);
  EXPECT_EQ(name.str(), "krel");
  EXPECT_EQ(n, 7);
  runtime::Channel in;
  in.attach_source("1.5 , 8\n");
  float x = 0;
  const Target u[] = {&x, &n};
  EXPECT_EQ(runtime::read_layout(in, "*", u), ReadStatus::kOk);
  EXPECT_EQ(x, 1.5f);
  EXPECT_EQ(n, 8);
}

// The count of targets a free-form read reached, whatever its end.
TEST(ListRead, ConsumedCountsTargetsReached) {
  struct Case {
    const char* input;
    ReadStatus status;
    std::size_t consumed;
  };
  // Null values count as reached though they store nothing: "1,,3 /" reaches three targets, and
  // "2* 3*1.5 /" two nulls and three numbers, five. A '/' ends the read with kOk, whereas running
  // out of lines gives kEof. In "4 x 6" the bad item is not counted.
  const Case cases[] = {
      {"1 2 3\n4 5 6 7\n", ReadStatus::kOk, 6},
      {"1 2 3\n4 x 6\n", ReadStatus::kError, 4},
      {"1 2\n3\n", ReadStatus::kEof, 3},
      {"1,,3 /\n", ReadStatus::kOk, 3},
      {"2* 3*1.5 /\n", ReadStatus::kOk, 5},
      {"", ReadStatus::kEof, 0},
  };
  for (const Case& c : cases) {
    std::vector<float> v(6, -1.0f);
    std::vector<Target> t;
    for (float& x : v) t.push_back(&x);
    runtime::Channel in;
    in.attach_source(c.input);
    // Starts at a count no case expects, so the read has to set it even when it reaches nothing.
    std::size_t consumed = 99;
    EXPECT_EQ(runtime::read_list(in, t, consumed), c.status) << c.input;
    EXPECT_EQ(consumed, c.consumed) << c.input;
  }
}

TEST(ListRead, TextTargetsAndSemicolons) {
  runtime::Text<6> a;
  runtime::Text<3> b;
  std::int32_t n = 0;
  float x = 0;
  const Target t[] = {std::span<char>(a.c), &n, std::span<char>(b.c), &x};
  // The doubled quote stands for one, the semicolon separates like a comma, and "abcdef" is cut to
  // the three characters of b. "2*4" offers 4 twice, but only x is left to take it.
  EXPECT_EQ(runtime::read_list_text("'IT''S', 3; abcdef 2*4 ", t), ReadStatus::kOk);
  EXPECT_EQ(a.str(), "IT'S");
  EXPECT_EQ(n, 3);
  EXPECT_EQ(b.str(), "abc");
  EXPECT_EQ(x, 4.0f);
}

}  // namespace
