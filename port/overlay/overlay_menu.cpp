#include "port/overlay/overlay_menu.h"

#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <string>
#include <string_view>

#include <imgui.h>

#include "common/elf_info.h"
#include "port/overlay/overlay_state.h"
#include "port/port_settings.h"

namespace PortOverlay {

namespace {

constexpr std::array<const char*, 5> TabNames{"Image", "Performance", "Overlay", "Controls",
                                              "Game"};

PortSettings::Values& Settings() {
    return *PortSettings::Get();
}

std::string_view Glyphs() {
    const char* text = std::getenv("TARVEX_GLYPHS");
    return text != nullptr ? std::string_view{text} : std::string_view{};
}

const char* TitleHint() {
    switch (state.last_active_input) {
    case ActiveInput::PlayStation:
        return "  (Insert / R3+L2)";
    case ActiveInput::Xbox:
        return "  (Insert / RS+LT)";
    case ActiveInput::KeyboardMouse:
        return "  (Insert)";
    default:
        break;
    }
    const std::string_view glyphs = Glyphs();
    return glyphs == "xbox"       ? "  (Insert / RS+LT)"
           : glyphs == "nintendo" ? "  (Insert / RS+ZL)"
           : glyphs == "keyboard" ? "  (Insert)"
                                  : "  (Insert / R3+L2)";
}

bool Pressed(PadKey key) {
    // Gamepad keys are levels here; a press is a rise since the last frame.
    static std::array<bool, static_cast<size_t>(PadKey::Count)> was{};
    const bool down = PadValue(key) > 0.5f;
    const bool rose = down && !was[static_cast<size_t>(key)];
    was[static_cast<size_t>(key)] = down;
    return rose;
}

void TabKeys() {
    const ImGuiIO& io = ImGui::GetIO();
    const bool next_pad = Pressed(PadKey::R1);
    const bool previous_pad = Pressed(PadKey::L1);
    if (io.WantTextInput) {
        return;
    }
    const bool tab = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Tab), false);
    const bool next = next_pad || (io.KeyCtrl && !io.KeyShift && tab) ||
                      ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_PageDown), false);
    const bool previous = previous_pad || (io.KeyCtrl && io.KeyShift && tab) ||
                          ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_PageUp), false);
    const int tab_now = Settings().menu_tab;
    if (next) {
        state.requested_tab = (tab_now + 1) % 5;
    } else if (previous) {
        state.requested_tab = (tab_now + 4) % 5;
    }
}

void GameTab() {
    if (ImGui::Button((std::string{Translate("Exit to Desktop")} + "###exit_to_desktop").c_str(),
                      ImVec2(-FLT_MIN, 0.0f))) {
        ImGui::OpenPopup("###exit_question");
    }
    const std::string title = std::string{Translate("Exit to Desktop?")} + "###exit_question";
    if (ImGui::BeginPopupModal(title.c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::TextUnformatted(Translate("Progress since the last save is lost."));
        if (ImGui::Button(Translate("Exit"))) {
            RequestExit();
        }
        ImGui::SameLine();
        if (ImGui::Button(Translate("Cancel")) || Pressed(PadKey::FaceRight) ||
            ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
}

void TabBar() {
    if (!ImGui::BeginTabBar("##tabs")) {
        return;
    }
    for (int i = 0; i < static_cast<int>(TabNames.size()); ++i) {
        const std::string label = std::string{Translate(TabNames[i])} + "###" + TabNames[i];
        const ImGuiTabItemFlags flags =
            state.requested_tab == i ? ImGuiTabItemFlags_SetSelected : ImGuiTabItemFlags_None;
        if (!ImGui::BeginTabItem(label.c_str(), nullptr, flags)) {
            continue;
        }
        if (i != Settings().menu_tab && state.requested_tab < 0) {
            Settings().menu_tab = i;
            state.dirty = true;
        }
        if (i == 4) {
            GameTab();
        }
        ImGui::EndTabItem();
    }
    if (state.requested_tab >= 0) {
        Settings().menu_tab = state.requested_tab;
        state.dirty = true;
        state.requested_tab = -1;
    }
    ImGui::EndTabBar();
}

bool Footer() {
    ImGui::Separator();
    const float width =
        ImGui::CalcTextSize(Translate("Close")).x + ImGui::GetStyle().FramePadding.x * 2.0f;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x - width);
    return ImGui::Button(Translate("Close"));
}

} // namespace

void Menu() {
    const ImVec2 screen = ImGui::GetIO().DisplaySize;
    const float s = state.base_scale;
    ImGui::SetNextWindowPos(ImVec2(screen.x * 0.5f, screen.y * 0.5f), ImGuiCond_Appearing,
                            ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(
        ImVec2(std::min(0.95f * screen.x, 760.0f * s), std::min(0.9f * screen.y, 680.0f * s)),
        ImGuiCond_Appearing);
    const auto* info = Common::Singleton<Common::ElfInfo>::Instance();
    std::string title{info->IsFilled() ? info->Title() : std::string_view{}};
    if (title.empty()) {
        title = "Tarvex";
    }
    title += TitleHint();
    title += "###port_settings_menu";
    bool open = true;
    bool close = false;
    if (ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_NoCollapse)) {
        state.footer_help = nullptr;
        TabKeys();
        TabBar();
        close = Footer();
    }
    ImGui::End();
    if ((!open || close) && state.menu_open) {
        SetOpen(false);
    }
}

} // namespace PortOverlay
