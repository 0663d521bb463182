// The window program's messages: every operation's frame reads back as written, frames arrive in
// pieces, and malformed or oversized frames are refused before anything is allocated for them.
#include "plot/window_protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using plot::window::Decode;
using plot::window::Message;
using plot::window::Op;

using Bytes = std::vector<std::uint8_t>;

// The vector starts empty, so its size is the whole length of one frame, header included, and can
// be compared with the byte count the decoder reports.
Bytes frame(const Message& m) {
  Bytes out;
  plot::window::append_frame(m, out);
  return out;
}

// Appends the low byte first whatever the machine's own byte order: 258 becomes 2, 1, 0, 0.
void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A frame built by hand: the payload length, the operation code, then the payload bytes given.
Bytes raw_frame(std::uint8_t code, const Bytes& fields) {
  Bytes b;
  // The length counts the operation code as well as the fields, hence the 1: two field bytes give
  // 3, 0, 0, 0, the code, then the two bytes. The fields are not checked, so a test can pass ones
  // that break the signature.
  put_u32(b, static_cast<std::uint32_t>(fields.size() + 1));
  b.push_back(code);
  b.insert(b.end(), fields.begin(), fields.end());
  return b;
}

// A line of n points at 0.
Message make_message_with_points(std::size_t n) {
  const std::vector<float> zeros(n, 0.0f);
  const plot::window::Floats f{zeros.data(), zeros.size()};
  // One view serves for both coordinate lists, so they have the same length n.
  return plot::window::make_message(Op::kLine, f, f);
}

Decode decode(const Bytes& b, Message& m, std::size_t& used, std::string& why) {
  return plot::window::decode_frame(b, m, used, why);
}

// Compares representations, because == would call a NaN different from itself and would take -0
// and +0 for equal.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A message for every known operation, its fields made up from the signature, with text and
// numbers that must pass unchanged (blanks, markup characters, NaN, infinities, negatives).
std::vector<Message> one_of_each() {
  std::vector<Message> all;
  // The counter is an int: an eight-bit one would wrap from 255 to 0 and the loop would not end.
  // Codes without a signature are skipped, so a newly added operation is picked up here without a
  // change.
  for (int code = 0; code < 256; ++code) {
    const char* sig = plot::window::signature(static_cast<std::uint8_t>(code));
    if (sig == nullptr) continue;
    Message m;
    m.op = static_cast<Op>(code);
    for (const char* c = sig; *c != '\0'; ++c) {
      switch (*c) {
        case 'i':
          // The first integer is negative and later ones are the largest 32-bit value, so both the
          // sign and the full width are exercised.
          m.ints.push_back(m.ints.empty() ? -7 : 2147483647);
          break;
        case 'f':
          // The first float of a message is a NaN. Later ones are tiny negatives that differ by
          // position (-1.5e-38, then -3e-38), so two that changed places would be noticed.
          m.floats.push_back(m.floats.empty() ? std::numeric_limits<float>::quiet_NaN()
                                              : -1.5e-38f * static_cast<float>(m.floats.size()));
          break;
        case 's':
          // The first text has blanks at both ends, which trimming would lose; any further text is
          // empty, which covers a length of zero.
          m.texts.push_back(m.texts.empty() ? std::string(" x_1^{2}  ") : std::string());
          break;
        default:
          // Any other signature letter is taken as a list of floats. Each list gets the same three
          // values, so lists within one message agree in length.
          m.arrays.push_back({0.25f, -std::numeric_limits<float>::infinity(), 3e38f});
          break;
      }
    }
    all.push_back(m);
  }
  return all;
}

TEST(WindowProtocol, EveryOperationReadsBackAsWritten) {
  const std::vector<Message> all = one_of_each();
  // Keeps the loop below from passing on too few messages. The number has to be changed whenever
  // an operation is added or removed.
  ASSERT_EQ(all.size(), 40u);
  for (const Message& m : all) {
    SCOPED_TRACE(plot::window::op_name(static_cast<std::uint8_t>(m.op)));
    ASSERT_TRUE(plot::window::well_formed(m));
    const Bytes b = frame(m);
    Message back;
    std::size_t used = 0;
    std::string why;
    ASSERT_EQ(decode(b, back, used, why), Decode::kMessage) << why;
    // The decoder must consume the frame exactly, since a reader of several frames finds the next
    // one by this count.
    EXPECT_EQ(used, b.size());
    EXPECT_EQ(back.op, m.op);
    EXPECT_EQ(back.ints, m.ints);
    EXPECT_EQ(back.texts, m.texts);
    // The sizes are asserted first because the loop indexes the decoded list by the original's
    // length.
    ASSERT_EQ(back.floats.size(), m.floats.size());
    for (std::size_t i = 0; i < m.floats.size(); ++i) {
      EXPECT_TRUE(same_bits(back.floats[i], m.floats[i]));
    }
    ASSERT_EQ(back.arrays.size(), m.arrays.size());
    for (std::size_t i = 0; i < m.arrays.size(); ++i) {
      ASSERT_EQ(back.arrays[i].size(), m.arrays[i].size());
      for (std::size_t k = 0; k < m.arrays[i].size(); ++k) {
        EXPECT_TRUE(same_bits(back.arrays[i][k], m.arrays[i][k]));
      }
    }
  }
}

TEST(WindowProtocol, WireFormIsLittleEndianWithALengthPrefix) {
  const Bytes b = frame(plot::window::make_message(Op::kText, 1.0f, -2.0f, std::string_view("ab")));
  // The bytes are spelled out instead of decoded, so an error made alike in writing and reading
  // would still show. The length 15 is 1 for the code, 4 for each of two floats, 4 for the text's
  // own length and 2 for its characters.
  const Bytes expected = {15,
                          0,
                          0,
                          0,  // payload length
                          static_cast<std::uint8_t>(Op::kText),
                          0x00,
                          0x00,
                          0x80,
                          0x3f,  // 1.0f
                          0x00,
                          0x00,
                          0x00,
                          0xc0,  // -2.0f
                          2,
                          0,
                          0,
                          0,
                          'a',
                          'b'};
  EXPECT_EQ(b, expected);
}

TEST(WindowProtocol, FramesArrivingInPiecesWaitForTheRest) {
  Bytes stream;
  for (const Message& m : one_of_each()) plot::window::append_frame(m, stream);
  // Every cut through the stream: the frames before it decode, the one it cuts waits.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    const Bytes part(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
    std::size_t pos = 0;
    Decode d = Decode::kMessage;
    // A cut on a frame boundary ends the loop by using up the bytes; a cut inside a frame ends it
    // by a result other than kMessage. The position moves only after a complete message, by the
    // size of that frame.
    while (d == Decode::kMessage && pos < part.size()) {
      Message m;
      std::size_t used = 0;
      std::string why;
      d = plot::window::decode_frame(std::span(part).subspan(pos), m, used, why);
      if (d == Decode::kMessage) pos += used;
    }
    ASSERT_NE(d, Decode::kBad) << "cut at " << cut;
  }
}

TEST(WindowProtocol, MalformedFramesAreRefused) {
  Bytes over_length;
  // Only the four length bytes are present, so the refusal has to come from the announced number
  // and not from data received. The text and array lengths below likewise come without their
  // contents.
  put_u32(over_length, static_cast<std::uint32_t>(plot::window::kMaxFrame + 1));
  Bytes long_text;
  put_u32(long_text, static_cast<std::uint32_t>(plot::window::kMaxText + 1));
  Bytes huge_array;
  put_u32(huge_array, static_cast<std::uint32_t>(plot::window::kMaxPoints + 1));
  Bytes array_past_end;
  put_u32(array_past_end, 3);
  put_u32(array_past_end, 0);  // one float where three are announced
  // A complete integer 5, low byte first, and one byte too many.
  Bytes sci_extra = {5, 0, 0, 0, 9};
  // The last member is a part of the expected explanation, so a frame refused for a different
  // reason fails the test. "hello" shows why the length is bounded: its first four bytes read as
  // 1819043176.
  struct Case {
    const char* name;
    Bytes bytes;
    const char* why;
  } const cases[] = {
      {"empty frame", {0, 0, 0, 0}, "frame length 0 out of bounds"},
      {"frame longer than any message", over_length, "out of bounds"},
      {"text of ASCII as a length", {'h', 'e', 'l', 'l', 'o'}, "out of bounds"},
      {"unknown operation, before the frame is complete", {200, 0, 0, 0, 200}, "unknown operation"},
      {"operation 0", raw_frame(0, {}), "unknown operation 0"},
      {"integer cut short", raw_frame(static_cast<std::uint8_t>(Op::kSci), {5, 0}), "do not fit"},
      {"bytes after the fields",
       raw_frame(static_cast<std::uint8_t>(Op::kSci), sci_extra),
       "extra bytes"},
      {"float missing", raw_frame(static_cast<std::uint8_t>(Op::kSch), {}), "do not fit"},
      {"text longer than allowed",
       raw_frame(static_cast<std::uint8_t>(Op::kText),
                 [&] {
                   // Eight zero bytes fill the two floats that precede the text, so that the
                   // excessive length lands where the decoder reads the text's length.
                   Bytes f(8, 0);
                   f.insert(f.end(), long_text.begin(), long_text.end());
                   return f;
                 }()),
       "do not fit"},
      {"array longer than allowed",
       raw_frame(static_cast<std::uint8_t>(Op::kLine), huge_array),
       "do not fit"},
      {"array past the end of the frame",
       raw_frame(static_cast<std::uint8_t>(Op::kLine), array_past_end),
       "do not fit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    std::size_t used = 0;
    std::string why;
    EXPECT_EQ(decode(c.bytes, m, used, why), Decode::kBad);
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

// The point-count bound on its own: two lists of exactly kMaxPoints read, one point more is
// refused, though the frame holds every float announced and is well within its own bound.
TEST(WindowProtocol, PointCountBoundIsExact) {
  // Builds the frame by hand, so the size beyond the limit does not depend on the library's
  // writer. It takes 13 + 8n bytes: 4 for the length, 1 for the code, and a count of 4 plus 4n
  // bytes of zeros for each of two lists.
  const auto line_of = [](std::size_t n) {
    Bytes fields;
    for (int list = 0; list < 2; ++list) {
      put_u32(fields, static_cast<std::uint32_t>(n));
      fields.resize(fields.size() + 4 * n, 0);
    }
    return raw_frame(static_cast<std::uint8_t>(Op::kLine), fields);
  };
  constexpr std::size_t kLimit = plot::window::kMaxPoints;
  Message m;
  std::size_t used = 0;
  std::string why;
  const Bytes at_limit = line_of(kLimit);
  // Makes sure the frame's own bound is not what decides here; the same check precedes the larger
  // frame below.
  ASSERT_LE(at_limit.size(), plot::window::kHeader + plot::window::kMaxFrame);
  ASSERT_EQ(decode(at_limit, m, used, why), Decode::kMessage) << why;
  EXPECT_EQ(used, at_limit.size());
  EXPECT_EQ(m.arrays.at(1).size(), kLimit);
  EXPECT_TRUE(plot::window::well_formed(m));
  // Writing the decoded message again must give the hand-built bytes, which ties reader and writer
  // to one form at the limit.
  EXPECT_EQ(frame(m), at_limit);

  const Bytes over = line_of(kLimit + 1);
  ASSERT_LE(over.size(), plot::window::kHeader + plot::window::kMaxFrame);
  EXPECT_EQ(decode(over, m, used, why), Decode::kBad);
  EXPECT_NE(why.find("fields of line do not fit the frame"), std::string::npos) << why;
  // The same bound seen from the sending side, on a message that has not been framed.
  Message too_many = make_message_with_points(kLimit + 1);
  EXPECT_FALSE(plot::window::well_formed(too_many));
}

TEST(WindowProtocol, MessagesThatDoNotFitTheirSignatureAreNotWellFormed) {
  using plot::window::make_message;
  EXPECT_TRUE(plot::window::well_formed(make_message(Op::kSci, 3)));
  // This operation takes exactly one integer: none, a float in its place and a second integer are
  // each rejected. make_message builds them all the same, so the check rests with well_formed.
  EXPECT_FALSE(plot::window::well_formed(make_message(Op::kSci)));
  EXPECT_FALSE(plot::window::well_formed(make_message(Op::kSci, 3.0f)));
  EXPECT_FALSE(plot::window::well_formed(make_message(Op::kSci, 3, 4)));
  EXPECT_FALSE(plot::window::well_formed(make_message(static_cast<Op>(200))));
  const std::string too_long(plot::window::kMaxText + 1, 'x');
  EXPECT_FALSE(plot::window::well_formed(make_message(Op::kText, 0.0f, 0.0f, too_long)));
  std::vector<float> many(plot::window::kMaxPoints + 1, 0.0f);
  // The view points into the vector, which therefore has to outlive its use.
  const plot::window::Floats f{many.data(), many.size()};
  EXPECT_FALSE(plot::window::well_formed(make_message(Op::kLine, f, f)));
  // An answer is a known operation but not a request, and an unknown code is not one either.
  EXPECT_TRUE(plot::window::is_request(Op::kCurs));
  EXPECT_FALSE(plot::window::is_request(Op::kAnswerCurs));
  EXPECT_FALSE(plot::window::is_request(static_cast<Op>(200)));
}

}  // namespace
