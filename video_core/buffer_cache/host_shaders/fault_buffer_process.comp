#version 450
// Gathers the set bits of the fault buffer (one bit per block, bit b of word
// w standing for block w * 32 + b) into a download slot and clears them.
// Slot layout: u32 fault count, u32 zero, then the first guest address of
// each faulting block as u64 from word 1 on. The count keeps growing past
// the slot's capacity; addresses beyond it are dropped.
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(constant_id = 0) const uint CACHING_PAGEBITS = 12;
layout(constant_id = 1) const uint MAX_PAGE_FAULTS = 1024;

layout(std430, set = 0, binding = 0) buffer input_buf {
    uint fault_buffer[];
};

layout(std430, set = 0, binding = 1) buffer output_buf32 {
    uint download_buffer32[];
};

layout(std430, set = 0, binding = 1) buffer output_buf {
    uint64_t download_buffer[];
};

void main() {
    const uint id = gl_GlobalInvocationID.x;
    // The last workgroup may reach past the end of the fault buffer.
    if (id >= uint(fault_buffer.length())) {
        return;
    }
    uint word = fault_buffer[id];
    fault_buffer[id] = 0u;
    const uint64_t base = uint64_t(id) * 32ul;
    while (word != 0u) {
        const uint index = atomicAdd(download_buffer32[0], 1u) + 1u;
        if (index >= MAX_PAGE_FAULTS) {
            return;
        }
        const uint bit = uint(findLSB(word));
        word &= word - 1u;
        download_buffer[index] = (base + uint64_t(bit)) << CACHING_PAGEBITS;
    }
}
