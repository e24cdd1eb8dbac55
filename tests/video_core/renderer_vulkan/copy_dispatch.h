// The cs_copy corpus program's dispatch as the guest's driver writes it:
// the two buffers' V#s as user data, the program's registers, the dispatch.
#pragma once

#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/pm4_builders.h"
#include "tests/shader_recompiler/corpus/corpus.h"
#include "tests/video_core/amdgpu/liverpool_fixture.h"

namespace CopyDispatch {

struct Buffers {
    u64 in;
    u64 out;
    u32 bytes;
};

// Appends cs_copy at `code`, `threads` lanes a group over `groups` groups:
// each dword of `in` plus one into `out`.
inline void Append(AmdGpu::Testing::Pm4& stream, u64 code, const Buffers& buffers, u32 threads,
                   u32 groups) {
    const auto in_sharp = Corpus::RawBufferSharp(buffers.in, buffers.bytes);
    const auto out_sharp = Corpus::RawBufferSharp(buffers.out, buffers.bytes);
    stream.Op(0x76, {0x240, in_sharp[0], in_sharp[1], in_sharp[2], in_sharp[3], out_sharp[0],
                     out_sharp[1], out_sharp[2], out_sharp[3]});
    AmdGpu::ComputeResource2 rsrc2{};
    rsrc2.user_sgpr = 16;
    rsrc2.tgid_x_en = 1;
    u32 rsrc2_word = 0;
    std::memcpy(&rsrc2_word, &rsrc2, 4);
    const std::array<u32, 7> cs_regs{
        u32(code >> 8), u32(code >> 40), 0x002C0041, rsrc2_word, threads, 1, 1};
    // The builders fill exactly their reserved sizes.
    std::vector<u32> words(25 + 9);
    EXPECT_EQ(Libraries::GnmDriver::sceGnmSetCsShader(words.data(), 25, cs_regs.data()), 0);
    EXPECT_EQ(Libraries::GnmDriver::sceGnmDispatchDirect(words.data() + 25, 9, groups, 1, 1, 0), 0);
    stream.words.insert(stream.words.end(), words.begin(), words.end());
}

} // namespace CopyDispatch
