// Frames of the window program's messages: signatures, encoding and the bounded decoder.
#include "plot/window_protocol.h"

#include <array>
#include <cstring>

namespace plot::window {

namespace {

// One row of the table from which encoding, checking and decoding all take an operation's fields,
// so a changed signature alters all three at once. The table's declared size has to match its
// rows: a zeroed spare row would be found for code 0 and hand out a null signature.
struct OpInfo {
  Op op;
  // Used in messages only and not unique: the kAnswer* operations share "answer", so lookups go by
  // code.
  const char* name;
  const char* signature;
};

// clang-format off
constexpr std::array<OpInfo, 40> kOps = {{
    {Op::kHello, "hello", "ii"},      {Op::kClose, "close", ""},      {Op::kQuit, "quit", ""},
    {Op::kSubp, "subp", "ii"},        {Op::kScr, "scr", "ifff"},      {Op::kAsk, "ask", "i"},
    {Op::kPage, "page", ""},          {Op::kHasCursor, "has_cursor", ""},
    {Op::kSvp, "svp", "ffff"},        {Op::kSwin, "swin", "ffff"},    {Op::kWnad, "wnad", "ffff"},
    {Op::kQvp, "qvp", "i"},           {Op::kQwin, "qwin", ""},        {Op::kBox, "box", "sfisfi"},
    {Op::kMtxt, "mtxt", "sfffs"},     {Op::kText, "text", "ffs"},     {Op::kQch, "qch", ""},
    {Op::kSch, "sch", "f"},           {Op::kPoint, "pt", "aai"},      {Op::kErry, "erry", "aaaf"},
    {Op::kLine, "line", "aa"},        {Op::kCirc, "circ", "fff"},     {Op::kRect, "rect", "ffff"},
    {Op::kSci, "sci", "i"},           {Op::kQci, "qci", ""},          {Op::kQcr, "qcr", "i"},
    {Op::kSls, "sls", "i"},           {Op::kQls, "qls", ""},          {Op::kSfs, "sfs", "i"},
    {Op::kBbuf, "bbuf", ""},          {Op::kEbuf, "ebuf", ""},        {Op::kCurs, "curs", "ff"},
    {Op::kUpdt, "updt", ""},          {Op::kSync, "sync", ""},
    {Op::kWelcome, "welcome", "ii"},  {Op::kAnswerInt, "answer", "i"},
    {Op::kAnswerFloat, "answer", "f"}, {Op::kAnswer3, "answer", "fff"},
    {Op::kAnswer4, "answer", "ffff"}, {Op::kAnswerCurs, "answer", "iffi"},
}};
// clang-format on

const OpInfo* find(std::uint8_t code) {
  for (const OpInfo& info : kOps) {
    if (static_cast<std::uint8_t>(info.op) == code) return &info;
  }
  return nullptr;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Copies the bit pattern through an integer, which keeps NaN payloads and signed zero intact and
// gives floats the byte order of put_u32.
void put_float(std::vector<std::uint8_t>& out, float v) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  put_u32(out, bits);
}

// Reads fields from a payload, never past its end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool u32(std::uint32_t& v) {
    // pos_ never passes the size, so this subtraction can't wrap. A failed read leaves the
    // position where it was.
    if (bytes_.size() - pos_ < 4) return false;
    v = 0;
    // Starts from the highest byte: 05 01 00 00 gives 0x105, or 261.
    for (int i = 3; i >= 0; --i) v = (v << 8) | bytes_[pos_ + static_cast<std::size_t>(i)];
    pos_ += 4;
    return true;
  }
  bool f32(float& v) {
    std::uint32_t bits = 0;
    if (!u32(bits)) return false;
    std::memcpy(&v, &bits, sizeof v);
    return true;
  }
  // The span handed out points into the payload and copies nothing, so it is valid only as long as
  // the caller's bytes.
  bool take(std::size_t n, std::span<const std::uint8_t>& out) {
    if (bytes_.size() - pos_ < n) return false;
    out = bytes_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  std::size_t left() const { return bytes_.size() - pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Needs at least four bytes. Each byte is widened before its shift, since a promoted int could not
// hold a high byte shifted by 24.
std::uint32_t read_u32(std::span<const std::uint8_t> b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

}  // namespace

const char* signature(std::uint8_t code) {
  const OpInfo* info = find(code);
  return info == nullptr ? nullptr : info->signature;
}

const char* op_name(std::uint8_t code) {
  const OpInfo* info = find(code);
  return info == nullptr ? "?" : info->name;
}

bool is_request(Op op) {
  // The comparison alone would let through code 0 and the unused codes below kWelcome, hence the
  // lookup as well.
  return find(static_cast<std::uint8_t>(op)) != nullptr && op < Op::kWelcome;
}

bool well_formed(const Message& m) {
  const char* sig = signature(static_cast<std::uint8_t>(m.op));
  if (sig == nullptr) return false;
  std::size_t ni = 0, nf = 0, ns = 0, na = 0;
  // Starts at 1 for the operation byte. A kBox with texts "bc" and "" comes to 1 + 6 + 4 + 4 + 4 +
  // 4 + 4 = 27.
  std::size_t payload = 1;
  for (const char* c = sig; *c != '\0'; ++c) {
    switch (*c) {
      case 'i':
        ++ni;
        payload += 4;
        break;
      case 'f':
        ++nf;
        payload += 4;
        break;
      case 's':
        if (ns >= m.texts.size() || m.texts[ns].size() > kMaxText) return false;
        payload += 4 + m.texts[ns++].size();
        break;
      default:  // 'a'
        if (na >= m.arrays.size() || m.arrays[na].size() > kMaxPoints) return false;
        payload += 4 + 4 * m.arrays[na++].size();
        break;
    }
  }
  // Equality also refuses surplus fields, which append_frame would otherwise silently drop.
  return ni == m.ints.size() && nf == m.floats.size() && ns == m.texts.size() &&
         na == m.arrays.size() && payload <= kMaxFrame;
}

// Relies on well_formed having held: the signature is used without a null check and the lists are
// indexed without bounds checks.
void append_frame(const Message& m, std::vector<std::uint8_t>& out) {
  // out may already hold earlier frames, so the length is patched relative to this frame's start.
  const std::size_t start = out.size();
  put_u32(out, 0);  // the length, filled in below
  out.push_back(static_cast<std::uint8_t>(m.op));
  std::size_t ni = 0, nf = 0, ns = 0, na = 0;
  for (const char* c = signature(static_cast<std::uint8_t>(m.op)); *c != '\0'; ++c) {
    switch (*c) {
      case 'i':
        put_u32(out, static_cast<std::uint32_t>(m.ints[ni++]));
        break;
      case 'f':
        put_float(out, m.floats[nf++]);
        break;
      case 's': {
        const std::string& s = m.texts[ns++];
        put_u32(out, static_cast<std::uint32_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
        break;
      }
      default: {
        const std::vector<float>& a = m.arrays[na++];
        put_u32(out, static_cast<std::uint32_t>(a.size()));
        for (const float v : a) put_float(out, v);
        break;
      }
    }
  }
  const auto length = static_cast<std::uint32_t>(out.size() - start - kHeader);
  for (std::size_t i = 0; i < kHeader; ++i) {
    out[start + i] = static_cast<std::uint8_t>(length >> (8 * i));
  }
}

Decode decode_frame(std::span<const std::uint8_t> bytes,
                    Message& m,
                    std::size_t& used,
                    std::string& why) {
  if (bytes.size() < kHeader) return Decode::kNeedMore;
  const std::uint32_t length = read_u32(bytes);
  // A zero length is refused because the payload must hold at least the operation byte, which the
  // code below reads without checking.
  if (length == 0 || length > kMaxFrame) {
    why = "frame length " + std::to_string(length) + " out of bounds";
    return Decode::kBad;
  }
  // The operation is judged as soon as it has arrived, so that garbage is refused at once rather
  // than after waiting for a frame that may never be completed.
  if (bytes.size() > kHeader && signature(bytes[kHeader]) == nullptr) {
    why = "unknown operation " + std::to_string(bytes[kHeader]);
    return Decode::kBad;
  }
  if (bytes.size() - kHeader < length) return Decode::kNeedMore;

  // Limited to this frame's payload, so a field can't run on into the next frame's bytes.
  Reader r(bytes.subspan(kHeader, length));
  std::span<const std::uint8_t> code;
  r.take(1, code);
  // From here on m is overwritten, and a kBad result may leave it partly filled.
  m = Message{};
  m.op = static_cast<Op>(code[0]);
  const char* sig = signature(code[0]);
  for (const char* c = sig; *c != '\0'; ++c) {
    bool ok = true;
    switch (*c) {
      case 'i': {
        std::uint32_t v = 0;
        ok = r.u32(v);
        if (ok) m.ints.push_back(static_cast<std::int32_t>(v));
        break;
      }
      case 'f': {
        float v = 0.0f;
        ok = r.f32(v);
        if (ok) m.floats.push_back(v);
        break;
      }
      case 's': {
        std::uint32_t n = 0;
        std::span<const std::uint8_t> text;
        ok = r.u32(n) && n <= kMaxText && r.take(n, text);
        if (ok) m.texts.emplace_back(text.begin(), text.end());
        break;
      }
      default: {
        std::uint32_t n = 0;
        // The count is compared with the bytes left before the vector is sized: a claim of 65536
        // floats with 8 bytes left fails without allocating.
        ok = r.u32(n) && n <= kMaxPoints && r.left() / 4 >= n;
        if (ok) {
          std::vector<float> a(n);
          for (float& v : a) r.f32(v);
          m.arrays.push_back(std::move(a));
        }
        break;
      }
    }
    if (!ok) {
      why = std::string("fields of ") + op_name(code[0]) + " do not fit the frame";
      return Decode::kBad;
    }
  }
  if (r.left() != 0) {
    why = std::string("extra bytes after ") + op_name(code[0]);
    return Decode::kBad;
  }
  // Set only on success, header included, so the next frame starts at this offset: 4 + 5 = 9 for
  // kSci.
  used = kHeader + length;
  return Decode::kMessage;
}

}  // namespace plot::window
