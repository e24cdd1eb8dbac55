// FSR 1's robust contrast-adaptive sharpening of one pixel, shared by the
// FSR 1 pass and the temporal upscaler's last pass. The includer may define
// RCAS_F and RCAS_F3 as its scalar and vector types (16-bit floats, say);
// float and vec3 otherwise. Taps, in 0..1:
//    b
//  d e f
//    h
// The result is (w (b + d + f + h) + e) / (4 w + 1), w a negative lobe. The
// lobe is the largest that keeps the result inside 0..1 when the four ring
// taps are replaced by the ring's minimum and maximum (and the centre by the
// same minimum or maximum, depending on the side), then limited and scaled by
// the sharpness, 1 for full strength.
#ifndef RCAS_F
#define RCAS_F float
#define RCAS_F3 vec3
#endif

const RCAS_F kRcasLimit = RCAS_F(0.25 - 1.0 / 16.0);
// The smallest normal half: keeps the limits of a black or white ring finite
// in either precision.
const RCAS_F kRcasTiny = RCAS_F(6.103515625e-05);

RCAS_F3 RcasFilter(RCAS_F3 b, RCAS_F3 d, RCAS_F3 e, RCAS_F3 f, RCAS_F3 h, RCAS_F sharpness) {
    const RCAS_F3 mn4 = min(min(b, d), min(f, h));
    const RCAS_F3 mx4 = max(max(b, d), max(f, h));
    // The lobe that keeps the ring from clipping below 0 or above 1.
    const RCAS_F3 hitMin = mn4 / max(RCAS_F(4.0) * mx4, RCAS_F3(kRcasTiny));
    const RCAS_F3 hitMax =
        (RCAS_F3(1.0) - mx4) / min(RCAS_F(4.0) * mn4 - RCAS_F(4.0), RCAS_F3(-kRcasTiny));
    const RCAS_F3 lobeRGB = max(-hitMin, hitMax);
    const RCAS_F lobe =
        max(-kRcasLimit, min(max(lobeRGB.r, max(lobeRGB.g, lobeRGB.b)), RCAS_F(0.0))) * sharpness;
    const RCAS_F rcpL = RCAS_F(1.0) / (RCAS_F(4.0) * lobe + RCAS_F(1.0));
    return (lobe * b + lobe * d + lobe * h + lobe * f + e) * rcpL;
}
