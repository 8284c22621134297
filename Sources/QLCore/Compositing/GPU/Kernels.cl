#pragma OPENCL FP_CONTRACT OFF
// The compositor's compute kernels. Exact results are part of the contract: where a kernel
// rounds, clips or truncates is deliberate, and the program is built without fast maths.
//
// Images are row-major buffers with no row padding. "Textures" are RGBA8 buffers (uchar4 per
// pixel, 0-255); colour buffers are float4 on the 0-255 scale with the fourth component 0.
// The argument records are the structs of KernelRecords.h, which the host sends as they are.
// Each kernel checks its own bounds, because the host rounds the grid up to the work-group size.
//
// The _tiles forms redraw only some tiles of their output: `tiles` holds n int4 (x, y, w, h), each
// at most 64 × 16 pixels (the region's: 72 × 16), and every item finds its tile from its id.

#include "KernelRecords.h"

// ---------------------------------------------------------------- inline functions

// The colour conversions work on the three channels as one vector: one pow call per step instead
// of three. Each lane performs exactly the scalar operations (the vector pow gives the scalar
// pow's bits, checked over every float of the ranges used), and select keeps the branch taken.
inline float3 s2l(float3 c) {
    float3 v = c / 255.0f;
    return select(pow((v + 0.055f) / 1.055f, (float3)(2.4f)), v / 12.92f, v <= 0.04045f);
}

inline float3 l2s(float3 v) {
    float3 r = select(1.055f * pow(v, (float3)(1.0f / 2.4f)) - 0.055f, 12.92f * v, v <= 0.0031308f);
    return r * 255.0f;
}

inline float16 gather16(__global const float* p, int16 i) {
    return (float16)(p[i.s0], p[i.s1], p[i.s2], p[i.s3], p[i.s4], p[i.s5], p[i.s6], p[i.s7], p[i.s8], p[i.s9],
                     p[i.sa], p[i.sb], p[i.sc], p[i.sd], p[i.se], p[i.sf]);
}
#define GATHER1(p, i) ((p)[(i)])
#define GATHER16(p, i) gather16((p), (i))

// The Lab steps of the grade, one channel per argument, for one pixel (F float, suffix _1) and for
// sixteen side by side (F float16, suffix _16). Every lane performs exactly the scalar operations
// (select computes both sides and keeps the one taken), so both forms give the same bits.
//
// cube_root: the correctly rounded cube root of a positive float (checked against exact integer
// arithmetic over every float of the range used): a guess within a few per cent from the bit
// pattern, then three Halley steps in double precision, each tripling the correct digits. It is
// the true t^(1/3), closer than pow with the float nearest 1/3, and vectorises.
//
// l2s_byte: the byte of l2s for v in [0, 1], clamp(round(l2s(v)), 0, 255), from srgb_thresholds'
// table: the byte never falls as v rises (checked over every float in [0, 1]), so it is the number
// of thresholds at or below v. No bucket of the table spans more than two bytes (checked), so its
// first byte and one threshold give that number without a pow per channel. The sign bit is dropped
// from the pattern, as clamping may leave −0.
//
// lab8: the 8-bit Lab triple of a colour in linear light (s2l of its 0-255 channels). rgb8: the
// byte triple of an 8-bit Lab triple (enc: srgb_thresholds' table). grade_px: the grade of a
// colour in linear light, as a byte triple.
#define LAB_STEPS(F, I, U, D, SFX, GATHER)                                                         \
inline F cube_root##SFX(F t) {                                                                     \
    D x = convert_##D(t), y = convert_##D(as_##F(as_##U(t) / 3u + 0x2a5137a0u));                   \
    D y3 = y * y * y;                                                                              \
    y = y * (y3 + 2.0 * x) / (2.0 * y3 + x);                                                       \
    y3 = y * y * y;                                                                                \
    y = y * (y3 + 2.0 * x) / (2.0 * y3 + x);                                                       \
    y3 = y * y * y;                                                                                \
    y = y * (y3 + 2.0 * x) / (2.0 * y3 + x);                                                       \
    return convert_##F(y);                                                                         \
}                                                                                                  \
inline F lf##SFX(F t) { return select(7.787f * t + 16.0f / 116.0f, cube_root##SFX(t), t > 0.008856f); } \
inline F lfinv##SFX(F t) {                                                                         \
    F t3 = t * t * t;                                                                              \
    return select((t - 16.0f / 116.0f) / 7.787f, t3, t3 > 0.008856f);                              \
}                                                                                                  \
inline F l2s_byte##SFX(F v, __global const float* T) {                                             \
    I j = clamp(convert_##I((as_##U(v) >> 16) & 0x7fffu) - 0x3880, 0, 0x700);                       \
    I s = convert_##I(GATHER(T, SRGB_BUCKETS + j));                                                \
    return convert_##F(s + select((I)0, (I)1, v >= GATHER(T, s + 1)));                            \
}                                                                                                  \
inline void lab8##SFX(F r, F g, F b, F* L8, F* A8, F* B8) {                                       \
    const float Xn = 0.950456f, Zn = 1.088754f;                                                    \
    F X = (0.412453f * r + 0.357580f * g + 0.180423f * b) / Xn;                                    \
    F Y = 0.212671f * r + 0.715160f * g + 0.072169f * b;                                           \
    F Z = (0.019334f * r + 0.119193f * g + 0.950227f * b) / Zn;                                    \
    F fx = lf##SFX(X), fy = lf##SFX(Y), fz = lf##SFX(Z);                                           \
    /* Above the threshold fy is already the cube root of Y: the same call on the same value. */   \
    F L = select(903.3f * Y, 116.0f * fy - 16.0f, Y > 0.008856f);                                  \
    *L8 = clamp(round(L * 255.0f / 100.0f), 0.0f, 255.0f);                                         \
    *A8 = clamp(round(500.0f * (fx - fy) + 128.0f), 0.0f, 255.0f);                                 \
    *B8 = clamp(round(200.0f * (fy - fz) + 128.0f), 0.0f, 255.0f);                                 \
}                                                                                                  \
inline void rgb8##SFX(F L8, F A8, F B8, __global const float* enc, F* R, F* G, F* B) {             \
    const float Xn = 0.950456f, Zn = 1.088754f;                                                    \
    F L = L8 * 100.0f / 255.0f, a = A8 - 128.0f, b = B8 - 128.0f;                                  \
    F fy = (L + 16.0f) / 116.0f, fx = fy + a / 500.0f, fz = fy - b / 200.0f;                       \
    F Y = select(L / 903.3f, fy * fy * fy, L > 7.9996f);                                           \
    F X = lfinv##SFX(fx) * Xn, Z = lfinv##SFX(fz) * Zn;                                            \
    F r = 3.240479f * X - 1.537150f * Y - 0.498535f * Z;                                           \
    F g = -0.969256f * X + 1.875991f * Y + 0.041556f * Z;                                          \
    F bl = 0.055648f * X - 0.204043f * Y + 1.057311f * Z;                                          \
    *R = l2s_byte##SFX(clamp(r, 0.0f, 1.0f), enc);                                                 \
    *G = l2s_byte##SFX(clamp(g, 0.0f, 1.0f), enc);                                                 \
    *B = l2s_byte##SFX(clamp(bl, 0.0f, 1.0f), enc);                                                \
}                                                                                                  \
inline void grade_px##SFX(F lr, F lg, F lb, const Grade g, __global const float* enc, F* R, F* G, F* B) { \
    F L8, A8, B8;                                                                                  \
    lab8##SFX(lr, lg, lb, &L8, &A8, &B8);                                                          \
    float k1 = g.sOut[1] / g.sIn[1], k2 = g.sOut[2] / g.sIn[2];                                    \
    F a = A8 + (((A8 - g.mIn[1]) * k1 + g.mOut[1]) - A8) * g.colour;                               \
    F b = B8 + (((B8 - g.mIn[2]) * k2 + g.mOut[2]) - B8) * g.colour;                               \
    F L = L8 + g.dL;                                                                               \
    rgb8##SFX(floor(clamp(L, 0.0f, 255.0f)), floor(clamp(a, 0.0f, 255.0f)), floor(clamp(b, 0.0f, 255.0f)), enc, R, G, B); \
}

LAB_STEPS(float, int, uint, double, _1, GATHER1)
LAB_STEPS(float16, int16, uint16, double16, _16, GATHER16)

// The 8-bit Lab triple of a colour given in linear light (s2l of its 0-255 channels).
inline float3 linear2lab8(float3 lin) {
    float L, A, B;
    lab8_1(lin.x, lin.y, lin.z, &L, &A, &B);
    return (float3)(L, A, B);
}

inline float3 rgb2lab8(float3 c) { return linear2lab8(s2l(c)); }

// enc: srgb_thresholds' table.
inline float3 lab2rgb8(float3 lab, __global const float* enc) {
    float R, G, B;
    rgb8_1(lab.x, lab.y, lab.z, enc, &R, &G, &B);
    return (float3)(R, G, B);
}

inline float level_weight(float t, int k, int levels) {
    float pos = t * (float)(levels - 1);
    float lo = clamp(floor(pos), 0.0f, (float)(levels - 2));
    float f = pos - lo;
    int l = (int)lo;
    return k == l ? 1.0f - f : (k == l + 1 ? f : 0.0f);
}

inline float3 composite_px(int x, int y, __global const uchar4* photo, __global const float4* colour,
                           __global const float* alpha, __global const float* grain, const Comp c) {
    int px = min(x, c.pw - 1), py = min(y, c.ph - 1);
    float3 P = convert_float3(photo[py * c.pw + px].xyz);
    int lx = px - c.x0, ly = py - c.y0;
    if (lx < 0 || ly < 0 || lx >= c.w || ly >= c.h) return P;
    int i = ly * c.w + lx;
    float a = alpha[i];
    float3 U = colour[i].xyz;
    float3 S = c.emissive != 0 ? 255.0f - (255.0f - P * c.reflection) * (255.0f - U) / 255.0f : U;
    float3 v = floor(clamp(P * (1.0f - a) + S * a, 0.0f, 255.0f));
    if (c.grain != 0) v = floor(clamp(v + grain[i], 0.0f, 255.0f));
    return v;
}

// A sampling position that is not finite or lies far outside the source would make the integer
// conversions undefined and the table phase leave its range. Pulling it in to a few pixels beyond
// the edge keeps every read in bounds and changes nothing that a filter tap could still reach.
inline float safe_pos(float v, int n) {
    return isnan(v) ? -8.0f : clamp(v, -8.0f, (float)n + 8.0f);
}

inline float2 warp_pos(const Warp p, int x, int y) {
    float fx = (float)x, fy = (float)y;
    float den = p.hi[6] * fx + p.hi[7] * fy + p.hi[8];
    float X = (p.hi[0] * fx + p.hi[1] * fy + p.hi[2]) / den;
    float Y = (p.hi[3] * fx + p.hi[4] * fy + p.hi[5]) / den;
    return (float2)(safe_pos(X, p.sw), safe_pos(Y, p.sh));
}

// ---------------------------------------------------------------- kernels

// Exact area average for downscales; the weights skip slivers below 1e-6 left by float spans.
#define AREA_SUM(READ)                                                               \
    float sx = (float)d.sw / (float)d.dw, sy = (float)d.sh / (float)d.dh;            \
    float ax = (float)x * sx, bx = (float)(x + 1) * sx;                              \
    float ay = (float)y * sy, by = (float)(y + 1) * sy;                              \
    int ix0 = (int)floor(ax), ix1 = min(d.sw - 1, (int)ceil(bx) - 1);                \
    int iy0 = (int)floor(ay), iy1 = min(d.sh - 1, (int)ceil(by) - 1);                \
    for (int yy = iy0; yy <= iy1; ++yy) {                                            \
        float oy = fmin(by, (float)(yy + 1)) - fmax(ay, (float)yy);                  \
        if (oy <= 1e-6f) continue;                                                   \
        for (int xx = ix0; xx <= ix1; ++xx) {                                        \
            float ox = fmin(bx, (float)(xx + 1)) - fmax(ax, (float)xx);              \
            if (ox <= 1e-6f) continue;                                               \
            float w = ox * oy;                                                       \
            sum += w * READ(xx, yy);                                                 \
            total += w;                                                              \
        }                                                                            \
    }

#define READ_F1(xx, yy) src[(yy) * d.sw + (xx)]

// How many source pixels along one axis can meet one output's span [x·s, (x + 1)·s): the span
// ends are rounded floats, so a fractional scale may reach one pixel beyond ceil(s) + 1 by no
// more than n·2^-23; a whole-number scale has exact ends and meets exactly s pixels.
inline int area_taps(float s, int n) { return s == floor(s) ? (int)s : (int)ceil(s + (float)n * 2.4e-7f) + 1; }

// Where item i of a _tiles kernel starts: its tile (of n) holds `across` items of `step` pixels in
// each of its 16 rows. False when the item lies past the tiles or past its tile's edges.
inline bool tile_item(__global const int4* tiles, int n, int i, int across, int step, int4* tile, int* x, int* y) {
    int k = i / (16 * across), r = i % (16 * across);
    if (k >= n) return false;
    *tile = tiles[k];
    *x = tile->x + step * (r % across);
    *y = tile->y + r / across;
    return *x < tile->x + tile->z && *y < tile->y + tile->w;
}

// AREA_SUM for sixteen neighbouring outputs of a row at once, one per lane: every lane performs the
// scalar operations in the scalar order over a fixed count of taps, and a tap the scalar loop
// skips weighs +0, which leaves the sums of these non-negative values unchanged. The compiler
// cannot run this kernel's loops across items, so the lanes are written out. Each item draws
// outputs 16x … 16x + 15; items from column ceil(dw / 16) on have nothing to do (the grid is
// dw × dh).
// Bytes are read as 0-255 values, so the average rounds exactly (10 and 11 give 11).
inline void area_rgba16(__global const uchar4* src4, __global uchar4* dst4, const Dims d, int x0, int y) {
    if (x0 >= d.dw || y >= d.dh) return;
    __global const uint* src = (__global const uint*)src4;
    float sx = (float)d.sw / (float)d.dw, sy = (float)d.sh / (float)d.dh;
    int kx = area_taps(sx, d.sw), ky = area_taps(sy, d.sh);
    float16 fx = (float16)((float)x0) + (float16)(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f, 10.0f,
                                                  11.0f, 12.0f, 13.0f, 14.0f, 15.0f);
    float16 ax = fx * sx, bx = (fx + 1.0f) * sx;
    float ay = (float)y * sy, by = (float)(y + 1) * sy;
    // floor and ceil of these non-negative values by conversion (true is −1 in a vector).
    int16 ix0 = convert_int16(ax), cbx = convert_int16(bx);
    int16 ix1 = min(d.sw - 1, cbx - (convert_float16(cbx) < bx) - 1);
    int iy0 = (int)floor(ay), iy1 = min(d.sh - 1, (int)ceil(by) - 1);
    float16 sr = 0.0f, sg = 0.0f, sb = 0.0f, total = 0.0f;
    for (int j = 0; j < ky; ++j) {
        int yy = iy0 + j;
        float oy = fmin(by, (float)(yy + 1)) - fmax(ay, (float)yy);
        if (yy > iy1 || oy <= 1e-6f) continue;
        __global const uint* row = src + yy * d.sw;
        for (int i = 0; i < kx; ++i) {
            int16 xx = ix0 + i;
            float16 fxx = convert_float16(xx);
            float16 ox = fmin(bx, fxx + 1.0f) - fmax(ax, fxx);
            float16 w = select((float16)(0.0f), ox, xx <= ix1 && ox > 1e-6f) * oy;
            int16 c = min(xx, d.sw - 1);
            uint16 p = (uint16)(row[c.s0], row[c.s1], row[c.s2], row[c.s3], row[c.s4], row[c.s5], row[c.s6], row[c.s7],
                                row[c.s8], row[c.s9], row[c.sa], row[c.sb], row[c.sc], row[c.sd], row[c.se], row[c.sf]);
            sr += w * convert_float16(p & 255u);
            sg += w * convert_float16((p >> 8) & 255u);
            sb += w * convert_float16((p >> 16) & 255u);
            total += w;
        }
    }
    int16 any = total > 0.0f;
    uint16 r = convert_uint16(select((float16)(0.0f), clamp(round(sr / total), 0.0f, 255.0f), any));
    uint16 g = convert_uint16(select((float16)(0.0f), clamp(round(sg / total), 0.0f, 255.0f), any));
    uint16 b = convert_uint16(select((float16)(0.0f), clamp(round(sb / total), 0.0f, 255.0f), any));
    uint16 out = r | g << 8 | b << 16 | 0xff000000u;
    __global uint* o = (__global uint*)dst4 + y * d.dw + x0;
    if (x0 + 16 <= d.dw) {
        vstore16(out, 0, o);
    } else {
        uint v[16];
        vstore16(out, 0, v);
        for (int k = 0; k < d.dw - x0; ++k) o[k] = v[k];
    }
}

__kernel void area_resize_rgba(__global const uchar4* src4, __global uchar4* dst4, const Dims d) {
    area_rgba16(src4, dst4, d, get_global_id(0) * 16, get_global_id(1));
}

// Sixteen outputs of a tile's row per item, 64 items per tile (a line of 64 n).
__kernel void area_resize_rgba_tiles(__global const uchar4* src4, __global uchar4* dst4, const TileDims t,
                                     __global const int4* tiles) {
    int4 tile;
    int x0, y;
    if (!tile_item(tiles, t.n, get_global_id(0), 4, 16, &tile, &x0, &y)) return;
    Dims d = {t.sw, t.sh, t.dw, t.dh};
    area_rgba16(src4, dst4, d, x0, y);
}

__kernel void area_resize_f1(__global const float* src, __global float* dst, const Dims d) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= d.dw || y >= d.dh) return;
    float sum = 0.0f, total = 0.0f;
    AREA_SUM(READ_F1)
    dst[y * d.dw + x] = total > 0.0f ? sum / total : 0.0f;
}

// The row sums of four rows at once, columns first: w0·s0 + w1·s1 + … + w7·s7 per channel in
// that order, so every lane is bit for bit the scalar sum. Two rounds of interleaving first put
// the same tap of the four rows side by side (t04 holds taps 0 and 4, and so on).
inline float16 lanczos_rows4(uint8 a, uint8 b, uint8 c, uint8 d, float8 w) {
    uint8 abl = (uint8)(a.s0, b.s0, a.s1, b.s1, a.s4, b.s4, a.s5, b.s5);
    uint8 abh = (uint8)(a.s2, b.s2, a.s3, b.s3, a.s6, b.s6, a.s7, b.s7);
    uint8 cdl = (uint8)(c.s0, d.s0, c.s1, d.s1, c.s4, d.s4, c.s5, d.s5);
    uint8 cdh = (uint8)(c.s2, d.s2, c.s3, d.s3, c.s6, d.s6, c.s7, d.s7);
    uint8 t04 = (uint8)(abl.s01, cdl.s01, abl.s45, cdl.s45);
    uint8 t15 = (uint8)(abl.s23, cdl.s23, abl.s67, cdl.s67);
    uint8 t26 = (uint8)(abh.s01, cdh.s01, abh.s45, cdh.s45);
    uint8 t37 = (uint8)(abh.s23, cdh.s23, abh.s67, cdh.s67);
    float16 s = w.s0 * convert_float16(as_uchar16(t04.lo));
    s += w.s1 * convert_float16(as_uchar16(t15.lo));
    s += w.s2 * convert_float16(as_uchar16(t26.lo));
    s += w.s3 * convert_float16(as_uchar16(t37.lo));
    s += w.s4 * convert_float16(as_uchar16(t04.hi));
    s += w.s5 * convert_float16(as_uchar16(t15.hi));
    s += w.s6 * convert_float16(as_uchar16(t26.hi));
    s += w.s7 * convert_float16(as_uchar16(t37.hi));
    return s;
}

inline uint8 lanczos_row_clamped(__global const uint* row, int8 cx) {
    return (uint8)(row[cx.s0], row[cx.s1], row[cx.s2], row[cx.s3], row[cx.s4], row[cx.s5], row[cx.s6], row[cx.s7]);
}

// Whether the 8 × 8 taps are all one pixel value. Each phase's weights sum to 1 within a few ulp
// and every partial sum stays within a few hundred levels, so the weighted sum of one colour lies
// within 1e-3 of it and rounds back to exactly that colour: such taps need no weighing. (A zero
// may lose the sign the full sum would give it, which no later step can tell apart.) Screens are
// mostly flat, so this spares most of a warp's arithmetic.
inline bool lanczos_flat(uint8 r0, uint8 r1, uint8 r2, uint8 r3, uint8 r4, uint8 r5, uint8 r6, uint8 r7) {
    uint8 c = (uint8)(r0.s0);
    return all(((r0 == c) & (r1 == c) & (r2 == c) & (r3 == c) & (r4 == c) & (r5 == c) & (r6 == c) & (r7 == c)) != 0);
}

// floor(v) into *base and round((v − floor(v)) × 32) as the phase, a phase of 32 moving on to
// the next pixel. Within safe_pos's range the conversions are exact: truncation less one for a
// negative fraction is floor, and the phase (never negative) rounds its half up by hand. The
// same values as the library's floor and round, at a fraction of their cost.
inline int lanczos_phase(float v, int* base) {
    int i = (int)v;
    i -= v < (float)i;
    float q = (v - (float)i) * 32.0f;
    int a = (int)q;
    a += q - (float)a >= 0.5f;
    *base = i + (a == 32);
    return a & 31;
}

// hi[r]·x + hi[r + 1]·y + hi[r + 2], as in warp_pos.
inline float warp_row(const Warp p, int r, float fx, float fy) { return p.hi[r] * fx + p.hi[r + 1] * fy + p.hi[r + 2]; }

// Lanczos-4 with the sub-pixel offset quantised to 1/32; the border always replicates.
// Two steps split by a barrier: every item of the group first finds its source pixel and phases
// in plain scalar code, which the compiler runs across items side by side, then reads and weights
// its 8 × 8 taps. Items beyond the destination take part in the first step only. The group size
// is fixed here, so the step's arrays fit; GPU.cpp dispatches with it.
inline void warp_lanczos_at(__global const uchar4* src, __global float4* dst, const Warp p, __global const float* table,
                            int x, int y, __local int* baseX, __local int* baseY, __local int* phases) {
    int item = get_local_id(1) * get_local_size(0) + get_local_id(0);
    {
        // warp_pos one coordinate at a time: a float2 here would keep the step from running
        // across items.
        float fx = (float)x, fy = (float)y, den = warp_row(p, 6, fx, fy);
        int bx, by;
        int tx = lanczos_phase(safe_pos(warp_row(p, 0, fx, fy) / den, p.sw), &bx);
        int ty = lanczos_phase(safe_pos(warp_row(p, 3, fx, fy) / den, p.sh), &by);
        baseX[item] = bx;
        baseY[item] = by;
        phases[item] = tx | ty << 8;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    if (x >= p.dw || y >= p.dh) return;
    int bx = baseX[item], by = baseY[item];
    float8 wx = vload8(phases[item] & 255, table), wy = vload8(phases[item] >> 8, table);
    __global const uint* px = (__global const uint*)src;
    uint8 r0, r1, r2, r3, r4, r5, r6, r7;   // the 8 × 8 taps, one row of eight pixels each
    if (bx >= 3 && bx + 4 < p.sw && by >= 3 && by + 4 < p.sh) {
        __global const uint* row = px + (by - 3) * p.sw + (bx - 3);
        r0 = vload8(0, row);
        r1 = vload8(0, row += p.sw);
        r2 = vload8(0, row += p.sw);
        r3 = vload8(0, row += p.sw);
        r4 = vload8(0, row += p.sw);
        r5 = vload8(0, row += p.sw);
        r6 = vload8(0, row += p.sw);
        r7 = vload8(0, row += p.sw);
    } else {
        const int8 steps = (int8)(0, 1, 2, 3, 4, 5, 6, 7);
        int8 cx = clamp((int8)(bx - 3) + steps, 0, p.sw - 1);
        int8 cy = clamp((int8)(by - 3) + steps, 0, p.sh - 1) * p.sw;
        r0 = lanczos_row_clamped(px + cy.s0, cx);
        r1 = lanczos_row_clamped(px + cy.s1, cx);
        r2 = lanczos_row_clamped(px + cy.s2, cx);
        r3 = lanczos_row_clamped(px + cy.s3, cx);
        r4 = lanczos_row_clamped(px + cy.s4, cx);
        r5 = lanczos_row_clamped(px + cy.s5, cx);
        r6 = lanczos_row_clamped(px + cy.s6, cx);
        r7 = lanczos_row_clamped(px + cy.s7, cx);
    }
    if (lanczos_flat(r0, r1, r2, r3, r4, r5, r6, r7)) {
        uint c = r0.s0;
        dst[y * p.dw + x] = (float4)((float)(c & 255u), (float)((c >> 8) & 255u), (float)((c >> 16) & 255u), 0.0f);
        return;
    }
    float16 lo = lanczos_rows4(r0, r1, r2, r3, wx) * (float16)(wy.s0000, wy.s1111, wy.s2222, wy.s3333);
    float16 hi = lanczos_rows4(r4, r5, r6, r7, wx) * (float16)(wy.s4444, wy.s5555, wy.s6666, wy.s7777);
    float4 acc = (float4)(0.0f);
    acc += lo.s0123;
    acc += lo.s4567;
    acc += lo.s89ab;
    acc += lo.scdef;
    acc += hi.s0123;
    acc += hi.s4567;
    acc += hi.s89ab;
    acc += hi.scdef;
    // round(acc) by conversion, as lanczos_phase does; copysign keeps round's sign (−0.3 gives −0).
    float3 m = fabs(acc.xyz), r = convert_float3(convert_int3(m));
    r += select((float3)(0.0f), (float3)(1.0f), m - r >= 0.5f);
    float3 v = clamp(copysign(r, acc.xyz), 0.0f, 255.0f);
    dst[y * p.dw + x] = (float4)(v, 0.0f);
}

__kernel __attribute__((reqd_work_group_size(64, 4, 1)))
void warp_lanczos(__global const uchar4* src, __global float4* dst, const Warp p, __global const float* table) {
    __local int baseX[64 * 4], baseY[64 * 4], phases[64 * 4];
    warp_lanczos_at(src, dst, p, table, get_global_id(0), get_global_id(1), baseX, baseY, phases);
}

// Four groups per 64 × 16 tile, stacked (a grid of 64 by 16 n); a group's tile is the same for
// all its items, so the barrier is reached by all or none.
__kernel __attribute__((reqd_work_group_size(64, 4, 1)))
void warp_lanczos_tiles(__global const uchar4* src, __global float4* dst, const Warp p, __global const float* table,
                        __global const int4* tiles) {
    __local int baseX[64 * 4], baseY[64 * 4], phases[64 * 4];
    int g = get_group_id(1), k = g / 4;
    if (k >= p.n) return;
    int4 tile = tiles[k];
    warp_lanczos_at(src, dst, p, table, tile.x + get_local_id(0), tile.y + 4 * (g % 4) + get_local_id(1), baseX, baseY,
                    phases);
}

inline float linear_f1(__global const float* src, const Warp p, int x, int y) {
    float2 pos = warp_pos(p, x, y);
    float fx0 = floor(pos.x), fy0 = floor(pos.y);
    int x0 = (int)fx0, y0 = (int)fy0;
    float tx = pos.x - fx0, ty = pos.y - fy0;
    int sw = p.sw, sh = p.sh;
    if (p.border == 1) {
        int xa = clamp(x0, 0, sw - 1), xb = clamp(x0 + 1, 0, sw - 1);
        int ya = clamp(y0, 0, sh - 1), yb = clamp(y0 + 1, 0, sh - 1);
        return (src[ya * sw + xa] * (1.0f - tx) + src[ya * sw + xb] * tx) * (1.0f - ty) +
               (src[yb * sw + xa] * (1.0f - tx) + src[yb * sw + xb] * tx) * ty;
    }
    if (x0 < -1 || y0 < -1 || x0 >= sw || y0 >= sh) return p.borderValue;
    float bv = p.borderValue;
    float p00 = (x0 < 0 || y0 < 0) ? bv : src[y0 * sw + x0];
    float p01 = (x0 + 1 >= sw || y0 < 0) ? bv : src[y0 * sw + x0 + 1];
    float p10 = (x0 < 0 || y0 + 1 >= sh) ? bv : src[(y0 + 1) * sw + x0];
    float p11 = (x0 + 1 >= sw || y0 + 1 >= sh) ? bv : src[(y0 + 1) * sw + x0 + 1];
    return (p00 * (1.0f - tx) + p01 * tx) * (1.0f - ty) + (p10 * (1.0f - tx) + p11 * tx) * ty;
}

__kernel void warp_linear_f1(__global const float* src, __global float* dst, const Warp p) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= p.dw || y >= p.dh) return;
    dst[y * p.dw + x] = linear_f1(src, p, x, y);
}

// The screen's coverage of one photo pixel, rounded to a whole number: warp_linear_f1 (border 0,
// value 0) onto a grid four times finer (hi maps that grid), then area_resize_f1 4:1, in one pass:
// the same 16 samples summed in the same order (each area weight is exactly 1), so the result is
// bit-identical without a buffer of 16 floats per window pixel. dw, dh: the window.
// counts: for the (sw + 1) x (sh + 1) corners of the source, how many pixels above and to the left
// are not 255 (x) and not 0 (y). A pixel whose samples can reach only 255s averages to 255 within
// rounding, and one that reaches only 0s or the border is exactly 0, so neither needs its samples.
//
// coverage_known: that value (0 or 255) for every pixel of [x0, x1) × [y0, y1) when all their
// samples can reach only such pixels, else −1. With the denominator of one sign over the block,
// every sample lies in the hull of the corner samples; the margin covers the second tap and,
// twice over, the rounding of positions.
inline float coverage_known(const Warp p, __global const int2* counts, int x0, int y0, int x1, int y1) {
    int sx0 = 4 * x0, sy0 = 4 * y0, sx1 = 4 * x1 - 1, sy1 = 4 * y1 - 1;
    float fx0 = (float)sx0, fy0 = (float)sy0, fx1 = (float)sx1, fy1 = (float)sy1;
    float d00 = p.hi[6] * fx0 + p.hi[7] * fy0 + p.hi[8], d10 = p.hi[6] * fx1 + p.hi[7] * fy0 + p.hi[8];
    float d01 = p.hi[6] * fx0 + p.hi[7] * fy1 + p.hi[8], d11 = p.hi[6] * fx1 + p.hi[7] * fy1 + p.hi[8];
    if (!((d00 > 0.0f && d10 > 0.0f && d01 > 0.0f && d11 > 0.0f) || (d00 < 0.0f && d10 < 0.0f && d01 < 0.0f && d11 < 0.0f)))
        return -1.0f;
    float2 a = warp_pos(p, sx0, sy0), b = warp_pos(p, sx1, sy0);
    float2 c = warp_pos(p, sx0, sy1), d = warp_pos(p, sx1, sy1);
    int wx0 = (int)floor(fmin(fmin(a.x, b.x), fmin(c.x, d.x))) - 2;
    int wx1 = (int)floor(fmax(fmax(a.x, b.x), fmax(c.x, d.x))) + 3;
    int wy0 = (int)floor(fmin(fmin(a.y, b.y), fmin(c.y, d.y))) - 2;
    int wy1 = (int)floor(fmax(fmax(a.y, b.y), fmax(c.y, d.y))) + 3;
    int cx0 = max(wx0, 0), cx1 = min(wx1 + 1, p.sw), cy0 = max(wy0, 0), cy1 = min(wy1 + 1, p.sh);
    if (cx0 >= cx1 || cy0 >= cy1) return 0.0f;
    int row = p.sw + 1;
    int2 n = counts[cy1 * row + cx1] - counts[cy0 * row + cx1] - counts[cy1 * row + cx0] + counts[cy0 * row + cx0];
    if (n.y == 0) return 0.0f;
    if (n.x == 0 && wx0 >= 0 && wy0 >= 0 && wx1 < p.sw && wy1 < p.sh) return 255.0f;
    return -1.0f;
}

// The blocks mask_coverage4 reads: coverage_known of each MASK_BLOCK × MASK_BLOCK block of the
// window (the last ones cut to it), so that inside and outside the screen a pixel reads one value.
__kernel void mask_classes(__global const int2* counts, __global float* classes, const Warp p) {
    int bx = get_global_id(0), by = get_global_id(1), nbx = (p.dw + MASK_BLOCK - 1) / MASK_BLOCK;
    if (bx >= nbx || by * MASK_BLOCK >= p.dh) return;
    int x0 = bx * MASK_BLOCK, y0 = by * MASK_BLOCK;
    classes[by * nbx + bx] =
        coverage_known(p, counts, x0, y0, min(x0 + MASK_BLOCK, p.dw), min(y0 + MASK_BLOCK, p.dh));
}

__kernel void mask_coverage4(__global const float* src, __global float* dst, const Warp p,
                             __global const int2* counts, __global const float* classes) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= p.dw || y >= p.dh) return;
    float known = classes[(y / MASK_BLOCK) * ((p.dw + MASK_BLOCK - 1) / MASK_BLOCK) + x / MASK_BLOCK];
    if (known < 0.0f) known = coverage_known(p, counts, x, y, x + 1, y + 1);
    if (known >= 0.0f) {
        dst[y * p.dw + x] = known;
        return;
    }
    float sum = 0.0f;
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) sum += linear_f1(src, p, 4 * x + i, 4 * y + j);
    dst[y * p.dw + x] = round(sum / 16.0f);
}

// The warp's colour as bytes for the grade's measurement on the host: its channels are whole
// values 0-255, so the conversion is exact, and the copy back a quarter of the size.
__kernel void colour_bytes(__global const float4* colour, __global uchar4* out, const Count c) {
    int i = get_global_id(0);
    if (i >= c.n) return;
    out[i] = convert_uchar4_sat(colour[i]);
}

// s2l of every whole channel value 0-255, for grade_apply: the same calls on the same values.
__kernel void srgb_table(__global float* lin, const Count c) {
    int i = get_global_id(0);
    if (i >= c.n) return;
    lin[i] = s2l((float3)((float)i)).x;
}

// The table of l2s_byte, SRGB_TABLE floats. T[k] for k = 1 … 255: the least float in [0, 1] whose
// l2s byte is k or more, by bisection over the bit patterns, which order the non-negative floats as
// their values; T[0] = −∞, T[256] = +∞. Then, from SRGB_BUCKETS on, the byte of the least float of
// each bucket: the floats whose pattern's top sixteen bits are 0x3880 + j (j = 0 … 0x700, bucket 0
// also holding everything below 2^-14).
inline float l2s_byte_direct(float v) { return clamp(round(l2s((float3)(v))), 0.0f, 255.0f).x; }

__kernel void srgb_thresholds(__global float* T, const Count c) {
    int k = get_global_id(0);
    if (k >= c.n || k >= SRGB_TABLE) return;
    if (k == 0 || k == 256) {
        T[k] = k == 0 ? -INFINITY : INFINITY;
        return;
    }
    if (k >= SRGB_BUCKETS) {
        int j = k - SRGB_BUCKETS;
        T[k] = l2s_byte_direct(j == 0 ? 0.0f : as_float((0x3880u + (uint)j) << 16));
        return;
    }
    uint lo = 0u, hi = 0x3f800000u;   // the byte of 1.0f is 255
    while (lo < hi) {
        uint mid = lo + (hi - lo) / 2u;
        if (l2s_byte_direct(as_float(mid)) >= (float)k) hi = mid;
        else lo = mid + 1u;
    }
    T[k] = as_float(lo);
}

// lin: srgb_table's 256 values. Whole channel values (the warp's) are looked up, others computed.
// enc: srgb_thresholds' table. An item grades a run of sixteen pixels side by side when all
// their channels are whole values in 0-255 (the warp's always are), else one by one.
inline void grade_run(__global float4* colour, const Grade g, __global const float* lin, __global const float* enc,
                      int i0, int count) {
    if (count == 16) {
        __global const float4* p = colour + i0;
        float16 q0 = (float16)(p[0], p[1], p[2], p[3]), q1 = (float16)(p[4], p[5], p[6], p[7]);
        float16 q2 = (float16)(p[8], p[9], p[10], p[11]), q3 = (float16)(p[12], p[13], p[14], p[15]);
        float16 r = (float16)(q0.s048c, q1.s048c, q2.s048c, q3.s048c);
        float16 gr = (float16)(q0.s159d, q1.s159d, q2.s159d, q3.s159d);
        float16 b = (float16)(q0.s26ae, q1.s26ae, q2.s26ae, q3.s26ae);
        if (all(r >= 0.0f && r <= 255.0f && floor(r) == r && gr >= 0.0f && gr <= 255.0f && floor(gr) == gr &&
                b >= 0.0f && b <= 255.0f && floor(b) == b)) {
            float16 R, G, B;
            grade_px_16(gather16(lin, convert_int16(r)), gather16(lin, convert_int16(gr)), gather16(lin, convert_int16(b)),
                        g, enc, &R, &G, &B);
            float oR[16], oG[16], oB[16];
            vstore16(R, 0, oR);
            vstore16(G, 0, oG);
            vstore16(B, 0, oB);
            for (int j = 0; j < 16; ++j) colour[i0 + j] = (float4)(oR[j], oG[j], oB[j], 0.0f);
            return;
        }
    }
    for (int i = i0; i < i0 + count; ++i) {
        float3 c = colour[i].xyz;
        float3 l;
        if (all(c >= 0.0f && c <= 255.0f) && all(floor(c) == c)) {
            int3 q = convert_int3(c);
            l = (float3)(lin[q.x], lin[q.y], lin[q.z]);
        } else {
            l = s2l(c);
        }
        float R, G, B;
        grade_px_1(l.x, l.y, l.z, g, enc, &R, &G, &B);
        colour[i] = (float4)(R, G, B, 0.0f);
    }
}

__kernel void grade_apply(__global float4* colour, const Grade g, __global const float* lin,
                          __global const float* enc) {
    int i0 = 16 * get_global_id(0);
    if (i0 >= g.n) return;
    grade_run(colour, g, lin, enc, i0, min(16, g.n - i0));
}

// Sixteen pixels of a tile's row per item, 64 items per tile (a line of 64 n).
__kernel void grade_tiles(__global float4* colour, const Grade g, __global const float* lin,
                          __global const float* enc, __global const int4* tiles) {
    int4 tile;
    int x, y;
    if (!tile_item(tiles, g.n, get_global_id(0), 4, 16, &tile, &x, &y)) return;
    grade_run(colour, g, lin, enc, y * g.w + x, min(16, tile.x + tile.z - x));
}

// The blurs work on float4 pixels: the premultiplied colour, whose fourth lane carries the
// coverage itself, so the coverage is blurred by the same operations in the same order as the
// colour and comes out of the accumulator beside it.
// A blur pass covers only the box [x0, x1) x [y0, y1) of its w x h image: the pixels a level's
// weights reach (the vertical pass) and the rows those read (the horizontal pass); within the box
// only the items that meet the row's span (int2 x0, x1 per row of the image): in the vertical pass
// the pixels of the row with weight, in the horizontal one every such span of the rows it serves.
// An item is drawn whole, so the vertical pass reads only values the horizontal one wrote.
// A work item blurs BLUR_RUN consecutive pixels of a row as four float16 runs of four pixels:
// every lane takes exactly its own pixel's steps in their order, so the runs equal the pixels
// blurred one by one. The four sums are independent, so the device overlaps their additions
// rather than waiting for each before the next. Items that would need clamped taps across the
// row, or that pass x1, go run by run or pixel by pixel; taps away from the edges skip the
// clamping, which would not move them.
#define BLUR_RUN 16
#define RUN_LOAD(p) ((float16)((p)[0], (p)[1], (p)[2], (p)[3]))

inline bool blur_item(const BlurBox d, __global const int2* spans, int* x, int* y) {
    *x = d.x0 + BLUR_RUN * get_global_id(0);
    *y = d.y0 + get_global_id(1);
    return *x < d.x1 && *y < d.y1 && *x + BLUR_RUN > spans[*y].x && *x < spans[*y].y;
}

// One pixel of the horizontal pass, clamping its taps.
inline float4 blur_h_px(__global const float4* row, const BlurBox d, __global const float* k, int e) {
    float4 v = k[d.r] * row[e];
    for (int i = 1; i <= d.r; ++i) v += k[d.r + i] * (row[max(e - i, 0)] + row[min(e + i, d.w - 1)]);
    return v;
}

__kernel void blur_h(__global const float4* src, __global float4* dst, const BlurBox d,
                     __global const float* k, __global const int2* spans) {
    int x, y;
    if (!blur_item(d, spans, &x, &y)) return;
    __global const float4* row = src + y * d.w;
    __global float* out = (__global float*)(dst + y * d.w);
    if (x + BLUR_RUN <= d.x1 && x >= d.r && x + BLUR_RUN - 1 + d.r < d.w) {
        __global const float4* p = row + x;
        float16 v0 = k[d.r] * RUN_LOAD(p), v1 = k[d.r] * RUN_LOAD(p + 4);
        float16 v2 = k[d.r] * RUN_LOAD(p + 8), v3 = k[d.r] * RUN_LOAD(p + 12);
        for (int i = 1; i <= d.r; ++i) {
            float ki = k[d.r + i];
            v0 += ki * (RUN_LOAD(p - i) + RUN_LOAD(p + i));
            v1 += ki * (RUN_LOAD(p + 4 - i) + RUN_LOAD(p + 4 + i));
            v2 += ki * (RUN_LOAD(p + 8 - i) + RUN_LOAD(p + 8 + i));
            v3 += ki * (RUN_LOAD(p + 12 - i) + RUN_LOAD(p + 12 + i));
        }
        vstore16(v0, 0, out + 4 * x);
        vstore16(v1, 1, out + 4 * x);
        vstore16(v2, 2, out + 4 * x);
        vstore16(v3, 3, out + 4 * x);
        return;
    }
    for (int e = x; e < min(x + BLUR_RUN, d.x1); ++e) vstore4(blur_h_px(row, d, k, e), e, out);
}

// The vertical pass adds the blurred pixel, times its weight for level k, to the accumulator.
// Its runs clamp rows, which all pixels of an item share.
inline float16 blur_v_run(__global const float4* col, const BlurBox d, __global const float* k, int y) {
    float16 v = k[d.r] * RUN_LOAD(col + y * d.w);
    for (int i = 1; i <= d.r; ++i)
        v += k[d.r + i] * (RUN_LOAD(col + max(y - i, 0) * d.w) + RUN_LOAD(col + min(y + i, d.h - 1) * d.w));
    return v;
}

// A run of four blurred pixels into the accumulator at index `at`.
inline void accum_run(__global float4* acc, __global const float* t, const BlurBox d, int at, float16 v) {
    float run[16];
    vstore16(v, 0, run);
    for (int j = 0; j < 4; ++j) acc[at + j] = acc[at + j] + level_weight(t[at + j], d.k, d.levels) * vload4(j, run);
}

// Tall groups: the rows a group reads above and below its own are shared by more of its items.
__kernel __attribute__((reqd_work_group_size(8, 32, 1)))
void blur_v_accum(__global const float4* src, __global float4* acc, const BlurBox d,
                  __global const float* k, __global const float* t, __global const int2* spans) {
    int x, y;
    if (!blur_item(d, spans, &x, &y)) return;
    int at = y * d.w + x;
    if (x + BLUR_RUN <= d.x1 && y >= d.r && y + d.r < d.h) {
        __global const float4* p = src + at;
        float16 v0 = k[d.r] * RUN_LOAD(p), v1 = k[d.r] * RUN_LOAD(p + 4);
        float16 v2 = k[d.r] * RUN_LOAD(p + 8), v3 = k[d.r] * RUN_LOAD(p + 12);
        for (int i = 1; i <= d.r; ++i) {
            float ki = k[d.r + i];
            __global const float4* a = p - i * d.w;
            __global const float4* b = p + i * d.w;
            v0 += ki * (RUN_LOAD(a) + RUN_LOAD(b));
            v1 += ki * (RUN_LOAD(a + 4) + RUN_LOAD(b + 4));
            v2 += ki * (RUN_LOAD(a + 8) + RUN_LOAD(b + 8));
            v3 += ki * (RUN_LOAD(a + 12) + RUN_LOAD(b + 12));
        }
        accum_run(acc, t, d, at, v0);
        accum_run(acc, t, d, at + 4, v1);
        accum_run(acc, t, d, at + 8, v2);
        accum_run(acc, t, d, at + 12, v3);
        return;
    }
    for (int e = x; e < min(x + BLUR_RUN, d.x1); e += 4) {
        if (e + 4 <= d.x1) {
            accum_run(acc, t, d, y * d.w + e, blur_v_run(src + e, d, k, y));
            continue;
        }
        for (int f = e; f < d.x1; ++f) {
            __global const float4* col = src + f;
            float4 v = k[d.r] * col[y * d.w];
            for (int i = 1; i <= d.r; ++i) v += k[d.r + i] * (col[max(y - i, 0) * d.w] + col[min(y + i, d.h - 1) * d.w]);
            int a = y * d.w + f;
            acc[a] = acc[a] + level_weight(t[a], d.k, d.levels) * v;
        }
    }
}

// The premultiplied colour with the coverage in its fourth lane (a colour of 1 there), and level
// 0 (the unblurred level) of its accumulation.
__kernel void dof_premul(__global const float4* colour, __global const float* coverage, __global float4* out,
                         __global float4* acc, __global const float* t, const Accum a) {
    int i = get_global_id(0);
    if (i >= a.n) return;
    float4 p = (float4)(colour[i].xyz, 1.0f) * coverage[i];
    out[i] = p;
    acc[i] = level_weight(t[i], 0, a.levels) * p;
}

__kernel void dof_accum(__global float4* acc, __global const float4* level, __global const float* t,
                        const Accum a) {
    int i = get_global_id(0);
    if (i >= a.n) return;
    float4 v = level_weight(t[i], a.k, a.levels) * level[i];
    acc[i] = a.first != 0 ? v : acc[i] + v;
}

// The blurred coverage (the accumulator's fourth lane) into alpha, and the colour divided by it.
__kernel void dof_resolve(__global const float4* acc, __global float* alpha, __global float4* colour, const Count c) {
    int i = get_global_id(0);
    if (i >= c.n) return;
    float4 v = acc[i];
    float a = v.w;
    alpha[i] = a;
    if (a > 1e-4f) colour[i] = (float4)((v / fmax(a, 1e-4f)).xyz, 0.0f);
}

inline void composite_store(__global const uchar4* photo, __global const float4* colour,
                            __global const float* alpha, __global const float* grain, const Comp c,
                            __global uchar4* out) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= c.ow || y >= c.oh) return;
    out[y * c.ow + x] = (uchar4)(convert_uchar3(composite_px(x, y, photo, colour, alpha, grain, c)), 255);
}

__kernel void composite_buf(__global const uchar4* photo, __global const float4* colour,
                            __global const float* alpha, __global const float* grain, const Comp c,
                            __global uchar4* out) {
    composite_store(photo, colour, alpha, grain, c, out);
}

// The video target: the same pixel into the frame texture (an RGBA8 buffer of ow x oh).
__kernel void composite_tex(__global const uchar4* photo, __global const float4* colour,
                            __global const float* alpha, __global const float* grain, const Comp c,
                            __global uchar4* target) {
    composite_store(photo, colour, alpha, grain, c, target);
}

// composite_tex for eight neighbouring pixels of a row at once (the host's grid is ceil(ow / 8)
// by oh): a movie composites its region this way every frame. Where all eight lie inside both
// the photo and the window, each lane performs composite_px's scalar operations in its order, so
// the bytes are the same; the others take composite_px itself.
inline void composite_run8(__global const uchar4* photo, __global const float4* colour,
                           __global const float* alpha, __global const float* grain, const Comp c,
                           __global uchar4* target, int x0, int y) {
    if (x0 >= c.ow || y >= c.oh) return;
    int lx = x0 - c.x0, ly = y - c.y0;
    if (x0 + 8 > c.ow || x0 + 8 > c.pw || y >= c.ph || lx < 0 || ly < 0 || lx + 8 > c.w || ly >= c.h) {
        for (int x = x0; x < min(x0 + 8, c.ow); ++x)
            target[y * c.ow + x] = (uchar4)(convert_uchar3(composite_px(x, y, photo, colour, alpha, grain, c)), 255);
        return;
    }
    uint8 p = vload8(0, (__global const uint*)photo + y * c.pw + x0);
    float8 pr = convert_float8(p & 255u), pg = convert_float8((p >> 8) & 255u), pb = convert_float8((p >> 16) & 255u);
    int i = ly * c.w + lx;
    __global const float* u = (__global const float*)(colour + i);
    float16 q0 = vload16(0, u), q1 = vload16(1, u);
    float8 ur = (float8)(q0.s048c, q1.s048c), ug = (float8)(q0.s159d, q1.s159d), ub = (float8)(q0.s26ae, q1.s26ae);
    float8 a = vload8(0, alpha + i);
    float8 sr = ur, sg = ug, sb = ub;
    if (c.emissive != 0) {
        sr = 255.0f - (255.0f - pr * c.reflection) * (255.0f - ur) / 255.0f;
        sg = 255.0f - (255.0f - pg * c.reflection) * (255.0f - ug) / 255.0f;
        sb = 255.0f - (255.0f - pb * c.reflection) * (255.0f - ub) / 255.0f;
    }
    float8 keep = 1.0f - a;
    float8 vr = floor(clamp(pr * keep + sr * a, 0.0f, 255.0f));
    float8 vg = floor(clamp(pg * keep + sg * a, 0.0f, 255.0f));
    float8 vb = floor(clamp(pb * keep + sb * a, 0.0f, 255.0f));
    if (c.grain != 0) {
        float8 g = vload8(0, grain + i);
        vr = floor(clamp(vr + g, 0.0f, 255.0f));
        vg = floor(clamp(vg + g, 0.0f, 255.0f));
        vb = floor(clamp(vb + g, 0.0f, 255.0f));
    }
    uint8 out = convert_uint8(vr) | convert_uint8(vg) << 8 | convert_uint8(vb) << 16 | 0xff000000u;
    vstore8(out, 0, (__global uint*)target + y * c.ow + x0);
}

__kernel void composite_region(__global const uchar4* photo, __global const float4* colour,
                               __global const float* alpha, __global const float* grain, const Comp c,
                               __global uchar4* target) {
    composite_run8(photo, colour, alpha, grain, c, target, get_global_id(0) * 8, get_global_id(1));
}

// Eight pixels of a tile's row per item, 9 × 16 items per tile (a line of 144 n); tiles start
// on multiples of eight.
__kernel void composite_region_tiles(__global const uchar4* photo, __global const float4* colour,
                                     __global const float* alpha, __global const float* grain, const Comp c,
                                     __global uchar4* target, __global const int4* tiles) {
    int4 tile;
    int x0, y;
    if (!tile_item(tiles, c.n, get_global_id(0), 9, 8, &tile, &x0, &y)) return;
    composite_run8(photo, colour, alpha, grain, c, target, x0, y);
}
