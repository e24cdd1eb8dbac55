#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

bool AnyPopupOpen() {
    return ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
}

bool ExitQuestionOpen() {
    const ImGuiContext& g = *GImGui;
    return !g.OpenPopupStack.empty() && g.OpenPopupStack.back().Window != nullptr &&
           std::string_view{g.OpenPopupStack.back().Window->Name}.ends_with("###exit_question");
}

// A combo box's list, drawn in the last frame.
bool ChoiceListShown() {
    const ImGuiContext& g = *GImGui;
    return !g.OpenPopupStack.empty() && g.OpenPopupStack.back().Window != nullptr &&
           std::string_view{g.OpenPopupStack.back().Window->Name}.starts_with("##Combo_") &&
           g.OpenPopupStack.back().Window->Active;
}

bool NavInTabBody() {
    const ImGuiWindow* window = GImGui->NavWindow;
    return window != nullptr &&
           std::string_view{window->Name}.find("/##body") != std::string_view::npos;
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
    // The keyboard focus on the Game tab's last item, "Exit to Desktop".
    // Down wakes the focus; End goes to the last item of the window that
    // has it: the tab's body, or, when the focus was left on the tab bar,
    // the window's "Close", above which the body's last item lies.
    void FocusExitToDesktop() {
        PortSettings::Get()->menu_tab = 4;
        Open();
        Frame();
        Tap(SDLK_DOWN, SDL_SCANCODE_DOWN);
        Tap(SDLK_END, SDL_SCANCODE_END);
        for (int i = 0; i < 4 && !NavInTabBody(); ++i) {
            Tap(SDLK_UP, SDL_SCANCODE_UP);
        }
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

TEST_F(SettingsMenu, EscapeWithAPopupOpenOnlyClosesThePopup) {
    FocusExitToDesktop();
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

// The row above "Exit to Desktop" is the menu language; its open list stays
// open when the language changes, as the row's ID does not change.
TEST_F(SettingsMenu, AnOpenChoiceStaysOpenAcrossALanguageChange) {
    FocusExitToDesktop();
    Tap(SDLK_UP, SDL_SCANCODE_UP);
    Tap(SDLK_RETURN, SDL_SCANCODE_RETURN);
    ASSERT_TRUE(ChoiceListShown());
    const ImGuiID list = GImGui->OpenPopupStack.back().PopupId;
    PortSettings::Values& s = *PortSettings::Get();
    s.ui_language = 3;
    PortOverlay::ApplyLanguage();
    Frame();
    EXPECT_TRUE(ChoiceListShown()) << "drawn again in the new language";
    EXPECT_EQ(GImGui->OpenPopupStack.back().PopupId, list);
    s.ui_language = -1;
    PortOverlay::ApplyLanguage();
    Handle(Key(SDL_KEYDOWN, SDLK_ESCAPE, SDL_SCANCODE_ESCAPE));
    Frame();
    Handle(Key(SDL_KEYUP, SDLK_ESCAPE, SDL_SCANCODE_ESCAPE));
    Frame();
}

} // namespace
} // namespace OverlayTest

namespace OverlayTest {
namespace {

// One frame's texts: what the menu asked Translate for, in which ImGui ID
// scope, and everything ImGui drew (ImGui's own text log, which every
// rendered text passes through).
struct AskedText {
    std::string english;
    std::string shown;
    ImGuiID scope;
};
struct FrameTexts {
    std::vector<AskedText> asked;
    std::string drawn;
};

// Translate's answers are shown between these two marks, so that a drawn
// text outside them did not go through it.
constexpr char MarkOpen = '\x01';
constexpr char MarkClose = '\x02';

FrameTexts frame_texts;
std::deque<std::string> marked_texts;

const char* RecordAsked(const char* english, const char* shown) {
    const ImGuiWindow* window = GImGui->CurrentWindow;
    frame_texts.asked.push_back({english, shown, window != nullptr ? window->IDStack.back() : 0});
    marked_texts.push_back(std::string{MarkOpen} + shown + MarkClose);
    return marked_texts.back().c_str();
}

// ImGui's text log ends with the menu window and hands its text to the
// clipboard function.
void KeepDrawnText(void*, const char* text) {
    frame_texts.drawn += text;
}

void StartTextLog(ImGuiContext*, ImGuiContextHook*) {
    frame_texts = {};
    ImGui::LogToClipboard();
}

void EndTextLog(ImGuiContext* context, ImGuiContextHook*) {
    if (context->LogEnabled) {
        ImGui::LogFinish();
    }
}

// The drawn words outside Translate's answers.
std::vector<std::string> UntranslatedWords(std::string_view drawn) {
    std::vector<std::string> words;
    std::string word;
    bool inside = false;
    for (const char c : drawn) {
        inside = c == MarkOpen ? true : c == MarkClose ? false : inside;
        const bool separates = inside || c == MarkClose || c == ' ' || c == '\n';
        if (separates && !word.empty()) {
            words.push_back(word);
            word.clear();
        } else if (!separates) {
            word += c;
        }
    }
    if (!word.empty()) {
        words.push_back(word);
    }
    return words;
}

// The table's own text for a key, English when it has none.
std::string FromTable(int language, std::string_view english) {
    const PortUi::Language& table = PortUi::Languages[static_cast<size_t>(language)];
    for (u32 i = 0; i < table.count; ++i) {
        if (table.texts[i].key == english) {
            return table.texts[i].text;
        }
    }
    return std::string{english};
}

// Texts asked for in a frame, with the ID scopes each was asked in.
using AskedScopes = std::map<std::string, std::set<ImGuiID>>;

bool HasLetter(std::string_view word) {
    return std::any_of(word.begin(), word.end(), [](char c) { return std::isalpha(u8(c)); });
}

// Words drawn as they are: the window title (the game's, "Tarvex" without
// one, and its key hint), "%.*s v%.*s", "%d x %d", and the log's mark of a
// ticked check box.
bool ShownAsItIs(std::string_view word) {
    constexpr std::array<std::string_view, 9> words{
        "Tarvex", "(Insert)", "(Insert", "R3+L2)", "RS+LT)", "RS+ZL)", "v", "x", "[x]"};
    return std::find(words.begin(), words.end(), word) != words.end();
}

// Records each frame's texts from construction to destruction.
class TextCapture {
public:
    TextCapture() {
        ImGuiContextHook start{};
        start.Type = ImGuiContextHookType_NewFramePost;
        start.Callback = StartTextLog;
        ImGuiContextHook end{};
        end.Type = ImGuiContextHookType_EndFramePre;
        end.Callback = EndTextLog;
        start_id = ImGui::AddContextHook(GImGui, &start);
        end_id = ImGui::AddContextHook(GImGui, &end);
        clipboard = std::exchange(ImGui::GetIO().SetClipboardTextFn, KeepDrawnText);
        PortOverlay::Testing::SetTranslateRecorder(RecordAsked);
    }
    ~TextCapture() {
        PortOverlay::Testing::SetTranslateRecorder(nullptr);
        ImGui::RemoveContextHook(GImGui, start_id);
        ImGui::RemoveContextHook(GImGui, end_id);
        ImGui::GetIO().SetClipboardTextFn = clipboard;
        marked_texts.clear();
    }
    TextCapture(const TextCapture&) = delete;
    TextCapture& operator=(const TextCapture&) = delete;

private:
    ImGuiID start_id{};
    ImGuiID end_id{};
    void (*clipboard)(void*, const char*) = nullptr;
};

// Every tab in every language: no drawn word outside Translate's answers
// but those shown as they are; each answer is the language table's text or,
// without one, the English; and a text is asked for in the same ImGui ID
// scope in every language (rows keep their IDs).
TEST_F(SettingsMenu, EveryFixedTextGoesThroughTranslateAndKeepsItsId) {
    PortSettings::Values& s = *PortSettings::Get();
    const int items = s.overlay_items;
    s.overlay_items = 0; // the preview would show the untranslated performance line
    const TextCapture capture;
    s.menu_tab = 0;
    Open();
    std::array<AskedScopes, 5> english_asked;
    for (int language = 0; language < 6; ++language) {
        PortUi::language = language;
        size_t missing_drawn = 0;
        for (int tab = 0; tab < 5; ++tab) {
            Frame();
            Frame();
            EXPECT_EQ(s.menu_tab, tab);
            const FrameTexts texts = frame_texts;
            for (const std::string& word : UntranslatedWords(texts.drawn)) {
                EXPECT_TRUE(!HasLetter(word) || ShownAsItIs(word))
                    << "\"" << word << "\" drawn without Translate, language " << language
                    << ", tab " << tab;
            }
            AskedScopes scopes;
            for (const AskedText& asked : texts.asked) {
                EXPECT_EQ(asked.shown, FromTable(language, asked.english)) << language;
                const bool missing = asked.shown == asked.english;
                const std::string marked = MarkOpen + asked.english + MarkClose;
                missing_drawn += missing && texts.drawn.find(marked) != std::string::npos ? 1 : 0;
                scopes[asked.english].insert(asked.scope);
            }
            if (language == 0) {
                english_asked[tab] = scopes;
            }
            // A help text shows only while its row has the focus, which may
            // differ between the frames: texts both asked for are compared.
            for (const auto& [english, in] : scopes) {
                const auto found = english_asked[tab].find(english);
                if (found != english_asked[tab].end()) {
                    EXPECT_EQ(in, found->second)
                        << "\"" << english << "\" asked in other ID scopes, language " << language
                        << ", tab " << tab;
                }
            }
            Tap(SDLK_PAGEDOWN, SDL_SCANCODE_PAGEDOWN);
        }
        if (language != 0) {
            EXPECT_GT(missing_drawn, 0u) << "texts without a translation show in English";
        }
    }
    Close();
    PortUi::language = 0;
    s.overlay_items = items;
}

} // namespace
} // namespace OverlayTest
