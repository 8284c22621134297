/* The part of the LiteRT C interface that the line-segment model runtime calls, written by us from
 * the argument lists it uses. Pinned to the LiteRT 2.0 C API (the one whose
 * LiteRtCreateModelFromFile takes the environment first). LiteRT is never linked: these
 * declarations give the types of the function pointers looked up with dlsym, and the stand-in
 * runtime of the tests defines them, which keeps the two in step.
 *
 * Only the record layouts below cross the boundary by value or by pointer to our memory; they are
 * pinned with static_asserts. Every other LiteRT type is an opaque handle. */
#ifndef QL_LITERT_API_H
#define QL_LITERT_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int LiteRtStatus; /* 0 is success */
enum { kLiteRtStatusOk = 0 };

typedef size_t LiteRtParamIndex;

typedef struct LiteRtEnvironmentT* LiteRtEnvironment;
typedef struct LiteRtModelT* LiteRtModel;
typedef struct LiteRtOptionsT* LiteRtOptions;
typedef struct LiteRtCompiledModelT* LiteRtCompiledModel;
typedef struct LiteRtSubgraphT* LiteRtSubgraph;
typedef struct LiteRtTensorT* LiteRtTensor;
typedef struct LiteRtTensorBufferT* LiteRtTensorBuffer;
typedef struct LiteRtTensorBufferRequirementsT* LiteRtTensorBufferRequirements;

/* Environment options; the runtime passes none. */
typedef struct LiteRtEnvOption LiteRtEnvOption;

/* Element types share the numbering of the model file's tensor types. */
typedef enum {
    kLiteRtElementTypeNone = 0,
    kLiteRtElementTypeFloat32 = 1,
    kLiteRtElementTypeInt32 = 2,
    kLiteRtElementTypeInt8 = 9,
} LiteRtElementType;

#define LITERT_TENSOR_MAX_RANK 8

typedef struct {
    unsigned int rank : 7;
    unsigned int has_strides : 1;
    int32_t dimensions[LITERT_TENSOR_MAX_RANK];
    uint32_t strides[LITERT_TENSOR_MAX_RANK];
} LiteRtLayout;

typedef struct {
    LiteRtElementType element_type;
    LiteRtLayout layout;
} LiteRtRankedTensorType;

typedef int LiteRtHwAcceleratorSet;
enum { kLiteRtHwAcceleratorCpu = 1 };

typedef enum {
    kLiteRtTensorBufferLockModeRead = 0,
    kLiteRtTensorBufferLockModeWrite = 1,
} LiteRtTensorBufferLockMode;

LiteRtStatus LiteRtCreateCompiledModel(LiteRtEnvironment environment, LiteRtModel model, LiteRtOptions options,
                                       LiteRtCompiledModel* compiledModel);
LiteRtStatus LiteRtCreateEnvironment(int optionCount, const LiteRtEnvOption* options, LiteRtEnvironment* environment);
LiteRtStatus LiteRtCreateManagedTensorBufferFromRequirements(LiteRtEnvironment environment,
                                                             const LiteRtRankedTensorType* type,
                                                             LiteRtTensorBufferRequirements requirements,
                                                             LiteRtTensorBuffer* buffer);
LiteRtStatus LiteRtCreateModelFromFile(LiteRtEnvironment environment, const char* path, LiteRtModel* model);
LiteRtStatus LiteRtCreateOptions(LiteRtOptions* options);
void LiteRtDestroyCompiledModel(LiteRtCompiledModel compiledModel);
void LiteRtDestroyEnvironment(LiteRtEnvironment environment);
void LiteRtDestroyModel(LiteRtModel model);
void LiteRtDestroyOptions(LiteRtOptions options);
void LiteRtDestroyTensorBuffer(LiteRtTensorBuffer buffer);
LiteRtStatus LiteRtGetCompiledModelInputBufferRequirements(LiteRtCompiledModel compiledModel,
                                                           LiteRtParamIndex signature, LiteRtParamIndex input,
                                                           LiteRtTensorBufferRequirements* requirements);
LiteRtStatus LiteRtGetCompiledModelOutputBufferRequirements(LiteRtCompiledModel compiledModel,
                                                            LiteRtParamIndex signature, LiteRtParamIndex output,
                                                            LiteRtTensorBufferRequirements* requirements);
LiteRtStatus LiteRtGetModelSubgraph(LiteRtModel model, LiteRtParamIndex index, LiteRtSubgraph* subgraph);
LiteRtStatus LiteRtGetRankedTensorType(LiteRtTensor tensor, LiteRtRankedTensorType* type);
LiteRtStatus LiteRtGetSubgraphInput(LiteRtSubgraph subgraph, LiteRtParamIndex index, LiteRtTensor* tensor);
LiteRtStatus LiteRtGetSubgraphOutput(LiteRtSubgraph subgraph, LiteRtParamIndex index, LiteRtTensor* tensor);
LiteRtStatus LiteRtLockTensorBuffer(LiteRtTensorBuffer buffer, void** address, LiteRtTensorBufferLockMode mode);
LiteRtStatus LiteRtRunCompiledModel(LiteRtCompiledModel compiledModel, LiteRtParamIndex signature, size_t inputCount,
                                    LiteRtTensorBuffer* inputs, size_t outputCount, LiteRtTensorBuffer* outputs);
LiteRtStatus LiteRtSetOptionsHardwareAccelerators(LiteRtOptions options, LiteRtHwAcceleratorSet accelerators);
LiteRtStatus LiteRtUnlockTensorBuffer(LiteRtTensorBuffer buffer);

#ifdef __cplusplus
}

#include <cstddef>

/* The layouts the runtime reads through: rank and flag share the first word, the dimensions
 * follow it, and the element type comes first in the ranked type. */
static_assert(sizeof(LiteRtElementType) == 4);
static_assert(sizeof(LiteRtLayout) == 4 + 4 * LITERT_TENSOR_MAX_RANK * 2);
static_assert(offsetof(LiteRtLayout, dimensions) == 4);
static_assert(offsetof(LiteRtLayout, strides) == 4 + 4 * LITERT_TENSOR_MAX_RANK);
static_assert(offsetof(LiteRtRankedTensorType, element_type) == 0);
static_assert(offsetof(LiteRtRankedTensorType, layout) == 4);
static_assert(sizeof(LiteRtRankedTensorType) == 4 + sizeof(LiteRtLayout));
static_assert(sizeof(LiteRtTensorBufferLockMode) == 4);
#endif

#endif
