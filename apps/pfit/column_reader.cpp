// The column reader: x, y and error columns of a plain text file, and the reader of command R.
#include "apps/pfit/column_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>


namespace pfit {

namespace {

constexpr std::size_t kBlockBytes = std::size_t{1} << 16;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kShownLine = 60;  // characters of a line quoted in a message

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Whether a number that from_chars found out of range is too small for a double rather than
// too large: the decimal order of its first significant digit plus its exponent is negative.
bool too_small(std::string_view s) {
  std::size_t i = s.empty() || (s[0] != '-' && s[0] != '+') ? 0 : 1;
  std::int64_t order = 0;
  bool significant = false;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    if (significant) {
      ++order;
    } else if (s[i] != '0') {
      significant = true;
    }
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && is_digit(s[i]); ++i) {
      if (significant) continue;
      --order;
      if (s[i] != '0') significant = true;
    }
  }
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    const bool negative = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      exponent = std::min<std::int64_t>(exponent * 10 + (s[i] - '0'), 1'000'000'000);
    }
    if (negative) exponent = -exponent;
  }
  return order + exponent < 0;
}

// The number a whole field holds (a leading '+' allowed); false when it is not a number.
bool parse_number(std::string_view field, double& v) {
  if (field.size() > 1 && field[0] == '+') field.remove_prefix(1);
  const char* const end = field.data() + field.size();
  const auto [stop, ec] = std::from_chars(field.data(), end, v);
  if (stop != end) return false;
  if (ec == std::errc::result_out_of_range) {
    const bool negative = field[0] == '-';
    if (too_small(field)) {
      v = negative ? -0.0 : 0.0;
    } else {
      v = negative ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
    }
    return true;
  }
  return ec == std::errc();
}

// Whether a line (its comment cut off) writes numbers with decimal commas: two or more fields
// between blanks or ';', each a number when its one comma is read as a point, and some comma
// with a digit on both sides. "1,5 2,25" and "1,5;2,25" are; "1,2,3" and "1, 2, 3" are not.
bool decimal_commas(std::string_view line) {
  constexpr std::string_view kSeparators = " \t\r;";
  int fields = 0;
  bool inner_comma = false;
  std::string field;
  std::size_t i = 0;
  while ((i = line.find_first_not_of(kSeparators, i)) != std::string_view::npos) {
    std::size_t j = line.find_first_of(kSeparators, i);
    if (j == std::string_view::npos) j = line.size();
    field.assign(line.substr(i, j - i));
    const std::size_t comma = field.find(',');
    if (comma != std::string::npos) {
      if (field.find('.') != std::string::npos || field.find(',', comma + 1) != std::string::npos) {
        return false;
      }
      if (comma > 0 && is_digit(field[comma - 1]) && comma + 1 < field.size() &&
          is_digit(field[comma + 1])) {
        inner_comma = true;
      }
      field[comma] = '.';
    }
    double v = 0.0;
    if (!parse_number(field, v)) return false;
    ++fields;
    i = j;
  }
  return fields >= 2 && inner_comma;
}

enum class LineKind { kText, kPoint, kBroken };

// The numbers of a line (its comment cut off). kText when a field is not a number or there is
// none; kBroken when the numbers have an empty field between, before or after commas.
LineKind parse_line(std::string_view line, std::vector<double>& fields) {
  fields.clear();
  bool empty_field = false;
  int commas = 0;  // since the last field
  std::size_t i = 0;
  while (i < line.size()) {
    if (is_blank(line[i])) {
      ++i;
    } else if (line[i] == ',') {
      if (fields.empty() || commas > 0) empty_field = true;
      ++commas;
      ++i;
    } else {
      std::size_t j = i;
      while (j < line.size() && !is_blank(line[j]) && line[j] != ',') ++j;
      double v = 0.0;
      if (!parse_number(line.substr(i, j - i), v)) return LineKind::kText;
      fields.push_back(v);
      commas = 0;
      i = j;
    }
  }
  if (fields.empty()) return LineKind::kText;
  if (commas > 0) empty_field = true;
  return empty_field ? LineKind::kBroken : LineKind::kPoint;
}

// Takes the lines of one file in turn into its points.
class LineReader {
 public:
  LineReader(const Columns& columns, ColumnData& data) : columns_(columns), data_(data) {}

  // False with failure set when the line refuses the file.
  bool take(std::string_view line, ReadFailure& failure) {
    ++line_number_;
    if (line.size() > kMaxLineBytes) {
      failure = {Failure::kLongLine, line_number_, {}};
      return false;
    }
    if (line_number_ == 1 && line.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
      line.remove_prefix(kByteOrderMark.size());
    }
    if (!seen_numbers_) note_header(line);
    const std::size_t comment = line.find('#');
    if (comment != std::string_view::npos) line = line.substr(0, comment);
    if (decimal_commas(line)) {
      const std::size_t first = line.find_first_not_of(" \t\r");
      line = line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
      std::string shown(line.substr(0, kShownLine));
      if (line.size() > kShownLine) shown += "...";
      failure = {Failure::kDecimalCommas, line_number_, shown};
      return false;
    }
    switch (parse_line(line, fields_)) {
      case LineKind::kText:
        return true;
      case LineKind::kBroken:
        ++data_.bad_lines;
        return true;
      case LineKind::kPoint:
        break;
    }
    if (!seen_numbers_) name_columns();
    const auto count = static_cast<int>(std::min<std::size_t>(fields_.size(), 1 << 30));
    const int ecol = columns_.e_fixed ? columns_.e : (count >= 3 ? 3 : 0);
    if (columns_.x > count || columns_.y > count || ecol > count) {
      ++data_.short_lines;
      return true;
    }
    if (!std::all_of(fields_.begin(), fields_.end(), [](double v) { return std::isfinite(v); })) {
      ++data_.nonfinite;
      return true;
    }
    const double e = ecol > 0 ? fields_[static_cast<std::size_t>(ecol - 1)] : 0.0;
    data_.x.push_back(fields_[static_cast<std::size_t>(columns_.x - 1)]);
    data_.y.push_back(fields_[static_cast<std::size_t>(columns_.y - 1)]);
    data_.e.push_back(e);
    if (e != 0.0) data_.have_errors = true;
    return true;
  }

  std::int64_t next_line() const { return line_number_ + 1; }

 private:
  // Keeps the words of a line before the first line of numbers as the header, when the line is
  // words only and no line that is not a comment came before it as a header.
  void note_header(std::string_view line) {
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return;
    line.remove_prefix(first);
    const bool comment = line.front() == '#';
    if (comment && header_is_text_) return;
    while (!line.empty() && (line.front() == '#' || is_blank(line.front()))) line.remove_prefix(1);
    line = line.substr(0, line.find('#'));
    std::vector<std::string> words;
    std::size_t i = 0;
    while ((i = line.find_first_not_of(" \t\r,", i)) != std::string_view::npos) {
      std::size_t j = line.find_first_of(" \t\r,", i);
      if (j == std::string_view::npos) j = line.size();
      const std::string_view word = line.substr(i, j - i);
      double v = 0.0;
      if (parse_number(word, v)) return;
      words.emplace_back(word);
      i = j;
    }
    if (words.empty()) return;
    header_ = std::move(words);
    header_is_text_ = !comment;
  }

  // At the first line of numbers (in fields_): the header names its columns when it has a word
  // for each of them.
  void name_columns() {
    seen_numbers_ = true;
    if (header_.size() != fields_.size()) return;
    if (columns_.x >= 1 && static_cast<std::size_t>(columns_.x) <= header_.size()) {
      data_.x_name = header_[static_cast<std::size_t>(columns_.x - 1)];
    }
    if (columns_.y >= 1 && static_cast<std::size_t>(columns_.y) <= header_.size()) {
      data_.y_name = header_[static_cast<std::size_t>(columns_.y - 1)];
    }
  }

  bool seen_numbers_ = false;        // a line of numbers came: no more header
  std::vector<std::string> header_;  // the words of the header so far
  bool header_is_text_ = false;      // header_ came from a line that is not a comment
  const Columns& columns_;
  ColumnData& data_;
  std::vector<double> fields_;
  std::int64_t line_number_ = 0;
};

// Closes a descriptor when it goes.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

std::string system_reason(int err) { return std::generic_category().message(err); }

}  // namespace

bool read_points(const std::string& path,
                 const Columns& columns,
                 ColumnData& data,
                 ReadFailure& failure) {
  data = ColumnData{};
  // Not blocking in open: a FIFO without a writer then opens at once and reads as empty.
  const Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) {
    failure = {Failure::kOpen, 0, system_reason(errno)};
    return false;
  }
  struct stat sb {};
  if (::fstat(file.fd, &sb) != 0) {
    failure = {Failure::kRead, 0, system_reason(errno)};
    return false;
  }
  if (S_ISDIR(sb.st_mode)) {
    failure = {Failure::kDirectory, 0, {}};
    return false;
  }
  // Reads wait again, so a pipe whose writer is still running is read to its end.
  const int flags = ::fcntl(file.fd, F_GETFL);
  if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    failure = {Failure::kRead, 0, system_reason(errno)};
    return false;
  }
  LineReader lines(columns, data);
  std::vector<char> block(kBlockBytes);
  std::string pending;  // the start of a line that went on into the next block
  while (true) {
    const ssize_t got = ::read(file.fd, block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      failure = {Failure::kRead, 0, system_reason(errno)};
      return false;
    }
    if (got == 0) break;
    std::string_view rest(block.data(), static_cast<std::size_t>(got));
    for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos;) {
      std::string_view line = rest.substr(0, end);
      if (!pending.empty()) {
        pending.append(line);
        line = pending;
      }
      if (!lines.take(line, failure)) return false;
      pending.clear();
      rest.remove_prefix(end + 1);
    }
    // A line that passes the bound before its end is refused without gathering the rest.
    if (pending.size() + rest.size() > kMaxLineBytes) {
      failure = {Failure::kLongLine, lines.next_line(), {}};
      return false;
    }
    pending.append(rest);
  }
  return pending.empty() || lines.take(pending, failure);
}

bool read_columns(const std::string& path,
                  const Columns& columns,
                  ColumnData& data,
                  std::string& error) {
  ReadFailure f;
  if (read_points(path, columns, data, f)) return true;
  switch (f.kind) {
    case Failure::kOpen:
      error = "cannot open " + path + ": " + f.detail;
      break;
    case Failure::kRead:
      error = "cannot read " + path + ": " + f.detail;
      break;
    case Failure::kDirectory:
      error = path + " is a directory";
      break;
    case Failure::kLongLine:
      error = path + ": line " + std::to_string(f.line) + " is longer than " +
              std::to_string(kMaxLineBytes) + " bytes";
      break;
    case Failure::kDecimalCommas:
      error = path + " uses decimal commas (line " + std::to_string(f.line) + ": '" + f.detail +
              "'): write decimal points, or convert the file";
      break;
  }
  return false;
}

void bin_points(ColumnData& data, int k) {
  if (k <= 1) return;
  const std::size_t n = data.x.size();
  const auto step = static_cast<std::size_t>(k);
  std::size_t out = 0;
  for (std::size_t first = 0; first < n; first += step) {
    const std::size_t last = std::min(n, first + step);
    double sx = 0.0, sy = 0.0, se = 0.0;
    for (std::size_t i = first; i < last; ++i) {
      sx += data.x[i];
      sy += data.y[i];
      se += data.e[i] * data.e[i];
    }
    const auto m = static_cast<double>(last - first);
    data.x[out] = sx / m;
    data.y[out] = sy / m;
    data.e[out] = std::sqrt(se) / m;
    ++out;
  }
  data.x.resize(out);
  data.y.resize(out);
  data.e.resize(out);
}

}  // namespace pfit
