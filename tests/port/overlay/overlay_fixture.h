#pragma once
// One overlay per process over the shared lavapipe instance, an offscreen
// 1280x720 RGBA8 target it draws into, a clock the tests move, and a
// settings file of their own.
#include <chrono>
#include <string>
#include <vector>

#include <SDL.h>

#include "port/overlay/port_overlay.h"
#include "tests/support/vulkan/vk_instance_fixture.h"

namespace OverlayTest {

using Clock = std::chrono::steady_clock;

class OverlayFixture : public TestSupport::VulkanInstanceTest {
protected:
    static constexpr u32 Width = 1280;
    static constexpr u32 Height = 720;

    void SetUp() override;
    void TearDown() override;

    // Records one overlay frame (after clearing the target to zero) into a
    // fresh command buffer; Submit runs it and waits.
    vk::CommandBuffer Record();
    void Submit(vk::CommandBuffer cmd);
    // Record and Submit, then the target's pixels (RGBA8 rows).
    std::vector<u8> Frame();
    // Frames until no trophy notice is shown or waiting.
    void DrainNotices();

    static void Advance(std::chrono::milliseconds amount);

    static bool Handle(const SDL_Event& event) { return PortOverlay::HandleEvent(event); }
    static SDL_Event Key(u32 type, SDL_Keycode sym, SDL_Scancode code, u8 repeat = 0);
    static SDL_Event Axis(u8 axis, s16 value);
    static SDL_Event Button(u32 type, u8 button);
    static SDL_Event Motion(s32 dx, s32 dy);
};

} // namespace OverlayTest
