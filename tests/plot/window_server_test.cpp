// The window program's handling of what a plotting program sends, on the null device: messages
// that would keep the library drawing for ever are passed over, and the panel division is
// bounded. The seam's trace shows which calls reached the library.
#include "apps/drawwin/window_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "plot/pg.h"
#include "plot/window_protocol.h"

namespace {

using plot::window::make_message;
using plot::window::Message;
using plot::window::Op;

const float kOne[] = {1.0f};

std::vector<std::uint8_t> frames(const std::vector<Message>& ms) {
  std::vector<std::uint8_t> out;
  for (const Message& m : ms) plot::window::append_frame(m, out);
  return out;
}

// The calls the window program made of `messages` (sent after a page, a full viewport and a
// window of 0..1 by 0..1), as the seam's trace records them.
std::vector<std::string> library_calls(const std::vector<Message>& messages) {
  std::vector<Message> all = {make_message(Op::kPage),
                              make_message(Op::kSvp, 0.0f, 1.0f, 0.0f, 1.0f),
                              make_message(Op::kSwin, 0.0f, 1.0f, 0.0f, 1.0f)};
  all.insert(all.end(), messages.begin(), messages.end());
  std::vector<std::string> trace;
  plot::pg::set_trace(&trace);
  const int handled = drawwin::handle_frames_on_null_device(frames(all));
  plot::pg::set_trace(nullptr);
  EXPECT_EQ(handled, static_cast<int>(all.size()));
  std::vector<std::string> after;  // what the setting-up left is of no interest
  for (const std::string& line : trace) {
    if (line.rfind("page", 0) != 0 && line.rfind("svp", 0) != 0 && line.rfind("swin 0 1", 0) != 0)
      after.push_back(line);
  }
  return after;
}

bool called(const std::vector<std::string>& trace, const std::string& line) {
  return std::find(trace.begin(), trace.end(), line) != trace.end();
}

// Each message is well formed, and at its bound is carried out; past it, it would keep the
// library drawing (or growing) for ever, and is passed over: the window goes on and answers.
TEST(WindowServer, WhatOneMessageMayCostIsBounded) {
  alarm(120);  // a regression ends the test binary instead of hanging the suite
  using std::string_view;
  struct Case {
    const char* name;
    std::vector<Message> setup;  // sent first (and carried out)
    Message m;
    const char* call;  // the library call the message makes when carried out
    bool carried_out;
  };
  const std::vector<Case> cases = {
      {"1000 major ticks across the window",
       {},
       make_message(Op::kBox, string_view("BCNST"), 1e-3f, 10, string_view("BC"), 0.0f, 0),
       "box BCNST 0.001 10 BC 0 0",
       true},
      {"a tick interval of 1e-6 with 1000 sub-ticks",
       {},
       make_message(Op::kBox, string_view("BCNST"), 1e-6f, 1000, string_view("BC"), 0.0f, 0),
       "box BCNST 1e-06 1000 BC 0 0",
       false},
      {"a million ticks on y",
       {},
       make_message(Op::kBox, string_view("BC"), 0.0f, 0, string_view("BCNST"), 1e-6f, 0),
       "box BC 0 0 BCNST 1e-06 0",
       false},
      {"10000 ticks in all",
       {},
       make_message(Op::kBox, string_view("BCNST"), 0.01f, 100, string_view("BC"), 0.0f, 0),
       "box BCNST 0.01 100 BC 0 0",
       true},
      {"10100 ticks in all",
       {},
       make_message(Op::kBox, string_view("BCNST"), 0.01f, 101, string_view("BC"), 0.0f, 0),
       "box BCNST 0.01 101 BC 0 0",
       false},
      {"automatic ticks with 101 sub-ticks",
       {},
       make_message(Op::kBox, string_view("BCNST"), 0.0f, 101, string_view("BC"), 0.0f, 0),
       "box BCNST 0 101 BC 0 0",
       false},
      {"a logarithmic axis across 1e30 decades",
       {make_message(Op::kSwin, -1e30f, 1e30f, 0.0f, 1.0f)},
       make_message(Op::kBox, string_view("BCLNST"), 0.0f, 0, string_view("BC"), 0.0f, 0),
       "box BCLNST 0 0 BC 0 0",
       false},
      {"a circle of radius ten windows",
       {},
       make_message(Op::kCirc, 0.5f, 0.5f, 10.0f),
       "circ 0.5 0.5 10",
       true},
      {"a circle of radius 1e30",
       {},
       make_message(Op::kCirc, 0.5f, 0.5f, 1e30f),
       "circ 0.5 0.5 1e+30",
       false},
      {"character height 100", {}, make_message(Op::kSch, 100.0f), "sch 100", true},
      {"character height 1e30", {}, make_message(Op::kSch, 1e30f), "sch 1e+30", false},
      {"character height -1", {}, make_message(Op::kSch, -1.0f), "sch -1", false},
      {"error-bar ends of 1e30 characters",
       {},
       make_message(Op::kErry,
                    plot::window::Floats{kOne, 1},
                    plot::window::Floats{kOne, 1},
                    plot::window::Floats{kOne, 1},
                    1e30f),
       "erry",
       false},
      {"a hatched rectangle of 1e30, drawn as far as one window past the view",
       {make_message(Op::kSfs, 3)},
       make_message(Op::kRect, -1e30f, 1e30f, -1e30f, 1e30f),
       "rect -1 2 -1 2",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Message> sent = c.setup;
    sent.push_back(c.m);
    const std::vector<std::string> trace = library_calls(sent);
    bool made = called(trace, c.call);
    if (std::string(c.call) == "erry") {
      made = std::any_of(
          trace.begin(), trace.end(), [](const std::string& l) { return l.rfind("erry", 0) == 0; });
    }
    EXPECT_EQ(made, c.carried_out) << ::testing::PrintToString(trace);
  }
  alarm(0);
}

// The panel division: 100 x 100 panels are the most the window takes; 101 or 0 panels on an
// axis are passed over, and the window keeps the division it had.
TEST(WindowServer, PanelDivisionIsBounded) {
  struct Case {
    int nx, ny;
    bool carried_out;
  } const cases[] = {{100, 100, true},
                     {101, 1, false},
                     {1, 101, false},
                     {0, 1, false},
                     {1, 0, false},
                     {1, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.nx) + " x " + std::to_string(c.ny));
    const std::string call = "subp " + std::to_string(c.nx) + " " + std::to_string(c.ny);
    EXPECT_EQ(called(library_calls({make_message(Op::kSubp, c.nx, c.ny)}), call), c.carried_out);
  }
}

// A sync request is answered in turn with the queries, after the window has been brought up to
// date with what came before it.
TEST(WindowServer, SyncIsAnsweredAfterTheWindowIsUpToDate) {
  const std::vector<Message> sent = {
      make_message(Op::kLine, plot::window::Floats{kOne, 1}, plot::window::Floats{kOne, 1}),
      make_message(Op::kSync),
      make_message(Op::kQci)};
  std::vector<std::string> trace;
  std::vector<std::uint8_t> answers;
  plot::pg::set_trace(&trace);
  EXPECT_EQ(drawwin::handle_frames_on_null_device(frames(sent), &answers), 3);
  plot::pg::set_trace(nullptr);
  const auto line = std::find(trace.begin(), trace.end(), "line 1 1,1");
  ASSERT_NE(line, trace.end()) << ::testing::PrintToString(trace);
  EXPECT_NE(std::find(line, trace.end(), "updt"), trace.end()) << ::testing::PrintToString(trace);
  EXPECT_EQ(answers, frames({make_message(Op::kAnswerInt, 0), make_message(Op::kAnswerInt, 1)}));
}

}  // namespace
