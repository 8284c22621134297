// The argument records of the compute kernels, one struct each, read by both sides: Kernels.cl
// has this file put in its place when the kernel source is embedded, and the host includes it.
// Fields are 4-byte ints and floats only, so both compilers lay a record out alike; every record
// is a whole number of 16-byte blocks (the pad fields are never read). The host checks each size
// and the fields' offsets below, and a test checks that the device reads them there.
//
// The _tiles forms take the plain record with n, the number of tiles, filled in.
#ifndef QL_KERNEL_RECORDS_H
#define QL_KERNEL_RECORDS_H

// QL_Z zeroes a field the host leaves out of an initialiser (the kernels' C has no such form).
#ifdef __cplusplus
#include <cstddef>
#define QL_Z {}
namespace qlcore::records {
#else
#define QL_Z
#endif

// area_resize_rgba, area_resize_f1: source and destination sizes.
typedef struct { int sw QL_Z, sh QL_Z, dw QL_Z, dh QL_Z; } Dims;
// area_resize_rgba_tiles.
typedef struct {
    int sw QL_Z, sh QL_Z, dw QL_Z, dh QL_Z, n QL_Z;
    int pad0_ QL_Z, pad1_ QL_Z, pad2_ QL_Z;
} TileDims;
// warp_lanczos, warp_linear_f1, mask_classes, mask_coverage4 and warp_lanczos_tiles: the inverse map hi (row
// major), the sizes, the border mode (0 the constant borderValue, 1 replicate).
typedef struct {
    float hi[9] QL_Z;
    int sw QL_Z, sh QL_Z, dw QL_Z, dh QL_Z, border QL_Z;
    float borderValue QL_Z;
    int n QL_Z;
} Warp;
// grade_apply and grade_tiles: the measured grade on the 8-bit Lab scale; n the pixels
// (grade_apply) or the tiles (grade_tiles); w the window's width (grade_tiles).
typedef struct {
    float mIn[3] QL_Z, sIn[3] QL_Z, mOut[3] QL_Z, sOut[3] QL_Z;
    float colour QL_Z, dL QL_Z;
    int n QL_Z, w QL_Z;
} Grade;
// composite_*: the photo's size pw × ph, the output's ow × oh, the render window (x0, y0, w, h)
// in photo pixels, the blend, grain on or off, and for composite_region_tiles the tiles.
typedef struct {
    int pw QL_Z, ph QL_Z, ow QL_Z, oh QL_Z, x0 QL_Z, y0 QL_Z, w QL_Z, h QL_Z, emissive QL_Z;
    float reflection QL_Z;
    int grain QL_Z, n QL_Z;
} Comp;
// blur_h and blur_v_accum: a w × h image, tap radius r, depth-of-field level k
// of `levels`, and the box [x0, x1) × [y0, y1) they work in.
typedef struct {
    int w QL_Z, h QL_Z, r QL_Z, k QL_Z, x0 QL_Z, y0 QL_Z, x1 QL_Z, y1 QL_Z, levels QL_Z;
    int pad0_ QL_Z, pad1_ QL_Z, pad2_ QL_Z;
} BlurBox;
// colour_bytes, srgb_table, srgb_thresholds, dof_resolve: the number of items.
typedef struct { int n QL_Z, pad0_ QL_Z, pad1_ QL_Z, pad2_ QL_Z; } Count;
// dof_premul, dof_accum: level k of `levels` over n pixels; first: the call that
// starts the sums.
typedef struct { int k QL_Z, n QL_Z, first QL_Z, levels QL_Z; } Accum;

// srgb_thresholds' table: where its buckets start, and its length in floats.
enum { SRGB_BUCKETS = 257, SRGB_TABLE = SRGB_BUCKETS + 0x701 };
// The side of mask_classes' blocks, in window pixels.
enum { MASK_BLOCK = 16 };

#ifdef __cplusplus
static_assert(sizeof(int) == 4 && sizeof(float) == 4);
static_assert(sizeof(Dims) == 16 && sizeof(TileDims) == 32 && sizeof(Warp) == 64 && sizeof(Grade) == 64 &&
              sizeof(Comp) == 48 && sizeof(BlurBox) == 48 && sizeof(Count) == 16 && sizeof(Accum) == 16);
static_assert(offsetof(TileDims, n) == 16);
static_assert(offsetof(Warp, sw) == 36 && offsetof(Warp, border) == 52 && offsetof(Warp, borderValue) == 56 &&
              offsetof(Warp, n) == 60);
static_assert(offsetof(Grade, sIn) == 12 && offsetof(Grade, mOut) == 24 && offsetof(Grade, sOut) == 36 &&
              offsetof(Grade, colour) == 48 && offsetof(Grade, dL) == 52 && offsetof(Grade, n) == 56 &&
              offsetof(Grade, w) == 60);
static_assert(offsetof(Comp, x0) == 16 && offsetof(Comp, emissive) == 32 && offsetof(Comp, reflection) == 36 &&
              offsetof(Comp, grain) == 40 && offsetof(Comp, n) == 44);
static_assert(offsetof(BlurBox, k) == 12 && offsetof(BlurBox, x1) == 24 && offsetof(BlurBox, levels) == 32);
static_assert(offsetof(Accum, first) == 8 && offsetof(Accum, levels) == 12);
}  // namespace qlcore::records
#endif

#undef QL_Z
#endif
