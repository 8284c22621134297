/* The C interface of the screen-detection library libqldetect.so.
 *
 * Photos are width × height pixels of four bytes (R, G, B, A), rows of 4 × width bytes without
 * padding, top row first; coordinates are photo pixels, origin top-left, y down. Every returned
 * text is NUL-terminated UTF-8 JSON allocated with malloc; release it (and the buffer of
 * ql_mvp_input) with ql_free. A null return means the library could not allocate even its error
 * answer: treat it as an error, never as "nothing found". */
#ifndef QL_DETECT_H
#define QL_DETECT_H

#include <stdint.h>

#if defined(__GNUC__)
#define QL_EXPORT __attribute__((visibility("default")))
#else
#define QL_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One-shot detection: {"result": object or null} or {"error": message}. */
QL_EXPORT char* ql_detect_json(const uint8_t* rgba, int width, int height, int hasClick, double x,
                               double y);

/* Starting fits with the line-segment model loaded from modelPath. */
QL_EXPORT char* ql_detect_candidates_native(const uint8_t* rgba, int width, int height,
                                            const char* modelPath, int hasClick, int diagnostics,
                                            double x, double y, double budgetMs);

/* Starting fits from the model's three outputs (each may be null: then no model is used). */
QL_EXPORT char* ql_mvp_candidates_json_with_epoch(const uint8_t* rgba, int width, int height,
                                                  const int32_t* points, const float* scores,
                                                  const float* lineMap, int hasClick,
                                                  int diagnostics, double x, double y,
                                                  double budgetMs, uint32_t epoch);

/* The model's 512 × 512 × 4 float input built from the photo, or null. */
QL_EXPORT float* ql_mvp_input(const uint8_t* rgba, int width, int height);

/* The process-wide cancellation epoch of starting-fit searches, and its advance by one. */
QL_EXPORT uint32_t ql_mvp_cancel_epoch(void);
QL_EXPORT void ql_mvp_cancel(void);

/* Releases a text or buffer returned above; accepts null. */
QL_EXPORT void ql_free(void* pointer);

#ifdef __cplusplus
}
#endif

#endif
