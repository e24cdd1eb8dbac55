/*
 * Drives the overlay with synthetic events, notices and settings, then checks its reported state,
 * its log lines and the pixels it draws. The input and render suites are aliases of one fixture,
 * and all their tests share one overlay, so a test that counts notices or textures drains the old
 * ones first. Time passes for the overlay only when a test advances the clock, and its notices
 * move on only when a frame is recorded. Tests with a second thread use real time for their
 * deadlines.
 */
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "port/port_settings.h"
#include "video_core/renderer_vulkan/device/vk_frame_capture.h"
#include "tests/port/overlay/overlay_fixture.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_warmup.h"

namespace OverlayTest {
namespace {

using PortOverlay::ActiveInput;
namespace T = PortOverlay::Testing;

// An 8x8 opaque red picture.
constexpr u8 RedPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
    0x52, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x08, 0x08, 0x06, 0x00, 0x00, 0x00, 0xc4,
    0x0f, 0xbe, 0x8b, 0x00, 0x00, 0x00, 0x12, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8,
    0xaf, 0xa1, 0xf1, 0x1f, 0x1f, 0x66, 0x18, 0x19, 0x0a, 0x00, 0x13, 0x7c, 0x93, 0x81, 0x52,
    0x62, 0xf0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

using OverlayInput = OverlayFixture;
using OverlayRender = OverlayFixture;

TEST_F(OverlayInput, TriggerAndStickButtonToggleOnceInEitherOrder) {
    const SDL_Event l2_down = Axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 30000);
    const SDL_Event l2_up = Axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 0);
    const SDL_Event r3_down = Button(SDL_CONTROLLERBUTTONDOWN, SDL_CONTROLLER_BUTTON_RIGHTSTICK);
    const SDL_Event r3_up = Button(SDL_CONTROLLERBUTTONUP, SDL_CONTROLLER_BUTTON_RIGHTSTICK);

    // R3 first, then L2.
    EXPECT_FALSE(Handle(r3_down));
    // The event that completes the pair is consumed, while the first one alone still went to the
    // game.
    EXPECT_TRUE(Handle(l2_down));
    EXPECT_TRUE(T::MenuOpen());
    Handle(Axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 31000)); // still held: no new rise
    EXPECT_TRUE(T::MenuOpen());
    // Letting go of either control must not count as another toggle.
    Handle(r3_up);
    Handle(l2_up);
    EXPECT_TRUE(T::MenuOpen());

    // L2 first, then R3 closes it again.
    Handle(l2_down);
    EXPECT_TRUE(Handle(r3_down));
    EXPECT_FALSE(T::MenuOpen());
    // Another held value, now on the closing side: a trigger that wavers between 30000 and 29000
    // stays pressed and must not reopen the menu.
    Handle(Axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 29000));
    EXPECT_FALSE(T::MenuOpen());
    Handle(r3_up);
    Handle(l2_up);
    EXPECT_FALSE(T::MenuOpen());
}

TEST_F(OverlayInput, InsertTogglesButItsRepeatDoesNothing) {
    EXPECT_TRUE(Handle(Key(SDL_KEYDOWN, SDLK_INSERT, SDL_SCANCODE_INSERT)));
    EXPECT_TRUE(T::MenuOpen());
    // The last argument marks a key repeat. The open menu consumes it, but holding Insert does not
    // make the menu flicker.
    EXPECT_TRUE(Handle(Key(SDL_KEYDOWN, SDLK_INSERT, SDL_SCANCODE_INSERT, 1)));
    EXPECT_TRUE(T::MenuOpen()) << "a repeat is fed to the open menu, not a toggle";
    EXPECT_TRUE(Handle(Key(SDL_KEYDOWN, SDLK_ESCAPE, SDL_SCANCODE_ESCAPE)));
    EXPECT_FALSE(T::MenuOpen());
    // With the menu closed the same repeat is not consumed and goes on to the game.
    EXPECT_FALSE(Handle(Key(SDL_KEYDOWN, SDLK_INSERT, SDL_SCANCODE_INSERT, 1)));
    EXPECT_FALSE(T::MenuOpen());
    EXPECT_FALSE(Handle(Key(SDL_KEYDOWN, SDLK_F11, SDL_SCANCODE_F11)));
}

// Run with TARVEX_FRAME_CAPTURE_KEY=1 in a process of its own (the switch is
// read once); without it F11 stays the game's (above).
TEST_F(OverlayInput, F11AsksForAFrameCaptureWithTheKeySwitchedOn) {
    const char* key = std::getenv("TARVEX_FRAME_CAPTURE_KEY");
    if (key == nullptr || key[0] != '1') {
        GTEST_SKIP() << "needs TARVEX_FRAME_CAPTURE_KEY=1";
    }
    namespace Capture = Vulkan::FrameCapture;
    // Starts from idle, so the values checked after each flip come from this test's key presses
    // alone.
    Capture::state = 0;
    EXPECT_FALSE(T::MenuOpen());
    EXPECT_FALSE(Handle(Key(SDL_KEYDOWN, SDLK_F11, SDL_SCANCODE_F11, 1)));
    // A flip is what turns a request into an armed capture, so one is run here to show that the
    // repeat left no request behind.
    Capture::OnFlip(0);
    EXPECT_EQ(Capture::state.load(), 0u) << "a repeat asks for nothing";
    EXPECT_TRUE(Handle(Key(SDL_KEYDOWN, SDLK_F11, SDL_SCANCODE_F11)))
        << "consumed even with the menu closed";
    EXPECT_EQ(Capture::LastResult(), "Capturing the next frame...");
    Capture::OnFlip(0);
    EXPECT_EQ(Capture::state.load(), 1u) << "the next flip arms the capture";
    // Disarms the capture so that it does not carry over into later flips of this process.
    Capture::state = 0;
}

TEST_F(OverlayInput, MouseMotionWithTheMenuClosedIsTheGamesButSwitchesTheHints) {
    // A controller press first makes Xbox the active input, so the later switch to keyboard and
    // mouse can be seen.
    Handle(Button(SDL_CONTROLLERBUTTONDOWN, SDL_CONTROLLER_BUTTON_A));
    EXPECT_EQ(T::LastActiveInput(), ActiveInput::Xbox);
    EXPECT_FALSE(Handle(Motion(0, 0)));
    EXPECT_EQ(T::LastActiveInput(), ActiveInput::Xbox) << "no movement, no switch";
    // The return value and the active input are independent: the event is left to the game, yet
    // the hints change.
    EXPECT_FALSE(Handle(Motion(3, -1)));
    EXPECT_EQ(T::LastActiveInput(), ActiveInput::KeyboardMouse);
}

TEST_F(OverlayInput, ChoiceListWrapsAndAnswers) {
    // Index 7 is outside the three entries, so the selection falls back to 0.
    PortOverlay::BeginChoice("Slot", {"one", "two", "three"}, {}, 7);
    EXPECT_EQ(T::ChoiceIndex(), 0) << "an initial index outside the list starts at 0";
    // PollChoice gives -1 while the list is open, the chosen index once answered, and -2 after a
    // cancel.
    EXPECT_EQ(PortOverlay::PollChoice(), -1);
    EXPECT_TRUE(PortOverlay::CapturesInput());
    const ActiveInput before = T::LastActiveInput();
    // Up from 0 wraps to the last entry, 2; the d-pad's down then wraps from 2 back to 0.
    EXPECT_TRUE(Handle(Key(SDL_KEYDOWN, SDLK_UP, SDL_SCANCODE_UP)));
    EXPECT_EQ(T::ChoiceIndex(), 2);
    EXPECT_TRUE(Handle(Button(SDL_CONTROLLERBUTTONDOWN, SDL_CONTROLLER_BUTTON_DPAD_DOWN)));
    EXPECT_EQ(T::ChoiceIndex(), 0);
    // S moves down from 0 to 1. Its release and F1 are consumed without moving the selection, so
    // Return below answers 1.
    EXPECT_TRUE(Handle(Key(SDL_KEYDOWN, SDLK_s, SDL_SCANCODE_S)));
    EXPECT_TRUE(Handle(Key(SDL_KEYUP, SDLK_s, SDL_SCANCODE_S)));
    EXPECT_TRUE(Handle(Key(SDL_KEYDOWN, SDLK_F1, SDL_SCANCODE_F1)));
    EXPECT_FALSE(Handle(Motion(5, 5))) << "mouse events are not the list's";
    EXPECT_EQ(T::LastActiveInput(), before) << "the list does not change the input device";
    EXPECT_TRUE(Handle(Key(SDL_KEYDOWN, SDLK_RETURN, SDL_SCANCODE_RETURN)));
    EXPECT_EQ(PortOverlay::PollChoice(), 1);
    EXPECT_FALSE(PortOverlay::CapturesInput());

    PortOverlay::BeginChoice("Slot", {"one"}, {}, 0);
    Handle(Key(SDL_KEYDOWN, SDLK_ESCAPE, SDL_SCANCODE_ESCAPE));
    EXPECT_EQ(PortOverlay::PollChoice(), -2);
    PortOverlay::BeginChoice("Empty", {}, {}, 0);
    // With no entries there is no index to return, so confirming gives the same -2 as Escape.
    Handle(Button(SDL_CONTROLLERBUTTONDOWN, SDL_CONTROLLER_BUTTON_A));
    EXPECT_EQ(PortOverlay::PollChoice(), -2) << "OK on an empty list is a cancel";
}

TEST_F(OverlayInput, SeventeenthWaitingTrophyIsDropped) {
    DrainNotices();
    testing::internal::CaptureStdout();
    // No frame is recorded inside the loop, so nothing leaves the queue: ids 0 to 15 fill its 16
    // places and id 16 is dropped.
    for (int id = 0; id < 17; ++id) {
        PortOverlay::ShowTrophy(id, "Name", "", nullptr, 0);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(T::TrophiesWaiting(), 16u);
    EXPECT_NE(out.find("Overlay: trophy 16 notice dropped (16 waiting)"), std::string::npos) << out;
    EXPECT_EQ(out.find("trophy 15 notice dropped"), std::string::npos);
    EXPECT_NE(out.find("Overlay: trophy 3 notice (Name, no icon)"), std::string::npos);
    // They show one after another, six seconds each.
    Frame();
    EXPECT_TRUE(T::TrophyShown());
    EXPECT_EQ(T::TrophiesWaiting(), 15u);
    // Five of the six seconds have passed, so the first notice stays. One more second reaches the
    // limit and the next frame takes another from the queue, 15 to 14.
    Advance(std::chrono::seconds{5});
    Frame();
    EXPECT_EQ(T::TrophiesWaiting(), 15u);
    Advance(std::chrono::seconds{1});
    Frame();
    EXPECT_EQ(T::TrophiesWaiting(), 14u);
    DrainNotices();
    EXPECT_FALSE(PortOverlay::Visible());
}

// Relies on SetUp having switched pause_game on; otherwise an open menu would not pause the game.
TEST_F(OverlayInput, PauseWaitsNotDuringTheLoadingScreen) {
    PortOverlay::SetLoading(true, 0, 0); // through the warm-up's hooks
    Handle(Key(SDL_KEYDOWN, SDLK_INSERT, SDL_SCANCODE_INSERT));
    ASSERT_TRUE(T::MenuOpen());
    EXPECT_FALSE(PortOverlay::GamePaused());
    // Runs on the test's own thread, the one that later closes the menu, so a real wait here would
    // never end.
    PortOverlay::WaitWhilePaused("frame"); // returns at once
    PortOverlay::SetLoading(false, 0, 0);
    EXPECT_TRUE(PortOverlay::GamePaused());
    // The thread may reach its wait before or after the menu closes; it has to return in both
    // cases.
    std::thread guest{[] { PortOverlay::WaitWhilePaused("sound"); }};
    Handle(Key(SDL_KEYDOWN, SDLK_INSERT, SDL_SCANCODE_INSERT));
    guest.join(); // released by closing the menu
    EXPECT_FALSE(PortOverlay::GamePaused());
}

// Each kind of paused wait is reported four times per run at most.
TEST_F(OverlayInput, PausedWaitsAreReportedFourTimesPerKind) {
    // Earlier waits of this process count too.
    const std::array<u32, 2> before{T::PausedWaits(false), T::PausedWaits(true)};
    testing::internal::CaptureStdout();
    for (const char* who : {"sound", "frame"}) {
        // Picks the counter of this kind: index 1 is sound, 0 is frame, as in the array above.
        const bool sound = who[0] == 's';
        for (int i = 0; i < 6; ++i) {
            Handle(Key(SDL_KEYDOWN, SDLK_INSERT, SDL_SCANCODE_INSERT));
            ASSERT_TRUE(PortOverlay::GamePaused());
            std::thread guest{[who] { PortOverlay::WaitWhilePaused(who); }};
            // Released once it is known to wait.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
            // Closing the menu before the thread waits would leave the counter one short. The
            // deadline uses the real clock, since the test clock stands still here, and it keeps a
            // missing wait from hanging the test.
            while (T::PausedWaits(sound) == before[sound] + u32(i) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds{1});
            }
            Handle(Key(SDL_KEYDOWN, SDLK_INSERT, SDL_SCANCODE_INSERT));
            guest.join();
        }
        // The counter rises for all six waits, although the log line stops after four.
        EXPECT_EQ(T::PausedWaits(sound), before[sound] + 6);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    for (const std::string who : {"frame", "sound"}) {
        const std::string line = "Overlay: game paused while the menu is open (" + who + ")\n";
        u32 count = 0;
        // Searching on from one past each match counts every occurrence of the line.
        for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
            ++count;
        }
        // The comparison gives 0 or 1, the same index as above. One earlier sound wait leaves 3
        // lines to expect; four or more leave none, and testing for that first avoids wrapping
        // below zero.
        const u32 earlier = before[who == "sound"];
        EXPECT_EQ(count, earlier < 4 ? 4 - earlier : 0) << who << " after " << earlier;
    }
}

// Counts pixels with any colour in the rectangle, whose right and bottom edges are excluded. Alpha
// is ignored. It works because Record clears the target to zero, so any colour was drawn by the
// overlay.
size_t LitPixels(const std::vector<u8>& pixels, u32 x0, u32 y0, u32 x1, u32 y1) {
    size_t lit = 0;
    for (u32 y = y0; y < y1; ++y) {
        for (u32 x = x0; x < x1; ++x) {
            // Rows are 1280 pixels of 4 bytes: pixel (1, 2) starts at (2 * 1280 + 1) * 4 = 10244.
            const u8* p = &pixels[(size_t{y} * 1280 + x) * 4];
            lit += (p[0] | p[1] | p[2]) != 0 ? 1 : 0;
        }
    }
    return lit;
}

// Counts strongly red pixels rather than exact ones, which tells the icon from the notice's light
// text and leaves room for blended edges.
size_t RedPixels(const std::vector<u8>& pixels, u32 x0, u32 y0, u32 x1, u32 y1) {
    size_t red = 0;
    for (u32 y = y0; y < y1; ++y) {
        for (u32 x = x0; x < x1; ++x) {
            const u8* p = &pixels[(size_t{y} * 1280 + x) * 4];
            red += p[0] > 200 && p[1] < 80 && p[2] < 80 ? 1 : 0;
        }
    }
    return red;
}

TEST_F(OverlayRender, PerformanceLineAndTrophyWithIconAreDrawn) {
    DrainNotices();
    PortSettings::Values& s = *PortSettings::Get();
    s.show_fps = true;
    s.overlay_corner = 2;
    // Bits 0x3 select the frame rate and the frame time.
    s.overlay_items = 0x3;
    PortOverlay::ShowTrophy(1, "First light", "Seen the sun", RedPng, sizeof(RedPng));
    Frame(); // a window sizing itself to its content is hidden on its first frame
    const std::vector<u8> pixels = Frame();
    EXPECT_GT(LitPixels(pixels, 0, 600, 400, 720), 100u) << "performance line, bottom left";
    EXPECT_GT(LitPixels(pixels, 800, 0, 1280, 200), 100u) << "trophy notice, top right";
    // A 64x64 icon covers 4096 pixels, or 2304 if drawn at the 0.75 scale, so the limit of 1000
    // holds either way.
    EXPECT_GT(RedPixels(pixels, 800, 0, 1280, 200), 1000u) << "its 64x64 icon";
    EXPECT_EQ(LitPixels(pixels, 500, 300, 780, 420), 0u) << "nothing in the middle";
    EXPECT_FLOAT_EQ(T::UiScale(), 0.75f) << "720 lines: the smallest scale, not 0.67";
    s.show_fps = false;
    DrainNotices();
}

// The icon's texture is asked to be destroyed when the notice ends, and the
// overlay frees it only after the renderer reports it destroyed, which waits
// for the last frame that drew it.
TEST_F(OverlayRender, IconTextureFreedOnlyAfterItsLastFrameRetired) {
    DrainNotices();
    PortOverlay::ShowTrophy(2, "Icon", "", RedPng, sizeof(RedPng));
    // The order of recording and submitting is the point here: the overlay moves on by three
    // frames while the GPU has run none of them.
    const vk::CommandBuffer drawn = Record(); // draws the icon, not submitted yet
    ASSERT_EQ(T::TexturesHeld(), 1u);
    Advance(std::chrono::seconds{7});
    // Seven seconds exceed the notice's six, so this frame no longer shows it and its texture goes
    // from held to retiring.
    const vk::CommandBuffer ending = Record(); // the notice ends
    EXPECT_FALSE(T::TrophyShown());
    EXPECT_EQ(T::TexturesRetiring(), 1u);
    EXPECT_TRUE(PortOverlay::Visible()) << "frames go on until the texture is gone";
    const vk::CommandBuffer waiting = Record();
    EXPECT_EQ(T::TexturesRetiring(), 1u) << "the frame that drew it has not run";
    // Submitted in the order recorded. Each Submit waits for the queue, so afterwards no pending
    // frame uses the icon.
    Submit(drawn);
    Submit(ending);
    Submit(waiting);
    Frame(); // the renderer destroys it
    Frame(); // the overlay frees the record
    EXPECT_EQ(T::TexturesHeld(), 0u);
    EXPECT_FALSE(PortOverlay::Visible());
}

TEST_F(OverlayRender, UndecodableIconGivesANoticeWithout) {
    DrainNotices();
    // Four bytes that are no image. The log line is read before any frame is drawn, so the icon is
    // already rejected within ShowTrophy.
    const u8 junk[] = {1, 2, 3, 4};
    testing::internal::CaptureStdout();
    PortOverlay::ShowTrophy(3, "Broken", "", junk, sizeof(junk));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("trophy 3 notice (Broken, no icon)"),
              std::string::npos);
    Frame();
    EXPECT_TRUE(T::TrophyShown());
    EXPECT_EQ(T::TexturesHeld(), 0u);
    DrainNotices();
}

TEST_F(OverlayRender, UiScaleFollowsTheWindowHeight) {
    struct Case {
        u32 height;
        float scale;
    };
    // The scale is the height over 1080, but at least 0.75: 2160 gives 2.0, while 600 would give
    // 0.56 and is raised.
    for (const Case c : {Case{600, 0.75f}, Case{1080, 1.0f}, Case{2160, 2.0f}, Case{720, 0.75f}}) {
        // Multiplying before dividing keeps the integer width right: 1080 * 16 / 9 is 1920. Only
        // the frame is built, so heights other than the target's can be tried.
        T::BuildFrameOnly({c.height * 16 / 9, c.height});
        EXPECT_FLOAT_EQ(T::UiScale(), c.scale) << c.height << " lines";
    }
}

TEST_F(OverlayRender, FirstAndLongFramesLeaveTheAverage) {
    PortSettings::Get()->show_fps = true;
    Frame();
    // A normal interval of 20 ms gives the average a value to compare against.
    Advance(std::chrono::milliseconds{20});
    Frame();
    const float average = T::FrameMsAverage();
    EXPECT_GT(average, 0.0f);
    // A gap of 1.5 seconds is left out entirely, so the average has to stay equal and not merely
    // close.
    Advance(std::chrono::milliseconds{1500});
    Frame();
    EXPECT_FLOAT_EQ(T::FrameMsAverage(), average);
    PortSettings::Get()->show_fps = false;
}

} // namespace
} // namespace OverlayTest
