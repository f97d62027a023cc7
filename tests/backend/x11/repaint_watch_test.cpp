#include "platform/linux/x11/repaint_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace linuxbackend {
namespace {

constexpr xcb_window_t window = 0x400001;
const Repaint spinner{window, 300, 40, 16, 16};

TEST(IsAnimation, OnlyASmallRectangleRepaintedAgainAtTheSamePlaceIsAnimation) {
  struct Case {
    const char* what;
    std::vector<Repaint> repaints;
    std::vector<bool> animation;  // the answer for each repaint in turn
  };
  const Repaint label{window, 10, 200, 120, 18};
  const Repaint page{window, 0, 0, 400, 300};
  const Case cases[] = {
      {"a spinner's frames, from the third on", {spinner, spinner, spinner, spinner}, {false, false, true, true}},
      {"a label that changes once", {label}, {false}},
      {"a label that changes twice", {label, label}, {false, false}},
      {"a new place next to a running spinner",
       {spinner, spinner, spinner, {window, 300, 60, 16, 16}},
       {false, false, true, false}},
      {"the same rectangle in another window",
       {spinner, spinner, spinner, {window + 1, 300, 40, 16, 16}},
       {false, false, true, false}},
      {"the spinner together with what the action changed",
       {spinner, spinner, spinner, {window, 20, 40, 296, 16}},
       {false, false, true, false}},
      {"a large area repainted again and again", {page, page, page, page}, {false, false, false, false}},
      {"64 by 64 pixels is small",
       {{window, 5, 5, 64, 64}, {window, 5, 5, 64, 64}, {window, 5, 5, 64, 64}},
       {false, false, true}},
      {"a thin bar of as many pixels is small",
       {{window, 5, 5, 512, 8}, {window, 5, 5, 512, 8}, {window, 5, 5, 512, 8}},
       {false, false, true}},
      {"one pixel more is not",
       {{window, 5, 5, 65, 64}, {window, 5, 5, 65, 64}, {window, 5, 5, 65, 64}},
       {false, false, false}},
  };
  for (const Case& c : cases) {
    RepaintHistory history;
    std::vector<bool> answers;
    for (const Repaint& repaint : c.repaints) answers.push_back(isAnimation(history, repaint));
    EXPECT_EQ(answers, c.animation) << c.what;
  }
}

// GTK 3 repaints a frame's invalidated widgets in one box: the widget factory's spinners and pulsing bar make one
// box of some 600 by 400 pixels whose edges move a little with each frame.
TEST(IsAnimation, WhatWasRepaintingBeforeTheActionIsAnimationAndWhatReachesBeyondItIsNot) {
  RepaintHistory history;
  history.beforeAction = true;
  for (const Repaint& frame :
       {Repaint{window, 256, 81, 608, 397}, Repaint{window, 258, 83, 604, 395}, Repaint{window, 255, 80, 606, 399}})
    EXPECT_FALSE(isAnimation(history, frame));  // until the action, all is activity
  history.beforeAction = false;
  const struct {
    const char* what;
    Repaint repaint;
    bool animation;
  } cases[] = {
      {"the next frame, its edges a few pixels off", {window, 252, 84, 609, 396}, true},
      {"a part of it", {window, 300, 100, 16, 16}, true},
      {"the frame with the check box the action toggled", {window, 15, 81, 849, 397}, false},
      {"a check box away from it", {window, 15, 369, 108, 22}, false},
      {"the same box in a window that was quiet before", {window + 1, 256, 81, 608, 397}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAnimation(history, c.repaint), c.animation) << c.what;

  // One repaint before the action is no animation: it may be the last of an earlier reaction.
  RepaintHistory once;
  once.beforeAction = true;
  isAnimation(once, {window, 0, 0, 800, 600});
  once.beforeAction = false;
  EXPECT_FALSE(isAnimation(once, {window, 15, 369, 108, 22}));
}

TEST(IsAnimation, AHistoryFullOfOtherRectanglesCountsNewOnesAsActivity) {
  RepaintHistory history;
  for (int16_t x = 0; x < 1000; ++x) isAnimation(history, {window, x, 0, 8, 8});
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(isAnimation(history, {window, 0, 500, 8, 8})) << i;
}

}  // namespace
}  // namespace linuxbackend
