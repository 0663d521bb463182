// The messages between a plotting program and the window program (drawwin): one message for each
// call of the plot seam (plot/pg.h), plus the greeting, the end of a plot and the answers.
//
// Wire form. A message is a frame: a 4-byte little-endian payload length, then the payload: one
// byte naming the operation, then the operation's fields in the order of its signature, each of
// one of four types:
//   i  32-bit signed integer, little endian
//   f  32-bit IEEE float, little endian, bit for bit (NaN and infinities pass unchanged)
//   s  text: a 4-byte length (at most kMaxText), then that many bytes
//   a  float array: a 4-byte count (at most kMaxPoints), then that many floats
// A frame is well formed only when its payload is at most kMaxFrame bytes, names a known
// operation, and holds exactly the fields of that operation's signature, nothing more. Every
// bound is checked before anything is allocated, so a peer can never make the reader hold more
// than one frame's worth of memory.
//
// Conversation. The plotting program opens with kHello and waits for kWelcome. Then it sends the
// seam's calls; only the queries (kHasCursor, kQvp, kQwin, kQch, kQci, kQcr, kQls), the
// cursor request (kCurs) and kSync are answered, each by one kAnswer* frame, in order. kSync is
// answered once the window program has carried out everything that reached it from any program
// before the request (what a program that has ended left unread included) and has shown it in
// the window: a picture taken after the answer is the whole picture. kClose ends the
// plot and the connection; kQuit asks the window program to close its window and end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plot::window {

inline constexpr std::uint32_t kMagic = 0x31575756;  // "VWW1": greets a window program
inline constexpr std::int32_t kVersion = 1;
inline constexpr std::size_t kMaxText = 4096;
inline constexpr std::size_t kMaxPoints = 65536;
inline constexpr std::size_t kMaxFrame = 4 * (kMaxPoints * 3 + 64);  // three full arrays
inline constexpr std::size_t kHeader = 4;                            // the length prefix

// Operations. The requests a plotting program sends come first, the window program's answers
// last; the numbers are the wire codes and never change meaning.
enum class Op : std::uint8_t {
  kHello = 1,  // i magic, i version
  kClose,      // end of the plot; the picture stays in the window
  kQuit,       // close the window and end the window program
  kSubp,       // i nx, i ny
  kScr,        // i ci, f r, f g, f b
  kAsk,        // i prompt (a window of the window program never prompts)
  kPage,
  kHasCursor,  // answered by kAnswerInt (1 = the window has a cursor)
  kSvp,        // f x1, f x2, f y1, f y2
  kSwin,       // f x1, f x2, f y1, f y2
  kWnad,       // f x1, f x2, f y1, f y2
  kQvp,        // i units; answered by kAnswer4
  kQwin,       // answered by kAnswer4
  kBox,        // s xopt, f xtick, i nxsub, s yopt, f ytick, i nysub
  kMtxt,       // s side, f disp, f coord, f fjust, s text
  kText,       // f x, f y, s text
  kQch,        // answered by kAnswerFloat
  kSch,        // f size
  kPoint,      // a x, a y, i symbol
  kErry,       // a x, a y1, a y2, f t
  kLine,       // a x, a y
  kCirc,       // f xc, f yc, f radius
  kRect,       // f x1, f x2, f y1, f y2
  kSci,        // i ci
  kQci,        // answered by kAnswerInt
  kQcr,        // i ci; answered by kAnswer3
  kSls,        // i ls
  kQls,        // answered by kAnswerInt
  kSfs,        // i fs
  kBbuf,
  kEbuf,
  kCurs,  // f x, f y (start position); answered by kAnswerCurs
  kUpdt,
  kSync,          // answered by kAnswerInt (0) once the window shows what every program sent
  kWelcome = 64,  // i window number, i process id of the window program
  kAnswerInt,     // i
  kAnswerFloat,   // f
  kAnswer3,       // f f f
  kAnswer4,       // f f f f
  kAnswerCurs,    // i read (1) or not (0), f x, f y, i character code
};

// One message: the operation and its fields, each type in its own list in signature order.
struct Message {
  Op op = Op::kHello;
  std::vector<std::int32_t> ints;
  std::vector<float> floats;
  std::vector<std::string> texts;
  std::vector<std::vector<float>> arrays;
};

// The signature of an operation ("sfisfi" for kBox), or nullptr for a code that names none.
const char* signature(std::uint8_t code);
// Short lower-case name of an operation ("box"), for messages; "?" for an unknown code.
const char* op_name(std::uint8_t code);
// True for the operations a plotting program may send.
bool is_request(Op op);

// True when the message's fields match its operation's signature and bounds.
bool well_formed(const Message& m);

// Appends the frame of a well-formed message to out.
void append_frame(const Message& m, std::vector<std::uint8_t>& out);

enum class Decode { kMessage, kNeedMore, kBad };

// Decodes the frame at the start of `bytes`. kMessage: m holds it and `used` its length in bytes.
// kNeedMore: the frame is not complete yet (nothing is known to be wrong). kBad: the bytes can
// never start a well-formed frame; `why` says what is wrong.
Decode decode_frame(std::span<const std::uint8_t> bytes,
                    Message& m,
                    std::size_t& used,
                    std::string& why);

// Builds a message from the fields in signature order: ints, floats, texts and float arrays.
struct Floats {
  const float* data;
  std::size_t count;
};
namespace detail {
inline void put(Message& m, int v) { m.ints.push_back(v); }
inline void put(Message& m, float v) { m.floats.push_back(v); }
inline void put(Message& m, std::string_view v) { m.texts.emplace_back(v); }
inline void put(Message& m, Floats v) { m.arrays.emplace_back(v.data, v.data + v.count); }
}  // namespace detail
template <class... F>
Message make_message(Op op, const F&... fields) {
  Message m;
  m.op = op;
  (detail::put(m, fields), ...);
  return m;
}

}  // namespace plot::window
