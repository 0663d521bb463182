// The listing channel: counter file, listing names, closing line and the date text.
#include "fitpkg/reports/listing_channel.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fitpkg/state/fit_state.h"
#include "runtime/channel.h"
#include "runtime/exit_status.h"
#include "runtime/layout.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"

namespace fitpkg {
namespace {

using testing_support::TempDir;

// Runs lpout and lpendf, which open and close the numbered listing file, against real files in a
// temporary directory. Console output is caught in a string, so the tests compare messages as well
// as the files left behind. lpout takes a number from sequ.seq, builds the listing name from it
// and opens the listing on unit 16; lpendf closes that unit and reports it. The fixture starts
// each test with fresh units and fit state. The last two tests need no fixture, as they check the
// name characters and the date text alone.
class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_fit_state();
    runtime::reset_units();
    fit_state().tin.outunit = runtime::kConsoleOut;
    runtime::unit(runtime::kConsoleOut).attach_sink(&out_);
  }
  void TearDown() override {
    // The console unit holds a pointer to out_, so the units are reset before the string goes
    // away.
    runtime::reset_units();
    reset_fit_state();
  }
  std::string out_;
};

// The number used is the counter plus one, so 41 gives krel042.lis and is written back as 42. A
// missing, empty, non-numeric, zero or negative counter starts again at 1, and so does 999, since
// the name has three digits.
TEST_F(ListingTest, TakesTheNextNumberFromTheCounterFile) {
  struct Case {
    const char* counter;  // nullptr: no counter file
    const char* listing;
    const char* written;
  };
  const Case cases[] = {
      {nullptr, "krel001.lis", "     1\n"},
      {"    41\n", "krel042.lis", "    42\n"},
      {"   999\n", "krel001.lis", "     1\n"},
      {"     0\n", "krel001.lis", "     1\n"},
      {"    -5\n", "krel001.lis", "     1\n"},
      {"hello\n", "krel001.lis", "     1\n"},
      {"", "krel001.lis", "     1\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.counter != nullptr) dir.write("sequ.seq", c.counter);
    // Forgets the previous case's listing; an lpout that finds one open would leave the counter
    // alone.
    fit_state().lpoutc = Lpoutc{};
    lpout("krel", 16);
    EXPECT_EQ(fit_state().lpoutc.lisnam.trimmed(), c.listing) << (c.counter ? c.counter : "none");
    EXPECT_TRUE(dir.exists(c.listing));
    EXPECT_EQ(dir.read("sequ.seq"), c.written);
    // Closes unit 16 while this case's directory still exists, leaving it free for the next case.
    lpendf();
  }
}

TEST_F(ListingTest, OpensOncePerRunAndReportsTheClose) {
  TempDir dir;
  dir.write("sequ.seq", "     1\n");
  lpout("krel", 16);
  runtime::unit(16).put("line\n");
  lpout("krel", 16);  // already open: nothing new, counter untouched
  EXPECT_EQ(dir.read("sequ.seq"), "     2\n");
  EXPECT_EQ(fit_state().lpoutc.lisnum, 2);
  EXPECT_EQ(out_, "");
  lpendf();
  EXPECT_EQ(out_, " Closing listing file krel002.lis\n");
  EXPECT_EQ(fit_state().lpoutc.lisnum, 0);
  EXPECT_EQ(dir.read("krel002.lis"), "line\n");
  lpendf();  // nothing open: nothing written
  EXPECT_EQ(out_, " Closing listing file krel002.lis\n");
}

TEST_F(ListingTest, UnwritableListingGetsAMessageAndNoFile) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "krel001.lis");  // a directory cannot be opened
  lpout("krel", 16);
  EXPECT_EQ(out_, " CANNOT OPEN LISTING FILE krel001.lis\n");
  EXPECT_EQ(fit_state().lpoutc.lisnum, 0);
}

// A counter file that is not a plain file is neither read nor written (a device would be read
// without end, a FIFO would wait for ever); a listing name held by a FIFO is not opened.
TEST_F(ListingTest, NonPlainCounterOrListingFile) {
  alarm(20);  // a regression ends the test binary instead of hanging the suite
  struct Case {
    const char* name;
    void (*make)(const std::filesystem::path&);
    const char* message;
    // A counter that cannot be written still leaves listing 1 open, while a listing that cannot be
    // opened leaves lisnum at 0.
    int lisnum;
  } const cases[] = {
      {"counter is a directory",
       [](const std::filesystem::path& d) { std::filesystem::create_directory(d / "sequ.seq"); },
       " CANNOT WRITE COUNTER FILE sequ.seq\n",
       1},
      {"counter is a link to /dev/zero",
       [](const std::filesystem::path& d) {
         std::filesystem::create_symlink("/dev/zero", d / "sequ.seq");
       },
       " CANNOT WRITE COUNTER FILE sequ.seq\n",
       1},
      {"counter is a FIFO",
       [](const std::filesystem::path& d) { mkfifo((d / "sequ.seq").c_str(), 0600); },
       " CANNOT WRITE COUNTER FILE sequ.seq\n",
       1},
      {"listing name is a FIFO",
       [](const std::filesystem::path& d) { mkfifo((d / "krel001.lis").c_str(), 0600); },
       " CANNOT OPEN LISTING FILE krel001.lis\n",
       0},
      // Links planted in a shared directory: their targets are neither written nor created.
      {"counter is a link to a plain file",
       [](const std::filesystem::path& d) {
         // The target is relative, so it resolves inside the directory that holds the link.
         std::filesystem::create_symlink("victim", d / "sequ.seq");
       },
       " CANNOT WRITE COUNTER FILE sequ.seq\n",
       1},
      {"counter is a dangling link",
       [](const std::filesystem::path& d) {
         std::filesystem::create_symlink("nowhere", d / "sequ.seq");
       },
       " CANNOT WRITE COUNTER FILE sequ.seq\n",
       1},
      {"listing name is a link to a plain file",
       [](const std::filesystem::path& d) {
         std::filesystem::create_symlink("victim", d / "krel001.lis");
       },
       " CANNOT OPEN LISTING FILE krel001.lis\n",
       0},
      {"listing name is a dangling link",
       [](const std::filesystem::path& d) {
         std::filesystem::create_symlink("nowhere", d / "krel001.lis");
       },
       " CANNOT OPEN LISTING FILE krel001.lis\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Written before make runs, so that the links to victim point at an existing file.
    dir.write("victim", "precious\n");
    c.make(dir.path());
    out_.clear();
    fit_state().lpoutc = Lpoutc{};
    lpout("krel", 16);
    // Compared before lpendf, which would add its closing line where a listing is open.
    EXPECT_EQ(out_, c.message);
    EXPECT_EQ(fit_state().lpoutc.lisnum, c.lisnum);
    lpendf();
    EXPECT_EQ(dir.read("victim"), "precious\n");
    EXPECT_FALSE(dir.exists("nowhere"));
  }
  alarm(0);
}

// A listing cut short by a full disk is said so when it is closed, and counts as lost work.
TEST_F(ListingTest, ListingLostOnAFullDiskIsLostWork) {
  TempDir dir;
  // The lost-work mark outlives a single listing, so it is cleared before the test and again after
  // it.
  runtime::reset_lost_work();
  {
    // The 7-byte counter line fits in 64 bytes, but the 200 characters of listing text do not. The
    // limit must still hold during lpendf, where the failure is reported.
    testing_support::FileSizeLimit limit(64);
    lpout("krel", 16);
    ASSERT_EQ(fit_state().lpoutc.lisnum, 1) << out_;
    runtime::write_layout(16, "(A)", std::string(200, 'x'));
    out_.clear();
    lpendf();
  }
  EXPECT_EQ(out_, " Closing listing file krel001.lis\n ERROR WRITING LISTING FILE krel001.lis\n");
  EXPECT_TRUE(runtime::lost_work());
  runtime::reset_lost_work();
}

// Letters after P turn into x, as do other signs, and short names are filled with x to four
// characters: in P-Q0 both the dash and the Q are replaced.
TEST(ListingName, KeepsLettersAToPLowerCaseAndDigits) {
  EXPECT_EQ(listing_name_chars("AbZ7").view(), "Abx7");
  EXPECT_EQ(listing_name_chars("ab").view(), "abxx");
  EXPECT_EQ(listing_name_chars("P-Q0").view(), "Pxx0");
}

TEST(Dayt, FormatsLocalTime) {
  const char* old_tz = std::getenv("TZ");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = old_tz != nullptr ? old_tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so month 2 is March.
  t.tm_year = 2004 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 1;
  const std::time_t when = timegm(&t);
  // The question marks show that the whole buffer is overwritten: 20 characters of date and time,
  // then 4 blanks.
  std::string text(24, '?');
  dayt_at(when, text);
  EXPECT_EQ(text, " 7-Mar-2004 09:05:01    ");
  // Eleven characters hold just the date, so the time is cut off.
  std::string short_text(11, '?');
  dayt_at(when, short_text);
  EXPECT_EQ(short_text, " 7-Mar-2004");
  // A TZ that was not set is removed again, because an empty TZ is not the same as none.
  if (old_tz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace fitpkg
