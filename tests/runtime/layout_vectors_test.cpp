// The layout engine against the compiler's vectors: every row of format_out.tsv, format_in.tsv
// and listdirected_in.tsv in tests/data.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/channel.h"
#include "runtime/layout.h"
#include "runtime/text.h"

namespace {

using runtime::ReadStatus;
using runtime::Target;
using runtime::Value;

// --- Reading the tables --------------------------------------------------------------------

// A field with its escapes undone: \n, \t, \r and \\.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t k = 0; k < s.size(); ++k) {
    if (s[k] == '\\' && k + 1 < s.size()) {
      const char c = s[++k];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    } else {
      out += s[k];
    }
  }
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = s.find(sep, begin);
    parts.emplace_back(s.substr(begin, end == std::string_view::npos ? end : end - begin));
    if (end == std::string_view::npos) return parts;
    begin = end + sep.size();
  }
}

// One table: a map from column name to field (escapes undone) per row.
struct Row {
  std::map<std::string, std::string> f;
  const std::string& operator[](const std::string& column) const { return f.at(column); }
};

std::vector<Row> load_table(const char* name) {
  std::ifstream in(std::string(VELMOR_TEST_DATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << name;
  std::string line;
  std::getline(in, line);
  const std::vector<std::string> columns = split(line, "\t");
  std::vector<Row> rows;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const std::vector<std::string> fields = split(line, "\t");
    EXPECT_LE(fields.size(), columns.size()) << line;
    Row row;
    for (std::size_t k = 0; k < columns.size(); ++k) {
      row.f[columns[k]] = k < fields.size() ? unescape(fields[k]) : "";
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The REAL of a vector value: the nearest to the decimal text, with the NaN patterns exact.
float real_of(const std::string& text) {
  if (text == "NaN") return std::bit_cast<float>(std::uint32_t{0x7FC00000});
  if (text == "-NaN") return std::bit_cast<float>(std::uint32_t{0xFFC00000});
  return std::strtof(text.c_str(), nullptr);
}

// --- Values of a write ---------------------------------------------------------------------

// The values of one write statement. Texts are held in a deque so that the views stay valid.
struct Values {
  std::deque<std::string> texts;
  std::vector<Value> v;
  bool numbers = false;  // any value that is not a text
};

// "a:8:CENTRE" is a text of 8 characters; i:, r:, d: are int, float and double.
void parse_values(const std::string& list, Values& out) {
  if (list.empty()) return;
  for (const std::string& item : split(list, ";")) {
    const std::string body = item.substr(2);
    switch (item[0]) {
      case 'i':
        out.v.emplace_back(static_cast<std::int32_t>(std::strtol(body.c_str(), nullptr, 10)));
        out.numbers = true;
        break;
      case 'r':
        out.v.emplace_back(real_of(body));
        out.numbers = true;
        break;
      case 'd':
        out.v.emplace_back(std::strtod(body.c_str(), nullptr));
        out.numbers = true;
        break;
      default: {
        const std::size_t colon = body.find(':');
        std::string text = body.substr(colon + 1);
        text.resize(std::stoul(body.substr(0, colon)), ' ');
        out.texts.push_back(std::move(text));
        out.v.emplace_back(std::string_view(out.texts.back()));
      }
    }
  }
}

TEST(LayoutVectors, EveryWriteRow) {
  const std::vector<Row> rows = load_table("format_out.tsv");
  ASSERT_EQ(rows.size(), 769u);
  int skipped = 0;
  for (const Row& row : rows) {
    const std::string& id = row["id"];
    const std::vector<std::string> layouts = split(row["layout"], " || ");
    const std::vector<std::string> value_lists = split(row["values"], " || ");
    ASSERT_EQ(layouts.size(), value_lists.size()) << id;
    std::deque<Values> values(layouts.size());
    bool numbers = false;
    for (std::size_t k = 0; k < layouts.size(); ++k) {
      parse_values(value_lists[k], values[k]);
      numbers = numbers || values[k].numbers;
    }
    // List-directed output of numbers has processor-dependent widths: those rows of group
    // "list" are information only. Its text-only rows are checked like every other row.
    if (row["group"] == "list" && numbers) {
      ++skipped;
      continue;
    }

    std::string expected = row["output"];
    const std::string open_marker = "<open>";
    const bool open = expected.size() >= open_marker.size() &&
                      expected.compare(expected.size() - open_marker.size(), open_marker.size(),
                                       open_marker) == 0;
    if (open) {
      expected.resize(expected.size() - open_marker.size());
    } else {
      expected += '\n';
    }
    // The line lengths guard the reading of the table itself (trailing blanks, escapes).
    std::string lengths;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k <= expected.size(); ++k) {
      if (k == expected.size() ? open : expected[k] == '\n') {
        lengths += (lengths.empty() ? "" : ",") + std::to_string(k - line_start);
        line_start = k + 1;
      }
    }
    EXPECT_EQ(lengths, row["len"]) << id << ": table not read as written";

    // The statements of a row are writes one after the other on one channel.
    std::string written;
    runtime::Channel channel;
    channel.attach_sink(&written);
    for (std::size_t k = 0; k < layouts.size(); ++k) {
      runtime::write_layout(channel, layouts[k], std::span<const Value>(values[k].v));
    }
    EXPECT_EQ(written, expected) << id << " " << row["layout"] << " values " << row["values"];
    if (layouts.size() == 1) {
      EXPECT_EQ(runtime::format_layout(layouts[0], values[0].v), expected) << id;
    }
  }
  EXPECT_EQ(skipped, 6);  // out667 to out672
}

// --- Variables of a read -------------------------------------------------------------------

// One variable with its sentinel, so that "unchanged" is exact.
struct Slot {
  char kind = 'r';  // 'i', 'r' or 'a'
  std::int32_t i = -123456789;
  float r = -8.125e30f;
  std::string a;  // filled with '\x7f' before the read
};

constexpr float kRealSentinel = -8.125e30f;
constexpr std::int32_t kIntSentinel = -123456789;

Target target_of(Slot& s) {
  if (s.kind == 'i') return &s.i;
  if (s.kind == 'r') return &s.r;
  return std::span<char>(s.a.data(), s.a.size());
}

// Checks one variable against its expected entry: "unchanged", "r:1.5", "i:3", "a:20:TEXT" or
// "a:1*80:TEXT" (the text without its trailing blanks).
void expect_slot(const Slot& s, const std::string& want, const std::string& where) {
  if (want == "unchanged") {
    if (s.kind == 'i') {
      EXPECT_EQ(s.i, kIntSentinel) << where;
    } else if (s.kind == 'r') {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(s.r), std::bit_cast<std::uint32_t>(kRealSentinel))
          << where;
    } else {
      EXPECT_EQ(s.a, std::string(s.a.size(), '\x7f')) << where;
    }
    return;
  }
  const std::string body = want.substr(2);
  switch (want[0]) {
    case 'i':
      ASSERT_EQ(s.kind, 'i') << where;
      EXPECT_EQ(s.i, std::strtol(body.c_str(), nullptr, 10)) << where;
      break;
    case 'r': {
      ASSERT_EQ(s.kind, 'r') << where;
      const float expected = real_of(body);
      if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(s.r)) << where << " got " << s.r;
      } else {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(s.r), std::bit_cast<std::uint32_t>(expected))
            << where << " got " << s.r << " want " << expected;
      }
      break;
    }
    default: {
      ASSERT_EQ(s.kind, 'a') << where;
      const std::size_t colon = body.find(':');
      EXPECT_EQ(std::string(runtime::trim_right(s.a)), body.substr(colon + 1)) << where;
    }
  }
}

// "r;r", "i;i;i", "a:80", "a:1*80" (one 80-character target) or "-" (no variables).
std::vector<Slot> slots_of(const std::string& vars) {
  std::vector<Slot> slots;
  if (vars == "-" || vars.empty()) return slots;
  for (const std::string& v : split(vars, ";")) {
    Slot s;
    s.kind = v[0];
    if (s.kind == 'a') {
      const std::string len = v.substr(2);
      const std::size_t star = len.find('*');
      const std::size_t n = star == std::string::npos
                                ? std::stoul(len)
                                : std::stoul(len.substr(0, star)) * std::stoul(len.substr(star + 1));
      s.a.assign(n, '\x7f');
    }
    slots.push_back(s);
  }
  return slots;
}

// Checks the outcome of one read against "ok <values>", "error", "eof <values>", ...
void expect_read(ReadStatus status, const std::vector<Slot>& slots, const std::string& want,
                 const std::string& where) {
  const std::size_t blank = want.find(' ');
  const std::string word = want.substr(0, blank);
  const ReadStatus expected_status = word == "ok"    ? ReadStatus::kOk
                                     : word == "eof" ? ReadStatus::kEof
                                                     : ReadStatus::kError;
  EXPECT_EQ(static_cast<int>(status), static_cast<int>(expected_status)) << where << " " << want;
  std::vector<std::string> entries;
  if (blank != std::string::npos) entries = split(want.substr(blank + 1), ";");
  // A bare "error" or "eof" assigned nothing.
  if (entries.empty()) entries.assign(slots.size(), "unchanged");
  ASSERT_EQ(entries.size(), slots.size()) << where;
  for (std::size_t k = 0; k < slots.size(); ++k) {
    expect_slot(slots[k], entries[k], where + " variable " + std::to_string(k + 1));
  }
}

// This system reads the number written in a field, with no implied decimal point, so these rows
// expect the plain number instead of the compiler's figure. (The vectors' notes name in010,
// in011, in016, in024, in028, in029, in039 and in046; in050, in054, in057 and in094 hold
// integer fields in F, E and G items as well.)
const std::map<std::string, std::string>& plain_number_rows() {
  static const std::map<std::string, std::string> rows = {
      {"in010", "ok r:12345;r:100"},
      {"in011", "ok r:123;r:-7"},
      {"in016", "ok r:100;r:-0.01"},
      {"in024", "ok r:Inf;r:0"},  // 1e39 overflows a REAL: +Inf
      {"in028", "ok r:0.12345679;r:16777216"},
      {"in029", "ok r:123456789012;r:345"},
      {"in039", "ok r:-0.0;r:1"},
      {"in046", "ok r:1;r:2 || ok r:3;r:4"},
      {"in050", "ok r:5"},
      {"in054", "ok r:123"},
      {"in057", "ok r:12500"},
      {"in094", "ok r:1;r:2 || ok r:3;r:4"},
  };
  return rows;
}

TEST(LayoutVectors, EveryFormattedReadRow) {
  const std::vector<Row> rows = load_table("format_in.tsv");
  ASSERT_EQ(rows.size(), 94u);
  std::size_t replaced = 0;
  for (const Row& row : rows) {
    const std::string& id = row["id"];
    std::string result = row["result"];
    const auto plain = plain_number_rows().find(id);
    if (plain != plain_number_rows().end()) {
      EXPECT_NE(result, plain->second) << id << " needs no replacement";
      result = plain->second;
      ++replaced;
    }
    const std::vector<std::string> layouts = split(row["layout"], " || ");
    const std::vector<std::string> vars = split(row["vars"], " || ");
    const std::vector<std::string> results = split(result, " || ");
    ASSERT_EQ(layouts.size(), vars.size()) << id;
    ASSERT_EQ(layouts.size(), results.size()) << id;
    runtime::Channel in;
    in.attach_source(row["input"]);
    for (std::size_t k = 0; k < layouts.size(); ++k) {
      if (results[k] == "(not run: after eof)") break;
      std::vector<Slot> slots = slots_of(vars[k]);
      std::vector<Target> targets;
      for (Slot& s : slots) targets.push_back(target_of(s));
      const ReadStatus status = runtime::read_layout(in, layouts[k], targets);
      expect_read(status, slots, results[k],
                  id + " read " + std::to_string(k + 1) + " " + layouts[k]);
    }
  }
  EXPECT_EQ(replaced, plain_number_rows().size());
}

// "r3,r1" is two reads of three and of one real; "i1r2" one int then two reals.
std::vector<std::vector<Slot>> reads_of(const std::string& reads) {
  std::vector<std::vector<Slot>> out;
  for (const std::string& read : split(reads, ",")) {
    std::vector<Slot> slots;
    for (std::size_t k = 0; k < read.size();) {
      const char kind = read[k++];
      std::size_t n = 0;
      while (k < read.size() && read[k] >= '0' && read[k] <= '9') n = n * 10 + (read[k++] - '0');
      for (std::size_t j = 0; j < n; ++j) {
        Slot s;
        s.kind = kind;
        slots.push_back(s);
      }
    }
    out.push_back(std::move(slots));
  }
  return out;
}

TEST(LayoutVectors, EveryFreeFormReadRow) {
  const std::vector<Row> rows = load_table("listdirected_in.tsv");
  ASSERT_EQ(rows.size(), 83u);
  for (const Row& row : rows) {
    const std::string& id = row["id"];
    const std::string& source = row["source"];
    std::vector<std::vector<Slot>> reads = reads_of(row["reads"]);
    const std::vector<std::string> results = split(row["result"], " || ");
    ASSERT_EQ(reads.size(), results.size()) << id;
    runtime::Channel in;
    std::string text;
    const bool internal = source.rfind("internal:", 0) == 0;
    if (internal) {
      text = row["input"];
      text.resize(std::stoul(source.substr(9)), ' ');
    } else {
      in.attach_source(row["input"]);
    }
    for (std::size_t k = 0; k < reads.size(); ++k) {
      if (results[k] == "(not run: after eof)") break;
      std::vector<Target> targets;
      for (Slot& s : reads[k]) targets.push_back(target_of(s));
      const ReadStatus status =
          internal ? runtime::read_list_text(text, targets) : runtime::read_list(in, targets);
      expect_read(status, reads[k], results[k], id + " read " + std::to_string(k + 1));
    }
  }
}

}  // namespace
