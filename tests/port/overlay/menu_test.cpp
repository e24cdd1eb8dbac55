#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "port/overlay/overlay_menu.h"
#include "port/port_settings.h"
#include "tests/port/overlay/overlay_fixture.h"

namespace OverlayTest {
namespace {

namespace T = PortOverlay::Testing;

std::string ReadConfig() {
    std::ifstream file{PortSettings::ConfigPath()};
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

class SettingsMenu : public OverlayFixture {
protected:
    void Open() {
        Handle(Key(SDL_KEYDOWN, SDLK_INSERT, SDL_SCANCODE_INSERT));
        ASSERT_TRUE(T::MenuOpen());
    }
    void Close() {
        Handle(Key(SDL_KEYDOWN, SDLK_INSERT, SDL_SCANCODE_INSERT));
        ASSERT_FALSE(T::MenuOpen());
    }
    // A key held for one frame, then released.
    void Tap(SDL_Keycode sym, SDL_Scancode code) {
        Handle(Key(SDL_KEYDOWN, sym, code));
        Frame();
        Handle(Key(SDL_KEYUP, sym, code));
        Frame();
    }
};

TEST_F(SettingsMenu, OpeningAndClosingRewritesTheFile) {
    std::filesystem::remove(PortSettings::ConfigPath());
    Open();
    Frame();
    Close();
    EXPECT_NE(ReadConfig().find("menu_tab"), std::string::npos)
        << "storing the re-selected tab marks the settings changed";
}

TEST_F(SettingsMenu, PageKeysWrapAroundTheTabs) {
    PortSettings::Get()->menu_tab = 4;
    Open();
    Frame();
    Tap(SDLK_PAGEDOWN, SDL_SCANCODE_PAGEDOWN);
    EXPECT_EQ(PortSettings::Get()->menu_tab, 0) << "Game wraps to Image";
    Tap(SDLK_PAGEUP, SDL_SCANCODE_PAGEUP);
    EXPECT_EQ(PortSettings::Get()->menu_tab, 4) << "Image wraps to Game";
    Tap(SDLK_PAGEUP, SDL_SCANCODE_PAGEUP);
    EXPECT_EQ(PortSettings::Get()->menu_tab, 3);
    Close();
    EXPECT_NE(ReadConfig().find("menu_tab=3"), std::string::npos) << ReadConfig();
}

// Every tab drawn in every language, with each language's pending changes
// shown, draws without a fault or a validation message.
TEST_F(SettingsMenu, EveryTabInEveryLanguage) {
    PortSettings::Values& s = *PortSettings::Get();
    s.aspect_ratio = s.start_aspect_ratio + 1;
    Open();
    for (int language = -1; language < 6; ++language) {
        s.ui_language = language;
        PortOverlay::ApplyLanguage();
        for (int tab = 0; tab < 5; ++tab) {
            Frame();
            Tap(SDLK_PAGEDOWN, SDL_SCANCODE_PAGEDOWN);
        }
    }
    s.ui_language = -1;
    PortOverlay::ApplyLanguage();
    s.aspect_ratio = s.start_aspect_ratio;
    Close();
}

TEST_F(SettingsMenu, PendingRestartChanges) {
    PortSettings::Values& s = *PortSettings::Get();
    EXPECT_EQ(PortOverlay::PendingRestartChanges(), 0);
    s.aspect_ratio = s.start_aspect_ratio + 1;
    EXPECT_EQ(PortOverlay::PendingRestartChanges(), 1);
    s.aspect_ratio = s.start_aspect_ratio;
    EXPECT_EQ(PortOverlay::PendingRestartChanges(), 0) << "changed and back again";
    s.audio_channels = (s.audio_channels + 1) % 4;
    EXPECT_EQ(PortOverlay::PendingRestartChanges(), 0) << "speakers are not counted";
    s.engine_fps = s.start_engine_fps == 60 ? 120 : 60;
    s.stale_readback = !s.start_stale_readback;
    EXPECT_EQ(PortOverlay::PendingRestartChanges(), 2);
    s.engine_fps = s.start_engine_fps;
    s.stale_readback = s.start_stale_readback;
}

TEST_F(SettingsMenu, EffectiveLimitRow) {
    struct Case {
        int limit;
        int engine;
        bool shown;
    };
    for (const Case c : {Case{0, 120, true}, Case{30, 120, false}, Case{60, 120, false},
                         Case{240, 120, true}, Case{120, 240, false}}) {
        EXPECT_EQ(PortOverlay::ShowsEffectiveLimit(c.limit, c.engine), c.shown)
            << c.limit << " with engine " << c.engine;
    }
}

int restarts = 0;

TEST_F(SettingsMenu, ApplyAndRestartNeedsTheCommandAndSavesFirst) {
    restarts = 0;
    ::unsetenv("TARVEX_RESTART_COMMAND");
    EXPECT_FALSE(PortOverlay::RestartAvailable());
    ::setenv("TARVEX_RESTART_COMMAND", "", 1);
    EXPECT_FALSE(PortOverlay::RestartAvailable());
    ::setenv("TARVEX_RESTART_COMMAND", "/bin/true", 1);
    EXPECT_TRUE(PortOverlay::RestartAvailable());
    PortOverlay::SetRestartForTests([] {
        ++restarts;
        EXPECT_NE(ReadConfig().find("restart_unconfirmed=1"), std::string::npos)
            << "saved before the restart: " << ReadConfig();
    });
    std::filesystem::remove(PortSettings::ConfigPath());
    PortOverlay::ApplyAndRestart();
    EXPECT_EQ(restarts, 1);
    PortOverlay::SetRestartForTests(nullptr);
    ::unsetenv("TARVEX_RESTART_COMMAND");
    PortSettings::Get()->restart_unconfirmed = false;
}

// After a restart the 600th presented frame confirms the options, once.
TEST_F(SettingsMenu, RestartConfirmedAfter600Frames) {
    PortSettings::Get()->restart_unconfirmed = true;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 599; ++i) {
        PortOverlay::Render({}, {}, {1280, 720}); // nothing visible: no recording
    }
    EXPECT_TRUE(PortSettings::Get()->restart_unconfirmed);
    PortOverlay::Render({}, {}, {1280, 720});
    PortOverlay::Render({}, {}, {1280, 720});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(PortSettings::Get()->restart_unconfirmed);
    EXPECT_EQ(out.find("graphics options confirmed"), out.rfind("graphics options confirmed"));
    EXPECT_NE(out.find("Settings: graphics options confirmed after restart"), std::string::npos);
}

} // namespace
} // namespace OverlayTest

namespace OverlayTest {
namespace {

// Texts that named another platform or a tracker entry this project does
// not have.
TEST(MenuTexts, NameNoForeignPlatformOrTrackerEntry) {
    EXPECT_STREQ(PortOverlay::LanguageLabels()[0], "Automatic (system)");
    EXPECT_EQ(PortOverlay::LanguageLabels().size(), 7u);
    EXPECT_STREQ(PortOverlay::LanguageHelp,
                 "The language of this menu. Automatic follows the system language.");
    EXPECT_EQ(std::string_view{PortOverlay::FrameGenerationHelp}.find("issue #"),
              std::string_view::npos);
}

} // namespace
} // namespace OverlayTest

namespace OverlayTest {
namespace {

TEST_F(SettingsMenu, TranslateLooksUpTheMenuLanguage) {
    struct Case {
        int language;
        const char* english;
        const char* shown;
    };
    const Case cases[] = {
        {0, "Image", "Image"},
        {1, "Image", "Imagem"},
        {2, "Close", "Cerrar"},
        {3, "Exit to Desktop?", "Retourner au bureau ?"},
        {4, "Trophy unlocked", "Trophäe freigeschaltet"},
        {5, "Game", "Gioco"},
        {4, "Imag", "Imag"},                           // same start, other length
        {4, "No such text here", "No such text here"}, // falls back to English
    };
    PortSettings::Values& s = *PortSettings::Get();
    for (const Case& c : cases) {
        s.ui_language = c.language;
        PortOverlay::ApplyLanguage();
        EXPECT_STREQ(PortOverlay::Translate(c.english), c.shown) << c.language;
    }
    s.ui_language = -1;
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    PortOverlay::ApplyLanguage();
    EXPECT_STREQ(PortOverlay::Translate("Close"), "Schließen") << "automatic: the locale's";
    ::setenv("LC_ALL", "C", 1);
    PortOverlay::ApplyLanguage();
    EXPECT_STREQ(PortOverlay::Translate("Close"), "Close");
}

} // namespace
} // namespace OverlayTest

namespace OverlayTest {
namespace {

bool AnyPopupOpen() {
    return ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
}

bool ExitQuestionOpen() {
    const ImGuiContext& g = *GImGui;
    return !g.OpenPopupStack.empty() && g.OpenPopupStack.back().Window != nullptr &&
           std::string_view{g.OpenPopupStack.back().Window->Name}.ends_with("###exit_question");
}

bool NavInTabBody() {
    const ImGuiWindow* window = GImGui->NavWindow;
    return window != nullptr &&
           std::string_view{window->Name}.find("/##body") != std::string_view::npos;
}

// The "Exit to Desktop?" question is reached with the keyboard: the last
// item of the Game tab, then Return.
TEST_F(SettingsMenu, EscapeWithAPopupOpenOnlyClosesThePopup) {
    PortSettings::Get()->menu_tab = 4;
    Open();
    Frame();
    // Down wakes the keyboard focus; End goes to the last item of the window
    // that has it: the tab's body, or, when the focus was left on the tab
    // bar, the window's "Close", above which the body's last item lies.
    Tap(SDLK_DOWN, SDL_SCANCODE_DOWN);
    Tap(SDLK_END, SDL_SCANCODE_END);
    for (int i = 0; i < 4 && !NavInTabBody(); ++i) {
        Tap(SDLK_UP, SDL_SCANCODE_UP);
    }
    Tap(SDLK_RETURN, SDL_SCANCODE_RETURN);
    ASSERT_TRUE(ExitQuestionOpen());
    EXPECT_TRUE(Handle(Key(SDL_KEYDOWN, SDLK_ESCAPE, SDL_SCANCODE_ESCAPE)));
    EXPECT_TRUE(T::MenuOpen()) << "the key goes to the popup";
    Frame();
    Handle(Key(SDL_KEYUP, SDLK_ESCAPE, SDL_SCANCODE_ESCAPE));
    Frame();
    EXPECT_FALSE(AnyPopupOpen());
    EXPECT_TRUE(T::MenuOpen());
    EXPECT_TRUE(Handle(Key(SDL_KEYDOWN, SDLK_ESCAPE, SDL_SCANCODE_ESCAPE)));
    EXPECT_FALSE(T::MenuOpen()) << "without a popup Escape closes the menu";
    Handle(Key(SDL_KEYUP, SDLK_ESCAPE, SDL_SCANCODE_ESCAPE));
}

} // namespace
} // namespace OverlayTest
