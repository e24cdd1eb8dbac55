// Resource patching of images: image and sampler bindings and their merging,
// the typed instruction a raw sample becomes, and its coordinates, offsets,
// swizzles and LOD, evaluated with IrEval while the image itself is stood in
// for by fixed values.

#include <bit>
#include <cmath>

#include "image_stand_in.h"
#include "ir_eval.h"
#include "ir_test_util.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/instruction_flags.h"
#include "shader_recompiler/ir/passes/image_patching.h"

namespace Shader::IR::Test {
namespace {

using Optimization::ResourceDiscovery;
using Optimization::ResourceList;

// The T# fields these tests vary; the rest describe a small valid image.
struct TSharp {
    u32 type = 9;
    u32 width = 64;
    u32 height = 32;
    u32 depth = 1;
    u32 dfmt = 10; // 8_8_8_8
    u32 nfmt = 0;  // unorm
    std::array<u32, 4> dst_sel{4, 5, 6, 7};

    std::array<u32, 8> Dwords() const {
        const u32 dword3 =
            dst_sel[0] | dst_sel[1] << 3 | dst_sel[2] << 6 | dst_sel[3] << 9 | type << 28;
        return {0x1000,
                dfmt << 20 | nfmt << 26,
                (width - 1) | (height - 1) << 14,
                dword3,
                depth - 1,
                0,
                0,
                0};
    }
};

// S# dword 0: force-unnormalized is bit 15.
std::array<u32, 4> SSharp(bool force_unnormalized = false) {
    return {u32{force_unnormalized} << 15, 0, 0, 0};
}

// TextureInstInfo bits.
constexpr u32 CMP = 1, LOD = 16, OFF = 32, ARRAY = 512, UNORM = 1024;

class ImagePatch : public IrFixture {
protected:
    ImagePatch() : block{NewBlock()}, ir{*block} {
        program.blocks.push_back(block);
        program.post_order_blocks.push_back(block);
        program.info = &info;
        info.sw_stage = SwStage::Compute;
        info.flat_buffer.assign(64, 0);
    }

    // Descriptor dwords placed at flat slots first.., read as user data
    // below 16 and as flattened constant reads above.
    template <size_t N>
    std::array<Value, 8> Place(u32 first, const std::array<u32, N>& dwords) {
        std::array<Value, 8> values{};
        for (u32 i = 0; i < N; ++i) {
            info.flat_buffer[first + i] = dwords[i];
            values[i] = first + i < 16 ? Value{ir.GetUserData(static_cast<ScalarReg>(first + i))}
                                       : Flattened(static_cast<u16>(first + i));
        }
        return values;
    }
    U32 Flattened(u16 slot) {
        const Value pointer = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u));
        const U32 read = ir.ReadConst(pointer, ir.Imm32(u32{slot}));
        read.Inst()->SetRawFlags(slot);
        return read;
    }
    Value Handle(const std::array<Value, 8>& t) {
        return ir.ImageHandle(ir.CompositeConstruct(t[0], t[1], t[2], t[3]),
                              ir.CompositeConstruct(t[4], t[5], t[6], t[7]));
    }
    Value Sampler(const std::array<Value, 8>& s) {
        return ir.CompositeConstruct(s[0], s[1], s[2], s[3]);
    }
    // A raw sample whose 13 address words are the given floats, 0.0 after.
    Inst* Sample(const std::array<Value, 8>& t, const std::array<Value, 8>& s,
                 std::vector<Value> words, u32 flags) {
        words.resize(13, ir.Imm32(0.0f));
        const auto group = [&](u32 i) {
            return ir.CompositeConstruct(words[i], words[i + 1], words[i + 2], words[i + 3]);
        };
        const Value raw = ir.ImageSampleRaw(Handle(t), Sampler(s), group(0), group(4), group(8),
                                            words[12], {.raw = flags});
        Use(raw);
        return raw.Inst();
    }
    // Keeps a result alive through a register write.
    void Use(const Value& value) {
        const Value first = ir.CompositeExtract(value, 0);
        const auto reg = static_cast<VectorReg>(40 + uses++);
        if (first.Type() == Type::U32) {
            ir.SetVectorReg(reg, U32{first});
        } else {
            ir.SetVectorReg(reg, F32{first});
        }
    }
    Value Coords(u32 a, u32 b, u32 c, u32 d) {
        return ir.CompositeConstruct(ir.Imm32(a), ir.Imm32(b), ir.Imm32(c), ir.Imm32(d));
    }
    static ResourceDiscovery Entry(Inst* inst, const std::array<Value, 8>& t, u32 num_values = 8,
                                   const std::array<Value, 8>& s = {}) {
        ResourceDiscovery entry{.inst = inst};
        entry.sharp.values = t;
        entry.sharp.num_values = num_values;
        if (inst->GetOpcode() == Opcode::ImageSampleRaw) {
            entry.sampler.values = s;
            entry.sampler.num_values = 4;
        }
        return entry;
    }
    void Run(ResourceList list) { Optimization::ResourcePatchingPass(info, list, profile); }

    // Stands in for the images and evaluates the block.
    std::vector<ImageCapture> Evaluate() {
        std::copy_n(info.flat_buffer.begin(), 16, eval.UserData().begin());
        eval.Memory().MapDwords(0, info.flat_buffer);
        auto captures = StandInImages(*block);
        eval.Run(*block);
        return captures;
    }
    std::vector<f32> Floats(const Value& value, u32 count) const {
        std::vector<f32> out;
        const LaneValue lane = eval.Get(value);
        for (u32 i = 0; i < count; ++i) {
            out.push_back(std::bit_cast<f32>(lane.words[i]));
        }
        return out;
    }
    std::vector<u32> Words(const Value& value, u32 count) const {
        const LaneValue lane = eval.Get(value);
        return {lane.words.begin(), lane.words.begin() + count};
    }

    Block* block;
    IREmitter ir;
    Program program;
    Info info;
    Profile profile;
    IrEval eval;
    u32 uses = 0;
};

// Two samplers on one T# share the image binding; each sampler record names
// that image. The same T# accessed as an array gets a binding of its own.
TEST_F(ImagePatch, BindingsMerge) {
    const auto t = Place(0, TSharp{.type = 13}.Dwords());
    const auto s0 = Place(8, SSharp());
    const auto s1 = Place(12, SSharp(true));
    Inst* a = Sample(t, s0, {ir.Imm32(0.5f), ir.Imm32(0.5f)}, 0);
    Inst* b = Sample(t, s1, {ir.Imm32(0.5f), ir.Imm32(0.5f)}, 0);
    Inst* array = Sample(t, s0, {ir.Imm32(0.5f), ir.Imm32(0.5f), ir.Imm32(3.0f)}, ARRAY);
    Run({Entry(a, t, 8, s0), Entry(b, t, 8, s1), Entry(array, t, 8, s0)});

    ASSERT_EQ(info.images.size(), 2u);
    ASSERT_EQ(info.samplers.size(), 2u);
    EXPECT_EQ(info.samplers[0].image_mask, 0b11u);
    EXPECT_EQ(info.samplers[1].image_mask, 0b01u);
    EXPECT_EQ(info.images[0].sharp_source, SharpSource::FlatRange);
    EXPECT_EQ(info.images[0].flat_mask, 0xFF);
    EXPECT_FALSE(info.images[0].is_array);
    EXPECT_TRUE(info.images[1].is_array);
    // Each raw sample became a typed sample naming image | sampler << 16.
    std::vector<u32> handles;
    for (const Inst& inst : *block) {
        if (inst.GetOpcode() == Opcode::ImageSampleImplicitLod) {
            handles.push_back(inst.Arg(0).U32());
        }
    }
    EXPECT_EQ(handles, (std::vector<u32>{0, 1u << 16, 1}));
    EXPECT_EQ(a->GetOpcode(), Opcode::Void);
}

// Cube coordinates: faces 1..2 and slice * 8 + face become a 2D array
// position and layer slice * 6 + face.
TEST_F(ImagePatch, CubeFaceBecomesArrayLayer) {
    const auto t = Place(0, TSharp{.type = 11}.Dwords());
    const auto s = Place(8, SSharp());
    Inst* raw = Sample(t, s, {ir.Imm32(1.25f), ir.Imm32(1.75f), ir.Imm32(13.0f)}, ARRAY);
    Run({Entry(raw, t, 8, s)});
    const auto captures = Evaluate();
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_EQ(captures[0].op, Opcode::ImageSampleImplicitLod);
    EXPECT_EQ(Floats(captures[0].args[1], 3), (std::vector<f32>{0.25f, 0.75f, 11.0f}));
}

// The offset word holds three signed 6-bit fields, from an immediate or
// from a register; a 3D image takes all three.
TEST_F(ImagePatch, OffsetFields) {
    const auto t2 = Place(0, TSharp{}.Dwords());
    const auto t3 = Place(16, TSharp{.type = 10, .depth = 4}.Dwords());
    const auto s = Place(8, SSharp());
    const Value imm = ir.Imm32(std::bit_cast<f32>(0x003F01u));
    const Value reg = ir.BitCast<F32, U32>(ir.GetVectorReg<U32>(static_cast<VectorReg>(7)));
    Inst* a = Sample(t2, s, {imm, ir.Imm32(0.5f), ir.Imm32(0.5f)}, OFF);
    Inst* b = Sample(t2, s, {reg, ir.Imm32(0.5f), ir.Imm32(0.5f)}, OFF);
    Inst* c = Sample(t3, s, {reg, ir.Imm32(0.5f), ir.Imm32(0.5f), ir.Imm32(0.5f)}, OFF);
    Run({Entry(a, t2, 8, s), Entry(b, t2, 8, s), Entry(c, t3, 8, s)});
    eval.Registers(0).vgpr[7] = 0x3F3F01; // z = -1 too
    const auto captures = Evaluate();
    ASSERT_EQ(captures.size(), 3u);
    const auto offset = [&](size_t i, u32 n) {
        std::vector<s32> v;
        for (u32 w : Words(captures[i].args[3], n)) {
            v.push_back(static_cast<s32>(w));
        }
        return v;
    };
    EXPECT_EQ(offset(0, 2), (std::vector<s32>{1, -1}));
    EXPECT_EQ(offset(1, 2), (std::vector<s32>{1, -1}));
    EXPECT_EQ(offset(2, 3), (std::vector<s32>{1, -1, -1}));
}

// Unnormalised coordinates are divided by the queried size; a multisampled
// image is read at sample 0 at integer texel coordinates.
TEST_F(ImagePatch, CoordinateScaling) {
    const auto t = Place(0, TSharp{}.Dwords());
    const auto ms = Place(16, TSharp{.type = 14}.Dwords());
    const auto s = Place(8, SSharp());
    Inst* unnorm = Sample(t, s, {ir.Imm32(100.0f), ir.Imm32(50.0f)}, UNORM);
    Inst* multi = Sample(ms, s, {ir.Imm32(0.5f), ir.Imm32(0.25f)}, 0);
    Run({Entry(unnorm, t, 8, s), Entry(multi, ms, 8, s)});
    const auto captures = Evaluate();
    // The size query of each, then the sample or read.
    ASSERT_EQ(captures.size(), 4u);
    EXPECT_EQ(captures[0].op, Opcode::ImageQueryDimensions);
    EXPECT_EQ(captures[1].op, Opcode::ImageSampleImplicitLod);
    EXPECT_EQ(Floats(captures[1].args[1], 2),
              (std::vector<f32>{100.0f / STAND_IN_U32, 50.0f / (STAND_IN_U32 + 1)}));
    EXPECT_EQ(captures[3].op, Opcode::ImageRead);
    EXPECT_EQ(Words(captures[3].args[1], 2),
              (std::vector<u32>{u32(0.5f * STAND_IN_U32), u32(0.25f * (STAND_IN_U32 + 1))}));
    EXPECT_EQ(eval.U32(captures[3].args[3]), 0u);
    EXPECT_TRUE(captures[3].args[2].IsEmpty());
}

// A storage image's view cannot swizzle: reads apply the T#'s destination
// swizzle, writes its inverse.
TEST_F(ImagePatch, StorageSwizzles) {
    const auto read_t = Place(0, TSharp{.dst_sel = {6, 5, 4, 1}}.Dwords());
    const auto write_t = Place(16, TSharp{.dst_sel = {6, 5, 4, 7}}.Dwords());
    const Value read = ir.ImageRead(Handle(read_t), Coords(1, 2, 0, 0), {}, {}, {});
    Use(read);
    ir.ImageWrite(
        Handle(read_t), Coords(1, 2, 0, 0), {}, {},
        ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(0.0f), ir.Imm32(0.0f), ir.Imm32(0.0f)), {});
    Inst* read_store = &*std::prev(block->end());
    const Value value =
        ir.CompositeConstruct(ir.Imm32(10.0f), ir.Imm32(11.0f), ir.Imm32(12.0f), ir.Imm32(13.0f));
    ir.ImageWrite(Handle(write_t), Coords(1, 2, 0, 0), {}, {}, value, {});
    Inst* store = &*std::prev(block->end());
    Run({Entry(read.Inst(), read_t), Entry(read_store, read_t), Entry(store, write_t)});
    ASSERT_EQ(info.images.size(), 2u);
    EXPECT_TRUE(info.images[0].is_written);

    // The swizzled read feeds the register write.
    const auto captures = Evaluate();
    EXPECT_EQ(eval.Registers(0).vgpr[40], std::bit_cast<u32>(STAND_IN_F32 + 2));
    const ImageCapture& new_read = captures[0];
    ASSERT_EQ(new_read.op, Opcode::ImageRead);
    EXPECT_EQ(Words(new_read.args[1], 2), (std::vector<u32>{1, 2}));
    EXPECT_EQ(captures[2].op, Opcode::ImageWrite);
    EXPECT_EQ(Floats(captures[2].args[4], 4), (std::vector<f32>{12.0f, 11.0f, 10.0f, 13.0f}));
}

// The swizzled read, component by component.
TEST_F(ImagePatch, StorageReadSwizzleComponents) {
    const auto t = Place(0, TSharp{.dst_sel = {6, 5, 4, 1}}.Dwords());
    const Value read = ir.ImageRead(Handle(t), Coords(1, 2, 0, 0), {}, {}, {});
    for (u32 c = 1; c < 4; ++c) {
        ir.SetVectorReg(static_cast<VectorReg>(50 + c), F32{ir.CompositeExtract(read, c)});
    }
    Use(read);
    ir.ImageWrite(Handle(t), Coords(1, 2, 0, 0), {}, {}, read, {});
    Inst* store = &*std::prev(block->end());
    Run({Entry(read.Inst(), t), Entry(store, t)});
    (void)Evaluate();
    const auto& v = eval.Registers(0).vgpr;
    EXPECT_EQ(v[40], std::bit_cast<u32>(STAND_IN_F32 + 2));
    EXPECT_EQ(v[51], std::bit_cast<u32>(STAND_IN_F32 + 1));
    EXPECT_EQ(v[52], std::bit_cast<u32>(STAND_IN_F32));
    EXPECT_EQ(v[53], std::bit_cast<u32>(1.0f));
}

// Without image stores that take a LOD, an immediate mip level becomes part
// of the binding and the write loses its LOD operand.
TEST_F(ImagePatch, StoreMipWithoutLodSupport) {
    const auto t = Place(0, TSharp{}.Dwords());
    ir.ImageWrite(
        Handle(t), Coords(1, 2, 2, 0), {}, {},
        ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(0.0f), ir.Imm32(0.0f), ir.Imm32(0.0f)),
        {.raw = LOD});
    Inst* store = &*std::prev(block->end());
    profile.support_image_load_store_lod = false;
    Run({Entry(store, t)});
    ASSERT_EQ(info.images.size(), 1u);
    EXPECT_EQ(info.images[0].mip_mode, MipMode::Immediate);
    EXPECT_EQ(info.images[0].mip_level, 2u);
    EXPECT_TRUE(store->Arg(2).IsEmpty());
    EXPECT_TRUE(store->Arg(3).IsEmpty());

    // With the device's support the LOD stays an operand.
    Block* other = NewBlock();
    IREmitter ir2{*other};
    const Value handle = ir2.ImageHandle(ir2.CompositeConstruct(t[0], t[1], t[2], t[3]),
                                         ir2.CompositeConstruct(t[4], t[5], t[6], t[7]));
    const Value lod = ir2.GetVectorReg<U32>(static_cast<VectorReg>(3));
    ir2.ImageWrite(
        handle, ir2.CompositeConstruct(ir2.Imm32(1u), ir2.Imm32(2u), lod, ir2.Imm32(0u)), {}, {},
        ir2.CompositeConstruct(ir2.Imm32(0.0f), ir2.Imm32(0.0f), ir2.Imm32(0.0f), ir2.Imm32(0.0f)),
        {.raw = LOD});
    Inst* store2 = &*std::prev(other->end());
    profile.support_image_load_store_lod = true;
    Run({Entry(store2, t)});
    EXPECT_EQ(info.images[0].mip_mode, MipMode::Immediate) << "the first binding is unchanged";
    EXPECT_EQ(store2->Arg(2), lod);
}

// An FMASK descriptor has no host image: its query returns the descriptor's
// size fields and records the descriptor's slot once; reads return the
// identity sample mapping.
TEST_F(ImagePatch, FmaskDescriptors) {
    const auto t = Place(20, TSharp{.dfmt = 44}.Dwords());
    const auto s = Place(8, SSharp());
    const Value q0 = ir.ImageQueryDimension(Handle(t), ir.Imm32(0u), ir.Imm1(false), {});
    Use(q0);
    const Value q1 = ir.ImageQueryDimension(Handle(t), ir.Imm32(0u), ir.Imm1(false), {});
    Use(q1);
    ir.SetVectorReg(static_cast<VectorReg>(45), U32{ir.CompositeExtract(q1, 1)});
    Inst* raw = Sample(t, s, {ir.Imm32(0.5f), ir.Imm32(0.5f)}, 0);
    Run({Entry(q0.Inst(), t), Entry(q1.Inst(), t), Entry(raw, t, 8, s)});
    ASSERT_EQ(info.fmasks.size(), 1u);
    EXPECT_EQ(info.fmasks[0].flat_offset, 20u);
    EXPECT_EQ(info.images.size(), 1u);
    EXPECT_EQ(q0.Inst()->GetOpcode(), Opcode::Void);

    const auto captures = Evaluate();
    EXPECT_TRUE(captures.empty()) << "no image instruction is left";
    const auto& v = eval.Registers(0).vgpr;
    EXPECT_EQ(v[40], 63u); // width - 1
    EXPECT_EQ(v[41], 63u);
    EXPECT_EQ(v[45], 31u); // height - 1
    EXPECT_EQ(v[42], 0x76543210u);
}

// Depth compares pick the Dref forms; an explicit LOD word follows the
// coordinates, LZ forces level 0.
TEST_F(ImagePatch, SampleForms) {
    const auto t = Place(0, TSharp{}.Dwords());
    const auto s = Place(8, SSharp());
    Inst* dref = Sample(t, s, {ir.Imm32(0.75f), ir.Imm32(0.5f), ir.Imm32(0.25f)}, CMP);
    Inst* lod = Sample(t, s, {ir.Imm32(0.5f), ir.Imm32(0.25f), ir.Imm32(3.0f)}, LOD);
    Run({Entry(dref, t, 8, s), Entry(lod, t, 8, s)});
    const auto captures = Evaluate();
    ASSERT_EQ(captures.size(), 2u);
    EXPECT_EQ(captures[0].op, Opcode::ImageSampleDrefImplicitLod);
    EXPECT_EQ(Floats(captures[0].args[1], 2), (std::vector<f32>{0.5f, 0.25f}));
    EXPECT_EQ(eval.F32(captures[0].args[2]), 0.75f);
    EXPECT_EQ(captures[1].op, Opcode::ImageSampleExplicitLod);
    EXPECT_EQ(eval.F32(captures[1].args[2]), 3.0f);
}

} // namespace
} // namespace Shader::IR::Test

namespace Shader::IR::Test {
namespace {

// A _MIP access to a multisampled image: level 0 is dropped with a warning
// and the component after it is the sample index.
TEST_F(ImagePatch, MultisampledMipZero) {
    const auto t = Place(0, TSharp{.type = 14}.Dwords());
    const Value read = ir.ImageRead(Handle(t), Coords(1, 2, 0, 5), {}, {}, {.raw = LOD});
    Use(read);
    Run({Entry(read.Inst(), t)});
    const auto captures = Evaluate();
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_TRUE(captures[0].args[2].IsEmpty());
    EXPECT_EQ(eval.U32(captures[0].args[3]), 5u);
    EXPECT_EQ(captures[0].flags & LOD, 0u);
}

// What a sample returns after the host read: the T#'s number conversion,
// a forced sRGB decode from the S#, or the signed 10:10:10:2 rescale.
TEST_F(ImagePatch, ResultConversions) {
    const auto uscaled = Place(0, TSharp{.nfmt = 2}.Dwords());
    const auto snorm = Place(16, TSharp{.dfmt = 9, .nfmt = 1}.Dwords());
    const auto plain = Place(24, TSharp{}.Dwords());
    const auto s = Place(8, SSharp());
    const auto degamma = Place(12, std::array<u32, 4>{1u << 20, 0, 0, 0});
    const std::vector<Value> words{ir.Imm32(0.5f), ir.Imm32(0.5f)};
    u32 next = 0;
    const auto use_all = [&](Inst* raw) {
        for (u32 c = 0; c < 4; ++c) {
            ir.SetVectorReg(static_cast<VectorReg>(60 + 4 * next + c),
                            F32{ir.CompositeExtract(Value{raw}, c)});
        }
        ++next;
    };
    Inst* a = Sample(uscaled, s, words, 0);
    use_all(a);
    Inst* b = Sample(snorm, s, words, 0);
    use_all(b);
    Inst* c = Sample(plain, degamma, words, 0);
    use_all(c);
    profile.emulate_snorm_2101010 = true;
    Run({Entry(a, uscaled, 8, s), Entry(b, snorm, 8, s), Entry(c, plain, 8, degamma)});
    (void)Evaluate();
    const auto out = [&](u32 sample, u32 comp) {
        return std::bit_cast<f32>(eval.Registers(0).vgpr[60 + 4 * sample + comp]);
    };
    // The stood-in texel is (100, 101, 102, 103).
    EXPECT_EQ(out(0, 0), static_cast<f32>(std::bit_cast<u32>(STAND_IN_F32)));
    EXPECT_EQ(out(1, 1), (STAND_IN_F32 + 1) * 2.0f - 1.0f);
    EXPECT_NEAR(out(2, 0) / std::pow((STAND_IN_F32 + 0.055f) / 1.055f, 2.4f), 1.0f, 1e-4f);
    EXPECT_EQ(out(2, 3), STAND_IN_F32 + 3);
}

// Gradients take their derivatives before the coordinates, two per axis;
// a compare gather takes its reference first; 1D and 3D images take one and
// three coordinates.
TEST_F(ImagePatch, GradientsGathersAndDimensions) {
    const auto t = Place(0, TSharp{}.Dwords());
    const auto t1 = Place(16, TSharp{.type = 8}.Dwords());
    const auto t3 = Place(24, TSharp{.type = 10, .depth = 4}.Dwords());
    const auto s = Place(8, SSharp());
    const auto f = [&](f32 v) { return Value{ir.Imm32(v)}; };
    Inst* grad = Sample(t, s, {f(1), f(2), f(3), f(4), f(0.5f), f(0.25f)}, 256);
    Inst* gather = Sample(t, s, {f(0.75f), f(0.5f), f(0.25f)}, 2048 | CMP);
    Inst* one = Sample(t1, s, {f(0.5f), f(7)}, 0);
    Inst* three = Sample(t3, s, {f(0.5f), f(0.25f), f(0.125f)}, 0);
    Run({Entry(grad, t, 8, s), Entry(gather, t, 8, s), Entry(one, t1, 8, s),
         Entry(three, t3, 8, s)});
    const auto captures = Evaluate();
    ASSERT_EQ(captures.size(), 4u);
    EXPECT_EQ(captures[0].op, Opcode::ImageGradient);
    EXPECT_EQ(Floats(captures[0].args[1], 2), (std::vector<f32>{0.5f, 0.25f}));
    EXPECT_EQ(Floats(captures[0].args[2], 2), (std::vector<f32>{1, 2}));
    EXPECT_EQ(Floats(captures[0].args[3], 2), (std::vector<f32>{3, 4}));
    EXPECT_EQ(captures[1].op, Opcode::ImageGatherDref);
    EXPECT_EQ(Floats(captures[1].args[1], 2), (std::vector<f32>{0.5f, 0.25f}));
    EXPECT_EQ(eval.F32(captures[1].args[3]), 0.75f);
    EXPECT_EQ(captures[2].op, Opcode::ImageSampleImplicitLod);
    EXPECT_EQ(eval.F32(captures[2].args[1]), 0.5f);
    EXPECT_EQ(Floats(captures[3].args[1], 3), (std::vector<f32>{0.5f, 0.25f, 0.125f}));
}

using ImagePatchDeathTest = ImagePatch;

TEST_F(ImagePatchDeathTest, RefusedShapesStop) {
    const auto fmask = Place(0, TSharp{.dfmt = 44}.Dwords());
    const auto msaa = Place(16, TSharp{.type = 14}.Dwords());
    const auto plain = Place(24, TSharp{}.Dwords());
    const auto s = Place(8, SSharp());
    const Value zero4 =
        ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(0.0f), ir.Imm32(0.0f), ir.Imm32(0.0f));
    ir.ImageWrite(Handle(fmask), Coords(0, 0, 0, 0), {}, {}, zero4, {});
    Inst* fmask_store = &*std::prev(block->end());
    ir.ImageWrite(Handle(msaa), Coords(0, 0, 1, 0), {}, {}, zero4, {.raw = LOD});
    Inst* msaa_store_mip = &*std::prev(block->end());
    const Value msaa_read = ir.ImageRead(Handle(msaa), Coords(1, 2, 3, 0), {}, {}, {.raw = LOD});
    const Value not_a_cast = ir.FPAdd(ir.Imm32(1.0f), ir.Imm32(2.0f));
    Inst* bad_offset = Sample(plain, s, {not_a_cast, ir.Imm32(0.5f), ir.Imm32(0.5f)}, OFF);
    Inst* lod_clamp = Sample(plain, s, {ir.Imm32(0.5f), ir.Imm32(0.5f)}, LOD | 4);

    EXPECT_EXIT(Run({Entry(fmask_store, fmask)}), ::testing::ExitedWithCode(23),
                "Assertion Failed!\nFMask storage instructions are not supported");
    profile.support_image_load_store_lod = false;
    EXPECT_EXIT(Run({Entry(msaa_store_mip, msaa)}), ::testing::ExitedWithCode(23),
                "Unreachable code!\nInvalid image type 14");
    EXPECT_EXIT(Run({Entry(msaa_read.Inst(), msaa)}), ::testing::ExitedWithCode(23),
                "Encountered a _mip instruction with MSAA image, and mipid is non-zero");
    EXPECT_EXIT(Run({Entry(bad_offset, plain, 8, s)}), ::testing::ExitedWithCode(23),
                "Assertion Failed!");
    EXPECT_EXIT(Run({Entry(lod_clamp, plain, 8, s)}), ::testing::ExitedWithCode(23),
                "Assertion Failed!");
}

} // namespace
} // namespace Shader::IR::Test
