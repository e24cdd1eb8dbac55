/* The demo guest's graphics driver steps: builds one command buffer (the
 * driver's marker builders around a WRITE_DATA of two values, a DMA fill, a
 * DMA copy, a compute dispatch of the demo's own shader, the triangle of
 * triangle.h drawn by its own vertex and pixel shaders into display buffer
 * 0 and, beside it, the rectangle of textured_rectangle.h whose pixel shader
 * samples the demo's texture, an end-of-shader data write and an end-of-pipe
 * event), ends it with a flip request for display buffer 0, and submits it
 * with the flip. The command processor runs it: the values, filled and
 * copied words land, the end-of-pipe event reaches the guest's event queue,
 * the flip completes with its event and the frame's lock is released. The
 * same command buffer is submitted for GNM_FRAMES frames in all, so that
 * the texture is bound the long way and, in a later frame, from its texture
 * set: a set is only filled and used by draws prepared ahead of the command
 * processor, which needs the frame's programs built (by the first frame),
 * and the texture's image stable since the fill (the texture cache collects
 * images last used at its first tick on the next submissions, so the second
 * frame may make it anew). The frame check of scripts/run-demo.sh
 * compares the presented picture with the triangle and the texture's blocks.
 * Included by demo.c after the video-out steps; uses their declarations.
 * Runs with the GPU side only (guest argument "videoout"). */
extern int sceGnmSubmitAndFlipCommandBuffers(unsigned count, unsigned* const* dcb_addrs,
                                             const unsigned* dcb_sizes, void* const* ccb_addrs,
                                             const unsigned* ccb_sizes, unsigned port,
                                             unsigned buffer_index, unsigned flip_mode,
                                             long long flip_arg);
extern int sceGnmSubmitDone(void);
extern int sceGnmAreSubmitsAllowed(void);
extern int sceGnmInsertPushMarker(unsigned* cmdbuf, unsigned size, const char* name);
extern int sceGnmInsertPopMarker(unsigned* cmdbuf, unsigned size);
extern int sceGnmAddEqEvent(u64 queue, u64 id, void* udata);
extern int sceGnmSetCsShader(unsigned* cmdbuf, unsigned size, const unsigned* cs_regs);
extern int sceGnmDispatchDirect(unsigned* cmdbuf, unsigned size, unsigned groups_x,
                                unsigned groups_y, unsigned groups_z, unsigned flags);

extern int sceGnmDrawIndexAuto(unsigned* cmdbuf, unsigned size, unsigned index_count,
                               unsigned flags);

#include "demo_cs_fill.h"
#include "demo_cs_upscale_point.h"
#include "demo_fetch_object.h"
#include "demo_ps_gbuffer.h"
#include "demo_ps_gbuffer_heavy.h"
#include "demo_ps_gbuffer_texture.h"
#include "demo_ps_rectangle.h"
#include "demo_ps_veil.h"
#include "demo_vs_rectangle.h"
#include "demo_vs_scene_rectangle.h"
#include "demo_vs_triangle.h"
#include "demo_vs_object.h"
#include "demo_vs_quad.h"
#include "demo_vs_ui.h"
#include "scene.h"
#include "textured_rectangle.h"
#include "triangle.h"
extern int sceGnmDeleteEqEvent(u64 queue, u64 id);

#define GNM_EOP_INTERRUPT 64
#define GNM_FLIP_ARG 500
/* Frames drawn and flipped, each from the same command buffer. */
#define GNM_FRAMES DEMO_SCENE_FRAMES
/* Where the DMA and end-of-shader writes land, in words of the GPU values. */
#define GNM_FILL_AT 16
#define GNM_COPY_AT 32
#define GNM_DMA_WORDS 16
#define GNM_EOS_AT 48
#define GNM_FILL_VALUE 0x5A5A5A5Au
#define GNM_EOS_VALUE 0xE05u
/* The compute shader's code (256-byte aligned) and output, in words. */
#define GNM_CS_CODE_AT 256
#define GNM_CS_OUT_AT 512
#define GNM_CS_GROUPS 2
#define GNM_CS_WORDS (64 * GNM_CS_GROUPS)
/* The programs of the frame's draws, in words (256-byte aligned). */
#define GNM_VS_CODE_AT 1024
#define GNM_VS_RECTANGLE_CODE_AT 1536
#define GNM_PS_RECTANGLE_CODE_AT 1792
#define GNM_VS_UI_CODE_AT 2048
#define GNM_VS_OBJECT_CODE_AT 2304
#define GNM_FETCH_OBJECT_CODE_AT 2560
#define GNM_VS_QUAD_CODE_AT 2816
#define GNM_PS_GBUFFER_CODE_AT 3072
#define GNM_PS_GBUFFER_TEXTURE_CODE_AT 3328
#define GNM_CS_UPSCALE_POINT_CODE_AT 3584
#define GNM_VS_SCENE_RECTANGLE_CODE_AT 3840
/* The veil's program behind the triangle's vertex program, in the half of
 * its slot that program never used. */
#define GNM_PS_VEIL_CODE_AT 1280
/* Each program's slot, its trailer included. */
#define GNM_CODE_SLOT_BYTES 1024
/* The texture's row pitch in texels: linear aligned rows of 32-bit texels
 * are 64 bytes apart at least. */
#define GNM_TEXTURE_PITCH 16
/* A display buffer's bytes, rounded up to 64 KiB. */
#define GNM_BUFFER_BYTES                                                                           \
    ((DEMO_TRIANGLE_WIDTH * DEMO_TRIANGLE_HEIGHT * 4ull + 0xFFFFull) & ~0xFFFFull)
/* One page of values and shaders, one of the texture (which no GPU write
 * shares a page with), one of the frame's gate label (written by the guest
 * each frame), one of the moving object's buffers and the camera block
 * (written by the guest each frame), then the two display buffers. */
#define GNM_TEXTURE_OFFSET DEMO_PAGE
#define GNM_GATE_OFFSET (2 * DEMO_PAGE)
#define GNM_OBJECT_OFFSET (3 * DEMO_PAGE)
#define GNM_BUFFERS_OFFSET (4 * DEMO_PAGE)
/* The frame is drawn offscreen first, as a game does: its final (LDR)
 * target follows the display buffers; the G-buffer pass draws its albedo
 * there too (the lighting pass has read it before the tone mapping writes
 * the final frame), and its other four targets are one byte a pixel, as
 * small as the device's memory on a small machine wants them. Then the
 * G-buffer's depth (room for a tiled layout's padding) and the lit scene
 * colour (16-bit float channels, twice the bytes). */
#define GNM_SCENE_OFFSET (GNM_BUFFERS_OFFSET + 2 * GNM_BUFFER_BYTES)
#define GNM_GBUFFER_TARGETS 5
#define GNM_MATERIAL_BYTES ((DEMO_TRIANGLE_WIDTH * DEMO_TRIANGLE_HEIGHT + 0xFFFFull) & ~0xFFFFull)
#define GNM_MATERIALS_OFFSET (GNM_SCENE_OFFSET + GNM_BUFFER_BYTES)
#define GNM_DEPTH_OFFSET (GNM_MATERIALS_OFFSET + (GNM_GBUFFER_TARGETS - 1) * GNM_MATERIAL_BYTES)
#define GNM_LIT_OFFSET (GNM_DEPTH_OFFSET + 2 * GNM_BUFFER_BYTES)
/* The heavy background shader (bench_steps.c) and its trailer take pages
 * of their own. */
#define GNM_HEAVY_OFFSET (GNM_LIT_OFFSET + 2 * GNM_BUFFER_BYTES)
#define GNM_HEAVY_BYTES (4 * DEMO_PAGE)
#define GNM_MEMORY (GNM_HEAVY_OFFSET + GNM_HEAVY_BYTES)
/* The object's page, in bytes: its four corners (four floats each), the
 * vertex buffer table (one V#), its indices (64 of 16 bits, zero past the
 * square's strip), its constant buffer (96 bytes: offset and depth, then
 * the colour) and the camera block (864 bytes). */
#define GNM_OBJECT_VERTICES_AT 0
#define GNM_OBJECT_TABLE_AT 64
#define GNM_OBJECT_INDICES_AT 128
#define GNM_OBJECT_INDEX_SLOTS 64
#define GNM_OBJECT_CONSTANTS_AT 256
#define GNM_OBJECT_CONSTANT_BYTES 96
#define GNM_CAMERA_AT 512
#define GNM_CAMERA_FLOATS 216
/* A DMA_DATA packet moves at most 2 MiB - 1 bytes: the background is
 * filled in pieces of 1 MiB. */
#define GNM_FILL_PIECE (1u << 20)

static unsigned demo_dcb[4096];
/* GPU-visible memory, as a game's labels live in. */
static volatile unsigned* demo_gpu_values;
static int demo_eop_tag;
/* The frame's gate: 0 holds the command processor at the start of the
 * frame, 1 lets it go on. */
static volatile unsigned* demo_gate;

static unsigned* demo_write_data(unsigned* p, volatile unsigned* target, unsigned value) {
    const u64 address = (u64)target;
    p[0] = 0xC0033700u; /* WRITE_DATA, 5 dwords */
    p[1] = 0x500u;      /* to memory, confirmed */
    p[2] = (unsigned)address;
    p[3] = (unsigned)(address >> 32);
    p[4] = value;
    return p + 5;
}

/* DMA_DATA between guest memory (source select 0) or from the packet's
 * data word (source select 2) to guest memory. */
static unsigned* demo_dma(unsigned* p, unsigned source_select, u64 source,
                          volatile unsigned* target, unsigned bytes) {
    const u64 address = (u64)target;
    p[0] = 0xC0055000u; /* DMA_DATA, 7 dwords */
    p[1] = source_select << 29;
    p[2] = (unsigned)source;
    p[3] = (unsigned)(source >> 32);
    p[4] = (unsigned)address;
    p[5] = (unsigned)(address >> 32);
    p[6] = bytes;
    return p + 7;
}

/* WAIT_REG_MEM until the word in memory equals the value. */
static unsigned* demo_wait_equal(unsigned* p, volatile unsigned* label, unsigned value) {
    const u64 address = (u64)label;
    p[0] = 0xC0053C00u;  /* WAIT_REG_MEM, 7 dwords */
    p[1] = 3u | 1u << 4; /* equal, memory */
    p[2] = (unsigned)address;
    p[3] = (unsigned)(address >> 32);
    p[4] = value;
    p[5] = 0xFFFFFFFFu; /* mask */
    p[6] = 10;          /* poll interval */
    return p + 7;
}

/* An end-of-shader event that stores a data word. */
static unsigned* demo_eos_data(unsigned* p, volatile unsigned* target, unsigned value) {
    const u64 address = (u64)target;
    p[0] = 0xC0034800u; /* EVENT_WRITE_EOS, 5 dwords */
    p[1] = 0x052Fu;
    p[2] = (unsigned)address;
    p[3] = ((unsigned)(address >> 32) & 0xFFFFu) | 2u << 29;
    p[4] = value;
    return p + 5;
}

/* An end-of-pipe event that only raises the interrupt. */
static unsigned* demo_eop_event(unsigned* p) {
    p[0] = 0xC0044700u; /* EVENT_WRITE_EOP, 6 dwords */
    p[1] = 0x0504u;     /* cache flush and invalidate at end of pipe */
    p[2] = 0;
    p[3] = 1u << 24; /* interrupt, no data */
    p[4] = 0;
    p[5] = 0;
    return p + 6;
}

/* A shader's code behind its "OrbShdr" trailer, in GPU memory. The hash
 * (FNV-1a of the words) names the program in the shader caches, so it
 * changes with the code. */
static void demo_place_program(unsigned at, const unsigned* program, unsigned count) {
    volatile unsigned* code = &demo_gpu_values[at];
    unsigned hash = 2166136261u;
    for (unsigned i = 0; i < count; ++i) {
        code[i] = program[i];
        hash = (hash ^ program[i]) * 16777619u;
    }
    volatile unsigned char* trailer = (volatile unsigned char*)(code + count);
    const char signature[7] = {'O', 'r', 'b', 'S', 'h', 'd', 'r'};
    for (int i = 0; i < 7; ++i) {
        trailer[i] = (unsigned char)signature[i];
    }
    trailer[7] = 0;
    volatile unsigned* words = (volatile unsigned*)(trailer + 8);
    words[0] = (count * 4) << 8; /* length in bytes, bits 8-31 */
    words[1] = 0;
    words[2] = hash;
    words[3] = 0;
}

/* A program into its slot of the first page, checked to fit there with
 * its trailer. */
#define DEMO_PLACE(at, program)                                                                    \
    do {                                                                                           \
        _Static_assert(sizeof(program) + 32 <= GNM_CODE_SLOT_BYTES,                                \
                       #program " and its trailer fit its slot");                                  \
        demo_place_program(at, program, sizeof(program) / 4);                                      \
    } while (0)

static void demo_place_cs(void) {
    DEMO_PLACE(GNM_CS_CODE_AT, demo_cs_fill);
    for (int i = 0; i < GNM_CS_WORDS; ++i) {
        demo_gpu_values[GNM_CS_OUT_AT + i] = 0;
    }
}

/* The output's V# as user data, the program and a dispatch of two groups. */
static unsigned* demo_dispatch(unsigned* p) {
    const u64 out = (u64)&demo_gpu_values[GNM_CS_OUT_AT];
    p[0] = 0xC0087600u; /* SET_SH_REG, 9 dwords */
    p[1] = 0x240u;      /* COMPUTE_USER_DATA_0 */
    p[2] = (unsigned)out;
    p[3] = (unsigned)(out >> 32) & 0xFFFu;
    p[4] = GNM_CS_WORDS * 4;
    p[5] = (4u | 5u << 3 | 6u << 6 | 7u << 9) | 4u << 12 | 4u << 15; /* raw 32-bit words */
    for (int i = 6; i < 10; ++i) {
        p[i] = 0;
    }
    p += 10;
    const u64 code = (u64)&demo_gpu_values[GNM_CS_CODE_AT];
    /* Address, RSRC1, RSRC2 (16 user SGPRs, workgroup id x), 64 threads. */
    const unsigned regs[7] = {
        (unsigned)(code >> 8), (unsigned)(code >> 40), 0x002C0041u, 0xA0u, 64, 1, 1};
    check(sceGnmSetCsShader(p, 25, regs) == 0,
          "gnm: the compute shader builder writes its packets");
    p += 25;
    check(sceGnmDispatchDirect(p, 9, GNM_CS_GROUPS, 1, 1, 0) == 0,
          "gnm: the dispatch builder writes its packets");
    return p + 9;
}

/* A pixel and a vertex program (at those words of the GPU values), each
 * with 32 VGPRs and 16 user SGPRs. */
static unsigned* demo_set_programs(unsigned* p, unsigned ps_at, unsigned vs_at) {
    const unsigned programs[2][2] = {{0x2C08u, 0}, {0x2C48u, 1}}; /* PS, VS */
    for (int i = 0; i < 2; ++i) {
        const u64 code = (u64)&demo_gpu_values[programs[i][1] ? vs_at : ps_at];
        p = demo_sh_reg(p, programs[i][0], (unsigned)(code >> 8));
        p = demo_sh_reg(p, programs[i][0] + 1, (unsigned)(code >> 40));
        p = demo_sh_reg(p, programs[i][0] + 2, 7);       /* RSRC1: 32 VGPRs */
        p = demo_sh_reg(p, programs[i][0] + 3, 16 << 1); /* RSRC2: 16 user SGPRs */
    }
    return p;
}

/* Colour target formats (CB_COLORn_INFO): linear 8_8_8_8 unorm with red
 * or blue in the low byte, and linear 16_16_16_16 float. */
#define GNM_INFO_RGBA8 (10u << 2 | 1u << 7)
#define GNM_INFO_R8 (1u << 2 | 1u << 7)
#define GNM_INFO_BGRA8 (GNM_INFO_RGBA8 | 1u << 11)
#define GNM_INFO_RGBA16F (12u << 2 | 1u << 7 | 7u << 8)
/* Texture formats (T# word 1): 8_8_8_8 unorm and 16_16_16_16 float. */
#define GNM_TEXTURE_RGBA8 (10u << 20)
#define GNM_TEXTURE_RGBA16F (12u << 20 | 7u << 26)
/* A colour target slot's registers are 15 apart. */
#define GNM_CB_SLOT(slot, reg) ((reg) + 15u * (slot))

/* One 1920 x 1080 colour target in a slot (0 to 7). */
static unsigned* demo_target_slot(unsigned* p, unsigned slot, void* target, unsigned info) {
    const u64 base = (u64)target;
    const unsigned width = DEMO_TRIANGLE_WIDTH;
    const unsigned height = DEMO_TRIANGLE_HEIGHT;
    p = demo_context_reg(p, GNM_CB_SLOT(slot, 0xA318), (unsigned)(base >> 8)); /* BASE */
    p = demo_context_reg(p, GNM_CB_SLOT(slot, 0xA319), width / 8 - 1);         /* PITCH */
    p = demo_context_reg(p, GNM_CB_SLOT(slot, 0xA31A), width * height / 64 - 1);
    p = demo_context_reg(p, GNM_CB_SLOT(slot, 0xA31B), 0); /* VIEW */
    return demo_context_reg(p, GNM_CB_SLOT(slot, 0xA31C), target != 0 ? info : 0);
}

/* The depth target (32-bit float), or none, and the depth test: control
 * is DB_DEPTH_CONTROL (test on in bit 1, writes in bit 2, the function in
 * bits 4-6). */
static unsigned* demo_depth_target(unsigned* p, void* depth, unsigned control) {
    const unsigned base = (unsigned)((u64)depth >> 8);
    const unsigned width = DEMO_TRIANGLE_WIDTH;
    const unsigned height = DEMO_TRIANGLE_HEIGHT;
    p = demo_context_reg(p, 0xA010, depth != 0 ? 3 : 0); /* DB_Z_INFO: Z32_FLOAT */
    p = demo_context_reg(p, 0xA011, 0);                  /* DB_STENCIL_INFO: none */
    p = demo_context_reg(p, 0xA012, base);               /* DB_Z_READ_BASE */
    p = demo_context_reg(p, 0xA014, base);               /* DB_Z_WRITE_BASE */
    p = demo_context_reg(p, 0xA016, (width / 8 - 1) | (height / 8 - 1) << 11); /* SIZE */
    p = demo_context_reg(p, 0xA017, width * height / 64 - 1);                  /* SLICE */
    p = demo_context_reg(p, 0xA002, 0);                                        /* DB_DEPTH_VIEW */
    return demo_context_reg(p, 0xA200, depth != 0 ? control : 0);
}

/* A 1920 x 1080 colour target in slot 0 (the other slots unbound) with a
 * viewport and scissors of the whole target, depths 0 to 1. */
static unsigned* demo_color_target(unsigned* p, void* target, unsigned info) {
    const unsigned width = DEMO_TRIANGLE_WIDTH;
    const unsigned height = DEMO_TRIANGLE_HEIGHT;
    p = demo_context_reg(p, 0xA202, 0xCCu << 16 | 1u << 4); /* CB_COLOR_CONTROL: copy */
    p = demo_context_reg(p, 0xA08E, 0xF);                   /* CB_TARGET_MASK */
    p = demo_context_reg(p, 0xA08F, 0xF);                   /* CB_SHADER_MASK */
    p = demo_target_slot(p, 0, target, info);
    for (unsigned slot = 1; slot < GNM_GBUFFER_TARGETS; ++slot) {
        p = demo_target_slot(p, slot, 0, 0);
    }
    p = demo_context_reg(p, 0xA1C5, 9);       /* SPI_SHADER_COL_FORMAT: 32_ABGR */
    p = demo_context_reg(p, 0xA1B3, 1u << 1); /* SPI_PS_INPUT_ENA */
    p = demo_context_reg(p, 0xA1B4, 1u << 1); /* SPI_PS_INPUT_ADDR */
    p = demo_context_reg(p, 0xA1B6, 1);       /* SPI_PS_IN_CONTROL: one input */
    p = demo_context_reg(p, 0xA191, 0);       /* SPI_PS_INPUT_CNTL_0 */
    for (unsigned i = 0; i < 4; ++i) {        /* x scale and offset, then y's */
        p = demo_context_reg(p, 0xA10F + i,
                             demo_float_bits((float)(i < 2 ? width : height) / 2.0f));
    }
    p = demo_context_reg(p, 0xA10F + 4, demo_float_bits(0.5f)); /* z scale */
    p = demo_context_reg(p, 0xA10F + 5, demo_float_bits(0.5f)); /* z offset */
    p = demo_context_reg(p, 0xA0B4, demo_float_bits(0.0f));     /* PA_SC_VPORT_ZMIN_0 */
    p = demo_context_reg(p, 0xA0B5, demo_float_bits(1.0f));     /* PA_SC_VPORT_ZMAX_0 */
    p = demo_context_reg(p, 0xA206, 0x3F);                      /* PA_CL_VTE_CNTL */
    const unsigned br = height << 16 | width;
    p = demo_context_reg(p, 0xA00D, br);       /* screen scissor BR */
    p = demo_context_reg(p, 0xA081, 1u << 31); /* window TL, no offset */
    p = demo_context_reg(p, 0xA082, br);       /* window BR */
    p = demo_context_reg(p, 0xA091, br);       /* generic BR */
    return p;
}

/* The G-buffer pass's targets: five colour targets (the first holds the
 * albedo the lighting pass reads, the others one material term each) and
 * the depth target, written by every draw in the sequence they come (the
 * test always passes). */
static unsigned* demo_gbuffer_targets(unsigned* p, void* albedo, char* materials, void* depth) {
    p = demo_color_target(p, albedo, GNM_INFO_RGBA8);
    for (unsigned slot = 1; slot < GNM_GBUFFER_TARGETS; ++slot) {
        p = demo_target_slot(p, slot, materials + (slot - 1) * GNM_MATERIAL_BYTES, GNM_INFO_R8);
    }
    p = demo_context_reg(p, 0xA08E, 0xFFFFF); /* CB_TARGET_MASK: five targets */
    p = demo_context_reg(p, 0xA08F, 0xFFFFF); /* CB_SHADER_MASK */
    p = demo_context_reg(p, 0xA1C5, 0x99999); /* SPI_SHADER_COL_FORMAT: 32_ABGR each */
    return demo_depth_target(p, depth, 1u << 1 | 1u << 2 | 7u << 4);
}

static unsigned* demo_primitive_type(unsigned* p, unsigned type) {
    p[0] = 0xC0017900u;       /* SET_UCONFIG_REG */
    p[1] = 0xC242u - 0xC000u; /* VGT_PRIMITIVE_TYPE */
    p[2] = type;              /* 4 triangle list, 6 triangle strip */
    return p + 3;
}

static void demo_buffer_sharp(const volatile void* base, unsigned records, unsigned formats,
                              unsigned v[4]);

/* The camera block's V# (in the object's page) as the vertex program's user
 * data first to first + 3: the static scene's programs scale their corners
 * by its projection. */
static unsigned* demo_camera_user_data(unsigned* p, const volatile unsigned char* object,
                                       unsigned first) {
    unsigned v[4];
    demo_buffer_sharp(object + GNM_CAMERA_AT, GNM_CAMERA_FLOATS / 4, 4u << 12 | 4u << 15, v);
    for (unsigned i = 0; i < 4; ++i) { /* SPI_SHADER_USER_DATA_VS_<first + i> */
        p = demo_sh_reg(p, 0x2C4C + first + i, v[i]);
    }
    return p;
}

/* An indexed draw of count 16-bit indices from the object's index buffer
 * (0, 1, 2, 3, then 3 up to DEMO_OBJECT_INDICES, then zeros), of which it
 * may read size. Every scene draw is a mesh of more than six indices, as a
 * game's are, so that the upscaler's jitter reaches it: the triangle's
 * list and the strips of the rectangle and the object end in degenerate
 * triangles, which draw nothing. Returns through count_word where the
 * index count lies, for a draw whose count changes. */
static unsigned* demo_draw_indexed(unsigned* p, const volatile unsigned char* object, unsigned size,
                                   unsigned count, unsigned** count_word) {
    p[0] = 0xC0002A00u; /* INDEX_TYPE: 16-bit */
    p[1] = 0;
    p += 2;
    const u64 indices = (u64)(object + GNM_OBJECT_INDICES_AT);
    p[0] = 0xC0042700u; /* DRAW_INDEX_2 */
    p[1] = size;        /* the index buffer's size in indices */
    p[2] = (unsigned)indices;
    p[3] = (unsigned)(indices >> 32);
    p[4] = count;
    p[5] = 0; /* indices from memory */
    if (count_word) {
        *count_word = &p[4];
    }
    return p + 6;
}

/* The triangle of triangle.h into the current targets: its vertex
 * program (with the camera block, user data 0 to 3), a pixel program and an
 * indexed draw of its three corners. */
static unsigned* demo_draw_triangle(unsigned* p, unsigned ps_at,
                                    const volatile unsigned char* object) {
    p = demo_set_programs(p, ps_at, GNM_VS_CODE_AT);
    p = demo_camera_user_data(p, object, 0);
    p = demo_primitive_type(p, 4);
    return demo_draw_indexed(p, object, GNM_OBJECT_INDEX_SLOTS, DEMO_TRIANGLE_INDICES, 0);
}

/* The corners of a rectangle in target pixels as the vertex programs'
 * clip-space left, top, right and bottom (user data 0 to 3). */
static unsigned* demo_corners(unsigned* p, const float corners[2][2]) {
    const float half[2] = {DEMO_TRIANGLE_WIDTH / 2.0f, DEMO_TRIANGLE_HEIGHT / 2.0f};
    for (unsigned i = 0; i < 4; ++i) { /* SPI_SHADER_USER_DATA_VS_0..3 */
        const float xy = corners[i / 2][i % 2];
        p = demo_sh_reg(p, 0x2C4C + i, demo_float_bits(xy / half[i % 2] - 1.0f));
    }
    return p;
}

/* The G-buffer's background: a flat rectangle over the whole target, far
 * behind everything, first in the pass (the targets' old contents never
 * show). */
static unsigned demo_background_ps_at = GNM_PS_GBUFFER_CODE_AT;
/* The background's colour words in the frame's command buffer. */
static unsigned* demo_background_rgba_words[4];
static unsigned* demo_draw_background(unsigned* p) {
    static const float whole[2][2] = {{0.0f, 0.0f},
                                      {(float)DEMO_TRIANGLE_WIDTH, (float)DEMO_TRIANGLE_HEIGHT}};
    p = demo_set_programs(p, demo_background_ps_at, GNM_VS_QUAD_CODE_AT);
    p = demo_corners(p, whole);
    p = demo_sh_reg(p, 0x2C4C + 4, demo_float_bits(DEMO_BACKGROUND_Z));
    for (unsigned c = 0; c < 4; ++c) { /* SPI_SHADER_USER_DATA_VS_8..11 */
        p = demo_sh_reg(p, 0x2C4C + 8 + c, demo_float_bits(demo_triangle_background[c] / 255.0f));
        demo_background_rgba_words[c] = p - 1;
    }
    p = demo_primitive_type(p, 6);
    check(sceGnmDrawIndexAuto(p, 7, 4, 0) == 0,
          "gnm: the background's draw builder writes its packets");
    return p + 7;
}

/* CB_BLEND0_CONTROL: off, or the colour as source x its alpha + target x
 * (1 - source alpha), the target's alpha kept (separate alpha: zero x
 * source + one x target). */
#define GNM_BLEND_OFF 0u
#define GNM_BLEND_OVER (4u | 5u << 8 | 0u << 16 | 1u << 24 | 1u << 29 | 1u << 30)

/* The veil's alpha word in the frame's command buffer, which the guest
 * sets each frame. */
static unsigned* demo_veil_alpha_word;

/* The veil of scene.h, blended over the current target: the background's
 * vertex program with its corners a third of the veil's height apart (the
 * strip's eight vertices make three quads down), the veil's colour and
 * alpha as parameter 0. */
static unsigned* demo_draw_veil(unsigned* p) {
    const float third = (demo_veil_xy[1][1] - demo_veil_xy[0][1]) / 3.0f;
    const float corners[2][2] = {{demo_veil_xy[0][0], demo_veil_xy[0][1]},
                                 {demo_veil_xy[1][0], demo_veil_xy[0][1] + third}};
    p = demo_set_programs(p, GNM_PS_VEIL_CODE_AT, GNM_VS_QUAD_CODE_AT);
    p = demo_corners(p, corners);
    p = demo_sh_reg(p, 0x2C4C + 4, demo_float_bits(0.0f));
    for (unsigned c = 0; c < 4; ++c) { /* SPI_SHADER_USER_DATA_VS_8..11 */
        p = demo_sh_reg(p, 0x2C4C + 8 + c, demo_float_bits(demo_veil_rgba[c] / 255.0f));
    }
    demo_veil_alpha_word = p - 1;
    p = demo_context_reg(p, 0xA1E0, GNM_BLEND_OVER);
    p = demo_primitive_type(p, 6);
    check(sceGnmDrawIndexAuto(p, 7, DEMO_VEIL_VERTICES, 0) == 0,
          "gnm: the veil's draw builder writes its packets");
    return demo_context_reg(p + 7, 0xA1E0, GNM_BLEND_OFF);
}

/* After the transparent work a game composites full-frame effects into
 * the lit scene (fog, light shafts): a full-frame quad, blended, whose
 * density here is zero, so the picture stays as it is. It is the draw at
 * which the upscaler builds its reactive mask from what the veil changed
 * (at the game's own size the native upscale builds it too). */
static unsigned* demo_draw_composite(unsigned* p) {
    static const float whole[2][2] = {{0.0f, 0.0f},
                                      {(float)DEMO_TRIANGLE_WIDTH, (float)DEMO_TRIANGLE_HEIGHT}};
    p = demo_set_programs(p, GNM_PS_VEIL_CODE_AT, GNM_VS_QUAD_CODE_AT);
    p = demo_corners(p, whole);
    p = demo_sh_reg(p, 0x2C4C + 4, demo_float_bits(0.0f));
    for (unsigned c = 0; c < 4; ++c) { /* SPI_SHADER_USER_DATA_VS_8..11: no fog */
        p = demo_sh_reg(p, 0x2C4C + 8 + c, 0);
    }
    p = demo_context_reg(p, 0xA1E0, GNM_BLEND_OVER);
    p = demo_primitive_type(p, 6);
    check(sceGnmDrawIndexAuto(p, 7, 4, 0) == 0,
          "gnm: the composite's draw builder writes its packets");
    return demo_context_reg(p + 7, 0xA1E0, GNM_BLEND_OFF);
}

/* The bar's right edge word in the frame's command buffer (its clip-space
 * right), which the guest sets each frame. */
static unsigned* demo_hud_bar_right_word;

/* A flat rectangle over the current target, blending off: the
 * background's vertex program with its corners and colour, the veil's
 * pixel program. */
static unsigned* demo_draw_flat(unsigned* p, const float corners[2][2],
                                const unsigned char rgba[4]) {
    p = demo_set_programs(p, GNM_PS_VEIL_CODE_AT, GNM_VS_QUAD_CODE_AT);
    p = demo_corners(p, corners);
    p = demo_sh_reg(p, 0x2C4C + 4, demo_float_bits(0.0f));
    for (unsigned c = 0; c < 4; ++c) { /* SPI_SHADER_USER_DATA_VS_8..11 */
        p = demo_sh_reg(p, 0x2C4C + 8 + c, demo_float_bits(rgba[c] / 255.0f));
    }
    return p;
}

/* The HUD's gauge of scene.h: its track, then the bar over it, whose right
 * edge (user data 2) the guest sets each frame. */
static unsigned* demo_draw_hud(unsigned* p) {
    p = demo_draw_flat(p, demo_hud_track_xy, demo_hud_track_rgba);
    p = demo_primitive_type(p, 6);
    check(sceGnmDrawIndexAuto(p, 7, 4, 0) == 0,
          "gnm: the HUD track's draw builder writes its packets");
    p = demo_draw_flat(p + 7, demo_hud_track_xy, demo_hud_bar_rgba);
    p = demo_sh_reg(p, 0x2C4C + 2, 0);
    demo_hud_bar_right_word = p - 1;
    p = demo_primitive_type(p, 6);
    check(sceGnmDrawIndexAuto(p, 7, 4, 0) == 0,
          "gnm: the HUD bar's draw builder writes its packets");
    return p + 7;
}

/* A texture's T#: 2D, linear aligned, one level, the identity swizzle;
 * formats holds the data and number format bits of word 1. */
static void demo_texture_sharp(const volatile void* texels, unsigned width, unsigned height,
                               unsigned pitch, unsigned formats, unsigned t[8]) {
    const u64 address = (u64)texels >> 8;
    t[0] = (unsigned)address;
    t[1] = ((unsigned)(address >> 32) & 0x3Fu) | formats;
    t[2] = (width - 1) | (height - 1) << 14;
    t[3] = (4u | 5u << 3 | 6u << 6 | 7u << 9) | 8u << 20 | 9u << 28; /* xyzw, linear, 2D */
    t[4] = (pitch - 1) << 13;
    for (int i = 5; i < 8; ++i) {
        t[i] = 0;
    }
}

/* The texels of textured_rectangle.h, row by row. */
static void demo_place_texture(volatile unsigned char* texels) {
    for (int y = 0; y < DEMO_TEXTURE_SIZE; ++y) {
        for (int x = 0; x < DEMO_TEXTURE_SIZE; ++x) {
            for (int c = 0; c < 4; ++c) {
                texels[(y * GNM_TEXTURE_PITCH + x) * 4 + c] =
                    demo_texture_rgba[y * DEMO_TEXTURE_SIZE + x][c];
            }
        }
    }
}

/* What a textured rectangle samples: a linear texture of size x height
 * texels, rows pitch texels apart, in the formats of T# word 1. */
struct demo_texture {
    const volatile void* texels;
    unsigned width;
    unsigned height;
    unsigned pitch;
    unsigned formats;
};

/* A textured rectangle with the current targets and viewport: the vertex
 * program at vs_at and the pixel program at ps_at, its corners in clip
 * space as the vertex shader's user data (left, top, right, bottom), the
 * camera block's V# as user data 4 to 7 when camera (the object's page) is
 * given (the scene's rectangle), the texture's T# and a point-sampling S#
 * (clamped to the last texel) as the pixel shader's, and a four-vertex
 * triangle strip. */
static unsigned* demo_draw_rectangle(unsigned* p, unsigned vs_at, unsigned ps_at,
                                     const float corners[2][2], const struct demo_texture* texture,
                                     const volatile unsigned char* camera) {
    p = demo_set_programs(p, ps_at, vs_at);
    p = demo_corners(p, corners);
    if (camera) {
        p = demo_camera_user_data(p, camera, 4);
    }
    unsigned sharps[12];
    demo_texture_sharp(texture->texels, texture->width, texture->height, texture->pitch,
                       texture->formats, sharps);
    sharps[8] = 2u | 2u << 3 | 2u << 6; /* clamp x, y, z to the last texel */
    sharps[9] = 0;
    sharps[10] = 0; /* point magnification and minification, no mips */
    sharps[11] = 0;
    for (unsigned i = 0; i < 12; ++i) { /* SPI_SHADER_USER_DATA_PS_4..15 */
        p = demo_sh_reg(p, 0x2C0C + 4 + i, sharps[i]);
    }
    p = demo_primitive_type(p, 6);
    if (camera) { /* the scene's: a mesh */
        return demo_draw_indexed(p, camera, GNM_OBJECT_INDEX_SLOTS, DEMO_OBJECT_INDICES, 0);
    }
    check(sceGnmDrawIndexAuto(p, 7, 4, 0) == 0,
          "gnm: the rectangle's draw builder writes its packets");
    return p + 7;
}

/* A buffer's V#: 16-byte records of 32-bit words (dfmt and nfmt as the
 * loads read them). */
static void demo_buffer_sharp(const volatile void* base, unsigned records, unsigned formats,
                              unsigned v[4]) {
    const u64 address = (u64)base;
    v[0] = (unsigned)address;
    v[1] = ((unsigned)(address >> 32) & 0xFFFFu) | 16u << 16;
    v[2] = records;
    v[3] = (4u | 5u << 3 | 6u << 6 | 7u << 9) | formats;
}

/* The index count word of the object's draw, which the guest sets each
 * frame. */
static unsigned* demo_object_index_count;

/* The moving object: the fetch subroutine and vertex table (user data 0
 * to 3), the object's constant buffer (4 to 7) and the camera block (8 to
 * 11) for its vertex program, and an indexed triangle strip of its four
 * indices. */
static unsigned* demo_draw_object(unsigned* p, volatile unsigned char* object) {
    p = demo_set_programs(p, GNM_PS_GBUFFER_CODE_AT, GNM_VS_OBJECT_CODE_AT);
    unsigned user[12];
    const u64 fetch = (u64)&demo_gpu_values[GNM_FETCH_OBJECT_CODE_AT];
    const u64 table = (u64)(object + GNM_OBJECT_TABLE_AT);
    user[0] = (unsigned)fetch;
    user[1] = (unsigned)(fetch >> 32);
    user[2] = (unsigned)table;
    user[3] = (unsigned)(table >> 32);
    const unsigned raw = 4u << 12 | 4u << 15; /* 32-bit words */
    demo_buffer_sharp(object + GNM_OBJECT_CONSTANTS_AT, GNM_OBJECT_CONSTANT_BYTES / 16, raw,
                      user + 4);
    demo_buffer_sharp(object + GNM_CAMERA_AT, GNM_CAMERA_FLOATS / 4, raw, user + 8);
    for (unsigned i = 0; i < 12; ++i) { /* SPI_SHADER_USER_DATA_VS_0..11 */
        p = demo_sh_reg(p, 0x2C4C + i, user[i]);
    }
    p = demo_primitive_type(p, 6);
    return demo_draw_indexed(p, object, DEMO_OBJECT_INDICES, DEMO_OBJECT_INDICES,
                             &demo_object_index_count);
}

/* The object's corners (a square of DEMO_OBJECT_SIZE pixels from its top
 * left, in clip units), the V# of that vertex buffer in the table, and
 * its indices (a strip of two triangles ending in degenerate ones, zero
 * after them). */
static void demo_place_object(volatile unsigned char* object) {
    volatile float* corners = (volatile float*)(object + GNM_OBJECT_VERTICES_AT);
    const float size[2] = {DEMO_OBJECT_SIZE / (DEMO_TRIANGLE_WIDTH / 2.0f),
                           DEMO_OBJECT_SIZE / (DEMO_TRIANGLE_HEIGHT / 2.0f)};
    for (int i = 0; i < 4; ++i) {
        corners[i * 4 + 0] = (float)(i & 1) * size[0];
        corners[i * 4 + 1] = (float)(i >> 1) * size[1];
        corners[i * 4 + 2] = 0.0f;
        corners[i * 4 + 3] = 1.0f;
    }
    unsigned table[4];
    demo_buffer_sharp(corners, 4, 7u << 12 | 14u << 15, table); /* 32_32_32_32 float */
    volatile unsigned* words = (volatile unsigned*)(object + GNM_OBJECT_TABLE_AT);
    for (int i = 0; i < 4; ++i) {
        words[i] = table[i];
    }
    volatile unsigned short* indices = (volatile unsigned short*)(object + GNM_OBJECT_INDICES_AT);
    for (int i = 0; i < GNM_OBJECT_INDEX_SLOTS; ++i) {
        indices[i] = i < DEMO_OBJECT_INDICES ? (i < 3 ? i : 3) : 0;
    }
}

/* What changes from frame to frame, written before the frame is
 * submitted: the object's offset (its constant buffer), the camera block
 * with this frame's projection, the object's index count, the veil's
 * alpha and the HUD bar's length. One frame
 * holds a camera block that is not finite, the next an index count past
 * the object's index buffer. */
static void demo_update_scene(volatile unsigned char* object, int frame) {
    volatile float* constants = (volatile float*)(object + GNM_OBJECT_CONSTANTS_AT);
    for (int i = 0; i < GNM_OBJECT_CONSTANT_BYTES / 4; ++i) {
        constants[i] = 0.0f;
    }
    constants[0] = demo_object_x(frame) / (DEMO_TRIANGLE_WIDTH / 2.0f) - 1.0f;
    constants[1] = (float)DEMO_OBJECT_Y / (DEMO_TRIANGLE_HEIGHT / 2.0f) - 1.0f;
    constants[2] = DEMO_OBJECT_Z;
    for (int c = 0; c < 4; ++c) {
        constants[4 + c] = demo_object_rgba[c] / 255.0f;
    }
    volatile float* camera = (volatile float*)(object + GNM_CAMERA_AT);
    for (int i = 0; i < GNM_CAMERA_FLOATS; ++i) {
        camera[i] = 0.0f;
    }
    camera[0] = DEMO_CAMERA_MARKER;
    camera[1] = 1.0f / DEMO_CAMERA_MARKER;
    camera[4] = (float)DEMO_TRIANGLE_WIDTH;
    camera[5] = (float)DEMO_TRIANGLE_HEIGHT;
    for (int row = 0; row < 3; ++row) { /* the view and its inverse: identity */
        camera[8 + row * 4 + row] = 1.0f;
        camera[180 + row * 4 + row] = 1.0f;
    }
    camera[52] = demo_projection_scale(frame);
    camera[57] = demo_projection_scale(frame);
    camera[62] = DEMO_CAMERA_P22;
    camera[63] = DEMO_CAMERA_P23;
    if (frame == DEMO_BAD_CAMERA_FRAME) {
        camera[11] = __builtin_inff(); /* the view's x translation */
    }
    *demo_object_index_count =
        frame == DEMO_LONG_INDEX_FRAME ? DEMO_LONG_INDEX_COUNT : DEMO_OBJECT_INDICES;
    *demo_veil_alpha_word = demo_float_bits((float)demo_veil_alpha(frame) / 255.0f);
    *demo_hud_bar_right_word =
        demo_float_bits(demo_hud_bar_right(frame) / (DEMO_TRIANGLE_WIDTH / 2.0f) - 1.0f);
}

/* The post-processing dispatch that marks the frame's upscale point: one
 * group of the demo's do-nothing compute shader. */
static unsigned* demo_dispatch_upscale_point(unsigned* p) {
    const u64 code = (u64)&demo_gpu_values[GNM_CS_UPSCALE_POINT_CODE_AT];
    const unsigned regs[7] = {
        (unsigned)(code >> 8), (unsigned)(code >> 40), 0x002C0041u, 0xA0u, 64, 1, 1};
    check(sceGnmSetCsShader(p, 25, regs) == 0,
          "gnm: the upscale point's compute shader builder writes its packets");
    p += 25;
    check(sceGnmDispatchDirect(p, 9, 1, 1, 1, 0) == 0,
          "gnm: the upscale point's dispatch builder writes its packets");
    return p + 9;
}

/* The flip request: a 64-dword NOP naming a plain flip. */
static unsigned* demo_flip_request(unsigned* p) {
    for (int i = 0; i < 64; ++i) {
        p[i] = 0x80000000u;
    }
    p[0] = 0xC03E1000u;
    p[1] = 0x68750777u;
    return p + 64;
}

/* The colour the triangle of triangle.h has at the centre of pixel (x, y):
 * its corners' colours blended by barycentric weights. */
static void demo_expected_pixel(int x, int y, unsigned char rgba[4]) {
    const float(*v)[2] = demo_triangle_xy;
    const float px = (float)x + 0.5f, py = (float)y + 0.5f;
    const float area =
        (v[1][0] - v[0][0]) * (v[2][1] - v[0][1]) - (v[2][0] - v[0][0]) * (v[1][1] - v[0][1]);
    const float w1 =
        ((px - v[0][0]) * (v[2][1] - v[0][1]) - (v[2][0] - v[0][0]) * (py - v[0][1])) / area;
    const float w2 =
        ((v[1][0] - v[0][0]) * (py - v[0][1]) - (px - v[0][0]) * (v[1][1] - v[0][1])) / area;
    const float w0 = 1.0f - w1 - w2;
    for (int c = 0; c < 4; ++c) {
        const float value = w0 * demo_triangle_rgba[0][c] + w1 * demo_triangle_rgba[1][c] +
                            w2 * demo_triangle_rgba[2][c];
        rgba[c] = (unsigned char)(value + 0.5f);
    }
}

/* Points of the rendered offscreen frame read back from guest memory (red
 * first): one in the background, four well inside. */
static int demo_rendered_points_match(const volatile unsigned char* target) {
    static const int points[5][3] = {
        {20, 20, 0}, {960, 686, 1}, {960, 300, 1}, {500, 900, 1}, {1420, 900, 1}};
    int ok = 1;
    for (int i = 0; i < 5; ++i) {
        unsigned char expected[4];
        if (points[i][2]) {
            demo_expected_pixel(points[i][0], points[i][1], expected);
        } else {
            for (int c = 0; c < 4; ++c) {
                expected[c] = demo_triangle_background[c];
            }
        }
        const volatile unsigned char* pixel =
            target + (points[i][1] * DEMO_TRIANGLE_WIDTH + points[i][0]) * 4;
        const unsigned char got[4] = {pixel[0], pixel[1], pixel[2], pixel[3]};
        for (int c = 0; c < 4; ++c) {
            const int difference = (int)got[c] - (int)expected[c];
            ok = ok && difference >= -3 && difference <= 3;
        }
    }
    return ok;
}

/* The frame's images in direct memory. */
struct demo_frame_images {
    void* display;                  /* display buffer 0 */
    void* scene;                    /* the lit, tone-mapped frame (LDR) */
    char* materials;                /* the G-buffer's four material targets */
    void* depth;                    /* the G-buffer's depth */
    void* lit;                      /* the lighting pass's scene colour */
    volatile unsigned char* object; /* the object's buffers, the camera block */
    const volatile void* texels;    /* the texture */
};

/* The frame as a game draws it: the G-buffer pass (background, triangle,
 * textured rectangle and the moving object into five targets and depth),
 * the lighting pass (the albedo into the scene colour, 16-bit float, over
 * the G-buffer's depth), the post-processing dispatch where the upscale
 * runs, the tone mapping into the offscreen frame, the UI over it, then the
 * display pass, whose rectangle program samples the whole offscreen frame
 * into the display buffer. */
static unsigned demo_build_frame(const struct demo_frame_images* images) {
    static const float whole[2][2] = {{0.0f, 0.0f},
                                      {(float)DEMO_TRIANGLE_WIDTH, (float)DEMO_TRIANGLE_HEIGHT}};
    const struct demo_texture texture = {images->texels, DEMO_TEXTURE_SIZE, DEMO_TEXTURE_SIZE,
                                         GNM_TEXTURE_PITCH, GNM_TEXTURE_RGBA8};
    const struct demo_texture albedo = {images->scene, DEMO_TRIANGLE_WIDTH, DEMO_TRIANGLE_HEIGHT,
                                        DEMO_TRIANGLE_WIDTH, GNM_TEXTURE_RGBA8};
    const struct demo_texture lit = {images->lit, DEMO_TRIANGLE_WIDTH, DEMO_TRIANGLE_HEIGHT,
                                     DEMO_TRIANGLE_WIDTH, GNM_TEXTURE_RGBA16F};
    const struct demo_texture scene = {images->scene, DEMO_TRIANGLE_WIDTH, DEMO_TRIANGLE_HEIGHT,
                                       DEMO_TRIANGLE_WIDTH, GNM_TEXTURE_RGBA8};
    unsigned* p = demo_dcb;
    check(sceGnmInsertPushMarker(p, 6, "abc") == 0, "gnm: the marker builder writes its packet");
    p += 6;
    p = demo_wait_equal(p, demo_gate, 1);
    p = demo_write_data(p, &demo_gpu_values[0], 0xC0FFEE);
    p = demo_write_data(p, &demo_gpu_values[1], 0xBEEF);
    p = demo_dma(p, 2, GNM_FILL_VALUE, &demo_gpu_values[GNM_FILL_AT], GNM_DMA_WORDS * 4);
    p = demo_dma(p, 0, (u64)&demo_gpu_values[GNM_FILL_AT], &demo_gpu_values[GNM_COPY_AT],
                 GNM_DMA_WORDS * 4);
    p = demo_dispatch(p);
    /* The G-buffer pass. */
    p = demo_gbuffer_targets(p, images->scene, images->materials, images->depth);
    p = demo_draw_background(p);
    p = demo_draw_triangle(p, GNM_PS_GBUFFER_CODE_AT, images->object);
    p = demo_draw_rectangle(p, GNM_VS_SCENE_RECTANGLE_CODE_AT, GNM_PS_GBUFFER_TEXTURE_CODE_AT,
                            demo_rectangle_xy, &texture, images->object);
    p = demo_draw_object(p, images->object);
    /* The lighting pass: the G-buffer's depth stays bound, tested (not
     * written) by a rectangle at depth 1 that passes everywhere. */
    p = demo_color_target(p, images->lit, GNM_INFO_RGBA16F);
    p = demo_depth_target(p, images->depth, 1u << 1 | 6u << 4); /* greater or equal */
    p = demo_context_reg(p, 0xA10F + 4, demo_float_bits(0.0f)); /* z scale */
    p = demo_context_reg(p, 0xA10F + 5, demo_float_bits(1.0f)); /* z offset */
    p = demo_draw_rectangle(p, GNM_VS_RECTANGLE_CODE_AT, GNM_PS_RECTANGLE_CODE_AT, whole, &albedo,
                            0);
    /* The transparent work over the lit scene, depth tested the same way. */
    p = demo_draw_veil(p);
    p = demo_draw_composite(p);
    p = demo_dispatch_upscale_point(p);
    /* Tone mapping into the offscreen frame, then the UI over it. */
    p = demo_color_target(p, images->scene, GNM_INFO_RGBA8);
    p = demo_depth_target(p, 0, 0);
    p = demo_draw_rectangle(p, GNM_VS_RECTANGLE_CODE_AT, GNM_PS_RECTANGLE_CODE_AT, whole, &lit, 0);
    p = demo_draw_rectangle(p, GNM_VS_UI_CODE_AT, GNM_PS_RECTANGLE_CODE_AT, demo_ui_xy, &texture,
                            0);
    p = demo_draw_hud(p);
    /* The display pass. */
    p = demo_color_target(p, images->display, GNM_INFO_BGRA8);
    p = demo_draw_rectangle(p, GNM_VS_RECTANGLE_CODE_AT, GNM_PS_RECTANGLE_CODE_AT, whole, &scene,
                            0);
    p = demo_eos_data(p, &demo_gpu_values[GNM_EOS_AT], GNM_EOS_VALUE);
    p = demo_eop_event(p);
    check(sceGnmInsertPopMarker(p, 6) == 0, "gnm: the closing marker builder writes its packet");
    p += 6;
    p = demo_flip_request(p);
    return (unsigned)(p - demo_dcb) * 4;
}

static int demo_wait_eop(u64 queue, u64 limit_us) {
    struct demo_kevent event;
    int count = 0;
    unsigned timeout_us = (unsigned)limit_us;
    const u64 start = sceKernelGetProcessTime();
    const int waited = sceKernelWaitEqueue(queue, &event, 1, &count, &timeout_us);
    demo_waited_us = demo_elapsed_us(start);
    return waited == 0 && count == 1 && event.ident == GNM_EOP_INTERRUPT &&
           event.udata == &demo_eop_tag;
}

/* Waits (a vblank at a time, up to limit_us) until the idle GPU releases
 * the frame's lock. */
static int demo_wait_submits_allowed(int handle, u64 limit_us) {
    const u64 start = sceKernelGetProcessTime();
    while (sceGnmAreSubmitsAllowed() != 1 && demo_elapsed_us(start) < limit_us) {
        sceVideoOutWaitVblank(handle);
    }
    demo_waited_us = demo_elapsed_us(start);
    return sceGnmAreSubmitsAllowed() == 1;
}

/* The GPU memory and the display port are let go only once no submitted
 * work can use them any more: after a wait that ran out the submission may
 * still be queued, and the GPU side would read the freed programs and
 * buffers and write the closed port's labels. When the GPU never goes idle
 * both stay until the program ends. */
static void demo_release_gpu(int handle, void* gpu_memory, long offset, u64 limit_us) {
    const int idle = demo_wait_submits_allowed(handle, limit_us);
    check_wait(idle, "gnm: the GPU is idle before its memory is freed");
    if (idle) {
        sceKernelMunmap(gpu_memory, GNM_MEMORY);
        sceKernelReleaseDirectMemory(offset, GNM_MEMORY);
        sceVideoOutClose(handle);
    } else {
        out("demo: the GPU memory and the display port stay: submitted work may still use "
            "them\n");
    }
}

/* Opens the gate a vblank after the frame's submission. A game submits its
 * next frame while the GPU still works on the last one, and draw
 * preparation, which works at idle priority, prepares that frame's draws
 * meanwhile; the demo's GPU is idle at each submission and, without the
 * gate, would reach the draws first and bind them the unprepared way, which
 * never binds a texture from its texture set. */
static void demo_open_gate(int handle) {
    sceVideoOutWaitVblank(handle);
    *demo_gate = 1;
}

/* The guest argument "stall_ms=N": the first frame's gate is never opened,
 * so its GPU work waits on a label that never comes, and each wait of the
 * graphics steps gives up after N ms instead of the demo's limit. The road
 * of a wait that runs out, met on purpose: the failure says how long it
 * waited, no further frame is submitted and nothing the queued work uses is
 * freed. Without it, -1 and the demo's limit. */
static int demo_stall_ms(const u64* arguments) {
    return demo_number_argument(arguments, "stall_ms=");
}

/* The guest argument "wrong_last_frame": the last frame's background is
 * drawn magenta, a picture that stays wrong while the demo holds its
 * window, met on purpose: the window check must judge it once it is on the
 * screen, without waiting out its time. The demo's own checks pass. */
static void demo_wrong_background(const u64* arguments) {
    if (!demo_has_argument(arguments, "wrong_last_frame")) {
        return;
    }
    out("demo: the last frame's background is drawn magenta (wrong_last_frame)\n");
    static const float magenta[4] = {1.0f, 0.0f, 1.0f, 1.0f};
    for (int c = 0; c < 4; ++c) {
        *demo_background_rgba_words[c] = demo_float_bits(magenta[c]);
    }
}

/* The guest argument "still=N": after its frames the demo draws N more
 * with the last frame's camera and object, a still scene on which a
 * jittered temporal upscale converges (the frame check compares the last
 * with the scene at the output size). */
static int demo_still_frames(const u64* arguments) {
    const int still = demo_number_argument(arguments, "still=");
    return still > 0 ? still : 0;
}

/* The guest argument "frame_ms=N": each frame is submitted no sooner than
 * N ms after the one before, as a game capped at a frame rate does. With
 * frames further apart than the generated frame takes to reach the screen,
 * the presenter's wait before the real frame is what puts the generated one
 * halfway between them. */
static u64 demo_frame_period_us(const u64* arguments) {
    const int ms = demo_number_argument(arguments, "frame_ms=");
    return ms > 0 ? (u64)ms * 1000u : 0;
}

static void demo_keep_frame_period(u64 period_us, u64* last_submit_us) {
    if (period_us == 0) {
        return;
    }
    const u64 now = sceKernelGetProcessTime();
    if (*last_submit_us != 0 && now < *last_submit_us + period_us) {
        sceKernelUsleep((unsigned)(*last_submit_us + period_us - now));
    }
    *last_submit_us = sceKernelGetProcessTime();
}

static void gnm_steps(const u64* arguments) {
    if (!demo_has_argument(arguments, "videoout")) {
        out("demo: skip graphics driver steps: no guest argument \"videoout\"\n");
        return;
    }
    const int handle = sceVideoOutOpen(255, 0, 0, 0);
    u64 flips = 0;
    u64 eops = 0;
    const int flip_event =
        check(handle == 1 && sceKernelCreateEqueue(&flips, "demo gnm flips") == 0 &&
                  sceVideoOutAddFlipEvent(flips, handle, &demo_flip_tag) == 0,
              "gnm: a display port with a flip event");
    const int eop_event = check(sceKernelCreateEqueue(&eops, "demo gnm eop") == 0 &&
                                    sceGnmAddEqEvent(eops, GNM_EOP_INTERRUPT, &demo_eop_tag) == 0,
                                "gnm: an end-of-pipe event on a kernel event queue");

    long offset = -1;
    void* gpu_memory = 0;
    if (!check(sceKernelAllocateDirectMemory(0, (long)sceKernelGetDirectMemorySize(), GNM_MEMORY, 0,
                                             3, &offset) == 0 &&
                   sceKernelMapDirectMemory(&gpu_memory, GNM_MEMORY, DEMO_PROT_RW, 0, offset, 0) ==
                       0,
               "gnm: direct memory for the values the GPU writes, the texture and the display "
               "buffers")) {
        check_noted(0, "gnm: the frames are drawn", " (not drawn: their memory was not mapped)");
        return;
    }
    demo_gpu_values = (volatile unsigned*)gpu_memory;
    demo_gate = (volatile unsigned*)((char*)gpu_memory + GNM_GATE_OFFSET);
    *demo_gate = 0;
    /* The display buffers live in GPU memory behind the values, the
     * texture and the gate: the GPU draws into them. */
    struct demo_buffer_attribute attribute;
    sceVideoOutSetBufferAttribute(&attribute, 0x80000000u, 1, 0, DEMO_TRIANGLE_WIDTH,
                                  DEMO_TRIANGLE_HEIGHT, DEMO_TRIANGLE_WIDTH);
    void* buffers[2] = {(char*)gpu_memory + GNM_BUFFERS_OFFSET,
                        (char*)gpu_memory + GNM_BUFFERS_OFFSET + GNM_BUFFER_BYTES};
    const int registered = check(sceVideoOutRegisterBuffers(handle, 0, buffers, 2, &attribute) == 0,
                                 "gnm: two display buffers registered");
    demo_place_cs();
    DEMO_PLACE(GNM_VS_CODE_AT, demo_vs_triangle);
    DEMO_PLACE(GNM_VS_RECTANGLE_CODE_AT, demo_vs_rectangle);
    DEMO_PLACE(GNM_VS_SCENE_RECTANGLE_CODE_AT, demo_vs_scene_rectangle);
    DEMO_PLACE(GNM_PS_RECTANGLE_CODE_AT, demo_ps_rectangle);
    DEMO_PLACE(GNM_VS_UI_CODE_AT, demo_vs_ui);
    DEMO_PLACE(GNM_VS_OBJECT_CODE_AT, demo_vs_object);
    DEMO_PLACE(GNM_FETCH_OBJECT_CODE_AT, demo_fetch_object);
    DEMO_PLACE(GNM_VS_QUAD_CODE_AT, demo_vs_quad);
    DEMO_PLACE(GNM_PS_GBUFFER_CODE_AT, demo_ps_gbuffer);
    DEMO_PLACE(GNM_PS_GBUFFER_TEXTURE_CODE_AT, demo_ps_gbuffer_texture);
    DEMO_PLACE(GNM_CS_UPSCALE_POINT_CODE_AT, demo_cs_upscale_point);
    DEMO_PLACE(GNM_PS_VEIL_CODE_AT, demo_ps_veil);
    _Static_assert(sizeof(demo_ps_gbuffer_heavy) + 32 <= GNM_HEAVY_BYTES,
                   "the heavy shader and its trailer fit their pages");
    if (demo_bench_heavy(arguments)) {
        demo_background_ps_at = GNM_HEAVY_OFFSET / 4;
        demo_place_program(demo_background_ps_at, demo_ps_gbuffer_heavy,
                           sizeof(demo_ps_gbuffer_heavy) / 4);
    }
    const int frames = demo_bench_frames(arguments, GNM_FRAMES);
    const int still = demo_still_frames(arguments);
    const int drawn = frames + still;
    const u64 frame_period_us = demo_frame_period_us(arguments);
    u64 last_submit_us = 0;
    const int stall_ms = demo_stall_ms(arguments);
    const u64 limit_us = stall_ms >= 0 ? (u64)stall_ms * 1000u : DEMO_WAIT_LIMIT_US;
    volatile unsigned char* texels = (volatile unsigned char*)gpu_memory + GNM_TEXTURE_OFFSET;
    demo_place_texture(texels);
    volatile unsigned char* object = (volatile unsigned char*)gpu_memory + GNM_OBJECT_OFFSET;
    demo_place_object(object);

    unsigned* dcbs[1] = {demo_dcb};
    void* scene = (char*)gpu_memory + GNM_SCENE_OFFSET;
    const struct demo_frame_images images = {buffers[0],
                                             scene,
                                             (char*)gpu_memory + GNM_MATERIALS_OFFSET,
                                             (char*)gpu_memory + GNM_DEPTH_OFFSET,
                                             (char*)gpu_memory + GNM_LIT_OFFSET,
                                             object,
                                             texels};
    const unsigned sizes[1] = {demo_build_frame(&images)};
    demo_update_scene(object, 0);
    check(sizes[0] <= sizeof(demo_dcb), "gnm: the frame fits its command buffer");
    demo_keep_frame_period(frame_period_us, &last_submit_us);
    const int submitted =
        check(sceGnmSubmitAndFlipCommandBuffers(1, dcbs, sizes, 0, 0, (unsigned)handle, 0, 1,
                                                GNM_FLIP_ARG) == 0,
              "gnm: the command buffer is submitted with its flip") &
        check(sceGnmSubmitDone() == 0, "gnm: the frame ends");
    if (stall_ms >= 0) {
        out("demo: the first frame's gate stays shut and each graphics wait gives up after ");
        out_number((u64)stall_ms);
        out(" ms (stall_ms)\n");
    } else {
        demo_open_gate(handle);
    }
    /* Each event is waited for only when it was asked for and the frame
     * that raises it was submitted. */
    check_wait_after(eop_event && submitted,
                     eop_event && submitted && demo_wait_eop(eops, limit_us),
                     "gnm: the end-of-pipe event reaches the event queue");
    if (demo_has_argument(arguments, "readback")) {
        check(demo_rendered_points_match((const volatile unsigned char*)scene),
              "gnm: the rendered triangle's pixels are in guest memory after end-of-pipe");
    }
    const int flipped = flip_event && registered && submitted;
    check_wait_after(flipped, flipped && demo_wait_flip(flips, GNM_FLIP_ARG, limit_us),
                     "gnm: the flip event carries the flip argument");
    check(demo_gpu_values[0] == 0xC0FFEE && demo_gpu_values[1] == 0xBEEF,
          "gnm: the command processor wrote both values");
    int filled = 1;
    int copied = 1;
    for (int i = 0; i < GNM_DMA_WORDS; ++i) {
        filled = filled && demo_gpu_values[GNM_FILL_AT + i] == GNM_FILL_VALUE;
        copied = copied && demo_gpu_values[GNM_COPY_AT + i] == GNM_FILL_VALUE;
    }
    check(filled, "gnm: a DMA fill wrote its value into every word");
    check(copied, "gnm: a DMA copy carried the filled words");
    int computed = 1;
    for (int i = 0; i < GNM_CS_WORDS; ++i) {
        computed = computed && demo_gpu_values[GNM_CS_OUT_AT + i] == (unsigned)i * 3u + 7u;
    }
    check(computed, "gnm: the compute shader wrote gid * 3 + 7 into every word");
    check(demo_gpu_values[GNM_EOS_AT] == GNM_EOS_VALUE,
          "gnm: the end-of-shader event stored its data word");
    const int released =
        check_wait_after(submitted, submitted && demo_wait_submits_allowed(handle, limit_us),
                         "gnm: the idle GPU releases the frame's lock");
    struct demo_flip_status status;
    check(sceVideoOutGetFlipStatus(handle, &status) == 0 && status.count == 1 &&
              status.current_buffer == 0 && status.flip_arg == GNM_FLIP_ARG,
          "gnm: flip status counts the flip of buffer 0");
    demo_bench_note_flip(arguments, 0);
    /* The same frame again into the same buffer, each after the last one's
     * lock is released; none after a wait that ran out, since each rewrites
     * the command buffer and the scene the GPU may still read. The driver
     * turns a submitted flip request into its own packets in place: each
     * frame ends with a fresh request. */
    int redrawn = released && eop_event && flipped;
    if (still > 0) {
        out("demo: the scene holds still for ");
        out_number((u64)still);
        out(" frames after frame ");
        out_number((u64)frames - 1);
        out("\n");
    }
    if (frame_period_us > 0) {
        out("demo: each frame submitted at least ");
        out_number(frame_period_us / 1000u);
        out(" ms after the one before\n");
    }
    for (int frame = 1; frame < drawn && redrawn; ++frame) {
        if (frame == drawn - 1) {
            demo_let_notices_end(arguments);
            demo_wrong_background(arguments);
        }
        demo_flip_request(demo_dcb + sizes[0] / 4 - 64);
        demo_update_scene(object, frame < frames ? frame : frames - 1);
        *demo_gate = 0;
        demo_keep_frame_period(frame_period_us, &last_submit_us);
        redrawn = redrawn &&
                  sceGnmSubmitAndFlipCommandBuffers(1, dcbs, sizes, 0, 0, (unsigned)handle, 0, 1,
                                                    GNM_FLIP_ARG + frame) == 0 &&
                  sceGnmSubmitDone() == 0;
        demo_open_gate(handle);
        redrawn = redrawn && demo_wait_eop(eops, limit_us) &&
                  demo_wait_flip(flips, GNM_FLIP_ARG + frame, limit_us) &&
                  demo_wait_submits_allowed(handle, limit_us);
        demo_bench_note_flip(arguments, frame);
    }
    check_wait_after(
        released && eop_event && flipped, redrawn,
        drawn == GNM_FRAMES
            ? "gnm: the frame is drawn seven more times, the object moved on each time; "
              "each end-of-pipe and flip event arrives and each frame's lock is released"
            : "gnm: the frame is drawn again for each frame asked for, the object moved "
              "on each time but the still ones; each end-of-pipe and flip event "
              "arrives and each frame's lock is released");
    check(sceVideoOutGetFlipStatus(handle, &status) == 0 && status.count == (u64)drawn &&
              status.current_buffer == 0 && status.flip_arg == GNM_FLIP_ARG + drawn - 1,
          "gnm: flip status counts every frame's flip");
    demo_hold_window(arguments);
    demo_release_gpu(handle, gpu_memory, offset, limit_us);
    sceGnmDeleteEqEvent(eops, GNM_EOP_INTERRUPT);
    sceKernelDeleteEqueue(flips);
    sceKernelDeleteEqueue(eops);
}
