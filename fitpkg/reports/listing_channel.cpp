// The listing channel: lpout, lpendf, flusht and dayt.
#include "fitpkg/reports/listing_channel.h"

#include <array>
#include <cstdint>
#include <string>

#include "fitpkg/state/fit_state.h"
#include "runtime/counter_file.h"
#include "runtime/exit_status.h"
#include "runtime/layout.h"

namespace fitpkg {

namespace {

constexpr const char* kCounterFile = "sequ.seq";

// The listing number after the one in the counter file: 1 when the file holds no number, and
// after 999 or for a number outside 1..999.
std::int32_t next_listing_number(bool read, std::int32_t last) {
  const std::int32_t number = read ? last + 1 : 1;
  return number <= 0 || number > 999 ? 1 : number;
}

}  // namespace

runtime::Text<4> listing_name_chars(const runtime::Text<4>& name) {
  runtime::Text<4> out("xxxx");
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = name[i];
    if ((c >= 'A' && c <= 'P') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out[i] = c;
  }
  return out;
}

std::int32_t take_listing_number() {
  std::int32_t number = 1;
  if (!runtime::take_running_number(kCounterFile, next_listing_number, number)) {
    runtime::write_layout(
        fit_state().tin.outunit, "(' CANNOT WRITE COUNTER FILE ',A)", kCounterFile);
  }
  return number;
}

void lpout(const runtime::Text<4>& name, int channel) {
  Lpoutc& lp = fit_state().lpoutc;
  if (lp.lisnum > 0) return;
  const int out = fit_state().tin.outunit;
  const std::int32_t number = take_listing_number();
  const runtime::Text<11> file_name(
      runtime::format_text_args(11, "(A4,I3.3,'.lis')", listing_name_chars(name), number));
  // Only a plain file: a FIFO of that name would wait for a reader for ever.
  if (!runtime::open_unit(
          channel, std::string(file_name.trimmed()), runtime::OpenMode::kWrite, true)) {
    runtime::write_layout(out, "(' CANNOT OPEN LISTING FILE ',A)", file_name);
    return;
  }
  // The file stays open for the whole run: each line goes out whole as it ends, so that a run
  // ended by a signal leaves whole lines, up to the last one written.
  runtime::unit(channel).set_line_buffered();
  lp.lisnum = number;
  lp.lisnam = file_name;
  lp.lisunit = channel;
}

void lpendf() {
  Lpoutc& lp = fit_state().lpoutc;
  if (lp.lisnum == 0) return;
  runtime::write_layout(runtime::kConsoleOut, "(' Closing listing file ',A)", lp.lisnam);
  if (!runtime::close_unit(lp.lisunit)) {
    runtime::write_layout(runtime::kConsoleOut, "(' ERROR WRITING LISTING FILE ',A)", lp.lisnam);
    // The listing is work the user asked for, lost like a hardcopy cut short.
    runtime::note_lost_work();
  }
  lp.lisnum = 0;
}

void flusht(int channel) { runtime::unit(channel).flush(); }

void dayt_at(std::time_t when, std::span<char> text) {
  std::tm local{};
  localtime_r(&when, &local);
  std::array<char, 32> c{};  // "Www Mmm dd hh:mm:ss yyyy\n"
  asctime_r(&local, c.data());
  const std::string_view s(c.data(), 24);
  std::string date;
  date.append(s.substr(8, 2)).append("-").append(s.substr(4, 3)).append("-");
  date.append(s.substr(20, 4)).append(" ").append(s.substr(11, 8));
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = i < date.size() ? date[i] : ' ';
}

void dayt(std::span<char> text) { dayt_at(std::time(nullptr), text); }

}  // namespace fitpkg
